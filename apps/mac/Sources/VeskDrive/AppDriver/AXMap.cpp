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

struct Flattener {
  Point origin;
  double scale;
  size_t limit;
  std::vector<Element>& out;
  std::vector<platform::AXElementRef>* handles;
  const ElementIDs* wasSecure;  // null: none known

  // A secure field, or a text field that was once secure or whose label names a password.
  bool guards(const AXNode& node, const std::string& path) const {
    return node.isSecure() || (Element::isFieldRole(node.role) && ((wasSecure && wasSecure->contains(id(path))) ||
                                                                   PasswordGuard::namesPassword(node.label)));
  }

  // `inside`: the node lies inside a password field, so its label and value are as secret as the
  // field's content and are left out.
  void visit(const AXNode& node, std::string& path, int depth, bool inside = false) {
    if (out.size() >= limit || depth >= maxDepth) return;
    const bool secure = node.isSecure();
    static const std::string none;
    const std::string& label = inside ? none : node.label;
    const bool hasValue = !inside && node.value && !node.value->empty();
    if (depth >= 1 && !skipRole(node.role) &&
        (!label.empty() || hasValue || Element::isFieldRole(node.role) || secure || actionableRole(node.role))) {
      Element& e = out.emplace_back();
      e.id = id(path);
      e.role = node.role;
      e.label = cut(label, labelCharacters);
      if (!secure && !inside && node.value) e.value = cut(*node.value, valueCharacters);
      e.frame = Rect{(node.frame.x - origin.x) * scale, (node.frame.y - origin.y) * scale, node.frame.w * scale,
                     node.frame.h * scale};
      e.enabled = node.enabled;
      e.focused = node.focused;
      e.secure = secure;
      if (handles) handles->push_back(node.handle);
    }
    // Same-role sibling indexes; a window has few distinct roles among its children.
    std::vector<std::pair<std::string_view, int>> seen;
    const size_t base = path.size();
    const bool childrenInside = inside || (depth >= 1 && !node.children.empty() && guards(node, path));
    for (const AXNode& child : node.children) {
      if (out.size() >= limit) return;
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
  Flattener f{origin, scale, limit, out, handles, wasSecure};
  std::string path = root.role;
  f.visit(root, path, 0);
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
