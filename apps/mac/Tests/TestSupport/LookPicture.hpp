// The pixels of a look's image, for tests that judge what a look would show a person.
#pragma once

#include "Platform/Desktop/JPEG.hpp"
#include "VeskDrive/Screen.hpp"

namespace vesk::testing {

// The look's image (JPEG or PNG) as RGB pixels; empty when there is no image or it does not decode.
platform::RGBImage decodedLook(const Screen& s);

// How many pixels of the look's image are within `tolerance` of the colour on each channel.
size_t pixelsOfColour(const Screen& s, int red, int green, int blue, int tolerance = 60);

}  // namespace vesk::testing
