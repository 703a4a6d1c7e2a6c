// JPEG encoding of captured pixels, and decoding of pictures to change, (ImageIO on a Mac, libjpeg-turbo's tjCompress2 here).
// Pure computation: any thread, blocks only while it encodes (a few milliseconds for a window).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace vesk::platform {

// Pixels as 8-bit red, green and blue, row after row from the top, no padding.
struct RGBImage {
  int width = 0;
  int height = 0;
  std::string pixels;  // width * height * 3 bytes
};

// The image as a baseline JPEG at `quality` (0 to 1, held to that range; 0.6 gives libjpeg
// quality 60) with 4:2:0 chroma subsampling. Absent when the image is empty or its pixels do not
// match its size, or when encoding fails.
std::optional<std::string> encodeJPEG(const RGBImage& image, double quality);

// The JPEG's pixels as RGB; absent when it does not decode.
std::optional<RGBImage> decodeJPEG(const std::string& jpeg);

}  // namespace vesk::platform
