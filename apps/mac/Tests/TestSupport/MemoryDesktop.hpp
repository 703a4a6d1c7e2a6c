// An in-memory desktop: running apps, their windows and element trees, synthetic input, window
// capture, the person's input and the idle time, all played by plain objects through the
// platform's Desktop interface, so that the app driver runs in tests without a display.
//
// Elements keep attributes (fixed values, scripted errors, values computed at each read),
// settable flags, actions with scripted reactions, children and a parent. The desktop answers
// hit-tests from the element frames, types posted key text into the focused field, echoes our
// own posted input to the installed monitors with its tag, and plays the person's clicks, keys
// and scrolls. Everything may be used from any thread; monitor handlers run on the main queue.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Desktop/Desktop.hpp"

namespace vesk::testing {

using platform::AXElementRef;
using platform::AXError;
using platform::AXResult;
using platform::AXValue;

class MemoryDesktop;

class MemoryElement final : public platform::AXElement,
                            public std::enable_shared_from_this<MemoryElement> {
 public:
  using Ref = std::shared_ptr<MemoryElement>;

  // An element with "AXRole" = role, and "AXTitle" = title when it is not empty.
  static Ref make(std::string role, std::string title = "");
  // An element without any attribute at all (not even a role).
  static Ref bare();

  // --- building (any thread) ---
  // Sets a fixed value; the attribute reads as it from now on.
  MemoryElement& set(std::string name, AXValue value);
  // "AXPosition" and "AXSize" together, in screen points (top-left origin).
  MemoryElement& frame(double x, double y, double w, double h);
  // The attribute's reads fail with this error (unsupported, time-out, ...).
  MemoryElement& fail(std::string name, AXError error);
  // Removes the attribute: reads give attributeUnsupported.
  MemoryElement& unset(std::string_view name);
  // Each read answers what `read` gives at that moment (a label that keeps changing, say).
  MemoryElement& dynamic(std::string name, std::function<AXResult<AXValue>()> read);
  // Whether writing the attribute is allowed (isSettable answers this); by default nothing is.
  MemoryElement& settable(std::string name, bool can = true);
  // What a write does instead of storing the value (a field that refuses or alters a value).
  MemoryElement& onSet(std::string name, std::function<AXError(const AXValue&)> reaction);
  // Offers the action; performing it runs `reaction` (default: nothing) and answers its error.
  MemoryElement& action(std::string name, std::function<AXError()> reaction = {});
  // Makes reading the action names fail.
  MemoryElement& failActionNames(AXError error);
  // Appends a child (its "AXParent" becomes this element); gives the child.
  Ref add(Ref child);
  // Removes every child.
  void clearChildren();

  // --- inspecting ---
  // How often the attribute was read (successful or not).
  int reads(std::string_view name) const;
  // How often the action was performed; the values written to an attribute, in order.
  int performed(std::string_view action) const;
  std::vector<AXValue> writes(std::string_view name) const;
  // The stored fixed value of an attribute (after writes), when there is one.
  std::optional<AXValue> stored(std::string_view name) const;
  // The stored value as text, when it is a text.
  std::optional<std::string> text(std::string_view name) const;
  std::vector<Ref> children() const;
  Ref parent() const;
  Duration messagingTimeout() const;
  // Marks this element and its subtree gone: every request then fails with invalidElement.
  void invalidate();
  // Answers for elementAtPosition (set on application elements by the desktop).
  void setHitTest(std::function<AXResult<AXElementRef>(float, float)> hitTest);

  // --- AXElement ---
  AXResult<AXValue> attribute(std::string_view name) override;
  AXResult<bool> isSettable(std::string_view name) override;
  AXError setAttribute(std::string_view name, const AXValue& value) override;
  AXResult<std::vector<std::string>> actionNames() override;
  AXError performAction(std::string_view action) override;
  AXResult<AXElementRef> elementAtPosition(float x, float y) override;
  void setMessagingTimeout(Duration timeout) override;
  // The element's address, as text: the same through every reference, while it lives.
  std::optional<std::string> identity() override;

 private:
  struct Attribute {
    std::optional<AXValue> value;
    AXError error = AXError::success;
    std::function<AXResult<AXValue>()> dynamic;
    bool settable = false;
    std::function<AXError(const AXValue&)> onSet;
  };
  struct Action {
    std::function<AXError()> reaction;
    int performed = 0;
  };

  mutable std::mutex mutex_;
  std::map<std::string, Attribute, std::less<>> attributes_;
  std::vector<std::pair<std::string, Action>> actions_;
  std::optional<AXError> actionNamesError_;
  std::vector<Ref> children_;
  std::weak_ptr<MemoryElement> parent_;
  std::map<std::string, int, std::less<>> reads_;
  std::map<std::string, std::vector<AXValue>, std::less<>> writes_;
  std::function<AXResult<AXElementRef>(float, float)> hitTest_;
  Duration timeout_{0};
  bool gone_ = false;
};

// The text of a value (a text as is, a number in its shortest form); absent for other kinds.
std::optional<std::string> textOf(const AXValue& value);

class MemoryDesktop final : public platform::Desktop,
                            public platform::Accessibility,
                            public platform::RunningApps,
                            public platform::InputPoster,
                            public platform::WindowList,
                            public platform::InputMonitor,
                            public platform::Permissions,
                            public platform::IdleTime,
                            public std::enable_shared_from_this<MemoryDesktop> {
 public:
  // Always held by a shared pointer (std::make_shared<MemoryDesktop>()).
  MemoryDesktop();

  // --- playing apps and windows ---
  // A running app; gives its application element (role "AXApplication"). Its "AXFrontmost" is
  // settable and brings it to the front.
  MemoryElement::Ref addApp(platform::RunningApp app);
  // A window of a running app, on screen with window-system number `windowID` and layer 0: it
  // becomes the app's focused and main window and the first of its "AXWindows". Its frame comes
  // from its "AXPosition" and "AXSize" (so moving the element moves the window); `listedOffset`
  // shifts the frame the window list reports.
  void addWindow(int32_t pid, MemoryElement::Ref window, uint32_t windowID,
                 platform::ScreenRect listedOffset = {});
  // Removes all windows of the app (its focused and main window become unavailable).
  void closeWindows(int32_t pid);
  // The app quits: it is no longer running and its elements fail with invalidElement.
  void quit(int32_t pid);
  // Which app is frontmost (none: absent).
  void setFrontmost(std::optional<int32_t> pid);
  MemoryElement::Ref appElement(int32_t pid) const;
  // From now on changeCount answers `count` (by pid); without it, changes are not followed.
  void followChanges(std::function<uint64_t(int32_t)> count);

  // --- permissions, idle, screens ---
  std::atomic<bool> trusted{true};
  std::atomic<bool> captureAllowed{true};
  std::atomic<double> idleSeconds{3.0};
  void setScreenHeight(std::optional<double> height);
  void setOwnPID(int32_t pid);

  // --- input that was posted ---
  struct Posted {
    int32_t pid = 0;
    platform::InputEvent event;
    uint32_t tag = 0;
    bool withSource = false;
  };
  std::vector<Posted> posted() const;
  void clearPosted();
  // Called (outside the desktop's lock) for every posted event after the desktop's own handling.
  void onPost(std::function<void(const Posted&)> reaction);
  // Whether posting succeeds (the live Linux desktop may refuse); default true.
  std::atomic<bool> postingWorks{true};
  int sourcesMade() const;
  // For each awaitHandled call, how many events had been posted then.
  std::vector<size_t> handledWaits() const;
  std::atomic<bool> sourcesWork{true};

  // --- capture ---
  struct CaptureRequest {
    uint32_t windowID = 0;
    int64_t width = 0;
    int64_t height = 0;
    double quality = 0;
    platform::RGBImage pixels;  // the window's pixels as they were to be encoded: white, but what was changed
  };
  std::vector<CaptureRequest> captures() const;
  // Called (outside the desktop's lock) with the window's number at each capture, before it answers.
  void onCapture(std::function<void(uint32_t)> reaction);
  std::atomic<bool> captureThrows{false};
  std::atomic<bool> encodingFails{false};

  // --- the person ---
  // A press of the mouse at a point (accessibility convention), seen by the installed monitors;
  // moves the pointer there first. Returns after the handlers ran on the main queue.
  void personClick(platform::ScreenPoint at, platform::InputKind kind = platform::InputKind::leftMouseDown);
  void personScroll(platform::ScreenPoint at);
  void personKey();
  // Moves the pointer (accessibility convention).
  void movePointer(platform::ScreenPoint at);
  int monitorsInstalled() const;  // how many are installed now
  int monitorInstalls() const;    // how many were ever installed
  std::atomic<bool> monitorRefused{false};

  // --- Desktop ---
  platform::Accessibility& accessibility() override { return *this; }
  platform::RunningApps& apps() override { return *this; }
  platform::InputPoster& input() override { return *this; }
  platform::WindowList& windows() override { return *this; }
  platform::InputMonitor& monitor() override { return *this; }
  platform::Permissions& permissions() override { return *this; }
  platform::IdleTime& idle() override { return *this; }

  AXElementRef application(int32_t pid) override;
  std::optional<uint64_t> changeCount(int32_t pid) override;

  std::vector<platform::RunningApp> running() override;
  std::optional<platform::RunningApp> app(int32_t pid) override;
  bool stillRunning(int32_t pid, const std::optional<WallTime>& launchDate) override;
  std::optional<platform::RunningApp> frontmost() override;
  bool activate(int32_t pid) override;
  void activateSelf() override;
  int32_t ownPID() override;
  int activations(int32_t pid) const;  // activate calls, activateSelf counted under ownPID

  std::shared_ptr<platform::EventSource> makeSource() override;
  bool post(int32_t pid, const platform::InputEvent& event, uint32_t tag,
            platform::EventSource* source) override;
  // Posted input is handled as it is posted. Each wait is recorded (`handledWaits`).
  bool awaitHandled(int32_t, std::chrono::milliseconds) override;

  std::vector<platform::WindowInfo> onScreenWindows() override;
  using platform::WindowList::captureJPEG;
  std::optional<platform::JPEGImage> captureJPEG(uint32_t windowID, int64_t width, int64_t height, double quality,
                                                 const platform::BeforeEncoding& beforeEncoding) override;

  std::optional<platform::MonitorToken> install(
      uint64_t mask, std::function<void(const platform::MonitoredEvent&)> handler) override;
  void remove(platform::MonitorToken token) override;
  platform::ScreenPoint mouseLocation() override;
  std::optional<double> primaryScreenHeight() override;

  bool accessibilityTrusted() override { return trusted; }
  bool screenCaptureAllowed() override { return captureAllowed; }
  double secondsSinceLastInput() override { return idleSeconds; }

 private:
  struct AppEntry {
    platform::RunningApp info;
    MemoryElement::Ref element;
    std::vector<MemoryElement::Ref> windows;
  };
  struct WindowEntry {
    uint32_t id = 0;
    int32_t pid = 0;
    MemoryElement::Ref element;
    platform::ScreenRect offset;
  };
  void refreshWindows(int32_t pid);  // the app element's window attributes
  void deliver(platform::MonitoredEvent event, bool wait);
  void typeIntoFocus(int32_t pid, const std::string& text);

  mutable std::mutex mutex_;
  std::vector<AppEntry> apps_;
  std::vector<WindowEntry> windows_;
  std::optional<int32_t> frontmost_;
  int32_t ownPID_ = 1;
  std::optional<double> screenHeight_ = 1000.0;
  platform::ScreenPoint pointer_;  // accessibility convention
  std::vector<Posted> posted_;
  std::vector<size_t> handledWaits_;
  std::function<void(const Posted&)> onPost_;
  std::function<void(uint32_t)> onCapture_;
  int sourcesMade_ = 0;
  std::vector<CaptureRequest> captures_;
  std::map<platform::MonitorToken, std::pair<uint64_t, std::function<void(const platform::MonitoredEvent&)>>>
      monitors_;
  platform::MonitorToken nextToken_ = 1;
  int monitorInstalls_ = 0;
  std::map<int32_t, int> activations_;
  std::function<uint64_t(int32_t)> changes_;
};

}  // namespace vesk::testing
