// The X connections and their errors, the processes behind the windows, the windows and the apps.
#include "Platform/Desktop/linux/X11DesktopImpl.hpp"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <sstream>
#include <tuple>

namespace vesk::platform {

// ---------------------------------------------------------------------------------------------
// X errors on our connections are expected (a window goes away between two requests): they are
// trapped and read back, never fatal.

namespace {

// Guards the set of our connections and the installing of the handler. As a function-local static
// it is built on first use, so it does not depend on the order in which globals are initialised.
std::mutex& ownDisplaysMutex() {
  static std::mutex mutex;
  return mutex;
}
std::set<Display*>& ownDisplays() {
  static std::set<Display*> displays;
  return displays;
}
// The handler that was in place before ours; errors on connections that are not in our set go on
// to it.
XErrorHandler previousHandler = nullptr;

// Xlib has one error handler for the whole process, so this one sorts errors by connection. Ours
// are only noted in lastXError and the program goes on; Xlib's default handler would end the
// process.
int onXError(Display* display, XErrorEvent* event) {
  bool ours;
  {
    std::lock_guard lock(ownDisplaysMutex());
    ours = ownDisplays().count(display) != 0;
  }
  // The lock is released by now, so a previous handler that opens or closes one of our connections
  // does not deadlock.
  if (ours) {
    lastXError = event->error_code;
    return 0;
  }
  return previousHandler ? previousHandler(display, event) : 0;
}

}  // namespace

// One value per thread: Xlib calls the handler on the thread that reads the error off the
// connection, so the watch thread's errors do not show up in requests made on another thread.
thread_local int lastXError = 0;

Display* openOwnDisplay() {
  Display* display = XOpenDisplay(nullptr);
  if (!display) return nullptr;
  std::lock_guard lock(ownDisplaysMutex());
  ownDisplays().insert(display);
  return display;
}

// Accepts null, so close() can pass connections that were never opened. The pointer leaves the set
// before the connection is freed, since a later connection that is not ours may get the same
// address.
void closeOwnDisplay(Display* display) {
  if (!display) return;
  {
    std::lock_guard lock(ownDisplaysMutex());
    ownDisplays().erase(display);
  }
  XCloseDisplay(display);
}

// May be called again, for instance after another library has installed its own handler: ours goes
// back in front and theirs becomes the previous one. XInitThreads has to come before other Xlib
// calls because the connections are used from more than one thread.
void claimXErrorHandler() {
  static std::once_flag threads;
  std::call_once(threads, [] { XInitThreads(); });
  std::lock_guard lock(ownDisplaysMutex());
  XErrorHandler old = XSetErrorHandler(onXError);
  // When ours was already installed, keeping it as the previous handler would make onXError call
  // itself without end.
  if (old != onXError) previousHandler = old;
}

// ---------------------------------------------------------------------------------------------
// Processes, read from /proc.

namespace {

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
    // The kernel adds this suffix, 10 characters long, when the program's file was removed or
    // replaced while it runs, as in an update: "/usr/bin/foo (deleted)" still gives "foo".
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
  // The second field is the program's name in parentheses and may itself hold spaces and
  // parentheses, so counting starts after the last one. Skipping ") " leaves field 3 as the first
  // word.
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
  // For example, a boot time of 1700000000 and 12345 ticks at 100 ticks a second give
  // 1700000123.45.
  const double seconds = static_cast<double>(boot) + static_cast<double>(ticks) / static_cast<double>(::sysconf(_SC_CLK_TCK));
  return WallTime(std::chrono::duration_cast<WallTime::duration>(std::chrono::duration<double>(seconds)));
}

// A process that has ended but was not yet collected by its parent still has its directory, and so
// still exists here.
bool processExists(int32_t pid) { return pid > 0 && ::access(("/proc/" + std::to_string(pid)).c_str(), F_OK) == 0; }

}  // namespace

// Opens the main connection and looks up what the other methods use. XInput2 is required: without
// it the connection is closed and display goes back to null, which the public methods take as "no
// desktop". Composite and the screen saver extension are optional and only noted.
bool X11Desktop::Impl::open() {
  claimXErrorHandler();
  display = openOwnDisplay();
  if (!display) return false;
  root = DefaultRootWindow(display);
  int event = 0, error = 0, major = 2, minor = 2;
  // xiOpcode is kept because the watch thread recognises XInput2 events by it.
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
  wmProtocols = atom("WM_PROTOCOLS");
  wmPing = atom("_NET_WM_PING");
  std::tie(personPointer, personKeyboard) = personDevices(display);
  return true;
}

// Finds the master pointer and keyboard the person uses, by the exact names the server gives them,
// so our own master device, which is also in this list, is not taken for theirs.
std::pair<int, int> personDevices(Display* display) {
  std::pair<int, int> found{2, 3};  // the server's usual numbers
  int count = 0;
  XIDeviceInfo* devices = XIQueryDevice(display, XIAllMasterDevices, &count);
  for (int i = 0; i < count; ++i) {
    if (devices[i].use == XIMasterPointer && std::string(devices[i].name) == "Virtual core pointer")
      found.first = devices[i].deviceid;
    if (devices[i].use == XIMasterKeyboard && std::string(devices[i].name) == "Virtual core keyboard")
      found.second = devices[i].deviceid;
  }
  XIFreeDeviceInfo(devices);
  return found;
}

namespace {

// Reads the first 32-bit item of a property of whatever type, so it serves for process numbers,
// window ids and WM_STATE alike. None means the property is missing or has another format; a
// stored 0 is still a value, and callers that only test for presence rely on that.
std::optional<long> cardinalOf(Display* display, Window w, Atom property) {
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

// The process that owns a window or the nearest ancestor that says (_NET_WM_PID); 0 for none.
int32_t processOfTree(Display* display, Atom wmPid, Window w) {
  const Window root = DefaultRootWindow(display);
  // The root is never asked, so a window without an owner up to there gives 0. The depth limit
  // ends the walk if the tree changes underneath it.
  for (int depth = 0; w && w != root && depth < 32; ++depth) {
    if (auto pid = cardinalOf(display, w, wmPid); pid && *pid) return static_cast<int32_t>(*pid);
    Window rootReturn = 0, parent = 0, *children = nullptr;
    unsigned int count = 0;
    if (!XQueryTree(display, w, &rootReturn, &parent, &children, &count)) return 0;
    if (children) XFree(children);
    w = parent;
  }
  return 0;
}

}  // namespace

std::optional<long> X11Desktop::Impl::cardinal(Window w, Atom property) { return cardinalOf(display, w, property); }

namespace {

// The deepest window under the pointer paired with the master keyboard `device`; None for none.
Window windowUnderPointerOf(Display* display, int device) {
  int count = 0;
  XIDeviceInfo* info = XIQueryDevice(display, device, &count);
  // For a master keyboard the attachment is the id of the master pointer it is paired with.
  const int pointer = info && count == 1 ? info->attachment : 0;
  if (info) XIFreeDeviceInfo(info);
  if (!pointer) return None;
  Window at = DefaultRootWindow(display), under = None;
  for (int depth = 0; depth < 32; ++depth, at = under) {
    Window rootReturn = 0;
    double rx = 0, ry = 0, wx = 0, wy = 0;
    XIButtonState buttons{};
    XIModifierState mods{};
    XIGroupState group{};
    under = None;
    const bool found = XIQueryPointer(display, pointer, at, &rootReturn, &under, &rx, &ry, &wx, &wy, &buttons, &mods, &group);
    if (buttons.mask) XFree(buttons.mask);
    // Leaving here skips the loop's step, so `at` stays on the last window found instead of
    // becoming None.
    if (!found || under == None) break;
  }
  return at == DefaultRootWindow(display) ? None : at;
}

}  // namespace

// The root window as the focus is what PointerRoot is: keys go to the window under the pointer.
// This is the ordinary state without a window manager once the focused app has ended.
Window windowTypedInto(Display* display, int device) {
  Window focus = None;
  if (XIGetFocus(display, device, &focus) != Success || focus == None) return None;
  if (focus == PointerRoot || focus == DefaultRootWindow(display)) return windowUnderPointerOf(display, device);
  return focus;
}

int32_t processOfWindow(Display* display, Window w) {
  return processOfTree(display, XInternAtom(display, "_NET_WM_PID", False), w);
}

// A window counts as within itself. The walk stops before the root, so asking with the root as
// ancestor gives false.
bool windowWithin(Display* display, Window w, Window ancestor) {
  const Window root = DefaultRootWindow(display);
  for (int depth = 0; w && w != root && depth < 32; ++depth) {
    if (w == ancestor) return true;
    Window rootReturn = 0, parent = 0, *children = nullptr;
    unsigned int count = 0;
    if (!XQueryTree(display, w, &rootReturn, &parent, &children, &count)) return false;
    if (children) XFree(children);
    w = parent;
  }
  return false;
}

std::vector<Window> X11Desktop::Impl::windowList(Window w, Atom property) {
  Atom type = 0;
  int format = 0;
  unsigned long items = 0, after = 0;
  unsigned char* data = nullptr;
  std::vector<Window> out;
  // The length is in 32-bit units, so up to 65536 windows are read. A property of a type other
  // than WINDOW comes back with no items, which gives an empty list.
  if (XGetWindowProperty(display, w, property, 0, 65536, False, XA_WINDOW, &type, &format, &items, &after, &data) ==
          Success &&
      data && format == 32) {
    auto* ids = reinterpret_cast<Window*>(data);
    out.assign(ids, ids + items);
  }
  if (data) XFree(data);
  return out;
}

// Asks this window alone, whereas pidOfTree also goes up through its ancestors. 0 when the window
// does not say.
int32_t X11Desktop::Impl::pidOf(Window w) { return static_cast<int32_t>(cardinal(w, wmPid).value_or(0)); }

// A window manager's frame holds the client window, the one with WM_STATE, one level down.
Window X11Desktop::Impl::clientOf(Window w) {
  // WM_STATE is tested for presence, not value: a withdrawn window's state is 0 and still marks a
  // client.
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
  // The check window may have gone with its window manager; the error then means that none runs.
  if (trapped(display, [&] { itself = cardinal(w, wmCheck); })) return false;
  return itself && static_cast<Window>(*itself) == w;
}

// With a window manager its stacking list, else the root's children; front first.
std::vector<Window> X11Desktop::Impl::clientsFrontToBack() {
  std::vector<Window> out = wmRunning() ? windowList(root, clientList) : std::vector<Window>{};
  // Also reached when a window manager runs but lists nothing. The root's children may be frames,
  // hence the step to the client.
  if (out.empty()) {
    Window rootReturn = 0, parent = 0, *children = nullptr;
    unsigned int count = 0;
    if (XQueryTree(display, root, &rootReturn, &parent, &children, &count))
      for (unsigned int i = 0; i < count; ++i) out.push_back(clientOf(children[i]));
    if (children) XFree(children);
  }
  // Both sources run from the bottom of the stack to the top.
  std::reverse(out.begin(), out.end());
  return out;
}

// None for a window that has vanished, is not viewable, or is input-only. Each request is trapped
// on its own, as the window can go away between them.
std::optional<TopWindow> X11Desktop::Impl::describe(Window w) {
  XWindowAttributes attributes{};
  if (trapped(display, [&] { XGetWindowAttributes(display, w, &attributes); })) return std::nullopt;
  if (attributes.map_state != IsViewable || attributes.c_class != InputOutput) return std::nullopt;
  int x = 0, y = 0;
  Window child = 0;
  // The x and y among the attributes are relative to the parent, which is the frame under many
  // window managers, so the position is translated to the root.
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
  if (trapped(display, [&] { focus = windowTypedInto(display, device); })) return 0;
  return focus;
}

int32_t X11Desktop::Impl::pidOfTree(Window w) { return processOfTree(display, wmPid, w); }

// Builds the record from /proc and from the given windows, which callers fetch once and share.
// Process 0, for windows that name no owner, gives none.
std::optional<RunningApp> X11Desktop::Impl::appOf(int32_t pid, const std::vector<TopWindow>& windows) {
  if (pid <= 0 || !processExists(pid)) return std::nullopt;
  RunningApp app;
  app.pid = pid;
  app.bundleID = programName(pid);
  app.launchDate = launchDate(pid);
  bool ordinary = false;
  // Goes through all the windows even once the name is known, because a single ordinary window
  // makes the app regular. An app showing only override-redirect windows, such as menus or
  // tooltips, is an accessory.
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

// The frontmost ordinary window of the process. Focus, pings and activation all aim at this client
// window, not at its frame.
std::optional<Window> X11Desktop::Impl::windowOf(int32_t pid) {
  for (const TopWindow& w : shownWindows())
    if (w.pid == pid && !w.overrideRedirect) return w.id;
  return std::nullopt;
}

// ---------------------------------------------------------------------------------------------

X11Desktop::X11Desktop() : impl_(std::make_shared<Impl>()) {
  if (!impl_->open()) return;
  // The pipe must exist before the thread starts, since watch() waits on its read end. If this
  // fails there is no watch thread, and install() refuses monitors, while the main connection
  // still works.
  if (::pipe(impl_->wake) != 0) return;
  impl_->watcher = openOwnDisplay();
  // The thread gets a plain pointer and does not keep the Impl alive; it has to be joined before
  // the Impl goes, which close() does.
  if (impl_->watcher) impl_->watchThread = std::thread([impl = impl_.get()] { impl->watch(); });
}

X11Desktop::~X11Desktop() { impl_->close(); }

void X11Desktop::Impl::close() {
  // Joined before the mutex is taken: the watch thread locks that mutex while it judges an event,
  // so joining under it could wait forever. The byte in the pipe makes its poll return.
  if (watchThread.joinable()) {
    const char stop = 's';
    (void)!::write(wake[1], &stop, 1);
    watchThread.join();
  }
  for (int fd : wake)
    if (fd >= 0) ::close(fd);
  closeOwnDisplay(watcher);
  std::lock_guard lock(mutex);
  // Dropped while the driver connection it was made with is still open; the spare key codes
  // likewise go back over the display before that closes.
  heldThrough.reset();  // our panels take input again
  if (display) {
    restoreSpares();
    // Our master device stays for the next desktop to take: an application may still be
    // handling its events, and one that asks about a device removed meanwhile gets BadDevice,
    // which ends a GTK application.
  }
  closeOwnDisplay(driver);
  closeOwnDisplay(display);
  // Calls that come later, such as restoreSpares, see null and do nothing.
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
    // One entry per process, at the place of its frontmost window. Windows without an owner share
    // pid 0, which is tried once and refused by appOf.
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
  // The start time tells the process apart from a later one that was given the same number. If a
  // start time is asked for but cannot be read now, the answer is false.
  return processExists(pid) && (!launchDate || vesk::platform::launchDate(pid) == *launchDate);
}

// The owner of the window that has the person's keyboard focus (the window manager's active
// window when there is one).
std::optional<RunningApp> X11Desktop::frontmost() {
  std::lock_guard lock(impl_->mutex);
  if (!impl_->display) return std::nullopt;
  int32_t pid = 0;
  // The active window property can outlast the window manager that set it, so it counts only while
  // one runs; otherwise the keyboard focus decides.
  if (auto active = impl_->cardinal(impl_->root, impl_->activeWindow); active && *active && impl_->wmRunning())
    pid = impl_->pidOfTree(static_cast<Window>(*active));
  if (!pid) pid = impl_->pidOfTree(impl_->focusOf(impl_->personKeyboard));
  if (!pid) return std::nullopt;
  return impl_->appOf(pid, impl_->shownWindows());
}

// Asks the window manager to activate the app's top window; without one, raises it and gives it
// the person's keyboard focus (and ours).
bool X11Desktop::activate(int32_t pid) {
  // True means the request went out without an X error, not that the window is in front: a window
  // manager may decline or act later.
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
    // Window managers may hold back requests from ordinary applications to prevent focus stealing.
    message.xclient.data.l[0] = 2;  // from a pager: a request on the person's behalf
    message.xclient.data.l[1] = CurrentTime;
    return !trapped(x.display, [&] {
      XSendEvent(x.display, x.root, False, SubstructureRedirectMask | SubstructureNotifyMask, &message);
    });
  }
  return !trapped(x.display, [&] {
    XRaiseWindow(x.display, *window);
    XISetFocus(x.display, x.personKeyboard, *window, CurrentTime);
    // Our keyboard follows only if it has been set up already; activating does not create it.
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
    // The parent is the root, so w is the outermost window: the frame, or the client itself when
    // nothing wraps it.
    if (parent == root || !parent) break;
    w = parent;
  }
  if (w == client.id) return client;
  std::optional<TopWindow> frame = describe(w);
  if (!frame) return client;
  // The frame belongs to the window manager, so the owner and kind come from the client. The id
  // stays the frame's and therefore differs from what windowOf returns.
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
    // X ids fit in 32 bits, so the cast loses nothing. Override-redirect windows get 1 in the
    // third field, ordinary ones 0.
    out.push_back({static_cast<uint32_t>(w.id), w.pid, w.overrideRedirect ? 1 : 0, w.frame});
  }
  return out;
}

// NaN stands for "unknown" and makes every ordering comparison false, so callers have to test for
// it. The server counts in milliseconds: 2500 gives 2.5.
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
  // X counts y down from the top, while the result counts up from the bottom: on a screen 1080
  // high, y 100 becomes 980. Posted events take y from the top, so this point cannot be passed to
  // them unchanged.
  return {rootX, height - rootY};
}

// The height of the whole X screen, the same value mouseLocation flips with, so callers can turn
// its points back.
std::optional<double> X11Desktop::primaryScreenHeight() {
  std::lock_guard lock(impl_->mutex);
  if (!impl_->display) return std::nullopt;
  return static_cast<double>(DisplayHeight(impl_->display, DefaultScreen(impl_->display)));
}

}  // namespace vesk::platform
