#include "VeskDrive/AppDriver/AXMap.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <set>
#include <tuple>

#include "Base/Text.hpp"
#include "Platform/Encoding.hpp"
#include "VeskReach/Files/Hashing.hpp"

namespace vesk::AXMap {
namespace {

constexpr std::array<std::string_view, 11> actionableRoles{
    "AXButton", "AXCheckBox", "AXRadioButton", "AXPopUpButton", "AXMenuItem", "AXLink",
    "AXTab",    "AXSlider",   "AXRow",         "AXCell",        "AXMenuButton"};

// The first `n` user-perceived characters; text of at most n bytes has at most n of them, so it
// needs no look at grapheme boundaries.
std::string cut(const std::string& text, size_t n) {
  if (text.size() <= n) return text;
  return text::graphemePrefix(text, n);
}

// The key under which the accessibility object of a secure field is kept in wasSecure beside its
// id: the platform's identity of the element, which stays when the field's position, and so its
// id, changes. Null when the platform gives none.
std::optional<std::string> objectKey(const platform::AXElementRef& handle) {
  if (!handle) return std::nullopt;
  std::optional<std::string> identity = handle->identity();
  if (!identity) return std::nullopt;
  return "object:" + *identity;
}

// Keeps the id and the object of a secure field in `wasSecure`, and adds the id of a field whose
// object was once secure.
void remember(const Element& e, const platform::AXElementRef& handle, ElementIDs& wasSecure) {
  if (!e.isField()) return;
  const std::optional<std::string> key = objectKey(handle);
  if (e.secure) {
    if (!e.id.empty()) wasSecure.insert(e.id);
    if (key) wasSecure.insert(*key);
  } else if (key && !e.id.empty() && wasSecure.contains(*key)) {
    wasSecure.insert(e.id);
  }
}

// The element of a node; `inside` a password field it carries no label and no value.
Element elementOf(const AXNode& node, std::string id, bool inside, Point origin, double scale) {
  Element e;
  e.id = std::move(id);
  e.role = node.role;
  e.secure = node.isSecure();
  if (!inside) e.label = cut(node.label, labelCharacters);
  if (!e.secure && !inside && node.value) e.value = cut(*node.value, valueCharacters);
  e.frame = Rect{(node.frame.x - origin.x) * scale, (node.frame.y - origin.y) * scale, node.frame.w * scale,
                 node.frame.h * scale};
  e.enabled = node.enabled;
  e.focused = node.focused;
  return e;
}

// Whether a frame shows on the window: not empty and overlapping the window's frame. Closed
// menus, hidden pages and rows scrolled away do not.
bool showsOn(const Rect& frame, const Rect& window) {
  return frame.w > 0 && frame.h > 0 && frame.x < window.x + window.w && window.x < frame.x + frame.w &&
         frame.y < window.y + window.h && window.y < frame.y + frame.h;
}

// Two lists, each in document order: the elements that show on the window, and after them those
// that do not, so that the limit keeps what a person sees (a dialog's own buttons among a
// thousand nodes of closed menus).
struct Flattener {
  Point origin;
  double scale;
  size_t limit;
  Rect window;
  std::vector<Element>& out;
  std::vector<platform::AXElementRef>* handles;
  const ElementIDs* wasSecure;  // null: none known
  std::vector<Pair>* unlisted;  // null: not wanted
  std::vector<Rect>* secretCells = nullptr;  // null: not wanted
  std::vector<Element> hidden = {};
  std::vector<platform::AXElementRef> hiddenHandles = {};

  bool full() const { return out.size() >= limit; }
  // Once full, the walk goes on only to find the fields the limit leaves out.
  bool done() const { return full() && !unlisted; }

  // A secure field, or a text field that was once secure (by its id or its object) or whose label
  // names a password.
  bool guards(const AXNode& node, const std::string& path) const {
    if (node.isSecure()) return true;
    if (!Element::isFieldRole(node.role)) return false;
    if (PasswordGuard::namesPassword(node.label)) return true;
    if (!wasSecure) return false;
    if (wasSecure->contains(id(path))) return true;
    const std::optional<std::string> key = objectKey(node.handle);
    return key && wasSecure->contains(*key);
  }

  // `inside`: the node lies inside a password field, so its label and value are as secret as the
  // field's content and are left out.
  void visit(const AXNode& node, std::string& path, int depth, bool inside = false) {
    if (done() || depth >= maxDepth) return;
    const bool secure = node.isSecure();
    const bool hasLabel = !inside && !node.label.empty();
    const bool hasValue = !inside && node.value && !node.value->empty();
    if (depth >= 1 && !skipRole(node.role) &&
        (hasLabel || hasValue || Element::isFieldRole(node.role) || secure || actionableRole(node.role))) {
      const bool shown = showsOn(node.frame, window);
      if (!full() && (shown || hidden.size() < limit)) {
        emit(node, path, inside, shown);
      } else if (unlisted && (secure || Element::isFieldRole(node.role))) {
        unlisted->emplace_back(elementOf(node, id(path), inside, origin, scale), node.handle);
      }
    }
    visitChildren(node, path, depth, inside || (depth >= 1 && !node.children.empty() && guards(node, path)));
  }

  void emit(const AXNode& node, const std::string& path, bool inside, bool shown) {
    (shown ? out : hidden).push_back(elementOf(node, id(path), inside, origin, scale));
    if (handles) (shown ? *handles : hiddenHandles).push_back(node.handle);
  }

  // The spans across (x, x + w) of a table's column headers that name a password. Each column,
  // from below its header to the table's foot, is a secret box: a cell's editor may be larger
  // than the cell it edits.
  std::vector<std::pair<double, double>> passwordColumns(const AXNode& table) {
    std::vector<std::pair<double, double>> spans;
    if (table.role != "AXTable") return spans;
    for (const AXNode& header : table.children) {
      if (header.role != "AXButton" || !PasswordGuard::namesPassword(header.label)) continue;
      spans.emplace_back(header.frame.x, header.frame.x + header.frame.w);
      const double top = header.frame.y + header.frame.h;
      if (secretCells) secretCells->push_back({header.frame.x, top, header.frame.w, table.frame.y + table.frame.h - top});
    }
    return spans;
  }

  // A table's cell under a column headed by a password word: as secret as a password field.
  static bool inSecretColumn(const AXNode& child, const std::vector<std::pair<double, double>>& spans) {
    if (spans.empty() || child.role == "AXButton") return false;
    const double centre = child.frame.center().x;
    return std::any_of(spans.begin(), spans.end(),
                       [&](const auto& span) { return span.first <= centre && centre < span.second; });
  }

  void visitChildren(const AXNode& node, std::string& path, int depth, bool childrenInside) {
    // Same-role sibling indexes; a window has few distinct roles among its children.
    std::vector<std::pair<std::string_view, int>> seen;
    const size_t base = path.size();
    const std::vector<std::pair<double, double>> secretColumns = passwordColumns(node);
    for (const AXNode& child : node.children) {
      if (done()) return;
      auto it = std::find_if(seen.begin(), seen.end(), [&](auto& s) { return s.first == child.role; });
      int index = 0;
      if (it == seen.end()) {
        seen.emplace_back(child.role, 1);
      } else {
        index = it->second++;
      }
      path += '/';
      path += child.role;
      path += '[';
      path += std::to_string(index);
      path += ']';
      visit(child, path, depth + 1, childrenInside || inSecretColumn(child, secretColumns));
      path.resize(base);
    }
  }
};

}  // namespace

bool skipRole(std::string_view role) { return role == "AXUnknown"; }

bool actionableRole(std::string_view role) {
  return std::find(actionableRoles.begin(), actionableRoles.end(), role) != actionableRoles.end();
}

std::string id(std::string_view path) {
  uint32_t hash = 2166136261u;
  for (unsigned char byte : path) {
    hash ^= byte;
    hash *= 16777619u;
  }
  char text[10];
  std::snprintf(text, sizeof text, "a%08x", hash);
  return text;
}

namespace {

std::vector<Element> flattened(const AXNode& root, Point origin, double scale, size_t limit,
                               std::vector<platform::AXElementRef>* handles, const ElementIDs* wasSecure,
                               std::vector<Pair>* unlisted, std::vector<Rect>* secretCells) {
  std::vector<Element> out;
  // Elements are large: growing the list a few times would move them all each time.
  out.reserve(std::min(limit, lookLimit));
  if (handles) handles->reserve(out.capacity());
  Flattener f{origin, scale, limit, root.frame, out, handles, wasSecure, unlisted, secretCells};
  std::string path = root.role;
  f.visit(root, path, 0);
  for (size_t i = 0; i < f.hidden.size(); ++i) {
    if (out.size() < limit) {
      out.push_back(std::move(f.hidden[i]));
      if (handles) handles->push_back(std::move(f.hiddenHandles[i]));
    } else if (unlisted && f.hidden[i].isField()) {
      unlisted->emplace_back(std::move(f.hidden[i]), handles ? f.hiddenHandles[i] : nullptr);
    }
  }
  return out;
}

}  // namespace

std::vector<Element> elements(const AXNode& root, Point origin, double scale, size_t limit,
                              std::vector<platform::AXElementRef>* handles, const ElementIDs* wasSecure,
                              std::vector<Pair>* unlisted) {
  return flattened(root, origin, scale, limit, handles, wasSecure, unlisted, nullptr);
}

std::vector<Pair> flatten(const AXNode& root, Point origin, double scale, size_t limit) {
  std::vector<platform::AXElementRef> handles;
  std::vector<Element> list = elements(root, origin, scale, limit, &handles);
  std::vector<Pair> pairs;
  pairs.reserve(list.size());
  for (size_t i = 0; i < list.size(); ++i) pairs.emplace_back(std::move(list[i]), std::move(handles[i]));
  return pairs;
}

namespace {

// A window's elements as the guard judges them: those a look lists, with their live elements,
// and the fields it leaves out; secure fields are remembered in `wasSecure` on the way.
struct Judged {
  std::vector<Element> listed;
  std::vector<platform::AXElementRef> live;
  std::vector<Element> left;
  std::vector<Rect> secretCells;  // screen points: the cells of columns headed by a password word
};

Judged judge(const AXNode& root, Point origin, double scale, ElementIDs& wasSecure) {
  Judged j;
  std::vector<Pair> unlisted;
  j.listed = flattened(root, origin, scale, lookLimit, &j.live, &wasSecure, &unlisted, &j.secretCells);
  for (const AXNode& field : root.outside)
    unlisted.emplace_back(elementOf(field, objectKey(field.handle).value_or(""), false, origin, scale), field.handle);
  for (size_t i = 0; i < j.listed.size(); ++i) remember(j.listed[i], j.live[i], wasSecure);
  for (auto& [e, handle] : unlisted) {
    remember(e, handle, wasSecure);
    j.left.push_back(std::move(e));
  }
  return j;
}

// The password fields of a judged window, in list order, those it lists first.
std::vector<Element> passwordFields(const Judged& j, const ElementIDs& wasSecure) {
  std::vector<Element> out = PasswordGuard::passwordFields(j.listed, wasSecure);
  for (Element& e : PasswordGuard::passwordFields(j.left, wasSecure)) out.push_back(std::move(e));
  return out;
}

// What the guard judges of a password field: its id, role, whether it is secure and its box.
using FieldState = std::tuple<std::string, std::string, bool, double, double, double, double>;

std::set<FieldState> passwordState(const Judged& j, const ElementIDs& wasSecure) {
  std::set<FieldState> out;
  for (const Element& e : passwordFields(j, wasSecure))
    out.emplace(e.id, e.role, e.secure, e.frame.x, e.frame.y, e.frame.w, e.frame.h);
  return out;
}

// Drops from the elements every label and value that is a remembered secret value; true when
// one was.
bool dropSecretTexts(std::vector<Element>& elements, const SecretValues* secrets) {
  if (!secrets) return false;
  bool dropped = false;
  for (Element& e : elements) {
    if (secrets->holds(e.label)) {
      e.label.clear();
      dropped = true;
    }
    if (e.value && secrets->holds(*e.value)) {
      e.value.reset();
      dropped = true;
    }
  }
  return dropped;
}

// Remembers the values of the password fields that show them.
void rememberShown(const Judged& j, const ElementIDs& wasSecure, SecretValues* secrets) {
  if (!secrets) return;
  for (const std::vector<Element>* list : {&j.listed, &j.left})
    for (const Element& e : PasswordGuard::showing(*list, wasSecure)) secrets->remember(*e.value);
}

}  // namespace

std::string SecretValues::mark(std::string_view text) const {
  return "value=" + Hashing::sha256(salt_ + std::string(text::trimWhitespaceAndNewlines(text)));
}

void SecretValues::remember(std::string_view value) {
  if (text::trimWhitespaceAndNewlines(value).size() >= shortest) marks_.insert(mark(value));
}

bool SecretValues::holds(std::string_view text) const {
  return !marks_.empty() && text::trimWhitespaceAndNewlines(text).size() >= shortest && marks_.contains(mark(text));
}

std::pair<Screen, Handles> screen(const AXNode& root, Point origin, double scale, std::optional<std::string> image,
                                  int64_t width, int64_t height, const std::string& app, ElementIDs& wasSecure,
                                  std::vector<Element>* unlisted, SecretValues* secrets) {
  Judged judged = judge(root, origin, scale, wasSecure);
  rememberShown(judged, wasSecure, secrets);
  Screen look;
  look.elements = std::move(judged.listed);
  look.image = std::move(image);
  look.imageType = "jpeg";
  look.width = width;
  look.height = height;
  look.title = root.label;
  look.app = app;
  Handles handles;
  for (size_t i = 0; i < look.elements.size(); ++i)
    if (judged.live[i]) handles.insert_or_assign(look.elements[i].id, std::move(judged.live[i]));
  PasswordGuard::apply(look, wasSecure);
  bool copied = dropSecretTexts(look.elements, secrets);
  if (secrets && look.title && secrets->holds(*look.title)) {
    look.title.reset();
    copied = true;
  }
  if (copied || root.unsearched || !PasswordGuard::showing(judged.left, wasSecure).empty())
    PasswordGuard::withhold(look);
  if (unlisted) {
    for (Element& e : judged.left) e.value.reset();
    *unlisted = std::move(judged.left);
  }
  return {std::move(look), std::move(handles)};
}

bool changedForGuard(const AXNode& first, const AXNode& second, ElementIDs& wasSecure, SecretValues* secrets) {
  const Judged before = judge(first, {}, 1, wasSecure);
  Judged after = judge(second, {}, 1, wasSecure);
  rememberShown(after, wasSecure, secrets);
  if (second.unsearched || !PasswordGuard::showing(after.listed, wasSecure).empty() ||
      !PasswordGuard::showing(after.left, wasSecure).empty() || dropSecretTexts(after.listed, secrets))
    return true;
  return passwordState(before, wasSecure) != passwordState(after, wasSecure);
}

std::vector<Rect> secretBoxes(const AXNode& root, ElementIDs wasSecure) {
  Judged judged = judge(root, {}, 1, wasSecure);
  std::vector<Rect> out = std::move(judged.secretCells);
  for (const Element& e : passwordFields(judged, wasSecure)) out.push_back(e.frame);
  return out;
}

}  // namespace vesk::AXMap
