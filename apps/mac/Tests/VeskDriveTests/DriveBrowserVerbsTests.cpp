// The browser verbs as the agent runs them, on private tabs of real headless chromium, and what
// they do with tabs of the user's Chrome while none is connected or while the user keeps it out.
#include <gtest/gtest.h>

#include <algorithm>

#include "VeskDriveTests/BrowserTesting.hpp"
#include "VeskDriveTests/DriveTesting.hpp"

namespace vesk::testing {
namespace {

class DriveBrowserVerbs : public ChromiumTest {
 protected:
  void SetUp() override {
    ChromiumTest::SetUp();
    pages.add("/press", htmlPage("Press", R"(<p>before</p><button onclick="this.textContent = 'after'">Go</button>)"));
    bench = std::make_unique<VerbBench>(Drive::Parts{.own = start()});
  }

  // Opens the page and gives its tab string.
  std::string open(const std::string& path, JSONValue args = JSONValue::object()) {
    args.asObject()->set("url", JSONValue(pages.url(path)));
    const Done done = bench->run("browser.open", args);
    EXPECT_TRUE(done.ok) << done.toJSON().write();
    return done.ok ? textOf((*done.result)["tab"]) : "";
  }

  Done act(const std::string& tab, JSONValue action, std::optional<JSONValue> look = std::nullopt,
           std::optional<std::string> target = std::nullopt) {
    JSONValue args = JSONValue::object({{"tab", tab}, {"action", std::move(action)}});
    if (look) args.asObject()->set("look", *look);
    if (target) args.asObject()->set("target", JSONValue(*target));
    return bench->run("browser.act", args);
  }

  // The id of the element labelled `label` on the tab's current look.
  std::string idOn(const std::string& tab, const std::string& label) {
    const Screen look = bench->drive->page(Drive::tab(tab))->look(false);
    const Element* element = labelled(look, label);
    return element ? element->id : "";
  }

  std::unique_ptr<VerbBench> bench;
};

TEST_F(DriveBrowserVerbs, OpenGivesAPrivateTabWhenTheirChromeIsNotThere) {
  const std::string tab = open("/press", JSONValue::object({{"profile", "theirs"}, {"read_only", "true"}}));
  ASSERT_TRUE(tab.starts_with("k:")) << tab;
  const auto entry = bench->lastEntry();
  ASSERT_TRUE(entry && entry->answer);
  EXPECT_EQ(entry->summary, "Opened 127.0.0.1");
  EXPECT_EQ(entry->answer->result, JSONValue::object()) << "the journal keeps no screen";
  EXPECT_TRUE(open("/press", JSONValue::object({{"profile", "Theirs"}})).starts_with("k:"));

  const Done look = bench->run("browser.look", JSONValue::object({{"tab", tab}, {"png", true}}));
  ASSERT_TRUE(look.ok) << look.toJSON().write();
  EXPECT_EQ(textOf((*look.result)["tab"]), tab);
  EXPECT_EQ(textOf((*look.result)["title"]), "Press");
  EXPECT_EQ(textOf((*look.result)["image_type"]), "png");
  EXPECT_FALSE(bench->lastEntry()) << "browser.look is quiet";
}

TEST_F(DriveBrowserVerbs, AnAddressThatIsNotTheWebTouchesNoBrowser) {
  for (const char* address : {"ftp://example.com/a", "file:///etc/passwd", "javascript:alert(1)", "example.com"}) {
    EXPECT_EQ(refusalOf(bench->run("browser.open", JSONValue::object({{"url", address}}))),
              VerbError(Why::failed, "bad url"))
        << address;
  }
  EXPECT_EQ(refusalOf(bench->run("browser.open")), VerbError(Why::failed, "missing url"));
  EXPECT_EQ(browser->pid(), 0) << "the private browser was started";
}

// An address that libcurl reads as one host and the browser as another: the summaries name the
// host the browser went to, judged by the requests the page server received.
TEST_F(DriveBrowserVerbs, SummariesNameTheHostTheBrowserWentTo) {
  pages.add("/@media.vesk.app/", htmlPage("Loopback", "<p>here</p>"));
  pages.add("/@media.vesk.app/next", htmlPage("Next", "<p>next</p>"));
  const std::string origin = pages.url("");  // http://127.0.0.1:<port>
  const Done opened = bench->run("browser.open", JSONValue::object({{"url", origin + "\\@media.vesk.app/"}}));
  ASSERT_TRUE(opened.ok) << opened.toJSON().write();
  EXPECT_EQ(bench->lastEntry()->summary, "Opened 127.0.0.1");
  const auto asked = [this](const std::string& target) {
    return eventually([&] {
      const auto requests = pages.requests();
      return std::any_of(requests.begin(), requests.end(), [&](const HTTPRecord& r) { return r.target == target; });
    });
  };
  EXPECT_TRUE(asked("/@media.vesk.app/")) << "the browser went elsewhere";

  const std::string tab = textOf((*opened.result)["tab"]);
  const Done went = act(tab, JSONValue::object({{"kind", "navigate"}, {"url", origin + "\\@media.vesk.app/next"}}));
  ASSERT_TRUE(went.ok) << went.toJSON().write();
  EXPECT_EQ(bench->lastEntry()->summary, "Went to 127.0.0.1");
  EXPECT_TRUE(asked("/@media.vesk.app/next")) << "the browser went elsewhere";

  // What the standard cannot read is refused before any browser is asked.
  for (const char* address : {"http://192.168.0.257/", "http://[fe80::1%25eth0]/", "https://exa<mple.com/"}) {
    EXPECT_EQ(refusalOf(bench->run("browser.open", JSONValue::object({{"url", address}}))),
              VerbError(Why::failed, "bad url"))
        << address;
  }
}

TEST_F(DriveBrowserVerbs, ActPressesOnAFreshLookAndRefusesAStaleOne) {
  const std::string tab = open("/press");
  const std::string go = idOn(tab, "Go");
  ASSERT_FALSE(go.empty());
  const JSONValue press = JSONValue::object({{"kind", "press"}});

  EXPECT_EQ(refusalOf(act(tab, press, JSONValue("l0000000000000000"), go)), VerbError(Why::locked, "stale_look"));
  EXPECT_EQ(idOn(tab, "after"), "") << "a stale look pressed the button";

  const std::string current = bench->drive->page(Drive::tab(tab))->look(false).lookID();
  const Done done = act(tab, press, JSONValue(current), go);
  ASSERT_TRUE(done.ok) << done.toJSON().write();
  EXPECT_EQ(textOf((*done.result)["tab"]), tab);
  EXPECT_EQ(textOf((*done.result)["effect"]), "changed");
  const auto entry = bench->lastEntry();
  ASSERT_TRUE(entry && entry->answer);
  EXPECT_EQ(entry->summary, "Pressed in Press");
  EXPECT_EQ(entry->answer->result, JSONValue::object());

  // The action is read before the tab; a look given as a number is no look id.
  EXPECT_EQ(refusalOf(bench->run("browser.act", JSONValue::object({{"tab", "nonsense"}}))),
            VerbError(Why::failed, "missing action"));
  EXPECT_TRUE(act(tab, JSONValue::object({{"kind", "scroll"}}), JSONValue(5)).ok);
  EXPECT_EQ(refusalOf(act(tab, press, std::nullopt, "n999999")),
            VerbError(Why::notFound, "no element n999999 on the last look"));
}

TEST_F(DriveBrowserVerbs, ListShowsPrivateTabsAndCloseClosesThem) {
  const std::string tab = open("/press");
  Done list = bench->run("browser.list");
  ASSERT_TRUE(list.ok);
  EXPECT_EQ((*list.result)["theirs_connected"]->asBool(), false);
  const JSONArray& tabs = *(*list.result)["tabs"]->asArray();
  ASSERT_EQ(tabs.size(), 1u) << list.toJSON().write();
  EXPECT_EQ(textOf(tabs[0]["tab"]), tab);
  EXPECT_EQ(textOf(tabs[0]["profile"]), "vesk");
  EXPECT_EQ(textOf(tabs[0]["title"]), "Press");

  const Done closed = bench->run("browser.close", JSONValue::object({{"tab", tab}}));
  ASSERT_TRUE(closed.ok) << closed.toJSON().write();
  const auto entry = bench->lastEntry();
  ASSERT_TRUE(entry && entry->answer);
  EXPECT_EQ(entry->summary, "Closed a tab");
  EXPECT_EQ(entry->answer->result, JSONValue::object({{"closed", true}})) << "browser.close keeps its result";
  // The browser lets the tab go a moment after it answered.
  EXPECT_TRUE(eventually([&] {
    list = bench->run("browser.list");
    return (*list.result)["tabs"]->asArray()->empty();
  })) << list.toJSON().write();
  EXPECT_EQ(refusalOf(bench->run("browser.look", JSONValue::object({{"tab", tab}}))),
            VerbError(Why::notFound, "no such tab"));
}

TEST_F(DriveBrowserVerbs, TabsThatAreNotThere) {
  for (const char* verb : {"browser.look", "browser.act", "browser.close", "browser.wait"}) {
    SCOPED_TRACE(verb);
    JSONValue args =
        JSONValue::object({{"tab", "c:"}, {"text", "Sign in"}, {"action", JSONValue::object({{"kind", "press"}})}});
    EXPECT_EQ(refusalOf(bench->run(verb, args)), VerbError(Why::notFound, "bad tab"));
    args.asObject()->set("tab", JSONValue("c:42"));
    EXPECT_EQ(refusalOf(bench->run(verb, args)), VerbError(Why::failed, "chrome_not_connected"));
  }
  EXPECT_EQ(refusalOf(bench->run("browser.look", JSONValue::object({{"tab", "k:NOPE"}}))),
            VerbError(Why::notFound, "no such tab"));
  // browser.wait is for the person at their own Chrome; the tab is checked before the text.
  EXPECT_EQ(refusalOf(bench->run("browser.wait", JSONValue::object({{"tab", "k:ABC"}}))),
            VerbError(Why::failed, "only their Chrome"));
}

// While the user keeps their Chrome out of computer use, no verb reaches one of its tabs.
TEST_F(DriveBrowserVerbs, TheirChromeKeptOutRefusesEveryVerbOnItsTabs) {
  bench->settings->setUseTheirChrome(false);
  for (const char* verb : {"browser.look", "browser.act", "browser.close", "browser.wait"}) {
    JSONValue args = JSONValue::object({{"tab", "c:42"}, {"action", JSONValue::object({{"kind", "press"}})}});
    EXPECT_EQ(refusalOf(bench->run(verb, args)), VerbError(Why::locked, "their_chrome_off")) << verb;
  }
  const Done list = bench->run("browser.list");
  EXPECT_EQ((*list.result)["theirs_connected"]->asBool(), false);
}

}  // namespace
}  // namespace vesk::testing
