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

// Case- and diacritic-insensitive form for substring matching ("Ä" and "a" fold alike).
std::string fold(std::string_view utf8);

bool isValidUTF8(std::string_view bytes);
// Decodes bytes as UTF-8, replacing each maximal ill-formed subpart by U+FFFD.
std::string decodeUTF8Lossy(std::string_view bytes);

// Trims the platform's "whitespaces" set (no line breaks) or "whitespacesAndNewlines".
std::string_view trimWhitespace(std::string_view utf8);
std::string_view trimWhitespaceAndNewlines(std::string_view utf8);

// Appends the UTF-8 encoding of one code point.
void appendUTF8(std::string& out, char32_t codePoint);

}  // namespace vesk::text
