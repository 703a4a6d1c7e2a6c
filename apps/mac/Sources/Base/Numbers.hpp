// Reading a decimal number into a double, the same on every standard library: libc++ has no
// std::from_chars for double, so this one stands in for it.
#pragma once

#include <charconv>

namespace vesk {

// One of '0' to '9': unlike std::isdigit, the same in every locale.
inline bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Reads as std::from_chars(first, last, value) does in its general format: an optional '-'
// (never '+'), digits with an optional fraction and exponent, or "inf" and "nan". A number too
// large for a double, or nonzero but too small for one, answers result_out_of_range; `value` is
// then left as it was, as it is for text that is no number (invalid_argument).
std::from_chars_result readDouble(const char* first, const char* last, double& value);

}  // namespace vesk
