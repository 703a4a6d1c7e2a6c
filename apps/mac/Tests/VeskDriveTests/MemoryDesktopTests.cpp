// The in-memory desktop that the app driver's tests run on.
#include <gtest/gtest.h>

#include "Platform/Queues.hpp"
#include "TestSupport/MemoryDesktop.hpp"

namespace vesk::testing {
namespace {

using platform::AXElementRef;
using platform::ScreenPoint;

// Frames share one coordinate space and are not relative to the parent. The button at (20, 20)
// covers (25, 25); counted from its group at (10, 10) it would start at (30, 30) and the first
// check would find the group.
TEST(MemoryDesktop, HitTestsTheDeepestElementAndWalksUp) {
  auto desktop = std::make_shared<MemoryDesktop>();
  desktop->addApp({10, "a", "A"});
  auto window = MemoryElement::make("AXWindow");
  window->frame(0, 0, 100, 100);
  auto group = window->add(MemoryElement::make("AXGroup"));
  group->frame(10, 10, 50, 50);
  auto button = group->add(MemoryElement::make("AXButton"));
  button->frame(20, 20, 10, 10);
  desktop->addWindow(10, window, 1);
  auto app = desktop->application(10);
  EXPECT_EQ(*app->elementAtPosition(25, 25).value, button);
  EXPECT_EQ(*app->elementAtPosition(15, 15).value, group);
  EXPECT_EQ(*app->elementAtPosition(90, 90).value, window);
  // A point outside the window gives an error result, not an empty element.
  EXPECT_FALSE(app->elementAtPosition(200, 200).ok());
  EXPECT_EQ(std::get<AXElementRef>(*button->attribute("AXParent").value), group);
}

TEST(MemoryDesktop, TypesIntoTheFocusedFieldAndQuits) {
  auto desktop = std::make_shared<MemoryDesktop>();
  desktop->addApp({10, "a", "A"});
  auto window = MemoryElement::make("AXWindow");
  auto field = window->add(MemoryElement::make("AXTextField"));
  field->set("AXValue", "ab").set("AXFocused", true);
  desktop->addWindow(10, window, 1);
  // The key goes to the process id, and the app's focused field receives it, so "ab" becomes
  // "abc".
  EXPECT_TRUE(desktop->post(10, platform::KeyEvent{true, 0, "c", 0}, 1, nullptr));
  EXPECT_EQ(field->text("AXValue"), "abc");
  desktop->quit(10);
  // Elements held from before the quit stay usable as objects, but their reads fail.
  EXPECT_EQ(field->attribute("AXValue").error, AXError::invalidElement);
  EXPECT_FALSE(desktop->app(10));
  // application() still returns an object for the ended process; the failure shows when an
  // attribute is read.
  EXPECT_EQ(desktop->application(10)->attribute("AXRole").error, AXError::invalidElement);
  MainQueue::shared().runSync([] {});
}

TEST(MemoryDesktop, PersonsInputReachesMonitorsOnTheMainQueue) {
  auto desktop = std::make_shared<MemoryDesktop>();
  std::vector<platform::MonitoredEvent> seen;
  bool onMain = false;
  MainQueue::shared().runSync([&] {
    // The mask holds left mouse down alone, which is why the later key press leaves one event in
    // seen.
    desktop->install(platform::maskOf(platform::InputKind::leftMouseDown), [&](const platform::MonitoredEvent& e) {
      onMain = MainQueue::shared().isCurrent();
      seen.push_back(e);
    });
  });
  desktop->personClick({30, 40});
  desktop->personKey();  // not watched
  // Nothing waits here, so monitors must have run by the time personClick returns.
  EXPECT_TRUE(onMain);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].tag, std::nullopt);
  EXPECT_EQ(desktop->mouseLocation(), (ScreenPoint{30, 960}));  // bottom-left origin, screen 1000 high
}

}  // namespace
}  // namespace vesk::testing
