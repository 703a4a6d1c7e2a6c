// Marking the driven window, watching the person's input and letting the app go.
#include "Platform/Queues.hpp"
#include "VeskDrive/AppDriver/AppDriver.hpp"

namespace vesk {

namespace {

// Left, right and other mouse down, key down, scroll wheel (0x240040A).
constexpr uint64_t watchedKinds =
    platform::maskOf(platform::InputKind::leftMouseDown) | platform::maskOf(platform::InputKind::rightMouseDown) |
    platform::maskOf(platform::InputKind::otherMouseDown) | platform::maskOf(platform::InputKind::keyDown) |
    platform::maskOf(platform::InputKind::scrollWheel);
// One bit per event kind: 1 left down, 3 right down, 10 key down, 22 scroll wheel, 25 other down.
// Moves and releases are not in it, so passing the pointer over the window never reaches `human`.
static_assert(watchedKinds == 0x240040A);

}  // namespace

// `human` runs this callback; the overlay's own take-over goes straight to `letGo`, which does
// not.
void AppDriver::setOnLetGo(std::function<void(const std::string&)> callback) {
  std::lock_guard lock(lock_);
  onLetGo_ = std::move(callback);
}

void AppDriver::beginOnMain(const Driven& driven, const Rect& frame) {
  std::weak_ptr<AppDriver> weak = weak_from_this();
  if (!overlay_->onTakeOver) {
    overlay_->onTakeOver = [weak] {
      if (auto self = weak.lock()) self->letGo(std::nullopt);
    };
  }
  overlay_->show(frame, 10, driven.pid);

  {
    std::lock_guard lock(lock_);
    // Same process and already watched: the entry and the monitor stay, only the overlay was shown
    // again.
    if (driving_ && driving_->pid == driven.pid && monitor_) return;
    driving_ = driven;
  }
  platform::InputMonitor& monitor = desktop_->monitor();
  if (monitor_) monitor.remove(*monitor_);
  monitor_ = monitor.install(watchedKinds, [weak](const platform::MonitoredEvent& event) {
    if (auto self = weak.lock()) self->human(event);
  });
}

void AppDriver::human(const platform::MonitoredEvent& event) {
  if (event.tag == eventTag) return;  // the driver's own input
  std::optional<int32_t> pid = driving();
  if (!pid) return;
  const std::optional<platform::RunningApp> app = desktop_->apps().app(*pid);
  if (!app) return;  // it quit

  bool counts = false;
  if (event.kind == platform::InputKind::keyDown) {
    const auto front = desktop_->apps().frontmost();
    // Keys have no place on screen, so they count only while the driven app is frontmost.
    counts = front && front->pid == *pid;
  } else {
    const platform::AXElementRef window = frontWindow(desktop_->accessibility(), *pid);
    if (!window) return;
    const Rect f = frame(window);
    platform::InputMonitor& monitor = desktop_->monitor();
    const platform::ScreenPoint pointer = monitor.mouseLocation();
    const double height = monitor.primaryScreenHeight().value_or(0);
    // The pointer is measured from the bottom of the primary screen, window frames from its top:
    // at height 900, a pointer y of 200 becomes 700.
    const double y = height - pointer.y;
    counts = f.x <= pointer.x && pointer.x <= f.x + f.w && f.y <= y && y <= f.y + f.h;
  }
  if (!counts) return;

  letGo(*pid);
  std::function<void(const std::string&)> callback;
  {
    std::lock_guard lock(lock_);
    // Copied under the lock and run after it is released, so the callback may use methods that
    // take `lock_`.
    callback = onLetGo_;
  }
  if (callback) callback(app->bundleID ? *app->bundleID : app->name ? *app->name : std::string());
}

void AppDriver::letGo(std::optional<int32_t> pid) {
  {
    std::lock_guard lock(lock_);
    // Without a pid the driven app is meant; with neither, no entry is touched but the clean-up
    // below still runs.
    const std::optional<int32_t> target = pid ? pid : driving_ ? std::optional<int32_t>(driving_->pid) : std::nullopt;
    if (target) {
      // The entry stays that of the app being driven; a process seen only now gets a fresh one.
      auto it = processes_.find(*target);
      if (it == processes_.end()) {
        const bool driven = driving_ && driving_->pid == *target;
        it = processes_.emplace(*target, Process{}).first;
        if (driven) it->second.launchDate = driving_->launchDate;
      }
      it->second.touched = clock_->now();
    }
    driving_.reset();
  }
  std::weak_ptr<AppDriver> weak = weak_from_this();
  // `driving_` is already empty while the monitor and overlay wait for the main queue; `human`
  // ignores events in between.
  MainQueue::shared().post([weak] {
    auto self = weak.lock();
    if (!self) return;
    if (self->monitor_) {
      self->desktop_->monitor().remove(*self->monitor_);
      self->monitor_.reset();
    }
    self->overlay_->hide();
  });
}

}  // namespace vesk
