// The inside of X11Desktop, shared by the files it is written in: X11Windows.cpp (the
// connections, the windows and the apps), X11Input.cpp (input posting through our master
// device), X11Monitor.cpp (the person's input), X11Capture.cpp (capture) and X11EscapeHold.cpp
// (the Escape key held for the overlay). For those only.
#pragma once

#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xcomposite.h>
#include <X11/extensions/shape.h>
#include <X11/extensions/scrnsaver.h>
#include <X11/keysym.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Platform/Desktop/JPEG.hpp"
#include "Platform/Desktop/linux/X11Desktop.hpp"

namespace vesk::platform {

// The error code trapped last on this thread on a connection of our own; 0 for none.
extern thread_local int lastXError;

// Runs `request`, waits for the server to have handled it, and tells whether it raised an error.
template <class F>
bool trapped(Display* display, F&& request) {
  lastXError = 0;
  request();
  XSync(display, False);
  return lastXError != 0;
}

// A connection of our own, whose X errors are trapped rather than fatal; null when the display
// cannot be opened.
Display* openOwnDisplay();
void closeOwnDisplay(Display* display);

// The person's master pointer and keyboard ("Virtual core pointer" and "Virtual core keyboard").
std::pair<int, int> personDevices(Display* display);

// The window the master keyboard `device` types into now: its focus window, or the deepest window
// under its paired pointer when the focus is PointerRoot or the root window itself; None when the
// focus is None or the pointer is over the bare root. A few round trips to the server.
Window windowTypedInto(Display* display, int device);
// The process that owns window `w` (or the nearest ancestor that says); 0 when none says. None of
// its round trips is to an application.
int32_t processOfWindow(Display* display, Window w);
// Whether `w` is `ancestor` or lies inside it.
bool windowWithin(Display* display, Window w, Window ancestor);

// Whether this process holds the person's Escape key (see holdEscape). Any thread.
bool escapeIsHeld();
// Whether the hold took the person's Escape press of server time `time` (it was typed into the
// app the key is held for); false when it let the press through, or when no press of that time
// came to it within `wait` (another client had the keyboard). Any thread.
bool escapeTaken(Time time, std::chrono::milliseconds wait);
constexpr std::chrono::milliseconds escapeVerdictWait{250};

struct TopWindow {
  Window id = 0;
  int32_t pid = 0;
  bool overrideRedirect = false;
  ScreenRect frame;
};

// Our private master device: its pointer and keyboard and their XTest slaves.
struct OwnDevices {
  int pointer = 0;
  int keyboard = 0;
  int pointerSlave = 0;
  int keyboardSlave = 0;
};

struct MonitorEntry {
  uint64_t mask = 0;
  std::shared_ptr<std::function<void(const MonitoredEvent&)>> handler;
};

// While it lives, this process's own windows let our input through to the window below: their
// input shapes are emptied, and put back when it ends. A window without an input shape of its own
// gets none back, so that it takes input over its whole area again whatever size it takes later.
class LetThrough {
 public:
  LetThrough(Display* display, const std::vector<Window>& windows) : display_(display) {
    for (Window w : windows) {
      XWindowAttributes a{};
      if (trapped(display_, [&] { XGetWindowAttributes(display_, w, &a); })) continue;
      Saved saved{w};
      saved.rects = XShapeGetRectangles(display_, w, ShapeInput, &saved.count, &saved.ordering);
      saved.whole = saved.count == 1 && saved.rects[0].x == 0 && saved.rects[0].y == 0 &&
                    saved.rects[0].width == a.width && saved.rects[0].height == a.height;
      XShapeCombineRectangles(display_, w, ShapeInput, 0, 0, nullptr, 0, ShapeSet, Unsorted);
      saved_.push_back(saved);
    }
    if (!saved_.empty()) (void)trapped(display_, [] {});
  }
  ~LetThrough() {
    for (Saved& s : saved_) {
      if (s.whole || !s.rects) {
        XShapeCombineMask(display_, s.window, ShapeInput, 0, 0, None, ShapeSet);
      } else {
        XShapeCombineRectangles(display_, s.window, ShapeInput, 0, 0, s.rects, s.count, ShapeSet, s.ordering);
      }
      if (s.rects) XFree(s.rects);
    }
    if (!saved_.empty()) (void)trapped(display_, [] {});  // a window gone meanwhile is no fault
  }
  LetThrough(const LetThrough&) = delete;
  LetThrough& operator=(const LetThrough&) = delete;

 private:
  struct Saved {
    Window window = 0;
    XRectangle* rects = nullptr;
    int count = 0;
    int ordering = Unsorted;
    bool whole = false;
  };
  Display* display_;
  std::vector<Saved> saved_;
};

struct X11Desktop::Impl : std::enable_shared_from_this<X11Desktop::Impl> {
  std::mutex mutex;  // guards the connections and everything below but the monitor's state
  Display* display = nullptr;  // queries, key maps, focus, capture; the person's client pointer
  Display* driver = nullptr;   // XTest input only; its client pointer is our master
  Window root = 0;
  int xiOpcode = 0;
  bool composite = false;
  bool screenSaver = false;
  int personPointer = 2;
  int personKeyboard = 3;
  std::optional<OwnDevices> own;
  std::atomic<uint32_t> lastTag{0};
  std::vector<KeyCode> spareCodes;   // key codes without symbols, lent out for text
  std::map<KeySym, KeyCode> lent;    // symbols typed through a spare code, until restored
  Atom wmPid = 0, clientList = 0, activeWindow = 0, wmState = 0, wmCheck = 0, wmProtocols = 0, wmPing = 0;

  // The monitor: its own connection and thread.
  Display* watcher = nullptr;
  std::thread watchThread;
  int wake[2] = {-1, -1};
  std::mutex monitorMutex;
  std::map<MonitorToken, MonitorEntry> monitors;
  MonitorToken nextToken = 1;
  std::atomic<int> ownIds[4] = {0, 0, 0, 0};
  std::unique_ptr<LetThrough> heldThrough;  // our panels out of the way of a press, until its release

  // Pings sent to applications' windows after our input; their answers come to the monitor.
  std::mutex pingMutex;
  std::condition_variable pingAnswered;
  long nextPing = 0;
  std::map<long, bool> pings;  // sent and waited for: answered yet

  bool open();
  void close();
  Atom atom(const char* name) { return XInternAtom(display, name, False); }
  std::optional<long> cardinal(Window w, Atom property);
  std::vector<Window> windowList(Window w, Atom property);
  int32_t pidOf(Window w);
  Window clientOf(Window w);
  bool wmRunning();
  std::vector<Window> clientsFrontToBack();
  std::optional<TopWindow> describe(Window w);
  TopWindow framed(const TopWindow& client);
  std::vector<TopWindow> shownWindows();
  Window focusOf(int device);  // windowTypedInto, X errors trapped (0)
  int32_t pidOfTree(Window w);
  std::optional<RunningApp> appOf(int32_t pid, const std::vector<TopWindow>& windows);
  std::optional<Window> windowOf(int32_t pid);
  bool ensureOwnDevices();
  std::optional<OwnDevices> findOwnDevices();
  Window inputWindowAt(ScreenPoint at, std::vector<Window>& ownAbove);
  int32_t pidAtPoint(ScreenPoint at, std::vector<Window>& ownAbove);
  bool focusOwnKeyboard(int32_t pid);
  bool postMouse(int32_t pid, const MouseEvent& event);
  void awaitOwnButtonUp();
  bool postScroll(int32_t pid, const ScrollEvent& event);
  bool postKey(int32_t pid, const KeyEvent& event);
  void typeKey(KeyCode code, bool shift);
  bool typeText(const std::string& text);
  KeyCode spareFor(KeySym symbol);
  KeyCode spareAfterTyped(KeySym symbol);
  void restoreSpares();
  std::optional<RGBImage> grab(Window w, int64_t width, int64_t height);
  std::optional<std::pair<long, Window>> sendPing(int32_t pid);
  void watch();
  void answered(const XClientMessageEvent& message);
  void handle(XIRawEvent* raw);
  bool ownWindowTakes(InputKind kind, int keycode, Time time);
  void deliver(const MonitoredEvent& event);
};

}  // namespace vesk::platform
