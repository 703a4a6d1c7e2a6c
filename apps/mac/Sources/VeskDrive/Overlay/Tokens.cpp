#include "VeskDrive/Overlay/Tokens.hpp"

#include <cstdint>

namespace vesk::Tokens {
namespace {

constexpr platform::OverlayRGBA rgb(uint32_t hex) {
  return {((hex >> 16) & 0xFF) / 255.0, ((hex >> 8) & 0xFF) / 255.0, (hex & 0xFF) / 255.0, 1.0};
}

}  // namespace

const platform::OverlayColour& amber() {
  static const platform::OverlayColour colour{rgb(0xC98A1B), rgb(0xE0A43A)};
  return colour;
}

const platform::OverlayColour& ink() {
  static const platform::OverlayColour colour{rgb(0x141414), rgb(0xF3F1EA)};
  return colour;
}

const platform::OverlayColour& paper() {
  static const platform::OverlayColour colour{rgb(0xFBFAF6), rgb(0x000000)};
  return colour;
}

const platform::OverlayColour& dangerDark() {
  static const platform::OverlayColour colour{rgb(0xE07A7A), rgb(0xE07A7A)};
  return colour;
}

}  // namespace vesk::Tokens
