// The live desktop on Linux: AT-SPI for other applications' elements, X11 for the rest.
#include "Platform/Desktop/linux/LinuxDesktop.hpp"
#include "Platform/Desktop/linux/AtspiAccessibility.hpp"
#include "Platform/Desktop/linux/X11Desktop.hpp"

namespace vesk::platform {
namespace {

class LinuxDesktop final : public Desktop, Permissions {
 public:
  LinuxDesktop() : accessibility_(makeAtspiAccessibility(x11_, x11_)) {}

  Accessibility& accessibility() override { return *accessibility_; }
  RunningApps& apps() override { return x11_; }
  InputPoster& input() override { return x11_; }
  WindowList& windows() override { return x11_; }
  InputMonitor& monitor() override { return x11_; }
  Permissions& permissions() override { return *this; }
  IdleTime& idle() override { return x11_; }

  // Allowed when the accessibility bus answers (and there is a display to act on).
  bool accessibilityTrusted() override { return x11_.reachable() && atspiReachable(); }
  bool screenCaptureAllowed() override { return x11_.canCapture(); }

 private:
  X11Desktop x11_;
  std::unique_ptr<Accessibility> accessibility_;
};

}  // namespace

std::shared_ptr<Desktop> makeLinuxDesktop() { return std::make_shared<LinuxDesktop>(); }

std::shared_ptr<Desktop> Desktop::live() {
  static const std::shared_ptr<Desktop> desktop = makeLinuxDesktop();
  return desktop;
}

}  // namespace vesk::platform
