#include "Platform/Desktop/Desktop.hpp"

#include <cmath>
#include <limits>

#include <unistd.h>

namespace vesk::platform {

std::string_view toText(AXError error) {
  switch (error) {
    case AXError::success: return "success";
    case AXError::failure: return "failure";
    case AXError::illegalArgument: return "illegal_argument";
    case AXError::invalidElement: return "invalid_element";
    case AXError::cannotComplete: return "cannot_complete";
    case AXError::attributeUnsupported: return "attribute_unsupported";
    case AXError::actionUnsupported: return "action_unsupported";
    case AXError::notImplemented: return "not_implemented";
    case AXError::apiDisabled: return "api_disabled";
    case AXError::noValue: return "no_value";
  }
  return "failure";
}

namespace {

// An element of a desktop that this process may not use: every request is refused.
class RefusedElement final : public AXElement {
 public:
  AXResult<AXValue> attribute(std::string_view) override { return AXError::apiDisabled; }
  AXResult<bool> isSettable(std::string_view) override { return AXError::apiDisabled; }
  AXError setAttribute(std::string_view, const AXValue&) override { return AXError::apiDisabled; }
  AXResult<std::vector<std::string>> actionNames() override { return AXError::apiDisabled; }
  AXError performAction(std::string_view) override { return AXError::apiDisabled; }
  AXResult<AXElementRef> elementAtPosition(float, float) override { return AXError::apiDisabled; }
  void setMessagingTimeout(Duration) override {}
};

// The Linux desktop until AT-SPI and X11 are wired in: accessibility is not allowed, so the app
// verbs answer denied "accessibility" before they touch anything else.
class StandInDesktop final : public Desktop,
                             Accessibility,
                             RunningApps,
                             InputPoster,
                             WindowList,
                             InputMonitor,
                             Permissions,
                             IdleTime {
 public:
  Accessibility& accessibility() override { return *this; }
  RunningApps& apps() override { return *this; }
  InputPoster& input() override { return *this; }
  WindowList& windows() override { return *this; }
  InputMonitor& monitor() override { return *this; }
  Permissions& permissions() override { return *this; }
  IdleTime& idle() override { return *this; }

  AXElementRef application(int32_t) override { return std::make_shared<RefusedElement>(); }

  std::vector<RunningApp> running() override { return {}; }
  std::optional<RunningApp> app(int32_t) override { return std::nullopt; }
  std::optional<RunningApp> frontmost() override { return std::nullopt; }
  bool activate(int32_t) override { return false; }
  void activateSelf() override {}
  int32_t ownPID() override { return static_cast<int32_t>(::getpid()); }

  std::shared_ptr<EventSource> makeSource() override { return nullptr; }
  bool post(int32_t, const InputEvent&, uint32_t, EventSource*) override { return false; }

  std::vector<WindowInfo> onScreenWindows() override { return {}; }
  std::optional<JPEGImage> captureJPEG(uint32_t, int64_t, int64_t, double) override {
    throw WindowCaptureError("screen capture is not available");
  }

  std::optional<MonitorToken> install(uint64_t, std::function<void(const MonitoredEvent&)>) override {
    return std::nullopt;
  }
  void remove(MonitorToken) override {}
  ScreenPoint mouseLocation() override { return {}; }
  std::optional<double> primaryScreenHeight() override { return std::nullopt; }

  bool accessibilityTrusted() override { return false; }
  bool screenCaptureAllowed() override { return false; }

  double secondsSinceLastInput() override { return std::numeric_limits<double>::quiet_NaN(); }
};

}  // namespace

std::shared_ptr<Desktop> Desktop::live() {
  static const auto desktop = std::make_shared<StandInDesktop>();
  return desktop;
}

}  // namespace vesk::platform
