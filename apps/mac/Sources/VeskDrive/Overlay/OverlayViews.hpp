// The two views of the driven-window overlay (Part 6.112) as values that describe what the
// backend draws: the amber band around the window and the "Vesk is working" banner with its
// Take Over and Stop buttons. Pure; any thread (the overlay uses them on the main queue).
#pragma once

#include <functional>
#include <memory>

#include "Platform/Desktop/OverlayBackend.hpp"

namespace vesk {

// A rounded rectangle with corner radius `radius` + 3 stroked inside its bounds in amber, 3 points
// wide: inside a panel 3 points larger than the window on every side, exactly the band around it.
struct Outline {
  double radius = 0;  // the corner radius of the window it surrounds
  platform::OutlineDrawing body() const;
};

// The seed (when set), "Vesk is working", Take Over (Escape presses it) and Stop, on an ink
// capsule 36 points high.
struct WorkingBanner {
  std::shared_ptr<platform::OverlaySeedView> seed;
  std::function<void()> takeOver;
  std::function<void()> stop;
  platform::BannerDrawing body() const;
};

}  // namespace vesk
