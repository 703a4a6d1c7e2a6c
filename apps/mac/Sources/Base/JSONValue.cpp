#include "Base/JSONValue.hpp"
#include "Base/Numbers.hpp"

#include "Base/Text.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cassert>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <new>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace vesk {

namespace {

// Deeper nesting is refused when reading, so that reading, writing and comparing parsed values
// stay well within any thread's stack.
constexpr int kMaxDepth = 512;

// Values are destroyed by plain recursion up to this depth, and without recursion below it.
constexpr int kRecursiveDestroyDepth = 128;

// Objects with more members than this keep a hash index beside their member list.
constexpr size_t kIndexThreshold = 16;

constexpr double kTwoPow53 = 9007199254740992.0;
constexpr double kTwoPow63 = 9223372036854775808.0;

constexpr uint64_t kOnes = 0x0101010101010101ULL;
constexpr uint64_t kHighs = 0x8080808080808080ULL;

[[gnu::always_inline]] inline uint64_t load8(const char* p) {
  uint64_t w;
  std::memcpy(&w, p, 8);
  return w;
}

// Nonzero when some byte of w equals b.
[[gnu::always_inline]] inline uint64_t hasByte(uint64_t w, unsigned char b) {
  uint64_t x = w ^ (kOnes * b);
  return (x - kOnes) & ~x & kHighs;
}

// Nonzero when some byte of w is below 0x20 or at or above 0x80, or is '"' or '\\'
// (and '/' when asked): the bytes that a string scan has to look at one by one.
[[gnu::always_inline]] inline uint64_t needsAttention(uint64_t w, bool slash) {
  uint64_t r = ((w - kOnes * 0x20) | w) & kHighs;
  r |= hasByte(w, '"') | hasByte(w, '\\');
  if (slash) r |= hasByte(w, '/');
  return r;
}

// Printable ASCII that a string is written with as it is ('/' is looked at separately).
constexpr auto kPlainASCII = [] {
  std::array<bool, 256> table{};
  for (int c = 0x20; c < 0x80; ++c) table[static_cast<size_t>(c)] = c != '"' && c != '\\' && c != '/';
  return table;
}();

// The first byte in [s, end) that a string scan has to look at: not printable ASCII, or '"',
// '\\' or '/' ('/' may also be left to the caller when `slash` is false). Bytes from `begin`
// on may be read, for a last word that overlaps bytes before s; that word may, rarely, also stop
// the scan at a byte that needs nothing, which callers step over.
[[gnu::always_inline]] inline const char* skipPlain(const char* begin, const char* s, const char* end, bool slash) {
#if defined(__SSE2__)
  for (; end - s >= 16; s += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s));
    // A signed compare: bytes at or above 0x80 are negative, so this also finds them.
    __m128i found = _mm_or_si128(_mm_cmplt_epi8(v, _mm_set1_epi8(0x20)),
                                 _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'))));
    if (slash) found = _mm_or_si128(found, _mm_cmpeq_epi8(v, _mm_set1_epi8('/')));
    if (const int bits = _mm_movemask_epi8(found)) return s + std::countr_zero(static_cast<unsigned>(bits));
  }
#endif
  if constexpr (std::endian::native == std::endian::little) {
    // The flag of the first byte in memory is always a true one.
    for (; end - s >= 8; s += 8) {
      if (const uint64_t found = needsAttention(load8(s), slash)) return s + std::countr_zero(found) / 8;
    }
    if (s == end) return s;
    if (end - begin >= 8) {
      // The last word, overlapping bytes before s, whose flags are dropped.
      const char* last = end - 8;
      const uint64_t found = needsAttention(load8(last), slash) & (~uint64_t{0} << (8 * (s - last)));
      return found ? last + std::countr_zero(found) / 8 : end;
    }
  }
  while (s != end && kPlainASCII[static_cast<unsigned char>(*s)]) ++s;
  return s;
}

// The length of the well-formed UTF-8 sequence at p (whose first byte is at or above 0x80),
// or 0 when it is not one: no overlong forms, no surrogates, nothing above U+10FFFF.
[[gnu::always_inline]] inline size_t utf8SequenceLength(const unsigned char* p, const unsigned char* end) {
  const unsigned char c = p[0];
  auto cont = [&](size_t i, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
    return p + i < end && p[i] >= lo && p[i] <= hi;
  };
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    const unsigned char lo = c == 0xE0 ? 0xA0 : 0x80;
    const unsigned char hi = c == 0xED ? 0x9F : 0xBF;
    return cont(1, lo, hi) && cont(2) ? 3 : 0;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    const unsigned char lo = c == 0xF0 ? 0x90 : 0x80;
    const unsigned char hi = c == 0xF4 ? 0x8F : 0xBF;
    return cont(1, lo, hi) && cont(2) && cont(3) ? 4 : 0;
  }
  return 0;
}

// The length of the ill-formed stretch at p (where utf8SequenceLength gives 0): a lead byte with
// the continuation bytes that could still have begun a sequence, or one byte. Each such stretch
// becomes one U+FFFD, as when text is decoded leniently.
size_t illFormedLength(const unsigned char* p, const unsigned char* end) {
  const unsigned char c = p[0];
  size_t need;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2;
    lo = c == 0xE0 ? 0xA0 : 0x80;
    hi = c == 0xED ? 0x9F : 0xBF;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3;
    lo = c == 0xF0 ? 0x90 : 0x80;
    hi = c == 0xF4 ? 0x8F : 0xBF;
  } else {
    return 1;
  }
  if (p + 1 == end || p[1] < lo || p[1] > hi) return 1;
  size_t n = 2;
  while (n <= need && p + n < end && p[n] >= 0x80 && p[n] <= 0xBF) ++n;
  return n;
}


// memcpy, with the short copies that dominate JSON text done inline.
[[gnu::always_inline]] inline void copyBytes(char* to, const char* from, size_t n) {
  if (n > 16) {
    std::memcpy(to, from, n);
  } else if (n >= 8) {
    std::memcpy(to, from, 8);
    std::memcpy(to + n - 8, from + n - 8, 8);
  } else if (n >= 4) {
    std::memcpy(to, from, 4);
    std::memcpy(to + n - 4, from + n - 4, 4);
  } else if (n > 0) {
    to[0] = from[0];
    to[n / 2] = from[n / 2];
    to[n - 1] = from[n - 1];
  }
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// JSONObject

namespace {

// The slot count of the index of an object with n members: at most half full.
size_t indexCapacity(size_t n) { return std::bit_ceil(std::max<size_t>(64, n * 2)); }

}  // namespace

JSONObject::JSONObject(const JSONObject& other) : members_(other.members_) {
  if (other.index_) {
    const size_t capacity = indexCapacity(members_.size());
    index_ = std::make_unique_for_overwrite<uint32_t[]>(capacity);
    std::copy_n(other.index_.get(), capacity, index_.get());
  }
}

JSONObject& JSONObject::operator=(const JSONObject& other) {
  if (this != &other) *this = JSONObject(other);
  return *this;
}

size_t JSONObject::indexOf(std::string_view key) const {
  if (!index_) {
    for (size_t i = 0; i < members_.size(); ++i) {
      if (members_[i].first == key) return i;
    }
    return npos;
  }
  const size_t mask = indexCapacity(members_.size()) - 1;
  for (size_t slot = std::hash<std::string_view>{}(key) & mask;; slot = (slot + 1) & mask) {
    const uint32_t entry = index_[slot];
    if (entry == 0) return npos;
    if (members_[entry - 1].first == key) return entry - 1;
  }
}

void JSONObject::indexInsert(size_t position) {
  const size_t mask = indexCapacity(members_.size()) - 1;
  size_t slot = std::hash<std::string_view>{}(members_[position].first) & mask;
  while (index_[slot] != 0) slot = (slot + 1) & mask;
  index_[slot] = static_cast<uint32_t>(position + 1);
}

void JSONObject::rebuildIndex() {
  index_.reset();
  if (members_.size() <= kIndexThreshold) return;
  index_ = std::make_unique<uint32_t[]>(indexCapacity(members_.size()));
  for (size_t i = 0; i < members_.size(); ++i) indexInsert(i);
}

JSONValue& JSONObject::append(std::string key) {
  members_.emplace_back(std::piecewise_construct, std::forward_as_tuple(std::move(key)), std::forward_as_tuple());
  const size_t n = members_.size();
  if (n > kIndexThreshold && (!index_ || indexCapacity(n) != indexCapacity(n - 1))) {
    rebuildIndex();
  } else if (index_) {
    indexInsert(n - 1);
  }
  return members_.back().second;
}

const JSONValue* JSONObject::find(std::string_view key) const {
  const size_t i = indexOf(key);
  return i == npos ? nullptr : &members_[i].second;
}

const std::string* JSONObject::stringAt(std::string_view key) const {
  const JSONValue* member = find(key);
  return member ? member->asString() : nullptr;
}

JSONValue* JSONObject::find(std::string_view key) {
  const size_t i = indexOf(key);
  return i == npos ? nullptr : &members_[i].second;
}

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
  if (index_) rebuildIndex();
  return true;
}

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
    if ((a && !a->empty()) || (o && !o->empty())) pending.push_back(std::move(child));
  };
  if (JSONArray* a = value.asArray()) {
    for (JSONValue& child : *a) detach(child);
  } else if (JSONObject* o = value.asObject()) {
    for (auto& member : o->members_) detach(member.second);
  }
}

JSONValue::JSONValue(const JSONValue&) = default;
JSONValue::JSONValue(JSONValue&&) noexcept = default;
JSONValue& JSONValue::operator=(const JSONValue&) = default;
JSONValue& JSONValue::operator=(JSONValue&&) noexcept = default;

// How many arrays and objects this thread is destroying inside one another right now.
thread_local int destroyDepth = 0;

JSONValue::~JSONValue() {
  if (!std::holds_alternative<JSONArray>(v_) && !std::holds_alternative<JSONObject>(v_)) return;
  // Ordinary values are destroyed by plain recursion, counted; past a fixed depth the rest is taken
  // apart one level at a time on the heap, so that no value, however deep, exhausts the stack.
  if (destroyDepth < kRecursiveDestroyDepth) {
    ++destroyDepth;
    v_.emplace<std::monostate>();
    --destroyDepth;
    return;
  }
  std::vector<JSONValue> pending;
  detachNested(*this, pending);
  while (!pending.empty()) {
    JSONValue v = std::move(pending.back());
    pending.pop_back();
    detachNested(v, pending);
  }
}

JSONValue JSONValue::array(std::initializer_list<JSONValue> elements) { return JSONValue(JSONArray(elements)); }

JSONValue JSONValue::object(std::initializer_list<std::pair<std::string_view, JSONValue>> members) {
  JSONObject o;
  for (const auto& [key, value] : members) {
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

const JSONValue* JSONValue::operator[](std::string_view key) const {
  const JSONObject* o = asObject();
  return o ? o->find(key) : nullptr;
}

const std::string* JSONValue::stringAt(std::string_view key) const {
  const JSONObject* o = asObject();
  return o ? o->stringAt(key) : nullptr;
}

std::optional<std::string> optionalText(const JSONValue& object, std::string_view key) {
  const std::string* text = object.stringAt(key);
  return text ? std::optional<std::string>(*text) : std::nullopt;
}

bool JSONValue::operator==(const JSONValue& other) const {
  // std::variant's own comparison compares doubles with ==, so NaN != NaN and 0 == -0.
  return v_ == other.v_;
}

// ---------------------------------------------------------------------------------------------
// Reading

class JSONParser {
 public:
  using LoneSurrogate = JSONValue::LoneSurrogate;

  JSONParser(std::string_view text, LoneSurrogate lone)
      : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()), lone_(lone) {}
  // Goes on at `p` in the text [begin, end).
  JSONParser(const char* begin, const char* p, const char* end, LoneSurrogate lone)
      : begin_(begin), p_(p), end_(end), lone_(lone) {}

  JSONValue parseDocument() {
    JSONValue result;
    skipSpace();
    parseValue(result, 0);
    skipSpace();
    if (p_ != end_) fail("unexpected text after the value");
    return result;
  }

 private:
  friend class JSONReader;

  [[noreturn]] void fail(const char* what) const {
    throw JSONError("invalid JSON at byte " + std::to_string(p_ - begin_) + ": " + what);
  }

  void skipSpace() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }

  void expectLiteral(std::string_view word) {
    if (static_cast<size_t>(end_ - p_) < word.size() || std::memcmp(p_, word.data(), word.size()) != 0) {
      fail(p_ == end_ ? "unexpected end of text" : "unexpected character");
    }
    p_ += word.size();
  }

  void parseValue(JSONValue& out, int depth) {
    if (p_ == end_) fail("unexpected end of text");
    switch (*p_) {
      case 'n':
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
    if (depth > kMaxDepth) fail("nesting too deep");
    ++p_;
    skipSpace();
    if (p_ != end_ && *p_ == ']') {
      ++p_;
      return;
    }
    for (;;) {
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
    // Most objects have a few members: room for them at once saves the first regrowths.
    object.members_.reserve(4);
    for (;;) {
      if (p_ == end_) fail("unexpected end of text");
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
    const char* run = p_;
    const char* s = p_;
    for (;;) {
      s = skipPlain(begin_, s, end_, false);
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
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      const char* high = p_;
      if (end_ - p_ >= 2 && p_[0] == '\\' && p_[1] == 'u') {
        p_ += 2;
        const uint32_t low = parseHex4();
        if (low >= 0xDC00 && low <= 0xDFFF) return text::appendUTF8(out, 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00));
      }
      p_ = high;  // what follows a lone high surrogate is read on its own
      cp = loneSurrogate(start);
    } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
      cp = loneSurrogate(start);
    }
    text::appendUTF8(out, cp);
  }

  // U+FFFD in place of a lone surrogate, when the caller asked for that.
  uint32_t loneSurrogate(const char* escape) {
    if (lone_ == LoneSurrogate::replace) return 0xFFFD;
    p_ = escape;
    fail("lone surrogate in \\u escape");
  }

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
      const auto d = static_cast<double>(mantissa);
      return negative ? -d : d;
    }
    double d = 0;
    const auto [end, ec] = readDouble(start, s, d);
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

  // Whether the (valid, nonzero) number text [s, e) lies below 1 in magnitude: when out of
  // range, it then underflowed (and reads as zero) rather than overflowed.
  static bool magnitudeBelowOne(const char* s, const char* e) {
    if (*s == '-') ++s;
    // The decimal exponent of the leading nonzero digit, before the written exponent.
    int64_t lead = 0;
    if (*s != '0') {
      for (; s != e && isDigit(*s); ++s) ++lead;
      --lead;
    } else {
      ++s;  // "0", then perhaps a fraction
      if (s != e && *s == '.') {
        for (++s, lead = -1; s != e && *s == '0'; ++s) --lead;
      }
    }
    while (s != e && *s != 'e' && *s != 'E') ++s;
    int64_t exponent = 0;
    if (s != e) {
      ++s;
      const bool negativeExponent = *s == '-';
      if (*s == '+' || *s == '-') ++s;
      for (; s != e; ++s) exponent = std::min<int64_t>(exponent * 10 + (*s - '0'), int64_t{1} << 40);
      if (negativeExponent) exponent = -exponent;
    }
    return lead + exponent < 0;
  }

  const char* begin_;
  const char* p_;
  const char* end_;
  const LoneSurrogate lone_;
};

JSONValue JSONValue::parse(std::string_view text, LoneSurrogate lone) {
  return JSONParser(text, lone).parseDocument();
}

// --- JSONReader: each call reads through a parser placed at the reader's position ---

JSONReader::JSONReader(std::string_view text, JSONValue::LoneSurrogate lone)
    : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()), lone_(lone) {}

JSONValue::Kind JSONReader::peek() {
  JSONParser parser(begin_, p_, end_, lone_);
  parser.skipSpace();
  p_ = parser.p_;
  if (p_ == end_) parser.fail("unexpected end of text");
  switch (*p_) {
    case 'n': return JSONValue::Kind::null;
    case 't':
    case 'f': return JSONValue::Kind::boolean;
    case '"': return JSONValue::Kind::string;
    case '[': return JSONValue::Kind::array;
    case '{': return JSONValue::Kind::object;
    default:
      if (*p_ == '-' || isDigit(*p_)) return JSONValue::Kind::number;
      parser.fail("unexpected character");
  }
}

void JSONReader::beginObject() {
  JSONParser parser(begin_, p_, end_, lone_);
  parser.skipSpace();
  if (parser.p_ == parser.end_ || *parser.p_ != '{') parser.fail("expected an object");
  if (++depth_ > kMaxDepth) parser.fail("nesting too deep");
  ++parser.p_;
  p_ = parser.p_;
  afterOpen_ = true;
}

bool JSONReader::nextMember(std::string& key) {
  JSONParser parser(begin_, p_, end_, lone_);
  parser.skipSpace();
  const bool first = std::exchange(afterOpen_, false);
  if (parser.p_ == parser.end_) parser.fail("unexpected end of text");
  if (*parser.p_ == '}') {  // an empty object, or the end of one
    --depth_;
    p_ = parser.p_ + 1;
    return false;
  }
  if (!first) {
    if (*parser.p_ != ',') parser.fail("expected ',' or '}'");
    ++parser.p_;
    parser.skipSpace();
    if (parser.p_ == parser.end_) parser.fail("unexpected end of text");
  }
  if (*parser.p_ != '"') parser.fail("expected a string key");
  ++parser.p_;
  key.clear();
  parser.parseString(key);
  parser.skipSpace();
  if (parser.p_ == parser.end_ || *parser.p_ != ':') parser.fail("expected ':'");
  ++parser.p_;
  p_ = parser.p_;
  return true;
}

void JSONReader::readString(std::string& out) {
  JSONParser parser(begin_, p_, end_, lone_);
  parser.skipSpace();
  if (parser.p_ == parser.end_ || *parser.p_ != '"') parser.fail("expected a string");
  ++parser.p_;
  out.clear();
  parser.parseString(out);
  p_ = parser.p_;
}

bool JSONReader::readBool() {
  JSONValue value = readValue();
  if (!value.asBool()) JSONParser(begin_, p_, end_, lone_).fail("expected true or false");
  return *value.asBool();
}

JSONValue JSONReader::readValue() {
  JSONParser parser(begin_, p_, end_, lone_);
  parser.skipSpace();
  JSONValue value;
  parser.parseValue(value, depth_);
  p_ = parser.p_;
  return value;
}

void JSONReader::end() {
  JSONParser parser(begin_, p_, end_, lone_);
  parser.skipSpace();
  if (parser.p_ != parser.end_) parser.fail("unexpected text after the value");
  p_ = parser.p_;
}

// ---------------------------------------------------------------------------------------------
// Writing

namespace {

// Writes through a cursor into a buffer of its own, grown with realloc (which can move large
// blocks without copying and never zero-fills), then appends the text to the caller's string.
class Writer {
 public:
  explicit Writer(const JSONWriteOptions& options) : options_(options) {}

  void appendTo(std::string& out) const { out.append(buffer_.get(), static_cast<size_t>(w_ - buffer_.get())); }

  void text(std::string_view s) { string(s); }

  void value(const JSONValue& v, int depth) {
    switch (v.kind()) {
      case JSONValue::Kind::null:
        put("null", 4);
        return;
      case JSONValue::Kind::boolean:
        if (*v.asBool()) {
          put("true", 4);
        } else {
          put("false", 5);
        }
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
  [[gnu::always_inline]] void reserve(size_t n) {
    if (static_cast<size_t>(limit_ - w_) < n) grow(n);
  }

  [[gnu::noinline]] void grow(size_t n) {
    const auto used = static_cast<size_t>(w_ - buffer_.get());
    const size_t capacity = std::max(static_cast<size_t>(limit_ - buffer_.get()) * 2, used + n + 256);
    char* grown = static_cast<char*>(std::realloc(buffer_.get(), capacity));
    if (!grown) throw std::bad_alloc();
    static_cast<void>(buffer_.release());
    buffer_.reset(grown);
    w_ = grown + used;
    limit_ = grown + capacity;
  }

  [[gnu::always_inline]] void put(char c) {
    reserve(1);
    *w_++ = c;
  }

  [[gnu::always_inline]] void put(const char* s, size_t n) {
    reserve(n);
    std::memcpy(w_, s, n);
    w_ += n;
  }

  void newline(int depth) {
    const size_t n = static_cast<size_t>(depth) * 2;
    reserve(n + 1);
    *w_++ = '\n';
    std::memset(w_, ' ', n);
    w_ += n;
  }

  void array(const JSONArray& a, int depth) {
    if (a.empty()) {
      put("[]", 2);
      return;
    }
    put('[');
    bool first = true;
    for (const JSONValue& element : a) {
      if (!first) put(',');
      first = false;
      if (options_.pretty) newline(depth + 1);
      value(element, depth + 1);
    }
    if (options_.pretty) newline(depth);
    put(']');
  }

  void member(const JSONObject::Member& m, bool first, int depth) {
    if (!first) put(',');
    if (options_.pretty) newline(depth + 1);
    string(m.first);
    if (options_.pretty) {
      put(" : ", 3);
    } else {
      put(':');
    }
    value(m.second, depth + 1);
  }

  void object(const JSONObject& o, int depth) {
    if (o.empty()) {
      put("{}", 2);
      return;
    }
    put('{');
    if (options_.sortedKeys) {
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
    put('}');
  }

  void number(double d) {
    if (!std::isfinite(d)) throw JSONError("cannot write a number that is not finite");
    if (d == 0) {
      // -0 keeps its sign so that it reads back as the same double.
      if (std::signbit(d)) {
        put("-0", 2);
      } else {
        put('0');
      }
      return;
    }
    reserve(32);
    if (std::fabs(d) < kTwoPow53 && std::trunc(d) == d) {
      w_ = std::to_chars(w_, limit_, static_cast<int64_t>(d)).ptr;
      return;
    }
    if (shortDecimal(d)) return;
    char* const start = w_;
    char* const end = std::to_chars(start, limit_, d).ptr;
    // The shortest form may carry an exponent with leading zeros ("1e-07"); drop them.
    char* const e = std::find(start, end, 'e');
    if (e == end) {
      w_ = end;
      return;
    }
    char* const digits = e + 2;  // after the exponent's sign, which is always written
    char* firstSignificant = digits;
    while (firstSignificant + 1 < end && *firstSignificant == '0') ++firstSignificant;
    w_ = std::copy(firstSignificant, end, digits);
  }

  // Writes d when it is exactly the nearest double of a decimal with at most three digits after
  // the point and lies below 2^30 in magnitude (coordinates, prices, ratios), the common case,
  // without the general shortest-form search. Below 2^30 doubles are far finer than 0.001, so
  // that decimal is the only one that short and so the shortest form. Needs 32 bytes reserved.
  bool shortDecimal(double d) {
    static constexpr double kScales[] = {10, 100, 1000};
    const double magnitude = std::fabs(d);
    if (!(magnitude < 1073741824.0)) return false;
    for (size_t k = 0; k < std::size(kScales); ++k) {
      const double scaled = magnitude * kScales[k];
      if (scaled != std::trunc(scaled) || scaled / kScales[k] != magnitude) continue;
      auto digits = static_cast<uint64_t>(scaled);
      size_t fractionDigits = k + 1;
      while (digits % 10 == 0) {
        digits /= 10;
        --fractionDigits;
      }
      char text[24];
      char* end = std::to_chars(text, text + sizeof text, digits).ptr;
      auto length = static_cast<size_t>(end - text);
      if (d < 0) *w_++ = '-';
      if (length <= fractionDigits) {
        *w_++ = '0';
        *w_++ = '.';
        for (size_t i = length; i < fractionDigits; ++i) *w_++ = '0';
        w_ = std::copy(text, end, w_);
      } else {
        w_ = std::copy(text, end - fractionDigits, w_);
        *w_++ = '.';
        w_ = std::copy(end - fractionDigits, end, w_);
      }
      return true;
    }
    return false;
  }

  void string(std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    const bool slash = options_.escapeSlashes;
    put('"');
    const char* s = text.data();
    const char* const end = s + text.size();
    const char* run = s;
    auto flush = [&](size_t extra) {
      const auto n = static_cast<size_t>(s - run);
      reserve(n + extra);
      copyBytes(w_, run, n);
      w_ += n;
    };
    for (;;) {
      s = skipPlain(text.data(), s, end, slash);
      if (s == end) break;
      const auto c = static_cast<unsigned char>(*s);
      if (c >= 0x80) {
        const size_t n = utf8SequenceLength(reinterpret_cast<const unsigned char*>(s),
                                            reinterpret_cast<const unsigned char*>(end));
        if (n > 0) {
          s += n;
          continue;
        }
        // Bytes that are not UTF-8 cannot be JSON text: they become U+FFFD.
        flush(3);
        std::memcpy(w_, "\xEF\xBF\xBD", 3);
        w_ += 3;
        s += illFormedLength(reinterpret_cast<const unsigned char*>(s), reinterpret_cast<const unsigned char*>(end));
        run = s;
        continue;
      }
      char escaped = 0;
      switch (c) {
        case '"': escaped = '"'; break;
        case '\\': escaped = '\\'; break;
        case '\n': escaped = 'n'; break;
        case '\r': escaped = 'r'; break;
        case '\t': escaped = 't'; break;
        case '\b': escaped = 'b'; break;
        case '\f': escaped = 'f'; break;
        case '/': escaped = slash ? '/' : 0; break;
        default: break;
      }
      if (escaped == 0 && c >= 0x20) {
        ++s;
        continue;
      }
      flush(6);
      if (escaped) {
        *w_++ = '\\';
        *w_++ = static_cast<char>(escaped);
      } else {
        const char u[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
        std::memcpy(w_, u, 6);
        w_ += 6;
      }
      run = ++s;
    }
    flush(1);
    *w_++ = '"';
  }

  struct Free {
    void operator()(char* p) const { std::free(p); }
  };

  const JSONWriteOptions& options_;
  std::unique_ptr<char, Free> buffer_;
  char* w_ = nullptr;      // next byte to write
  char* limit_ = nullptr;  // end of the buffer
};

}  // namespace

void JSONValue::writeTo(std::string& out, const JSONWriteOptions& options) const {
  Writer writer(options);
  writer.value(*this, 0);
  writer.appendTo(out);
}

void JSONValue::writeString(std::string& out, std::string_view text, const JSONWriteOptions& options) {
  Writer writer(options);
  writer.text(text);
  writer.appendTo(out);
}

std::string JSONValue::write(const JSONWriteOptions& options) const {
  std::string out;
  writeTo(out, options);
  return out;
}

}  // namespace vesk
