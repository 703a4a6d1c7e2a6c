/*
 * Reads JSON text into a tree, lets callers look up and edit members, compares trees and writes
 * them out indented. A number is held as the text it was written in, so it is written back
 * unchanged; its value is worked out only for comparison. Objects keep their members in source
 * order in memory, while comparison and output both go by sorted keys. The parser makes one pass
 * with a shared position: each parse method starts at its value's first byte and leaves the
 * position just past the last, and any error throws.
 */
#include "VeskReach/Agents/SettingsJSON.hpp"

#include <algorithm>
#include <charconv>
#include <limits>
#include <system_error>
#include <unordered_map>

#include "Base/JSONValue.hpp"
#include "Base/Numbers.hpp"
#include "Base/Text.hpp"

namespace vesk {

// Recursive descent over one JSON text (RFC 8259), keeping number texts.
class SettingsJSONParser {
 public:
  explicit SettingsJSONParser(std::string_view text) : text_(text) {}

  SettingsJSON document() {
    // Checked once for the whole text, which lets parseString copy bytes above ASCII without
    // looking at them.
    if (!text::isValidUTF8(text_)) fail("text is not UTF-8");
    SettingsJSON value = parseValue(0);
    skipSpace();
    if (pos_ != text_.size()) fail("unexpected text after the value");
    return value;
  }

 private:
  // Bounds the recursion, so deeply nested input ends in a JSONError rather than an exhausted
  // stack. The outermost value has depth 0; depth 512 is accepted, 513 refused.
  static constexpr int maxDepth = 512;

  // The offset counts bytes from 0 and is the current position, which may already lie past the
  // byte at fault.
  [[noreturn]] void fail(const char* what) const {
    throw JSONError(std::string("JSON ") + what + " at offset " + std::to_string(pos_));
  }

  void skipSpace() {
    while (pos_ < text_.size() &&
           (text_[pos_] == ' ' || text_[pos_] == '\t' || text_[pos_] == '\n' || text_[pos_] == '\r')) {
      ++pos_;
    }
  }

  // Also false at the end of the text, so callers need no bounds check of their own.
  bool take(char c) {
    if (pos_ < text_.size() && text_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }

  void expect(char c, const char* what) {
    skipSpace();
    if (!take(c)) fail(what);
  }

  SettingsJSON parseValue(int depth) {
    if (depth > maxDepth) fail("nested too deeply");
    skipSpace();
    if (pos_ == text_.size()) fail("value missing");
    switch (text_[pos_]) {
      case '{': return parseObject(depth);
      case '[': return parseArray(depth);
      case '"': return SettingsJSON(parseString());
      case 't': return literal("true", SettingsJSON(true));
      case 'f': return literal("false", SettingsJSON(false));
      case 'n': return literal("null", SettingsJSON());
      // Any other character lands here, and one that starts no number is reported as an invalid
      // value.
      default: return parseNumber();
    }
  }

  // Checks only the word's own length: in "truex" the x is left over, and the caller rejects it.
  SettingsJSON literal(std::string_view word, SettingsJSON value) {
    if (text_.substr(pos_, word.size()) != word) fail("unknown literal");
    pos_ += word.size();
    return value;
  }

  SettingsJSON parseObject(int depth) {
    ++pos_;  // {
    SettingsJSON::Object members;
    // The map finds a repeated key without a search through all members. {"a":1,"b":2,"a":3} gives
    // a = 3, then b = 2.
    std::unordered_map<std::string, size_t> positions;  // a repeated key keeps its first place
    skipSpace();
    if (take('}')) return SettingsJSON(std::move(members));
    for (;;) {
      skipSpace();
      if (pos_ == text_.size() || text_[pos_] != '"') fail("object key missing");
      std::string key = parseString();
      expect(':', "':' missing");
      SettingsJSON value = parseValue(depth + 1);
      // try_emplace gets the key as an lvalue and copies it, so the key can still be moved into
      // the list below.
      if (auto [at, added] = positions.try_emplace(key, members.size()); added) {
        members.emplace_back(std::move(key), std::move(value));
      } else {
        members[at->second].second = std::move(value);
      }
      skipSpace();
      if (take('}')) return SettingsJSON(std::move(members));
      // After a comma the loop demands another key, so a trailing comma as in {"a":1,} is an
      // error.
      if (!take(',')) fail("',' or '}' missing");
    }
  }

  SettingsJSON parseArray(int depth) {
    ++pos_;  // [
    SettingsJSON::Array items;
    skipSpace();
    if (take(']')) return SettingsJSON(std::move(items));
    for (;;) {
      // In [1,] this call meets the ']' and fails, so arrays allow no trailing comma either.
      items.push_back(parseValue(depth + 1));
      skipSpace();
      if (take(']')) return SettingsJSON(std::move(items));
      if (!take(',')) fail("',' or ']' missing");
    }
  }

  SettingsJSON parseNumber() {
    const size_t start = pos_;
    auto digits = [&] {
      const size_t first = pos_;
      while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9') ++pos_;
      return pos_ - first;
    };
    take('-');
    // In 012 the number ends after the 0, and the caller then rejects the leftover 12.
    if (take('0')) {
      // no further digits may follow a leading zero
    } else if (digits() == 0) {
      fail("invalid value");
    }
    if (take('.') && digits() == 0) fail("digits missing after '.'");
    if (take('e') || take('E')) {
      if (!take('+')) take('-');
      if (digits() == 0) fail("exponent digits missing");
    }
    SettingsJSON number;
    // The source text is kept as it is, so 1.50 stays 1.50 and a long integer loses no digits.
    // Whether a double can hold it is not tested here.
    number.v_ = SettingsJSON::Number{std::string(text_.substr(start, pos_ - start))};
    return number;
  }

  unsigned hex4() {
    // The position never passes the end of the text, so this unsigned subtraction cannot wrap.
    if (text_.size() - pos_ < 4) fail("short \\u escape");
    unsigned value = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = text_[pos_++];
      value <<= 4;
      if (c >= '0' && c <= '9') value |= static_cast<unsigned>(c - '0');
      else if (c >= 'a' && c <= 'f') value |= static_cast<unsigned>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') value |= static_cast<unsigned>(c - 'A' + 10);
      else fail("bad \\u escape");
    }
    return value;
  }

  std::string parseString() {
    ++pos_;  // "
    std::string out;
    for (;;) {
      if (pos_ == text_.size()) fail("unterminated string");
      const char c = text_[pos_++];
      if (c == '"') return out;
      // Where char is signed, bytes from 0x80 up are negative; without the cast they would pass
      // for control characters.
      if (static_cast<unsigned char>(c) < 0x20) fail("control character in string");
      if (c != '\\') {
        out.push_back(c);
        continue;
      }
      if (pos_ == text_.size()) fail("unterminated string");
      switch (text_[pos_++]) {
        case '"': out.push_back('"'); break;
        case '\\': out.push_back('\\'); break;
        case '/': out.push_back('/'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
          char32_t code = hex4();
          if (code >= 0xD800 && code <= 0xDBFF) {
            if (!take('\\') || !take('u')) fail("unpaired surrogate");
            const unsigned low = hex4();
            if (low < 0xDC00 || low > 0xDFFF) fail("unpaired surrogate");
            // Each half carries ten bits: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 =
            // 0x1F600.
            code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
          } else if (code >= 0xDC00 && code <= 0xDFFF) {
            fail("unpaired surrogate");
          }
          text::appendUTF8(out, code);
          break;
        }
        default: fail("bad escape");
      }
    }
  }

  // A view, so the caller's text must outlive the parser; the strings in the resulting tree are
  // copies.
  std::string_view text_;
  size_t pos_ = 0;
};

namespace {

// The number's value; NaN (equal to nothing) when a double cannot hold it.
double numberValue(std::string_view text) {
  double value = 0;
  const auto [end, error] = readDouble(text.data(), text.data() + text.size(), value);
  return error == std::errc() ? value : std::numeric_limits<double>::quiet_NaN();
}

// The members ordered by key (byte order of their UTF-8).
std::vector<const SettingsJSON::Object::value_type*> sortedMembers(const SettingsJSON::Object& object) {
  // The pointers lead into `object` and hold only while it is not changed.
  std::vector<const SettingsJSON::Object::value_type*> members;
  members.reserve(object.size());
  for (const auto& member : object) members.push_back(&member);
  std::sort(members.begin(), members.end(), [](auto* a, auto* b) { return a->first < b->first; });
  return members;
}

// Escapes just the quote, the backslash and control characters; slashes and bytes above ASCII go
// out as they are.
void writeString(std::string& out, std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  out.push_back('"');
  for (const char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          out += "\\u00";
          out.push_back(hex[(c >> 4) & 0xF]);
          out.push_back(hex[c & 0xF]);
        } else {
          out.push_back(c);
        }
    }
  }
  out.push_back('"');
}

void newline(std::string& out, int depth) {
  out.push_back('\n');
  out.append(static_cast<size_t>(depth) * 2, ' ');
}

}  // namespace

SettingsJSON SettingsJSON::parse(std::string_view text) { return SettingsJSONParser(text).document(); }

// Gives null for a value that is no object as well as for a missing key, so callers need not test
// the kind first.
const SettingsJSON* SettingsJSON::find(std::string_view key) const {
  const Object* object = asObject();
  if (!object) return nullptr;
  for (const auto& [name, value] : *object) {
    if (name == key) return &value;
  }
  return nullptr;
}

SettingsJSON* SettingsJSON::find(std::string_view key) {
  // Casting const away is sound because this overload runs only on a non-const object.
  return const_cast<SettingsJSON*>(std::as_const(*this).find(key));
}

// An existing member keeps its place, a new one goes to the end, and a value that is no object is
// left unchanged. Adding may move the members in memory, so pointers from an earlier find must not
// be used afterwards.
void SettingsJSON::set(std::string_view key, SettingsJSON value) {
  if (SettingsJSON* existing = find(key)) {
    *existing = std::move(value);
  } else if (Object* object = asObject()) {
    object->emplace_back(std::string(key), std::move(value));
  }
}

void SettingsJSON::erase(std::string_view key) {
  if (Object* object = asObject()) {
    std::erase_if(*object, [&](const auto& member) { return member.first == key; });
  }
}

size_t SettingsJSON::size() const {
  if (const Object* object = asObject()) return object->size();
  if (const Array* array = asArray()) return array->size();
  return 0;
}

bool SettingsJSON::operator==(const SettingsJSON& other) const {
  if (v_.index() != other.v_.index()) return false;
  if (const auto* number = std::get_if<Number>(&v_)) {
    const std::string& theirs = std::get<Number>(other.v_).text;
    // Equal texts settle it first, so a number too large for a double still equals itself even
    // though its value is NaN. Otherwise the values decide: 1 equals 1.0.
    return number->text == theirs || numberValue(number->text) == numberValue(theirs);
  }
  if (const auto* object = std::get_if<Object>(&v_)) {
    const Object& theirs = std::get<Object>(other.v_);
    if (object->size() != theirs.size()) return false;
    // Sorting both sides makes member order irrelevant, at every level, since nested values come
    // back through this operator.
    const auto mine = sortedMembers(*object);
    const auto others = sortedMembers(theirs);
    for (size_t i = 0; i < mine.size(); ++i) {
      if (mine[i]->first != others[i]->first || !(mine[i]->second == others[i]->second)) return false;
    }
    return true;
  }
  // Strings, booleans, null and arrays; array elements are compared one by one in order, each with
  // this operator.
  return v_ == other.v_;
}

namespace {

// Declared ahead because objects and arrays write their members through it, and it calls them in
// turn.
void writeValue(std::string& out, const SettingsJSON& value, int depth);

void writeObject(std::string& out, const SettingsJSON::Object& object, int depth) {
  if (object.empty()) {
    out += "{}";
    return;
  }
  // Key order makes the output independent of the order in which members were read or added.
  const auto members = sortedMembers(object);
  out.push_back('{');
  for (size_t i = 0; i < members.size(); ++i) {
    if (i > 0) out.push_back(',');
    newline(out, depth + 1);
    writeString(out, members[i]->first);
    out += " : ";
    writeValue(out, members[i]->second, depth + 1);
  }
  newline(out, depth);
  out.push_back('}');
}

// Unlike object members, items keep their order, which is part of an array's meaning.
void writeArray(std::string& out, const SettingsJSON::Array& array, int depth) {
  if (array.empty()) {
    out += "[]";
    return;
  }
  out.push_back('[');
  for (size_t i = 0; i < array.size(); ++i) {
    if (i > 0) out.push_back(',');
    newline(out, depth + 1);
    writeValue(out, array[i], depth + 1);
  }
  newline(out, depth);
  out.push_back(']');
}

void writeValue(std::string& out, const SettingsJSON& value, int depth) {
  if (const auto* object = value.asObject()) {
    writeObject(out, *object, depth);
  } else if (const auto* array = value.asArray()) {
    writeArray(out, *array, depth);
  } else if (const auto* text = value.asString()) {
    writeString(out, *text);
  } else if (const auto* number = value.asNumber()) {
    out += number->text;
  } else if (const bool* flag = value.asBool()) {
    out += *flag ? "true" : "false";
  } else {
    out += "null";
  }
}

}  // namespace

// The text ends with the value's last character; no newline follows it.
std::string SettingsJSON::writePretty() const {
  std::string out;
  writeValue(out, *this, 0);
  return out;
}

}  // namespace vesk
