#include "TestSupport/LookPicture.hpp"

#include "TestSupport/ScreenPicture.hpp"

#include <cstdlib>

namespace vesk::testing {

platform::RGBImage decodedLook(const Screen& s) { return s.image ? decodedJPEG(*s.image) : platform::RGBImage{}; }

size_t pixelsOfColour(const Screen& s, int red, int green, int blue, int tolerance) {
  const platform::RGBImage image = decodedLook(s);
  size_t count = 0;
  for (size_t at = 0; at + 2 < image.pixels.size(); at += 3) {
    const auto near = [&](size_t k, int want) {
      return std::abs(static_cast<unsigned char>(image.pixels[at + k]) - want) <= tolerance;
    };
    if (near(0, red) && near(1, green) && near(2, blue)) ++count;
  }
  return count;
}

}  // namespace vesk::testing
