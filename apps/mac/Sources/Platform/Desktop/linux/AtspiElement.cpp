#include "Platform/Desktop/linux/AtspiShared.hpp"

#include <cmath>
#include <cstring>

namespace vesk::platform::atspi {
namespace {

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

bool isRowRole(AtspiRole role) {
  return role == ATSPI_ROLE_TABLE_CELL || role == ATSPI_ROLE_TABLE_ROW || role == ATSPI_ROLE_LIST_ITEM ||
         role == ATSPI_ROLE_TREE_ITEM;
}

}  // namespace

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

AXResult<Extents> reportedExtents(AtspiAccessible* object) {
  GRef<AtspiComponent> component(atspi_accessible_get_component_iface(object));
  if (!component) return AXError::attributeUnsupported;
  CallError call;
  AtspiRect* rect = atspi_component_get_extents(component.get(), ATSPI_COORD_TYPE_SCREEN, call.out());
  if (!rect) return call.failed() ? call.ax() : AXError::failure;
  const Extents e{rect->x, rect->y, rect->width, rect->height};
  g_free(rect);
  return e;
}

AXResult<Extents> AtspiElement::extents() {
  const auto now = steady_clock::now();
  if (extentsAt_ && now - *extentsAt_ < memoLife) return extents_;
  AXError error = AXError::success;
  AtspiAccessible* object = resolve(error);
  if (!object) return error;
  AXResult<Extents> reported = reportedExtents(object);
  if (!reported.ok()) return reported.error;
  const Offset offset = screenOffset(object);
  extents_ = reported.value->movedBy(offset.x, offset.y);
  extentsAt_ = now;
  return extents_;
}

namespace {

// Whether the application of `object` reports positions relative to their window: GTK 4, which
// on X11 cannot tell screen positions.
bool reportsWindowRelative(AtspiAccessible* object) {
  CallError call;
  // The application's root as libatspi keeps it, which costs no call; else asked for.
  const AtspiObject* o = ATSPI_OBJECT(object);
  GRef<AtspiAccessible> app(o->app && o->app->root ? ATSPI_ACCESSIBLE(g_object_ref(o->app->root))
                                                   : atspi_accessible_get_application(object, call.out()));
  if (!app) return false;
  const std::string name = takeText(atspi_accessible_get_toolkit_name(app.get(), call.out()));
  if (call.failed() || name != "GTK") return false;
  const std::string version = takeText(atspi_accessible_get_toolkit_version(app.get(), call.out()));
  return !call.failed() && version.rfind("4.", 0) == 0;
}

// The window `object` lies in (a new reference), or null.
AtspiAccessible* windowAround(AtspiAccessible* object) {
  GRef<AtspiAccessible> at(ATSPI_ACCESSIBLE(g_object_ref(object)));
  for (int depth = 0; at && depth < maxHitDepth; ++depth) {
    CallError call;
    const AtspiRole role = atspi_accessible_get_role(at.get(), call.out());
    if (call.failed()) return nullptr;
    if (isWindowRole(role)) return at.release();
    at.reset(atspi_accessible_get_parent(at.get(), call.out()));
  }
  return nullptr;
}

}  // namespace

Offset AtspiElement::screenOffset(AtspiAccessible* object) {
  if (!reportsWindowRelative(object)) return {};
  GRef<AtspiAccessible> window(windowAround(object));
  AXResult<Extents> reported = window ? reportedExtents(window.get()) : AXResult<Extents>(AXError::noValue);
  CallError call;
  const auto pid = static_cast<int32_t>(atspi_accessible_get_process_id(object, call.out()));
  if (!reported.ok() || call.failed()) return {};
  // The application's window of that size, the front one first. One with a title bar of the
  // app's own drawing is that much taller, and a border's width wider, than its content.
  for (const WindowInfo& info : context_->windows.onScreenWindows()) {
    const int wider = static_cast<int>(std::lround(info.frame.w)) - reported.value->w;
    const int taller = static_cast<int>(std::lround(info.frame.h)) - reported.value->h;
    if (info.pid != pid || info.layer != 0 || wider < 0 || wider > 8 || taller < 0 || taller > 64) continue;
    return {static_cast<int>(std::lround(info.frame.x)) + wider / 2 - reported.value->x,
            static_cast<int>(std::lround(info.frame.y)) + taller - wider / 2 - reported.value->y};
  }
  return {};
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
std::shared_ptr<AtspiElement> AtspiElement::descend(std::shared_ptr<AtspiElement> from, float x, float y,
                                                    Offset offset) {
  for (int depth = 0; depth < maxHitDepth; ++depth) {
    AXError error = AXError::success;
    AtspiAccessible* object = from->resolve(error);
    GRef<AtspiComponent> component(object ? atspi_accessible_get_component_iface(object) : nullptr);
    if (!component) break;
    CallError call;
    AtspiAccessible* child = atspi_component_get_accessible_at_point(
        component.get(), static_cast<gint>(x) - offset.x, static_cast<gint>(y) - offset.y, ATSPI_COORD_TYPE_SCREEN,
        call.out());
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
  if (*r.value != ATSPI_ROLE_APPLICATION) return AXElementRef(descend(shared_from_this(), x, y, screenOffset(object)));
  std::vector<std::shared_ptr<AtspiElement>> windows = shownWindows(object);
  // The active window first: it is the one in front.
  std::stable_partition(windows.begin(), windows.end(), [](const std::shared_ptr<AtspiElement>& w) {
    auto s = w->states();
    return s.ok() && (*s.value & stateActive);
  });
  for (const auto& window : windows) {
    auto e = window->extents();
    AXError reached = AXError::success;
    AtspiAccessible* held = window->resolve(reached);
    if (held && e.ok() && e.value->contains(x, y)) return AXElementRef(descend(window, x, y, screenOffset(held)));
  }
  return AXError::noValue;
}

// An application's focused element, as its focus events told.
AXResult<AXValue> AtspiElement::focusedElement(AtspiAccessible* object) {
  const AtspiObject* o = ATSPI_OBJECT(object);
  if (!o->app || !o->app->bus_name) return AXError::noValue;
  const std::optional<std::string> path = focusedPath(o->app->bus_name);
  if (!path) return AXError::noValue;
  return AXValue(AXElementRef(ofObject(context_, _atspi_accessible_new(o->app, path->c_str()))));
}

}  // namespace vesk::platform::atspi
