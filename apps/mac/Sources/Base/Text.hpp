// Unicode helpers: characters as a person sees them, normal forms, folding, lossy UTF-8
// decoding and the platform's white-space sets. ICU behind the scenes.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::text {

// Number of extended grapheme clusters ("characters" as a person sees them) in UTF-8 text.
size_t graphemeCount(std::string_view utf8);
// The first `n` grapheme clusters of the text (all of it when it has fewer).
std::string graphemePrefix(std::string_view utf8, size_t n);

// Canonical composition (NFC), and equality under canonical equivalence.
std::string nfc(std::string_view utf8);
bool canonicallyEqual(std::string_view a, std::string_view b);

// Unicode full lowercase mapping, locale-independent ("Пароль" -> "пароль", "K" (Kelvin) -> "k").
std::string lowercase(std::string_view utf8);

// The runs of letters (general categories L and M) in the text, in order: every other character
// separates, and empty runs are dropped. "PIN-code 2" gives "PIN", "code".
std::vector<std::string_view> letterRuns(std::string_view utf8);

// The text with its ASCII letters lowered and every other byte as it was: for the names of a
// vocabulary of our own (tags, keywords), whatever the locale.
std::string asciiLowercase(std::string_view text);

// Case- and diacritic-insensitive form for substring matching ("Ä" and "a" fold alike).
std::string fold(std::string_view utf8);
// Equality under full Unicode case folding, diacritics kept ("STRASSE" equals "straße").
bool equalIgnoringCase(std::string_view a, std::string_view b);
// The characters of the text that are numbers in Unicode's sense (general categories Nd, Nl and
// No: "0"-"9", other scripts' digits, "²", "½", "Ⅻ"), in order; ill-formed bytes are skipped.
std::string numberCharacters(std::string_view utf8);

bool isValidUTF8(std::string_view bytes);
// Decodes bytes as UTF-8, replacing each maximal ill-formed subpart by U+FFFD.
std::string decodeUTF8Lossy(std::string_view bytes);

// Trims the platform's "whitespaces" set (no line breaks) or "whitespacesAndNewlines".
std::string_view trimWhitespace(std::string_view utf8);
std::string_view trimWhitespaceAndNewlines(std::string_view utf8);

// Appends the UTF-8 encoding of one code point.
void appendUTF8(std::string& out, char32_t codePoint);

// The text's grapheme clusters, in order ("e" + U+0301 and "\r\n" are one each).
std::vector<std::string_view> graphemes(std::string_view utf8);

// The text without its control and format characters (general categories Cc and Cf: line
// breaks, tabs, NUL, bidirectional marks, zero-width joiners...). Ill-formed bytes are kept.
std::string withoutControlOrFormat(std::string_view utf8);

// The words between runs of white space (line breaks included) joined by single blanks:
// " a \n\t b " gives "a b".
std::string collapseWhitespace(std::string_view utf8);

}  // namespace vesk::text
