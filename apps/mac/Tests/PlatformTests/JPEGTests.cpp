// JPEG encoding of captured pixels, and decoding and encoding of pictures to change.
#include <gtest/gtest.h>
#include <turbojpeg.h>

#include "Platform/Desktop/JPEG.hpp"
#include "Platform/Desktop/PNG.hpp"

namespace vesk::platform {
namespace {

TEST(JPEG, EncodesPixelsAtTheGivenQuality) {
  RGBImage image{64, 32, std::string(64 * 32 * 3, '\0')};
  // The product wraps at 256 and gives a busy pattern. A flat picture would compress to nearly the
  // same size at either quality.
  for (size_t i = 0; i < image.pixels.size(); ++i) image.pixels[i] = static_cast<char>(i * 7);
  auto low = encodeJPEG(image, 0.1);
  auto high = encodeJPEG(image, 0.95);
  ASSERT_TRUE(low && high);
  // A JPEG starts with the marker FF D8 and ends with FF D9, so both checks together show a
  // complete stream.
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
  // 4:2:0 stores colour at half the width and half the height.
  EXPECT_EQ(subsampling, TJSAMP_420);
}

TEST(JPEG, RefusesImagesThatDoNotAddUp) {
  EXPECT_FALSE(encodeJPEG(RGBImage{}, 0.6));
  // A 4 by 4 picture needs 4 * 4 * 3 = 48 bytes, and this one is a byte short.
  EXPECT_FALSE(encodeJPEG(RGBImage{4, 4, std::string(47, 'x')}, 0.6));
}

TEST(Pictures, ReadBackWhatWasWrittenAndRefuseOtherBytes) {
  // A flat colour with a square of another: a JPEG reads back near it, a PNG exactly.
  RGBImage image{40, 24, {}};
  for (int y = 0; y < 24; ++y) {
    for (int x = 0; x < 40; ++x) image.pixels += (x < 16 && y < 16) ? std::string("\xff\x00\x00", 3) : std::string("\x20\x80\xe0", 3);
  }
  // A failed encoding becomes an empty string, which the decoder refuses, so the assertion below
  // catches both failures.
  const std::optional<RGBImage> png = decodePNG(encodePNG(image).value_or(""));
  ASSERT_TRUE(png);
  EXPECT_EQ(png->width, 40);
  EXPECT_EQ(png->height, 24);
  EXPECT_EQ(png->pixels, image.pixels);
  const std::optional<RGBImage> jpeg = decodeJPEG(encodeJPEG(image, 0.95).value_or(""));
  ASSERT_TRUE(jpeg);
  ASSERT_EQ(jpeg->pixels.size(), image.pixels.size());
  // Row 20, column 35 starts at byte (20 * 40 + 35) * 3 = 2505.
  const size_t far = (20 * 40 + 35) * 3;  // inside the flat colour, away from the square's edge
  for (size_t k = 0; k < 3; ++k) {
    EXPECT_NEAR(static_cast<unsigned char>(jpeg->pixels[far + k]), static_cast<unsigned char>(image.pixels[far + k]), 6);
  }
  // The last two begin with a real PNG or JPEG signature, so checking the first bytes alone would
  // not be enough to refuse them.
  for (const std::string bytes : {"", "not a picture", "\x89PNG\r\n\x1a\n broken", "\xff\xd8\xff broken"}) {
    EXPECT_FALSE(decodePNG(bytes));
    EXPECT_FALSE(decodeJPEG(bytes));
  }
  EXPECT_FALSE(encodePNG(RGBImage{4, 4, std::string(47, 'x')}));
}

}  // namespace
}  // namespace vesk::platform
