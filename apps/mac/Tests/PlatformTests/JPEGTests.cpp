// JPEG encoding of captured pixels.
#include <gtest/gtest.h>
#include <turbojpeg.h>

#include "Platform/Desktop/JPEG.hpp"

namespace vesk::platform {
namespace {

TEST(JPEG, EncodesPixelsAtTheGivenQuality) {
  RGBImage image{64, 32, std::string(64 * 32 * 3, '\0')};
  for (size_t i = 0; i < image.pixels.size(); ++i) image.pixels[i] = static_cast<char>(i * 7);
  auto low = encodeJPEG(image, 0.1);
  auto high = encodeJPEG(image, 0.95);
  ASSERT_TRUE(low && high);
  EXPECT_EQ(low->substr(0, 2), "\xFF\xD8");
  EXPECT_EQ(low->substr(low->size() - 2), "\xFF\xD9");
  EXPECT_LT(low->size(), high->size());

  tjhandle handle = tjInitDecompress();
  int width = 0, height = 0, subsampling = 0, colourspace = 0;
  ASSERT_EQ(tjDecompressHeader3(handle, reinterpret_cast<const unsigned char*>(high->data()), high->size(), &width,
                                &height, &subsampling, &colourspace),
            0);
  tjDestroy(handle);
  EXPECT_EQ(width, 64);
  EXPECT_EQ(height, 32);
  EXPECT_EQ(subsampling, TJSAMP_420);
}

TEST(JPEG, RefusesImagesThatDoNotAddUp) {
  EXPECT_FALSE(encodeJPEG(RGBImage{}, 0.6));
  EXPECT_FALSE(encodeJPEG(RGBImage{4, 4, std::string(47, 'x')}, 0.6));
}

}  // namespace
}  // namespace vesk::platform
