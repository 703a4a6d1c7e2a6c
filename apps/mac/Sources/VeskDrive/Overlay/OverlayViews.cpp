#include "VeskDrive/Overlay/OverlayViews.hpp"

#include "VeskDrive/Overlay/Tokens.hpp"

namespace vesk {

platform::OutlineDrawing Outline::body() const { return {radius + 3, 3, Tokens::amber()}; }

platform::BannerDrawing WorkingBanner::body() const {
  platform::BannerDrawing b;
  b.seed = seed;
  b.seedSize = 28;
  b.seedGap = 8;
  b.text = {"Vesk is working", 12, Tokens::paper()};
  b.gapAfterText = 16;

  b.first.title = {"Take Over", 12, Tokens::ink()};
  b.first.horizontalPadding = 12;
  b.first.height = 24;
  b.first.fill = Tokens::paper();
  b.first.escapeTriggers = true;
  b.first.action = takeOver;

  b.gapBetweenButtons = 8;

  b.second.symbol = "stop.fill";
  b.second.symbolSize = 10;
  b.second.symbolColour = Tokens::dangerDark();
  b.second.spacing = 4;
  b.second.title = {"Stop", 12, Tokens::paper()};
  b.second.horizontalPadding = 12;
  b.second.height = 24;
  b.second.border = Tokens::paper();
  b.second.borderOpacity = 0.3;
  b.second.borderWidth = 1;
  b.second.action = stop;

  b.verticalPadding = 6;
  b.horizontalPadding = 14;
  b.height = 36;
  b.background = Tokens::ink();
  return b;
}

}  // namespace vesk
