/*
 * Parses a URL by the WHATWG rules into a Record and writes a Record back as text. parseWHATWG
 * trims and decodes the input to code points, then Parser walks them with one state function per
 * step, filling the Record as it goes; a base record supplies what a relative reference leaves
 * out. Hosts go through parseHost, which yields an IPv6 address, an IPv4 address, an ASCII domain
 * or an opaque host. Components are stored already percent-encoded, so Record::href only joins
 * them. A failure in a state or in the host ends the whole parse with nothing.
 */
#include "Base/URLStandard.hpp"

#include <unicode/uidna.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <cstddef>

namespace vesk::url {
namespace {

using namespace std::literals;

// ---- Code points and percent-encoding ----

constexpr char32_t eof = 0xFFFFFFFF;

bool isAlpha(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char32_t c) { return c >= '0' && c <= '9'; }
bool isHex(char32_t c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
char32_t lower(char32_t c) { return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c; }
// Needs a character that passed isHex; "F" gives 5 + 10 = 15.
int hexValue(char32_t c) { return isDigit(c) ? int(c - '0') : int(lower(c) - 'a' + 10); }

// The code points of UTF-8 text; a byte that does not start a well-formed sequence reads as U+FFFD.
std::u32string decodeUTF8(std::string_view text) {
  std::u32string out;
  out.reserve(text.size());
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  const auto length = static_cast<int32_t>(text.size());
  for (int32_t i = 0; i < length;) {
    UChar32 c = 0;
    // Moves `i` past the sequence or its ill-formed part and makes `c` negative for the latter.
    U8_NEXT(bytes, i, length, c);
    out.push_back(c < 0 ? U'\uFFFD' : static_cast<char32_t>(c));
  }
  return out;
}

void appendUTF8(std::string& out, char32_t c) {
  std::array<uint8_t, 4> bytes{};
  int32_t length = 0;
  UBool error = false;
  U8_APPEND(bytes.data(), length, 4, static_cast<UChar32>(c), error);
  (void)error;  // every code point here came from well-formed UTF-8 or ASCII
  out.append(reinterpret_cast<const char*>(bytes.data()), static_cast<size_t>(length));
}

std::string encodeUTF8(std::u32string_view text) {
  std::string out;
  for (char32_t c : text) appendUTF8(out, c);
  return out;
}

// The standard's percent-encode sets, each a superset of the one before it.
enum class EncodeSet { c0Control, fragment, query, specialQuery, path, userinfo };

bool inSet(char32_t c, EncodeSet set) {
  // Controls, DEL and everything outside ASCII are encoded in all sets, so the cases below list
  // printable ASCII only.
  if (c < 0x20 || c > 0x7E) return true;
  switch (set) {
    case EncodeSet::c0Control: return false;
    case EncodeSet::fragment: return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
    case EncodeSet::query: return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
    // This set and the path set build on the query set, and userinfo on the path set: a character
    // added to query joins all three.
    case EncodeSet::specialQuery: return inSet(c, EncodeSet::query) || c == '\'';
    case EncodeSet::path: return inSet(c, EncodeSet::query) || c == '?' || c == '^' || c == '`' || c == '{' || c == '}';
    case EncodeSet::userinfo:
      return inSet(c, EncodeSet::path) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' ||
             (c >= '[' && c <= '^') || c == '|';
  }
  return true;
}

void percentEncode(std::string& out, char32_t c, EncodeSet set) {
  if (!inSet(c, set)) {
    out.push_back(static_cast<char>(c));
    return;
  }
  std::string bytes;
  // The bytes are encoded, not the code point: U+00E9 becomes "%C3%A9". "%" is in none of the
  // sets, so escapes already in the input are not encoded twice.
  appendUTF8(bytes, c);
  for (unsigned char byte : bytes) {
    static constexpr char digits[] = "0123456789ABCDEF";
    out += '%';
    out += digits[byte >> 4];
    out += digits[byte & 0xF];
  }
}

// The standard's percent-decoding, which keeps a "%" without two hex digits after it as it is
// (unlike url::percentDecode of Platform/URL.hpp, which refuses such text).
std::string percentDecode(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    // "%41" gives 4 * 16 + 1 = 65, "A". The bound requires both digits to be there, so "%4" at the
    // end stays as typed.
    if (text[i] == '%' && i + 2 < text.size() && isHex(text[i + 1]) && isHex(text[i + 2])) {
      out += static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

bool forbiddenHost(char32_t c) {
  // The `sv` suffix carries the length; read as a plain C string, the set would end at its leading
  // NUL and be empty.
  static constexpr std::u32string_view set = U"\0\t\n\r #/:<>?@[\\]^|"sv;
  return set.find(c) != std::u32string_view::npos;
}

bool forbiddenDomain(char32_t c) { return forbiddenHost(c) || c <= 0x1F || c == '%' || c == 0x7F; }

// ---- Hosts ----

std::vector<std::string_view> splitDots(std::string_view text) {
  std::vector<std::string_view> parts;
  for (size_t start = 0;;) {
    const size_t dot = text.find('.', start);
    parts.push_back(text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) return parts;
    start = dot + 1;
  }
}

// One part of an IPv4 address: decimal, "0x" hexadecimal or "0" octal. Values past 2^32 are held
// at 2^33, which fails the address as the true value would.
std::optional<uint64_t> ipv4Number(std::string_view text) {
  if (text.empty()) return std::nullopt;
  int radix = 10;
  // "0x" alone passes as 0, and "0" stays decimal because a prefix needs two characters. "010" is
  // 8, and "09" fails on its 9.
  if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    text.remove_prefix(2);
    radix = 16;
  } else if (text.size() >= 2 && text[0] == '0') {
    text.remove_prefix(1);
    radix = 8;
  }
  uint64_t value = 0;
  for (const char c : text) {
    const bool digit = radix == 16 ? isHex(c) : radix == 10 ? isDigit(c) : (c >= '0' && c <= '7');
    if (!digit) return std::nullopt;
    // The ceiling is applied at each digit, so the product stays far below 2^64 however long the
    // text is.
    value = std::min<uint64_t>(value * static_cast<uint64_t>(radix) + static_cast<uint64_t>(hexValue(c)), uint64_t{1} << 33);
  }
  return value;
}

// Whether a domain's last label is a number, which makes the whole an IPv4 address (or a failure).
bool endsInNumber(std::string_view domain) {
  std::vector<std::string_view> parts = splitDots(domain);
  // One trailing dot does not hide the number: "1.2.3.4." still counts as an address.
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const std::string_view last = parts.back();
  // All-digit labels count even when they are no valid number: "a.09" must go on to parseIPv4 and
  // fail there, not pass as a name.
  if (!last.empty() && std::all_of(last.begin(), last.end(), [](char c) { return isDigit(c); })) return true;
  return ipv4Number(last).has_value();
}

std::optional<std::string> parseIPv4(std::string_view domain) {
  std::vector<std::string_view> parts = splitDots(domain);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<uint64_t> numbers;
  for (const std::string_view part : parts) {
    const std::optional<uint64_t> number = ipv4Number(part);
    if (!number) return std::nullopt;
    numbers.push_back(*number);
  }
  // All but the last number fill one byte each. There is at least one number here, so `end() - 1`
  // is valid.
  if (std::any_of(numbers.begin(), numbers.end() - 1, [](uint64_t n) { return n > 255; })) return std::nullopt;
  if (numbers.back() >= uint64_t{1} << (8 * (5 - numbers.size()))) return std::nullopt;
  uint64_t address = numbers.back();
  for (size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  return std::to_string(address >> 24) + "." + std::to_string((address >> 16) & 0xFF) + "." +
         std::to_string((address >> 8) & 0xFF) + "." + std::to_string(address & 0xFF);
}

using IPv6 = std::array<uint16_t, 8>;

// The dotted IPv4 tail of an IPv6 address ("::ffff:1.2.3.4"), into the last two pieces.
bool parseIPv6Tail(std::u32string_view input, size_t& p, IPv6& address, size_t& piece) {
  // The tail fills two pieces, so it may start at piece 6 at the latest.
  if (piece > 6) return false;
  int numbersSeen = 0;
  while (p < input.size()) {
    if (numbersSeen > 0) {
      if (input[p] != '.' || numbersSeen >= 4) return false;
      ++p;
    }
    if (p >= input.size() || !isDigit(input[p])) return false;
    // -1 means no digit yet, which tells a first "0" from a leading zero: "0" passes and "01"
    // fails.
    int value = -1;
    for (; p < input.size() && isDigit(input[p]); ++p) {
      if (value == 0) return false;  // no leading zero
      value = (value < 0 ? 0 : value * 10) + static_cast<int>(input[p] - '0');
      if (value > 255) return false;
    }
    // Two numbers share a piece: "1.2" gives 1 * 0x100 + 2 = 0x0102. The piece advances after the
    // second and the fourth.
    address[piece] = static_cast<uint16_t>(address[piece] * 0x100 + value);
    if (++numbersSeen == 2 || numbersSeen == 4) ++piece;
  }
  return numbersSeen == 4;
}

// Moves the pieces after a "::" to the end of the address.
bool placeCompressed(IPv6& address, size_t piece, std::optional<size_t> compress) {
  // Without "::" all eight pieces must have been written.
  if (!compress) return piece == 8;
  // For "1::2:3" the pieces start as 1, 0, 2, 3 with piece 4 and compress 2, so two swaps are due.
  // Index 7 takes the 3 and index 6 the 2, and the zeros swapped back leave 1:0:0:0:0:0:2:3.
  size_t swaps = piece - *compress;
  for (piece = 7; piece != 0 && swaps > 0; --piece, --swaps) std::swap(address[piece], address[*compress + swaps - 1]);
  return true;
}

std::optional<IPv6> parseIPv6(std::u32string_view input) {
  IPv6 address{};
  size_t piece = 0;
  size_t p = 0;
  std::optional<size_t> compress;
  const auto at = [&](size_t i) { return i < input.size() ? input[i] : eof; };
  if (at(0) == ':') {
    if (at(1) != ':') return std::nullopt;
    p = 2;
    // "::" counts as one zero piece, and `compress` is the index just after it, where the pieces
    // to be moved begin.
    compress = ++piece;
  }
  while (p < input.size()) {
    if (piece == 8) return std::nullopt;
    if (input[p] == ':') {
      // A second "::" would leave the number of zeros in each open.
      if (compress) return std::nullopt;
      ++p;
      compress = ++piece;
      continue;
    }
    unsigned value = 0;
    size_t length = 0;
    // At most four digits are taken; a fifth is neither "." nor ":" and fails below.
    for (; length < 4 && isHex(at(p)); ++length, ++p) value = value * 16 + static_cast<unsigned>(hexValue(input[p]));
    if (at(p) == '.') {
      if (length == 0) return std::nullopt;
      // The digits just read as hexadecimal were the first decimal number of an IPv4 tail, so they
      // are read again.
      p -= length;
      if (!parseIPv6Tail(input, p, address, piece)) return std::nullopt;
      break;
    }
    if (at(p) == ':') {
      // A lone ":" at the end fails. "1::" passes, because its second ":" is still there for the
      // head of the loop.
      if (++p >= input.size()) return std::nullopt;
    } else if (p < input.size()) {
      return std::nullopt;
    }
    address[piece++] = static_cast<uint16_t>(value);
  }
  if (!placeCompressed(address, piece, compress)) return std::nullopt;
  return address;
}

std::string serializeIPv6(const IPv6& address) {
  // The first longest run of two or more zero pieces is written "::".
  std::optional<size_t> compress;
  // Starting at 1 leaves a single zero piece as "0", and the strict comparison keeps the first of
  // equally long runs.
  size_t best = 1;
  for (size_t i = 0; i < 8;) {
    size_t end = i;
    while (end < 8 && address[end] == 0) ++end;
    if (end - i > best) {
      best = end - i;
      compress = i;
    }
    i = end == i ? i + 1 : end;
  }
  std::string out = "[";
  for (size_t i = 0; i < 8; ++i) {
    if (compress && i == *compress) {
      // After an earlier piece its own ":" is already written, so one more completes the "::"; at
      // the start both are needed.
      out += i == 0 ? "::" : ":";
      // The loop's own increment steps over the last piece of the run.
      i += best - 1;
      continue;
    }
    char piece[8];
    std::snprintf(piece, sizeof piece, "%x", static_cast<unsigned>(address[i]));
    out += piece;
    if (i != 7) out += ':';
  }
  return out + "]";
}

// An empty host is accepted here and gives an empty string, unlike a domain.
std::optional<std::string> parseOpaqueHost(std::u32string_view input) {
  if (std::any_of(input.begin(), input.end(), forbiddenHost)) return std::nullopt;
  std::string out;
  for (const char32_t c : input) percentEncode(out, c, EncodeSet::c0Control);
  return out;
}

// UTS #46 processing with the standard's flags: nontransitional, bidi and joiner rules checked,
// no STD3 rules, and no DNS length or hyphen checks (ICU reports those as errors of their own,
// which are set aside).
std::optional<std::string> idnaToASCII(const std::string& domain) {
  static UIDNA* const idna = [] {
    UErrorCode status = U_ZERO_ERROR;
    UIDNA* opened = uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII |
                                        UIDNA_NONTRANSITIONAL_TO_UNICODE,
                                    &status);
    return U_SUCCESS(status) ? opened : nullptr;
  }();  // kept for the life of the process; ICU allows concurrent use of one instance
  if (!idna) return std::nullopt;
  std::string out(domain.size() * 4 + 64, '\0');
  UIDNAInfo info = UIDNA_INFO_INITIALIZER;
  UErrorCode status = U_ZERO_ERROR;
  const int32_t length = uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()), out.data(),
                                                static_cast<int32_t>(out.size()), &info, &status);
  // `status` tells of failed calls, a result too long for the buffer among them; faults in the
  // domain itself arrive in `info.errors`, so both need testing.
  if (U_FAILURE(status)) return std::nullopt;
  out.resize(static_cast<size_t>(length));
  constexpr uint32_t setAside = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG | UIDNA_ERROR_DOMAIN_NAME_TOO_LONG |
                                UIDNA_ERROR_LEADING_HYPHEN | UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
  if ((info.errors & ~setAside) != 0) return std::nullopt;
  return out;
}

std::optional<std::string> domainToASCII(const std::string& domain) {
  std::optional<std::string> ascii;
  if (std::all_of(domain.begin(), domain.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    // An ASCII domain is only lowercased, "xn--" labels included: the standard never fails one.
    ascii = domain;
    for (char& c : *ascii) c = static_cast<char>(lower(static_cast<unsigned char>(c)));
  } else {
    ascii = idnaToASCII(domain);
  }
  // A domain made only of ignored characters, such as soft hyphens, maps to nothing. The
  // empty-label error is set aside above, so emptiness has to be refused here.
  if (!ascii || ascii->empty()) return std::nullopt;
  // Tested after the mapping, which can itself produce forbidden characters: a fullwidth solidus
  // becomes "/".
  if (std::any_of(ascii->begin(), ascii->end(), [](char c) { return forbiddenDomain(static_cast<unsigned char>(c)); })) {
    return std::nullopt;
  }
  return ascii;
}

std::optional<std::string> parseHost(std::u32string_view input, bool special) {
  if (!input.empty() && input.front() == '[') {
    if (input.size() < 2 || input.back() != ']') return std::nullopt;
    const std::optional<IPv6> address = parseIPv6(input.substr(1, input.size() - 2));
    if (!address) return std::nullopt;
    return serializeIPv6(*address);
  }
  if (!special) return parseOpaqueHost(input);
  // Escapes are decoded before the domain is processed, so "ex%61mple" is "example". Decoding to
  // code points and encoding again turns ill-formed bytes from escapes into U+FFFD.
  const std::string domain = encodeUTF8(decodeUTF8(percentDecode(encodeUTF8(input))));
  std::optional<std::string> ascii = domainToASCII(domain);
  // Returns the failure or the name as it is; a domain that ends in a number must parse as an
  // address or fail.
  if (!ascii || !endsInNumber(*ascii)) return ascii;
  return parseIPv4(*ascii);
}

// ---- Paths ----

bool isDriveLetter(std::u32string_view text) {
  return text.size() == 2 && isAlpha(text[0]) && (text[1] == ':' || text[1] == '|');
}

// Only the ":" form counts, because path() rewrites "C|" to "C:" before storing it.
bool isNormalizedDriveLetter(std::string_view segment) {
  return segment.size() == 2 && isAlpha(static_cast<unsigned char>(segment[0])) && segment[1] == ':';
}

// `lowercase` must already be in lower case: only the first text is lowered.
bool sameLetters(std::u32string_view text, std::u32string_view lowercase) {
  return std::equal(text.begin(), text.end(), lowercase.begin(), lowercase.end(),
                    [](char32_t a, char32_t b) { return lower(a) == b; });
}

// The path buffer keeps "%2e" as typed, so the escaped dot has to be recognised here in either
// case.
bool isSingleDot(std::u32string_view segment) { return segment == U"." || sameLetters(segment, U"%2e"); }

bool isDoubleDot(std::u32string_view segment) {
  return segment == U".." || sameLetters(segment, U".%2e") || sameLetters(segment, U"%2e.") ||
         sameLetters(segment, U"%2e%2e");
}

std::optional<uint16_t> defaultPort(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

// Leading and trailing C0 controls and spaces go, and every tab and line break inside.
std::u32string preprocessed(std::string_view input) {
  std::u32string text = decodeUTF8(input);
  const auto kept = [](char32_t c) { return c > 0x20; };
  const auto first = std::find_if(text.begin(), text.end(), kept);
  const auto last = std::find_if(text.rbegin(), text.rend(), kept).base();
  std::u32string out;
  // When nothing is kept, `first` is the end and `last` the beginning. The "<" makes that an empty
  // loop, which "!=" would run past the end.
  for (auto it = first; it < last; ++it) {
    if (*it != '\t' && *it != '\n' && *it != '\r') out.push_back(*it);
  }
  return out;
}

// ---- The basic URL parser, one member function per state of the standard's state machine ----

class Parser {
 public:
  // The base is held by pointer and may be null; it must live until run returns.
  Parser(std::u32string input, const Record* base) : input_(std::move(input)), base_(base) {}

  // Each state sees one code point, and `eof` once the text is used up. A state that hands `eof`
  // on has moved the pointer back, so the loop goes round again instead of finishing. The record
  // is moved out at the end, so a parser runs once.
  std::optional<Record> run() {
    for (;;) {
      if (!step(at(pointer_))) return std::nullopt;
      if (pointer_ >= static_cast<ptrdiff_t>(input_.size())) return std::move(url_);
      ++pointer_;
    }
  }

 private:
  enum class State {
    schemeStart, scheme, noScheme, specialRelativeOrAuthority, pathOrAuthority, relative, relativeSlash,
    specialAuthoritySlashes, specialAuthorityIgnoreSlashes, authority, host, port, file, fileSlash, fileHost,
    pathStart, path, opaquePath, query, fragment,
  };

  char32_t at(ptrdiff_t i) const {
    return i >= 0 && i < static_cast<ptrdiff_t>(input_.size()) ? input_[static_cast<size_t>(i)] : eof;
  }
  // A character that ends the authority or a path segment: "/" anywhere, "\" in special URLs.
  bool slash(char32_t c) const { return c == '/' || (url_.special() && c == '\\'); }
  bool endsAuthority(char32_t c) const { return c == eof || slash(c) || c == '?' || c == '#'; }
  bool baseIsFile() const { return base_ && base_->scheme == "file"; }
  // "C:/x", "C|" and "C:?q" pass; "C:x" does not, since the letter pair must be the whole segment.
  bool startsWithDriveLetter() const {
    const char32_t third = at(pointer_ + 2);
    return isDriveLetter(std::u32string{at(pointer_), at(pointer_ + 1)}) &&
           (third == eof || third == '/' || third == '\\' || third == '?' || third == '#');
  }
  void shortenPath() {
    // The lone drive of a file path stays, so "/C:/../x" cannot climb above "C:".
    if (url_.scheme == "file" && url_.path.size() == 1 && isNormalizedDriveLetter(url_.path[0])) return;
    if (!url_.path.empty()) url_.path.pop_back();
  }
  // An empty query differs from none: "?" with nothing after it is kept and written back by href.
  void startQuery() {
    url_.query = "";
    state_ = State::query;
  }
  void startFragment() {
    url_.fragment = "";
    state_ = State::fragment;
  }
  // Cancels the increment in run, so the next state sees the same code point.
  void reconsume(State next) {
    state_ = next;
    --pointer_;
  }

  bool step(char32_t c) {
    switch (state_) {
      case State::schemeStart: return schemeStart(c);
      case State::scheme: return scheme(c);
      case State::noScheme: return noScheme(c);
      case State::specialRelativeOrAuthority: return specialRelativeOrAuthority(c);
      case State::pathOrAuthority: return pathOrAuthority(c);
      case State::relative: return relative(c);
      case State::relativeSlash: return relativeSlash(c);
      case State::specialAuthoritySlashes: return specialAuthoritySlashes(c);
      case State::specialAuthorityIgnoreSlashes: return specialAuthorityIgnoreSlashes(c);
      case State::authority: return authority(c);
      case State::host: return host(c);
      case State::port: return port(c);
      case State::file: return file(c);
      case State::fileSlash: return fileSlash(c);
      case State::fileHost: return fileHost(c);
      case State::pathStart: return pathStart(c);
      case State::path: return path(c);
      case State::opaquePath: return opaquePath(c);
      case State::query: return query(c);
      case State::fragment: return fragment(c);
    }
    return false;
  }

  bool schemeStart(char32_t c) {
    if (!isAlpha(c)) {
      reconsume(State::noScheme);
      return true;
    }
    buffer_ += lower(c);
    state_ = State::scheme;
    return true;
  }

  bool scheme(char32_t c) {
    if (isAlpha(c) || isDigit(c) || c == '+' || c == '-' || c == '.') {
      buffer_ += lower(c);
    } else if (c == ':') {
      url_.scheme = encodeUTF8(buffer_);
      buffer_.clear();
      if (url_.scheme == "file") {
        // special() reads the scheme, so it must be stored before this test.
        state_ = State::file;
      } else if (url_.special()) {
        const bool sameAsBase = base_ && base_->scheme == url_.scheme;
        // "http:x" is a relative reference when the base is http too; with another base, or none,
        // "x" is the host.
        state_ = sameAsBase ? State::specialRelativeOrAuthority : State::specialAuthoritySlashes;
      } else if (at(pointer_ + 1) == '/') {
        state_ = State::pathOrAuthority;
        // Steps onto the "/" just looked at, so the next state starts with the character after it.
        ++pointer_;
      } else {
        url_.opaquePath = "";
        state_ = State::opaquePath;
      }
    } else {  // not a scheme after all: start over, relative to the base
      buffer_.clear();
      state_ = State::noScheme;
      // The increment in run brings this to 0. It also lets a text such as "abc", which ends while
      // still read as a scheme, start over instead of finishing here.
      pointer_ = -1;
    }
    return true;
  }

  bool noScheme(char32_t c) {
    // A base with an opaque path has no segments to resolve against, so it accepts nothing but a
    // fragment.
    if (!base_ || (base_->opaquePath && c != '#')) return false;
    if (base_->opaquePath) {
      url_.scheme = base_->scheme;
      url_.opaquePath = base_->opaquePath;
      url_.query = base_->query;
      startFragment();
      return true;
    }
    reconsume(baseIsFile() ? State::file : State::relative);
    return true;
  }

  bool specialRelativeOrAuthority(char32_t c) {
    if (c == '/' && at(pointer_ + 1) == '/') {
      state_ = State::specialAuthorityIgnoreSlashes;
      ++pointer_;
    } else {
      reconsume(State::relative);
    }
    return true;
  }

  bool pathOrAuthority(char32_t c) {
    if (c == '/') {
      state_ = State::authority;
    } else {
      reconsume(State::path);
    }
    return true;
  }

  void copyAuthorityOfBase() {
    url_.username = base_->username;
    url_.password = base_->password;
    url_.host = base_->host;
    url_.port = base_->port;
  }

  bool relative(char32_t c) {
    // Must come before slash(c), which asks whether the scheme is special to decide about "\".
    url_.scheme = base_->scheme;
    if (slash(c)) {
      state_ = State::relativeSlash;
      return true;
    }
    copyAuthorityOfBase();
    url_.path = base_->path;
    url_.query = base_->query;
    if (c == '?') {
      startQuery();
    } else if (c == '#') {
      // With `eof` neither branch runs: an empty reference is the base without its fragment.
      startFragment();
    } else if (c != eof) {
      // The base's query goes and its last segment makes room: "c" against "/a/b?q" gives "/a/c".
      url_.query.reset();
      shortenPath();
      reconsume(State::path);
    }
    return true;
  }

  bool relativeSlash(char32_t c) {
    if (url_.special() && (c == '/' || c == '\\')) {
      state_ = State::specialAuthorityIgnoreSlashes;
    } else if (c == '/') {
      state_ = State::authority;
    } else {
      // A single slash keeps the base's host but not its path, which is left empty for the new
      // one.
      copyAuthorityOfBase();
      reconsume(State::path);
    }
    return true;
  }

  bool specialAuthoritySlashes(char32_t c) {
    if (c == '/' && at(pointer_ + 1) == '/') {
      state_ = State::specialAuthorityIgnoreSlashes;
      ++pointer_;
    } else {
      reconsume(State::specialAuthorityIgnoreSlashes);
    }
    return true;
  }

  bool specialAuthorityIgnoreSlashes(char32_t c) {
    if (c != '/' && c != '\\') reconsume(State::authority);
    return true;
  }

  // User information ends at the last "@" before the authority ends, and the authority ends at the
  // first "/", "?" or "#" (or "\" in a special URL), wherever an "@" comes after it.
  bool authority(char32_t c) {
    if (c == '@') {
      // An earlier "@" turns out to belong to the user information. For "a@b@c" the username is
      // "a" after the first and "a%40b" after the second.
      if (atSignSeen_) buffer_.insert(0, U"%40");
      atSignSeen_ = true;
      for (const char32_t b : buffer_) {
        // The first ":" parts name from password; later ones are encoded into the password as
        // "%3A".
        if (b == ':' && !passwordTokenSeen_) {
          passwordTokenSeen_ = true;
          continue;
        }
        percentEncode(passwordTokenSeen_ ? url_.password : url_.username, b, EncodeSet::userinfo);
      }
      buffer_.clear();
    } else if (endsAuthority(c)) {
      if (atSignSeen_ && buffer_.empty()) return false;
      // What was collected since the last "@" is the host and port. The pointer goes to one before
      // its first character, and the host state reads it again.
      pointer_ -= static_cast<ptrdiff_t>(buffer_.size()) + 1;
      buffer_.clear();
      state_ = State::host;
    } else {
      buffer_ += c;
    }
    return true;
  }

  bool takeHost(State next) {
    std::optional<std::string> parsed = parseHost(buffer_, url_.special());
    if (!parsed) return false;
    url_.host = std::move(parsed);
    buffer_.clear();
    state_ = next;
    return true;
  }

  bool host(char32_t c) {
    // Inside brackets ":" separates the pieces of an IPv6 address and starts no port.
    if (c == ':' && !insideBrackets_) {
      return !buffer_.empty() && takeHost(State::port);
    }
    if (endsAuthority(c)) {
      --pointer_;
      if (url_.special() && buffer_.empty()) return false;
      return takeHost(State::pathStart);
    }
    if (c == '[') insideBrackets_ = true;
    if (c == ']') insideBrackets_ = false;
    buffer_ += c;
    return true;
  }

  bool port(char32_t c) {
    if (isDigit(c)) {
      buffer_ += c;
      return true;
    }
    if (!endsAuthority(c)) return false;
    // "host:" without digits is accepted and leaves the port unset.
    if (!buffer_.empty()) {
      uint32_t number = 0;
      for (const char32_t digit : buffer_) {
        number = number * 10 + (digit - '0');
        // Tested at each digit, so `number` cannot overflow on a long run of digits; leading zeros
        // do no harm.
        if (number > 65535) return false;
      }
      url_.port = static_cast<uint16_t>(number);
      if (url_.port == defaultPort(url_.scheme)) url_.port.reset();
      buffer_.clear();
    }
    reconsume(State::pathStart);
    return true;
  }

  bool file(char32_t c) {
    url_.scheme = "file";
    url_.host = "";
    if (c == '/' || c == '\\') {
      state_ = State::fileSlash;
      return true;
    }
    if (!baseIsFile()) {
      reconsume(State::path);
      return true;
    }
    url_.host = base_->host;
    url_.path = base_->path;
    url_.query = base_->query;
    if (c == '?') {
      startQuery();
    } else if (c == '#') {
      startFragment();
    } else if (c != eof) {
      url_.query.reset();
      // A drive letter in the reference replaces the base's whole path; anything else replaces its
      // last segment.
      if (startsWithDriveLetter()) {
        url_.path.clear();
      } else {
        shortenPath();
      }
      reconsume(State::path);
    }
    return true;
  }

  bool fileSlash(char32_t c) {
    if (c == '/' || c == '\\') {
      state_ = State::fileHost;
      return true;
    }
    if (baseIsFile()) {
      url_.host = base_->host;
      if (!startsWithDriveLetter() && !base_->path.empty() && isNormalizedDriveLetter(base_->path[0])) {
        url_.path.push_back(base_->path[0]);
      }
    }
    reconsume(State::path);
    return true;
  }

  bool fileHost(char32_t c) {
    if (c != eof && c != '/' && c != '\\' && c != '?' && c != '#') {
      buffer_ += c;
      return true;
    }
    --pointer_;
    if (isDriveLetter(buffer_)) {
      state_ = State::path;  // the buffer is the path's first segment
      return true;
    }
    if (buffer_.empty()) {
      url_.host = "";
      state_ = State::pathStart;
      return true;
    }
    if (!takeHost(State::pathStart)) return false;
    if (url_.host == "localhost") url_.host = "";
    return true;
  }

  bool pathStart(char32_t c) {
    if (url_.special()) {
      state_ = State::path;
      if (c != '/' && c != '\\') --pointer_;
    } else if (c == '?') {
      startQuery();
    } else if (c == '#') {
      startFragment();
    } else if (c != eof) {
      state_ = State::path;
      if (c != '/') --pointer_;
    }
    return true;
  }

  bool path(char32_t c) {
    if (c != eof && !slash(c) && c != '?' && c != '#') {
      std::string encoded;
      percentEncode(encoded, c, EncodeSet::path);
      // The encoded text is ASCII, so its bytes can be appended as code points.
      buffer_.append(encoded.begin(), encoded.end());
      return true;
    }
    if (isDoubleDot(buffer_)) {
      shortenPath();
      // Dots at the end leave a trailing slash: "/a/b/.." drops "b" and adds an empty segment for
      // "/a/". Before another slash nothing is added, since the next segment follows.
      if (!slash(c)) url_.path.emplace_back();
    } else if (isSingleDot(buffer_)) {
      if (!slash(c)) url_.path.emplace_back();
    } else {
      // Only a file URL's first segment can be a drive, and this is where "C|" becomes "C:".
      if (url_.scheme == "file" && url_.path.empty() && isDriveLetter(buffer_)) buffer_[1] = ':';
      url_.path.push_back(encodeUTF8(buffer_));
    }
    buffer_.clear();
    if (c == '?') startQuery();
    if (c == '#') startFragment();
    return true;
  }

  bool opaquePath(char32_t c) {
    if (c == '?') {
      startQuery();
    } else if (c == '#') {
      startFragment();
    } else if (c == ' ') {
      // Only the last space before "?" or "#" is encoded. Left bare, it would be trimmed as
      // trailing space if the URL were written without those parts and parsed again.
      const char32_t next = at(pointer_ + 1);
      *url_.opaquePath += next == '?' || next == '#' ? "%20" : " ";
    } else if (c != eof) {
      percentEncode(*url_.opaquePath, c, EncodeSet::c0Control);
    }
    return true;
  }

  bool query(char32_t c) {
    if (c == '#') {
      startFragment();
    } else if (c != eof) {
      percentEncode(*url_.query, c, url_.special() ? EncodeSet::specialQuery : EncodeSet::query);
    }
    return true;
  }

  bool fragment(char32_t c) {
    if (c != eof) percentEncode(*url_.fragment, c, EncodeSet::fragment);
    return true;
  }

  std::u32string input_;
  const Record* base_;
  Record url_;
  State state_ = State::schemeStart;
  // Signed because it goes to -1 when the text is read again from the start.
  ptrdiff_t pointer_ = 0;
  // Holds the unfinished piece of the current state: scheme, authority, host, port digits or path
  // segment. States clear it when done, except where fileHost hands a drive letter to path.
  std::u32string buffer_;
  bool atSignSeen_ = false;
  bool insideBrackets_ = false;
  bool passwordTokenSeen_ = false;
};

}  // namespace

bool Record::special() const {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
         scheme == "file";
}

std::string Record::pathname() const {
  if (opaquePath) return *opaquePath;
  std::string out;
  // No segments give "", one empty segment gives "/", and "a" with an empty one gives "/a/".
  for (const std::string& segment : path) out += "/" + segment;
  return out;
}

std::string Record::hostAndPort() const {
  std::string out = host.value_or("");
  if (port) out += ":" + std::to_string(*port);
  return out;
}

std::string Record::href() const {
  std::string out = scheme + ":";
  if (host) {
    out += "//";
    if (!username.empty() || !password.empty()) {
      out += username;
      if (!password.empty()) out += ":" + password;
      out += "@";
    }
    out += hostAndPort();
  } else if (!opaquePath && path.size() > 1 && path[0].empty()) {
    out += "/.";  // so that "//" at the path's start is not read back as an authority
  }
  out += pathname();
  if (query) out += "?" + *query;
  if (fragment) out += "#" + *fragment;
  return out;
}

std::optional<Record> parseWHATWG(std::string_view input, const Record* base) {
  // `base` may be null, and then a relative reference fails in noScheme.
  return Parser(preprocessed(input), base).run();
}

}  // namespace vesk::url
