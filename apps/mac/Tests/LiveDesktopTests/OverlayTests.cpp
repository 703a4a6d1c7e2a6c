// The GTK overlay's panels on the private display, around the GTK fixture's window.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "Platform/Desktop/OverlayBackend.hpp"
#include "Platform/Desktop/OverlaySeedImage.hpp"
#include "Platform/Desktop/linux/LinuxDesktop.hpp"
#include "Platform/Queues.hpp"
#include "TestSupport/FixtureAppSuite.hpp"
#include "TestSupport/ScreenPicture.hpp"

namespace vesk {
namespace {

using platform::OverlayColour;
using platform::OverlayRGBA;
using platform::PanelFrame;
using platform::ScreenRect;
using testing::eventually;

constexpr OverlayColour amber{{0.79, 0.54, 0.11, 1}, {0.88, 0.64, 0.23, 1}};
constexpr OverlayColour ink{{0.08, 0.08, 0.08, 1}, {0.95, 0.95, 0.92, 1}};
constexpr OverlayColour paper{{0.98, 0.98, 0.96, 1}, {0, 0, 0, 1}};

platform::BannerDrawing bannerDrawing(std::function<void()> first, std::function<void()> second) {
  platform::BannerDrawing b;
  b.text = {"Vesk is working", 12, paper};
  b.gapAfterText = 16;
  b.first.title = {"Take Over", 12, ink};
  b.first.horizontalPadding = 12;
  b.first.height = 24;
  b.first.fill = paper;
  b.first.action = std::move(first);
  b.gapBetweenButtons = 8;
  b.second.symbol = "stop.fill";
  b.second.symbolSize = 10;
  b.second.title = {"Stop", 12, paper};
  b.second.horizontalPadding = 12;
  b.second.height = 24;
  b.second.border = paper;
  b.second.borderOpacity = 0.3;
  b.second.borderWidth = 1;
  b.second.action = std::move(second);
  b.verticalPadding = 6;
  b.horizontalPadding = 14;
  b.height = 36;
  b.background = ink;
  return b;
}

class LiveOverlay : public testing::FixtureAppSuite {
 protected:
  static void SetUpTestSuite() {
    FixtureAppSuite::SetUpTestSuite();
    desktop_ = platform::makeLinuxDesktop();
  }
  static void TearDownTestSuite() {
    desktop_.reset();
    FixtureAppSuite::TearDownTestSuite();
  }

  // Our own windows on screen, by frame (top-left origin).
  std::vector<ScreenRect> ownWindows() { return testing::ownWindows(*desktop_); }
  platform::WindowInfo fixtureWindow() {
    for (const auto& w : desktop_->windows().onScreenWindows())
      if (w.pid == fixturePID() && w.layer == 0) return w;
    return {};
  }

  static inline std::shared_ptr<platform::Desktop> desktop_;
};

TEST_F(LiveOverlay, PanelsAppearWhereToldAndVanishWhenOrderedOut) {
  auto backend = platform::OverlayBackend::live();
  ASSERT_EQ(backend->firstScreenHeight(), 800);
  const platform::WindowInfo window = fixtureWindow();
  ASSERT_EQ(window.frame, (ScreenRect{100, 80, 480, 600}));
  // The outline around the window, in the window system's bottom-left coordinates.
  const PanelFrame outline{97, 800 - 80 - 600 - 3, 486, 606};
  std::shared_ptr<platform::OverlayPanel> line;
  MainQueue::shared().runSync([&] {
    line = backend->makePanel(true);
    line->setContent(platform::OutlineDrawing{13, 3, amber});
    line->setFrame(outline);
    line->orderFrontRegardless();
  });
  const ScreenRect expected{97, 77, 486, 606};
  EXPECT_TRUE(eventually([&] { return ownWindows() == std::vector<ScreenRect>{expected}; }));
  EXPECT_EQ(desktop_->windows().onScreenWindows().front().frame, expected) << "in front";

  // Input passes through the outline: inside it the window below takes it, and on its band
  // (outside the window) the outline itself does not.
  auto source = desktop_->input().makeSource();
  using platform::MouseEvent;
  EXPECT_TRUE(desktop_->input().post(fixturePID(), MouseEvent{MouseEvent::Kind::moved, {300, 300}}, 0, source.get()));
  EXPECT_FALSE(desktop_->input().post(static_cast<int32_t>(::getpid()), MouseEvent{MouseEvent::Kind::moved, {98, 300}},
                                      0, source.get()));

  MainQueue::shared().runSync([&] { line->orderOut(); });
  EXPECT_TRUE(eventually([&] { return ownWindows().empty(); }));
}

TEST_F(LiveOverlay, TheBannersButtonsAnswerOnTheMainQueueAndCapturesNeverShowIt) {
  auto backend = platform::OverlayBackend::live();
  const platform::WindowInfo window = fixtureWindow();
  // The fixture holds the keyboard focus, so that where the person's pointer goes changes nothing
  // in it; its picture is taken once it has drawn itself focused.
  ASSERT_TRUE(desktop_->apps().activate(fixturePID()));
  std::optional<platform::JPEGImage> before;
  ASSERT_TRUE(eventually([&] {
    auto previous = std::move(before);
    before = desktop_->windows().captureJPEG(window.id, 480, 600, 0.6);
    return before && previous && previous->bytes == before->bytes;
  }));

  std::atomic<int> takeOvers = 0, stops = 0;
  std::shared_ptr<platform::OverlayPanel> banner;
  platform::ScreenSize fits;
  MainQueue::shared().runSync([&] {
    banner = backend->makePanel(false);
    banner->setContent(bannerDrawing(
        [&] {
          EXPECT_TRUE(MainQueue::shared().isCurrent());
          ++takeOvers;
        },
        [&] { ++stops; }));
    fits = banner->fittingSize();
    banner->setFrame({340 - fits.width / 2, 800 - 80 - 600 + 16, fits.width, fits.height});
    banner->orderFrontRegardless();
  });
  EXPECT_GT(fits.width, 150);
  EXPECT_GE(fits.height, 36);
  const ScreenRect at{std::round(340 - fits.width / 2), std::round(680 - 16 - fits.height), fits.width, fits.height};
  ASSERT_TRUE(eventually([&] { return ownWindows() == std::vector<ScreenRect>{at}; }));

  // The person clicks near the banner's right end (Stop), then its middle-right (Take Over).
  testing::personClick(at.x + at.w - 30, at.y + at.h / 2);
  EXPECT_TRUE(eventually([&] { return stops == 1; }));
  const auto during = desktop_->windows().captureJPEG(window.id, 480, 600, 0.6);
  ASSERT_TRUE(during);
  EXPECT_EQ(during->bytes, before->bytes);

  // Our own click there goes through the banner to the app's window beneath it.
  auto source = desktop_->input().makeSource();
  for (auto kind : {platform::MouseEvent::Kind::leftDown, platform::MouseEvent::Kind::leftUp})
    EXPECT_TRUE(desktop_->input().post(fixturePID(), platform::MouseEvent{kind, {at.x + at.w - 30, at.y + at.h / 2}}, 0,
                                       source.get()));
  EXPECT_TRUE(eventually([&] { return desktop_->windows().captureJPEG(window.id, 480, 600, 0.6)->bytes != before->bytes; }));
  MainQueue::shared().runSync([] {});
  EXPECT_EQ(stops, 1);
  MainQueue::shared().runSync([&] { banner->orderOut(); });
  EXPECT_TRUE(eventually([&] { return ownWindows().empty(); }));
  EXPECT_EQ(takeOvers, 0);
}

std::string framesText(const std::vector<ScreenRect>& frames) {
  std::string text;
  for (const ScreenRect& f : frames) {
    text += "{" + std::to_string(f.x) + ", " + std::to_string(f.y) + ", " + std::to_string(f.w) + ", " +
            std::to_string(f.h) + "} ";
  }
  return text.empty() ? "no window" : text;
}

// Whether the pixel at (x, y) is near the colour (r, g, b), give or take the JPEG's rounding.
bool pixelNear(const platform::RGBImage& image, int x, int y, int r, int g, int b) {
  const auto* p = reinterpret_cast<const unsigned char*>(image.pixels.data()) +
                  (static_cast<size_t>(y) * static_cast<size_t>(image.width) + static_cast<size_t>(x)) * 3;
  return std::abs(p[0] - r) <= 50 && std::abs(p[1] - g) <= 50 && std::abs(p[2] - b) <= 50;
}

bool isSeedGreen(const platform::RGBImage& image, int x, int y) { return pixelNear(image, x, y, 0, 200, 0); }

bool showsPaper(const platform::RGBImage& image) {
  for (int y = 0; y < image.height; ++y)
    for (int x = 0; x < image.width; ++x)
      if (pixelNear(image, x, y, 250, 250, 245)) return true;
  return false;
}

TEST_F(LiveOverlay, TheSeedImageFillsItsSquareAtTheBannersLeadingEnd) {
  auto backend = platform::OverlayBackend::live();
  // A green image of 14 x 14 pixels, drawn at twice its size; no other colour of the banner is near it.
  std::string pixels;
  for (int i = 0; i < 14 * 14; ++i) pixels += std::string("\x00\xc8\x00\xff", 4);
  auto seed = std::make_shared<platform::OverlaySeedImage>(14, 14, pixels);
  const std::weak_ptr<platform::OverlaySeedImage> held = seed;

  double widthWithSeed = 0;
  for (const bool withSeed : {true, false}) {
    SCOPED_TRACE(withSeed ? "with a seed" : "without a seed");
    std::shared_ptr<platform::OverlayPanel> banner;
    platform::ScreenSize fits;
    MainQueue::shared().runSync([&] {
      banner = backend->makePanel(false);
      platform::BannerDrawing drawing = bannerDrawing([] {}, [] {});
      if (withSeed) drawing.seed = seed;
      drawing.seedSize = 28;
      drawing.seedGap = 8;
      banner->setContent(std::move(drawing));
      fits = banner->fittingSize();
      banner->setFrame({100, 300, fits.width, fits.height});
      banner->orderFrontRegardless();
    });
    const ScreenRect at{100, 800 - 300 - fits.height, fits.width, fits.height};
    ASSERT_TRUE(eventually([&] { return ownWindows() == std::vector<ScreenRect>{at}; })) << framesText(ownWindows());
    // Read once the banner is drawn: the Take Over button's paper shows, and two pictures in a
    // row are the same (the server may show a window's parts as they are exposed, one by one).
    platform::RGBImage picture;
    EXPECT_TRUE(eventually([&] {
      platform::RGBImage last = std::move(picture);
      picture = testing::screenPicture(at);
      return showsPaper(picture) && picture.pixels == last.pixels;
    }));
    ASSERT_EQ(picture.width, static_cast<int>(at.w));

    // The 28 x 28 square after the banner's 14 points of padding, centred vertically, is green
    // (away from its edges, which the scaling may soften); nothing else is.
    const int top = (picture.height - 28) / 2;
    int inside = 0, outside = 0;
    for (int y = 0; y < picture.height; ++y) {
      for (int x = 0; x < picture.width; ++x) {
        if (!isSeedGreen(picture, x, y)) continue;
        const bool inSquare = x >= 14 && x < 42 && y >= top && y < top + 28;
        (inSquare ? inside : outside) += 1;
      }
    }
    int core = 0;
    for (int y = top + 2; y < top + 26; ++y)
      for (int x = 16; x < 40; ++x) core += isSeedGreen(picture, x, y);
    EXPECT_EQ(core, withSeed ? 24 * 24 : 0);
    EXPECT_EQ(inside == 0, !withSeed);
    EXPECT_EQ(outside, 0);
    // The seed and the 8 points after it come before the text.
    if (withSeed) {
      widthWithSeed = fits.width;
    } else {
      EXPECT_EQ(widthWithSeed - fits.width, 28 + 8);
    }

    MainQueue::shared().runSync([&] { banner.reset(); });
    EXPECT_TRUE(eventually([&] { return ownWindows().empty(); }));
  }
  // The backend drew from its own copy of the pixels: the host application's seed goes with its
  // last holder.
  seed.reset();
  EXPECT_TRUE(held.expired());
}

}  // namespace
}  // namespace vesk
