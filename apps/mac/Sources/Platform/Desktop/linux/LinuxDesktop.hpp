// The live desktop on Linux: AT-SPI (libatspi) for other applications' elements and actions, and
// X11 for the running applications, tagged input, the window list and capture, the person's
// input and the idle time (AtspiAccessibility.hpp, X11Desktop.hpp). It works in X11 sessions and,
// under Wayland, for XWayland applications only.
#pragma once

#include <memory>

#include "Platform/Desktop/Desktop.hpp"

namespace vesk::platform {

// A desktop of its own on $DISPLAY and the accessibility bus of the session; `Desktop::live()`
// is one made once. Without a display or a bus it is not trusted for accessibility, may not
// capture, lists no applications and posts nothing. Dropping it stops its monitor thread and
// removes its input device. Any thread.
std::shared_ptr<Desktop> makeLinuxDesktop();

}  // namespace vesk::platform
