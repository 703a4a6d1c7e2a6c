#include "Platform/Desktop/linux/AtspiAccessibility.hpp"

#include "Platform/Desktop/linux/AtspiShared.hpp"

#include <cstring>
#include <thread>

namespace vesk::platform {
namespace atspi {
namespace {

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

}  // namespace

std::optional<std::string> focusedPath(const std::string& bus) { return changeWatch().focused(bus); }

}  // namespace atspi

namespace {

using namespace atspi;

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
