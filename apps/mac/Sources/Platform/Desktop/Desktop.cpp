#include "Platform/Desktop/Desktop.hpp"

namespace vesk::platform {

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
