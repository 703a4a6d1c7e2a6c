// Another program's JSON settings file, read and written back so that every value this system
// does not touch comes back as it was. Unlike JSONValue, a number keeps the exact text it was
// written with, so a 64-bit integer or a long fraction is never rounded through a double: that
// is why it is a type of its own beside JSONValue (the system's one value, whose numbers are
// doubles), used only for files that belong to other programs.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace vesk {

class SettingsJSON {
 public:
  struct Number {
    std::string text;  // as written in the file, or as this system wrote it
    bool operator==(const Number&) const = default;
  };
  using Array = std::vector<SettingsJSON>;
  // Members in file order; keys are unique (a repeated key keeps its last value).
  using Object = std::vector<std::pair<std::string, SettingsJSON>>;

  SettingsJSON() = default;  // null
  SettingsJSON(bool b) : v_(b) {}
  SettingsJSON(const char* s) : v_(std::string(s)) {}
  SettingsJSON(std::string s) : v_(std::move(s)) {}
  SettingsJSON(Array a) : v_(std::move(a)) {}
  SettingsJSON(Object o) : v_(std::move(o)) {}

  static SettingsJSON integer(int64_t i) {
    SettingsJSON number;
    number.v_ = Number{std::to_string(i)};
    return number;
  }

  // Reads one JSON text. Throws JSONError, as JSONValue::parse does.
  static SettingsJSON parse(std::string_view text);
  // Pretty-printed, keys sorted, "/" not escaped, non-ASCII characters as UTF-8.
  std::string writePretty() const;

  const bool* asBool() const { return std::get_if<bool>(&v_); }
  const std::string* asString() const { return std::get_if<std::string>(&v_); }
  const Number* asNumber() const { return std::get_if<Number>(&v_); }
  const Array* asArray() const { return std::get_if<Array>(&v_); }
  Array* asArray() { return std::get_if<Array>(&v_); }
  const Object* asObject() const { return std::get_if<Object>(&v_); }
  Object* asObject() { return std::get_if<Object>(&v_); }

  // The member under `key` of an object; nullptr when absent or when this is not an object.
  const SettingsJSON* find(std::string_view key) const;
  SettingsJSON* find(std::string_view key);
  // Members of an object, elements of an array; 0 for other values.
  size_t size() const;
  // Object only: sets a member (in place when it exists, else at the end), or removes it.
  void set(std::string_view key, SettingsJSON value);
  void erase(std::string_view key);

  // Equality of the values read: objects regardless of member order, numbers by their value.
  bool operator==(const SettingsJSON& other) const;

 private:
  friend class SettingsJSONParser;
  std::variant<std::nullptr_t, bool, Number, std::string, Array, Object> v_{nullptr};
};

}  // namespace vesk
