// The app driver on the live desktop: looks at and acts on the GTK fixture on a private display.
#include <gtest/gtest.h>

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

}  // namespace
}  // namespace vesk
