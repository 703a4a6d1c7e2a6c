// The parts of the AT-SPI accessibility that its files share: the lane and the side connection,
// the applications that stopped answering, the role and state vocabulary, the element class and
// the pipeline that sends many calls at once. Private to this folder.
#pragma once

#include <atspi/atspi.h>

// GCC 12 at -O1 with the sanitizers warns that a moved-from AXValue holding a vector "may be used
// uninitialized" when a result is built from a Boolean: a known false positive of its variant
// analysis.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include <gio/gio.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <climits>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Platform/Desktop/linux/AtspiAccessibility.hpp"

namespace vesk::platform::atspi {

using std::chrono::steady_clock;

// libatspi's own default for method calls, used when no time-out was set on an element.
inline constexpr Duration defaultTimeout = std::chrono::milliseconds(800);
// How long an application may take to answer the ping before a press: one that is free answers
// within milliseconds.
inline constexpr Duration pressPingLimit = std::chrono::milliseconds(300);
// After an application failed to answer, its requests fail at once for this long; then one
// request asks it again whether it answers.
inline constexpr auto stallRecheck = std::chrono::seconds(1);
// A state set or extents read this recently answer the next attribute that needs them, so that
// "AXEnabled" after "AXFocused", or "AXSize" after "AXPosition", costs no second round trip.
inline constexpr auto memoLife = std::chrono::milliseconds(25);
// How many levels a hit-test descends at most (one level per call).
inline constexpr int maxHitDepth = 64;

// libatspi keeps one connection and global tables: every call goes through this lock.
inline std::recursive_mutex& lane() { return atspiLane(); }

// Connects to the accessibility bus; under the lane. libatspi's method calls dispatch the
// connection themselves, so it gets a main context of its own that nothing iterates: the GTK
// overlay's thread, which runs the default context, never runs libatspi code.
bool connectedLocked();

struct GObjectUnref {
  void operator()(gpointer object) const {
    if (object) g_object_unref(object);
  }
};
template <class T>
using GRef = std::unique_ptr<T, GObjectUnref>;

struct VariantUnref {
  void operator()(GVariant* value) const {
    if (value) g_variant_unref(value);
  }
};
using VariantRef = std::unique_ptr<GVariant, VariantUnref>;

// One call's error, freed at the end of the call.
class CallError {
 public:
  CallError() = default;
  CallError(const CallError&) = delete;
  CallError& operator=(const CallError&) = delete;
  ~CallError() { g_clear_error(&error_); }
  GError** out() {
    g_clear_error(&error_);
    return &error_;
  }
  bool failed() const { return error_ != nullptr; }
  AXError ax() const;
  // Whether the object has no such method, interface or property.
  bool unsupported() const;

 private:
  GError* error_ = nullptr;
};

int timeoutMs(Duration timeout);

// Holds the lane and sets libatspi's time-out for the calls made under it. Every call is bounded
// by it, also the first ones to an application that just started (libatspi's start-up allowance
// is off).
class Call {
 public:
  explicit Call(Duration timeout) : lock_(lane()) { atspi_set_timeout(timeoutMs(timeout), 0); }

 private:
  std::lock_guard<std::recursive_mutex> lock_;
};

std::string takeText(gchar* text);

// A connection of our own to the accessibility bus beside libatspi's, used without the lane
// (GDBus is thread-safe): it asks an application whether it still answers, and carries presses
// that must not wait for the application. Null while the bus cannot be reached.
GDBusConnection* sideBus();

// Whether the application on `bus` answers a ping on the side connection within `limit`; true
// when there is no side connection (the request itself then finds out).
bool answersPing(const std::string& bus, Duration limit);

// Applications that stopped answering, by bus name. A request to one fails at once instead of
// waiting out its time-out under the lane, where every other application's requests would queue
// behind it; so a stopped application delays only its own requests, and the others' at most
// once, by the time-out of the request that found it stopped.
class Stalls {
 public:
  void mark(const std::string& bus) {
    std::lock_guard lock(mutex_);
    failedAt_[bus] = steady_clock::now();
  }

  // Whether a request to `bus` is to fail at once: it failed to answer less than a second ago,
  // or asked now (a ping, off the lane, within `limit`) it still does not answer.
  bool refuses(const std::string& bus, Duration limit) {
    {
      std::lock_guard lock(mutex_);
      auto it = failedAt_.find(bus);
      if (it == failedAt_.end()) return false;
      if (steady_clock::now() - it->second < stallRecheck) return true;
    }
    const bool answers = answersPing(bus, limit);
    std::lock_guard lock(mutex_);
    if (answers) {
      failedAt_.erase(bus);
    } else {
      failedAt_[bus] = steady_clock::now();
    }
    return !answers;
  }

 private:
  std::mutex mutex_;
  std::map<std::string, steady_clock::time_point> failedAt_;
};

Stalls& stalls();
// Applications that did not answer a read at once: while one runs a modal dialog's loop inside a
// press it answers only what libatspi keeps of it, so its trees are read one by one until it
// answers again.
Stalls& batchStalls();
// Applications that did not answer the ping a change count waits for (one running a modal
// dialog's loop inside a press answers nothing until it ends): their counts are unknown for a
// while without waiting for them each time.
Stalls& countStalls();

inline AXError errorOf(AXError error) { return error; }
template <class T>
AXError errorOf(const AXResult<T>& result) {
  return result.error;
}

// The states a reader needs, as bits.
enum StateBit : uint32_t {
  stateEnabled = 1u << 0,
  stateFocused = 1u << 1,
  stateActive = 1u << 2,
  stateShowing = 1u << 3,
  stateChecked = 1u << 4,
  stateEditable = 1u << 5,
  stateFocusable = 1u << 6,
  stateSelectable = 1u << 7,
  stateMultiLine = 1u << 8,
  stateDefunct = 1u << 9,
  stateSelected = 1u << 10,
};

// The reader's bits of the AT-SPI states for which `has` holds.
template <class Has>
uint32_t stateBits(Has&& has) {
  static constexpr std::array<std::pair<AtspiStateType, StateBit>, 11> table{{
      {ATSPI_STATE_ENABLED, stateEnabled},
      {ATSPI_STATE_FOCUSED, stateFocused},
      {ATSPI_STATE_ACTIVE, stateActive},
      {ATSPI_STATE_SHOWING, stateShowing},
      {ATSPI_STATE_CHECKED, stateChecked},
      {ATSPI_STATE_EDITABLE, stateEditable},
      {ATSPI_STATE_FOCUSABLE, stateFocusable},
      {ATSPI_STATE_SELECTABLE, stateSelectable},
      {ATSPI_STATE_MULTI_LINE, stateMultiLine},
      {ATSPI_STATE_DEFUNCT, stateDefunct},
      {ATSPI_STATE_SELECTED, stateSelected},
  }};
  uint32_t bits = 0;
  for (const auto& [state, bit] : table)
    if (has(state)) bits |= bit;
  return bits;
}

uint32_t statesOf(AtspiAccessible* object);
bool isWindowRole(AtspiRole role);
bool isTextRole(AtspiRole role);
bool isToggleRole(AtspiRole role);
bool isRangeRole(AtspiRole role);
// The Mac role that stands for an AT-SPI role. Containers without a closer match are groups.
std::string_view axRole(AtspiRole role, bool multiLine);

struct Extents {
  int x = 0, y = 0, w = 0, h = 0;
  bool shown() const { return x != INT_MIN && y != INT_MIN; }  // hidden items report INT_MIN
  bool contains(float px, float py) const {
    return shown() && px >= x && py >= y && px < static_cast<float>(x) + w && py < static_cast<float>(y) + h;
  }
  Extents movedBy(int dx, int dy) const { return shown() ? Extents{x + dx, y + dy, w, h} : *this; }
};

// What to add to the positions an application reports to have them on screen.
struct Offset {
  int x = 0, y = 0;
};

// The extents `object` reports, as its application gives them.
AXResult<Extents> reportedExtents(AtspiAccessible* object);

AXResult<AXValue> subroleOf(AtspiRole role);
// "AXPosition" or "AXSize" of the extents; none for a hidden element.
AXResult<AXValue> geometry(std::string_view name, const Extents& e);

// The path of the object that has the keyboard focus in the application on `bus`, as its focus
// events told since this process first asked for an application; null when unknown.
std::optional<std::string> focusedPath(const std::string& bus);

struct Context {
  Context(RunningApps& a, WindowList& w) : apps(a), windows(w) {}
  RunningApps& apps;
  WindowList& windows;
};

class AtspiElement final : public AXElement, public std::enable_shared_from_this<AtspiElement> {
 public:
  // An element known by its object (whose reference it takes), by its place among a parent's
  // children (looked up on first use, so listing children costs one call), or as an application
  // by process id (found on the accessibility desktop on first use).
  static std::shared_ptr<AtspiElement> ofObject(std::shared_ptr<Context> context, AtspiAccessible* object);
  static std::shared_ptr<AtspiElement> ofChild(std::shared_ptr<Context> context,
                                               std::shared_ptr<AtspiElement> parent, int index);
  static std::shared_ptr<AtspiElement> ofApplication(std::shared_ptr<Context> context, int32_t pid);
  // The bus name of the application of `pid`; empty when it is not on the accessibility desktop.
  static std::string busOfApplication(std::shared_ptr<Context> context, int32_t pid) {
    auto app = ofApplication(std::move(context), pid);
    Call call(defaultTimeout);
    AXError error = AXError::success;
    return app->resolve(error) ? app->busName() : std::string();
  }
  ~AtspiElement() override;

  AXResult<AXValue> attribute(std::string_view name) override {
    return guarded([&] { return attributeNow(name); });
  }
  AXResult<bool> isSettable(std::string_view name) override {
    return guarded([&] { return isSettableNow(name); });
  }
  AXError setAttribute(std::string_view name, const AXValue& value) override {
    return guarded([&] { return setAttributeNow(name, value); });
  }
  AXResult<std::vector<std::string>> actionNames() override {
    return guarded([&] { return actionNamesNow(); });
  }
  AXError performAction(std::string_view action) override {
    // An application inside an earlier press (running a modal dialog's loop from it) handles
    // nothing more from the bus until it leaves it, presses included: a press to an application
    // that does not answer a ping at once fails as busy, and the caller clicks as a person would.
    // Asked off the lane, so that no other application's requests wait for the answer.
    if (const std::string bus = busName(); action == "AXPress" && !bus.empty() && !answersPing(bus, pressPingLimit))
      return AXError::cannotComplete;
    return guarded([&] { return performActionNow(action); });
  }
  AXResult<AXElementRef> elementAtPosition(float x, float y) override {
    return guarded([&] { return elementAtPositionNow(x, y); });
  }
  void setMessagingTimeout(Duration timeout) override { timeout_ = timeout.count(); }
  std::optional<AXTreeNode> readSubtree(const AXTreeQuery& query) override;
  // The application's bus name and the object's path on it.
  std::optional<std::string> identity() override;
  std::optional<AXFieldSearch> fieldsBelow(int limit) override;

 private:
  friend class TreeFetch;
  explicit AtspiElement(std::shared_ptr<Context> context) : context_(std::move(context)) {}
  Duration timeout() const { return Duration(timeout_.load()); }

  // The request, unless the application stopped answering (then at once cannotComplete); a
  // request that times out marks it so.
  template <class F>
  auto guarded(F&& request) -> decltype(request()) {
    using Result = decltype(request());
    if (const std::string bus = busName(); !bus.empty() && stalls().refuses(bus, timeout()))
      return Result(AXError::cannotComplete);
    Result result = request();
    if (errorOf(result) == AXError::cannotComplete) {
      if (const std::string bus = busName(); !bus.empty()) stalls().mark(bus);
    }
    return result;
  }
  // The unique bus name of the element's application; empty until known. Any thread.
  std::string busName() const {
    std::lock_guard lock(busMutex_);
    return bus_;
  }
  void learnBus(AtspiAccessible* object);
  // The application's bus name and the object's path; null when the object cannot be had.
  std::optional<std::pair<std::string, std::string>> address();
  // Remembers the object's path, read by a subtree read at once.
  void learnPath(const std::string& path) {
    std::lock_guard lock(busMutex_);
    path_ = path;
  }

  AXResult<AXValue> attributeNow(std::string_view name);
  AXResult<bool> isSettableNow(std::string_view name);
  AXError setAttributeNow(std::string_view name, const AXValue& value);
  AXResult<std::vector<std::string>> actionNamesNow();
  AXError performActionNow(std::string_view action);
  AXError pressWithoutWaiting(AtspiAccessible* object, int index);
  AXResult<AXElementRef> elementAtPositionNow(float x, float y);

  // Everything below runs under the lane.
  AtspiAccessible* resolve(AXError& error);
  AtspiAccessible* findApplication(int32_t pid);
  AXResult<AtspiRole> role();
  AXResult<uint32_t> states();
  AXResult<Extents> extents();
  // What to add to the positions the object's application reports: GTK 4 on X11 reports them
  // relative to the object's window (and warns so), there the window's place on screen.
  Offset screenOffset(AtspiAccessible* object);
  void forgetMemo() { statesAt_.reset(), extentsAt_.reset(); }
  AXResult<AXValue> read(std::string_view name, AtspiAccessible* object, AtspiRole role);
  AXResult<AXValue> text(std::string_view name, AtspiAccessible* object, AtspiRole role);
  AXResult<AXValue> value(AtspiAccessible* object, AtspiRole role);
  AXResult<AXValue> children(AtspiAccessible* object);
  AXResult<AXValue> parent(AtspiAccessible* object);
  AXResult<AXValue> windows(AtspiAccessible* object, std::string_view which);
  std::vector<std::shared_ptr<AtspiElement>> shownWindows(AtspiAccessible* app);
  std::shared_ptr<AtspiElement> stackedFront(AtspiAccessible* app,
                                             const std::vector<std::shared_ptr<AtspiElement>>& shown);
  AXResult<AXValue> frontmost(AtspiAccessible* object);
  AXResult<AXValue> focusedElement(AtspiAccessible* object);
  std::optional<int> pressIndex(AtspiAccessible* object, AtspiRole role);
  AXError setValue(AtspiAccessible* object, const AXValue& value);
  AXError select(AtspiAccessible* object);
  std::shared_ptr<AtspiElement> descend(std::shared_ptr<AtspiElement> from, float x, float y, Offset offset);

  const std::shared_ptr<Context> context_;
  std::atomic<Duration::rep> timeout_{0};
  AtspiAccessible* object_ = nullptr;  // owned; null until resolved
  std::shared_ptr<AtspiElement> parent_;
  int index_ = -1;
  std::optional<int32_t> pid_;
  std::optional<AtspiRole> role_;
  std::optional<steady_clock::time_point> statesAt_;
  uint32_t states_ = 0;
  std::optional<steady_clock::time_point> extentsAt_;
  Extents extents_;
  mutable std::mutex busMutex_;
  std::string bus_;
  std::string path_;  // empty until known
};

// One D-Bus reply: its value, or the error that came instead.
struct Reply {
  Reply() = default;
  Reply(const Reply&) = delete;
  Reply& operator=(const Reply&) = delete;
  ~Reply() {
    if (value) g_variant_unref(value);
  }
  bool ok() const { return value != nullptr; }
  // The reply's one value when it is of `type`, else null.
  GVariant* body(const char* type) const {
    if (!value || !g_variant_is_of_type(value, G_VARIANT_TYPE(type))) return nullptr;
    return value;
  }

  GVariant* value = nullptr;
  bool asked = false;
  AXError error = AXError::cannotComplete;  // until the reply arrives
  bool unsupported = false;                 // the object has no such interface or property
};

// Many calls in flight at once on the side connection, their replies gathered on a main context
// of the calling thread's own: a batch of calls costs about one round trip, not one per call. At
// most `inFlight` calls wait for their replies at a time, so that the last of a long batch does
// not wait out its time-out in the application's queue behind all the others.
class Pipeline {
 public:
  Pipeline(GDBusConnection* connection, Duration timeout)
      : connection_(connection), timeoutMs_(timeoutMs(timeout)), context_(g_main_context_new()) {
    g_main_context_push_thread_default(context_);
  }
  Pipeline(const Pipeline&) = delete;
  Pipeline& operator=(const Pipeline&) = delete;
  ~Pipeline() {
    wait();
    g_main_context_pop_thread_default(context_);
    g_main_context_unref(context_);
  }

  // Queues a call (taking a floating `args`); its answer lands in `reply`, which must stay put
  // until wait() returns.
  void call(const std::string& bus, const std::string& path, const char* iface, const char* method, GVariant* args,
            Reply& reply) {
    reply.asked = true;
    queued_.push_back({bus, path, iface, method, args ? g_variant_ref_sink(args) : nullptr, &reply});
  }
  // Sends what is queued and returns when every call has its answer; each is bounded by the
  // time-out from when it is sent.
  void wait() {
    while (next_ < queued_.size() || pending_ > 0) {
      while (next_ < queued_.size() && pending_ < inFlight) send(queued_[next_++]);
      g_main_context_iteration(context_, TRUE);
    }
    queued_.clear();
    next_ = 0;
  }

 private:
  static constexpr int inFlight = 64;
  struct Queued {
    std::string bus, path;
    const char* iface;
    const char* method;
    GVariant* args;
    Reply* reply;
  };
  void send(Queued& call) {
    ++pending_;
    g_dbus_connection_call(connection_, call.bus.c_str(), call.path.c_str(), call.iface, call.method, call.args,
                           nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, timeoutMs_, nullptr, &Pipeline::arrived,
                           new Sent{this, call.reply});
    if (call.args) g_variant_unref(call.args);
    call.args = nullptr;
  }
  struct Sent {
    Pipeline* pipeline;
    Reply* reply;
  };
  static void arrived(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<Sent> sent(static_cast<Sent*>(data));
    CallError error;
    sent->reply->value = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, error.out());
    sent->reply->error = sent->reply->value ? AXError::success : error.ax();
    sent->reply->unsupported = error.unsupported();
    --sent->pipeline->pending_;
  }

  GDBusConnection* connection_;
  int timeoutMs_;
  GMainContext* context_;
  std::vector<Queued> queued_;
  size_t next_ = 0;
  int pending_ = 0;
};

inline constexpr const char* accessibleIface = "org.a11y.atspi.Accessible";
inline constexpr const char* propertiesIface = "org.freedesktop.DBus.Properties";

// What a subtree read at once knows of one object: the answers of its calls.
struct Fetched {
  std::string bus, path;
  int depth = 0;
  AXError reached = AXError::success;  // why the object could not be had from its parent
  Reply ref;                           // its reference, from its parent (not for the root)
  Reply role, state, properties, extents, content;  // content: a field's text or a range's value
  Reply list;                          // all its children's references, when asked at once
  Reply relations;                     // a nameless field's relations
  std::deque<Reply> labels;            // the names of the elements that label it
  bool listed = false;                 // whether its children were asked for
  std::vector<size_t> children;        // those asked for: the first of its children, in order

  std::optional<AtspiRole> atspiRole() const {
    GVariant* body = role.body("(u)");
    if (!body) return std::nullopt;
    guint32 value = 0;
    g_variant_get(body, "(u)", &value);
    return static_cast<AtspiRole>(value);
  }
  std::optional<int> childCount() const {
    GVariant* body = properties.body("(a{sv})");
    if (!body) return std::nullopt;
    VariantRef dict(g_variant_get_child_value(body, 0));
    gint32 count = 0;
    if (!g_variant_lookup(dict.get(), "ChildCount", "i", &count)) return std::nullopt;
    return std::max(0, count);
  }
};

}  // namespace vesk::platform::atspi
