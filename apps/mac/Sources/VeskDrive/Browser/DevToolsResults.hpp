// Lenient readers of DevTools results for the page object: a member that is missing or of the
// wrong type reads as nothing (an empty array, no number, no string), so malformed or partial
// results never fail a look or an action. Pure; any thread.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Base/JSONValue.hpp"

namespace vesk::devtools {

// The array under `key` of an object; an empty array when the value is null, not an object, or
// has no array there.
inline const JSONArray& arrayAt(const JSONValue* value, std::string_view key) {
  static const JSONArray empty;
  const JSONValue* member = value ? (*value)[key] : nullptr;
  const JSONArray* array = member ? member->asArray() : nullptr;
  return array ? *array : empty;
}
inline const JSONArray& arrayAt(const JSONValue& value, std::string_view key) { return arrayAt(&value, key); }

inline std::optional<double> numberAt(const JSONValue* value, std::string_view key) {
  const JSONValue* member = value ? (*value)[key] : nullptr;
  return member ? member->asDouble() : std::nullopt;
}
inline std::optional<double> numberAt(const JSONValue& value, std::string_view key) { return numberAt(&value, key); }

// A number cut to a whole number; none when missing, not a number, not finite or past 64 bits.
inline std::optional<int64_t> wholeAt(const JSONValue& value, std::string_view key) {
  const JSONValue* member = value[key];
  return member ? member->asInt() : std::nullopt;
}

inline const std::string* stringAt(const JSONValue& value, std::string_view key) { return value.stringAt(key); }

// The "value" string of a member object, such as an accessibility node's "role" or "name".
inline const std::string* innerString(const JSONValue& node, std::string_view key) {
  const JSONValue* member = node[key];
  return member ? stringAt(*member, "value") : nullptr;
}

// The numbers of an array, each cut to a whole number (-1 for one that does not fit, which names
// no node); members of other types are skipped.
inline std::vector<int64_t> wholeNumbers(const JSONArray& array) {
  std::vector<int64_t> numbers;
  numbers.reserve(array.size());
  for (const JSONValue& v : array) {
    if (v.kind() == JSONValue::Kind::number) numbers.push_back(v.asInt().value_or(-1));
  }
  return numbers;
}

// The member arrays of an array, in order; members of other types are skipped.
inline std::vector<const JSONArray*> arrays(const JSONArray& array) {
  std::vector<const JSONArray*> list;
  for (const JSONValue& v : array) {
    if (const JSONArray* a = v.asArray()) list.push_back(a);
  }
  return list;
}

// A DOM snapshot's string table (its strings in order, other entries dropped) and lookups in it.
class StringTable {
 public:
  explicit StringTable(const JSONValue& snapshot) {
    for (const JSONValue& v : arrayAt(snapshot, "strings")) {
      if (const std::string* s = v.asString()) strings_.push_back(s);
    }
  }
  // The entry at `index`, or null when the index names none.
  const std::string* operator[](int64_t index) const {
    return index >= 0 && static_cast<uint64_t>(index) < strings_.size() ? strings_[static_cast<size_t>(index)]
                                                                         : nullptr;
  }

 private:
  std::vector<const std::string*> strings_;
};

// ASCII letters compared without case; `lower` is lowercase. Exact for the attribute names and
// values the page looks for, whose Unicode lowercase mapping has no other source.
inline bool equalsIgnoringCase(std::string_view text, std::string_view lower) {
  return text.size() == lower.size() && std::equal(text.begin(), text.end(), lower.begin(), [](char x, char y) {
           return (x >= 'A' && x <= 'Z' ? static_cast<char>(x - 'A' + 'a') : x) == y;
         });
}

// Whether a node's attributes (string indexes of names and values, alternating; an odd last one
// ignored) hold `name`="`value`", both compared without case.
inline bool hasAttribute(const std::vector<int64_t>& attributes, const StringTable& strings, std::string_view name,
                         std::string_view value) {
  for (size_t k = 0; k + 1 < attributes.size(); k += 2) {
    const std::string* n = strings[attributes[k]];
    const std::string* v = strings[attributes[k + 1]];
    if (n && v && equalsIgnoringCase(*n, name) && equalsIgnoringCase(*v, value)) return true;
  }
  return false;
}

}  // namespace vesk::devtools
