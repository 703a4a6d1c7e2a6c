// Other applications' elements over AT-SPI (libatspi), in the Mac accessibility vocabulary that
// Accessibility.hpp describes: roles, names, states, extents, text, values and actions mapped onto
// "AXRole", "AXTitle", "AXValue", "AXPress" and the rest. A password text is a secure text field
// ("AXSecureTextField") whose text is never read.
//
// Blocking: every request is a D-Bus round trip to the application, bounded by the element's
// messaging time-out (800 ms by default). libatspi is not thread-safe, so requests from all
// threads go through one lock, one at a time. Failure: requests answer an AXError, never throw.
#pragma once

#include <memory>

#include "Platform/Desktop/Accessibility.hpp"
#include "Platform/Desktop/RunningApps.hpp"

namespace vesk::platform {

// Whether the accessibility bus answers; connects on the first call (a few milliseconds) and
// remembers a success. Any thread.
bool atspiReachable();

// Accessibility over AT-SPI. `apps` answers an application's "AXFrontmost" and brings it forward
// when "AXFrontmost" is set; it must outlive the result.
std::unique_ptr<Accessibility> makeAtspiAccessibility(RunningApps& apps);

}  // namespace vesk::platform
