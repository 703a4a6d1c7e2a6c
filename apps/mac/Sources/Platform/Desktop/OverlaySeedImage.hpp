// A seed for the overlay's banner that is an image: what a host application hands the Linux
// backend to draw at the banner's leading end (its own views live on its own toolkit thread, out
// of the backend's reach). Pure data: any thread.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>

#include "Platform/Desktop/OverlayBackend.hpp"

namespace vesk::platform {

// `width` x `height` pixels, row after row from the top without padding, each four bytes of sRGB
// red, green, blue and alpha (not premultiplied). Drawn scaled to fit the seed's frame, its
// proportions kept, centred. The backend copies the pixels: it keeps no hold on the seed.
class OverlaySeedImage final : public OverlaySeedView {
 public:
  // Throws std::invalid_argument when a side is not positive or the pixels are not
  // width * height * 4 bytes.
  OverlaySeedImage(int width, int height, std::string pixels)
      : width_(width), height_(height), pixels_(std::move(pixels)) {
    if (width <= 0 || height <= 0 ||
        pixels_.size() != static_cast<uint64_t>(width) * static_cast<uint64_t>(height) * 4)
      throw std::invalid_argument("a seed image needs width * height * 4 bytes of pixels");
  }
  int width() const { return width_; }
  int height() const { return height_; }
  const std::string& pixels() const { return pixels_; }

 private:
  int width_;
  int height_;
  std::string pixels_;
};

}  // namespace vesk::platform
