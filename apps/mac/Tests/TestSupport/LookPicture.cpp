/*
 * Decodes a look's image to RGB bytes, three to a pixel, and counts those near a colour; a look
 * without an image counts 0.
 */
#include "TestSupport/LookPicture.hpp"

#include "Platform/Desktop/PNG.hpp"
#include "TestSupport/ScreenPicture.hpp"

#include <cstdlib>

namespace vesk::testing {

platform::RGBImage decodedLook(const Screen& s) {
  if (!s.image) return {};
  if (s.imageType == "png") return platform::decodePNG(*s.image).value_or(platform::RGBImage{});
  return decodedJPEG(*s.image);
}

size_t pixelsOfColour(const Screen& s, int red, int green, int blue, int tolerance) {
  const platform::RGBImage image = decodedLook(s);
  size_t count = 0;
  for (size_t at = 0; at + 2 < image.pixels.size(); at += 3) {
    const auto near = [&](size_t k, int want) {
      // Where char is signed, a byte of 0xFF would read as -1 and miss a wanted 255 without the
      // cast.
      return std::abs(static_cast<unsigned char>(image.pixels[at + k]) - want) <= tolerance;
    };
    if (near(0, red) && near(1, green) && near(2, blue)) ++count;
  }
  return count;
}

}  // namespace vesk::testing
