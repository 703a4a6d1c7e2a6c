/*
 * Reads JSON text into a tree of values, edits and compares that tree, and writes it back as text.
 * Parsing moves a cursor through the bytes, fills nested arrays and objects in place inside their
 * parent, and stops at the first error by throwing JSONError with a byte offset. Objects keep
 * their members in a list in the order of insertion; larger ones add a hash table of positions,
 * which has to follow every change to the list. Writing recurses over the same tree and appends to
 * one string. Reader and writer share the eight-byte scan and the UTF-8 check for string contents.
 */
#include "JSONValue.hpp"

#include <algorithm>
#include <cassert>
#include <charconv>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>

namespace vesk {

namespace {

// Deeper nesting is refused when reading, so that reading, writing and comparing parsed values
// stay well within any thread's stack.
constexpr int kMaxDepth = 512;

// Objects with more members than this keep a hash index beside their member list.
constexpr size_t kIndexThreshold = 16;

// Below this magnitude a double holds every whole number exactly, so the writer can print one
// through int64_t without loss.
constexpr double kTwoPow53 = 9007199254740992.0;
// An exclusive upper limit for int64_t: the largest int64_t is one less, which a double cannot
// hold, while the negative of this value fits exactly.
constexpr double kTwoPow63 = 9223372036854775808.0;

// One in each byte: multiplying by a byte value copies it into all eight, and kHighs picks out the
// top bit of each.
constexpr uint64_t kOnes = 0x0101010101010101ULL;
constexpr uint64_t kHighs = 0x8080808080808080ULL;

// Copied with memcpy because p may have any alignment. Eight bytes must be readable at p. Byte
// order does not matter, as the callers ask only whether some byte matches, not which one.
uint64_t load8(const char* p) {
  uint64_t w;
  std::memcpy(&w, p, 8);
  return w;
}

// Nonzero when some byte of w equals b.
uint64_t hasByte(uint64_t w, unsigned char b) {
  // A byte equal to b becomes 0 here. Subtracting 1 then sets its top bit, and "& ~x" drops bytes
  // whose top bit was set already. For b = 0x22, the byte 0x22 gives 0x00, then 0xFF, which leaves
  // 0x80. A borrow can mark a higher byte wrongly, but only when a lower one really matched, so
  // the zero test stays exact.
  uint64_t x = w ^ (kOnes * b);
  return (x - kOnes) & ~x & kHighs;
}

// Nonzero when some byte of w is below 0x20 or at or above 0x80, or is '"' or '\\'
// (and '/' when asked): the bytes that a string scan has to look at one by one.
uint64_t needsAttention(uint64_t w, bool slash) {
  // Subtracting 0x20 sets the top bit of bytes below it (0x1F gives 0xFF), and "| w" adds those
  // from 0x80 up. A borrow starts only at a byte below 0x20, so a word without such bytes is not
  // flagged by mistake.
  uint64_t r = ((w - kOnes * 0x20) | w) & kHighs;
  r |= hasByte(w, '"') | hasByte(w, '\\');
  if (slash) r |= hasByte(w, '/');
  return r;
}

// The length of the well-formed UTF-8 sequence at p (whose first byte is at or above 0x80),
// or 0 when it is not one: no overlong forms, no surrogates, nothing above U+10FFFF.
size_t utf8SequenceLength(const unsigned char* p, const unsigned char* end) {
  const unsigned char c = p[0];
  // Tests the bound before it reads, so a sequence cut off at the end of the text counts as
  // malformed. The narrower ranges passed for the second byte are what rule out bad code points.
  auto cont = [&](size_t i, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
    return p + i < end && p[i] >= lo && p[i] <= hi;
  };
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    // After 0xE0 a second byte below 0xA0 would be an overlong form; after 0xED one above 0x9F
    // would be a surrogate (ED A0 80 is U+D800).
    const unsigned char lo = c == 0xE0 ? 0xA0 : 0x80;
    const unsigned char hi = c == 0xED ? 0x9F : 0xBF;
    return cont(1, lo, hi) && cont(2) ? 3 : 0;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    // After 0xF0 a second byte below 0x90 would be overlong; after 0xF4 one above 0x8F would pass
    // U+10FFFF.
    const unsigned char lo = c == 0xF0 ? 0x90 : 0x80;
    const unsigned char hi = c == 0xF4 ? 0x8F : 0xBF;
    return cont(1, lo, hi) && cont(2) && cont(3) ? 4 : 0;
  }
  // Left over are stray continuation bytes, 0xC0 and 0xC1 (which start overlong forms only), and
  // 0xF5 and above.
  return 0;
}

// Does no checking of its own: parseEscape refuses lone surrogates and joins pairs to at most
// U+10FFFF before calling. U+20AC, for example, becomes E2 82 AC.
void appendUTF8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    const char b[2] = {static_cast<char>(0xC0 | (cp >> 6)), static_cast<char>(0x80 | (cp & 0x3F))};
    out.append(b, 2);
  } else if (cp < 0x10000) {
    const char b[3] = {static_cast<char>(0xE0 | (cp >> 12)), static_cast<char>(0x80 | ((cp >> 6) & 0x3F)),
                       static_cast<char>(0x80 | (cp & 0x3F))};
    out.append(b, 3);
  } else {
    const char b[4] = {static_cast<char>(0xF0 | (cp >> 18)), static_cast<char>(0x80 | ((cp >> 12) & 0x3F)),
                       static_cast<char>(0x80 | ((cp >> 6) & 0x3F)), static_cast<char>(0x80 | (cp & 0x3F))};
    out.append(b, 4);
  }
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

// ---------------------------------------------------------------------------------------------
// JSONObject

size_t JSONObject::indexOf(std::string_view key) const {
  // Small objects have no table and are searched in order.
  if (index_.empty()) {
    for (size_t i = 0; i < members_.size(); ++i) {
      if (members_[i].first == key) return i;
    }
    return npos;
  }
  // The table size is a power of two, so the mask replaces a division. An entry is a member's
  // position plus one, and 0 means free. Probing steps to the next slot until it meets the key or
  // a free slot; append keeps the table at most half full, so a free slot exists and the loop
  // ends.
  const size_t mask = index_.size() - 1;
  for (size_t slot = std::hash<std::string_view>{}(key) & mask;; slot = (slot + 1) & mask) {
    const uint32_t entry = index_[slot];
    if (entry == 0) return npos;
    if (members_[entry - 1].first == key) return entry - 1;
  }
}

// Needs a table with a free slot, and a key that is not in it yet: it compares no keys, only looks
// for the first free slot on the probe path that indexOf will follow.
void JSONObject::indexInsert(size_t position) {
  const size_t mask = index_.size() - 1;
  size_t slot = std::hash<std::string_view>{}(members_[position].first) & mask;
  while (index_[slot] != 0) slot = (slot + 1) & mask;
  index_[slot] = static_cast<uint32_t>(position + 1);
}

// Builds the table anew from the member list, or leaves it empty when the list is small enough to
// search directly. The capacity doubles from 64 until it is at least twice the member count: 17
// members get 64 slots, 33 get 128.
void JSONObject::rebuildIndex() {
  index_.clear();
  if (members_.size() <= kIndexThreshold) return;
  size_t capacity = 64;
  while (capacity < members_.size() * 2) capacity *= 2;
  index_.assign(capacity, 0);
  for (size_t i = 0; i < members_.size(); ++i) indexInsert(i);
}

// Adds a null value under the key and returns it for the caller to fill. It does not look for the
// key, so the caller must have done so; set and parseObject both call find first. Use the
// reference before changing the object's members again.
JSONValue& JSONObject::append(std::string key) {
  members_.emplace_back(std::piecewise_construct, std::forward_as_tuple(std::move(key)), std::forward_as_tuple());
  // The 17th member creates the table, and the 33rd outgrows 64 slots (66 > 64). Rebuilding
  // already takes in the new member, so indexInsert is for the other case only.
  if (index_.empty() ? members_.size() > kIndexThreshold : members_.size() * 2 > index_.size()) {
    rebuildIndex();
  } else if (!index_.empty()) {
    indexInsert(members_.size() - 1);
  }
  return members_.back().second;
}

// Null when the key is absent. A member whose value is JSON null still gives a pointer, so the two
// can be told apart.
const JSONValue* JSONObject::find(std::string_view key) const {
  const size_t i = indexOf(key);
  return i == npos ? nullptr : &members_[i].second;
}

JSONValue* JSONObject::find(std::string_view key) {
  const size_t i = indexOf(key);
  return i == npos ? nullptr : &members_[i].second;
}

// An existing key keeps its place in the order and only its value changes; a new one goes to the
// end.
void JSONObject::set(std::string key, JSONValue value) {
  if (JSONValue* existing = find(key)) {
    *existing = std::move(value);
  } else {
    append(std::move(key)) = std::move(value);
  }
}

bool JSONObject::erase(std::string_view key) {
  const size_t i = indexOf(key);
  if (i == npos) return false;
  members_.erase(members_.begin() + static_cast<std::ptrdiff_t>(i));
  // Members after the erased one moved down by one, so their stored positions are stale. The
  // rebuild also drops the table once 16 members remain.
  if (!index_.empty()) rebuildIndex();
  return true;
}

// Order does not count. With equal sizes and no repeated keys, finding each member of one side in
// the other is enough, without a second pass the other way.
bool JSONObject::operator==(const JSONObject& other) const {
  if (members_.size() != other.members_.size()) return false;
  for (const auto& [key, value] : members_) {
    const JSONValue* theirs = other.find(key);
    if (!theirs || !(*theirs == value)) return false;
  }
  return true;
}

// ---------------------------------------------------------------------------------------------
// JSONValue

// Moves the non-empty arrays and objects directly inside `value` to `pending`, leaving empty shells.
void JSONValue::detachNested(JSONValue& value, std::vector<JSONValue>& pending) {
  auto detach = [&](JSONValue& child) {
    const JSONArray* a = child.asArray();
    const JSONObject* o = child.asObject();
    // Scalars and empty containers stay where they are: destroying them goes no deeper, and
    // leaving them spares the destructor of a flat value any allocation.
    if ((a && !a->empty()) || (o && !o->empty())) pending.push_back(std::move(child));
  };
  if (JSONArray* a = value.asArray()) {
    for (JSONValue& child : *a) detach(child);
  } else if (JSONObject* o = value.asObject()) {
    for (auto& member : o->members_) detach(member.second);
  }
}

// The class declares a destructor, which suppresses the implicit moves, so all four are defaulted
// explicitly. With noexcept moves a growing std::vector moves its elements instead of copying
// whole subtrees.
JSONValue::JSONValue(const JSONValue&) = default;
JSONValue::JSONValue(JSONValue&&) noexcept = default;
JSONValue& JSONValue::operator=(const JSONValue&) = default;
JSONValue& JSONValue::operator=(JSONValue&&) noexcept = default;

JSONValue::~JSONValue() {
  // Nested arrays and objects are taken apart one level at a time on the heap, never by
  // recursion, so that destroying a value as deep as memory allows cannot exhaust the stack.
  std::vector<JSONValue> pending;
  // For [[[1]]], pending first receives [[1]]; taking that apart adds [1], which adds nothing.
  // Each v is destroyed with only scalars and empty shells inside, so its own destructor calls
  // stay shallow.
  detachNested(*this, pending);
  while (!pending.empty()) {
    JSONValue v = std::move(pending.back());
    pending.pop_back();
    detachNested(v, pending);
  }
}

// The elements of an initializer list are const, so they are copied, not moved.
JSONValue JSONValue::array(std::initializer_list<JSONValue> elements) { return JSONValue(JSONArray(elements)); }

JSONValue JSONValue::object(std::initializer_list<std::pair<std::string_view, JSONValue>> members) {
  JSONObject o;
  for (const auto& [key, value] : members) {
    // Where assertions are compiled out, set lets the last value of a repeated key win, as in
    // parsing.
    assert(!o.contains(key) && "repeated key in JSONValue::object");
    o.set(std::string(key), value);
  }
  return JSONValue(std::move(o));
}

std::optional<bool> JSONValue::asBool() const {
  if (const bool* b = std::get_if<bool>(&v_)) return *b;
  return std::nullopt;
}

std::optional<double> JSONValue::asDouble() const {
  if (const double* d = std::get_if<double>(&v_)) return *d;
  return std::nullopt;
}

// Drops a fraction toward zero: 2.9 gives 2 and -2.9 gives -2. The range is tested first because
// converting a double that does not fit is undefined behaviour.
std::optional<int64_t> JSONValue::asInt() const {
  const double* d = std::get_if<double>(&v_);
  // Written so that NaN fails the test.
  if (!d || !(*d >= -kTwoPow63 && *d < kTwoPow63)) return std::nullopt;
  return static_cast<int64_t>(*d);
}

const std::string* JSONValue::asString() const { return std::get_if<std::string>(&v_); }
const JSONArray* JSONValue::asArray() const { return std::get_if<JSONArray>(&v_); }
const JSONObject* JSONValue::asObject() const { return std::get_if<JSONObject>(&v_); }
JSONArray* JSONValue::asArray() { return std::get_if<JSONArray>(&v_); }
JSONObject* JSONValue::asObject() { return std::get_if<JSONObject>(&v_); }

// Null both for a value that is not an object and for a missing key, so callers need no kind check
// first.
const JSONValue* JSONValue::operator[](std::string_view key) const {
  const JSONObject* o = asObject();
  return o ? o->find(key) : nullptr;
}

bool JSONValue::operator==(const JSONValue& other) const {
  // std::variant's own comparison compares doubles with ==, so NaN != NaN and 0 == -0.
  return v_ == other.v_;
}

// ---------------------------------------------------------------------------------------------
// Reading

class JSONParser {
 public:
  explicit JSONParser(std::string_view text) : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()) {}

  // Only white space may surround the single value; empty text fails in parseValue.
  JSONValue parseDocument() {
    JSONValue result;
    skipSpace();
    parseValue(result, 0);
    skipSpace();
    if (p_ != end_) fail("unexpected text after the value");
    return result;
  }

 private:
  // Reports the cursor's position, so code that scans ahead with its own pointer sets p_ to the
  // offending byte, or to the start of the token, before calling.
  [[noreturn]] void fail(const char* what) const {
    throw JSONError("invalid JSON at byte " + std::to_string(p_ - begin_) + ": " + what);
  }

  void skipSpace() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }

  // Does not look at what follows the word: "nullx" reads as null, and the caller then fails on
  // the x.
  void expectLiteral(std::string_view word) {
    if (static_cast<size_t>(end_ - p_) < word.size() || std::memcmp(p_, word.data(), word.size()) != 0) {
      fail(p_ == end_ ? "unexpected end of text" : "unexpected character");
    }
    p_ += word.size();
  }

  // The cursor must be on the value's first byte, with white space skipped. `out` must still be
  // null, and depth is the number of containers around it.
  void parseValue(JSONValue& out, int depth) {
    if (p_ == end_) fail("unexpected end of text");
    switch (*p_) {
      case 'n':
        // Nothing is stored: `out` is null already, since parseObject resets a repeated key's
        // value before reading the new one.
        expectLiteral("null");
        return;
      case 't':
        expectLiteral("true");
        out.v_ = true;
        return;
      case 'f':
        expectLiteral("false");
        out.v_ = false;
        return;
      case '"':
        ++p_;
        // The container or string is created inside `out` first and then filled there, so finished
        // subtrees are not moved up the tree.
        parseString(out.v_.emplace<std::string>());
        return;
      case '[':
        parseArray(out.v_.emplace<JSONArray>(), depth + 1);
        return;
      case '{':
        parseObject(out.v_.emplace<JSONObject>(), depth + 1);
        return;
      default:
        if (*p_ == '-' || isDigit(*p_)) {
          out.v_ = parseNumber();
          return;
        }
        fail("unexpected character");
    }
  }

  void parseArray(JSONArray& array, int depth) {
    // The outermost container has depth 1, so 512 levels are read and the 513th is refused.
    if (depth > kMaxDepth) fail("nesting too deep");
    ++p_;
    skipSpace();
    if (p_ != end_ && *p_ == ']') {
      ++p_;
      return;
    }
    for (;;) {
      // A comma leads straight back here, so "[1,]" fails on the bracket, which starts no value.
      parseValue(array.emplace_back(), depth);
      skipSpace();
      if (p_ == end_) fail("unexpected end of text");
      if (*p_ == ',') {
        ++p_;
        skipSpace();
      } else if (*p_ == ']') {
        ++p_;
        return;
      } else {
        fail("expected ',' or ']'");
      }
    }
  }

  void parseObject(JSONObject& object, int depth) {
    if (depth > kMaxDepth) fail("nesting too deep");
    ++p_;
    skipSpace();
    if (p_ != end_ && *p_ == '}') {
      ++p_;
      return;
    }
    for (;;) {
      if (p_ == end_) fail("unexpected end of text");
      // Checked after a comma as well, so a trailing comma before the closing brace is refused.
      if (*p_ != '"') fail("expected a string key");
      ++p_;
      std::string key;
      parseString(key);
      skipSpace();
      if (p_ == end_ || *p_ != ':') fail("expected ':'");
      ++p_;
      skipSpace();
      // A repeated key: the last value wins, in the place of the first.
      JSONValue* slot = object.find(key);
      if (slot) {
        *slot = JSONValue();
      } else {
        slot = &object.append(std::move(key));
      }
      parseValue(*slot, depth);
      skipSpace();
      if (p_ == end_) fail("unexpected end of text");
      if (*p_ == ',') {
        ++p_;
        skipSpace();
      } else if (*p_ == '}') {
        ++p_;
        return;
      } else {
        fail("expected ',' or '}'");
      }
    }
  }

  // Reads the rest of a string whose opening quote has been consumed.
  void parseString(std::string& out) {
    // `run` marks the first byte not yet copied and `s` the scan position. Plain stretches are
    // appended in one piece, when an escape or the closing quote ends them.
    const char* run = p_;
    const char* s = p_;
    for (;;) {
      while (end_ - s >= 8 && !needsAttention(load8(s), false)) s += 8;
      if (s == end_) {
        p_ = s;
        fail("unterminated string");
      }
      const auto c = static_cast<unsigned char>(*s);
      if (c == '"') {
        out.append(run, s);
        p_ = s + 1;
        return;
      }
      if (c == '\\') {
        out.append(run, s);
        p_ = s;
        parseEscape(out);
        // The escape's own bytes must not be copied, so both pointers restart behind it.
        s = run = p_;
      } else if (c < 0x20) {
        p_ = s;
        fail("control character in string");
      } else if (c >= 0x80) {
        const size_t n = utf8SequenceLength(reinterpret_cast<const unsigned char*>(s),
                                            reinterpret_cast<const unsigned char*>(end_));
        if (n == 0) {
          p_ = s;
          fail("invalid UTF-8 in string");
        }
        s += n;
      } else {
        ++s;
      }
    }
  }

  uint32_t parseHex4() {
    // The check covers the whole text, not this string: a closing quote among the four bytes is
    // refused below as no hex digit.
    if (end_ - p_ < 4) fail("unterminated escape");
    uint32_t value = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = *p_;
      uint32_t digit;
      if (isDigit(c)) {
        digit = static_cast<uint32_t>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        digit = static_cast<uint32_t>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        digit = static_cast<uint32_t>(c - 'A' + 10);
      } else {
        fail("invalid \\u escape");
      }
      // For "00e9" the value runs 0, 0, 14, 233, which is U+00E9.
      value = value * 16 + digit;
      ++p_;
    }
    return value;
  }

  // Reads one escape at p_ (the backslash) and appends what it stands for.
  void parseEscape(std::string& out) {
    const char* start = p_;
    ++p_;
    if (p_ == end_) fail("unterminated escape");
    const char c = *p_++;
    switch (c) {
      case '"': out += '"'; return;
      case '\\': out += '\\'; return;
      case '/': out += '/'; return;
      case 'b': out += '\b'; return;
      case 'f': out += '\f'; return;
      case 'n': out += '\n'; return;
      case 'r': out += '\r'; return;
      case 't': out += '\t'; return;
      case 'u': break;
      default:
        p_ = start;
        fail("invalid escape");
    }
    uint32_t cp = parseHex4();
    // Code points above U+FFFF come as two escapes, high surrogate then low. Either half alone has
    // no UTF-8 form, so it is refused, with the error placed at the first backslash.
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') {
        p_ = start;
        fail("lone surrogate in \\u escape");
      }
      p_ += 2;
      const uint32_t low = parseHex4();
      if (low < 0xDC00 || low > 0xDFFF) {
        p_ = start;
        fail("lone surrogate in \\u escape");
      }
      // Each half carries ten bits: D83D and DE00 give 0x10000 + 0xF400 + 0x200 = U+1F600.
      cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
    } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
      p_ = start;
      fail("lone surrogate in \\u escape");
    }
    appendUTF8(out, cp);
  }

  // Checks the JSON grammar by hand before converting, because std::from_chars has its own: it
  // would take "01" or "inf", for example.
  double parseNumber() {
    const char* start = p_;
    const char* s = p_;
    const bool negative = *s == '-';
    if (negative) ++s;
    if (s == end_ || !isDigit(*s)) {
      p_ = s;
      fail("invalid number");
    }
    uint64_t mantissa = 0;
    const char* digits = s;
    if (*s == '0') {
      ++s;
      if (s != end_ && isDigit(*s)) {
        p_ = s;
        fail("leading zero in number");
      }
    } else {
      while (s != end_ && isDigit(*s)) {
        // May wrap for long numbers, which is harmless: the value is used only for at most 15
        // digits.
        mantissa = mantissa * 10 + static_cast<uint64_t>(*s - '0');
        ++s;
      }
    }
    const size_t intDigits = static_cast<size_t>(s - digits);
    bool plain = true;
    if (s != end_ && *s == '.') {
      plain = false;
      ++s;
      if (s == end_ || !isDigit(*s)) {
        p_ = s;
        fail("invalid number");
      }
      while (s != end_ && isDigit(*s)) ++s;
    }
    if (s != end_ && (*s == 'e' || *s == 'E')) {
      plain = false;
      ++s;
      if (s != end_ && (*s == '+' || *s == '-')) ++s;
      if (s == end_ || !isDigit(*s)) {
        p_ = s;
        fail("invalid number");
      }
      while (s != end_ && isDigit(*s)) ++s;
    }
    p_ = s;
    // Up to 15 digits an integer is exact in a double.
    if (plain && intDigits <= 15) {
      // The sign is applied to the double, not the integer, so "-0" reads as negative zero.
      const auto d = static_cast<double>(mantissa);
      return negative ? -d : d;
    }
    double d = 0;
    const auto [end, ec] = std::from_chars(start, s, d);
    // std::from_chars reports overflow and underflow alike and leaves d unset. So "1e-400" reads
    // as 0, while "1e400" is an error.
    if (ec == std::errc::result_out_of_range) {
      if (magnitudeBelowOne(start, s)) return negative ? -0.0 : 0.0;
      p_ = start;
      fail("number out of range");
    }
    if (ec != std::errc() || end != s) {
      p_ = start;
      fail("invalid number");
    }
    return d;
  }

  // Whether the (valid) number text [s, e) lies below 1 in magnitude: out of range, it then
  // underflowed (and reads as zero) rather than overflowed.
  static bool magnitudeBelowOne(const char* s, const char* e) {
    if (*s == '-') ++s;
    int64_t position = -1;  // decimal exponent of the leading digit, counting leading zeros
    bool seenNonZero = false, inFraction = false;
    int64_t intDigits = 0, leadingFractionZeros = 0;
    for (; s != e && *s != 'e' && *s != 'E'; ++s) {
      if (*s == '.') {
        inFraction = true;
      } else if (!inFraction) {
        // Leading zeros before the point do not count towards the magnitude.
        if (seenNonZero || *s != '0') {
          seenNonZero = true;
          ++intDigits;
        }
      } else if (!seenNonZero) {
        if (*s == '0') {
          ++leadingFractionZeros;
        } else {
          seenNonZero = true;
        }
      }
    }
    // "250" has its leading digit at position 2; "0.00012" has three zeros after the point, hence
    // -4.
    position = intDigits > 0 ? intDigits - 1 : -(leadingFractionZeros + 1);
    int64_t exponent = 0;
    if (s != e) {
      ++s;
      const bool negativeExponent = *s == '-';
      if (*s == '+' || *s == '-') ++s;
      // Capped at 2^40 on each step so that a long run of exponent digits cannot overflow; even
      // ten times the cap fits in int64_t.
      for (; s != e; ++s) exponent = std::min<int64_t>(exponent * 10 + (*s - '0'), int64_t{1} << 40);
      if (negativeExponent) exponent = -exponent;
    }
    // "123e-400" gives 2 - 400 = -398, an underflow; "1e400" gives 400, an overflow.
    return position + exponent < 0;
  }

  // Kept only to turn the cursor into a byte offset for error messages.
  const char* begin_;
  const char* p_;
  const char* end_;
};

// The parser only points into `text`, which has to stay alive for this call alone; the result owns
// its strings.
JSONValue JSONValue::parse(std::string_view text) { return JSONParser(text).parseDocument(); }

// ---------------------------------------------------------------------------------------------
// Writing

namespace {

// Appends one value tree to a string it does not own. It also holds the options by reference, so
// both must outlive it; writeTo uses it as a temporary.
class Writer {
 public:
  Writer(std::string& out, const JSONWriteOptions& options) : out_(out), options_(options) {}

  // The kind settles which accessor is non-empty, so the results are dereferenced unchecked.
  // `depth` serves only the indentation.
  void value(const JSONValue& v, int depth) {
    switch (v.kind()) {
      case JSONValue::Kind::null:
        out_.append("null");
        return;
      case JSONValue::Kind::boolean:
        out_.append(*v.asBool() ? "true" : "false");
        return;
      case JSONValue::Kind::number:
        number(*v.asDouble());
        return;
      case JSONValue::Kind::string:
        string(*v.asString());
        return;
      case JSONValue::Kind::array:
        array(*v.asArray(), depth);
        return;
      case JSONValue::Kind::object:
        object(*v.asObject(), depth);
        return;
    }
  }

 private:
  void newline(int depth) {
    out_ += '\n';
    out_.append(static_cast<size_t>(depth) * 2, ' ');
  }

  void array(const JSONArray& a, int depth) {
    // An empty array stays "[]" in pretty output too, without a line break.
    if (a.empty()) {
      out_.append("[]");
      return;
    }
    out_ += '[';
    bool first = true;
    for (const JSONValue& element : a) {
      if (!first) out_ += ',';
      first = false;
      if (options_.pretty) newline(depth + 1);
      value(element, depth + 1);
    }
    // Elements are indented one level deeper than the closing bracket, which lines up with the
    // line that opened the array.
    if (options_.pretty) newline(depth);
    out_ += ']';
  }

  void member(const JSONObject::Member& m, bool first, int depth) {
    if (!first) out_ += ',';
    if (options_.pretty) newline(depth + 1);
    string(m.first);
    out_.append(options_.pretty ? " : " : ":");
    value(m.second, depth + 1);
  }

  void object(const JSONObject& o, int depth) {
    if (o.empty()) {
      out_.append("{}");
      return;
    }
    out_ += '{';
    if (options_.sortedKeys) {
      // Pointers are sorted, so the object keeps its own order and no member is copied. Keys
      // compare byte by byte, so "Z" comes before "a".
      std::vector<const JSONObject::Member*> sorted;
      sorted.reserve(o.size());
      for (const auto& m : o) sorted.push_back(&m);
      std::sort(sorted.begin(), sorted.end(), [](auto* a, auto* b) { return a->first < b->first; });
      for (size_t i = 0; i < sorted.size(); ++i) member(*sorted[i], i == 0, depth);
    } else {
      bool first = true;
      for (const auto& m : o) {
        member(m, first, depth);
        first = false;
      }
    }
    if (options_.pretty) newline(depth);
    out_ += '}';
  }

  void number(double d) {
    // JSON has no form for NaN or infinity. Text appended before the throw stays in the output
    // string.
    if (!std::isfinite(d)) throw JSONError("cannot write a number that is not finite");
    char buffer[32];
    char* end;
    if (d == 0) {
      // -0 keeps its sign so that it reads back as the same double.
      out_.append(std::signbit(d) ? "-0" : "0");
      return;
    }
    // Without this branch the shortest form would turn 100000 into "1e+05". Zero is handled
    // earlier because the integer conversion would lose its sign.
    if (std::fabs(d) < kTwoPow53 && std::trunc(d) == d) {
      end = std::to_chars(buffer, buffer + sizeof buffer, static_cast<int64_t>(d)).ptr;
      out_.append(buffer, end);
      return;
    }
    end = std::to_chars(buffer, buffer + sizeof buffer, d).ptr;
    // The shortest form may carry an exponent with leading zeros ("1e-07"); drop them.
    char* e = std::find(buffer, end, 'e');
    if (e == end) {
      out_.append(buffer, end);
      return;
    }
    char* digits = e + 2;  // after the exponent's sign, which is always written
    char* firstSignificant = digits;
    while (firstSignificant + 1 < end && *firstSignificant == '0') ++firstSignificant;
    // "1e-07" is written as "1e-" and then "7". The skipping loop stops before the last digit, so
    // an exponent is never left empty.
    out_.append(buffer, digits);
    out_.append(firstSignificant, end);
  }

  void string(const std::string& text) {
    static constexpr char kHex[] = "0123456789abcdef";
    const bool slash = options_.escapeSlashes;
    // Room for the text and its two quotes; escapes may still make the string grow.
    out_.reserve(out_.size() + text.size() + 2);
    out_ += '"';
    const char* s = text.data();
    const char* const end = s + text.size();
    const char* run = s;
    for (;;) {
      while (end - s >= 8 && !needsAttention(load8(s), slash)) s += 8;
      if (s == end) break;
      const auto c = static_cast<unsigned char>(*s);
      if (c >= 0x80) {
        const size_t n = utf8SequenceLength(reinterpret_cast<const unsigned char*>(s),
                                            reinterpret_cast<const unsigned char*>(end));
        if (n > 0) {
          s += n;
          continue;
        }
        // A byte that is not UTF-8 cannot be JSON text: it becomes U+FFFD.
        out_.append(run, s);
        out_.append("\xEF\xBF\xBD");
        // Only one byte is replaced before scanning resumes, so each bad byte gives its own
        // U+FFFD.
        run = ++s;
        continue;
      }
      const char* escape = nullptr;
      switch (c) {
        case '"': escape = "\\\""; break;
        case '\\': escape = "\\\\"; break;
        case '\n': escape = "\\n"; break;
        case '\r': escape = "\\r"; break;
        case '\t': escape = "\\t"; break;
        case '\b': escape = "\\b"; break;
        case '\f': escape = "\\f"; break;
        case '/':
          if (slash) escape = "\\/";
          break;
        default: break;
      }
      // Ordinary bytes get here when fewer than eight are left or another byte in their word needs
      // attention; they just extend the run.
      if (escape == nullptr && c >= 0x20) {
        ++s;
        continue;
      }
      out_.append(run, s);
      if (escape) {
        out_.append(escape);
      } else {
        const char u[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
        out_.append(u, 6);
      }
      run = ++s;
    }
    out_.append(run, end);
    out_ += '"';
  }

  std::string& out_;
  const JSONWriteOptions& options_;
};

}  // namespace

// Adds to what `out` already holds and does not clear it.
void JSONValue::writeTo(std::string& out, const JSONWriteOptions& options) const {
  Writer(out, options).value(*this, 0);
}

std::string JSONValue::write(const JSONWriteOptions& options) const {
  std::string out;
  writeTo(out, options);
  return out;
}

}  // namespace vesk
