// The person's Escape key, held for the overlay's banner on a thread and an X connection of its
// own. The grab freezes the keyboard at each press until the press is judged; the judgement asks
// the X server alone (the focus window and the process that owns it), never an application nor
// anything else of this process, so a stalled app or a busy thread of ours never holds up the
// person's keyboard for longer than a few round trips.
#include "Platform/Desktop/linux/X11DesktopImpl.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <deque>

#include "Platform/Queues.hpp"

namespace vesk::platform {

namespace {

std::atomic<bool> escapeHeld{false};  // see escapeIsHeld

// The judgements of the last presses, by server time, for the input monitor (see escapeTaken).
struct Verdicts {
  std::mutex mutex;
  std::condition_variable came;
  std::deque<std::pair<Time, bool>> last;
};
Verdicts& verdicts() {
  static Verdicts* shared = new Verdicts();
  return *shared;
}
void noteVerdict(Time time, bool taken) {
  Verdicts& v = verdicts();
  {
    std::lock_guard lock(v.mutex);
    v.last.emplace_back(time, taken);
    if (v.last.size() > 16) v.last.pop_front();
  }
  v.came.notify_all();
}

class EscapeHold {
 public:
  static EscapeHold& shared() {
    static EscapeHold* hold = new EscapeHold();  // its thread runs for the life of the process
    return *hold;
  }

  void set(int32_t app, Window banner, std::function<void()> onPress) {
    {
      std::lock_guard lock(mutex_);
      app_ = onPress ? app : 0;
      banner_ = banner;
      onPress_ = std::move(onPress);
    }
    if (wake_[1] >= 0) (void)!::write(wake_[1], "w", 1);
  }

 private:
  EscapeHold() {
    claimXErrorHandler();
    display_ = openOwnDisplay();
    int event = 0, error = 0, major = 2, minor = 2;
    if (!display_ || !XQueryExtension(display_, "XInputExtension", &xiOpcode_, &event, &error) ||
        XIQueryVersion(display_, &major, &minor) != Success || ::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) {
      wake_[0] = wake_[1] = -1;
      return;
    }
    keyboard_ = personDevices(display_).second;
    keycode_ = XKeysymToKeycode(display_, XK_Escape);
    std::thread([this] { run(); }).detach();
  }

  void run();
  void grab(bool take);
  void judge(const XIDeviceEvent& key);

  Display* display_ = nullptr;
  int xiOpcode_ = 0;
  int wake_[2] = {-1, -1};
  int keyboard_ = 0;
  int keycode_ = 0;
  bool grabbed_ = false;  // hold thread only
  std::mutex mutex_;
  int32_t app_ = 0;                // the process whose Escape presses are taken; 0 for none
  Window banner_ = None;           // our window whose Escape presses are taken too
  std::function<void()> onPress_;  // called on the main queue for each press taken
};

void EscapeHold::run() {
  pollfd fds[2] = {{ConnectionNumber(display_), POLLIN, 0}, {wake_[0], POLLIN, 0}};
  while (true) {
    bool wanted = false;
    {
      std::lock_guard lock(mutex_);
      wanted = app_ != 0;
    }
    if (wanted != grabbed_) grab(wanted);
    while (XPending(display_)) {
      XEvent event;
      XNextEvent(display_, &event);
      XGenericEventCookie* cookie = &event.xcookie;
      if (cookie->type != GenericEvent || cookie->extension != xiOpcode_) continue;
      if (!XGetEventData(display_, cookie)) {
        // A key event that cannot be read thaws the keyboard all the same, as if nothing held it.
        (void)trapped(display_, [&] { XIAllowEvents(display_, keyboard_, XIReplayDevice, CurrentTime); });
        continue;
      }
      if (cookie->evtype == XI_KeyPress) judge(*static_cast<const XIDeviceEvent*>(cookie->data));
      XFreeEventData(display_, cookie);
    }
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
    char drained[64];
    while (::read(wake_[0], drained, sizeof drained) > 0) {
    }
  }
}

// Caps Lock and Num Lock make no difference; another client's grab of a combination is left alone.
void EscapeHold::grab(bool take) {
  grabbed_ = take;
  if (!keyboard_ || !keycode_) return;
  const unsigned numLock = XkbKeysymToModifiers(display_, XK_Num_Lock);
  XIGrabModifiers modifiers[4] = {{0, 0}, {LockMask, 0}, {int(numLock), 0}, {int(LockMask | numLock), 0}};
  const int count = numLock ? 4 : 2;
  const Window root = DefaultRootWindow(display_);
  int refused = 0;  // modifier combinations another client holds already; Escape stays theirs there
  const bool failed = trapped(display_, [&] {
    if (take) {
      unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
      XISetMask(bits, XI_KeyPress);
      XISetMask(bits, XI_KeyRelease);
      XIEventMask mask{keyboard_, sizeof bits, bits};
      refused = XIGrabKeycode(display_, keyboard_, keycode_, root, XIGrabModeSync, XIGrabModeAsync, False, &mask, count,
                              modifiers);
    } else {
      XIUngrabKeycode(display_, keyboard_, keycode_, root, count, modifiers);
    }
  });
  // The monitor counts Escape as ours only when all of it is ours.
  escapeHeld = take && !failed && refused == 0;
}

// A press typed into a window of the held app is taken (its repeats stay ours until the release);
// any other is let through to where it was going, as if nothing held the key. The keyboard is
// thawed whatever the judgement finds, a window gone meanwhile included.
void EscapeHold::judge(const XIDeviceEvent& key) {
  if (key.deviceid != keyboard_ || key.detail != keycode_) return;
  int32_t app = 0;
  Window banner = None;
  std::function<void()> onPress;
  {
    std::lock_guard lock(mutex_);
    app = app_;
    banner = banner_;
    onPress = onPress_;
  }
  bool taken = false;
  (void)trapped(display_, [&] {
    const Window typed = windowTypedInto(display_, keyboard_);
    taken = app && ((banner && windowWithin(display_, typed, banner)) || processOfWindow(display_, typed) == app);
  });
  const int thaw = taken ? XIAsyncDevice : XIReplayDevice;
  (void)trapped(display_, [&] { XIAllowEvents(display_, keyboard_, thaw, key.time); });
  noteVerdict(key.time, taken);
  if (taken && !(key.flags & XIKeyRepeat) && onPress) MainQueue::shared().post(std::move(onPress));
}

}  // namespace

bool escapeIsHeld() { return escapeHeld; }

bool escapeTaken(Time time, std::chrono::milliseconds wait) {
  Verdicts& v = verdicts();
  std::unique_lock lock(v.mutex);
  std::optional<bool> taken;
  v.came.wait_for(lock, wait, [&] {
    for (const auto& [at, verdict] : v.last)
      if (at == time) taken = verdict;
    return taken.has_value();
  });
  return taken.value_or(false);
}

void holdEscape(int32_t app, unsigned long banner, std::function<void()> onPress) {
  EscapeHold::shared().set(app, static_cast<Window>(banner), std::move(onPress));
}

}  // namespace vesk::platform
