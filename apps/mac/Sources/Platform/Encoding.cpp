/*
 * Converts bytes to base64 or hex text, decodes base64, and draws random identifiers. Both base64
 * directions rest on one alphabet, from which the decoding table is derived. Random hex and UUIDs
 * take their bytes from randomBytes and pass them through hexLower, so a generator failure reaches
 * their callers as an exception.
 */
#include "Platform/Encoding.hpp"

#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <climits>
#include <stdexcept>

namespace vesk::encoding {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The 6-bit value of each base64 character, or -1.
constexpr std::array<int8_t, 256> kDecodeTable = [] {
  // Filled with -1 first because 0 is a real value, that of 'A'.
  std::array<int8_t, 256> table{};
  table.fill(-1);
  for (int i = 0; i < 64; ++i) table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int8_t>(i);
  return table;
}();

}  // namespace

std::string base64Encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  // Going through unsigned char keeps a byte of 0x80 or more from sign-extending over its
  // neighbours in v.
  const auto at = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(bytes[k])); };
  for (; i + 3 <= bytes.size(); i += 3) {
    const uint32_t v = at(i) << 16 | at(i + 1) << 8 | at(i + 2);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  const size_t rest = bytes.size() - i;
  if (rest > 0) {
    // Missing bytes count as zero bits: "M" gives "TQ==" and "Ma" gives "TWE=".
    const uint32_t v = at(i) << 16 | (rest == 2 ? at(i + 1) << 8 : 0);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::optional<std::string> base64Decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  size_t padding = 0;
  // The length is a nonzero multiple of 4 here, so reading the second-last character stays in
  // bounds.
  if (!text.empty() && text.back() == '=') padding = text[text.size() - 2] == '=' ? 2 : 1;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    const size_t symbols = last ? 4 - padding : 4;  // '=' anywhere else is invalid below
    uint32_t v = 0;
    for (size_t k = 0; k < 4; ++k) {
      // Padding positions shift in zeros to keep v 24 bits wide: "TQ==" has the values 19 and 16,
      // so v >> 16 is 77, 'M'.
      int8_t d = 0;
      if (k < symbols) {
        d = kDecodeTable[static_cast<unsigned char>(text[i + k])];
        if (d < 0) return std::nullopt;
      }
      v = v << 6 | static_cast<uint32_t>(d);
    }
    out += static_cast<char>(v >> 16);
    if (symbols > 2) out += static_cast<char>((v >> 8) & 0xFF);
    if (symbols > 3) out += static_cast<char>(v & 0xFF);
  }
  return out;
}

std::string hexLower(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

std::string randomBytes(size_t count) {
  std::string out(count, '\0');
  for (size_t done = 0; done < count;) {
    // RAND_bytes takes its length as an int, so larger requests are filled in pieces.
    const size_t chunk = std::min<size_t>(count - done, INT_MAX);
    if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data() + done), static_cast<int>(chunk)) != 1) {
      throw std::runtime_error("the random number generator failed");
    }
    done += chunk;
  }
  return out;
}

std::string randomHex(size_t digits) {
  // Rounds up to whole bytes, then cuts the spare digit: 5 digits take 3 bytes, giving 6 digits.
  std::string hex = hexLower(randomBytes((digits + 1) / 2));
  hex.resize(digits);
  return hex;
}

std::string randomUUID() {
  std::string bytes = randomBytes(16);
  bytes[6] = static_cast<char>((bytes[6] & 0x0F) | 0x40);  // version 4
  bytes[8] = static_cast<char>((bytes[8] & 0x3F) | 0x80);  // the RFC 4122 variant
  const std::string hex = hexLower(bytes);
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20);
}

}  // namespace vesk::encoding
