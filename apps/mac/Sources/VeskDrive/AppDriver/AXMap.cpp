#include "VeskDrive/AppDriver/AXMap.hpp"

#include <algorithm>
#include <array>
#include <cstdio>

#include "Base/Text.hpp"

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
  std::vector<Element> hidden = {};
  std::vector<platform::AXElementRef> hiddenHandles = {};

  bool full() const { return out.size() >= limit; }

  // A secure field, or a text field that was once secure or whose label names a password.
  bool guards(const AXNode& node, const std::string& path) const {
    return node.isSecure() || (Element::isFieldRole(node.role) && ((wasSecure && wasSecure->contains(id(path))) ||
                                                                   PasswordGuard::namesPassword(node.label)));
  }

  // `inside`: the node lies inside a password field, so its label and value are as secret as the
  // field's content and are left out.
  void visit(const AXNode& node, std::string& path, int depth, bool inside = false) {
    if (full() || depth >= maxDepth) return;
    const bool secure = node.isSecure();
    const bool hasLabel = !inside && !node.label.empty();
    const bool hasValue = !inside && node.value && !node.value->empty();
    if (depth >= 1 && !skipRole(node.role) &&
        (hasLabel || hasValue || Element::isFieldRole(node.role) || secure || actionableRole(node.role))) {
      const bool shown = showsOn(node.frame, window);
      if (shown || hidden.size() < limit) emit(node, path, secure, inside, shown);
    }
    visitChildren(node, path, depth, inside || (depth >= 1 && !node.children.empty() && guards(node, path)));
  }

  void emit(const AXNode& node, const std::string& path, bool secure, bool inside, bool shown) {
    Element& e = shown ? out.emplace_back() : hidden.emplace_back();
    e.id = id(path);
    e.role = node.role;
    if (!inside) e.label = cut(node.label, labelCharacters);
    if (!secure && !inside && node.value) e.value = cut(*node.value, valueCharacters);
    e.frame = Rect{(node.frame.x - origin.x) * scale, (node.frame.y - origin.y) * scale, node.frame.w * scale,
                   node.frame.h * scale};
    e.enabled = node.enabled;
    e.focused = node.focused;
    e.secure = secure;
    if (handles) (shown ? *handles : hiddenHandles).push_back(node.handle);
  }

  void visitChildren(const AXNode& node, std::string& path, int depth, bool childrenInside) {
    // Same-role sibling indexes; a window has few distinct roles among its children.
    std::vector<std::pair<std::string_view, int>> seen;
    const size_t base = path.size();
    for (const AXNode& child : node.children) {
      if (full()) return;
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
      visit(child, path, depth + 1, childrenInside);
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

std::vector<Element> elements(const AXNode& root, Point origin, double scale, size_t limit,
                              std::vector<platform::AXElementRef>* handles, const ElementIDs* wasSecure) {
  std::vector<Element> out;
  // Elements are large: growing the list a few times would move them all each time.
  out.reserve(std::min(limit, lookLimit));
  if (handles) handles->reserve(out.capacity());
  Flattener f{origin, scale, limit, root.frame, out, handles, wasSecure};
  std::string path = root.role;
  f.visit(root, path, 0);
  for (size_t i = 0; i < f.hidden.size() && out.size() < limit; ++i) {
    out.push_back(std::move(f.hidden[i]));
    if (handles) handles->push_back(std::move(f.hiddenHandles[i]));
  }
  return out;
}

std::vector<Pair> flatten(const AXNode& root, Point origin, double scale, size_t limit) {
  std::vector<platform::AXElementRef> handles;
  std::vector<Element> list = elements(root, origin, scale, limit, &handles);
  std::vector<Pair> pairs;
  pairs.reserve(list.size());
  for (size_t i = 0; i < list.size(); ++i) pairs.emplace_back(std::move(list[i]), std::move(handles[i]));
  return pairs;
}

std::pair<Screen, Handles> screen(const AXNode& root, Point origin, double scale, std::optional<std::string> image,
                                  int64_t width, int64_t height, const std::string& app, ElementIDs& wasSecure) {
  std::vector<platform::AXElementRef> live;
  Screen look;
  look.elements = elements(root, origin, scale, lookLimit, &live, &wasSecure);
  look.image = std::move(image);
  look.imageType = "jpeg";
  look.width = width;
  look.height = height;
  look.title = root.label;
  look.app = app;
  for (const Element& e : look.elements)
    if (e.secure) wasSecure.insert(e.id);
  Handles handles;
  for (size_t i = 0; i < look.elements.size(); ++i)
    if (live[i]) handles.insert_or_assign(look.elements[i].id, std::move(live[i]));
  PasswordGuard::apply(look, wasSecure);
  return {std::move(look), std::move(handles)};
}

}  // namespace vesk::AXMap
