// The person's X11 session ($DISPLAY; under Wayland only XWayland clients): the running
// applications and the front one from the windows' _NET_WM_PID, tagged input through XTest on a
// private master device of our own, the window list and window capture through XComposite, the
// person's input from XInput2 raw events, and the idle time from the XScreenSaver extension.
//
// Input. X has no per-process posting, so an event is posted only when it can reach no other
// application: a mouse or wheel event only when the top-level window under the point belongs to
// the process (this process's own windows, the overlay's panels, are passed over and let that
// event through to it), a key only into the process's own window, which then holds the focus of our
// private keyboard (the person's keyboard focus is left alone). Our master device gives our input
// its own source devices, which is how the monitor tells it from the person's and from other
// programs' synthetic input. That an application has handled our input is told by its window
// answering a _NET_WM_PING sent after it. Text outside the keymap is typed through spare key codes
// that carry the needed symbols until the event source that typed it is dropped; when all are
// lent, they are lent again after a pause in which the application reads the keys typed with
// them. A key typed twice in a row gets a short pause between, as a person's would.
//
// Blocking: every call is a round trip to the X server (captures a few to some tens of
// milliseconds); one lock serialises them. Threads: any, except that monitor handlers are called
// on the main queue and `activateSelf` does nothing (this process has no window of its own to
// bring forward). Failure: nothing throws but captureJPEG (WindowCaptureError); without a display
// every answer is empty or false.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "Platform/Desktop/IdleTime.hpp"
#include "Platform/Desktop/InputMonitor.hpp"
#include "Platform/Desktop/InputPosting.hpp"
#include "Platform/Desktop/RunningApps.hpp"
#include "Platform/Desktop/Windows.hpp"

namespace vesk::platform {

class X11Desktop final : public RunningApps,
                         public InputPoster,
                         public WindowList,
                         public InputMonitor,
                         public IdleTime {
 public:
  // Connects to $DISPLAY; `reachable` tells whether that worked.
  X11Desktop();
  // Stops the monitor thread and closes the connections. Our master device stays (an application
  // may still be handling its events); the next desktop on the display takes it.
  ~X11Desktop() override;
  X11Desktop(const X11Desktop&) = delete;
  X11Desktop& operator=(const X11Desktop&) = delete;

  bool reachable() const;
  // The Composite extension is there, so windows can be captured.
  bool canCapture() const;

  std::vector<RunningApp> running() override;
  std::optional<RunningApp> app(int32_t pid) override;
  bool stillRunning(int32_t pid, const std::optional<WallTime>& launchDate) override;
  std::optional<RunningApp> frontmost() override;
  bool activate(int32_t pid) override;
  void activateSelf() override {}
  int32_t ownPID() override;

  std::shared_ptr<EventSource> makeSource() override;
  bool post(int32_t pid, const InputEvent& event, uint32_t tag, EventSource* source) override;
  bool awaitHandled(int32_t pid, std::chrono::milliseconds limit) override;

  std::vector<WindowInfo> onScreenWindows() override;
  using WindowList::captureJPEG;
  std::optional<JPEGImage> captureJPEG(uint32_t windowID, int64_t width, int64_t height, double quality,
                                       const BeforeEncoding& beforeEncoding) override;

  std::optional<MonitorToken> install(uint64_t mask, std::function<void(const MonitoredEvent&)> handler) override;
  void remove(MonitorToken token) override;
  ScreenPoint mouseLocation() override;
  std::optional<double> primaryScreenHeight() override;

  double secondsSinceLastInput() override;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// Makes Xlib safe to use from several threads and puts in the error handler that keeps X errors
// on this process's own connections from ending it (Xlib's default handler exits). Call before
// any other Xlib use, and again after a toolkit installed a handler of its own (the overlay's GTK):
// errors on other connections go to the handler that was there before.
void claimXErrorHandler();

// Holds the person's Escape key without modifiers (Caps Lock and Num Lock make no difference) for
// this process while `app` is a process and `onPress` is set (0 or none: lets the key go). Each
// press typed into a window of `app`, or into the `banner` window that holds the key for it (the
// keys go there when the focus is on the root and the pointer over it), then calls `onPress` on
// the main queue and goes no further; any other press goes on at once to the window it was going to. The input monitor never counts
// a held Escape as the person's input to an app. Our own input device is a keyboard of its own,
// so the driver's Escape always reaches the app. Any thread; returns at once.
void holdEscape(int32_t app, unsigned long banner, std::function<void()> onPress);

}  // namespace vesk::platform
