// Reading the members of JSON messages and results in tests, leniently: what is absent or of
// another kind reads as empty.
#pragma once

#include <string>
#include <string_view>

#include "Base/JSONValue.hpp"

namespace vesk::testing {

// The string a member holds; "" when it is absent or not a string.
inline std::string textOf(const JSONValue* value) {
  return value && value->asString() ? *value->asString() : std::string();
}

// The member `key`, or null when there is none.
inline const JSONValue& field(const JSONValue& value, std::string_view key) {
  static const JSONValue null;
  const JSONValue* member = value[key];
  return member ? *member : null;
}

}  // namespace vesk::testing
