// One drive of a tab of "the user's Chrome" end to end: the bridge, the real host program that
// chromium starts, and the test extension relaying the link's commands to the tabs API and the
// debugger.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "TestSupport/Eventually.hpp"
#include "TestSupport/PageServer.hpp"
#include "TestSupport/TempHome.hpp"
#include "VeskDrive/Browser/CDPPage.hpp"
#include "VeskDrive/Browser/ChromeBridge.hpp"
#include "VeskDriveTests/BrowserTesting.hpp"
#include "VeskDriveTests/UsersChrome.hpp"

namespace vesk {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Whether the extension lists the tab.
bool listed(ChromeBridge& bridge, int64_t tab) {
  const JSONValue tabs = bridge.list();
  const JSONArray* all = tabs["tabs"] ? tabs["tabs"]->asArray() : nullptr;
  return all && std::any_of(all->begin(), all->end(), [tab](const JSONValue& t) { return *t["tab"] == JSONValue(tab); });
}

TEST(ChromeExtension, OpensLooksAtPressesAndClosesATab) {
  ASSERT_TRUE(platform::chromeBinary()) << "chromium is not installed (scripts/setup)";
  testing::TempHome home;
  testing::PageServer pages;
  pages.add("/press", testing::htmlPage("Press", R"(
    <p id="out">before</p><button onclick="out.textContent = 'after'">Go</button>)"));
  const std::string host = fs::canonical(VESK_CHROME_HOST_PATH).string();
  auto bridge = ChromeBridge::make(NativeHost::socketPath(), host, std::nullopt);
  bridge->start();
  {
    testing::UsersChrome chrome(home.path() / "Chrome", host);
    ASSERT_TRUE(testing::eventually([&] { return bridge->connected(); }, 60s)) << "the extension did not connect";

    const int64_t tab = bridge->open(pages.url("/press"), "Press a button", false);
    EXPECT_TRUE(listed(*bridge, tab));
    auto page = bridge->page(tab);
    Screen before;
    ASSERT_TRUE(testing::eventually(
        [&] {
          before = page->look(false);
          return testing::labelled(before, "Go") != nullptr;
        },
        20s));
    const Element* go = testing::labelled(before, "Go");
    const Screen after = page->act(Target{Target::Id{go->id}}, Action{Action::Press{}});
    EXPECT_TRUE(testing::labelled(after, "after"));
    EXPECT_EQ(after.effect, "changed");

    bridge->close(tab);
    EXPECT_FALSE(listed(*bridge, tab));
    EXPECT_NE(bridge->page(tab), page);
  }
  bridge->stop();
}

}  // namespace
}  // namespace vesk
