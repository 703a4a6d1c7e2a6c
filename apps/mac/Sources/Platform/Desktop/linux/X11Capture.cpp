// Capture of a window's own pixels.
#include "Platform/Desktop/linux/X11DesktopImpl.hpp"

#include <algorithm>

namespace vesk::platform {

// ---------------------------------------------------------------------------------------------
// Capture: the window's own pixmap under Composite, so covering windows (the overlay included)
// never show.

namespace {
// After a window is first redirected, the application repaints it into its new pixmap.
constexpr auto firstPaintWait = std::chrono::milliseconds(80);

int shiftOf(unsigned long mask) {
  int shift = 0;
  while (mask && !(mask & 1)) mask >>= 1, ++shift;
  return shift;
}

// Area-averaged resampling of the captured pixels into `width` x `height` RGB.
RGBImage resample(XImage* image, int width, int height) {
  RGBImage out{width, height, std::string(static_cast<size_t>(width) * height * 3, '\0')};
  const int rs = shiftOf(image->red_mask), gs = shiftOf(image->green_mask), bs = shiftOf(image->blue_mask);
  const double sx = double(image->width) / width, sy = double(image->height) / height;
  const bool fast = image->bits_per_pixel == 32 && image->red_mask == 0xff0000 && image->green_mask == 0xff00 &&
                    image->blue_mask == 0xff && image->byte_order == LSBFirst;
  for (int ty = 0; ty < height; ++ty) {
    const int y0 = int(ty * sy), y1 = std::max(y0 + 1, std::min(image->height, int((ty + 1) * sy)));
    for (int tx = 0; tx < width; ++tx) {
      const int x0 = int(tx * sx), x1 = std::max(x0 + 1, std::min(image->width, int((tx + 1) * sx)));
      unsigned long r = 0, g = 0, b = 0, n = 0;
      for (int y = y0; y < y1; ++y) {
        for (int x = x0; x < x1; ++x, ++n) {
          const unsigned long p = fast ? reinterpret_cast<const uint32_t*>(image->data + y * image->bytes_per_line)[x]
                                       : XGetPixel(image, x, y);
          r += (p & image->red_mask) >> rs, g += (p & image->green_mask) >> gs, b += (p & image->blue_mask) >> bs;
        }
      }
      char* px = out.pixels.data() + (static_cast<size_t>(ty) * width + tx) * 3;
      px[0] = static_cast<char>(r / n), px[1] = static_cast<char>(g / n), px[2] = static_cast<char>(b / n);
    }
  }
  return out;
}
}  // namespace

namespace {

// The window's pixmap, redirected first when it is not yet (whether it is is asked of the server
// at every capture, never remembered by id: a closed window's id may come back as another
// application's window, which is not); 0 when it cannot be named.
Pixmap windowPixmap(Display* display, Window w) {
  Pixmap pixmap = 0;
  if (!trapped(display, [&] { pixmap = XCompositeNameWindowPixmap(display, w); })) return pixmap;
  if (trapped(display, [&] { XCompositeRedirectWindow(display, w, CompositeRedirectAutomatic); }))
    throw WindowCaptureError("the window cannot be redirected");
  std::this_thread::sleep_for(firstPaintWait);
  if (trapped(display, [&] { pixmap = XCompositeNameWindowPixmap(display, w); })) return 0;
  return pixmap;
}

// The pixels inside the border of a named pixmap, at the pixmap's own size: a window resized
// since its size was read has a pixmap of its new size. Null when it cannot be read.
XImage* pixmapImage(Display* display, Pixmap pixmap, int border) {
  Window root = 0;
  int x = 0, y = 0;
  unsigned int width = 0, height = 0, borderWidth = 0, depth = 0;
  XImage* image = nullptr;
  const bool failed = trapped(display, [&] {
    if (!XGetGeometry(display, pixmap, &root, &x, &y, &width, &height, &borderWidth, &depth)) return;
    const unsigned int b = static_cast<unsigned int>(std::max(0, border));
    if (width <= 2 * b || height <= 2 * b) return;
    image = XGetImage(display, pixmap, static_cast<int>(b), static_cast<int>(b), width - 2 * b, height - 2 * b,
                      AllPlanes, ZPixmap);
  });
  if (failed && image) XDestroyImage(image);
  return failed ? nullptr : image;
}

}  // namespace

// A window that changes (resized, remapped) while it is read is read again; the capture fails only
// when the window is off screen or gone.
std::optional<RGBImage> X11Desktop::Impl::grab(Window w, int64_t width, int64_t height) {
  constexpr int attempts = 3;
  for (int attempt = 0;; ++attempt) {
    XWindowAttributes attributes{};
    if (trapped(display, [&] { XGetWindowAttributes(display, w, &attributes); }) || attributes.map_state != IsViewable)
      throw WindowCaptureError(attempt == 0 ? "the window is not on screen" : "the window went away while being captured");
    XImage* image = nullptr;
    if (const Pixmap pixmap = windowPixmap(display, w)) {
      image = pixmapImage(display, pixmap, attributes.border_width);
      XFreePixmap(display, pixmap);
    }
    if (!image) {
      if (attempt + 1 == attempts) throw WindowCaptureError("the window could not be read");
      continue;
    }
    // An image read from a pixmap has no colour masks: they are the window's visual's.
    image->red_mask = attributes.visual->red_mask;
    image->green_mask = attributes.visual->green_mask;
    image->blue_mask = attributes.visual->blue_mask;
    RGBImage rgb = resample(image, static_cast<int>(std::max<int64_t>(1, width)), static_cast<int>(std::max<int64_t>(1, height)));
    XDestroyImage(image);
    return rgb;
  }
}

std::optional<JPEGImage> X11Desktop::captureJPEG(uint32_t windowID, int64_t width, int64_t height, double quality,
                                                 const BeforeEncoding& beforeEncoding) {
  std::optional<RGBImage> rgb;
  {
    std::lock_guard lock(impl_->mutex);
    if (!impl_->display || !impl_->composite) throw WindowCaptureError("windows cannot be captured on this display");
    if (width <= 0 || height <= 0 || width > 16384 || height > 16384) return std::nullopt;
    rgb = impl_->grab(static_cast<Window>(windowID), width, height);
  }
  if (beforeEncoding) beforeEncoding(*rgb);
  std::optional<std::string> bytes = encodeJPEG(*rgb, quality);
  if (!bytes) return std::nullopt;
  return JPEGImage{std::move(*bytes), rgb->width, rgb->height};
}

}  // namespace vesk::platform
