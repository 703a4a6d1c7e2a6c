// The person's own input, watched on a thread of our own and told to the monitors.
#include "Platform/Desktop/linux/X11DesktopImpl.hpp"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "Platform/Queues.hpp"

namespace vesk::platform {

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
  // Answers to our pings are sent to the root window for the window manager's eyes.
  XSelectInput(watcher, DefaultRootWindow(watcher), SubstructureNotifyMask);
  XFlush(watcher);
  pollfd fds[2] = {{ConnectionNumber(watcher), POLLIN, 0}, {wake[0], POLLIN, 0}};
  while (true) {
    while (XPending(watcher)) {
      XEvent event;
      XNextEvent(watcher, &event);
      if (event.type == ClientMessage) answered(event.xclient);
      XGenericEventCookie* cookie = &event.xcookie;
      if (cookie->type != GenericEvent || cookie->extension != xiOpcode || !XGetEventData(watcher, cookie)) continue;
      handle(static_cast<XIRawEvent*>(cookie->data));
      XFreeEventData(watcher, cookie);
    }
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
    if (fds[1].revents) return;
  }
}

// ---------------------------------------------------------------------------------------------
// Whether an application has handled our input: its window answers a ping (_NET_WM_PING) that was
// sent after that input, and an application reads its events in order.

namespace {
// Marks our pings among the window manager's.
constexpr long pingMark = 0x56534B50;  // "VSKP"
}  // namespace

// Sends a ping to the app's window; its number and the window, or none when the window takes no
// pings. Under mutex.
std::optional<std::pair<long, Window>> X11Desktop::Impl::sendPing(int32_t pid) {
  const std::optional<Window> window = windowOf(pid);
  if (!window) return std::nullopt;
  Atom* protocols = nullptr;
  int count = 0;
  bool takesPings = false;
  if (!trapped(display, [&] { XGetWMProtocols(display, *window, &protocols, &count); }))
    takesPings = std::find(protocols, protocols + count, wmPing) != protocols + count;
  if (protocols) XFree(protocols);
  if (!takesPings) return std::nullopt;
  long number = 0;
  {
    std::lock_guard lock(pingMutex);
    number = ++nextPing;
    pings[number] = false;
  }
  XEvent ping{};
  ping.xclient.type = ClientMessage;
  ping.xclient.window = *window;
  ping.xclient.message_type = wmProtocols;
  ping.xclient.format = 32;
  ping.xclient.data.l[0] = static_cast<long>(wmPing);
  ping.xclient.data.l[1] = number;  // in the place of a time stamp
  ping.xclient.data.l[2] = static_cast<long>(*window);
  ping.xclient.data.l[4] = pingMark;
  if (trapped(display, [&] { XSendEvent(display, *window, False, NoEventMask, &ping); })) {
    std::lock_guard lock(pingMutex);
    pings.erase(number);
    return std::nullopt;
  }
  return std::pair{number, *window};
}

void X11Desktop::Impl::answered(const XClientMessageEvent& message) {
  if (message.message_type != wmProtocols || message.format != 32 || message.data.l[0] != static_cast<long>(wmPing) ||
      message.data.l[4] != pingMark)
    return;
  {
    std::lock_guard lock(pingMutex);
    auto it = pings.find(message.data.l[1]);
    if (it == pings.end()) return;  // given up on already
    it->second = true;
  }
  pingAnswered.notify_all();
}

bool X11Desktop::awaitHandled(int32_t pid, std::chrono::milliseconds limit) {
  Impl& x = *impl_;
  std::optional<std::pair<long, Window>> ping;
  {
    std::lock_guard lock(x.mutex);
    // Our input was handed to the server before the ping, so the application receives it first.
    if (x.display && x.watchThread.joinable()) ping = x.sendPing(pid);
  }
  if (!ping) return false;
  const auto [number, window] = *ping;
  // A window that went away (the input closed it, or quit the app) answers nothing more: asked
  // again now and then.
  auto gone = [&] {
    std::lock_guard lock(x.mutex);
    XWindowAttributes attributes{};
    return !x.display || trapped(x.display, [&] { XGetWindowAttributes(x.display, window, &attributes); });
  };
  const auto until = std::chrono::steady_clock::now() + limit;
  bool answered = false;
  for (bool ended = false; !answered && !ended;) {
    {
      std::unique_lock lock(x.pingMutex);
      const auto slice = std::min(until, std::chrono::steady_clock::now() + std::chrono::milliseconds(100));
      answered = x.pingAnswered.wait_until(lock, slice, [&] { return x.pings[number]; });
      ended = answered || std::chrono::steady_clock::now() >= until;
    }
    ended = ended || gone();
  }
  std::lock_guard lock(x.pingMutex);
  x.pings.erase(number);
  return answered;
}

// Whether the person's input goes to one of this process's own windows (the overlay's banner), or
// is a press of the Escape key this process holds that the hold took (pressed without modifiers
// but the locks, and typed into the app it is held for). A held Escape that did not come to the
// hold (another client, such as an app's open menu, had the keyboard) went to the app in front,
// as any other key.
bool X11Desktop::Impl::ownWindowTakes(InputKind kind, int keycode, Time time) {
  const int32_t self = static_cast<int32_t>(::getpid());
  bool heldEscape = false;
  {
    std::lock_guard lock(mutex);
    if (!display) return false;
    if (kind == InputKind::keyDown && pidOfTree(focusOf(personKeyboard)) == self) return true;
    heldEscape = kind == InputKind::keyDown && escapeIsHeld() && keycode == XKeysymToKeycode(display, XK_Escape);
    if (kind == InputKind::keyDown && !heldEscape) return false;
    Window rootReturn = 0, child = 0;
    double rx = 0, ry = 0, wx = 0, wy = 0;
    XIButtonState buttons{};
    XIModifierState mods{};
    XIGroupState group{};
    if (!XIQueryPointer(display, personPointer, root, &rootReturn, &child, &rx, &ry, &wx, &wy, &buttons, &mods, &group))
      return false;
    if (buttons.mask) XFree(buttons.mask);
    if (!heldEscape) return child && pidOfTree(clientOf(child)) == self;
    if ((mods.effective & ~(LockMask | XkbKeysymToModifiers(display, XK_Num_Lock))) != 0) return false;
  }
  // Not under the lock: the hold judges the press on its own thread, in a few milliseconds.
  return escapeTaken(time, escapeVerdictWait);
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
  } else if (ownWindowTakes(*kind, raw->detail, raw->time)) {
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
