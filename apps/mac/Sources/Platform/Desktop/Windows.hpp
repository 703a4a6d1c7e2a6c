// The windows on screen and the capture of one of them (ScreenCaptureKit and ImageIO on a Mac,
// XComposite and libjpeg-turbo on Linux). A capture shows the window alone, also where other
// windows cover it, and never shows the overlay's panels (OverlayBackend.hpp).
//
// Blocking: both operations block until the window system has answered; a capture takes a few
// to some tens of milliseconds. Threads: any thread but the main queue. Failure: a refusal of the
// window system (no permission, the window went away while being captured) throws
// WindowCaptureError; a JPEG that cannot be made is absent.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "Platform/Desktop/Geometry.hpp"
#include "Platform/Desktop/JPEG.hpp"

namespace vesk::platform {

struct WindowInfo {
  uint32_t id = 0;   // the window system's number for the window
  int32_t pid = 0;   // the owning application's process id
  int32_t layer = 0; // 0 for ordinary application windows; panels, menus and the like above
  // In screen points, accessibility convention (top-left origin, y downward); with the window
  // manager's title bar and borders, as accessibility gives the window's frame.
  ScreenRect frame;
  bool operator==(const WindowInfo&) const = default;
};

// A captured window, encoded.
struct JPEGImage {
  std::string bytes;  // a JPEG file's bytes
  int64_t width = 0;  // in pixels
  int64_t height = 0;
  bool operator==(const JPEGImage&) const = default;
};

class WindowCaptureError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Changes the pixels of a capture before they are encoded (covers what must not leave).
using BeforeEncoding = std::function<void(RGBImage&)>;

class WindowList {
 public:
  virtual ~WindowList() = default;
  // The windows that are on screen, desktop windows left out, front to back.
  virtual std::vector<WindowInfo> onScreenWindows() = 0;
  // One image of the window alone, scaled to `width` x `height` pixels, without the cursor,
  // handed to `beforeEncoding` (when given; outside any lock of the window list) and then encoded
  // as JPEG at `quality` (0 to 1). Absent when encoding failed.
  virtual std::optional<JPEGImage> captureJPEG(uint32_t windowID, int64_t width, int64_t height, double quality,
                                               const BeforeEncoding& beforeEncoding) = 0;
  std::optional<JPEGImage> captureJPEG(uint32_t windowID, int64_t width, int64_t height, double quality) {
    return captureJPEG(windowID, width, height, quality, nullptr);
  }
};

}  // namespace vesk::platform
