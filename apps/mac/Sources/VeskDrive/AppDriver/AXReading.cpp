// Reading a window's accessibility tree into AXNode values.
#include <algorithm>
#include <cstdio>
#include <set>

#include "VeskDrive/AppDriver/AppDriver.hpp"

namespace vesk {

using platform::AXElementRef;
using platform::AXNumber;
using platform::AXValue;

namespace {

// A number as NSNumber's stringValue writes it: whole numbers without a fraction, others with up
// to 16 significant digits ("3", "0.5", "0.3" for 0.1 + 0.2).
std::string numberText(double v) {
  char text[40];
  std::snprintf(text, sizeof text, "%.16g", v);
  return text;
}

// A text value as is, a number or a Boolean (a number too on a Mac) as its text; else absent.
std::optional<std::string> textOf(AXValue&& value) {
  if (auto* s = std::get_if<std::string>(&value)) return std::move(*s);
  if (auto* n = std::get_if<AXNumber>(&value)) return numberText(n->value);
  if (auto* b = std::get_if<bool>(&value)) return std::string(*b ? "1" : "0");
  return std::nullopt;
}

AXElementRef elementOf(platform::AXResult<AXValue>&& result) {
  if (!result.ok()) return nullptr;
  if (auto* e = std::get_if<AXElementRef>(&*result.value)) return std::move(*e);
  return nullptr;
}

}  // namespace

std::optional<std::string> AppDriver::string(const AXElementRef& element, std::string_view attribute) {
  auto result = element->attribute(attribute);
  if (!result.ok()) return std::nullopt;
  return textOf(std::move(*result.value));
}

Rect AppDriver::frame(const AXElementRef& element) {
  Rect r;
  if (auto position = element->attribute("AXPosition"); position.ok()) {
    if (auto* p = std::get_if<platform::ScreenPoint>(&*position.value)) {
      r.x = p->x;
      r.y = p->y;
    }
  }
  if (auto size = element->attribute("AXSize"); size.ok()) {
    if (auto* s = std::get_if<platform::ScreenSize>(&*size.value)) {
      r.w = s->width;
      r.h = s->height;
    }
  }
  return r;
}

AXElementRef AppDriver::frontWindow(platform::Accessibility& accessibility, int32_t pid) {
  AXElementRef app = accessibility.application(pid);
  app->setMessagingTimeout(seconds(2.0));
  for (const char* name : {"AXFocusedWindow", "AXMainWindow"}) {
    if (auto window = elementOf(app->attribute(name))) return window;
  }
  auto windows = app->attribute("AXWindows");
  if (windows.ok()) {
    if (auto* list = std::get_if<std::vector<AXElementRef>>(&*windows.value); list && !list->empty() && list->front())
      return list->front();
  }
  return nullptr;
}

namespace {

// The attributes the tree reader reads of every element, in the order of `treeQuery`'s list.
enum TreeAttribute { roleAt, subroleAt, valueAt, enabledAt, focusedAt, positionAt, sizeAt };

platform::AXTreeQuery treeQuery(int budget, int depth) {
  platform::AXTreeQuery query;
  query.attributes = {"AXRole", "AXSubrole", "AXValue", "AXEnabled", "AXFocused", "AXPosition", "AXSize"};
  query.notOfSecure = {"AXValue"};
  query.firstOf.assign(std::begin(AXNode::namingAttributes), std::end(AXNode::namingAttributes));
  query.budget = budget;
  query.maxDepth = AXMap::maxDepth - depth;
  return query;
}

std::optional<std::string> textAt(platform::AXTreeNode& read, TreeAttribute at) {
  auto& result = read.values[at];
  if (!result.ok()) return std::nullopt;
  return textOf(std::move(*result.value));
}

bool flagAt(const platform::AXTreeNode& read, TreeAttribute at, bool otherwise) {
  const auto& result = read.values[at];
  const bool* b = result.ok() ? std::get_if<bool>(&*result.value) : nullptr;
  return b ? *b : otherwise;
}

Rect frameAt(const platform::AXTreeNode& read) {
  Rect r;
  const auto& position = read.values[positionAt];
  if (const auto* p = position.ok() ? std::get_if<platform::ScreenPoint>(&*position.value) : nullptr) {
    r.x = p->x;
    r.y = p->y;
  }
  const auto& size = read.values[sizeAt];
  if (const auto* s = size.ok() ? std::get_if<platform::ScreenSize>(&*size.value) : nullptr) {
    r.w = s->width;
    r.h = s->height;
  }
  return r;
}

AXNode nodeOf(platform::AXTreeNode&& read, int& count) {
  ++count;
  AXNode node;
  std::optional<std::string> role = textAt(read, roleAt);
  node.role = role ? std::move(*role) : std::string("AXUnknown");
  node.subrole = textAt(read, subroleAt);
  if (read.first) node.label = textOf(std::move(*read.first)).value_or(std::string());
  if (!node.isSecure()) node.value = textAt(read, valueAt);
  node.enabled = flagAt(read, enabledAt, true);
  node.focused = flagAt(read, focusedAt, false);
  node.frame = frameAt(read);
  node.children.reserve(read.children.size());
  for (platform::AXTreeNode& child : read.children) node.children.push_back(nodeOf(std::move(child), count));
  node.handle = std::move(read.element);
  return node;
}

}  // namespace

AXNode AppDriver::read(const AXElementRef& element, int& budget, int depth) {
  int count = 0;
  AXNode node = nodeOf(platform::readTree(element, treeQuery(budget, depth)), count);
  budget -= count;
  return node;
}

namespace {

// How many elements a search for the fields past the budget asks at most.
constexpr int sweepLimit = 20000;

// The identities of the nodes the element map judges: those above its depth limit.
void identities(const AXNode& node, int depth, std::set<std::string, std::less<>>& out) {
  if (depth >= AXMap::maxDepth) return;
  if (node.handle) {
    if (auto identity = node.handle->identity()) out.insert(std::move(*identity));
  }
  for (const AXNode& child : node.children) identities(child, depth + 1, out);
}

// Whether the tree reaches the element map's depth limit, below which it judges nothing.
bool reachesMapDepth(const AXNode& node, int depth) {
  if (depth >= AXMap::maxDepth) return true;
  return std::any_of(node.children.begin(), node.children.end(),
                     [&](const AXNode& child) { return reachesMapDepth(child, depth + 1); });
}

// The fields below `element`, walking roles and children one element after another, at most
// `limit` elements and a few times the element map's depth; `out.whole` turns false when a bound
// cut the walk or the app did not answer in time.
void walkFields(const AXElementRef& element, int& limit, platform::AXFieldSearch& out, int depth = 0) {
  auto children = element->attribute("AXChildren");
  if (children.error == platform::AXError::cannotComplete) out.whole = false;
  const auto* list = children.ok() ? std::get_if<std::vector<AXElementRef>>(&*children.value) : nullptr;
  if (!list || list->empty()) return;
  if (depth >= 4 * AXMap::maxDepth) {
    out.whole = false;
    return;
  }
  for (const AXElementRef& child : *list) {
    if (!child) continue;
    if (--limit < 0) {
      out.whole = false;
      return;
    }
    auto role = child->attribute("AXRole");
    if (role.error == platform::AXError::cannotComplete) out.whole = false;
    const auto* text = role.ok() ? std::get_if<std::string>(&*role.value) : nullptr;
    if (text && Element::isFieldRole(*text)) {
      out.fields.push_back(child);
    } else {
      walkFields(child, limit, out, depth + 1);
    }
  }
}

// Whether `element`'s parents, read one after another, reach the window named `window`.
bool liesIn(const AXElementRef& element, const std::string& window) {
  AXElementRef at = element;
  for (int depth = 0; depth < AXMap::maxDepth * 2; ++depth) {
    at = elementOf(at->attribute("AXParent"));
    if (!at) return false;
    if (at->identity() == window) return true;
  }
  return false;
}

// The title of the table column a field lies in (the editor a table puts over a cell): the label
// of the button heading the column whose span across holds the field's centre, in the table under
// it; empty when there is none.
std::string columnTitle(const AXNode& node, const Rect& field) {
  const Point centre = field.center();
  if (node.role == "AXTable" && node.frame.contains(centre)) {
    for (const AXNode& header : node.children)
      if (header.role == "AXButton" && header.frame.x <= centre.x && centre.x < header.frame.x + header.frame.w)
        return header.label;
  }
  for (const AXNode& child : node.children)
    if (std::string title = columnTitle(child, field); !title.empty()) return title;
  return {};
}

}  // namespace

std::vector<AXNode> AppDriver::fieldsOutside(const AXElementRef& application, const AXElementRef& window,
                                             const AXNode& tree, bool cut, bool& whole) {
  platform::AXFieldSearch search;
  if (cut || reachesMapDepth(tree, 0)) {
    if (auto below = window->fieldsBelow(sweepLimit)) {
      search = std::move(*below);
    } else {
      int limit = sweepLimit;
      walkFields(window, limit, search);
    }
  }
  // The fields a cut search found are judged all the same: the guard learns which are secure.
  whole = search.whole;
  std::vector<AXElementRef>& found = search.fields;
  AXElementRef focused = elementOf(application->attribute("AXFocusedUIElement"));
  if (found.empty() && !focused) return {};
  std::set<std::string, std::less<>> known;
  identities(tree, 0, known);
  const std::optional<std::string> windowID = window->identity();
  if (focused && windowID) {
    const std::optional<std::string> id = focused->identity();
    if (id && !known.contains(*id) && liesIn(focused, *windowID)) found.push_back(std::move(focused));
  }
  std::vector<AXNode> out;
  for (const AXElementRef& field : found) {
    const std::optional<std::string> id = field->identity();
    if (id && !known.insert(*id).second) continue;
    int count = 0;
    platform::AXTreeNode read = platform::readTree(field, treeQuery(1, 0));
    if (read.values[roleAt].error == platform::AXError::cannotComplete) {
      whole = false;
      return out;
    }
    AXNode node = nodeOf(std::move(read), count);
    if (node.label.empty()) node.label = columnTitle(tree, node.frame);
    if (node.isSecure() || Element::isFieldRole(node.role)) out.push_back(std::move(node));
  }
  return out;
}

AXNode AppDriver::readWindow(int32_t pid, const AXElementRef& window) {
  int budget = treeBudget;
  AXNode tree = read(window, budget, 0);
  bool whole = true;
  tree.outside = fieldsOutside(desktop_->accessibility().application(pid), window, tree, budget <= 0, whole);
  tree.unsearched = !whole;
  return tree;
}

}  // namespace vesk
