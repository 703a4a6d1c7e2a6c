#include "Base/Numbers.hpp"

#include <cmath>

#include <fast_float/fast_float.h>

namespace vesk {

namespace {

// Whether the digits before the exponent of the number text [s, e) include one that is not zero.
bool hasNonzeroDigit(const char* s, const char* e) {
  for (; s != e && *s != 'e' && *s != 'E'; ++s) {
    if (isDigit(*s) && *s != '0') return true;
  }
  return false;
}

}  // namespace

std::from_chars_result readDouble(const char* first, const char* last, double& value) {
  double read = 0;
  const auto [end, ec] = fast_float::from_chars(first, last, read);
  if (ec != std::errc()) return {end, ec};
  // fast_float reads an overflow as infinity and an underflow as zero, where std::from_chars
  // reports them out of range; "inf" written out stays infinity.
  const char* digits = first != last && *first == '-' ? first + 1 : first;
  const bool numeral = digits != end && (isDigit(*digits) || *digits == '.');
  if (numeral && (std::isinf(read) || (read == 0 && hasNonzeroDigit(digits, end)))) {
    return {end, std::errc::result_out_of_range};
  }
  value = read;
  return {end, ec};
}

}  // namespace vesk
