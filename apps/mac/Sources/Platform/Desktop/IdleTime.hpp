// How long the person has left the keyboard, mouse and trackpad alone
// (CGEventSourceSecondsSinceLastEventType with the combined session state on a Mac, the
// XScreenSaver extension on Linux, where this process's own synthetic input counts as input too).
//
// Blocking: a quick local query. Threads: any thread. Failure: nothing throws; a platform that
// cannot tell answers a value that is not finite.
#pragma once

namespace vesk::platform {

class IdleTime {
 public:
  virtual ~IdleTime() = default;
  // Seconds since the last input event of any kind, with fractions.
  virtual double secondsSinceLastInput() = 0;
};

}  // namespace vesk::platform
