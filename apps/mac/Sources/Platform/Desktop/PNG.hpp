// PNG decoding and encoding of pictures (ImageIO on a Mac, libpng's simplified API here), for a
// picture that must be changed before it leaves. Pure computation: any thread.
#pragma once

#include <optional>
#include <string>

#include "Platform/Desktop/JPEG.hpp"

namespace vesk::platform {

// The PNG's pixels as RGB (transparency composed over white); absent when it does not decode.
std::optional<RGBImage> decodePNG(const std::string& png);

// The image as an 8-bit RGB PNG; absent when the pixels do not match its size or encoding fails.
std::optional<std::string> encodePNG(const RGBImage& image);

}  // namespace vesk::platform
