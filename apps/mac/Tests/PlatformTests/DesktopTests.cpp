// The platform's desktop until the live Linux one is built, and JPEG encoding.
#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <cmath>

#include "Platform/Desktop/Desktop.hpp"
#include "Platform/Desktop/JPEG.hpp"
#include "Platform/Desktop/OverlayBackend.hpp"

namespace vesk::platform {
namespace {

// Every part of the desktop can be called without a null check, but reads come back empty, actions
// report failure and a capture throws.
TEST(StandInDesktop, IsNotTrustedAndRefusesEverything) {
  auto desktop = Desktop::live();
  EXPECT_EQ(desktop, Desktop::live());
  EXPECT_FALSE(desktop->permissions().accessibilityTrusted());
  EXPECT_FALSE(desktop->permissions().screenCaptureAllowed());
  auto app = desktop->accessibility().application(1);
  ASSERT_TRUE(app);
  EXPECT_EQ(app->attribute("AXRole").error, AXError::apiDisabled);
  EXPECT_EQ(app->performAction("AXPress"), AXError::apiDisabled);
  EXPECT_TRUE(desktop->apps().running().empty());
  EXPECT_FALSE(desktop->apps().frontmost());
  EXPECT_GT(desktop->apps().ownPID(), 0);
  EXPECT_FALSE(desktop->input().post(1, KeyEvent{}, 7, nullptr));
  EXPECT_TRUE(desktop->windows().onScreenWindows().empty());
  EXPECT_THROW(desktop->windows().captureJPEG(1, 10, 10, 0.6), WindowCaptureError);
  EXPECT_FALSE(desktop->monitor().install(maskOf(InputKind::keyDown), [](const MonitoredEvent&) {}));
  // Not a finite number, since a 0 here would mean that input had just arrived.
  EXPECT_FALSE(std::isfinite(desktop->idle().secondsSinceLastInput()));
}

TEST(StandInOverlay, KeepsPanelsWithoutAScreen) {
  auto backend = OverlayBackend::live();
  EXPECT_FALSE(backend->firstScreenHeight());
  auto panel = backend->makePanel(true);
  panel->setContent(OutlineDrawing{13, 3, {}});
  panel->setFrame({1, 2, 3, 4});
  panel->orderFrontRegardless();
  panel->orderOut();
}

TEST(JPEG, EncodesPixelsAtTheGivenQuality) {
  RGBImage image{64, 32, std::string(64 * 32 * 3, '\0')};
  // The bytes step by 7 and wrap, giving the image detail; a flat one would leave little for the
  // quality setting to change, and the size comparison below would mean less.
  for (size_t i = 0; i < image.pixels.size(); ++i) image.pixels[i] = static_cast<char>(i * 7);
  auto low = encodeJPEG(image, 0.1);
  auto high = encodeJPEG(image, 0.95);
  ASSERT_TRUE(low && high);
  // A JPEG stream starts with the marker FF D8 and ends with FF D9, so this also catches a cut-off
  // result.
  EXPECT_EQ(low->substr(0, 2), "\xFF\xD8");
  EXPECT_EQ(low->substr(low->size() - 2), "\xFF\xD9");
  EXPECT_LT(low->size(), high->size());

  // The header is read back with the library's own decoder, so the size is checked from the
  // encoded bytes.
  tjhandle handle = tjInitDecompress();
  int width = 0, height = 0, subsampling = 0, colourspace = 0;
  ASSERT_EQ(tjDecompressHeader3(handle, reinterpret_cast<const unsigned char*>(high->data()), high->size(), &width,
                                &height, &subsampling, &colourspace),
            0);
  tjDestroy(handle);
  EXPECT_EQ(width, 64);
  EXPECT_EQ(height, 32);
  // 4:2:0 stores colour at half the width and half the height, even at high quality.
  EXPECT_EQ(subsampling, TJSAMP_420);
}

TEST(JPEG, RefusesImagesThatDoNotAddUp) {
  EXPECT_FALSE(encodeJPEG(RGBImage{}, 0.6));
  // 4 x 4 pixels of 3 bytes need 48 bytes; 47 is one short, and encoding it would read past the
  // end.
  EXPECT_FALSE(encodeJPEG(RGBImage{4, 4, std::string(47, 'x')}, 0.6));
}

}  // namespace
}  // namespace vesk::platform
