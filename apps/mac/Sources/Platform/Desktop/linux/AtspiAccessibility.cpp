#include "Platform/Desktop/linux/AtspiAccessibility.hpp"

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
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "Base/Text.hpp"

namespace vesk::platform {
namespace {

using std::chrono::steady_clock;

// libatspi's own default for method calls, used when no time-out was set on an element.
constexpr Duration defaultTimeout = std::chrono::milliseconds(800);
// How long an application may take to answer the ping before a press: one that is free answers
// within milliseconds.
constexpr Duration pressPingLimit = std::chrono::milliseconds(300);
// After an application failed to answer, its requests fail at once for this long; then one
// request asks it again whether it answers.
constexpr auto stallRecheck = std::chrono::seconds(1);
// A state set or extents read this recently answer the next attribute that needs them, so that
// "AXEnabled" after "AXFocused", or "AXSize" after "AXPosition", costs no second round trip.
constexpr auto memoLife = std::chrono::milliseconds(25);
// How many levels a hit-test descends at most (one level per call).
constexpr int maxHitDepth = 64;

// libatspi keeps one connection and global tables: every call goes through this lock.
std::recursive_mutex& lane() { return atspiLane(); }

// Connects to the accessibility bus; under the lane. libatspi's method calls dispatch the
// connection themselves, so it gets a main context of its own that nothing iterates: the GTK
// overlay's thread, which runs the default context, never runs libatspi code.
bool connectedLocked() {
  static bool initialised = false;
  static bool connected = false;
  if (connected) return true;
  if (!initialised) {
    initialised = true;
    (void)atspi_init();  // 2 when there is no bus: asked again below on every check
  }
  if (!atspi_get_a11y_bus()) return false;
  atspi_set_main_context(g_main_context_new());
  connected = true;
  return true;
}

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

bool mentions(const std::string& text, std::initializer_list<const char*> needles) {
  return std::any_of(needles.begin(), needles.end(),
                     [&](const char* needle) { return text.find(needle) != std::string::npos; });
}

// D-Bus reports time-outs and vanished objects only in its messages.
AXError CallError::ax() const {
  if (!error_) return AXError::success;
  const std::string message = text::asciiLowercase(error_->message ? error_->message : "");
  if (mentions(message, {"timeout", "timed out", "noreply", "no reply", "did not receive a reply"}))
    return AXError::cannotComplete;
  if (mentions(message, {"unknown object", "unknownobject", "unknown method", "unknownmethod", "serviceunknown",
                      "doesn't exist", "does not exist", "disconnected", "no such"}))
    return AXError::invalidElement;
  return AXError::failure;
}

bool CallError::unsupported() const {
  if (!error_ || !g_dbus_error_is_remote_error(error_)) return false;
  gchar* name = g_dbus_error_get_remote_error(error_);
  const std::string remote = name ? name : "";
  g_free(name);
  return remote == "org.freedesktop.DBus.Error.UnknownMethod" ||
         remote == "org.freedesktop.DBus.Error.UnknownInterface" ||
         remote == "org.freedesktop.DBus.Error.UnknownProperty" || remote == "org.freedesktop.DBus.Error.InvalidArgs";
}

int timeoutMs(Duration timeout) {
  const Duration t = timeout > Duration::zero() ? timeout : defaultTimeout;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t).count();
  return static_cast<int>(std::clamp<int64_t>(ms, 1, INT_MAX));
}

// Holds the lane and sets libatspi's time-out for the calls made under it. Every call is bounded
// by it, also the first ones to an application that just started (libatspi's start-up allowance
// is off).
class Call {
 public:
  explicit Call(Duration timeout) : lock_(lane()) { atspi_set_timeout(timeoutMs(timeout), 0); }

 private:
  std::lock_guard<std::recursive_mutex> lock_;
};

std::string takeText(gchar* text) {
  std::string out = text ? text : "";
  g_free(text);
  return out;
}

// The accessibility bus's address: the environment's, else the one the session bus hands out.
std::string a11yBusAddress() {
  if (const char* address = std::getenv("AT_SPI_BUS_ADDRESS"); address && *address) return address;
  GError* error = nullptr;
  GRef<GDBusConnection> session(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error));
  g_clear_error(&error);
  if (!session) return {};
  GVariant* reply = g_dbus_connection_call_sync(session.get(), "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus",
                                                "GetAddress", nullptr, G_VARIANT_TYPE("(s)"),
                                                G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, &error);
  g_clear_error(&error);
  if (!reply) return {};
  const gchar* address = nullptr;
  g_variant_get(reply, "(&s)", &address);
  std::string out = address ? address : "";
  g_variant_unref(reply);
  return out;
}

// A connection of our own to the accessibility bus beside libatspi's, used without the lane
// (GDBus is thread-safe): it asks an application whether it still answers, and carries presses
// that must not wait for the application. Null while the bus cannot be reached.
GDBusConnection* sideBus() {
  static std::mutex mutex;
  static GDBusConnection* connection = nullptr;  // kept for the life of the process
  std::lock_guard lock(mutex);
  if (connection) return connection;
  const std::string address = a11yBusAddress();
  if (address.empty()) return nullptr;
  GError* error = nullptr;
  connection = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                           G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  g_clear_error(&error);
  return connection;
}

// Whether the application on `bus` answers a ping on the side connection within `limit`; true
// when there is no side connection (the request itself then finds out).
bool answersPing(const std::string& bus, Duration limit) {
  GDBusConnection* connection = sideBus();
  if (!connection) return true;
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(connection, bus.c_str(), "/org/a11y/atspi/accessible/root",
                                                "org.freedesktop.DBus.Peer", "Ping", nullptr, nullptr,
                                                G_DBUS_CALL_FLAGS_NO_AUTO_START, timeoutMs(limit), nullptr, &error);
  g_clear_error(&error);
  if (reply) g_variant_unref(reply);
  return reply != nullptr;
}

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

Stalls& stalls() {
  static Stalls* table = new Stalls();  // used by requests on any thread until the process ends
  return *table;
}

// Applications that did not answer a read at once: while one runs a modal dialog's loop inside a
// press it answers only what libatspi keeps of it, so its trees are read one by one until it
// answers again.
Stalls& batchStalls() {
  static Stalls* table = new Stalls();  // used by requests on any thread until the process ends
  return *table;
}

// Applications that did not answer the ping a change count waits for (one running a modal
// dialog's loop inside a press answers nothing until it ends): their counts are unknown for a
// while without waiting for them each time.
Stalls& countStalls() {
  static Stalls* table = new Stalls();  // used by counts on any thread until the process ends
  return *table;
}

AXError errorOf(AXError error) { return error; }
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

uint32_t statesOf(AtspiAccessible* object) {
  GRef<AtspiStateSet> set(atspi_accessible_get_state_set(object));
  if (!set) return stateDefunct;
  return stateBits([&](AtspiStateType state) { return atspi_state_set_contains(set.get(), state); });
}

bool isWindowRole(AtspiRole role) {
  return role == ATSPI_ROLE_FRAME || role == ATSPI_ROLE_WINDOW || role == ATSPI_ROLE_DIALOG ||
         role == ATSPI_ROLE_ALERT || role == ATSPI_ROLE_FILE_CHOOSER;
}

bool isTextRole(AtspiRole role) {
  return role == ATSPI_ROLE_TEXT || role == ATSPI_ROLE_ENTRY || role == ATSPI_ROLE_PASSWORD_TEXT ||
         role == ATSPI_ROLE_SPIN_BUTTON || role == ATSPI_ROLE_TERMINAL;
}

bool isToggleRole(AtspiRole role) {
  return role == ATSPI_ROLE_CHECK_BOX || role == ATSPI_ROLE_RADIO_BUTTON || role == ATSPI_ROLE_TOGGLE_BUTTON ||
         role == ATSPI_ROLE_CHECK_MENU_ITEM || role == ATSPI_ROLE_RADIO_MENU_ITEM;
}

bool isRangeRole(AtspiRole role) {
  return role == ATSPI_ROLE_SLIDER || role == ATSPI_ROLE_SCROLL_BAR || role == ATSPI_ROLE_PROGRESS_BAR ||
         role == ATSPI_ROLE_DIAL || role == ATSPI_ROLE_LEVEL_BAR;
}

// The Mac role that stands for an AT-SPI role. Containers without a closer match are groups.
std::string_view axRole(AtspiRole role, bool multiLine) {
  switch (role) {
    case ATSPI_ROLE_PUSH_BUTTON: case ATSPI_ROLE_TOGGLE_BUTTON: case ATSPI_ROLE_TABLE_COLUMN_HEADER:
    case ATSPI_ROLE_COLUMN_HEADER: return "AXButton";
    case ATSPI_ROLE_PUSH_BUTTON_MENU: return "AXMenuButton";
    case ATSPI_ROLE_CHECK_BOX: return "AXCheckBox";
    case ATSPI_ROLE_RADIO_BUTTON: case ATSPI_ROLE_PAGE_TAB: return "AXRadioButton";
    case ATSPI_ROLE_COMBO_BOX: return "AXPopUpButton";
    case ATSPI_ROLE_MENU_ITEM: case ATSPI_ROLE_CHECK_MENU_ITEM: case ATSPI_ROLE_RADIO_MENU_ITEM:
    case ATSPI_ROLE_TEAROFF_MENU_ITEM: return "AXMenuItem";
    case ATSPI_ROLE_MENU: case ATSPI_ROLE_POPUP_MENU: return "AXMenu";
    case ATSPI_ROLE_MENU_BAR: return "AXMenuBar";
    case ATSPI_ROLE_TEXT: case ATSPI_ROLE_ENTRY: case ATSPI_ROLE_TERMINAL:
      return multiLine ? "AXTextArea" : "AXTextField";
    case ATSPI_ROLE_PASSWORD_TEXT: case ATSPI_ROLE_SPIN_BUTTON: return "AXTextField";
    case ATSPI_ROLE_LABEL: case ATSPI_ROLE_STATIC: case ATSPI_ROLE_ACCELERATOR_LABEL: case ATSPI_ROLE_CAPTION:
      return "AXStaticText";
    case ATSPI_ROLE_FRAME: case ATSPI_ROLE_WINDOW: case ATSPI_ROLE_DIALOG: case ATSPI_ROLE_ALERT:
    case ATSPI_ROLE_FILE_CHOOSER: return "AXWindow";
    case ATSPI_ROLE_SCROLL_PANE: return "AXScrollArea";
    case ATSPI_ROLE_SCROLL_BAR: return "AXScrollBar";
    case ATSPI_ROLE_SLIDER: case ATSPI_ROLE_DIAL: return "AXSlider";
    case ATSPI_ROLE_PROGRESS_BAR: case ATSPI_ROLE_LEVEL_BAR: return "AXProgressIndicator";
    case ATSPI_ROLE_TABLE: case ATSPI_ROLE_TREE_TABLE: case ATSPI_ROLE_TREE: return "AXTable";
    case ATSPI_ROLE_TABLE_ROW: case ATSPI_ROLE_LIST_ITEM: case ATSPI_ROLE_TREE_ITEM: return "AXRow";
    case ATSPI_ROLE_TABLE_CELL: return "AXCell";
    case ATSPI_ROLE_LIST: case ATSPI_ROLE_LIST_BOX: return "AXList";
    case ATSPI_ROLE_LINK: return "AXLink";
    case ATSPI_ROLE_PAGE_TAB_LIST: return "AXTabGroup";
    case ATSPI_ROLE_IMAGE: case ATSPI_ROLE_ICON: case ATSPI_ROLE_ANIMATION: return "AXImage";
    case ATSPI_ROLE_TOOL_BAR: return "AXToolbar";
    case ATSPI_ROLE_HEADING: return "AXHeading";
    case ATSPI_ROLE_DOCUMENT_WEB: case ATSPI_ROLE_DOCUMENT_FRAME: return "AXWebArea";
    case ATSPI_ROLE_APPLICATION: return "AXApplication";
    case ATSPI_ROLE_SEPARATOR: return "AXSplitter";
    case ATSPI_ROLE_INVALID: case ATSPI_ROLE_UNKNOWN: case ATSPI_ROLE_REDUNDANT_OBJECT: return "AXUnknown";
    default: return "AXGroup";
  }
}

struct Extents {
  int x = 0, y = 0, w = 0, h = 0;
  bool shown() const { return x != INT_MIN && y != INT_MIN; }  // hidden items report INT_MIN
  bool contains(float px, float py) const {
    return shown() && px >= x && py >= y && px < static_cast<float>(x) + w && py < static_cast<float>(y) + h;
  }
};

AXResult<AXValue> subroleOf(AtspiRole role) {
  if (role == ATSPI_ROLE_PASSWORD_TEXT) return AXValue(std::string(secureSubrole));
  if (role == ATSPI_ROLE_DIALOG || role == ATSPI_ROLE_ALERT) return AXValue(std::string("AXDialog"));
  return AXError::attributeUnsupported;
}

// "AXPosition" or "AXSize" of the extents; none for a hidden element.
AXResult<AXValue> geometry(std::string_view name, const Extents& e) {
  if (!e.shown()) return AXError::noValue;
  if (name == "AXPosition") return AXValue(ScreenPoint{double(e.x), double(e.y)});
  return AXValue(ScreenSize{double(e.w), double(e.h)});
}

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
  std::shared_ptr<AtspiElement> descend(std::shared_ptr<AtspiElement> from, float x, float y);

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

void AtspiElement::learnBus(AtspiAccessible* object) {
  const AtspiObject* o = ATSPI_OBJECT(object);
  if (!o->app || !o->app->bus_name) return;
  std::lock_guard lock(busMutex_);
  bus_ = o->app->bus_name;
  if (o->path) path_ = o->path;
}

std::optional<std::pair<std::string, std::string>> AtspiElement::address() {
  {
    std::lock_guard lock(busMutex_);
    if (!bus_.empty() && !path_.empty()) return std::pair(bus_, path_);
  }
  if (const std::string bus = busName(); !bus.empty() && stalls().refuses(bus, timeout())) return std::nullopt;
  Call call(timeout());
  AXError error = AXError::success;
  AtspiAccessible* object = resolve(error);
  if (!object) return std::nullopt;
  learnBus(object);
  std::lock_guard lock(busMutex_);
  if (bus_.empty() || path_.empty()) return std::nullopt;
  return std::pair(bus_, path_);
}

std::optional<std::string> AtspiElement::identity() {
  auto at = address();
  if (!at) return std::nullopt;
  return at->first + at->second;
}

std::shared_ptr<AtspiElement> AtspiElement::ofObject(std::shared_ptr<Context> context, AtspiAccessible* object) {
  auto element = std::shared_ptr<AtspiElement>(new AtspiElement(std::move(context)));
  element->object_ = object;
  if (object) element->learnBus(object);
  return element;
}

std::shared_ptr<AtspiElement> AtspiElement::ofChild(std::shared_ptr<Context> context,
                                                    std::shared_ptr<AtspiElement> parent, int index) {
  auto element = std::shared_ptr<AtspiElement>(new AtspiElement(std::move(context)));
  element->bus_ = parent->busName();  // a child lives in its parent's application
  element->parent_ = std::move(parent);
  element->index_ = index;
  return element;
}

std::shared_ptr<AtspiElement> AtspiElement::ofApplication(std::shared_ptr<Context> context, int32_t pid) {
  auto element = std::shared_ptr<AtspiElement>(new AtspiElement(std::move(context)));
  element->pid_ = pid;
  return element;
}

AtspiElement::~AtspiElement() {
  if (!object_) return;
  std::lock_guard lock(lane());
  g_object_unref(object_);
}

AtspiAccessible* AtspiElement::findApplication(int32_t pid) {
  GRef<AtspiAccessible> desktop(atspi_get_desktop(0));
  if (!desktop) return nullptr;
  CallError error;
  const gint count = atspi_accessible_get_child_count(desktop.get(), error.out());
  for (gint i = 0; i < count && !error.failed(); ++i) {
    GRef<AtspiAccessible> app(atspi_accessible_get_child_at_index(desktop.get(), i, error.out()));
    if (!app) continue;
    CallError pidError;
    if (static_cast<int64_t>(atspi_accessible_get_process_id(app.get(), pidError.out())) == pid &&
        !pidError.failed())
      return app.release();
  }
  return nullptr;
}

AtspiAccessible* AtspiElement::resolve(AXError& error) {
  if (object_) return object_;
  if (!connectedLocked()) {
    error = AXError::apiDisabled;
    return nullptr;
  }
  if (parent_) {
    AtspiAccessible* parent = parent_->resolve(error);
    if (!parent) return nullptr;
    CallError call;
    object_ = atspi_accessible_get_child_at_index(parent, index_, call.out());
    if (call.failed() || !object_) error = call.failed() ? call.ax() : AXError::invalidElement;
    if (object_) {
      parent_.reset();
      learnBus(object_);
    }
    return object_;
  }
  if (pid_) object_ = findApplication(*pid_);
  if (!object_) error = AXError::invalidElement;
  if (object_) learnBus(object_);
  return object_;
}

AXResult<AtspiRole> AtspiElement::role() {
  if (role_) return *role_;
  AXError error = AXError::success;
  AtspiAccessible* object = resolve(error);
  if (!object) return error;
  CallError call;
  const AtspiRole role = atspi_accessible_get_role(object, call.out());
  if (call.failed()) return call.ax();
  role_ = role;
  return role;
}

AXResult<uint32_t> AtspiElement::states() {
  const auto now = steady_clock::now();
  if (statesAt_ && now - *statesAt_ < memoLife) return states_;
  AXError error = AXError::success;
  AtspiAccessible* object = resolve(error);
  if (!object) return error;
  states_ = statesOf(object);
  if (states_ & stateDefunct) return AXError::invalidElement;
  statesAt_ = now;
  return states_;
}

AXResult<Extents> AtspiElement::extents() {
  const auto now = steady_clock::now();
  if (extentsAt_ && now - *extentsAt_ < memoLife) return extents_;
  AXError error = AXError::success;
  AtspiAccessible* object = resolve(error);
  if (!object) return error;
  GRef<AtspiComponent> component(atspi_accessible_get_component_iface(object));
  if (!component) return AXError::attributeUnsupported;
  CallError call;
  AtspiRect* rect = atspi_component_get_extents(component.get(), ATSPI_COORD_TYPE_SCREEN, call.out());
  if (!rect) return call.failed() ? call.ax() : AXError::failure;
  extents_ = {rect->x, rect->y, rect->width, rect->height};
  g_free(rect);
  extentsAt_ = now;
  return extents_;
}

AXResult<AXValue> AtspiElement::attributeNow(std::string_view name) {
  Call call(timeout());
  AXError error = AXError::success;
  AtspiAccessible* object = resolve(error);
  if (!object) return error;
  auto r = role();
  if (!r.ok()) return r.error;
  return read(name, object, *r.value);
}

AXResult<AXValue> AtspiElement::read(std::string_view name, AtspiAccessible* object, AtspiRole role) {
  if (name == "AXRole") {
    auto s = isTextRole(role) && role != ATSPI_ROLE_PASSWORD_TEXT ? states() : AXResult<uint32_t>(0u);
    return AXValue(std::string(axRole(role, s.ok() && (*s.value & stateMultiLine))));
  }
  if (name == "AXSubrole") return subroleOf(role);
  if (name == "AXTitle" || name == "AXDescription" || name == "AXPlaceholderValue") return text(name, object, role);
  if (name == "AXValue") return value(object, role);
  if (name == "AXEnabled" || name == "AXFocused") {
    auto s = states();
    if (!s.ok()) return s.error;
    return AXValue(bool(*s.value & (name == "AXEnabled" ? stateEnabled : stateFocused)));
  }
  if (name == "AXPosition" || name == "AXSize") {
    auto e = extents();
    if (!e.ok()) return e.error;
    return geometry(name, *e.value);
  }
  if (name == "AXChildren") return children(object);
  if (name == "AXParent") return parent(object);
  if (role == ATSPI_ROLE_APPLICATION) {
    if (name == "AXWindows" || name == "AXFocusedWindow" || name == "AXMainWindow") return windows(object, name);
    if (name == "AXFrontmost") return frontmost(object);
    if (name == "AXFocusedUIElement") return focusedElement(object);
  }
  return AXError::attributeUnsupported;
}

// The names of the elements that label `object` (its labelled-by relation: the label widget of a
// form's field), joined by spaces; empty when it has none or they cannot be read.
std::string labelsOf(AtspiAccessible* object) {
  GArray* relations = atspi_accessible_get_relation_set(object, nullptr);
  if (!relations) return {};
  std::string out;
  for (guint i = 0; i < relations->len; ++i) {
    AtspiRelation* relation = g_array_index(relations, AtspiRelation*, i);
    if (atspi_relation_get_relation_type(relation) == ATSPI_RELATION_LABELLED_BY) {
      for (gint t = 0; t < atspi_relation_get_n_targets(relation); ++t) {
        GRef<AtspiAccessible> label(atspi_relation_get_target(relation, t));
        const std::string text = label ? takeText(atspi_accessible_get_name(label.get(), nullptr)) : std::string();
        if (!text.empty()) out += (out.empty() ? "" : " ") + text;
      }
    }
    g_object_unref(relation);
  }
  g_array_free(relations, TRUE);
  return out;
}

// The naming attributes: the name (a combo box's name is its chosen item, its value here; a
// field without one is named by its labels, as a Mac field by its title element), the
// description (GTK puts tooltips there) and the "placeholder-text" object attribute.
AXResult<AXValue> AtspiElement::text(std::string_view name, AtspiAccessible* object, AtspiRole role) {
  CallError call;
  std::string out;
  if (name == "AXTitle") {
    if (role == ATSPI_ROLE_COMBO_BOX) return AXError::noValue;
    out = takeText(atspi_accessible_get_name(object, call.out()));
    if (out.empty() && !call.failed() && isTextRole(role)) out = labelsOf(object);
  } else if (name == "AXDescription") {
    out = takeText(atspi_accessible_get_description(object, call.out()));
  } else {
    GHashTable* attributes = atspi_accessible_get_attributes(object, call.out());
    if (attributes) {
      if (auto* placeholder = static_cast<const char*>(g_hash_table_lookup(attributes, "placeholder-text")))
        out = placeholder;
      g_hash_table_unref(attributes);
    }
  }
  if (call.failed()) return call.ax();
  if (out.empty()) return AXError::noValue;
  return AXValue(std::move(out));
}

// The value by role: a field's text (never a password's), a toggle's checked state and a page
// tab's selected state as 1 or 0, a combo box's chosen item, a range's current number.
AXResult<AXValue> AtspiElement::value(AtspiAccessible* object, AtspiRole role) {
  CallError call;
  if (role == ATSPI_ROLE_PASSWORD_TEXT) return AXError::noValue;
  if (isTextRole(role)) {
    GRef<AtspiText> text(atspi_accessible_get_text_iface(object));
    if (!text) return AXError::attributeUnsupported;
    std::string out = takeText(atspi_text_get_text(text.get(), 0, -1, call.out()));
    if (call.failed()) return call.ax();
    return AXValue(std::move(out));
  }
  if (isToggleRole(role) || role == ATSPI_ROLE_PAGE_TAB) {
    auto s = states();
    if (!s.ok()) return s.error;
    const StateBit on = role == ATSPI_ROLE_PAGE_TAB ? stateSelected : stateChecked;  // a tab is chosen by selection
    return AXValue(AXNumber{(*s.value & on) ? 1.0 : 0.0});
  }
  if (role == ATSPI_ROLE_COMBO_BOX) {
    std::string out = takeText(atspi_accessible_get_name(object, call.out()));
    if (call.failed()) return call.ax();
    return AXValue(std::move(out));
  }
  if (isRangeRole(role)) {
    GRef<AtspiValue> range(atspi_accessible_get_value_iface(object));
    if (!range) return AXError::attributeUnsupported;
    const double current = atspi_value_get_current_value(range.get(), call.out());
    if (call.failed()) return call.ax();
    return AXValue(AXNumber{current});
  }
  return AXError::attributeUnsupported;
}

AXResult<AXValue> AtspiElement::children(AtspiAccessible* object) {
  CallError call;
  const gint count = atspi_accessible_get_child_count(object, call.out());
  if (call.failed()) return call.ax();
  std::vector<AXElementRef> out;
  out.reserve(static_cast<size_t>(std::max(0, count)));
  for (gint i = 0; i < count; ++i) out.push_back(ofChild(context_, shared_from_this(), i));
  return AXValue(std::move(out));
}

AXResult<AXValue> AtspiElement::parent(AtspiAccessible* object) {
  CallError call;
  AtspiAccessible* parent = atspi_accessible_get_parent(object, call.out());
  if (call.failed()) return call.ax();
  if (!parent) return AXError::noValue;
  return AXValue(AXElementRef(ofObject(context_, parent)));
}

std::vector<std::shared_ptr<AtspiElement>> AtspiElement::shownWindows(AtspiAccessible* app) {
  std::vector<std::shared_ptr<AtspiElement>> out;
  CallError call;
  const gint count = atspi_accessible_get_child_count(app, call.out());
  for (gint i = 0; i < count && !call.failed(); ++i) {
    AtspiAccessible* child = atspi_accessible_get_child_at_index(app, i, call.out());
    if (!child) continue;
    auto window = ofObject(context_, child);
    auto r = window->role();
    auto s = window->states();
    if (r.ok() && isWindowRole(*r.value) && s.ok() && (*s.value & stateShowing)) out.push_back(window);
  }
  return out;
}

// Of an application's windows, the one the window system stacks in front: the first of its
// on-screen windows, front to back, whose frame is that of one of `shown`. Null when none is.
std::shared_ptr<AtspiElement> AtspiElement::stackedFront(AtspiAccessible* app,
                                                          const std::vector<std::shared_ptr<AtspiElement>>& shown) {
  CallError call;
  const auto pid = static_cast<int32_t>(atspi_accessible_get_process_id(app, call.out()));
  if (call.failed()) return nullptr;
  for (const WindowInfo& info : context_->windows.onScreenWindows()) {
    if (info.pid != pid || info.layer != 0) continue;
    for (const auto& window : shown) {
      auto e = window->extents();
      if (e.ok() && e.value->shown() && std::abs(e.value->x - info.frame.x) <= 1 &&
          std::abs(e.value->y - info.frame.y) <= 1 && std::abs(e.value->w - info.frame.w) <= 1 &&
          std::abs(e.value->h - info.frame.h) <= 1)
        return window;
    }
  }
  return nullptr;
}

// An application's windows: "AXWindows" those on screen; "AXFocusedWindow" and "AXMainWindow"
// the one stacked in front (a dialog over its document, also where no window manager makes it
// the active one), else the active one (the one with the keyboard focus); "AXMainWindow" else
// the first on screen.
AXResult<AXValue> AtspiElement::windows(AtspiAccessible* object, std::string_view which) {
  std::vector<std::shared_ptr<AtspiElement>> shown = shownWindows(object);
  if (which == "AXWindows") return AXValue(std::vector<AXElementRef>(shown.begin(), shown.end()));
  if (auto front = stackedFront(object, shown)) return AXValue(AXElementRef(front));
  for (const auto& window : shown) {
    auto s = window->states();
    if (s.ok() && (*s.value & stateActive)) return AXValue(AXElementRef(window));
  }
  if (which == "AXMainWindow" && !shown.empty()) return AXValue(AXElementRef(shown.front()));
  return AXError::noValue;
}

AXResult<AXValue> AtspiElement::frontmost(AtspiAccessible* object) {
  CallError call;
  const auto pid = static_cast<int32_t>(atspi_accessible_get_process_id(object, call.out()));
  if (call.failed()) return call.ax();
  const std::optional<RunningApp> front = context_->apps.frontmost();
  return AXValue(front && front->pid == pid);
}

bool isRowRole(AtspiRole role) {
  return role == ATSPI_ROLE_TABLE_CELL || role == ATSPI_ROLE_TABLE_ROW || role == ATSPI_ROLE_LIST_ITEM ||
         role == ATSPI_ROLE_TREE_ITEM;
}

// The action that presses the element as a person's click would. "activate" presses buttons and
// links, but on a text field it stands for Enter (it would submit) and on a row or cell it opens
// the item without selecting it (a double click): fields and rows have no press, and are clicked.
std::optional<int> AtspiElement::pressIndex(AtspiAccessible* object, AtspiRole role) {
  GRef<AtspiAction> action(atspi_accessible_get_action_iface(object));
  if (!action) return std::nullopt;
  CallError call;
  const gint count = atspi_action_get_n_actions(action.get(), call.out());
  for (gint i = 0; i < count && !call.failed(); ++i) {
    const std::string name = takeText(atspi_action_get_action_name(action.get(), i, call.out()));
    if (name == "click" || name == "press" || name == "toggle" || name == "jump") return i;
    if (name == "activate" && !isTextRole(role) && !isRowRole(role)) return i;
  }
  return std::nullopt;
}

AXResult<std::vector<std::string>> AtspiElement::actionNamesNow() {
  Call call(timeout());
  AXError error = AXError::success;
  AtspiAccessible* object = resolve(error);
  if (!object) return error;
  auto r = role();
  if (!r.ok()) return r.error;
  std::vector<std::string> names;
  if (pressIndex(object, *r.value)) names.emplace_back("AXPress");
  return names;
}

// A press goes out without waiting for the application's answer, on the side connection: an
// application that runs a modal dialog's loop inside the press answers only when the dialog
// closes, and libatspi's connection, which every other request shares, would wait for it.
AXError AtspiElement::pressWithoutWaiting(AtspiAccessible* object, int index) {
  GDBusConnection* connection = sideBus();
  const AtspiObject* o = ATSPI_OBJECT(object);
  if (!connection || !o->app || !o->app->bus_name || !o->path) {
    CallError result;
    GRef<AtspiAction> iface(atspi_accessible_get_action_iface(object));
    const bool done = atspi_action_do_action(iface.get(), index, result.out());
    return result.failed() ? result.ax() : done ? AXError::success : AXError::failure;
  }
  // Without a callback the call asks for no reply.
  g_dbus_connection_call(connection, o->app->bus_name, o->path, "org.a11y.atspi.Action", "DoAction",
                         g_variant_new("(i)", index), nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, nullptr, nullptr,
                         nullptr);
  return g_dbus_connection_flush_sync(connection, nullptr, nullptr) ? AXError::success : AXError::failure;
}

AXError AtspiElement::performActionNow(std::string_view action) {
  Call call(timeout());
  forgetMemo();
  AXError error = AXError::success;
  AtspiAccessible* object = resolve(error);
  if (!object) return error;
  auto r = role();
  if (!r.ok()) return r.error;
  CallError result;
  if (action == "AXPress") {
    const std::optional<int> index = pressIndex(object, *r.value);
    if (!index) return AXError::actionUnsupported;
    return pressWithoutWaiting(object, *index);
  }
  if (action == "AXScrollToVisible") {
    GRef<AtspiComponent> component(atspi_accessible_get_component_iface(object));
    if (!component) return AXError::actionUnsupported;
    const bool done = atspi_component_scroll_to(component.get(), ATSPI_SCROLL_ANYWHERE, result.out());
    return result.failed() ? result.ax() : done ? AXError::success : AXError::failure;
  }
  return AXError::actionUnsupported;
}

AXResult<bool> AtspiElement::isSettableNow(std::string_view name) {
  Call call(timeout());
  AXError error = AXError::success;
  AtspiAccessible* object = resolve(error);
  if (!object) return error;
  auto r = role();
  auto s = states();
  if (!r.ok()) return r.error;
  if (!s.ok()) return s.error;
  if (name == "AXValue") {
    if (isRangeRole(*r.value)) return true;
    return isTextRole(*r.value) && (*s.value & stateEditable) != 0;
  }
  if (name == "AXFocused") return (*s.value & stateFocusable) != 0;
  if (name == "AXSelected") return (*s.value & stateSelectable) != 0;
  if (name == "AXFrontmost") return *r.value == ATSPI_ROLE_APPLICATION;
  return false;
}

AXError AtspiElement::setValue(AtspiAccessible* object, const AXValue& value) {
  CallError call;
  if (const auto* text = std::get_if<std::string>(&value)) {
    GRef<AtspiEditableText> editable(atspi_accessible_get_editable_text_iface(object));
    if (!editable) return AXError::attributeUnsupported;
    const bool done = atspi_editable_text_set_text_contents(editable.get(), text->c_str(), call.out());
    return call.failed() ? call.ax() : done ? AXError::success : AXError::failure;
  }
  if (const auto* number = std::get_if<AXNumber>(&value)) {
    GRef<AtspiValue> range(atspi_accessible_get_value_iface(object));
    if (!range) return AXError::attributeUnsupported;
    const bool done = atspi_value_set_current_value(range.get(), number->value, call.out());
    return call.failed() ? call.ax() : done ? AXError::success : AXError::failure;
  }
  return AXError::illegalArgument;
}

// Selecting an item asks its parent's Selection to pick it (a list row); a combo box's items lie
// in a menu under it, and it is the combo box that picks them.
AXError AtspiElement::select(AtspiAccessible* object) {
  CallError call;
  const gint index = atspi_accessible_get_index_in_parent(object, call.out());
  if (call.failed()) return call.ax();
  GRef<AtspiAccessible> chooser(atspi_accessible_get_parent(object, call.out()));
  if (!chooser) return call.failed() ? call.ax() : AXError::failure;
  if (atspi_accessible_get_role(chooser.get(), nullptr) == ATSPI_ROLE_MENU) {
    GRef<AtspiAccessible> above(atspi_accessible_get_parent(chooser.get(), nullptr));
    if (above && atspi_accessible_get_role(above.get(), nullptr) == ATSPI_ROLE_COMBO_BOX) chooser = std::move(above);
  }
  GRef<AtspiSelection> selection(atspi_accessible_get_selection_iface(chooser.get()));
  if (!selection) return AXError::attributeUnsupported;
  const bool done = atspi_selection_select_child(selection.get(), index, call.out());
  return call.failed() ? call.ax() : done ? AXError::success : AXError::failure;
}

AXError AtspiElement::setAttributeNow(std::string_view name, const AXValue& value) {
  const bool* flag = std::get_if<bool>(&value);
  if (name == "AXFrontmost") {
    if (!flag || !*flag) return AXError::illegalArgument;
    int32_t pid = 0;
    {
      Call call(timeout());
      AXError error = AXError::success;
      AtspiAccessible* object = resolve(error);
      if (!object) return error;
      CallError pidCall;
      pid = static_cast<int32_t>(atspi_accessible_get_process_id(object, pidCall.out()));
      if (pidCall.failed()) return pidCall.ax();
    }
    return context_->apps.activate(pid) ? AXError::success : AXError::failure;
  }
  Call call(timeout());
  forgetMemo();
  AXError error = AXError::success;
  AtspiAccessible* object = resolve(error);
  if (!object) return error;
  if (name == "AXValue") return setValue(object, value);
  if ((name == "AXFocused" || name == "AXSelected") && (!flag || !*flag)) return AXError::illegalArgument;
  if (name == "AXSelected") return select(object);
  if (name == "AXFocused") {
    GRef<AtspiComponent> component(atspi_accessible_get_component_iface(object));
    if (!component) return AXError::attributeUnsupported;
    CallError focus;
    const bool done = atspi_component_grab_focus(component.get(), focus.out());
    return focus.failed() ? focus.ax() : done ? AXError::success : AXError::failure;
  }
  return AXError::attributeUnsupported;
}

// Asks for the child at the point one level at a time, down to the deepest element.
std::shared_ptr<AtspiElement> AtspiElement::descend(std::shared_ptr<AtspiElement> from, float x, float y) {
  for (int depth = 0; depth < maxHitDepth; ++depth) {
    AXError error = AXError::success;
    AtspiAccessible* object = from->resolve(error);
    GRef<AtspiComponent> component(object ? atspi_accessible_get_component_iface(object) : nullptr);
    if (!component) break;
    CallError call;
    AtspiAccessible* child = atspi_component_get_accessible_at_point(
        component.get(), static_cast<gint>(x), static_cast<gint>(y), ATSPI_COORD_TYPE_SCREEN, call.out());
    if (!child || child == object) {
      if (child) g_object_unref(child);
      break;
    }
    from = ofObject(context_, child);
  }
  return from;
}

AXResult<AXElementRef> AtspiElement::elementAtPositionNow(float x, float y) {
  Call call(timeout());
  AXError error = AXError::success;
  AtspiAccessible* object = resolve(error);
  if (!object) return error;
  auto r = role();
  if (!r.ok()) return r.error;
  if (*r.value != ATSPI_ROLE_APPLICATION) return AXElementRef(descend(shared_from_this(), x, y));
  std::vector<std::shared_ptr<AtspiElement>> windows = shownWindows(object);
  // The active window first: it is the one in front.
  std::stable_partition(windows.begin(), windows.end(), [](const std::shared_ptr<AtspiElement>& w) {
    auto s = w->states();
    return s.ok() && (*s.value & stateActive);
  });
  for (const auto& window : windows) {
    auto e = window->extents();
    if (e.ok() && e.value->contains(x, y)) return AXElementRef(descend(window, x, y));
  }
  return AXError::noValue;
}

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

constexpr const char* accessibleIface = "org.a11y.atspi.Accessible";
constexpr const char* propertiesIface = "org.freedesktop.DBus.Properties";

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

AXResult<std::string> fetchedText(const Fetched& node, const char* key);

// Reads a subtree at once over the side connection: level by level, each level's calls sent
// together (its objects' roles, states, properties and extents; then their texts or values and
// their children's references), so that a tree costs two round trips a level, not several a
// node. It answers what the one-by-one reads answer.
class TreeFetch {
 public:
  TreeFetch(AtspiElement& root, const AXTreeQuery& query, GDBusConnection* connection, Duration timeout)
      : root_(root), query_(query), pipeline_(connection, timeout) {}

  // Whether every attribute asked is one this reads.
  static bool answers(const AXTreeQuery& query);
  // The tree; null when the application did not answer in time.
  std::optional<AXTreeNode> run(const std::string& bus, const std::string& path);

 private:
  void askFacts(const std::vector<size_t>& level);
  std::vector<size_t> askChildren(const std::vector<size_t>& level);
  void askEach(Fetched& parent);
  bool askLabels(Fetched& node);
  bool spread(const Fetched& parent);
  void choose(size_t at, int64_t& position, std::vector<std::pair<size_t, int>>& wanted);
  bool timedOut(const std::vector<size_t>& level) const;
  std::vector<size_t> reached(std::vector<size_t> level);
  AXTreeNode build(size_t at, std::shared_ptr<AtspiElement> element, int& budget);
  AXResult<AXValue> valueOf(std::string_view name, const Fetched& node) const;


  AtspiElement& root_;
  const AXTreeQuery& query_;
  Pipeline pipeline_;
  std::deque<Fetched> nodes_;  // a deque: replies stay put while calls are in flight
  bool stalled_ = false;
};

bool TreeFetch::answers(const AXTreeQuery& query) {
  static constexpr std::array<std::string_view, 12> known{
      "AXRole",  "AXSubrole", "AXTitle",   "AXDescription", "AXLabel",    "AXPlaceholderValue",
      "AXHelp",  "AXValue",   "AXEnabled", "AXFocused",     "AXPosition", "AXSize"};
  auto isKnown = [](std::string_view name) { return std::find(known.begin(), known.end(), name) != known.end(); };
  return std::all_of(query.attributes.begin(), query.attributes.end(), isKnown) &&
         std::all_of(query.firstOf.begin(), query.firstOf.end(), isKnown);
}

std::optional<AXTreeNode> TreeFetch::run(const std::string& bus, const std::string& path) {
  Fetched& root = nodes_.emplace_back();
  root.bus = bus;
  root.path = path;
  std::vector<size_t> level{0};
  while (!level.empty() && !stalled_) {
    askFacts(level);
    stalled_ = timedOut(level);
    if (stalled_) break;
    std::vector<size_t> next = askChildren(level);
    stalled_ = timedOut(level) || timedOut(next);
    level = reached(std::move(next));
  }
  if (stalled_) {
    batchStalls().mark(bus);
    return std::nullopt;
  }
  int budget = query_.budget;
  return build(0, root_.shared_from_this(), budget);
}

void TreeFetch::askFacts(const std::vector<size_t>& level) {
  for (size_t at : level) {
    Fetched& node = nodes_[at];
    pipeline_.call(node.bus, node.path, accessibleIface, "GetRole", nullptr, node.role);
    pipeline_.call(node.bus, node.path, accessibleIface, "GetState", nullptr, node.state);
    pipeline_.call(node.bus, node.path, propertiesIface, "GetAll", g_variant_new("(s)", accessibleIface),
                   node.properties);
    pipeline_.call(node.bus, node.path, "org.a11y.atspi.Component", "GetExtents",
                   g_variant_new("(u)", guint32(ATSPI_COORD_TYPE_SCREEN)), node.extents);
  }
  pipeline_.wait();
}


bool TreeFetch::timedOut(const std::vector<size_t>& level) const {
  return std::any_of(level.begin(), level.end(), [&](size_t at) {
    const Fetched& n = nodes_[at];
    const std::array<const Reply*, 8> replies{&n.ref,     &n.role,    &n.state, &n.properties,
                                              &n.extents, &n.content, &n.list,  &n.relations};
    const auto late = [](const Reply* r) { return r->asked && r->error == AXError::cannotComplete; };
    return std::any_of(replies.begin(), replies.end(), late) ||
           std::any_of(n.labels.begin(), n.labels.end(), [&](const Reply& r) { return late(&r); });
  });
}

// Texts and values by role, and the children's references: those that may fall within the
// budget, counting every child not yet listed as one element.
std::vector<size_t> TreeFetch::askChildren(const std::vector<size_t>& level) {
  for (size_t at : level) {
    Fetched& node = nodes_[at];
    const std::optional<AtspiRole> role = node.atspiRole();
    if (!role) continue;
    if (isTextRole(*role)) {
      if (*role != ATSPI_ROLE_PASSWORD_TEXT)
        pipeline_.call(node.bus, node.path, "org.a11y.atspi.Text", "GetText", g_variant_new("(ii)", 0, -1),
                       node.content);
      AXResult<std::string> name = fetchedText(node, "Name");
      if (name.ok() && name.value->empty())
        pipeline_.call(node.bus, node.path, accessibleIface, "GetRelationSet", nullptr, node.relations);
    } else if (isRangeRole(*role))
      pipeline_.call(node.bus, node.path, propertiesIface, "Get",
                     g_variant_new("(ss)", "org.a11y.atspi.Value", "CurrentValue"), node.content);
  }
  int64_t position = 0;
  std::vector<std::pair<size_t, int>> wanted;
  choose(0, position, wanted);
  std::vector<size_t> next;
  for (const auto& [at, count] : wanted) {
    if (count == 0) continue;
    for (int i = 0; i < count; ++i) {
      next.push_back(nodes_.size());
      nodes_.emplace_back().depth = nodes_[at].depth + 1;
      nodes_[at].children.push_back(next.back());
    }
    // All the references in one reply, unless most of them would go unused (a long list whose
    // rows are made as they are asked for).
    Fetched& parent = nodes_[at];
    if (parent.childCount().value_or(0) <= std::max(2 * count, 64))
      pipeline_.call(parent.bus, parent.path, accessibleIface, "GetChildren", nullptr, parent.list);
    else
      askEach(parent);
  }
  for (size_t at : level) nodes_[at].listed = true;
  pipeline_.wait();
  bool again = false;
  for (size_t at : level) again = askLabels(nodes_[at]) || again;
  for (const auto& [at, count] : wanted) {
    const Reply& list = nodes_[at].list;
    if (count > 0 && list.asked && list.error != AXError::cannotComplete && !spread(nodes_[at])) {
      askEach(nodes_[at]);
      again = true;
    }
  }
  if (again) pipeline_.wait();
  return next;
}

void TreeFetch::askEach(Fetched& parent) {
  for (size_t i = 0; i < parent.children.size(); ++i)
    pipeline_.call(parent.bus, parent.path, accessibleIface, "GetChildAtIndex",
                   g_variant_new("(i)", static_cast<gint32>(i)), nodes_[parent.children[i]].ref);
}

// Asks the names of the elements that label a nameless field; false when it has none.
bool TreeFetch::askLabels(Fetched& node) {
  GVariant* body = node.relations.body("(a(ua(so)))");
  if (!body) return false;
  VariantRef relations(g_variant_get_child_value(body, 0));
  bool asked = false;
  for (gsize i = 0; i < g_variant_n_children(relations.get()); ++i) {
    guint32 type = 0;
    GVariant* targets = nullptr;
    g_variant_get_child(relations.get(), i, "(u@a(so))", &type, &targets);
    VariantRef owned(targets);
    if (type != ATSPI_RELATION_LABELLED_BY) continue;
    for (gsize t = 0; t < g_variant_n_children(targets); ++t) {
      const gchar* bus = nullptr;
      const gchar* path = nullptr;
      g_variant_get_child(targets, t, "(&s&o)", &bus, &path);
      pipeline_.call(bus, path, propertiesIface, "Get", g_variant_new("(ss)", accessibleIface, "Name"),
                     node.labels.emplace_back());
      asked = true;
    }
  }
  return asked;
}

// Hands the references of a list of all children to the children asked for; false when the list
// did not come or is shorter.
bool TreeFetch::spread(const Fetched& parent) {
  GVariant* body = parent.list.body("(a(so))");
  if (!body) return false;
  VariantRef refs(g_variant_get_child_value(body, 0));
  if (g_variant_n_children(refs.get()) < parent.children.size()) return false;
  for (size_t i = 0; i < parent.children.size(); ++i) {
    Fetched& child = nodes_[parent.children[i]];
    const gchar* bus = nullptr;
    const gchar* path = nullptr;
    g_variant_get_child(refs.get(), i, "(&s&o)", &bus, &path);
    child.bus = bus;
    child.path = path;
  }
  return true;
}

// Preorder positions over what is known, each child not yet listed counted as one element: a
// lower bound of where each element falls, so that every child asked for may fall within the
// budget and none that will is missed.
void TreeFetch::choose(size_t at, int64_t& position, std::vector<std::pair<size_t, int>>& wanted) {
  const int64_t here = position++;
  const Fetched& node = nodes_[at];
  const std::optional<int> count = node.atspiRole() ? node.childCount() : std::nullopt;
  if (node.listed) {
    for (size_t child : node.children) choose(child, position, wanted);
    position += count.value_or(0) - static_cast<int64_t>(node.children.size());
    return;
  }
  if (!count || node.depth >= query_.maxDepth) return;
  wanted.emplace_back(at, static_cast<int>(std::clamp<int64_t>(query_.budget - (here + 1), 0, *count)));
  position += *count;
}

// The children whose references came, with their bus names and paths; the others keep why not.
std::vector<size_t> TreeFetch::reached(std::vector<size_t> level) {
  std::erase_if(level, [&](size_t at) {
    Fetched& node = nodes_[at];
    if (!node.path.empty()) {  // from its parent's list
      if (node.path != ATSPI_DBUS_PATH_NULL) return false;
      node.reached = AXError::invalidElement;
      return true;
    }
    GVariant* body = node.ref.body("((so))");
    if (!body) {
      node.reached = node.ref.ok() ? AXError::failure : node.ref.error;
      return true;
    }
    const gchar* bus = nullptr;
    const gchar* path = nullptr;
    g_variant_get(body, "((&s&o))", &bus, &path);
    if (std::string_view(path) == ATSPI_DBUS_PATH_NULL) {
      node.reached = AXError::invalidElement;
      return true;
    }
    node.bus = bus;
    node.path = path;
    return false;
  });
  return level;
}

// The tree the one-by-one reads would give: depth first, within the budget and the depth.
AXTreeNode TreeFetch::build(size_t at, std::shared_ptr<AtspiElement> element, int& budget) {
  --budget;
  const Fetched& node = nodes_[at];
  AXTreeNode out;
  out.values.reserve(query_.attributes.size());
  const bool secure = node.atspiRole() == ATSPI_ROLE_PASSWORD_TEXT;
  for (std::string_view name : query_.attributes) {
    const bool secret = secure && std::find(query_.notOfSecure.begin(), query_.notOfSecure.end(), name) !=
                                      query_.notOfSecure.end();
    out.values.push_back(secret ? AXResult<AXValue>(AXError::noValue) : valueOf(name, node));
  }
  for (std::string_view name : query_.firstOf) {
    AXResult<AXValue> result = valueOf(name, node);
    if (result.ok() && isNaming(*result.value)) {
      out.first = std::move(*result.value);
      break;
    }
  }
  const std::optional<int> count = node.atspiRole() ? node.childCount() : std::nullopt;
  if (count && node.depth < query_.maxDepth && budget >= 1) {
    out.children.reserve(std::min(*count, budget));
    // Every child that falls within the budget was asked for (see choose).
    const int asked = static_cast<int>(node.children.size());
    for (int i = 0; i < std::min(*count, asked) && budget > 0; ++i) {
      auto child = AtspiElement::ofChild(root_.context_, element, i);
      if (auto role = nodes_[node.children[i]].atspiRole()) child->role_ = *role;
      if (const std::string& path = nodes_[node.children[i]].path; !path.empty()) child->learnPath(path);
      out.children.push_back(build(node.children[i], std::move(child), budget));
    }
  }
  out.element = std::move(element);
  return out;
}

AXResult<uint32_t> fetchedStates(const Fetched& node) {
  GVariant* body = node.state.body("(au)");
  if (!body) return AXError::invalidElement;  // as libatspi's answer when the states cannot be read
  VariantRef words(g_variant_get_child_value(body, 0));
  gsize count = 0;
  const auto* word = static_cast<const guint32*>(g_variant_get_fixed_array(words.get(), &count, sizeof(guint32)));
  const uint32_t bits = stateBits([&](AtspiStateType state) {
    const size_t at = static_cast<size_t>(state) / 32;
    return at < count && ((word[at] >> (static_cast<unsigned>(state) % 32)) & 1u) != 0;
  });
  if (bits & stateDefunct) return AXError::invalidElement;
  return bits;
}

AXResult<Extents> fetchedExtents(const Fetched& node) {
  if (node.extents.unsupported) return AXError::attributeUnsupported;
  if (!node.extents.ok()) return node.extents.error;
  GVariant* body = node.extents.body("((iiii))");
  if (!body) return AXError::failure;
  Extents e;
  g_variant_get(body, "((iiii))", &e.x, &e.y, &e.w, &e.h);
  return e;
}

// A property of the object's accessible properties ("Name", "Description") or, for
// "placeholder-text", of its object attributes.
AXResult<std::string> fetchedText(const Fetched& node, const char* key) {
  GVariant* body = node.properties.body("(a{sv})");
  if (!body) return node.properties.ok() ? AXError::failure : node.properties.error;
  VariantRef dict(g_variant_get_child_value(body, 0));
  const gchar* text = nullptr;
  if (std::string_view(key) != "placeholder-text") {
    if (!g_variant_lookup(dict.get(), key, "&s", &text)) return AXError::failure;
    return std::string(text);
  }
  VariantRef attributes(g_variant_lookup_value(dict.get(), "Attributes", G_VARIANT_TYPE("a{ss}")));
  if (!attributes) return AXError::failure;
  if (!g_variant_lookup(attributes.get(), key, "&s", &text)) return std::string();
  return std::string(text);
}

// The names of the elements that label a field, as labelsOf gives them.
std::string fetchedLabels(const Fetched& node) {
  std::string out;
  for (const Reply& label : node.labels) {
    VariantRef inner(label.body("(v)") ? g_variant_get_child_value(label.value, 0) : nullptr);
    VariantRef name(inner ? g_variant_get_variant(inner.get()) : nullptr);
    if (!name || !g_variant_is_of_type(name.get(), G_VARIANT_TYPE_STRING)) continue;
    const gchar* text = g_variant_get_string(name.get(), nullptr);
    if (*text) out += (out.empty() ? "" : " ") + std::string(text);
  }
  return out;
}

AXResult<AXValue> fetchedNaming(std::string_view name, const Fetched& node, AtspiRole role) {
  if (name == "AXTitle" && role == ATSPI_ROLE_COMBO_BOX) return AXError::noValue;
  const char* key = name == "AXTitle" ? "Name" : name == "AXDescription" ? "Description" : "placeholder-text";
  AXResult<std::string> text = fetchedText(node, key);
  if (!text.ok()) return text.error;
  if (text.value->empty() && name == "AXTitle") text.value = fetchedLabels(node);
  if (text.value->empty()) return AXError::noValue;
  return AXValue(std::move(*text.value));
}

// The value by role, as AtspiElement::value reads it.
AXResult<AXValue> fetchedValue(const Fetched& node, AtspiRole role) {
  if (role == ATSPI_ROLE_PASSWORD_TEXT) return AXError::noValue;
  const bool range = isRangeRole(role);
  if (isTextRole(role) || range) {
    if (node.content.unsupported) return AXError::attributeUnsupported;
    if (!node.content.ok()) return node.content.error;
    if (GVariant* body = node.content.body("(s)"); body && !range) {
      const gchar* text = nullptr;
      g_variant_get(body, "(&s)", &text);
      return AXValue(std::string(text));
    }
    VariantRef inner(node.content.body("(v)") ? g_variant_get_child_value(node.content.value, 0) : nullptr);
    VariantRef number(inner ? g_variant_get_variant(inner.get()) : nullptr);
    if (!range || !number || !g_variant_is_of_type(number.get(), G_VARIANT_TYPE_DOUBLE)) return AXError::failure;
    return AXValue(AXNumber{g_variant_get_double(number.get())});
  }
  if (isToggleRole(role) || role == ATSPI_ROLE_PAGE_TAB) {
    AXResult<uint32_t> states = fetchedStates(node);
    if (!states.ok()) return states.error;
    const StateBit on = role == ATSPI_ROLE_PAGE_TAB ? stateSelected : stateChecked;
    return AXValue(AXNumber{(*states.value & on) ? 1.0 : 0.0});
  }
  if (role == ATSPI_ROLE_COMBO_BOX) {
    AXResult<std::string> name = fetchedText(node, "Name");
    if (!name.ok()) return name.error;
    return AXValue(std::move(*name.value));
  }
  return AXError::attributeUnsupported;
}

AXResult<AXValue> TreeFetch::valueOf(std::string_view name, const Fetched& node) const {
  if (node.reached != AXError::success) return node.reached;
  const std::optional<AtspiRole> role = node.atspiRole();
  if (!role) return node.role.ok() ? AXError::failure : node.role.error;
  if (name == "AXRole") {
    AXResult<uint32_t> states =
        isTextRole(*role) && *role != ATSPI_ROLE_PASSWORD_TEXT ? fetchedStates(node) : AXResult<uint32_t>(0u);
    return AXValue(std::string(axRole(*role, states.ok() && (*states.value & stateMultiLine))));
  }
  if (name == "AXSubrole") return subroleOf(*role);
  if (name == "AXTitle" || name == "AXDescription" || name == "AXPlaceholderValue")
    return fetchedNaming(name, node, *role);
  if (name == "AXValue") return fetchedValue(node, *role);
  if (name == "AXEnabled" || name == "AXFocused") {
    AXResult<uint32_t> states = fetchedStates(node);
    if (!states.ok()) return states.error;
    return AXValue(bool(*states.value & (name == "AXEnabled" ? stateEnabled : stateFocused)));
  }
  if (name == "AXPosition" || name == "AXSize") {
    AXResult<Extents> extents = fetchedExtents(node);
    if (!extents.ok()) return extents.error;
    return geometry(name, *extents.value);
  }
  return AXError::attributeUnsupported;
}

// The text fields below an object, found by asking each element its role, states and children
// only, a level at a time with all of a level's calls sent at once; what lies inside an element
// that manages its descendants (a table's cells, made as they are asked for) is skipped.
class FieldSweep {
 public:
  FieldSweep(GDBusConnection* connection, Duration timeout) : pipeline_(connection, timeout) {}

  // The paths of the fields below `path` on `bus`, at most `limit` elements asked; false in
  // `answered` when the application did not answer every call in time, in `whole` when the limit
  // left some out.
  std::vector<std::string> run(const std::string& bus, const std::string& path, int limit, bool& answered,
                               bool& whole) {
    std::vector<std::string> found;
    auto level = std::make_unique<std::deque<Visit>>();
    level->emplace_back().path = path;
    int asked = 1;
    answered = true;
    whole = true;
    while (!level->empty() && answered) {
      for (Visit& v : *level) {
        pipeline_.call(bus, v.path, accessibleIface, "GetRole", nullptr, v.role);
        pipeline_.call(bus, v.path, accessibleIface, "GetState", nullptr, v.state);
        pipeline_.call(bus, v.path, accessibleIface, "GetChildren", nullptr, v.children);
      }
      pipeline_.wait();
      auto next = std::make_unique<std::deque<Visit>>();
      for (const Visit& v : *level) {
        answered = answered && v.role.error != AXError::cannotComplete && v.children.error != AXError::cannotComplete;
        guint32 role = 0;
        if (GVariant* body = v.role.body("(u)"); body && v.path != path) {
          g_variant_get(body, "(u)", &role);
          if (isTextRole(static_cast<AtspiRole>(role))) found.push_back(v.path);
        }
        if (!managesDescendants(v.state)) whole = enqueue(v.children, bus, *next, asked, limit) && whole;
      }
      level = std::move(next);
    }
    return found;
  }

 private:
  struct Visit {
    std::string path;
    Reply role, state, children;
  };

  static bool managesDescendants(const Reply& state) {
    GVariant* body = state.body("(au)");
    if (!body) return false;
    VariantRef words(g_variant_get_child_value(body, 0));
    gsize count = 0;
    const auto* word = static_cast<const guint32*>(g_variant_get_fixed_array(words.get(), &count, sizeof(guint32)));
    const auto bit = static_cast<unsigned>(ATSPI_STATE_MANAGES_DESCENDANTS);
    return bit / 32 < count && ((word[bit / 32] >> (bit % 32)) & 1u) != 0;
  }

  // The children in the application's own bus, while fewer than `limit` were asked; false when
  // the limit left some out.
  static bool enqueue(const Reply& children, const std::string& bus, std::deque<Visit>& next, int& asked, int limit) {
    GVariant* body = children.body("(a(so))");
    if (!body) return true;
    VariantRef refs(g_variant_get_child_value(body, 0));
    for (gsize i = 0; i < g_variant_n_children(refs.get()); ++i) {
      const gchar* childBus = nullptr;
      const gchar* childPath = nullptr;
      g_variant_get_child(refs.get(), i, "(&s&o)", &childBus, &childPath);
      if (bus != childBus || std::string_view(childPath) == ATSPI_DBUS_PATH_NULL) continue;
      if (asked >= limit) return false;
      next.emplace_back().path = childPath;
      ++asked;
    }
    return true;
  }

  Pipeline pipeline_;
};

std::optional<AXFieldSearch> AtspiElement::fieldsBelow(int limit) {
  GDBusConnection* connection = sideBus();
  const auto at = address();
  if (!connection || !at) return std::nullopt;
  if (stalls().refuses(at->first, timeout())) return AXFieldSearch{{}, false};
  bool answered = true;
  bool whole = true;
  const std::vector<std::string> paths =
      FieldSweep(connection, timeout()).run(at->first, at->second, limit, answered, whole);
  if (!answered) stalls().mark(at->first);
  AXFieldSearch out{{}, answered && whole};
  Call call(timeout());
  AXError error = AXError::success;
  AtspiAccessible* object = resolve(error);
  if (!object || !ATSPI_OBJECT(object)->app) return AXFieldSearch{{}, false};
  for (const std::string& path : paths)
    out.fields.push_back(ofObject(context_, _atspi_accessible_new(ATSPI_OBJECT(object)->app, path.c_str())));
  return out;
}

// An application's focused element, as its focus events told.
AXResult<AXValue> AtspiElement::focusedElement(AtspiAccessible* object) {
  const AtspiObject* o = ATSPI_OBJECT(object);
  if (!o->app || !o->app->bus_name) return AXError::noValue;
  const std::optional<std::string> path = focusedPath(o->app->bus_name);
  if (!path) return AXError::noValue;
  return AXValue(AXElementRef(ofObject(context_, _atspi_accessible_new(o->app, path->c_str()))));
}

std::optional<AXTreeNode> AtspiElement::readSubtree(const AXTreeQuery& query) {
  GDBusConnection* connection = sideBus();
  if (!connection || !TreeFetch::answers(query)) return std::nullopt;
  std::string bus, path;
  {
    Call call(timeout());
    AXError error = AXError::success;
    AtspiAccessible* object = resolve(error);
    const AtspiObject* o = object ? ATSPI_OBJECT(object) : nullptr;
    if (!o || !o->app || !o->app->bus_name || !o->path) return std::nullopt;  // one by one answers why
    bus = o->app->bus_name;
    path = o->path;
  }
  // One by one fails at once too where the application stopped answering, and answers from
  // libatspi's own copies where it answers nothing else.
  if (stalls().refuses(bus, timeout()) || batchStalls().refuses(bus, timeout())) return std::nullopt;
  TreeFetch fetch(*this, query, connection, timeout());
  return fetch.run(bus, path);
}

// Applications' change notices, counted by bus name: AT-SPI object and window events, which an
// application sends only once the registry was asked for them. They are counted as they arrive,
// by a filter on the side connection's own thread, so nothing piles up between counts.
class ChangeWatch {
 public:
  // Has every application tell its focus changes from now on; false while the bus cannot be
  // reached (a later call tries again).
  bool followFocus() {
    GDBusConnection* connection = sideBus();
    if (!connection) return false;
    {
      std::lock_guard lock(mutex_);
      if (followingFocus_) return true;
      filterOn(connection);
    }
    const bool done =
        callSync(connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "AddMatch",
                 g_variant_new("(s)", "type='signal',interface='org.a11y.atspi.Event.Object',member='StateChanged',"
                                      "arg0='focused'")) &&
        callSync(connection, "org.a11y.atspi.Registry", "/org/a11y/atspi/registry", "org.a11y.atspi.Registry",
                 "RegisterEvent",
                 g_variant_new("(s@ass)", "object:state-changed:focused", g_variant_new_strv(nullptr, 0), ""));
    std::lock_guard lock(mutex_);
    followingFocus_ = done;
    return done;
  }

  // The path of the object that last told it gained the focus in the application on `bus`, while
  // it has not told it lost it; null when none did since focus changes are followed.
  std::optional<std::string> focused(const std::string& bus) {
    std::lock_guard lock(mutex_);
    auto it = focused_.find(bus);
    if (it == focused_.end()) return std::nullopt;
    return it->second;
  }

  // The notices the application on `bus` sent since it was asked for them. The first call asks,
  // and waits until the application has surely heard; null when it cannot be asked or does not
  // answer in time.
  std::optional<uint64_t> count(const std::string& bus) {
    GDBusConnection* connection = sideBus();
    if (!connection) return std::nullopt;
    std::unique_lock lock(mutex_);
    filterOn(connection);
    auto asked = asked_.find(bus);
    if (asked == asked_.end()) {
      // Not under the lock: the filter runs on the thread that brings the replies.
      lock.unlock();
      if (!ask(connection, bus)) return std::nullopt;
      // The registry tells the application of the new listener by a signal of its own; by then
      // it has long had it.
      std::this_thread::sleep_for(trustAfter);
      lock.lock();
      asked = asked_.try_emplace(bus, 0).first;
    }
    lock.unlock();
    // A notice still on its way would be missed: those the application sent before it answers a
    // ping come in, and are counted, ahead of the answer, so the count read after it holds every
    // change made before this call.
    if (stalls().refuses(bus, pingLimit) || countStalls().refuses(bus, pingLimit)) return std::nullopt;
    if (!answersPing(bus, pingLimit)) {
      countStalls().mark(bus);
      return std::nullopt;
    }
    lock.lock();
    return asked->second;  // entries stay where they are for the life of the process
  }

 private:
  static constexpr auto trustAfter = std::chrono::milliseconds(500);
  // How long an application may take to answer the ping that brings its notices in; one that
  // takes longer leaves its count unknown, which costs only what reading costs.
  static constexpr Duration pingLimit = std::chrono::milliseconds(250);
  static constexpr std::array<const char*, 2> interfaces{"org.a11y.atspi.Event.Object",
                                                         "org.a11y.atspi.Event.Window"};

  // Has the bus route the application's events here, and asks the registry that it send them.
  static bool ask(GDBusConnection* connection, const std::string& bus) {
    for (const char* iface : interfaces) {
      const std::string rule = "type='signal',sender='" + bus + "',interface='" + iface + "'";
      if (!callSync(connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "AddMatch",
                    g_variant_new("(s)", rule.c_str())))
        return false;
    }
    for (const char* events : {"object:", "window:"}) {
      if (!callSync(connection, "org.a11y.atspi.Registry", "/org/a11y/atspi/registry", "org.a11y.atspi.Registry",
                    "RegisterEvent", g_variant_new("(s@ass)", events, g_variant_new_strv(nullptr, 0), bus.c_str())))
        return false;
    }
    return true;
  }

  // Under the lock.
  void filterOn(GDBusConnection* connection) {
    if (filtering_) return;
    g_dbus_connection_add_filter(connection, &ChangeWatch::filter, this, nullptr);
    filtering_ = true;
  }

  static bool callSync(GDBusConnection* connection, const char* bus, const char* path, const char* iface,
                       const char* method, GVariant* args) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(connection, bus, path, iface, method, args, nullptr,
                                                  G_DBUS_CALL_FLAGS_NO_AUTO_START, 2000, nullptr, &error);
    g_clear_error(&error);
    if (reply) g_variant_unref(reply);
    return reply != nullptr;
  }

  // Every message that comes in, on the connection's thread; lets all of them through.
  static GDBusMessage* filter(GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer data) {
    if (!incoming || g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_SIGNAL) return message;
    const char* iface = g_dbus_message_get_interface(message);
    const char* sender = g_dbus_message_get_sender(message);
    if (!iface || !sender ||
        std::none_of(interfaces.begin(), interfaces.end(), [&](const char* i) { return std::strcmp(i, iface) == 0; }))
      return message;
    auto* self = static_cast<ChangeWatch*>(data);
    std::lock_guard lock(self->mutex_);
    if (auto asked = self->asked_.find(std::string_view(sender)); asked != self->asked_.end()) ++asked->second;
    self->noteFocus(sender, message);
    return message;
  }

  // A "focused" state change: the object that gained the focus, or lost it. Under the lock.
  void noteFocus(const char* sender, GDBusMessage* message) {
    GVariant* body = g_dbus_message_get_body(message);
    const char* path = g_dbus_message_get_path(message);
    const char* member = g_dbus_message_get_member(message);
    if (!body || !path || !member || std::strcmp(member, "StateChanged") != 0 ||
        !g_variant_is_of_type(body, G_VARIANT_TYPE("(siiva{sv})")))
      return;
    const gchar* state = nullptr;
    gint32 on = 0;
    g_variant_get_child(body, 0, "&s", &state);
    g_variant_get_child(body, 1, "i", &on);
    if (std::strcmp(state, "focused") != 0) return;
    if (on) {
      focused_[sender] = path;
    } else if (auto it = focused_.find(std::string_view(sender)); it != focused_.end() && it->second == path) {
      focused_.erase(it);
    }
  }

  std::mutex mutex_;
  bool filtering_ = false;  // the filter stays for the life of the process
  bool followingFocus_ = false;
  std::map<std::string, uint64_t, std::less<>> asked_;  // notices counted by bus name
  std::map<std::string, std::string, std::less<>> focused_;  // bus name to the focused object's path
};

ChangeWatch& changeWatch() {
  static ChangeWatch* watch = new ChangeWatch();  // used by any thread until the process ends
  return *watch;
}

std::optional<std::string> focusedPath(const std::string& bus) { return changeWatch().focused(bus); }

// The process that owns a bus name, as the bus tells; null when it cannot.
std::optional<int32_t> ownerOf(GDBusConnection* connection, const std::string& bus) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(connection, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "GetConnectionUnixProcessID",
                                                g_variant_new("(s)", bus.c_str()), G_VARIANT_TYPE("(u)"),
                                                G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, &error);
  g_clear_error(&error);
  if (!reply) return std::nullopt;
  guint32 pid = 0;
  g_variant_get(reply, "(u)", &pid);
  g_variant_unref(reply);
  return static_cast<int32_t>(pid);
}

class AtspiAccessibility final : public Accessibility {
 public:
  AtspiAccessibility(RunningApps& apps, WindowList& windows) : context_(std::make_shared<Context>(apps, windows)) {}
  // From the first application asked for on, every application's focus is followed, so that an
  // element outside the trees read (a table's cell editor) is found as the focused one. Not
  // before: making the desktop does not reach for the bus.
  AXElementRef application(int32_t pid) override {
    (void)changeWatch().followFocus();  // tried again while the bus cannot be reached
    return AtspiElement::ofApplication(context_, pid);
  }

  std::optional<uint64_t> changeCount(int32_t pid) override {
    const std::string bus = busOf(pid);
    if (bus.empty()) return std::nullopt;
    return changeWatch().count(bus);
  }

 private:
  // The bus name of the application of `pid`, kept while the bus says the process owns it (a
  // process that ended leaves its name to nobody); empty when it has none.
  std::string busOf(int32_t pid) {
    GDBusConnection* connection = sideBus();
    if (!connection) return {};
    std::lock_guard lock(busesMutex_);
    if (auto known = buses_.find(pid); known != buses_.end()) {
      if (ownerOf(connection, known->second) == pid) return known->second;
      buses_.erase(known);
    }
    std::string bus = AtspiElement::busOfApplication(context_, pid);
    if (!bus.empty()) buses_[pid] = bus;
    return bus;
  }

  std::shared_ptr<Context> context_;
  std::mutex busesMutex_;
  std::map<int32_t, std::string> buses_;
};

}  // namespace

// Recursive: an element dropped while a call runs (a hit-test's step) unrefs its object under it.
std::recursive_mutex& atspiLane() {
  static std::recursive_mutex mutex;
  return mutex;
}

bool atspiReachable() {
  std::lock_guard lock(lane());
  return connectedLocked();
}

std::unique_ptr<Accessibility> makeAtspiAccessibility(RunningApps& apps, WindowList& windows) {
  return std::make_unique<AtspiAccessibility>(apps, windows);
}

}  // namespace vesk::platform

