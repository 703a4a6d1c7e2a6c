// Byte encodings and random identifiers.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace vesk::encoding {

std::string base64Encode(std::string_view bytes);  // standard alphabet, padded, no line breaks
std::optional<std::string> base64Decode(std::string_view text);
std::string hexLower(std::string_view bytes);
// `count` bytes from OpenSSL's generator.
std::string randomBytes(size_t count);
// `digits` lowercase hex digits from OpenSSL's generator.
std::string randomHex(size_t digits);
// A new random (version 4) UUID in lowercase hex with hyphens: 8-4-4-4-12 digits.
std::string randomUUID();

}  // namespace vesk::encoding
