/*
 * Copies a rectangle of the root window into packed RGB bytes, and decodes JPEGs into the same
 * image type so that both can be compared. Each screen read opens its own X connection and closes
 * it before returning. A failed read or decode gives an empty image instead of an error.
 */
#include "TestSupport/ScreenPicture.hpp"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace vesk::testing {

platform::RGBImage screenPicture(const platform::ScreenRect& frame) {
  platform::RGBImage picture;
  Display* display = XOpenDisplay(nullptr);
  if (!display) return picture;
  // The casts drop fractions: an x of 10.7 reads from column 10.
  XImage* image = XGetImage(display, DefaultRootWindow(display), static_cast<int>(frame.x), static_cast<int>(frame.y),
                            static_cast<unsigned>(frame.w), static_cast<unsigned>(frame.h), AllPlanes, ZPixmap);
  if (image) {
    picture.width = image->width;
    picture.height = image->height;
    picture.pixels.reserve(static_cast<size_t>(image->width) * static_cast<size_t>(image->height) * 3);
    for (int y = 0; y < image->height; ++y) {
      for (int x = 0; x < image->width; ++x) {
        // A pixel of 0x336699 is appended as the bytes 33, 66, 99.
        const unsigned long pixel = XGetPixel(image, x, y);  // TrueColor, 8 bits each: 0xRRGGBB
        picture.pixels += static_cast<char>(pixel >> 16 & 0xff);
        picture.pixels += static_cast<char>(pixel >> 8 & 0xff);
        picture.pixels += static_cast<char>(pixel & 0xff);
      }
    }
    XDestroyImage(image);
  }
  XCloseDisplay(display);
  return picture;
}

platform::RGBImage decodedJPEG(const std::string& jpeg) { return platform::decodeJPEG(jpeg).value_or(platform::RGBImage{}); }

}  // namespace vesk::testing
