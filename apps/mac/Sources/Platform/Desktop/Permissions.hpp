// Whether this process may use the desktop's accessibility and capture the screen (the
// Accessibility trust and the screen-recording permission on a Mac; on Linux, whether the
// accessibility bus is reachable and whether windows can be captured).
//
// Blocking: each check is a quick local query (on Linux the first may connect to the bus, a few
// milliseconds). Threads: any thread. Failure: a check that cannot be made answers false.
#pragma once

namespace vesk::platform {

class Permissions {
 public:
  virtual ~Permissions() = default;
  // AXIsProcessTrusted: other applications' elements may be read and acted on.
  virtual bool accessibilityTrusted() = 0;
  // CGPreflightScreenCaptureAccess: windows may be captured. Asks the person nothing.
  virtual bool screenCaptureAllowed() = 0;
};

}  // namespace vesk::platform
