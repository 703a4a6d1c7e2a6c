// The driven-window overlay.
#include <gtest/gtest.h>

#include <stdexcept>

#include "Platform/Desktop/OverlaySeedImage.hpp"
#include "TestSupport/RecordingOverlay.hpp"
#include "VeskDrive/Overlay/DrivenWindowOverlay.hpp"
#include "VeskDrive/Overlay/OverlayViews.hpp"
#include "VeskDrive/Overlay/Tokens.hpp"

namespace vesk {
namespace {

using platform::PanelFrame;
using testing::RecordingOverlayBackend;

// Gives each test a fresh overlay on a backend that records its panels, so tests read frames and
// press buttons without a real desktop. The backend is declared first because the overlay's
// initialiser uses it.
class Overlay : public ::testing::Test {
 protected:
  std::shared_ptr<RecordingOverlayBackend> backend = std::make_shared<RecordingOverlayBackend>();
  std::shared_ptr<DrivenWindowOverlay> overlay = DrivenWindowOverlay::make(backend);
};

TEST_F(Overlay, PanelsAroundTheWindowInBottomLeftCoordinates) {
  EXPECT_TRUE(backend->panels.empty());  // made on the first show
  overlay->show(Rect{100, 50, 800, 600}, 10);
  ASSERT_EQ(backend->panels.size(), 2u);
  auto line = backend->outlinePanel();
  auto banner = backend->bannerPanel();
  EXPECT_TRUE(line->ignoresMouse);
  EXPECT_FALSE(banner->ignoresMouse);
  // Window rectangles count y downwards from the top, panel frames upwards from the bottom. The
  // expected values imply a screen height of 1000: the outline reaches 3 points past each side, so
  // its y is 1000 - (50 + 600 + 3) = 347 and its width 800 + 6.
  EXPECT_EQ(line->frames.back(), (PanelFrame{97, 347, 806, 606}));
  // The banner is centred, 100 + (800 - 300) / 2 = 350, and sits 16 points above the window's
  // bottom edge, 1000 - 650 + 16 = 366.
  EXPECT_EQ(banner->frames.back(), (PanelFrame{350, 366, 300, 36}));
  EXPECT_TRUE(line->visible);
  EXPECT_TRUE(banner->visible);
}

TEST_F(Overlay, FramesFollowTheWindowAndPanelsAreReused) {
  overlay->show(Rect{100, 50, 800, 600}, 10);
  overlay->show(Rect{0, 0, 400, 300}, 12);
  EXPECT_EQ(backend->panels.size(), 2u);
  auto line = backend->outlinePanel();
  EXPECT_EQ(line->frames.back(), (PanelFrame{-3, 697, 406, 306}));
  // The second show sets the content anew on the same panel, which is how the corner radius
  // changes: 12 plus the 3-point band gives 15.
  EXPECT_EQ(line->contentsSet, 2);
  EXPECT_EQ(line->outline()->cornerRadius, 15);
  EXPECT_EQ(backend->bannerPanel()->frames.back(), (PanelFrame{50, 716, 300, 36}));
  overlay->hide();
  EXPECT_FALSE(line->visible);
  EXPECT_FALSE(backend->bannerPanel()->visible);
  overlay->show(Rect{0, 0, 400, 300}, 12);
  EXPECT_TRUE(line->visible);
  EXPECT_EQ(backend->panels.size(), 2u);
}

TEST_F(Overlay, TheBannerIsNoWiderThanTheWindowWhenItsButtonsFit) {
  backend->bannerFitting = {366, 36};
  struct Case {
    Rect window;
    PanelFrame banner;
  };
  // The width is the smaller of the window's and the fitting width. For the 500-point window that
  // is 366, centred at 100 + (500 - 366) / 2 = 167.
  for (const Case& c : {Case{{100, 50, 331, 400}, {100, 566, 331, 36}},   // narrower: as wide as it
                        Case{{100, 50, 366, 400}, {100, 566, 366, 36}},   // just wide enough
                        Case{{100, 50, 500, 400}, {167, 566, 366, 36}},   // wider: its fitting size
                        Case{{100, 50, 0, 400}, {100, 566, 0, 36}}}) {    // no width at all
    overlay->show(c.window, 10);
    EXPECT_EQ(backend->bannerPanel()->frames.back(), c.banner) << c.window.w;
  }
}

TEST_F(Overlay, OnAWindowTooNarrowForTheButtonsTheBannerIsAsWideAsTheyNeed) {
  backend->bannerFitting = {366, 36};
  backend->bannerLeast = {180, 36};
  struct Case {
    Rect window;
    PanelFrame banner;
  };
  // The least width now sets a floor below which the banner does not shrink. It stays centred, so
  // it overhangs both sides equally: for a 120-point window x is 100 + (120 - 180) / 2 = 70.
  for (const Case& c : {Case{{100, 50, 200, 400}, {100, 566, 200, 36}},   // the text gives way
                        Case{{100, 50, 180, 400}, {100, 566, 180, 36}},   // room for the buttons only
                        Case{{100, 50, 120, 400}, {70, 566, 180, 36}},    // wider than the window
                        Case{{100, 50, 0, 400}, {10, 566, 180, 36}}}) {
    overlay->show(c.window, 10);
    EXPECT_EQ(backend->bannerPanel()->frames.back(), c.banner) << c.window.w;
  }
}

TEST_F(Overlay, ABannerReachingPastTheScreensEdgeIsPulledBackOnScreen) {
  backend->bannerFitting = {366, 36};
  backend->bannerLeast = {180, 36};
  struct Case {
    std::optional<double> screens;
    Rect window;
    double x;
  };
  // The centred position is worked out first and then held between 0 and the screens' width less
  // the banner's. In the first case 1155 + (120 - 180) / 2 = 1125 would end at 1305, so it moves
  // to 1280 - 180 = 1100. If the banner is wider than the screens, or their width is unknown, the
  // centred position stands.
  for (const Case& c : {Case{1280, {1155, 50, 120, 400}, 1100},   // at the right edge
                        Case{1280, {1000, 50, 500, 400}, 914},    // a window partly off screen
                        Case{1280, {0, 50, 120, 400}, 0},         // at the left edge
                        Case{1280, {-200, 50, 300, 400}, 0},      // partly off to the left
                        Case{1280, {500, 50, 120, 400}, 470},     // inside: centred on the window
                        Case{150, {0, 50, 120, 400}, -30},        // screens narrower than it: as it was
                        Case{std::nullopt, {1155, 50, 120, 400}, 1125}}) {
    // Changed between shows of one overlay, so the width has to be asked for at each show and not
    // remembered.
    backend->screenWidth = c.screens;
    overlay->show(c.window, 10);
    EXPECT_EQ(backend->bannerPanel()->frames.back().x, c.x) << c.window.x << " " << c.screens.value_or(-1);
  }
}

TEST_F(Overlay, WithoutAScreenHeightCountsAsZero) {
  backend->screenHeight = std::nullopt;
  overlay->show(Rect{100, 50, 800, 600}, 10);
  // With a height of 0 the flip leaves just the negated bottom edge of the outline, and the panel
  // is still placed.
  EXPECT_EQ(backend->outlinePanel()->frames.back().y, -(50 + 600 + 3));
}

TEST_F(Overlay, ButtonsCallTheCallbacksSetAtPressTime) {
  overlay->show(Rect{100, 50, 800, 600}, 10);
  // This reference keeps the panel alive after the overlay is reset, so its buttons can still be
  // pressed at the end.
  auto banner = backend->bannerPanel();
  banner->pressFirst();  // nothing set: nothing happens
  banner->pressSecond();
  int takeOver = 0;
  int stop = 0;
  overlay->onTakeOver = [&] { ++takeOver; };
  overlay->onStop = [&] { ++stop; };
  banner->pressFirst();
  banner->pressSecond();
  banner->pressSecond();
  EXPECT_EQ(takeOver, 1);
  EXPECT_EQ(stop, 2);
  // A dropped overlay's buttons do nothing.
  overlay.reset();
  banner->pressFirst();
  EXPECT_EQ(takeOver, 1);
}

TEST_F(Overlay, TheBannersContent) {
  overlay->show(Rect{100, 50, 800, 600}, 10);
  const platform::BannerDrawing* b = backend->bannerPanel()->banner();
  // The checks below dereference the drawing, so a missing one must stop the test here.
  ASSERT_TRUE(b);
  EXPECT_FALSE(b->seed);  // starts with its text
  EXPECT_EQ(b->text.text, "Vesk is working");
  EXPECT_EQ(b->text.colour, Tokens::paper());
  EXPECT_EQ(b->first.title.text, "Take Over");
  EXPECT_TRUE(b->first.escapeTriggers);
  EXPECT_EQ(b->first.fill, Tokens::paper());
  EXPECT_EQ(b->second.title.text, "Stop");
  EXPECT_EQ(b->second.symbol, "stop.fill");
  EXPECT_EQ(b->second.symbolColour, Tokens::dangerDark());
  EXPECT_EQ(b->second.borderOpacity, 0.3);
  EXPECT_EQ(b->height, 36);
  EXPECT_EQ(b->background, Tokens::ink());
}

TEST_F(Overlay, TheSeedLeadsTheBannerFromTheNextShowOn) {
  overlay->show(Rect{100, 50, 800, 600}, 10);
  auto banner = backend->bannerPanel();
  EXPECT_EQ(banner->seedFrame(), std::nullopt);  // without a seed the banner starts with its text
  EXPECT_EQ(banner->textStart(), 14);

  // The explicit length of 4 is needed because the pixel contains zero bytes, at the first of
  // which a plain C string would end.
  const auto seed = std::make_shared<platform::OverlaySeedImage>(1, 1, std::string("\x00\xc8\x00\xff", 4));
  overlay->seed = seed;
  // Assigning the seed only stores it. The panel picks it up when the next show sets its content.
  EXPECT_EQ(banner->seedFrame(), std::nullopt);  // the banner on screen keeps its content
  overlay->show(Rect{100, 50, 800, 600}, 10);
  EXPECT_EQ(banner->banner()->seed, seed);
  // At the leading end, inside the padding, 28 x 28 and centred in the 36-point banner; the text
  // 8 points after it.
  EXPECT_EQ(banner->seedFrame(), (platform::ScreenRect{14, 4, 28, 28}));
  EXPECT_EQ(banner->textStart(), 14 + 28 + 8);

  // An empty view type shows that the seed need not be an image, and that its 28 x 28 place does
  // not depend on the kind of view.
  struct OtherView : platform::OverlaySeedView {};
  overlay->seed = std::make_shared<OtherView>();  // a changed seed, also of another kind
  overlay->show(Rect{0, 0, 400, 300}, 10);
  EXPECT_EQ(banner->banner()->seed, overlay->seed);
  EXPECT_EQ(banner->seedFrame(), (platform::ScreenRect{14, 4, 28, 28}));
  // Clearing the seed also waits for the next show, after which the text moves back to the
  // 14-point padding.
  overlay->seed = nullptr;
  overlay->show(Rect{0, 0, 400, 300}, 10);
  EXPECT_EQ(banner->seedFrame(), std::nullopt);
  EXPECT_EQ(banner->textStart(), 14);
}

TEST(OverlaySeedImage, TakesOnlyPixelsThatMatchItsSize) {
  EXPECT_EQ(platform::OverlaySeedImage(2, 1, std::string(8, '\xff')).pixels().size(), 8u);
  // Each pixel takes 4 bytes, so 2 x 1 needs exactly 8, and both 7 and 9 are refused. Some sizes
  // would pass a bare product check: -1 x -1 gives 4 bytes, a zero side gives 0, and 65536 x 65536
  // wraps to 0 in 32 bits. Sign, zero and overflow therefore need handling of their own.
  const struct {
    int width;
    int height;
    size_t bytes;
  } wrong[] = {{0, 1, 0}, {1, 0, 0}, {-1, -1, 4}, {2, 1, 7}, {2, 1, 9}, {1 << 16, 1 << 16, 0}};
  for (const auto& c : wrong) {
    EXPECT_THROW(platform::OverlaySeedImage(c.width, c.height, std::string(c.bytes, '\0')), std::invalid_argument)
        << c.width << " x " << c.height << ", " << c.bytes << " bytes";
  }
}

TEST(Tokens, Colours) {
  // Components are fractions of 255, and the expected values use the same division, so exact
  // floating-point comparison holds.
  EXPECT_EQ(Tokens::amber().light, (platform::OverlayRGBA{0xC9 / 255.0, 0x8A / 255.0, 0x1B / 255.0, 1}));
  EXPECT_EQ(Tokens::amber().dark, (platform::OverlayRGBA{0xE0 / 255.0, 0xA4 / 255.0, 0x3A / 255.0, 1}));
  EXPECT_EQ(Tokens::paper().dark, (platform::OverlayRGBA{0, 0, 0, 1}));
  EXPECT_EQ(Tokens::ink().light, (platform::OverlayRGBA{0x14 / 255.0, 0x14 / 255.0, 0x14 / 255.0, 1}));
  // This colour does not change with the appearance, unlike amber, whose light and dark values
  // differ.
  EXPECT_EQ(Tokens::dangerDark().light, Tokens::dangerDark().dark);
  EXPECT_EQ(&Tokens::amber(), &Tokens::amber());  // made once
}

TEST(OutlineView, ABandOfThreePointsAroundTheWindow) {
  const platform::OutlineDrawing d = Outline{10}.body();
  // The window's own radius of 10 grows by the line width of 3, so the band's outer corner runs
  // parallel to the window's.
  EXPECT_EQ(d.cornerRadius, 13);
  EXPECT_EQ(d.lineWidth, 3);
  EXPECT_EQ(d.stroke, Tokens::amber());
}

}  // namespace
}  // namespace vesk
