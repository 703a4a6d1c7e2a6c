// Other applications' elements over AT-SPI (libatspi), in the Mac accessibility vocabulary that
// Accessibility.hpp describes: roles, names, states, extents, text, values and actions mapped onto
// "AXRole", "AXTitle", "AXValue", "AXPress" and the rest. A password text is a secure text field
// ("AXSecureTextField") whose text is never read.
//
// Blocking: every request is a D-Bus round trip to the application, bounded by the element's
// messaging time-out (800 ms by default), also for an application that just started. libatspi is
// not thread-safe, so requests from all threads go through one lock, one at a time; an
// application that timed out is then asked, off that lock, whether it answers again, and until it
// does its requests fail at once (cannotComplete), so that it holds up no other application's.
// "AXPress" is sent on a connection of our own without waiting for the application's reply (a
// press may run a modal dialog's loop and answer only when the dialog closes): success means it
// was sent. Failure: requests answer an AXError, never throw.
//
// A subtree is read at once (readSubtree) over that connection too: each level's calls are sent
// together, at most 64 awaiting their replies, each bounded by the time-out; an application that
// does not answer them in time (one inside a modal dialog's loop answers only what libatspi keeps
// of it) has its trees read one by one until it answers again. Change notices (changeCount) are
// the application's object and window events, asked of the registry on the first call, which
// waits half a second for the application to have heard; each count is read once the
// application has answered a ping, so that no notice it sent before is still on its way.
#pragma once

#include <memory>
#include <mutex>

#include "Platform/Desktop/Accessibility.hpp"
#include "Platform/Desktop/RunningApps.hpp"
#include "Platform/Desktop/Windows.hpp"

namespace vesk::platform {

// The lock every libatspi call of this process runs under. A thread that runs the default GLib
// main context (the GTK overlay's) holds it while it dispatches, so that it never reads the
// accessibility connections while a call waits for its reply there.
std::recursive_mutex& atspiLane();

// Whether the accessibility bus answers; connects on the first call (a few milliseconds) and
// remembers a success. Any thread.
bool atspiReachable();

// Accessibility over AT-SPI. `apps` answers an application's "AXFrontmost" and brings it forward
// when "AXFrontmost" is set; `windows` gives the stacking order that tells an application's front
// window. Both must outlive the result.
std::unique_ptr<Accessibility> makeAtspiAccessibility(RunningApps& apps, WindowList& windows);

}  // namespace vesk::platform
