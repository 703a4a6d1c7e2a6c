// The one dynamic JSON value of the system: verb arguments and results, wire payloads, journal
// answers. Six cases; numbers are doubles; objects hold unique keys. Has its own reader and writer.
#pragma once

#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace vesk {

class JSONValue;

// Reading text that is not JSON, or writing a number that is not finite.
class JSONError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Members of an object in the order they were added; keys are unique. Equality ignores order.
class JSONObject {
 public:
  using Member = std::pair<std::string, JSONValue>;
  using const_iterator = std::vector<Member>::const_iterator;

  JSONObject() = default;
  JSONObject(const JSONObject& other);
  JSONObject(JSONObject&&) noexcept = default;
  JSONObject& operator=(const JSONObject& other);
  JSONObject& operator=(JSONObject&&) noexcept = default;

  const JSONValue* find(std::string_view key) const;
  JSONValue* find(std::string_view key);
  bool contains(std::string_view key) const { return find(key) != nullptr; }
  // The string under `key`; nullptr when there is no such member or it is not a string.
  const std::string* stringAt(std::string_view key) const;
  // Adds the member, or replaces the value of an existing one.
  void set(std::string key, JSONValue value);
  bool erase(std::string_view key);

  // Defined below JSONValue: a pair holding a JSONValue needs the complete type (libc++ checks).
  size_t size() const;
  bool empty() const;
  const_iterator begin() const;
  const_iterator end() const;

  bool operator==(const JSONObject& other) const;

 private:
  friend class JSONParser;
  friend class JSONValue;
  static constexpr size_t npos = static_cast<size_t>(-1);

  size_t indexOf(std::string_view key) const;
  JSONValue& append(std::string key);  // a new member, null, for a key not yet present
  void indexInsert(size_t position);
  void rebuildIndex();

  std::vector<Member> members_;
  // Large objects only: an open-addressed hash table of member positions plus one (0 = free),
  // whose size follows from the member count (indexCapacity). A bare pointer keeps values small.
  std::unique_ptr<uint32_t[]> index_;
};

using JSONArray = std::vector<JSONValue>;

// How a value is written. The default is the compact wire form with "/" left as it is;
// `defaultEncoding()` is the platform encoder's default, which escapes "/" as "\/".
struct JSONWriteOptions {
  bool escapeSlashes = false;
  bool sortedKeys = false;
  bool pretty = false;  // two-space indent, "key" : value

  static JSONWriteOptions defaultEncoding() { return {.escapeSlashes = true}; }
};

class JSONValue {
 public:
  enum class Kind { boolean, number, string, array, object, null };

  JSONValue() = default;  // null
  JSONValue(std::nullptr_t) {}
  JSONValue(bool b) : v_(b) {}
  template <std::integral I>
    requires(!std::same_as<I, bool>)
  JSONValue(I i) : v_(static_cast<double>(i)) {}  // the nearest double
  JSONValue(double d) : v_(d) {}
  JSONValue(const char* s) : v_(std::string(s)) {}
  JSONValue(std::string s) : v_(std::move(s)) {}
  JSONValue(std::string_view s) : v_(std::string(s)) {}
  JSONValue(JSONArray a) : v_(std::move(a)) {}
  JSONValue(JSONObject o) : v_(std::move(o)) {}

  // An array of the given elements, and an object of the given (distinct) keys.
  static JSONValue array(std::initializer_list<JSONValue> elements = {});
  static JSONValue object(std::initializer_list<std::pair<std::string_view, JSONValue>> members = {});

  // Defined out of line: inlined into callers, g++ 12 warns falsely about std::variant's copy and move.
  JSONValue(const JSONValue&);
  JSONValue(JSONValue&&) noexcept;
  JSONValue& operator=(const JSONValue&);
  JSONValue& operator=(JSONValue&&) noexcept;
  ~JSONValue();  // iterative, so that deeply nested values do not exhaust the stack

  Kind kind() const { return static_cast<Kind>(v_.index()); }

  // Reads answer for the matching case only; nothing converts between cases.
  std::optional<bool> asBool() const;
  std::optional<double> asDouble() const;
  // The number truncated toward zero; absent when not finite or outside [-2^63, 2^63).
  std::optional<int64_t> asInt() const;
  const std::string* asString() const;
  const JSONArray* asArray() const;
  const JSONObject* asObject() const;
  JSONArray* asArray();
  JSONObject* asObject();
  bool isNull() const { return kind() == Kind::null; }

  // The member under `key` of an object (possibly a null member); nullptr when this is not an
  // object or has no such member.
  const JSONValue* operator[](std::string_view key) const;
  // The string under `key` of an object; nullptr when this is not an object, has no such member,
  // or the member is not a string.
  const std::string* stringAt(std::string_view key) const;

  bool operator==(const JSONValue& other) const;

  // What a \u escape of a lone surrogate, which UTF-8 cannot hold, does: fail the parse, or
  // stand for U+FFFD (text cut inside a character by a writer that counts UTF-16 units).
  enum class LoneSurrogate { refuse, replace };
  // Reads one JSON text (surrounding white space allowed). Throws JSONError.
  static JSONValue parse(std::string_view text, LoneSurrogate lone = LoneSurrogate::refuse);
  // Writes the value; throws JSONError for a number that is not finite.
  std::string write(const JSONWriteOptions& options = {}) const;
  void writeTo(std::string& out, const JSONWriteOptions& options = {}) const;
  // Appends `text` as a JSON string, as write() writes a string value; for writers that stream
  // large values rather than build them.
  static void writeString(std::string& out, std::string_view text, const JSONWriteOptions& options = {});

 private:
  friend class JSONParser;
  static void detachNested(JSONValue& value, std::vector<JSONValue>& pending);
  std::variant<bool, double, std::string, JSONArray, JSONObject, std::monostate> v_{std::monostate{}};
};

// Reads one JSON text piece by piece, by the rules of JSONValue::parse, for readers that fill
// their own types straight from the text rather than through a JSONValue tree. Every call
// throws JSONError where parse would.
class JSONReader {
 public:
  explicit JSONReader(std::string_view text, JSONValue::LoneSurrogate lone = JSONValue::LoneSurrogate::refuse);

  // The kind of the value that comes next (white space before it skipped).
  JSONValue::Kind peek();
  // An object: beginObject() at its '{', then nextMember(key) before each member's value,
  // until it gives false at the closing '}'.
  void beginObject();
  bool nextMember(std::string& key);
  // The next value, which must be of that kind; readString replaces `out`.
  void readString(std::string& out);
  bool readBool();
  JSONValue readValue();
  // Only white space may be left.
  void end();

 private:
  const char* begin_;
  const char* p_;
  const char* end_;
  JSONValue::LoneSurrogate lone_;
  int depth_ = 0;           // objects begun and not yet closed
  bool afterOpen_ = false;  // nextMember comes right after beginObject
};

// A copy of the string under `key` of an object (JSONValue::stringAt); absent where that gives
// nullptr. The reader of an optional text argument or field.
std::optional<std::string> optionalText(const JSONValue& object, std::string_view key);

inline size_t JSONObject::size() const { return members_.size(); }
inline bool JSONObject::empty() const { return members_.empty(); }
inline JSONObject::const_iterator JSONObject::begin() const { return members_.begin(); }
inline JSONObject::const_iterator JSONObject::end() const { return members_.end(); }

}  // namespace vesk
