// The overlay's private colours (Part 6.112), each made once on first use. amber, ink and paper
// follow the panel's appearance (light or dark); dangerDark is the same in both. sRGB, alpha 1.
#pragma once

#include "Platform/Desktop/OverlayBackend.hpp"

namespace vesk::Tokens {

const platform::OverlayColour& amber();       // #C98A1B light, #E0A43A dark
const platform::OverlayColour& ink();         // #141414 light, #F3F1EA dark
const platform::OverlayColour& paper();       // #FBFAF6 light, #000000 dark
const platform::OverlayColour& dangerDark();  // #E07A7A in both

}  // namespace vesk::Tokens
