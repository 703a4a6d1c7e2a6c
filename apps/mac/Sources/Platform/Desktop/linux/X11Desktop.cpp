#include "Platform/Desktop/linux/X11Desktop.hpp"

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
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "Platform/Desktop/JPEG.hpp"
#include "Platform/Queues.hpp"

namespace vesk::platform {

// ---------------------------------------------------------------------------------------------
// X errors on our connections are expected (a window goes away between two requests): they are
// trapped and read back, never fatal.

namespace {

std::mutex& ownDisplaysMutex() {
  static std::mutex mutex;
  return mutex;
}
std::set<Display*>& ownDisplays() {
  static std::set<Display*> displays;
  return displays;
}
XErrorHandler previousHandler = nullptr;
thread_local int lastXError = 0;

int onXError(Display* display, XErrorEvent* event) {
  bool ours;
  {
    std::lock_guard lock(ownDisplaysMutex());
    ours = ownDisplays().count(display) != 0;
  }
  if (ours) {
    lastXError = event->error_code;
    return 0;
  }
  return previousHandler ? previousHandler(display, event) : 0;
}

// Runs `request`, waits for the server to have handled it, and tells whether it raised an error.
template <class F>
bool trapped(Display* display, F&& request) {
  lastXError = 0;
  request();
  XSync(display, False);
  return lastXError != 0;
}

Display* openOwnDisplay() {
  Display* display = XOpenDisplay(nullptr);
  if (!display) return nullptr;
  std::lock_guard lock(ownDisplaysMutex());
  ownDisplays().insert(display);
  return display;
}

void closeOwnDisplay(Display* display) {
  if (!display) return;
  {
    std::lock_guard lock(ownDisplaysMutex());
    ownDisplays().erase(display);
  }
  XCloseDisplay(display);
}

// ---------------------------------------------------------------------------------------------
// Processes, read from /proc.

std::string firstLine(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

// The program's file name: the stand-in for a bundle identifier.
std::optional<std::string> programName(int32_t pid) {
  char target[4096];
  const std::string link = "/proc/" + std::to_string(pid) + "/exe";
  const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
  if (n > 0) {
    std::string path(target, static_cast<size_t>(n));
    if (path.ends_with(" (deleted)")) path.resize(path.size() - 10);
    return path.substr(path.rfind('/') + 1);
  }
  std::string comm = firstLine("/proc/" + std::to_string(pid) + "/comm");
  if (comm.empty()) return std::nullopt;
  return comm;
}

// When the process started: the boot time plus its start in clock ticks (field 22 of stat).
std::optional<WallTime> launchDate(int32_t pid) {
  const std::string stat = firstLine("/proc/" + std::to_string(pid) + "/stat");
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(stat.substr(close + 2));
  std::string field;
  unsigned long long ticks = 0;
  for (int i = 3; i <= 22 && fields >> field; ++i)
    if (i == 22) ticks = std::stoull(field);
  std::ifstream procStat("/proc/stat");
  std::string line;
  long long boot = -1;
  while (std::getline(procStat, line))
    if (line.starts_with("btime ")) boot = std::stoll(line.substr(6));
  if (boot < 0 || ticks == 0) return std::nullopt;
  const double seconds = static_cast<double>(boot) + static_cast<double>(ticks) / static_cast<double>(::sysconf(_SC_CLK_TCK));
  return WallTime(std::chrono::duration_cast<WallTime::duration>(std::chrono::duration<double>(seconds)));
}

bool processExists(int32_t pid) { return pid > 0 && ::access(("/proc/" + std::to_string(pid)).c_str(), F_OK) == 0; }

// Mac virtual key codes (ANSI layout) of the key table, as X key symbols.
KeySym keysymOfMacCode(uint16_t code) {
  static const std::map<uint16_t, KeySym> table{
      {36, XK_Return}, {48, XK_Tab},  {53, XK_Escape}, {51, XK_BackSpace}, {117, XK_Delete}, {126, XK_Up},
      {125, XK_Down},  {123, XK_Left}, {124, XK_Right}, {116, XK_Prior},    {121, XK_Next},   {115, XK_Home},
      {119, XK_End},   {49, XK_space}, {0, XK_a},       {1, XK_s},          {2, XK_d},        {3, XK_f},
      {4, XK_h},       {5, XK_g},      {6, XK_z},       {7, XK_x},          {8, XK_c},        {9, XK_v},
      {11, XK_b},      {12, XK_q},     {13, XK_w},      {14, XK_e},         {15, XK_r},       {16, XK_y},
      {17, XK_t},      {31, XK_o},     {32, XK_u},      {34, XK_i},         {35, XK_p},       {37, XK_l},
      {38, XK_j},      {40, XK_k},     {45, XK_n},      {46, XK_m},         {18, XK_1},       {19, XK_2},
      {20, XK_3},      {21, XK_4},     {23, XK_5},      {22, XK_6},         {26, XK_7},       {28, XK_8},
      {25, XK_9},      {29, XK_0}};
  auto it = table.find(code);
  return it == table.end() ? NoSymbol : it->second;
}

// The key symbol that types one code point.
KeySym keysymOfCodePoint(char32_t c) {
  if (c == '\n' || c == '\r') return XK_Return;
  if (c == '\t') return XK_Tab;
  if (c == '\b') return XK_BackSpace;
  if ((c >= 0x20 && c <= 0x7e) || (c >= 0xa0 && c <= 0xff)) return c;
  return 0x01000000 + c;
}

std::u32string codePoints(const std::string& text) {
  std::u32string out;
  for (size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    const size_t length = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    char32_t c = length == 1 ? lead : lead & (0xFF >> (length + 1));
    for (size_t k = 1; k < length && i + k < text.size(); ++k) c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    out.push_back(c);
    i += length;
  }
  return out;
}

std::atomic<bool> escapeHeld{false};  // see noteEscapeHeld

}  // namespace

void noteEscapeHeld(bool held) { escapeHeld = held; }

void claimXErrorHandler() {
  static std::once_flag threads;
  std::call_once(threads, [] { XInitThreads(); });
  std::lock_guard lock(ownDisplaysMutex());
  XErrorHandler old = XSetErrorHandler(onXError);
  if (old != onXError) previousHandler = old;
}

// ---------------------------------------------------------------------------------------------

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
  std::set<Window> redirected;
  std::vector<KeyCode> spareCodes;   // key codes without symbols, lent out for text
  std::map<KeySym, KeyCode> lent;    // symbols typed through a spare code, until restored
  Atom wmPid = 0, clientList = 0, activeWindow = 0, wmState = 0, wmCheck = 0;

  // The monitor: its own connection and thread.
  Display* watcher = nullptr;
  std::thread watchThread;
  int wake[2] = {-1, -1};
  std::mutex monitorMutex;
  std::map<MonitorToken, MonitorEntry> monitors;
  MonitorToken nextToken = 1;
  std::atomic<int> ownIds[4] = {0, 0, 0, 0};
  std::unique_ptr<LetThrough> heldThrough;  // our panels out of the way of a press, until its release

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
  Window focusOf(int device);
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
  void watch();
  void handle(XIRawEvent* raw);
  bool ownWindowTakes(InputKind kind, int keycode);
  void deliver(const MonitoredEvent& event);
};

bool X11Desktop::Impl::open() {
  claimXErrorHandler();
  display = openOwnDisplay();
  if (!display) return false;
  root = DefaultRootWindow(display);
  int event = 0, error = 0, major = 2, minor = 2;
  if (!XQueryExtension(display, "XInputExtension", &xiOpcode, &event, &error) ||
      XIQueryVersion(display, &major, &minor) != Success) {
    closeOwnDisplay(display);
    display = nullptr;
    return false;
  }
  composite = XCompositeQueryExtension(display, &event, &error) != 0;
  screenSaver = XScreenSaverQueryExtension(display, &event, &error) != 0;
  wmPid = atom("_NET_WM_PID");
  clientList = atom("_NET_CLIENT_LIST_STACKING");
  activeWindow = atom("_NET_ACTIVE_WINDOW");
  wmCheck = atom("_NET_SUPPORTING_WM_CHECK");
  wmState = atom("WM_STATE");
  int count = 0;
  XIDeviceInfo* devices = XIQueryDevice(display, XIAllMasterDevices, &count);
  for (int i = 0; i < count; ++i) {
    if (devices[i].use == XIMasterPointer && std::string(devices[i].name) == "Virtual core pointer")
      personPointer = devices[i].deviceid;
    if (devices[i].use == XIMasterKeyboard && std::string(devices[i].name) == "Virtual core keyboard")
      personKeyboard = devices[i].deviceid;
  }
  XIFreeDeviceInfo(devices);
  return true;
}

std::optional<long> X11Desktop::Impl::cardinal(Window w, Atom property) {
  Atom type = 0;
  int format = 0;
  unsigned long items = 0, after = 0;
  unsigned char* data = nullptr;
  std::optional<long> out;
  lastXError = 0;
  if (XGetWindowProperty(display, w, property, 0, 1, False, AnyPropertyType, &type, &format, &items, &after,
                         &data) == Success &&
      data && items == 1 && format == 32)
    out = *reinterpret_cast<long*>(data);
  if (data) XFree(data);
  return out;
}

std::vector<Window> X11Desktop::Impl::windowList(Window w, Atom property) {
  Atom type = 0;
  int format = 0;
  unsigned long items = 0, after = 0;
  unsigned char* data = nullptr;
  std::vector<Window> out;
  if (XGetWindowProperty(display, w, property, 0, 65536, False, XA_WINDOW, &type, &format, &items, &after, &data) ==
          Success &&
      data && format == 32) {
    auto* ids = reinterpret_cast<Window*>(data);
    out.assign(ids, ids + items);
  }
  if (data) XFree(data);
  return out;
}

int32_t X11Desktop::Impl::pidOf(Window w) { return static_cast<int32_t>(cardinal(w, wmPid).value_or(0)); }

// A window manager's frame holds the client window, the one with WM_STATE, one level down.
Window X11Desktop::Impl::clientOf(Window w) {
  if (cardinal(w, wmState) || pidOf(w) != 0) return w;
  Window rootReturn = 0, parent = 0, *children = nullptr;
  unsigned int count = 0;
  Window found = w;
  if (XQueryTree(display, w, &rootReturn, &parent, &children, &count)) {
    for (unsigned int i = 0; i < count; ++i) {
      if (pidOf(children[i]) != 0 || cardinal(children[i], wmState)) {
        found = children[i];
        break;
      }
    }
  }
  if (children) XFree(children);
  return found;
}

// Whether a window manager runs now: the root names its check window, which names itself. The
// lists a window manager keeps on the root stay there after it ends, naming windows long gone.
bool X11Desktop::Impl::wmRunning() {
  const std::optional<long> check = cardinal(root, wmCheck);
  if (!check || !*check) return false;
  const Window w = static_cast<Window>(*check);
  std::optional<long> itself;
  if (trapped(display, [&] { itself = cardinal(w, wmCheck); })) return false;
  return itself && static_cast<Window>(*itself) == w;
}

// With a window manager its stacking list, else the root's children; front first.
std::vector<Window> X11Desktop::Impl::clientsFrontToBack() {
  std::vector<Window> out = wmRunning() ? windowList(root, clientList) : std::vector<Window>{};
  if (out.empty()) {
    Window rootReturn = 0, parent = 0, *children = nullptr;
    unsigned int count = 0;
    if (XQueryTree(display, root, &rootReturn, &parent, &children, &count))
      for (unsigned int i = 0; i < count; ++i) out.push_back(clientOf(children[i]));
    if (children) XFree(children);
  }
  std::reverse(out.begin(), out.end());
  return out;
}

std::optional<TopWindow> X11Desktop::Impl::describe(Window w) {
  XWindowAttributes attributes{};
  if (trapped(display, [&] { XGetWindowAttributes(display, w, &attributes); })) return std::nullopt;
  if (attributes.map_state != IsViewable || attributes.c_class != InputOutput) return std::nullopt;
  int x = 0, y = 0;
  Window child = 0;
  if (trapped(display, [&] { XTranslateCoordinates(display, w, root, 0, 0, &x, &y, &child); })) return std::nullopt;
  TopWindow top;
  top.id = w;
  top.pid = pidOf(w);
  top.overrideRedirect = attributes.override_redirect != 0;
  top.frame = {double(x), double(y), double(attributes.width), double(attributes.height)};
  return top;
}

std::vector<TopWindow> X11Desktop::Impl::shownWindows() {
  std::vector<TopWindow> out;
  for (Window w : clientsFrontToBack())
    if (auto top = describe(w)) out.push_back(*top);
  return out;
}

Window X11Desktop::Impl::focusOf(int device) {
  Window focus = 0;
  if (trapped(display, [&] { XIGetFocus(display, device, &focus); })) return 0;
  return focus == PointerRoot ? 0 : focus;
}

// The process that owns a window or the nearest ancestor that says.
int32_t X11Desktop::Impl::pidOfTree(Window w) {
  for (int depth = 0; w && w != root && depth < 32; ++depth) {
    if (int32_t pid = pidOf(w)) return pid;
    Window rootReturn = 0, parent = 0, *children = nullptr;
    unsigned int count = 0;
    if (!XQueryTree(display, w, &rootReturn, &parent, &children, &count)) return 0;
    if (children) XFree(children);
    w = parent;
  }
  return 0;
}

std::optional<RunningApp> X11Desktop::Impl::appOf(int32_t pid, const std::vector<TopWindow>& windows) {
  if (pid <= 0 || !processExists(pid)) return std::nullopt;
  RunningApp app;
  app.pid = pid;
  app.bundleID = programName(pid);
  app.launchDate = launchDate(pid);
  bool ordinary = false;
  for (const TopWindow& w : windows) {
    if (w.pid != pid) continue;
    ordinary = ordinary || !w.overrideRedirect;
    XClassHint hint{};
    if (!app.name && XGetClassHint(display, w.id, &hint)) {
      if (hint.res_class && *hint.res_class) app.name = std::string(hint.res_class);
      if (hint.res_name) XFree(hint.res_name);
      if (hint.res_class) XFree(hint.res_class);
    }
  }
  if (!app.name) app.name = app.bundleID;
  app.policy = ordinary ? ActivationPolicy::regular : ActivationPolicy::accessory;
  return app;
}

std::optional<Window> X11Desktop::Impl::windowOf(int32_t pid) {
  for (const TopWindow& w : shownWindows())
    if (w.pid == pid && !w.overrideRedirect) return w.id;
  return std::nullopt;
}

// ---------------------------------------------------------------------------------------------

X11Desktop::X11Desktop() : impl_(std::make_shared<Impl>()) {
  if (!impl_->open()) return;
  if (::pipe(impl_->wake) != 0) return;
  impl_->watcher = openOwnDisplay();
  if (impl_->watcher) impl_->watchThread = std::thread([impl = impl_.get()] { impl->watch(); });
}

X11Desktop::~X11Desktop() { impl_->close(); }

void X11Desktop::Impl::close() {
  if (watchThread.joinable()) {
    const char stop = 's';
    (void)!::write(wake[1], &stop, 1);
    watchThread.join();
  }
  for (int fd : wake)
    if (fd >= 0) ::close(fd);
  closeOwnDisplay(watcher);
  std::lock_guard lock(mutex);
  heldThrough.reset();  // our panels take input again
  if (display) {
    restoreSpares();
    // Our master device stays for the next desktop to take: an application may still be
    // handling its events, and one that asks about a device removed meanwhile gets BadDevice,
    // which ends a GTK application.
  }
  closeOwnDisplay(driver);
  closeOwnDisplay(display);
  display = driver = nullptr;
}

bool X11Desktop::reachable() const { return impl_->display != nullptr; }
bool X11Desktop::canCapture() const { return impl_->display && impl_->composite; }
int32_t X11Desktop::ownPID() { return static_cast<int32_t>(::getpid()); }

std::vector<RunningApp> X11Desktop::running() {
  std::lock_guard lock(impl_->mutex);
  if (!impl_->display) return {};
  const std::vector<TopWindow> windows = impl_->shownWindows();
  std::vector<RunningApp> out;
  std::set<int32_t> seen;
  for (const TopWindow& w : windows) {
    if (!seen.insert(w.pid).second) continue;
    if (auto app = impl_->appOf(w.pid, windows)) out.push_back(std::move(*app));
  }
  return out;
}

std::optional<RunningApp> X11Desktop::app(int32_t pid) {
  std::lock_guard lock(impl_->mutex);
  if (!impl_->display) return std::nullopt;
  const std::vector<TopWindow> windows = impl_->shownWindows();
  const bool shows = std::any_of(windows.begin(), windows.end(), [&](const TopWindow& w) { return w.pid == pid; });
  return shows ? impl_->appOf(pid, windows) : std::nullopt;
}

// From /proc, so that an app without a window on screen still counts.
bool X11Desktop::stillRunning(int32_t pid, const std::optional<WallTime>& launchDate) {
  return processExists(pid) && (!launchDate || vesk::platform::launchDate(pid) == *launchDate);
}

// The owner of the window that has the person's keyboard focus (the window manager's active
// window when there is one).
std::optional<RunningApp> X11Desktop::frontmost() {
  std::lock_guard lock(impl_->mutex);
  if (!impl_->display) return std::nullopt;
  int32_t pid = 0;
  if (auto active = impl_->cardinal(impl_->root, impl_->activeWindow); active && *active && impl_->wmRunning())
    pid = impl_->pidOfTree(static_cast<Window>(*active));
  if (!pid) pid = impl_->pidOfTree(impl_->focusOf(impl_->personKeyboard));
  if (!pid) return std::nullopt;
  return impl_->appOf(pid, impl_->shownWindows());
}

// Asks the window manager to activate the app's top window; without one, raises it and gives it
// the person's keyboard focus (and ours).
bool X11Desktop::activate(int32_t pid) {
  std::lock_guard lock(impl_->mutex);
  Impl& x = *impl_;
  if (!x.display) return false;
  const std::optional<Window> window = x.windowOf(pid);
  if (!window) return false;
  if (x.wmRunning()) {
    XEvent message{};
    message.xclient.type = ClientMessage;
    message.xclient.window = *window;
    message.xclient.message_type = x.activeWindow;
    message.xclient.format = 32;
    message.xclient.data.l[0] = 2;  // from a pager: a request on the person's behalf
    message.xclient.data.l[1] = CurrentTime;
    return !trapped(x.display, [&] {
      XSendEvent(x.display, x.root, False, SubstructureRedirectMask | SubstructureNotifyMask, &message);
    });
  }
  return !trapped(x.display, [&] {
    XRaiseWindow(x.display, *window);
    XISetFocus(x.display, x.personKeyboard, *window, CurrentTime);
    if (x.own) XISetFocus(x.display, x.own->keyboard, *window, CurrentTime);
  });
}

// A window manager's frame around a client window (the root's child that holds it), with its
// title bar and borders, as accessibility reports the window; the client itself without one.
TopWindow X11Desktop::Impl::framed(const TopWindow& client) {
  Window w = client.id;
  for (int depth = 0; depth < 32; ++depth) {
    Window rootReturn = 0, parent = 0, *children = nullptr;
    unsigned int count = 0;
    if (!XQueryTree(display, w, &rootReturn, &parent, &children, &count)) return client;
    if (children) XFree(children);
    if (parent == root || !parent) break;
    w = parent;
  }
  if (w == client.id) return client;
  std::optional<TopWindow> frame = describe(w);
  if (!frame) return client;
  frame->pid = client.pid;
  frame->overrideRedirect = client.overrideRedirect;
  return *frame;
}

std::vector<WindowInfo> X11Desktop::onScreenWindows() {
  std::lock_guard lock(impl_->mutex);
  if (!impl_->display) return {};
  std::vector<WindowInfo> out;
  for (const TopWindow& client : impl_->shownWindows()) {
    const TopWindow w = impl_->framed(client);
    out.push_back({static_cast<uint32_t>(w.id), w.pid, w.overrideRedirect ? 1 : 0, w.frame});
  }
  return out;
}

double X11Desktop::secondsSinceLastInput() {
  std::lock_guard lock(impl_->mutex);
  if (!impl_->display || !impl_->screenSaver) return std::nan("");
  XScreenSaverInfo* info = XScreenSaverAllocInfo();
  if (!info) return std::nan("");
  double seconds = std::nan("");
  if (XScreenSaverQueryInfo(impl_->display, impl_->root, info)) seconds = static_cast<double>(info->idle) / 1000.0;
  XFree(info);
  return seconds;
}

ScreenPoint X11Desktop::mouseLocation() {
  std::lock_guard lock(impl_->mutex);
  Impl& x = *impl_;
  if (!x.display) return {};
  Window rootReturn = 0, child = 0;
  double rootX = 0, rootY = 0, winX = 0, winY = 0;
  XIButtonState buttons{};
  XIModifierState mods{};
  XIGroupState group{};
  if (!XIQueryPointer(x.display, x.personPointer, x.root, &rootReturn, &child, &rootX, &rootY, &winX, &winY, &buttons,
                      &mods, &group))
    return {};
  if (buttons.mask) XFree(buttons.mask);
  const double height = DisplayHeight(x.display, DefaultScreen(x.display));
  return {rootX, height - rootY};
}

std::optional<double> X11Desktop::primaryScreenHeight() {
  std::lock_guard lock(impl_->mutex);
  if (!impl_->display) return std::nullopt;
  return static_cast<double>(DisplayHeight(impl_->display, DefaultScreen(impl_->display)));
}

// ---------------------------------------------------------------------------------------------
// Input through our private master device.

namespace {
constexpr const char* ownMasterName = "vesk-driver";
// Pixels of scrolling that one wheel click stands for.
constexpr int pixelsPerWheelClick = 50;
constexpr int maxWheelClicks = 100;
// How long an application takes at most to read the keys sent to it, before their codes change.
constexpr auto appReadsKeysWithin = std::chrono::milliseconds(150);
// The pause before a key pressed again at once, as between a person's two presses.
constexpr auto repeatedKeyPause = std::chrono::milliseconds(40);

// The source of one action's events: when it is dropped, the spare key codes it lent go back.
class X11EventSource final : public EventSource {
 public:
  explicit X11EventSource(std::weak_ptr<X11Desktop::Impl> impl) : impl_(std::move(impl)) {}
  ~X11EventSource() override;

 private:
  std::weak_ptr<X11Desktop::Impl> impl_;
};
}  // namespace

std::optional<OwnDevices> X11Desktop::Impl::findOwnDevices() {
  int count = 0;
  XIDeviceInfo* devices = XIQueryDevice(display, XIAllDevices, &count);
  OwnDevices found;
  const std::string prefix = ownMasterName;
  for (int i = 0; i < count; ++i) {
    const std::string name = devices[i].name;
    if (name == prefix + " pointer") found.pointer = devices[i].deviceid;
    if (name == prefix + " keyboard") found.keyboard = devices[i].deviceid;
    if (name == prefix + " XTEST pointer") found.pointerSlave = devices[i].deviceid;
    if (name == prefix + " XTEST keyboard") found.keyboardSlave = devices[i].deviceid;
  }
  XIFreeDeviceInfo(devices);
  if (!found.pointer || !found.keyboard || !found.pointerSlave || !found.keyboardSlave) return std::nullopt;
  return found;
}

// Adds our master device (or takes the one an earlier run left) and points the driver
// connection's XTest input at it.
bool X11Desktop::Impl::ensureOwnDevices() {
  if (own) return true;
  if (!display) return false;
  std::optional<OwnDevices> found = findOwnDevices();
  if (!found) {
    std::string name = ownMasterName;
    XIAddMasterInfo add{XIAddMaster, name.data(), True, True};
    if (trapped(display, [&] { XIChangeHierarchy(display, reinterpret_cast<XIAnyHierarchyChangeInfo*>(&add), 1); }))
      return false;
    found = findOwnDevices();
  }
  if (!found) return false;
  if (!driver) driver = openOwnDisplay();
  if (!driver || trapped(driver, [&] { XISetClientPointer(driver, None, found->pointer); })) return false;
  own = found;
  ownIds[0] = found->pointer, ownIds[1] = found->keyboard, ownIds[2] = found->pointerSlave,
  ownIds[3] = found->keyboardSlave;
  return true;
}

// Whether a shape of the window (its outline, or where it takes input) holds a point given
// relative to the window; a window without such a shape holds its whole rectangle.
bool shapeHolds(Display* display, Window w, int kind, int x, int y) {
  int count = 0, ordering = 0;
  XRectangle* rects = XShapeGetRectangles(display, w, kind, &count, &ordering);
  bool holds = false;
  for (int i = 0; i < count && !holds; ++i)
    holds = x >= rects[i].x && y >= rects[i].y && x < rects[i].x + rects[i].width && y < rects[i].y + rects[i].height;
  if (rects) XFree(rects);
  return holds;
}

// The top-level window that takes input at a point, 0 for none: the topmost window there whose
// outline and input shapes hold the point (the overlay's outline lets input through). This
// process's own windows there (the overlay's banner) are passed over and listed in `ownAbove`.
Window X11Desktop::Impl::inputWindowAt(ScreenPoint at, std::vector<Window>& ownAbove) {
  const int px = static_cast<int>(std::lround(at.x)), py = static_cast<int>(std::lround(at.y));
  Window rootReturn = 0, parent = 0, *children = nullptr;
  unsigned int count = 0;
  if (!XQueryTree(display, root, &rootReturn, &parent, &children, &count)) return 0;
  const int32_t self = static_cast<int32_t>(::getpid());
  Window hit = 0;
  for (unsigned int i = count; i-- > 0 && !hit;) {
    XWindowAttributes a{};
    if (trapped(display, [&] { XGetWindowAttributes(display, children[i], &a); }) || a.map_state != IsViewable ||
        a.c_class != InputOutput)
      continue;
    const int x = px - a.x - a.border_width, y = py - a.y - a.border_width;
    if (x < 0 || y < 0 || x >= a.width || y >= a.height) continue;
    if (!shapeHolds(display, children[i], ShapeBounding, x, y) || !shapeHolds(display, children[i], ShapeInput, x, y))
      continue;
    if (pidOfTree(clientOf(children[i])) == self) {
      ownAbove.push_back(children[i]);
    } else {
      hit = children[i];
    }
  }
  if (children) XFree(children);
  return hit;
}

// The process whose top-level window takes input at a point, 0 for none.
int32_t X11Desktop::Impl::pidAtPoint(ScreenPoint at, std::vector<Window>& ownAbove) {
  const Window hit = inputWindowAt(at, ownAbove);
  return hit ? pidOfTree(clientOf(hit)) : 0;
}

// Our keyboard's focus goes to the app's window, never elsewhere; false when it has none.
bool X11Desktop::Impl::focusOwnKeyboard(int32_t pid) {
  const Window focus = focusOf(own->keyboard);
  if (focus && pidOfTree(focus) == pid) return true;
  const std::optional<Window> window = windowOf(pid);
  if (!window) return false;
  return !trapped(display, [&] { XISetFocus(display, own->keyboard, *window, CurrentTime); });
}

// Our own panels over the point never keep our input from the app: it goes through them. They
// stay out of the way from a press until its release has been delivered, since a window manager
// may hold the press in a grab of its own and hand it on later, to the window under the pointer
// then.
bool X11Desktop::Impl::postMouse(int32_t pid, const MouseEvent& event) {
  if (event.kind == MouseEvent::Kind::leftDown) heldThrough.reset();
  std::vector<Window> ownAbove;
  const bool reaches = pidAtPoint(event.at, ownAbove) == pid;
  if (!reaches && event.kind != MouseEvent::Kind::leftUp) return false;
  std::unique_ptr<LetThrough> through;
  if (reaches && !ownAbove.empty() && !heldThrough) through = std::make_unique<LetThrough>(driver, ownAbove);
  const int x = static_cast<int>(std::lround(event.at.x)), y = static_cast<int>(std::lround(event.at.y));
  if (reaches) XTestFakeMotionEvent(driver, -1, x, y, CurrentTime);
  // A release always goes out, so that our button is never left held down.
  if (event.kind != MouseEvent::Kind::moved)
    XTestFakeButtonEvent(driver, 1, event.kind == MouseEvent::Kind::leftDown, CurrentTime);
  XSync(driver, False);
  if (event.kind == MouseEvent::Kind::leftDown) {
    heldThrough = std::move(through);
  } else if (event.kind == MouseEvent::Kind::leftUp && heldThrough) {
    awaitOwnButtonUp();
    heldThrough.reset();
  }
  return reaches;
}

// Waits (at most a quarter of a second) until our pointer's first button reads as up: a press
// held in another client's grab keeps it down, and the release queued behind it, until the press
// is handed on.
void X11Desktop::Impl::awaitOwnButtonUp() {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(250);
  while (std::chrono::steady_clock::now() < until) {
    Window rootReturn = 0, child = 0;
    double rx = 0, ry = 0, wx = 0, wy = 0;
    XIButtonState buttons{};
    XIModifierState mods{};
    XIGroupState group{};
    if (!XIQueryPointer(display, own->pointer, root, &rootReturn, &child, &rx, &ry, &wx, &wy, &buttons, &mods, &group))
      return;
    const bool down = buttons.mask_len > 0 && XIMaskIsSet(buttons.mask, 1);
    if (buttons.mask) XFree(buttons.mask);
    if (!down) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

bool X11Desktop::Impl::postScroll(int32_t pid, const ScrollEvent& event) {
  std::vector<Window> ownAbove;
  if (pidAtPoint(event.at, ownAbove) != pid) return false;
  const LetThrough through(driver, ownAbove);
  XTestFakeMotionEvent(driver, -1, static_cast<int>(std::lround(event.at.x)), static_cast<int>(std::lround(event.at.y)),
                       CurrentTime);
  // Buttons 4 and 5 scroll up and down, 6 and 7 left and right.
  auto wheel = [&](int32_t pixels, unsigned int positive, unsigned int negative) {
    const int clicks = std::min(maxWheelClicks, (std::abs(pixels) + pixelsPerWheelClick - 1) / pixelsPerWheelClick);
    for (int i = 0; i < clicks; ++i) {
      XTestFakeButtonEvent(driver, pixels > 0 ? positive : negative, True, CurrentTime);
      XTestFakeButtonEvent(driver, pixels > 0 ? positive : negative, False, CurrentTime);
    }
  };
  wheel(event.vertical, 4, 5);
  wheel(event.horizontal, 6, 7);
  XSync(driver, False);
  return true;
}

void X11Desktop::Impl::typeKey(KeyCode code, bool shift) {
  const KeyCode shiftCode = XKeysymToKeycode(display, XK_Shift_L);
  if (shift) XTestFakeKeyEvent(driver, shiftCode, True, CurrentTime);
  XTestFakeKeyEvent(driver, code, True, CurrentTime);
  XTestFakeKeyEvent(driver, code, False, CurrentTime);
  if (shift) XTestFakeKeyEvent(driver, shiftCode, False, CurrentTime);
}

// A key code that now carries `symbol` on both levels: one without symbols, lent until restored.
KeyCode X11Desktop::Impl::spareFor(KeySym symbol) {
  if (auto it = lent.find(symbol); it != lent.end()) return it->second;
  if (spareCodes.empty() && lent.empty()) {
    int low = 0, high = 0, perCode = 0;
    XDisplayKeycodes(display, &low, &high);
    KeySym* map = XGetKeyboardMapping(display, static_cast<KeyCode>(low), high - low + 1, &perCode);
    for (int code = low; map && code <= high; ++code) {
      const KeySym* row = map + (code - low) * perCode;
      if (std::all_of(row, row + perCode, [](KeySym s) { return s == NoSymbol; }))
        spareCodes.push_back(static_cast<KeyCode>(code));
    }
    if (map) XFree(map);
  }
  if (spareCodes.empty()) return 0;
  const KeyCode code = spareCodes.back();
  spareCodes.pop_back();
  KeySym both[2] = {symbol, symbol};
  XChangeKeyboardMapping(display, code, 2, both, 1);
  XSync(display, False);
  lent[symbol] = code;
  return code;
}

void X11Desktop::Impl::restoreSpares() {
  if (!display || lent.empty()) return;
  for (const auto& [symbol, code] : lent) {
    KeySym none[2] = {NoSymbol, NoSymbol};
    XChangeKeyboardMapping(display, code, 2, none, 1);
    spareCodes.push_back(code);
  }
  lent.clear();
  XSync(display, False);
}

// A spare key code for `symbol`; when all are lent, they are taken back and lent again once the
// application has read the keys typed with them (it reads a key with the map of when it reads
// it). 0 when the keyboard has no spare codes at all.
KeyCode X11Desktop::Impl::spareAfterTyped(KeySym symbol) {
  if (const KeyCode code = spareFor(symbol)) return code;
  if (lent.empty()) return 0;
  XSync(driver, False);
  std::this_thread::sleep_for(appReadsKeysWithin);
  restoreSpares();
  return spareFor(symbol);
}

// Key codes come from the person's keyboard map, which is the one applications read keys with.
// A key pressed again at once is paced as a person's would be: some applications drop a repeat
// that comes with no pause. False when a character could not be typed.
bool X11Desktop::Impl::typeText(const std::string& text) {
  KeyCode previous = 0;
  for (char32_t c : codePoints(text)) {
    const KeySym symbol = keysymOfCodePoint(c);
    KeyCode code = XKeysymToKeycode(display, symbol);
    bool shift = false;
    if (code && XkbKeycodeToKeysym(display, code, 0, 0) != symbol) {
      shift = XkbKeycodeToKeysym(display, code, 0, 1) == symbol;
      if (!shift) code = 0;  // on a level that needs more than Shift
    }
    if (!code) code = spareAfterTyped(symbol);
    if (!code) return false;
    if (code == previous) {
      XSync(driver, False);
      std::this_thread::sleep_for(repeatedKeyPause);
    }
    typeKey(code, shift);
    previous = code;
  }
  return true;
}

bool X11Desktop::Impl::postKey(int32_t pid, const KeyEvent& event) {
  if (!focusOwnKeyboard(pid)) return false;
  if (!event.text.empty()) {
    const bool typed = !event.down || typeText(event.text);  // the text is typed as a whole on the press
    XSync(driver, False);
    return typed;
  }
  const KeySym symbol = keysymOfMacCode(event.keyCode);
  const KeyCode code = symbol == NoSymbol ? 0 : XKeysymToKeycode(display, symbol);
  if (!code) return false;
  // The Mac's Command stands for Control, as in Linux applications' shortcuts.
  std::vector<KeyCode> modifiers;
  if (event.flags & (modifierCommand | modifierControl)) modifiers.push_back(XKeysymToKeycode(display, XK_Control_L));
  if (event.flags & modifierShift) modifiers.push_back(XKeysymToKeycode(display, XK_Shift_L));
  if (event.down) {
    for (KeyCode m : modifiers) XTestFakeKeyEvent(driver, m, True, CurrentTime);
    XTestFakeKeyEvent(driver, code, True, CurrentTime);
  } else {
    XTestFakeKeyEvent(driver, code, False, CurrentTime);
    for (auto m = modifiers.rbegin(); m != modifiers.rend(); ++m) XTestFakeKeyEvent(driver, *m, False, CurrentTime);
  }
  XSync(driver, False);
  return true;
}

X11EventSource::~X11EventSource() {
  if (auto impl = impl_.lock()) {
    std::lock_guard lock(impl->mutex);
    impl->restoreSpares();
  }
}

std::shared_ptr<EventSource> X11Desktop::makeSource() {
  std::lock_guard lock(impl_->mutex);
  if (!impl_->ensureOwnDevices()) return nullptr;
  return std::make_shared<X11EventSource>(impl_);
}

bool X11Desktop::post(int32_t pid, const InputEvent& event, uint32_t tag, EventSource* source) {
  std::lock_guard lock(impl_->mutex);
  Impl& x = *impl_;
  if (!x.ensureOwnDevices()) return false;
  x.lastTag = tag;
  bool posted = false;
  if (const auto* mouse = std::get_if<MouseEvent>(&event)) posted = x.postMouse(pid, *mouse);
  if (const auto* wheel = std::get_if<ScrollEvent>(&event)) posted = x.postScroll(pid, *wheel);
  if (const auto* key = std::get_if<KeyEvent>(&event)) posted = x.postKey(pid, *key);
  // Without a source nothing would give the spare key codes back later.
  if (!source) x.restoreSpares();
  return posted;
}

// ---------------------------------------------------------------------------------------------
// Capture: the window's own pixmap under Composite, so covering windows (the overlay included)
// never show.

namespace {
// After a window is first redirected, the application repaints it into its new pixmap.
constexpr auto firstPaintWait = std::chrono::milliseconds(80);

int shiftOf(unsigned long mask) {
  int shift = 0;
  while (mask && !(mask & 1)) mask >>= 1, ++shift;
  return shift;
}

// Area-averaged resampling of the captured pixels into `width` x `height` RGB.
RGBImage resample(XImage* image, int width, int height) {
  RGBImage out{width, height, std::string(static_cast<size_t>(width) * height * 3, '\0')};
  const int rs = shiftOf(image->red_mask), gs = shiftOf(image->green_mask), bs = shiftOf(image->blue_mask);
  const double sx = double(image->width) / width, sy = double(image->height) / height;
  const bool fast = image->bits_per_pixel == 32 && image->red_mask == 0xff0000 && image->green_mask == 0xff00 &&
                    image->blue_mask == 0xff && image->byte_order == LSBFirst;
  for (int ty = 0; ty < height; ++ty) {
    const int y0 = int(ty * sy), y1 = std::max(y0 + 1, std::min(image->height, int((ty + 1) * sy)));
    for (int tx = 0; tx < width; ++tx) {
      const int x0 = int(tx * sx), x1 = std::max(x0 + 1, std::min(image->width, int((tx + 1) * sx)));
      unsigned long r = 0, g = 0, b = 0, n = 0;
      for (int y = y0; y < y1; ++y) {
        for (int x = x0; x < x1; ++x, ++n) {
          const unsigned long p = fast ? reinterpret_cast<const uint32_t*>(image->data + y * image->bytes_per_line)[x]
                                       : XGetPixel(image, x, y);
          r += (p & image->red_mask) >> rs, g += (p & image->green_mask) >> gs, b += (p & image->blue_mask) >> bs;
        }
      }
      char* px = out.pixels.data() + (static_cast<size_t>(ty) * width + tx) * 3;
      px[0] = static_cast<char>(r / n), px[1] = static_cast<char>(g / n), px[2] = static_cast<char>(b / n);
    }
  }
  return out;
}
}  // namespace

std::optional<RGBImage> X11Desktop::Impl::grab(Window w, int64_t width, int64_t height) {
  XWindowAttributes attributes{};
  if (trapped(display, [&] { XGetWindowAttributes(display, w, &attributes); }) || attributes.map_state != IsViewable)
    throw WindowCaptureError("the window is not on screen");
  if (redirected.insert(w).second) {
    if (trapped(display, [&] { XCompositeRedirectWindow(display, w, CompositeRedirectAutomatic); }))
      throw WindowCaptureError("the window cannot be redirected");
    std::this_thread::sleep_for(firstPaintWait);
  }
  Pixmap pixmap = 0;
  XImage* image = nullptr;
  const bool failed = trapped(display, [&] {
    pixmap = XCompositeNameWindowPixmap(display, w);
    image = XGetImage(display, pixmap, 0, 0, static_cast<unsigned>(attributes.width),
                      static_cast<unsigned>(attributes.height), AllPlanes, ZPixmap);
  });
  if (pixmap) XFreePixmap(display, pixmap);
  if (failed || !image) {
    if (image) XDestroyImage(image);
    throw WindowCaptureError("the window went away while being captured");
  }
  // An image read from a pixmap has no colour masks: they are the window's visual's.
  image->red_mask = attributes.visual->red_mask;
  image->green_mask = attributes.visual->green_mask;
  image->blue_mask = attributes.visual->blue_mask;
  RGBImage rgb = resample(image, static_cast<int>(std::max<int64_t>(1, width)), static_cast<int>(std::max<int64_t>(1, height)));
  XDestroyImage(image);
  return rgb;
}

std::optional<JPEGImage> X11Desktop::captureJPEG(uint32_t windowID, int64_t width, int64_t height, double quality) {
  std::optional<RGBImage> rgb;
  {
    std::lock_guard lock(impl_->mutex);
    if (!impl_->display || !impl_->composite) throw WindowCaptureError("windows cannot be captured on this display");
    if (width <= 0 || height <= 0 || width > 16384 || height > 16384) return std::nullopt;
    rgb = impl_->grab(static_cast<Window>(windowID), width, height);
  }
  std::optional<std::string> bytes = encodeJPEG(*rgb, quality);
  if (!bytes) return std::nullopt;
  return JPEGImage{std::move(*bytes), rgb->width, rgb->height};
}

// ---------------------------------------------------------------------------------------------
// The person's input: XInput2 raw events on the root window, read on a thread of our own.

void X11Desktop::Impl::watch() {
  XIEventMask mask{};
  unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
  XISetMask(bits, XI_RawKeyPress);
  XISetMask(bits, XI_RawButtonPress);
  mask.deviceid = XIAllMasterDevices;
  mask.mask_len = sizeof bits;
  mask.mask = bits;
  XISelectEvents(watcher, DefaultRootWindow(watcher), &mask, 1);
  XFlush(watcher);
  pollfd fds[2] = {{ConnectionNumber(watcher), POLLIN, 0}, {wake[0], POLLIN, 0}};
  while (true) {
    while (XPending(watcher)) {
      XEvent event;
      XNextEvent(watcher, &event);
      XGenericEventCookie* cookie = &event.xcookie;
      if (cookie->type != GenericEvent || cookie->extension != xiOpcode || !XGetEventData(watcher, cookie)) continue;
      handle(static_cast<XIRawEvent*>(cookie->data));
      XFreeEventData(watcher, cookie);
    }
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
    if (fds[1].revents) return;
  }
}

// Whether the person's input goes to one of this process's own windows (the overlay's banner), or
// is the Escape key this process holds (pressed without modifiers but the locks).
bool X11Desktop::Impl::ownWindowTakes(InputKind kind, int keycode) {
  const int32_t self = static_cast<int32_t>(::getpid());
  std::lock_guard lock(mutex);
  if (!display) return false;
  if (kind == InputKind::keyDown && pidOfTree(focusOf(personKeyboard)) == self) return true;
  const bool heldEscape = kind == InputKind::keyDown && escapeHeld && keycode == XKeysymToKeycode(display, XK_Escape);
  if (kind == InputKind::keyDown && !heldEscape) return false;
  Window rootReturn = 0, child = 0;
  double rx = 0, ry = 0, wx = 0, wy = 0;
  XIButtonState buttons{};
  XIModifierState mods{};
  XIGroupState group{};
  if (!XIQueryPointer(display, personPointer, root, &rootReturn, &child, &rx, &ry, &wx, &wy, &buttons, &mods, &group))
    return false;
  if (buttons.mask) XFree(buttons.mask);
  if (heldEscape) return (mods.effective & ~(LockMask | XkbKeysymToModifiers(display, XK_Num_Lock))) == 0;
  return child && pidOfTree(clientOf(child)) == self;
}

void X11Desktop::Impl::handle(XIRawEvent* raw) {
  std::optional<InputKind> kind;
  if (raw->evtype == XI_RawKeyPress) kind = InputKind::keyDown;
  if (raw->evtype == XI_RawButtonPress) {
    const int button = raw->detail;
    kind = button == 1 ? InputKind::leftMouseDown
         : button == 3 ? InputKind::rightMouseDown
         : button >= 4 && button <= 7 ? InputKind::scrollWheel
                                      : InputKind::otherMouseDown;
  }
  if (!kind) return;
  MonitoredEvent event{*kind, std::nullopt};
  const bool ours = std::any_of(std::begin(ownIds), std::end(ownIds), [&](const std::atomic<int>& id) {
    return id != 0 && (id == raw->sourceid || id == raw->deviceid);
  });
  if (ours) {
    event.tag = lastTag.load();
  } else if (ownWindowTakes(*kind, raw->detail)) {
    return;
  }
  deliver(event);
}

void X11Desktop::Impl::deliver(const MonitoredEvent& event) {
  std::vector<std::pair<MonitorToken, std::shared_ptr<std::function<void(const MonitoredEvent&)>>>> targets;
  {
    std::lock_guard lock(monitorMutex);
    for (const auto& [token, entry] : monitors)
      if (entry.mask & maskOf(event.kind)) targets.emplace_back(token, entry.handler);
  }
  std::weak_ptr<Impl> weak = weak_from_this();
  for (auto& [token, handler] : targets) {
    MainQueue::shared().post([weak, token = token, handler = handler, event] {
      auto self = weak.lock();
      if (!self) return;
      {
        std::lock_guard lock(self->monitorMutex);
        if (!self->monitors.count(token)) return;  // removed after the event arrived
      }
      (*handler)(event);
    });
  }
}

std::optional<MonitorToken> X11Desktop::install(uint64_t mask, std::function<void(const MonitoredEvent&)> handler) {
  if (!impl_->watchThread.joinable() || !handler) return std::nullopt;
  std::lock_guard lock(impl_->monitorMutex);
  const MonitorToken token = impl_->nextToken++;
  impl_->monitors[token] = {mask, std::make_shared<std::function<void(const MonitoredEvent&)>>(std::move(handler))};
  return token;
}

void X11Desktop::remove(MonitorToken token) {
  std::lock_guard lock(impl_->monitorMutex);
  impl_->monitors.erase(token);
}

}  // namespace vesk::platform
