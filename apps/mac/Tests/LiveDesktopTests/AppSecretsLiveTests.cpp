// What the app driver keeps of a running app while the app leaves the screen: its once-secure
// fields and the person's take-over, on the GTK fixture on a private display.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <tuple>

#include "Platform/Defaults.hpp"
#include "Platform/Desktop/linux/LinuxDesktop.hpp"
#include "Platform/Queues.hpp"
#include "TestSupport/PrivateDesktop.hpp"
#include "TestSupport/TempHome.hpp"
#include "VeskDrive/AppDriver/AppDriver.hpp"

namespace vesk {
namespace {

using testing::eventually;

class HiddenApp : public ::testing::Test {
 protected:
  HiddenApp() {
    testing::PrivateDesktop::shared();
    fixture_ = std::make_unique<testing::FixtureApp>(std::vector<std::string>{"--code-word"});
    settings_ = std::make_shared<DriveSettings>(std::make_shared<platform::MemoryDefaultsStore>());
    desktop_ = platform::makeLinuxDesktop();
    driver_ = AppDriver::make({settings_, desktop_, platform::OverlayBackend::live(), Clock::system()});
    desktop_->apps().activate(fixture_->pid());
  }
  ~HiddenApp() override {
    driver_->letGo(std::nullopt);
    MainQueue::shared().runSync([] {});
  }

  bool listed() {
    for (const platform::RunningApp& a : desktop_->apps().running())
      if (a.pid == fixture_->pid()) return true;
    return false;
  }
  // Hides the fixture's window, lets the driver look for apps while it is gone, then shows it
  // again with its code word revealed.
  void hideLookAroundAndShow() {
    ::kill(fixture_->pid(), SIGUSR1);
    ASSERT_TRUE(eventually([&] { return !listed(); })) << "the window did not leave the screen";
    EXPECT_THROW(driver_->look(app), VerbError);  // not running as far as the screen says
    ::kill(fixture_->pid(), SIGUSR2);
    ASSERT_TRUE(eventually([&] { return listed(); })) << "the window did not come back";
  }
  const Element* codeWord(const Screen& s) {
    for (const Element& e : s.elements)
      if (e.label == "Code word") return &e;
    return nullptr;
  }

  const std::string app = "vesk-gtk-fixture";  // the program name, as the driver finds it
  testing::TempHome home_;
  std::unique_ptr<testing::FixtureApp> fixture_;
  std::shared_ptr<DriveSettings> settings_;
  std::shared_ptr<platform::Desktop> desktop_;
  std::shared_ptr<AppDriver> driver_;
};

TEST_F(HiddenApp, KeepsItsOnceSecureFieldGuardedAfterItLeftTheScreen) {
  const Screen before = driver_->look(app);
  const Element* field = codeWord(before);
  ASSERT_TRUE(field);
  EXPECT_TRUE(field->secure);
  ASSERT_TRUE(before.image);

  hideLookAroundAndShow();
  Screen after;
  // The entry turns into a plain one once GTK has told the accessibility bus.
  ASSERT_TRUE(eventually([&] {
    after = driver_->look(app);
    return codeWord(after) && !codeWord(after)->secure;
  }));
  EXPECT_EQ(codeWord(after)->id, field->id);
  EXPECT_FALSE(codeWord(after)->value);
  EXPECT_FALSE(after.image);
  EXPECT_EQ(after.withheld, "password_showing");
  EXPECT_EQ(after.json().write().find("s3cret-words"), std::string::npos);
}

TEST_F(HiddenApp, KeepsThePersonsTakeOverWhileItsWindowCameAndWent) {
  std::atomic<int> letGo = 0;
  driver_->setOnLetGo([&](const std::string&) { ++letGo; });
  driver_->look(app);
  testing::personClick(300, 100);  // inside the window
  ASSERT_TRUE(eventually([&] { return letGo == 1; }));

  hideLookAroundAndShow();
  try {
    driver_->act(app, std::nullopt, Action{Action::Press{}});
    FAIL() << "acted on an app the person took over moments ago";
  } catch (const VerbError& e) {
    EXPECT_EQ(e.detail(), "taken_over");
  }
}

// A password manager of this desktop, played by the fixture under its program name or with its
// window class, is never driven.
TEST(NeverDrivenLive, AnAppOfTheDesktopsNeverListIsRefusedByProgramAndByWindowClass) {
  testing::PrivateDesktop::shared();
  testing::TempDir dir;
  const std::filesystem::path seahorse = dir.path() / "seahorse";
  std::filesystem::copy_file(VESK_GTK_FIXTURE_PATH, seahorse);
  std::filesystem::permissions(seahorse, std::filesystem::perms::owner_all);
  auto settings = std::make_shared<DriveSettings>(std::make_shared<platform::MemoryDefaultsStore>());
  auto driver = AppDriver::make({settings, platform::makeLinuxDesktop(), platform::OverlayBackend::live(), Clock::system()});
  for (const auto& [app, args, program] : std::vector<std::tuple<std::string, std::vector<std::string>, std::string>>{
           {"seahorse", {}, seahorse.string()}, {"vesk-gtk-fixture", {"--class", "KeePassXC"}, ""}}) {
    SCOPED_TRACE(app);
    const testing::FixtureApp fixture(args, program);
    try {
      driver->look(app);
      FAIL() << "drove a password manager";
    } catch (const VerbError& e) {
      EXPECT_EQ(e.detail(), "never_list");
    }
  }
  // The fixture under its own name and class is driven.
  const testing::FixtureApp fixture;
  EXPECT_NO_THROW(driver->look("vesk-gtk-fixture"));
  driver->letGo(std::nullopt);
  MainQueue::shared().runSync([] {});
}

}  // namespace
}  // namespace vesk
