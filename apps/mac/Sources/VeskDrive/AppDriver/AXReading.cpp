// Part 7.101: reading a window's accessibility tree into AXNode values.
#include <algorithm>
#include <cstdio>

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

// A Boolean attribute; `otherwise` when it cannot be read or is of another kind.
bool flag(const AXElementRef& element, std::string_view name, bool otherwise) {
  auto result = element->attribute(name);
  if (!result.ok()) return otherwise;
  if (auto* b = std::get_if<bool>(&*result.value)) return *b;
  return otherwise;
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

AXNode AppDriver::read(const AXElementRef& element, int& budget, int depth) {
  --budget;
  AXNode node;
  std::optional<std::string> role = string(element, "AXRole");
  node.subrole = string(element, "AXSubrole");

  for (const char* name : AXNode::namingAttributes) {
    auto result = element->attribute(name);
    if (!result.ok()) continue;
    auto text = textOf(std::move(*result.value));
    if (text && !text->empty()) {
      node.label = std::move(*text);
      break;
    }
  }
  if (!node.isSecure()) node.value = string(element, "AXValue");
  node.enabled = flag(element, "AXEnabled", true);
  node.focused = flag(element, "AXFocused", false);

  if (depth < AXMap::maxDepth && budget >= 1) {
    auto result = element->attribute("AXChildren");
    auto* children = result.ok() ? std::get_if<std::vector<AXElementRef>>(&*result.value) : nullptr;
    const bool allElements =
        children && std::all_of(children->begin(), children->end(), [](const AXElementRef& c) { return c != nullptr; });
    if (allElements) {
      node.children.reserve(std::min(children->size(), static_cast<size_t>(budget)));
      for (const AXElementRef& child : *children) {
        if (budget <= 0) break;
        node.children.push_back(read(child, budget, depth + 1));
      }
    }
  }
  node.frame = frame(element);
  node.role = role ? std::move(*role) : std::string("AXUnknown");
  node.handle = element;
  return node;
}

}  // namespace vesk
