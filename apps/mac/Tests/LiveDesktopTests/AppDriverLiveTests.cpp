// The app driver on the live desktop: looks at and acts on the GTK fixture on a private display.
#include <gtest/gtest.h>
#include <turbojpeg.h>

#include "Platform/Defaults.hpp"
#include "Platform/Desktop/linux/LinuxDesktop.hpp"
#include "Platform/Queues.hpp"
#include "TestSupport/FixtureAppSuite.hpp"
#include "TestSupport/TempHome.hpp"
#include "VeskDrive/AppDriver/AppDriver.hpp"

namespace vesk {
namespace {

using testing::eventually;

const Element* byLabel(const Screen& s, std::string_view role, std::string_view label) {
  for (const Element& e : s.elements)
    if (e.role == role && e.label == label) return &e;
  return nullptr;
}

// The look's JPEG as RGB pixels; empty when it does not decode.
platform::RGBImage decodedLook(const Screen& s) {
  platform::RGBImage out;
  if (!s.image) return out;
  tjhandle handle = tjInitDecompress();
  const auto* bytes = reinterpret_cast<const unsigned char*>(s.image->data());
  int width = 0, height = 0, subsampling = 0, colours = 0;
  if (tjDecompressHeader3(handle, bytes, s.image->size(), &width, &height, &subsampling, &colours) == 0) {
    out.pixels.resize(static_cast<size_t>(width) * height * 3);
    if (tjDecompress2(handle, bytes, s.image->size(), reinterpret_cast<unsigned char*>(out.pixels.data()), width, 0,
                      height, TJPF_RGB, 0) == 0) {
      out.width = width, out.height = height;
    } else {
      out.pixels.clear();
    }
  }
  tjDestroy(handle);
  return out;
}

// The look's picture shows the window where its elements are: the fixture's block of one colour
// lies, in the picture, where the look's frame of "Swatch" says, and its edges show the window's
// light background, never black.
void expectPictureMatchesTheWindow(const Screen& s) {
  const platform::RGBImage image = decodedLook(s);
  ASSERT_EQ(image.width, s.width);
  ASSERT_EQ(image.height, s.height);
  const Element* swatch = byLabel(s, "AXGroup", "Swatch");
  ASSERT_TRUE(swatch);
  auto pixel = [&](double x, double y) {
    const size_t at = (static_cast<size_t>(y) * image.width + static_cast<size_t>(x)) * 3;
    return std::array<int, 3>{static_cast<unsigned char>(image.pixels[at]),
                              static_cast<unsigned char>(image.pixels[at + 1]),
                              static_cast<unsigned char>(image.pixels[at + 2])};
  };
  const Rect f = swatch->frame;
  // Its centre and points near its corners are the swatch's red, (204, 26, 26).
  for (auto [u, v] : {std::pair{0.5, 0.5}, {0.15, 0.2}, {0.85, 0.8}}) {
    const auto p = pixel(f.x + f.w * u, f.y + f.h * v);
    EXPECT_NEAR(p[0], 204, 30) << u << "," << v;
    EXPECT_NEAR(p[1], 26, 30) << u << "," << v;
    EXPECT_NEAR(p[2], 26, 30) << u << "," << v;
  }
  // Beside it, left and right, the window's background: light grey, not red, not black.
  for (double x : {f.x - f.w * 0.3, f.x + f.w * 1.3}) {
    const auto p = pixel(x, f.y + f.h * 0.5);
    EXPECT_GT(p[1], 180) << x;
    EXPECT_NEAR(p[0], p[2], 20) << x;
  }
}

class LiveAppDriver : public testing::FixtureAppSuite {
 protected:
  LiveAppDriver() {
    settings_ = std::make_shared<DriveSettings>(std::make_shared<platform::MemoryDefaultsStore>());
    desktop_ = platform::makeLinuxDesktop();
    driver_ = AppDriver::make({settings_, desktop_, platform::OverlayBackend::live(), Clock::system()});
    desktop_->apps().activate(fixturePID());
  }
  ~LiveAppDriver() override {
    driver_->letGo(std::nullopt);
    MainQueue::shared().runSync([] {});
  }
  std::vector<platform::ScreenRect> ownWindows() { return testing::ownWindows(*desktop_); }

  testing::TempHome home_;
  std::shared_ptr<DriveSettings> settings_;
  std::shared_ptr<platform::Desktop> desktop_;
  std::shared_ptr<AppDriver> driver_;
};

TEST_F(LiveAppDriver, LookShowsTheElementsWithTheirRolesLabelsAndFramesAndWithholdsThePassword) {
  const Screen s = driver_->look("vesk-gtk-fixture");
  EXPECT_EQ(s.title, "Vesk Fixture");
  ASSERT_TRUE(s.image);
  EXPECT_EQ(s.width, 960);  // 480 points wide, twice that in pixels
  const Element* greet = byLabel(s, "AXButton", "Greet");
  ASSERT_TRUE(greet);
  EXPECT_GT(greet->frame.w, 0);
  EXPECT_TRUE(byLabel(s, "AXCheckBox", "Subscribe"));
  EXPECT_TRUE(byLabel(s, "AXTextField", "Your name"));
  const Element* secret = byLabel(s, "AXTextField", "Password");
  ASSERT_TRUE(secret);
  EXPECT_TRUE(secret->secure);
  EXPECT_FALSE(secret->value);
  EXPECT_EQ(s.json().write().find("hunter2"), std::string::npos);
  // The overlay marks the window: the outline 3 points around it and the banner inside.
  EXPECT_TRUE(eventually([&] { return ownWindows().size() == 2; }));
}

TEST_F(LiveAppDriver, LooksPictureShowsTheWindowsPixels) {
  const Screen s = driver_->look("vesk-gtk-fixture");
  expectPictureMatchesTheWindow(s);
}

TEST_F(LiveAppDriver, TypesPressesAndAPersonsClickTakesTheAppOver) {
  Screen s = driver_->look("vesk-gtk-fixture");
  const Element* name = byLabel(s, "AXTextField", "Your name");
  ASSERT_TRUE(name);
  s = driver_->act("vesk-gtk-fixture", Target{Target::Id{name->id}}, Action{Action::Type{"Zoë"}});
  s = driver_->act("vesk-gtk-fixture", Target{Target::Id{byLabel(s, "AXButton", "Greet")->id}}, Action{Action::Press{}});
  EXPECT_TRUE(byLabel(s, "AXStaticText", "Hello, Zoë"));

  std::atomic<int> letGo = 0;
  driver_->setOnLetGo([&](const std::string& app) {
    EXPECT_EQ(app, "vesk-gtk-fixture");
    ++letGo;
  });
  testing::personClick(300, 100);
  ASSERT_TRUE(eventually([&] { return letGo == 1; }));
  EXPECT_TRUE(eventually([&] { return ownWindows().empty(); }));
  try {
    driver_->act("vesk-gtk-fixture", std::nullopt, Action{Action::Press{}});
    FAIL() << "acted on an app the person took over";
  } catch (const VerbError& e) {
    EXPECT_EQ(e.detail(), "taken_over");
  }
}

// The same under a window manager, which frames the windows with a title bar and borders.
class LiveAppDriverUnderWindowManager : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    testing::PrivateDesktop::shared();
    manager_ = new testing::WindowManager();
    app_ = new testing::FixtureApp();
  }
  static void TearDownTestSuite() {
    delete app_;
    delete manager_;
  }
  LiveAppDriverUnderWindowManager() {
    settings_ = std::make_shared<DriveSettings>(std::make_shared<platform::MemoryDefaultsStore>());
    desktop_ = platform::makeLinuxDesktop();
    driver_ = AppDriver::make({settings_, desktop_, platform::OverlayBackend::live(), Clock::system()});
  }
  ~LiveAppDriverUnderWindowManager() override {
    driver_->letGo(std::nullopt);
    MainQueue::shared().runSync([] {});
  }

  static inline testing::WindowManager* manager_ = nullptr;
  static inline testing::FixtureApp* app_ = nullptr;
  testing::TempHome home_;
  std::shared_ptr<DriveSettings> settings_;
  std::shared_ptr<platform::Desktop> desktop_;
  std::shared_ptr<AppDriver> driver_;
};

TEST_F(LiveAppDriverUnderWindowManager, LooksPictureShowsTheFramedWindowsPixels) {
  Screen s;
  // The window manager frames the window shortly after it shows.
  ASSERT_TRUE(eventually([&] {
    s = driver_->look("vesk-gtk-fixture");
    return s.image.has_value() && byLabel(s, "AXGroup", "Swatch");
  }));
  expectPictureMatchesTheWindow(s);
}

}  // namespace
}  // namespace vesk
