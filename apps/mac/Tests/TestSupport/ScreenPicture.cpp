#include "TestSupport/ScreenPicture.hpp"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <turbojpeg.h>

namespace vesk::testing {

platform::RGBImage screenPicture(const platform::ScreenRect& frame) {
  platform::RGBImage picture;
  Display* display = XOpenDisplay(nullptr);
  if (!display) return picture;
  XImage* image = XGetImage(display, DefaultRootWindow(display), static_cast<int>(frame.x), static_cast<int>(frame.y),
                            static_cast<unsigned>(frame.w), static_cast<unsigned>(frame.h), AllPlanes, ZPixmap);
  if (image) {
    picture.width = image->width;
    picture.height = image->height;
    picture.pixels.reserve(static_cast<size_t>(image->width) * static_cast<size_t>(image->height) * 3);
    for (int y = 0; y < image->height; ++y) {
      for (int x = 0; x < image->width; ++x) {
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

platform::RGBImage decodedJPEG(const std::string& jpeg) {
  platform::RGBImage out;
  tjhandle handle = tjInitDecompress();
  const auto* bytes = reinterpret_cast<const unsigned char*>(jpeg.data());
  int width = 0, height = 0, subsampling = 0, colours = 0;
  if (tjDecompressHeader3(handle, bytes, jpeg.size(), &width, &height, &subsampling, &colours) == 0) {
    out.pixels.resize(static_cast<size_t>(width) * height * 3);
    if (tjDecompress2(handle, bytes, jpeg.size(), reinterpret_cast<unsigned char*>(out.pixels.data()), width, 0,
                      height, TJPF_RGB, 0) == 0) {
      out.width = width, out.height = height;
    } else {
      out.pixels.clear();
    }
  }
  tjDestroy(handle);
  return out;
}

}  // namespace vesk::testing
