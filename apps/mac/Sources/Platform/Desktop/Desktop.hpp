// The desktop as the app driver sees it: one object that hands out each concern of the person's
// graphical session. Each concern has its own header, which says what blocks, on which thread
// it may be called and how it fails:
//
//   Accessibility.hpp  other applications' elements, attributes, actions, hit-testing, time-outs
//   RunningApps.hpp    the running applications, the front one, activation
//   InputPosting.hpp   tagged synthetic input posted to one process
//   Windows.hpp        the on-screen window list and the capture of one window as JPEG
//   InputMonitor.hpp   the person's input, the pointer position and the primary screen's height
//   Permissions.hpp    the accessibility and screen-capture permission checks
//   IdleTime.hpp       the time since the person's last input
//
// Tests use the in-memory desktop of TestSupport (MemoryDesktop.hpp).
#pragma once

#include <memory>

#include "Platform/Desktop/Accessibility.hpp"
#include "Platform/Desktop/IdleTime.hpp"
#include "Platform/Desktop/InputMonitor.hpp"
#include "Platform/Desktop/InputPosting.hpp"
#include "Platform/Desktop/Permissions.hpp"
#include "Platform/Desktop/RunningApps.hpp"
#include "Platform/Desktop/Windows.hpp"

namespace vesk::platform {

// The accessors never fail and give the same object at every call, which lives as long as the
// desktop. Any thread.
class Desktop {
 public:
  virtual ~Desktop() = default;
  virtual Accessibility& accessibility() = 0;
  virtual RunningApps& apps() = 0;
  virtual InputPoster& input() = 0;
  virtual WindowList& windows() = 0;
  virtual InputMonitor& monitor() = 0;
  virtual Permissions& permissions() = 0;
  virtual IdleTime& idle() = 0;

  // This machine's desktop, made once: on Linux AT-SPI and X11 on $DISPLAY (linux/LinuxDesktop.hpp).
  // Without a display or an accessibility bus it is not trusted for accessibility, may not
  // capture, lists no applications and posts nothing.
  static std::shared_ptr<Desktop> live();

};

}  // namespace vesk::platform
