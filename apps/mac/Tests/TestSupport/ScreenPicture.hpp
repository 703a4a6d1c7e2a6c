// What the screen of this process's display ($DISPLAY, the private desktop's) shows, for the
// live tests that look at pixels drawn by this process's own windows; and the pixels of a look's
// picture.
#pragma once

#include "Platform/Desktop/Geometry.hpp"
#include "Platform/Desktop/JPEG.hpp"

#include <string>

namespace vesk::testing {

// The pixels in `frame` (screen pixels, top-left origin) as RGB rows from the top, read from the
// root window; empty when the display cannot be opened. The frame must lie on the screen.
platform::RGBImage screenPicture(const platform::ScreenRect& frame);

// A JPEG's pixels; empty when it does not decode.
platform::RGBImage decodedJPEG(const std::string& jpeg);

}  // namespace vesk::testing
