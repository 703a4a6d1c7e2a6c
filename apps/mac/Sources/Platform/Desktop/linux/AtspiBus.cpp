#include "Platform/Desktop/linux/AtspiShared.hpp"

#include <cstdlib>

#include "Base/Text.hpp"

namespace vesk::platform::atspi {
namespace {

bool mentions(const std::string& text, std::initializer_list<const char*> needles) {
  return std::any_of(needles.begin(), needles.end(),
                     [&](const char* needle) { return text.find(needle) != std::string::npos; });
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

}  // namespace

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

std::string takeText(gchar* text) {
  std::string out = text ? text : "";
  g_free(text);
  return out;
}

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

Stalls& stalls() {
  static Stalls* table = new Stalls();  // used by requests on any thread until the process ends
  return *table;
}

Stalls& batchStalls() {
  static Stalls* table = new Stalls();  // used by requests on any thread until the process ends
  return *table;
}

Stalls& countStalls() {
  static Stalls* table = new Stalls();  // used by counts on any thread until the process ends
  return *table;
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

}  // namespace vesk::platform::atspi
