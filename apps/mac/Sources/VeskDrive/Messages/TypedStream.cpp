#include "VeskDrive/Messages/TypedStream.hpp"

#include <cstdint>

#include "Base/Text.hpp"

namespace vesk {

namespace {

// The little-endian number in the `width` bytes at `at`; the caller has checked they exist.
uint32_t littleEndian(std::string_view bytes, size_t at, size_t width) {
  uint32_t value = 0;
  for (size_t i = width; i-- > 0;) value = value << 8 | static_cast<unsigned char>(bytes[at + i]);
  return value;
}

}  // namespace

std::optional<std::string> attributedBodyText(std::string_view body) {
  const size_t name = body.find("NSString");
  if (name == std::string_view::npos) return std::nullopt;
  const size_t plus = body.find('+', name + 8);
  if (plus == std::string_view::npos) return std::nullopt;
  const size_t p = plus + 1;
  if (p >= body.size()) return std::nullopt;

  const auto marker = static_cast<unsigned char>(body[p]);
  const size_t following = body.size() - p - 1;  // bytes after the length byte
  size_t length = 0;
  size_t start = 0;
  if (marker == 0x81) {
    if (following < 2) return std::nullopt;
    length = littleEndian(body, p + 1, 2);
    start = p + 3;
  } else if (marker == 0x82) {
    if (following < 4) return std::nullopt;
    length = littleEndian(body, p + 1, 4);
    start = p + 5;
  } else {
    length = marker;
    start = p + 1;
  }
  // start is at most body.size() here, so the subtraction cannot wrap.
  if (length == 0 || length > body.size() - start) return std::nullopt;
  const std::string_view text = body.substr(start, length);
  if (!text::isValidUTF8(text)) return std::nullopt;
  return std::string(text);
}

}  // namespace vesk
