// Reading and writing the members of one record's JSON object: the protocol's messages, the
// journal's lines and the undo actions all go through these. A reader names the record and the
// member in its RecordError; JSON null reads as absent wherever a member is optional.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Base/JSONValue.hpp"
#include "Platform/Clock.hpp"
#include "VeskReach/Wire.hpp"

namespace vesk {

class RecordReader {
 public:
  // Throws RecordError when `json` is not an object. `record` names it in errors ("hello").
  RecordReader(const JSONValue& json, std::string_view record);

  // The member, or nullptr when it is missing or JSON null.
  const JSONValue* optional(std::string_view key) const;
  // The member, JSON null included; RecordError when it is missing.
  const JSONValue& required(std::string_view key) const;

  std::string text(std::string_view key) const { return textOf(key, required(key)); }
  std::optional<std::string> optionalText(std::string_view key) const;

  bool boolean(std::string_view key) const { return booleanOf(key, required(key)); }
  std::optional<bool> optionalBoolean(std::string_view key) const;

  // A JSON number with an integral value in [-2^63, 2^63).
  int64_t integer(std::string_view key) const { return integerOf(key, required(key)); }
  std::optional<int64_t> optionalInteger(std::string_view key) const;

  // A text in the wire's date form (Wire::date).
  WallTime date(std::string_view key) const { return dateOf(key, required(key)); }
  std::optional<WallTime> optionalDate(std::string_view key) const;

  // A text naming one value of E (fromWire<E>).
  template <class E>
  E code(std::string_view key) const {
    return codeOf<E>(key, required(key));
  }
  template <class E>
  std::optional<E> optionalCode(std::string_view key) const {
    const JSONValue* member = optional(key);
    if (!member) return std::nullopt;
    return codeOf<E>(key, *member);
  }

  const JSONArray& array(std::string_view key) const;
  std::vector<std::string> texts(std::string_view key) const;
  // An object of source texts to source-state texts.
  std::map<Source, SourceState> sourceStates(std::string_view key) const;
  // An object of texts to booleans.
  std::optional<std::map<std::string, bool>> optionalSwitches(std::string_view key) const;

  [[noreturn]] void fail(std::string_view key, std::string_view problem) const;

 private:
  std::string textOf(std::string_view key, const JSONValue& value) const;
  bool booleanOf(std::string_view key, const JSONValue& value) const;
  int64_t integerOf(std::string_view key, const JSONValue& value) const;
  WallTime dateOf(std::string_view key, const JSONValue& value) const;
  template <class E>
  E codeOf(std::string_view key, const JSONValue& value) const {
    const auto parsed = fromWire<E>(textOf(key, value));
    if (!parsed) fail(key, "holds an unknown code");
    return *parsed;
  }

  std::string_view record_;
  const JSONObject* object_ = nullptr;
};

// Builds one record's JSON object; optional members are left out when they have no value.
class RecordWriter {
 public:
  RecordWriter& put(std::string_view key, JSONValue value) {
    object_.set(std::string(key), std::move(value));
    return *this;
  }
  template <class T>
  RecordWriter& put(std::string_view key, const std::optional<T>& value) {
    if (value) put(key, JSONValue(*value));
    return *this;
  }
  JSONValue build() { return JSONValue(std::move(object_)); }

 private:
  JSONObject object_;
};

}  // namespace vesk
