/*
 * Simulates a desktop in memory: apps, windows and accessibility elements that answer reads,
 * writes and actions, plus input posting, event monitors and window captures. A test builds an
 * element tree, registers it by app and window, then drives the code under test and reads back the
 * counts and records kept here. Posted input is recorded, may change the focused text field, and
 * then reaches the matching monitors through the main queue. Each element and the desktop guard
 * their state with their own mutex, and test callbacks are copied out under the lock but run after
 * it is released, so they can call back in. A desktop must be owned by a shared_ptr before apps
 * are added or events delivered, because those closures hold weak references to it.
 */
#include "TestSupport/MemoryDesktop.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "Platform/Queues.hpp"

namespace vesk::testing {

using platform::InputKind;
using platform::MonitoredEvent;
using platform::RunningApp;
using platform::ScreenPoint;
using platform::ScreenRect;
using platform::ScreenSize;

// A whole number below 1e15 in size goes through long long and prints plainly, so 3.0 gives "3".
// Other numbers take the shortest form that reads back the same, so 0.5 gives "0.5". A value that
// is neither a string nor an AXNumber gives nullopt.
std::optional<std::string> textOf(const AXValue& value) {
  if (const auto* s = std::get_if<std::string>(&value)) return *s;
  if (const auto* n = std::get_if<platform::AXNumber>(&value)) {
    char buffer[64];
    const double v = n->value;
    // The finite and range tests come before the cast, since converting a double that long long
    // cannot hold is undefined behaviour.
    if (std::isfinite(v) && v == std::trunc(v) && std::fabs(v) < 1e15)
      return std::to_string(static_cast<long long>(v));
    // The shortest form of a double fits easily in 64 characters, so the error code is not
    // examined. to_chars writes no terminating zero, which is why the string is built from the end
    // pointer.
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, v);
    return std::string(buffer, end);
  }
  return std::nullopt;
}

// --- MemoryElement ---

MemoryElement::Ref MemoryElement::make(std::string role, std::string title) {
  auto element = std::make_shared<MemoryElement>();
  element->set("AXRole", std::move(role));
  if (!title.empty()) element->set("AXTitle", std::move(title));
  return element;
}

// Has not even a role, so reading AXRole gives attributeUnsupported until a test sets one.
MemoryElement::Ref MemoryElement::bare() { return std::make_shared<MemoryElement>(); }

// Replaces an earlier failure or dynamic reader but keeps the settable flag and the onSet
// reaction, so a test can change the value without declaring the attribute writable again.
MemoryElement& MemoryElement::set(std::string name, AXValue value) {
  std::lock_guard lock(mutex_);
  auto& a = attributes_[std::move(name)];
  a.value = std::move(value);
  a.error = AXError::success;
  a.dynamic = nullptr;
  return *this;
}

// Takes the lock once for each attribute, so a reader on another thread can see the new position
// with the old size.
MemoryElement& MemoryElement::frame(double x, double y, double w, double h) {
  set("AXPosition", ScreenPoint{x, y});
  return set("AXSize", ScreenSize{w, h});
}

// The stored value is dropped too, so stored() and the frame lookup for hit tests stop seeing it,
// not just attribute().
MemoryElement& MemoryElement::fail(std::string name, AXError error) {
  std::lock_guard lock(mutex_);
  auto& a = attributes_[std::move(name)];
  a.error = error;
  a.value.reset();
  a.dynamic = nullptr;
  return *this;
}

// Erases the whole entry, including its settable flag and onSet reaction. Later reads give
// attributeUnsupported, except that AXChildren and AXParent fall back to the tree links.
MemoryElement& MemoryElement::unset(std::string_view name) {
  std::lock_guard lock(mutex_);
  if (auto it = attributes_.find(name); it != attributes_.end()) attributes_.erase(it);
  return *this;
}

// The reader runs at each attribute() call. A value set earlier stays in place beneath it, and
// stored() returns that value without running the reader.
MemoryElement& MemoryElement::dynamic(std::string name, std::function<AXResult<AXValue>()> read) {
  std::lock_guard lock(mutex_);
  auto& a = attributes_[std::move(name)];
  a.dynamic = std::move(read);
  a.error = AXError::success;
  return *this;
}

// Creates the entry when there is none. An ordinary attribute that has only this flag then reads
// as noValue rather than attributeUnsupported.
MemoryElement& MemoryElement::settable(std::string name, bool can) {
  std::lock_guard lock(mutex_);
  attributes_[std::move(name)].settable = can;
  return *this;
}

// Takes effect only if the attribute is also settable, because setAttribute refuses the write
// before it looks for a reaction.
MemoryElement& MemoryElement::onSet(std::string name, std::function<AXError(const AXValue&)> reaction) {
  std::lock_guard lock(mutex_);
  attributes_[std::move(name)].onSet = std::move(reaction);
  return *this;
}

// Registering a name again swaps the reaction but keeps its place in the list and its performed
// count. A linear list is used so that actionNames() reports the order of registration.
MemoryElement& MemoryElement::action(std::string name, std::function<AXError()> reaction) {
  std::lock_guard lock(mutex_);
  for (auto& [n, a] : actions_) {
    if (n == name) {
      a.reaction = std::move(reaction);
      return *this;
    }
  }
  actions_.emplace_back(std::move(name), Action{std::move(reaction), 0});
  return *this;
}

// Affects only the listing of names; performAction still finds and runs the actions.
MemoryElement& MemoryElement::failActionNames(AXError error) {
  std::lock_guard lock(mutex_);
  actionNamesError_ = error;
  return *this;
}

// The child keeps a weak link upwards and the parent a strong one downwards, so the tree does not
// keep itself alive. The two locks are taken one after the other, never together, so no lock order
// between parent and child is needed.
MemoryElement::Ref MemoryElement::add(Ref child) {
  {
    std::lock_guard lock(child->mutex_);
    child->parent_ = weak_from_this();
  }
  std::lock_guard lock(mutex_);
  children_.push_back(child);
  return child;
}

void MemoryElement::clearChildren() {
  std::lock_guard lock(mutex_);
  children_.clear();
}

// Counts calls to attribute(), including those that returned an error. Lookups through stored(),
// text() and children() are not counted, so the test's own checks do not disturb the number.
int MemoryElement::reads(std::string_view name) const {
  std::lock_guard lock(mutex_);
  auto it = reads_.find(name);
  return it == reads_.end() ? 0 : it->second;
}

int MemoryElement::performed(std::string_view action) const {
  std::lock_guard lock(mutex_);
  for (auto& [n, a] : actions_)
    if (n == action) return a.performed;
  return 0;
}

// Holds the attempted values in order, including those refused because the attribute was not
// settable. Writes to an invalidated element are not recorded.
std::vector<AXValue> MemoryElement::writes(std::string_view name) const {
  std::lock_guard lock(mutex_);
  auto it = writes_.find(name);
  return it == writes_.end() ? std::vector<AXValue>{} : it->second;
}

// Gives the raw value without counting a read, running a dynamic reader or checking for
// invalidation. It is also empty when the entry exists but has no value, as after fail().
std::optional<AXValue> MemoryElement::stored(std::string_view name) const {
  std::lock_guard lock(mutex_);
  auto it = attributes_.find(name);
  if (it == attributes_.end()) return std::nullopt;
  return it->second.value;
}

std::optional<std::string> MemoryElement::text(std::string_view name) const {
  auto value = stored(name);
  if (!value) return std::nullopt;
  if (auto* s = std::get_if<std::string>(&*value)) return *s;
  return std::nullopt;
}

std::vector<MemoryElement::Ref> MemoryElement::children() const {
  std::lock_guard lock(mutex_);
  return children_;
}

MemoryElement::Ref MemoryElement::parent() const {
  std::lock_guard lock(mutex_);
  return parent_.lock();
}

Duration MemoryElement::messagingTimeout() const {
  std::lock_guard lock(mutex_);
  return timeout_;
}

// Marks the element and its current descendants as gone, with no way back. The children are copied
// first so that no parent's lock is held while the recursion takes theirs.
void MemoryElement::invalidate() {
  std::vector<Ref> children;
  {
    std::lock_guard lock(mutex_);
    gone_ = true;
    children = children_;
  }
  for (auto& c : children) c->invalidate();
}

void MemoryElement::setHitTest(std::function<AXResult<AXElementRef>(float, float)> hitTest) {
  std::lock_guard lock(mutex_);
  hitTest_ = std::move(hitTest);
}

// The order of precedence is invalidation, a set error, the dynamic reader, the stored value, and
// last the tree links for AXChildren and AXParent.
AXResult<AXValue> MemoryElement::attribute(std::string_view name) {
  std::function<AXResult<AXValue>()> dynamic;
  {
    std::lock_guard lock(mutex_);
    // Counted before the invalidation check, so a read of a dead element still shows up in
    // reads().
    if (auto counted = reads_.find(name); counted != reads_.end()) {
      ++counted->second;
    } else {
      reads_.emplace(std::string(name), 1);
    }
    if (gone_) return AXError::invalidElement;
    auto it = attributes_.find(name);
    if (it != attributes_.end()) {
      const Attribute& a = it->second;
      if (a.error != AXError::success) return a.error;
      if (a.dynamic) {
        dynamic = a.dynamic;
      } else if (a.value) {
        // A stored value wins over the tree, so setting AXChildren lets a test report a list that
        // differs from the real children.
        return *a.value;
      } else if (name != "AXChildren" && name != "AXParent") {
        return AXError::noValue;
      }
    }
    if (!dynamic) {
      // Reached with no entry or with an entry that has no value, for example after
      // settable("AXChildren"). An element without children answers with an empty list, not an
      // error.
      if (name == "AXChildren" && (it == attributes_.end() || !it->second.value)) {
        return AXValue(std::vector<AXElementRef>(children_.begin(), children_.end()));
      }
      if (name == "AXParent") {
        if (auto p = parent_.lock()) return AXValue(AXElementRef(p));
        return AXError::noValue;
      }
      return AXError::attributeUnsupported;
    }
  }
  // Runs outside the lock, so the reader may use this same element.
  return dynamic();
}

AXResult<bool> MemoryElement::isSettable(std::string_view name) {
  std::lock_guard lock(mutex_);
  if (gone_) return AXError::invalidElement;
  auto it = attributes_.find(name);
  return it != attributes_.end() && it->second.settable;
}

// Without a reaction the value is stored and later reads return it. With one, nothing is stored
// here: the reaction's result is returned, and it must call set() itself if the write should be
// visible.
AXError MemoryElement::setAttribute(std::string_view name, const AXValue& value) {
  std::function<AXError(const AXValue&)> reaction;
  {
    std::lock_guard lock(mutex_);
    if (gone_) return AXError::invalidElement;
    // Recorded before the settable check, so a test can see that a refused write was tried.
    writes_[std::string(name)].push_back(value);
    auto it = attributes_.find(name);
    if (it == attributes_.end() || !it->second.settable) return AXError::attributeUnsupported;
    reaction = it->second.onSet;
    if (!reaction) {
      it->second.value = value;
      it->second.dynamic = nullptr;
      it->second.error = AXError::success;
      return AXError::success;
    }
  }
  return reaction(value);
}

AXResult<std::vector<std::string>> MemoryElement::actionNames() {
  std::lock_guard lock(mutex_);
  if (gone_) return AXError::invalidElement;
  if (actionNamesError_) return *actionNamesError_;
  std::vector<std::string> names;
  for (auto& [n, a] : actions_) names.push_back(n);
  return names;
}

// An unregistered action is refused and not counted. An action without a reaction succeeds.
AXError MemoryElement::performAction(std::string_view action) {
  std::function<AXError()> reaction;
  {
    std::lock_guard lock(mutex_);
    if (gone_) return AXError::invalidElement;
    auto it = std::find_if(actions_.begin(), actions_.end(), [&](auto& a) { return a.first == action; });
    if (it == actions_.end()) return AXError::actionUnsupported;
    // Counted before the reaction runs, so performed() called from inside it already includes this
    // call, and a failing reaction counts as well.
    ++it->second.performed;
    reaction = it->second.reaction;
  }
  return reaction ? reaction() : AXError::success;
}

AXResult<AXElementRef> MemoryElement::elementAtPosition(float x, float y) {
  std::function<AXResult<AXElementRef>(float, float)> hitTest;
  {
    std::lock_guard lock(mutex_);
    if (gone_) return AXError::invalidElement;
    hitTest = hitTest_;
  }
  // Without a hit test the element answers illegalArgument; addApp installs one on each
  // application element.
  if (!hitTest) return AXError::illegalArgument;
  return hitTest(x, y);
}

// The object's address in decimal: the same on each call and distinct among living elements. It
// can come up again for a new element once this one is destroyed.
std::optional<std::string> MemoryElement::identity() {
  return std::to_string(reinterpret_cast<uintptr_t>(this));
}

void MemoryElement::setMessagingTimeout(Duration timeout) {
  std::lock_guard lock(mutex_);
  timeout_ = timeout;
}

namespace {

// Needs both attributes stored with the right types. Going through stored() keeps hit tests and
// window lists out of the read counts.
std::optional<ScreenRect> frameOf(const MemoryElement& element) {
  auto position = element.stored("AXPosition");
  auto size = element.stored("AXSize");
  if (!position || !size) return std::nullopt;
  auto* p = std::get_if<ScreenPoint>(&*position);
  auto* s = std::get_if<ScreenSize>(&*size);
  if (!p || !s) return std::nullopt;
  return ScreenRect{p->x, p->y, s->width, s->height};
}

// All four edges count as inside: with x 10 and w 100, both 10 and 110 match. A point on an edge
// shared by two siblings therefore goes to the later one.
bool inside(const ScreenRect& r, double x, double y) {
  return x >= r.x && x <= r.x + r.w && y >= r.y && y <= r.y + r.h;
}

// The deepest element under the point, later siblings lying above earlier ones.
MemoryElement::Ref deepestAt(const MemoryElement::Ref& element, double x, double y) {
  auto children = element->children();
  for (auto it = children.rbegin(); it != children.rend(); ++it) {
    if (auto hit = deepestAt(*it, x, y)) return hit;
  }
  // The element's own frame is tested only after its children, and does not limit them. A child
  // that sticks out of its parent can still be hit, and a container without a frame is simply
  // passed through.
  auto frame = frameOf(*element);
  if (frame && inside(*frame, x, y)) return element;
  return nullptr;
}

// The focused element holding a text value, depth first.
MemoryElement::Ref focusedField(const MemoryElement::Ref& element) {
  // AXFocused must be a stored bool that is true. A focused element without a text AXValue is
  // passed over, but its descendants are still searched.
  auto focused = element->stored("AXFocused");
  if (focused && std::holds_alternative<bool>(*focused) && std::get<bool>(*focused) &&
      element->text("AXValue"))
    return element;
  for (auto& child : element->children())
    if (auto hit = focusedField(child)) return hit;
  return nullptr;
}

}  // namespace

// --- MemoryDesktop ---

MemoryDesktop::MemoryDesktop() = default;

// The closures hold the desktop weakly because the desktop owns the elements that own them; a
// strong reference would form a cycle. Once the desktop is gone they answer invalidElement.
MemoryElement::Ref MemoryDesktop::addApp(RunningApp app) {
  auto element = MemoryElement::make("AXApplication", app.name.value_or(""));
  const int32_t pid = app.pid;
  std::weak_ptr<MemoryDesktop> weak = weak_from_this();
  element->settable("AXFrontmost");
  element->onSet("AXFrontmost", [weak, pid](const AXValue& value) {
    auto self = weak.lock();
    if (!self) return AXError::invalidElement;
    // Only writing true brings the app to the front. Writing false or another type reports success
    // and changes nothing.
    if (auto* b = std::get_if<bool>(&value); b && *b) {
      std::lock_guard lock(self->mutex_);
      self->frontmost_ = pid;
    }
    return AXError::success;
  });
  // Computed at each read, so it follows activate(), setFrontmost() and other apps coming forward
  // without being updated. Writes do not replace this reader, because the onSet reaction above
  // takes them.
  element->dynamic("AXFrontmost", [weak, pid]() -> AXResult<AXValue> {
    auto self = weak.lock();
    if (!self) return AXError::invalidElement;
    std::lock_guard lock(self->mutex_);
    return AXValue(self->frontmost_ == pid);
  });
  element->setHitTest([weak, pid](float x, float y) -> AXResult<AXElementRef> {
    auto self = weak.lock();
    if (!self) return AXError::invalidElement;
    std::vector<MemoryElement::Ref> windows;
    {
      std::lock_guard lock(self->mutex_);
      for (auto& a : self->apps_)
        if (a.info.pid == pid) windows = a.windows;
    }
    // Windows are kept front to back, so the first hit is the topmost one. A point outside them
    // all gives noValue.
    for (auto& w : windows)
      if (auto hit = deepestAt(w, x, y)) return AXElementRef(hit);
    return AXError::noValue;
  });
  {
    std::lock_guard lock(mutex_);
    apps_.push_back({std::move(app), element, {}});
  }
  // Must follow the insertion into apps_, since it looks the app up there. A new app starts with
  // an empty AXWindows and no focused or main window.
  refreshWindows(pid);
  return element;
}

// Rebuilds the window attributes from the desktop's list, so it must be called after each change
// to that list. The front window is reported as both focused and main. An unknown pid does
// nothing.
void MemoryDesktop::refreshWindows(int32_t pid) {
  MemoryElement::Ref element;
  std::vector<MemoryElement::Ref> windows;
  {
    std::lock_guard lock(mutex_);
    for (auto& a : apps_) {
      if (a.info.pid == pid) {
        element = a.element;
        windows = a.windows;
      }
    }
  }
  if (!element) return;
  if (windows.empty()) {
    element->fail("AXFocusedWindow", AXError::noValue);
    element->fail("AXMainWindow", AXError::noValue);
  } else {
    element->set("AXFocusedWindow", AXElementRef(windows.front()));
    element->set("AXMainWindow", AXElementRef(windows.front()));
  }
  element->set("AXWindows", std::vector<AXElementRef>(windows.begin(), windows.end()));
}

// The new window goes in front: adding A and then B gives B, A, and B becomes the focused window.
// listedOffset shifts only the frame reported by onScreenWindows(), not the element's own.
void MemoryDesktop::addWindow(int32_t pid, MemoryElement::Ref window, uint32_t windowID, ScreenRect listedOffset) {
  {
    std::lock_guard lock(mutex_);
    for (auto& a : apps_)
      if (a.info.pid == pid) a.windows.insert(a.windows.begin(), window);
    windows_.insert(windows_.begin(), WindowEntry{windowID, pid, window, listedOffset});
  }
  refreshWindows(pid);
}

// Unlike quit(), this does not invalidate the window elements, so a reference still held elsewhere
// keeps answering.
void MemoryDesktop::closeWindows(int32_t pid) {
  {
    std::lock_guard lock(mutex_);
    for (auto& a : apps_)
      if (a.info.pid == pid) a.windows.clear();
    std::erase_if(windows_, [&](const WindowEntry& w) { return w.pid == pid; });
  }
  refreshWindows(pid);
}

// The elements are collected before the entries are erased, then invalidated outside the desktop's
// lock. Code still holding one of them gets invalidElement from then on.
void MemoryDesktop::quit(int32_t pid) {
  std::vector<MemoryElement::Ref> gone;
  {
    std::lock_guard lock(mutex_);
    for (auto& a : apps_) {
      if (a.info.pid != pid) continue;
      gone.push_back(a.element);
      gone.insert(gone.end(), a.windows.begin(), a.windows.end());
    }
    std::erase_if(apps_, [&](const AppEntry& a) { return a.info.pid == pid; });
    std::erase_if(windows_, [&](const WindowEntry& w) { return w.pid == pid; });
    if (frontmost_ == pid) frontmost_.reset();
  }
  for (auto& e : gone) e->invalidate();
}

// The pid is not checked here; if no such app is registered, frontmost() returns nullopt.
void MemoryDesktop::setFrontmost(std::optional<int32_t> pid) {
  std::lock_guard lock(mutex_);
  frontmost_ = pid;
}

MemoryElement::Ref MemoryDesktop::appElement(int32_t pid) const {
  std::lock_guard lock(mutex_);
  for (auto& a : apps_)
    if (a.info.pid == pid) return a.element;
  return nullptr;
}

void MemoryDesktop::setScreenHeight(std::optional<double> height) {
  std::lock_guard lock(mutex_);
  screenHeight_ = height;
}

void MemoryDesktop::setOwnPID(int32_t pid) {
  std::lock_guard lock(mutex_);
  ownPID_ = pid;
}

std::vector<MemoryDesktop::Posted> MemoryDesktop::posted() const {
  std::lock_guard lock(mutex_);
  return posted_;
}

void MemoryDesktop::clearPosted() {
  std::lock_guard lock(mutex_);
  posted_.clear();
}

void MemoryDesktop::onPost(std::function<void(const Posted&)> reaction) {
  std::lock_guard lock(mutex_);
  onPost_ = std::move(reaction);
}

void MemoryDesktop::onCapture(std::function<void(uint32_t)> reaction) {
  std::lock_guard lock(mutex_);
  onCapture_ = std::move(reaction);
}

// Returns at once and notes how many events had been posted by then. Three posts followed by a
// wait add a 3, which lets a test check where the waits fell between the posts.
bool MemoryDesktop::awaitHandled(int32_t, std::chrono::milliseconds) {
  std::lock_guard lock(mutex_);
  handledWaits_.push_back(posted_.size());
  return true;
}

std::vector<size_t> MemoryDesktop::handledWaits() const {
  std::lock_guard lock(mutex_);
  return handledWaits_;
}

int MemoryDesktop::sourcesMade() const {
  std::lock_guard lock(mutex_);
  return sourcesMade_;
}

std::vector<MemoryDesktop::CaptureRequest> MemoryDesktop::captures() const {
  std::lock_guard lock(mutex_);
  return captures_;
}

// With wait set, the handlers have run by the time this returns; otherwise the event is only
// queued.
void MemoryDesktop::deliver(MonitoredEvent event, bool wait) {
  auto run = [weak = weak_from_this(), event] {
    auto self = weak.lock();
    if (!self) return;
    std::vector<std::function<void(const MonitoredEvent&)>> now;
    {
      std::lock_guard lock(self->mutex_);
      // Monitors are matched when the event runs on the main queue, not when it was sent, so one
      // removed in between hears nothing. The handlers are copied, so they can install or remove
      // monitors while being called.
      for (auto& [token, m] : self->monitors_)
        if (m.first & platform::maskOf(event.kind)) now.push_back(m.second);
    }
    for (auto& h : now) h(event);
  };
  if (wait) {
    MainQueue::shared().runSync(run);
  } else {
    MainQueue::shared().post(run);
  }
}

// The pointer moves first, so a handler that asks for mouseLocation() sees the place of the click.
// The event has no tag, which sets it apart from input sent through post().
void MemoryDesktop::personClick(ScreenPoint at, InputKind kind) {
  movePointer(at);
  deliver({kind, std::nullopt}, true);
}

void MemoryDesktop::personScroll(ScreenPoint at) {
  movePointer(at);
  deliver({InputKind::scrollWheel, std::nullopt}, true);
}

void MemoryDesktop::personKey() { deliver({InputKind::keyDown, std::nullopt}, true); }

void MemoryDesktop::movePointer(ScreenPoint at) {
  std::lock_guard lock(mutex_);
  pointer_ = at;
}

int MemoryDesktop::monitorsInstalled() const {
  std::lock_guard lock(mutex_);
  return static_cast<int>(monitors_.size());
}

int MemoryDesktop::monitorInstalls() const {
  std::lock_guard lock(mutex_);
  return monitorInstalls_;
}

// An unknown pid gives a new, already invalidated element instead of null, so callers meet the
// failure on their first read.
AXElementRef MemoryDesktop::application(int32_t pid) {
  if (auto element = appElement(pid)) return element;
  auto nobody = MemoryElement::bare();
  nobody->invalidate();
  return nobody;
}

// Returns nullopt until followChanges() has supplied a counter.
std::optional<uint64_t> MemoryDesktop::changeCount(int32_t pid) {
  std::function<uint64_t(int32_t)> count;
  {
    std::lock_guard lock(mutex_);
    count = changes_;
  }
  if (!count) return std::nullopt;
  return count(pid);
}

void MemoryDesktop::followChanges(std::function<uint64_t(int32_t)> count) {
  std::lock_guard lock(mutex_);
  changes_ = std::move(count);
}

std::vector<RunningApp> MemoryDesktop::running() {
  std::lock_guard lock(mutex_);
  std::vector<RunningApp> all;
  for (auto& a : apps_) all.push_back(a.info);
  return all;
}

std::optional<RunningApp> MemoryDesktop::app(int32_t pid) {
  std::lock_guard lock(mutex_);
  for (auto& a : apps_)
    if (a.info.pid == pid) return a.info;
  return std::nullopt;
}

// Without a launch date the pid alone decides. With one, the dates must be equal too, so a new app
// that reuses the pid is not taken for the old one.
bool MemoryDesktop::stillRunning(int32_t pid, const std::optional<WallTime>& launchDate) {
  std::lock_guard lock(mutex_);
  return std::any_of(apps_.begin(), apps_.end(), [&](const AppEntry& a) {
    return a.info.pid == pid && (!launchDate || a.info.launchDate == launchDate);
  });
}

std::optional<RunningApp> MemoryDesktop::frontmost() {
  std::lock_guard lock(mutex_);
  if (!frontmost_) return std::nullopt;
  for (auto& a : apps_)
    if (a.info.pid == *frontmost_) return a.info;
  return std::nullopt;
}

// The attempt is counted even when no such app is registered and the call returns false.
bool MemoryDesktop::activate(int32_t pid) {
  std::lock_guard lock(mutex_);
  ++activations_[pid];
  for (auto& a : apps_) {
    if (a.info.pid == pid) {
      frontmost_ = pid;
      return true;
    }
  }
  return false;
}

// Does not require an app entry for the own pid; without one, frontmost() returns nullopt
// afterwards.
void MemoryDesktop::activateSelf() {
  std::lock_guard lock(mutex_);
  ++activations_[ownPID_];
  frontmost_ = ownPID_;
}

int32_t MemoryDesktop::ownPID() {
  std::lock_guard lock(mutex_);
  return ownPID_;
}

int MemoryDesktop::activations(int32_t pid) const {
  std::lock_guard lock(mutex_);
  auto it = activations_.find(pid);
  return it == activations_.end() ? 0 : it->second;
}

namespace {
class MemorySource final : public platform::EventSource {};
}  // namespace

// A refused request returns null and is not counted in sourcesMade().
std::shared_ptr<platform::EventSource> MemoryDesktop::makeSource() {
  if (!sourcesWork) return nullptr;
  std::lock_guard lock(mutex_);
  ++sourcesMade_;
  return std::make_shared<MemorySource>();
}

// Appends to the first focused text field, searching windows front to back: "ab" with "c" typed
// becomes "abc". It uses set(), so the field need not be settable and writes() stays unchanged.
// With no such field the text is dropped.
void MemoryDesktop::typeIntoFocus(int32_t pid, const std::string& text) {
  std::vector<MemoryElement::Ref> windows;
  {
    std::lock_guard lock(mutex_);
    for (auto& a : apps_)
      if (a.info.pid == pid) windows = a.windows;
  }
  for (auto& w : windows) {
    if (auto field = focusedField(w)) {
      field->set("AXValue", *field->text("AXValue") + text);
      return;
    }
  }
}

// The order is record, typed text, reaction, monitors. The reaction thus finds the text already in
// the field and can change it again before the monitors are queued. When posting is switched off,
// nothing is recorded and false is returned.
bool MemoryDesktop::post(int32_t pid, const platform::InputEvent& event, uint32_t tag,
                         platform::EventSource* source) {
  if (!postingWorks) return false;
  Posted record{pid, event, tag, source != nullptr};
  std::function<void(const Posted&)> reaction;
  {
    std::lock_guard lock(mutex_);
    posted_.push_back(record);
    reaction = onPost_;
  }
  // Stays empty for mouse events other than leftDown and for key releases; these are recorded and
  // passed to the reaction but reach no monitor.
  std::optional<InputKind> seen;
  if (auto* mouse = std::get_if<platform::MouseEvent>(&event)) {
    if (mouse->kind == platform::MouseEvent::Kind::leftDown) seen = InputKind::leftMouseDown;
  } else if (auto* key = std::get_if<platform::KeyEvent>(&event)) {
    if (key->down) {
      seen = InputKind::keyDown;
      if (!key->text.empty()) typeIntoFocus(pid, key->text);
    }
  } else {
    seen = InputKind::scrollWheel;
  }
  if (reaction) reaction(record);
  // The tag travels with the event so that monitors can tell posted input from a person's. It is
  // queued without waiting, so handlers may run after this returns.
  if (seen) deliver({*seen, tag}, false);
  return true;
}

std::vector<platform::WindowInfo> MemoryDesktop::onScreenWindows() {
  std::vector<WindowEntry> entries;
  {
    std::lock_guard lock(mutex_);
    entries = windows_;
  }
  std::vector<platform::WindowInfo> list;
  for (auto& w : entries) {
    // The offset is added field by field: a width of 800 with an offset of -20 is listed as 780. A
    // window without a full frame starts from the default rectangle.
    ScreenRect frame = frameOf(*w.element).value_or(ScreenRect{});
    frame.x += w.offset.x;
    frame.y += w.offset.y;
    frame.w += w.offset.w;
    frame.h += w.offset.h;
    list.push_back({w.id, w.pid, 0, frame});
  }
  return list;
}

// The request is recorded first, so it appears in captures() even when the capture throws or
// encoding fails. The window number is not checked against the registered windows.
std::optional<platform::JPEGImage> MemoryDesktop::captureJPEG(uint32_t windowID, int64_t width, int64_t height,
                                                              double quality,
                                                              const platform::BeforeEncoding& beforeEncoding) {
  std::function<void(uint32_t)> reaction;
  size_t index = 0;
  {
    std::lock_guard lock(mutex_);
    // The index is kept because the lock is released before the pixels are ready, and the vector
    // may grow or move in the meantime.
    index = captures_.size();
    captures_.push_back({windowID, width, height, quality, {}});
    reaction = onCapture_;
  }
  if (reaction) reaction(windowID);
  if (captureThrows) throw platform::WindowCaptureError("the window went away");
  // An all-white picture with three bytes per pixel, so 4 by 2 takes 24 bytes.
  platform::RGBImage pixels{static_cast<int>(width), static_cast<int>(height),
                            std::string(static_cast<size_t>(width * height * 3), '\xFF')};
  if (beforeEncoding) beforeEncoding(pixels);
  {
    std::lock_guard lock(mutex_);
    // Stored after beforeEncoding has run and before encodingFails is checked, so a test can
    // inspect the pixels even when no image comes back.
    captures_[index].pixels = std::move(pixels);
  }
  if (encodingFails) return std::nullopt;
  // Not a real picture: the JPEG start and end markers around the window's number and size.
  std::string bytes = "\xFF\xD8 window " + std::to_string(windowID) + " " + std::to_string(width) + "x" +
                      std::to_string(height) + " \xFF\xD9";
  return platform::JPEGImage{std::move(bytes), width, height};
}

// Tokens come from a counter and are not reused after removal. monitorInstalls() counts each
// successful installation, while monitorsInstalled() gives only those still present.
std::optional<platform::MonitorToken> MemoryDesktop::install(
    uint64_t mask, std::function<void(const MonitoredEvent&)> handler) {
  if (monitorRefused) return std::nullopt;
  std::lock_guard lock(mutex_);
  const auto token = nextToken_++;
  monitors_.emplace(token, std::make_pair(mask, std::move(handler)));
  ++monitorInstalls_;
  return token;
}

void MemoryDesktop::remove(platform::MonitorToken token) {
  std::lock_guard lock(mutex_);
  monitors_.erase(token);
}

// Flips the vertical axis: with a screen height of 900, a pointer at y 100 is reported at 800.
// With no height set, zero is used and the result is -100.
ScreenPoint MemoryDesktop::mouseLocation() {
  std::lock_guard lock(mutex_);
  return {pointer_.x, screenHeight_.value_or(0) - pointer_.y};
}

std::optional<double> MemoryDesktop::primaryScreenHeight() {
  std::lock_guard lock(mutex_);
  return screenHeight_;
}

}  // namespace vesk::testing
