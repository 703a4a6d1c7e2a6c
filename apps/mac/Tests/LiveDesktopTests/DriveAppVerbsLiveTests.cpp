// app.look and app.act as the agent runs them, on the live desktop: the GTK fixture on a private
// display, driven through the verb registry and the ask runner.
#include <gtest/gtest.h>

#include "Platform/Desktop/linux/LinuxDesktop.hpp"
#include "Platform/Queues.hpp"
#include "TestSupport/FixtureAppSuite.hpp"
#include "VeskDrive/AppDriver/AppDriver.hpp"
#include "VeskDriveTests/DriveTesting.hpp"

namespace vesk::testing {
namespace {

// The id of the first element of an answered look with this role and label; "" when none.
std::string idIn(const JSONValue& look, std::string_view role, std::string_view label) {
  // Expects `elements` to be an array, so callers check that the call succeeded first. The first
  // match in listed order wins.
  for (const JSONValue& element : *field(look, "elements").asArray()) {
    if (textOf(element["role"]) == role && textOf(element["label"]) == label) return textOf(element["id"]);
  }
  return "";
}

// Each test gets its own settings, desktop, driver and bench, while the fixture application comes
// from the base suite.
class LiveDriveAppVerbs : public FixtureAppSuite {
 protected:
  LiveDriveAppVerbs() {
    desktop_->apps().activate(fixturePID());
    bench_.settings->setOn(DriveSwitch::apps, true);
  }
  ~LiveDriveAppVerbs() override {
    // The driver lets go first. The empty synchronous job then waits its turn on the main queue,
    // so work queued there before it finishes while the members still exist.
    driver_->letGo(std::nullopt);
    MainQueue::shared().runSync([] {});
  }

  TempHome home_;
  // Settings live in a memory store, so switching the apps on leaves no stored preference behind.
  std::shared_ptr<DriveSettings> settings_ =
      std::make_shared<DriveSettings>(std::make_shared<platform::MemoryDefaultsStore>());
  std::shared_ptr<platform::Desktop> desktop_ = platform::makeLinuxDesktop();
  // Members are built in declaration order: the driver needs the settings and desktop above it,
  // and the bench below needs the driver.
  std::shared_ptr<AppDriver> driver_ =
      AppDriver::make({settings_, desktop_, platform::OverlayBackend::live(), Clock::system()});
  VerbBench bench_{Drive::Parts{.settings = settings_, .apps = driver_}};
};

TEST_F(LiveDriveAppVerbs, LooksTypesAndPressesThroughTheAgent) {
  Done done = bench_.run("app.look", JSONValue::object({{"app", "vesk-gtk-fixture"}}));
  ASSERT_TRUE(done.ok) << done.toJSON().write();
  JSONValue look = *done.result;
  EXPECT_EQ(textOf(look["title"]), "Vesk Fixture");
  const std::string name = idIn(look, "AXTextField", "Your name");
  ASSERT_FALSE(name.empty()) << look.write();

  // An element id comes from one particular look, so the call names that look along with the
  // target.
  done = bench_.run("app.act", JSONValue::object({{"app", "vesk-gtk-fixture"},
                                                  {"look", textOf(look["look"])},
                                                  {"target", name},
                                                  {"action", JSONValue::object({{"kind", "type"}, {"text", "Zoë"}})}}));
  ASSERT_TRUE(done.ok) << done.toJSON().write();
  // A successful act answers with a look of its own. Keeping it means the Greet button's id below
  // comes from the state after typing.
  look = *done.result;
  ASSERT_TRUE(bench_.lastEntry());
  EXPECT_EQ(bench_.lastEntry()->summary, "Typed in " + textOf(look["app"]));

  done = bench_.run("app.act", JSONValue::object({{"app", "vesk-gtk-fixture"},
                                                  {"target", idIn(look, "AXButton", "Greet")},
                                                  {"action", JSONValue::object({{"kind", "press"}})}}));
  ASSERT_TRUE(done.ok) << done.toJSON().write();
  // The greeting repeats the typed name, so finding it shows that both the typing, including the
  // non-ASCII ë, and the press reached the application.
  EXPECT_FALSE(idIn(*done.result, "AXStaticText", "Hello, Zoë").empty()) << done.result->write();

  EXPECT_EQ(bench_.lastEntry()->summary, "Pressed in " + textOf(look["app"]));
}

}  // namespace
}  // namespace vesk::testing
