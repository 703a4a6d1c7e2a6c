#include "TestSupport/LookPicture.hpp"

#include <turbojpeg.h>

#include <cstdlib>

namespace vesk::testing {

platform::RGBImage decodedLook(const Screen& s) {
  platform::RGBImage out;
  if (!s.image) return out;
  tjhandle handle = tjInitDecompress();
  const auto* bytes = reinterpret_cast<const unsigned char*>(s.image->data());
  int width = 0, height = 0, subsampling = 0, colours = 0;
  if (tjDecompressHeader3(handle, bytes, s.image->size(), &width, &height, &subsampling, &colours) == 0) {
    out.pixels.resize(static_cast<size_t>(width) * height * 3);
    if (tjDecompress2(handle, bytes, s.image->size(), reinterpret_cast<unsigned char*>(out.pixels.data()), width, 0,
                      height, TJPF_RGB, 0) == 0) {
      out.width = width, out.height = height;
    } else {
      out.pixels.clear();
    }
  }
  tjDestroy(handle);
  return out;
}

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
