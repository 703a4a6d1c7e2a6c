// Points, sizes and rectangles on the desktop, in screen points. Which way y grows is said by
// each operation that takes or gives one: the accessibility convention (origin at the top-left
// of the primary display, y growing downward) or the window-system convention (origin at the
// bottom-left of the primary display, y growing upward).
#pragma once

namespace vesk::platform {

struct ScreenPoint {
  double x = 0;
  double y = 0;
  bool operator==(const ScreenPoint&) const = default;
};

struct ScreenSize {
  double width = 0;
  double height = 0;
  bool operator==(const ScreenSize&) const = default;
};

struct ScreenRect {
  double x = 0;
  double y = 0;
  double w = 0;
  double h = 0;
  bool operator==(const ScreenRect&) const = default;
};

}  // namespace vesk::platform
