/*
 * Measures, compares, folds, trims and decodes UTF-8 text, with plain byte loops where the text is
 * ASCII and ICU where it is not. Two walks carry most of the work: forEachGraphemeEnd reports
 * cluster ends to a callback, and sequenceAt judges one UTF-8 sequence at a time so that each
 * caller can decide what becomes of ill-formed bytes. ICU's normalizers and a prototype break
 * iterator are made on first use, while the working iterator and the cache of folded words belong
 * to each thread. Functions that return string views point into the caller's text, which must
 * outlive them.
 */
#include "Base/Text.hpp"

#include <unordered_map>

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utext.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <stdexcept>
#include <unordered_map>

namespace vesk::text {
namespace {

bool isASCII(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

void check(UErrorCode status, const char* what) {
  if (U_FAILURE(status)) throw std::runtime_error(std::string(what) + ": " + u_errorName(status));
}

// ICU's objects, made once. Normalizers are shared and thread-safe; a break iterator is not
// safe to share, so each thread clones its own from the prototype.
struct IcuObjects {
  // ICU owns both normalizers, so they are plain pointers and are not deleted; the break iterator
  // is ours.
  const icu::Normalizer2* nfc = nullptr;
  const icu::Normalizer2* nfd = nullptr;
  std::unique_ptr<icu::BreakIterator> characters;
};

const IcuObjects& icuObjects() {
  static const IcuObjects objects = [] {
    IcuObjects o;
    UErrorCode status = U_ZERO_ERROR;
    o.nfc = icu::Normalizer2::getNFCInstance(status);
    o.nfd = icu::Normalizer2::getNFDInstance(status);
    o.characters.reset(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    // One check covers all three calls, because ICU functions do nothing when handed a status that
    // already holds a failure. A throw here leaves the static unset, and the next call tries
    // again.
    check(status, "ICU set-up");
    return o;
  }();
  return objects;
}

// All walks on a thread share this iterator, so an `onBoundary` callback must not start another
// walk over non-ASCII text: that would replace the text under the walk in progress.
icu::BreakIterator& characterBreaks() {
  thread_local std::unique_ptr<icu::BreakIterator> iterator(icuObjects().characters->clone());
  return *iterator;
}

// Calls `onBoundary(byteOffset)` after each grapheme cluster until it returns false.
template <class F>
void forEachGraphemeEnd(std::string_view utf8, F onBoundary) {
  if (isASCII(utf8)) {
    // In ASCII only CR LF forms a cluster of more than one character.
    for (size_t i = 0; i < utf8.size(); ++i) {
      // Stepping over the CR makes the pair end once: "a\r\nb" reports 1, 3 and 4.
      if (utf8[i] == '\r' && i + 1 < utf8.size() && utf8[i + 1] == '\n') ++i;
      if (!onBoundary(i + 1)) return;
    }
    return;
  }
  UErrorCode status = U_ZERO_ERROR;
  UText* ut = utext_openUTF8(nullptr, utf8.data(), static_cast<int64_t>(utf8.size()), &status);
  check(status, "utext_openUTF8");
  // Closes the UText on each way out, the throw below included.
  std::unique_ptr<UText, decltype(&utext_close)> guard(ut, &utext_close);
  icu::BreakIterator& breaks = characterBreaks();
  breaks.setText(ut, status);
  check(status, "BreakIterator::setText");
  // Over a UTF-8 UText the iterator counts in bytes, so `end` serves as a byte offset without
  // conversion.
  for (int32_t end = breaks.next(); end != icu::BreakIterator::DONE; end = breaks.next()) {
    if (!onBoundary(static_cast<size_t>(end))) break;
  }
}

// ICU reads ill-formed bytes as U+FFFD here, so text that passes through UTF-16 does not keep
// them. Lengths are 32-bit: the text must be shorter than 2 GiB.
icu::UnicodeString toUnicode(std::string_view utf8) {
  return icu::UnicodeString::fromUTF8(icu::StringPiece(utf8.data(), static_cast<int32_t>(utf8.size())));
}

std::string toUTF8(const icu::UnicodeString& s) {
  std::string out;
  s.toUTF8String(out);
  return out;
}

icu::UnicodeString normalize(const icu::Normalizer2& n, const icu::UnicodeString& s) {
  UErrorCode status = U_ZERO_ERROR;
  icu::UnicodeString out = n.normalize(s, status);
  check(status, "normalize");
  return out;
}

// The space separators include the no-break space U+00A0 and the ideographic space U+3000; tab is
// a control character and has to be named.
bool isWhitespace(UChar32 c) { return c == '\t' || u_charType(c) == U_SPACE_SEPARATOR; }

bool isWhitespaceOrNewline(UChar32 c) {
  return isWhitespace(c) || (c >= 0x0A && c <= 0x0D) || c == 0x85 || c == 0x2028 || c == 0x2029;
}

// Length of the well-formed sequence at `i`, or of its maximal ill-formed subpart negated
// (at least 1), following the table of well-formed UTF-8 byte sequences.
int sequenceAt(std::string_view s, size_t i) {
  // `i` must be inside the text, since the lead byte is read without a check. A caller advances by
  // the absolute value of the result, which is never 0, so its loop always ends.
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char lead = byte(i);
  if (lead < 0x80) return 1;
  int length;
  unsigned char low = 0x80, high = 0xBF;  // allowed range of the second byte
  // The leads 0xC0 and 0xC1 could only begin overlong forms, and those from 0xF5 up only values
  // past U+10FFFF; they fall to the last branch with the stray continuation bytes.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;   // no overlongs
    if (lead == 0xED) high = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;   // no overlongs
    if (lead == 0xF4) high = 0x8F;  // nothing past U+10FFFF
  } else {
    return -1;
  }
  for (int k = 1; k < length; ++k) {
    const size_t at = i + static_cast<size_t>(k);
    // Text cut off inside a sequence: E2 82 at the end gives -2, one ill-formed part of two bytes.
    if (at >= s.size()) return -k;
    const unsigned char b = byte(at);
    // Only the second byte has a narrowed range. E0 80 fails at k = 1 and gives -1, so the 80 is
    // then judged by itself.
    if (k == 1 ? (b < low || b > high) : (b < 0x80 || b > 0xBF)) return -k;
  }
  return length;
}

// The code point of the well-formed sequence of `length` bytes at `i`.
UChar32 codePointAt(std::string_view s, size_t i, int length) {
  const auto byte = [&](size_t k) { return static_cast<UChar32>(static_cast<unsigned char>(s[k])); };
  // Indexed by sequence length; each mask keeps the lead byte's payload bits. E2 82 AC gives 0x02,
  // then 0x82, then 0x20AC, the euro sign.
  static constexpr UChar32 kLeadMask[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
  UChar32 c = byte(i) & kLeadMask[length];
  for (int k = 1; k < length; ++k) c = c << 6 | (byte(i + static_cast<size_t>(k)) & 0x3F);
  return c;
}

// Trims code points matching `inSet` from both ends; ill-formed bytes are never trimmed.
template <class Pred>
std::string_view trim(std::string_view s, Pred inSet) {
  size_t start = 0;
  while (start < s.size()) {
    const int n = sequenceAt(s, start);
    if (n < 0 || !inSet(codePointAt(s, start, n))) break;
    start += static_cast<size_t>(n);
  }
  size_t end = s.size();
  while (end > start) {
    // Walks back over at most three continuation bytes to a possible lead byte. The sequence found
    // there must reach exactly to `end`; a shorter or ill-formed one stops the trimming.
    size_t lead = end - 1;
    while (lead > start && end - lead < 4 && (static_cast<unsigned char>(s[lead]) & 0xC0) == 0x80) --lead;
    const int n = sequenceAt(s, lead);
    if (n != static_cast<int>(end - lead) || !inSet(codePointAt(s, lead, n))) break;
    end = lead;
  }
  return s.substr(start, end - start);
}

}  // namespace

size_t graphemeCount(std::string_view utf8) {
  size_t count = 0;
  forEachGraphemeEnd(utf8, [&](size_t) {
    ++count;
    return true;
  });
  return count;
}

std::string graphemePrefix(std::string_view utf8, size_t n) {
  // Needed because the callback below tests after counting: with n = 0 it would still take the
  // first cluster.
  if (n == 0) return {};
  // A cluster holds at least one code point (or one ill-formed byte, read as U+FFFD): text of at
  // most n bytes, or well-formed text of at most n code points, is whole. Only longer text needs
  // the break iterator.
  if (utf8.size() <= n) return std::string(utf8);
  if (isValidUTF8(utf8)) {
    // Each byte that is not a continuation byte starts one code point, which holds only for
    // well-formed text; hence the check before it.
    const size_t codePoints = static_cast<size_t>(std::count_if(
        utf8.begin(), utf8.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
    if (codePoints <= n) return std::string(utf8);
  }
  size_t taken = 0, end = utf8.size();
  forEachGraphemeEnd(utf8, [&](size_t offset) {
    // With n = 2 the first boundary only counts and the second sets `end`. If the text has fewer
    // clusters, `end` stays at its full size.
    if (++taken < n) return true;
    end = offset;
    return false;
  });
  return std::string(utf8.substr(0, end));
}

std::string nfc(std::string_view utf8) {
  // ASCII text is already in composed form.
  if (isASCII(utf8)) return std::string(utf8);
  return toUTF8(normalize(*icuObjects().nfc, toUnicode(utf8)));
}

bool canonicallyEqual(std::string_view a, std::string_view b) { return a == b || nfc(a) == nfc(b); }

namespace {

// Narrower than isWhitespace: fold needs byte tests that cannot match inside a multibyte sequence.
bool isASCIISpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

void appendLowerASCII(std::string& out, std::string_view ascii) {
  const size_t start = out.size();
  out += ascii;
  for (size_t i = start; i < out.size(); ++i) {
    if (out[i] >= 'A' && out[i] <= 'Z') out[i] = static_cast<char>(out[i] - 'A' + 'a');
  }
}

// Decompose, drop the nonspacing marks (accents, umlauts), fold case, compose again.
void appendFoldedUnicode(std::string& out, std::string_view utf8) {
  const icu::UnicodeString decomposed = normalize(*icuObjects().nfd, toUnicode(utf8));
  const UChar* units = decomposed.getBuffer();
  const int32_t length = decomposed.length();
  icu::UnicodeString bare;
  // Dropping marks only shortens the text, so room for the decomposed length is enough. Until
  // releaseBuffer sets the length, `bare` must not be used as a string.
  UChar* kept = bare.getBuffer(length);
  int32_t keptLength = 0;
  for (int32_t i = 0; i < length;) {
    const int32_t start = i;
    UChar32 c;
    U16_NEXT(units, i, length, c);
    // No nonspacing mark lies below U+0300.
    if (c < 0x300 || u_charType(c) != U_NON_SPACING_MARK) {
      // Copies one code unit, or both halves of a surrogate pair, since U16_NEXT has moved `i`
      // past the whole code point.
      for (int32_t k = start; k < i; ++k) kept[keptLength++] = units[k];
    }
  }
  bare.releaseBuffer(keptLength);
  bare.foldCase(U_FOLD_CASE_DEFAULT);
  normalize(*icuObjects().nfc, bare).toUTF8String(out);
}

// Text folds word by word and words repeat: each thread keeps the folds of the few thousand
// word groups it met last, so that the Unicode tables see a repeated word once.
void appendFoldedCached(std::string& out, std::string_view group) {
  constexpr size_t maxGroupBytes = 64;
  constexpr size_t maxKept = 4096;
  // Long groups bypass the cache, which bounds its keys at 64 bytes each and keeps rare long
  // stretches from filling it.
  if (group.size() > maxGroupBytes) return appendFoldedUnicode(out, group);
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  thread_local std::unordered_map<std::string, std::string, Hash, std::equal_to<>> kept;
  if (auto found = kept.find(group); found != kept.end()) {
    out += found->second;
    return;
  }
  // Folded into a string of its own, because `out` already holds earlier text that must not enter
  // the cache.
  std::string folded;
  appendFoldedUnicode(folded, group);
  out += folded;
  // Cleared whole before the insertion, so the map never holds more than 4096 entries.
  if (kept.size() >= maxKept) kept.clear();
  kept.emplace(group, std::move(folded));
}

}  // namespace

std::string asciiLowercase(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string lowercase(std::string_view utf8) {
  if (isASCII(utf8)) return asciiLowercase(utf8);
  icu::UnicodeString s = toUnicode(utf8);
  // The root locale keeps "I" from becoming a dotless i under a Turkish locale.
  s.toLower(icu::Locale::getRoot());
  return toUTF8(s);
}

std::vector<std::string_view> letterRuns(std::string_view utf8) {
  std::vector<std::string_view> runs;
  size_t start = 0;
  bool inRun = false;
  for (size_t i = 0; i < utf8.size();) {
    const int n = sequenceAt(utf8, i);
    // Marks count as letters so that "e" followed by U+0301 does not split a word. An ill-formed
    // part separates, and the test of `n` comes first because codePointAt needs a well-formed
    // sequence.
    const bool letter = n > 0 && (U_GET_GC_MASK(codePointAt(utf8, i, n)) & (U_GC_L_MASK | U_GC_M_MASK)) != 0;
    if (letter && !inRun) start = i;
    if (!letter && inRun) runs.push_back(utf8.substr(start, i - start));
    inRun = letter;
    i += static_cast<size_t>(n > 0 ? n : -n);
  }
  // A run that reaches the end of the text meets no separator to close it.
  if (inRun) runs.push_back(utf8.substr(start));
  return runs;
}

std::string fold(std::string_view utf8) {
  // Nothing composes, reorders or folds across ASCII white space, so the text folds a stretch
  // at a time: stretches of ASCII words by lower-casing, the words around other characters
  // through the Unicode tables.
  std::string out;
  out.reserve(utf8.size());
  const auto isWide = [](char c) { return static_cast<unsigned char>(c) >= 0x80; };
  size_t at = 0;
  while (at < utf8.size()) {
    const auto rest = utf8.begin() + static_cast<std::ptrdiff_t>(at);
    const size_t wide = static_cast<size_t>(std::find_if(rest, utf8.end(), isWide) - utf8.begin());
    if (wide == utf8.size()) {
      appendLowerASCII(out, utf8.substr(at));
      break;
    }
    // Back to the start of the word: a combining mark may belong to the ASCII letter before it.
    // The walk stops at `at`, below which the text is already written.
    size_t start = wide;
    while (start > at && !isASCIISpace(utf8[start - 1])) --start;
    appendLowerASCII(out, utf8.substr(at, start - at));
    // To the end of the word, and of each next word that holds other characters too.
    size_t end = wide;
    // In "Ä ö b" the group starts as "Ä", grows to "Ä ö" because the next word is wide too, and
    // stops before " b", which the outer loop then lowers as ASCII.
    for (;;) {
      while (end < utf8.size() && !isASCIISpace(utf8[end])) ++end;
      size_t next = end;
      while (next < utf8.size() && isASCIISpace(utf8[next])) ++next;
      size_t nextEnd = next;
      bool nextIsWide = false;
      for (; nextEnd < utf8.size() && !isASCIISpace(utf8[nextEnd]); ++nextEnd)
        nextIsWide = nextIsWide || isWide(utf8[nextEnd]);
      if (!nextIsWide) break;
      end = nextEnd;
    }
    appendFoldedCached(out, utf8.substr(start, end - start));
    at = end;
  }
  return out;
}

bool equalIgnoringCase(std::string_view a, std::string_view b) {
  if (isASCII(a) && isASCII(b)) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
             return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
  }
  // Full folding can change the length ("ß" folds to "ss"), so sizes are not compared on this
  // path.
  return toUnicode(a).caseCompare(toUnicode(b), U_FOLD_CASE_DEFAULT) == 0;
}

std::string numberCharacters(std::string_view utf8) {
  std::string out;
  for (size_t i = 0; i < utf8.size();) {
    const int n = sequenceAt(utf8, i);
    if (n < 0) {
      i += static_cast<size_t>(-n);
      continue;
    }
    const UChar32 c = codePointAt(utf8, i, n);
    const int8_t type = u_charType(c);
    if (type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER) {
      out.append(utf8.substr(i, static_cast<size_t>(n)));
    }
    i += static_cast<size_t>(n);
  }
  return out;
}

bool isValidUTF8(std::string_view bytes) {
  for (size_t i = 0; i < bytes.size();) {
    const int n = sequenceAt(bytes, i);
    if (n < 0) return false;
    i += static_cast<size_t>(n);
  }
  return true;
}

std::string decodeUTF8Lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (size_t i = 0; i < bytes.size();) {
    const int n = sequenceAt(bytes, i);
    if (n > 0) {
      out.append(bytes.substr(i, static_cast<size_t>(n)));
      i += static_cast<size_t>(n);
    } else {
      // A cut-off sequence gives one replacement, not one per byte: "a", E2 82, "z" becomes "a",
      // U+FFFD, "z".
      out.append("\xEF\xBF\xBD");  // U+FFFD
      i += static_cast<size_t>(-n);
    }
  }
  return out;
}

std::string_view trimWhitespace(std::string_view utf8) { return trim(utf8, isWhitespace); }

std::string_view trimWhitespaceAndNewlines(std::string_view utf8) {
  return trim(utf8, isWhitespaceOrNewline);
}

std::vector<std::string_view> graphemes(std::string_view utf8) {
  std::vector<std::string_view> clusters;
  size_t start = 0;
  forEachGraphemeEnd(utf8, [&](size_t end) {
    // Each cluster starts where the last one ended, so the clusters joined together are the whole
    // text.
    clusters.push_back(utf8.substr(start, end - start));
    start = end;
    return true;
  });
  return clusters;
}

std::string withoutControlOrFormat(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size());
  for (size_t i = 0; i < utf8.size();) {
    const int n = sequenceAt(utf8, i);
    const size_t length = static_cast<size_t>(n > 0 ? n : -n);
    // Ill-formed bytes have no category; they get one that passes the test below, and so are kept.
    const int type = n > 0 ? u_charType(codePointAt(utf8, i, n)) : static_cast<int>(U_UNASSIGNED);
    if (type != U_CONTROL_CHAR && type != U_FORMAT_CHAR) out.append(utf8.substr(i, length));
    i += length;
  }
  return out;
}

std::string collapseWhitespace(std::string_view utf8) {
  std::string out;
  bool gap = false;
  for (size_t i = 0; i < utf8.size();) {
    const int n = sequenceAt(utf8, i);
    if (n > 0 && isWhitespaceOrNewline(codePointAt(utf8, i, n))) {
      // A gap is only noted, and written when a later character arrives. Leading white space finds
      // `out` empty and trailing white space finds no successor, so neither leaves a blank.
      gap = !out.empty();
      i += static_cast<size_t>(n);
      continue;
    }
    const size_t length = static_cast<size_t>(n > 0 ? n : -n);
    if (gap) out.push_back(' ');
    gap = false;
    out.append(utf8.substr(i, length));
    i += length;
  }
  return out;
}

void appendUTF8(std::string& out, char32_t codePoint) {
  // Surrogates and values past U+10FFFF are not characters; they become U+FFFD.
  if ((codePoint >= 0xD800 && codePoint <= 0xDFFF) || codePoint > 0x10FFFF) codePoint = 0xFFFD;
  const auto put = [&](uint32_t b) { out.push_back(static_cast<char>(b)); };
  if (codePoint < 0x80) {
    put(codePoint);
  } else if (codePoint < 0x800) {
    // U+00E9 gives 0xC0 | 3 and 0x80 | 0x29, the bytes C3 A9. The longer forms split the value
    // into groups of six bits in the same way.
    put(0xC0 | (codePoint >> 6));
    put(0x80 | (codePoint & 0x3F));
  } else if (codePoint < 0x10000) {
    put(0xE0 | (codePoint >> 12));
    put(0x80 | ((codePoint >> 6) & 0x3F));
    put(0x80 | (codePoint & 0x3F));
  } else {
    put(0xF0 | (codePoint >> 18));
    put(0x80 | ((codePoint >> 12) & 0x3F));
    put(0x80 | ((codePoint >> 6) & 0x3F));
    put(0x80 | (codePoint & 0x3F));
  }
}

}  // namespace vesk::text
