#include "Platform/Desktop/JPEG.hpp"

#include <turbojpeg.h>

#include <algorithm>
#include <cmath>

namespace vesk::platform {

std::optional<std::string> encodeJPEG(const RGBImage& image, double quality) {
  if (image.width <= 0 || image.height <= 0) return std::nullopt;
  const auto expected = static_cast<size_t>(image.width) * static_cast<size_t>(image.height) * 3;
  if (image.pixels.size() != expected) return std::nullopt;
  const double q = std::isfinite(quality) ? std::clamp(quality, 0.0, 1.0) : 0.6;
  const int tjQuality = std::max(1, static_cast<int>(std::lround(q * 100)));

  tjhandle handle = tjInitCompress();
  if (!handle) return std::nullopt;
  unsigned char* out = nullptr;
  unsigned long size = 0;
  const int status = tjCompress2(handle, reinterpret_cast<const unsigned char*>(image.pixels.data()),
                                 image.width, 0, image.height, TJPF_RGB, &out, &size, TJSAMP_420,
                                 tjQuality, TJFLAG_ACCURATEDCT);
  std::optional<std::string> result;
  if (status == 0 && out) result.emplace(reinterpret_cast<const char*>(out), size);
  tjFree(out);
  tjDestroy(handle);
  return result;
}

std::optional<RGBImage> decodeJPEG(const std::string& jpeg) {
  tjhandle handle = tjInitDecompress();
  if (!handle) return std::nullopt;
  const auto* bytes = reinterpret_cast<const unsigned char*>(jpeg.data());
  int width = 0, height = 0, subsampling = 0, colours = 0;
  std::optional<RGBImage> out;
  if (tjDecompressHeader3(handle, bytes, jpeg.size(), &width, &height, &subsampling, &colours) == 0 && width > 0 &&
      height > 0) {
    RGBImage image{width, height, std::string(static_cast<size_t>(width) * static_cast<size_t>(height) * 3, '\0')};
    if (tjDecompress2(handle, bytes, jpeg.size(), reinterpret_cast<unsigned char*>(image.pixels.data()), width, 0,
                      height, TJPF_RGB, TJFLAG_ACCURATEDCT) == 0) {
      out = std::move(image);
    }
  }
  tjDestroy(handle);
  return out;
}

}  // namespace vesk::platform
