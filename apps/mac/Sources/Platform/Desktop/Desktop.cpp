#include "Platform/Desktop/Desktop.hpp"

#include <algorithm>

namespace vesk::platform {

namespace {

AXTreeNode readOneByOne(const AXElementRef& element, const AXTreeQuery& query, int& budget, int depth) {
  --budget;
  AXTreeNode node;
  node.element = element;
  node.values.reserve(query.attributes.size());
  std::optional<bool> secure;  // asked when first needed
  for (std::string_view name : query.attributes) {
    if (std::find(query.notOfSecure.begin(), query.notOfSecure.end(), name) != query.notOfSecure.end()) {
      if (!secure) {
        auto subrole = element->attribute("AXSubrole");
        const auto* text = subrole.ok() ? std::get_if<std::string>(&*subrole.value) : nullptr;
        secure = text && *text == secureSubrole;
      }
      if (*secure) {
        node.values.emplace_back(AXError::noValue);
        continue;
      }
    }
    node.values.push_back(element->attribute(name));
  }
  for (std::string_view name : query.firstOf) {
    auto result = element->attribute(name);
    if (result.ok() && isNaming(*result.value)) {
      node.first = std::move(*result.value);
      break;
    }
  }
  if (depth >= query.maxDepth || budget < 1) return node;
  auto result = element->attribute("AXChildren");
  const auto* children = result.ok() ? std::get_if<std::vector<AXElementRef>>(&*result.value) : nullptr;
  if (!children || std::any_of(children->begin(), children->end(), [](const AXElementRef& c) { return !c; }))
    return node;
  node.children.reserve(std::min(children->size(), static_cast<size_t>(budget)));
  for (const AXElementRef& child : *children) {
    if (budget <= 0) break;
    node.children.push_back(readOneByOne(child, query, budget, depth + 1));
  }
  return node;
}

}  // namespace

bool isNaming(const AXValue& value) {
  if (const auto* text = std::get_if<std::string>(&value)) return !text->empty();
  return std::holds_alternative<AXNumber>(value) || std::holds_alternative<bool>(value);
}

AXTreeNode readTreeOneByOne(const AXElementRef& root, const AXTreeQuery& query) {
  int budget = query.budget;
  return readOneByOne(root, query, budget, 0);
}

AXTreeNode readTree(const AXElementRef& root, const AXTreeQuery& query) {
  if (auto tree = root->readSubtree(query)) return std::move(*tree);
  return readTreeOneByOne(root, query);
}

std::string_view toText(AXError error) {
  switch (error) {
    case AXError::success: return "success";
    case AXError::failure: return "failure";
    case AXError::illegalArgument: return "illegal_argument";
    case AXError::invalidElement: return "invalid_element";
    case AXError::cannotComplete: return "cannot_complete";
    case AXError::attributeUnsupported: return "attribute_unsupported";
    case AXError::actionUnsupported: return "action_unsupported";
    case AXError::notImplemented: return "not_implemented";
    case AXError::apiDisabled: return "api_disabled";
    case AXError::noValue: return "no_value";
  }
  return "failure";
}

}  // namespace vesk::platform
