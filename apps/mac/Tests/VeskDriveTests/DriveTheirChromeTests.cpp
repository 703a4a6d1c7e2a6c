// The browser verbs on tabs of the user's own Chrome, played by headless chromium with the test
// extension talking to the real vesk-chrome-host, and how the facade starts the bridge.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <future>
#include <thread>

#include "TestSupport/Eventually.hpp"
#include "TestSupport/TestFiles.hpp"
#include "VeskDrive/Browser/ChromeBridge.hpp"
#include "VeskDrive/Browser/NativeMessaging.hpp"
#include "VeskDrive/Browser/OwnBrowser.hpp"
#include "VeskDriveTests/BrowserTesting.hpp"
#include "VeskDriveTests/DriveTesting.hpp"
#include "VeskDriveTests/UsersChrome.hpp"

namespace vesk::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string hostPath() { return fs::canonical(VESK_CHROME_HOST_PATH).string(); }

// The socket file's inode; 0 when there is no socket there.
ino_t socketInode(const std::string& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 && S_ISSOCK(info.st_mode) ? info.st_ino : 0;
}

bool manifestWritten() {
  for (const fs::path& dir : NativeHost::manifestDirs()) {
    if (!fs::exists(dir / "orbly.chrome.json")) return false;
  }
  return true;
}

TEST(DriveStart, ListensWhateverTheSwitchButWritesTheManifestOnlyWhenItIsOn) {
  TempHome home;
  auto settings = std::make_shared<DriveSettings>(std::make_shared<platform::MemoryDefaultsStore>());
  settings->setOn(DriveSwitch::browser, false);
  const std::string socket = NativeHost::socketPath();
  fs::create_directories(fs::path(socket).parent_path());
  writeFile(socket, "left by an earlier run");
  auto bridge = ChromeBridge::make(socket, hostPath(), std::nullopt);
  auto drive = Drive::make({.settings = settings, .chrome = bridge});
  drive->start();
  const ino_t listening = socketInode(socket);
  EXPECT_NE(listening, 0u) << "no listener in place of the stale file";
  EXPECT_FALSE(manifestWritten());
  drive->start();
  EXPECT_EQ(socketInode(socket), listening) << "a second start opened a second listener";
  bridge->stop();

  settings->setOn(DriveSwitch::browser, true);
  auto again = ChromeBridge::make(socket, hostPath(), std::nullopt);
  Drive::make({.settings = settings, .chrome = again})->start();
  EXPECT_TRUE(manifestWritten());
  EXPECT_NE(socketInode(socket), 0u);
  again->stop();

  // A path no socket can have: no listener, nothing reported.
  const std::string unusable = (home.path() / std::string(120, 's')).string();
  Drive::make({.settings = settings, .chrome = ChromeBridge::make(unusable, hostPath(), std::nullopt)})->start();
  EXPECT_FALSE(fs::exists(unusable));
}

// The user's Chrome connected to a started Drive, with a private browser beside it.
class DriveTheirChrome : public ChromiumTest {
 protected:
  void SetUp() override {
    ChromiumTest::SetUp();
    pages.add("/press", htmlPage("Press", R"(<p>before</p><button onclick="this.textContent = 'after'">Go</button>)"));
  }
  void TearDown() override {
    chrome_.reset();
    if (bridge) bridge->stop();
    ChromiumTest::TearDown();
  }

  // Starts the Drive and the user's Chrome, and waits until the extension has said hello.
  void connect(ChromeBridge::Parts parts = {}) {
    bridge = ChromeBridge::make(NativeHost::socketPath(), hostPath(), std::nullopt, std::move(parts));
    bench = std::make_unique<VerbBench>(Drive::Parts{.chrome = bridge, .own = start()});
    bench->drive->start();
    chrome_ = std::make_unique<UsersChrome>(dir.path() / "UsersChrome", hostPath());
    ASSERT_TRUE(eventually([&] { return bridge->connected(); }, 60s)) << "the extension did not connect";
  }

  // A look at the tab once it shows `label`.
  JSONValue lookShowing(const std::string& tab, const std::string& label) {
    JSONValue look;
    eventually(
        [&] {
          const Done done = bench->run("browser.look", JSONValue::object({{"tab", tab}}));
          if (!done.ok) return false;
          look = *done.result;
          return labelled(bench->drive->page(Drive::tab(tab))->last().value_or(Screen{}), label) != nullptr;
        },
        20s);
    return look;
  }

  // The tab strings of a browser.list answer.
  std::vector<std::string> listed(const Done& done) {
    std::vector<std::string> tabs;
    for (const JSONValue& tab : *(*done.result)["tabs"]->asArray()) tabs.push_back(textOf(tab["tab"]));
    return tabs;
  }

  TempHome home_;  // the socket and the manifests live in it
  std::shared_ptr<ChromeBridge> bridge;
  std::unique_ptr<VerbBench> bench;
  std::unique_ptr<UsersChrome> chrome_;
};

TEST_F(DriveTheirChrome, OpensLooksActsListsAndClosesTheirTab) {
  connect();
  Done done = bench->run("browser.open", JSONValue::object({{"url", pages.url("/press")}, {"job", "Press it"}}));
  ASSERT_TRUE(done.ok) << done.toJSON().write();
  const std::string tab = textOf((*done.result)["tab"]);
  ASSERT_TRUE(tab.starts_with("c:")) << tab;

  const JSONValue look = lookShowing(tab, "Go");
  const Screen seen = bench->drive->page(Drive::tab(tab))->last().value_or(Screen{});
  const Element* go = labelled(seen, "Go");
  ASSERT_TRUE(go);
  done = bench->run("browser.act", JSONValue::object({{"tab", tab},
                                                      {"look", textOf(look["look"])},
                                                      {"target", go->id},
                                                      {"action", JSONValue::object({{"kind", "press"}})}}));
  ASSERT_TRUE(done.ok) << done.toJSON().write();
  EXPECT_EQ(textOf((*done.result)["effect"]), "changed");
  EXPECT_EQ(bench->lastEntry()->summary, "Pressed in Press");

  const std::string own =
      textOf((*bench->run("browser.open", JSONValue::object({{"url", pages.url("/press")}, {"profile", "vesk"}}))
                   .result)["tab"]);
  done = bench->run("browser.list");
  EXPECT_EQ((*done.result)["theirs_connected"]->asBool(), true);
  const auto tabs = listed(done);
  ASSERT_NE(std::find(tabs.begin(), tabs.end(), tab), tabs.end()) << done.toJSON().write();
  EXPECT_EQ(tabs.back(), own) << "their tabs come first";

  done = bench->run("browser.close", JSONValue::object({{"tab", tab}}));
  ASSERT_TRUE(done.ok) << done.toJSON().write();
  const auto after = listed(bench->run("browser.list"));
  EXPECT_EQ(std::find(after.begin(), after.end(), tab), after.end());
}

// A frame of another site is out of the extension's reach in their Chrome: the look goes without
// its image, and without saying that a password shows, since none is known to.
TEST_F(DriveTheirChrome, AFrameOutOfReachCostsTheImageButNamesNoPassword) {
  connect();
  const std::string base = pages.url("");
  pages.add("/inner", htmlPage("Inner", "<p>Nothing secret</p>"));
  pages.add("/framed", htmlPage("Framed", R"(<h1>Outer</h1><iframe src="http://localhost:)" +
                                             base.substr(base.rfind(':') + 1) + R"(/inner"></iframe>)"));
  Done done = bench->run("browser.open", JSONValue::object({{"url", pages.url("/framed")}, {"job", "Read it"}}));
  ASSERT_TRUE(done.ok) << done.toJSON().write();
  const JSONValue look = lookShowing(textOf((*done.result)["tab"]), "Outer");
  EXPECT_EQ(look["image"], nullptr);
  ASSERT_TRUE(look["withheld"]);
  EXPECT_EQ(*look["withheld"], JSONValue());
}

// An address opened with a user name and password in it: neither leaves in the tab list, for
// their tabs or the private ones.
TEST_F(DriveTheirChrome, TheTabListCarriesNoUserNameOrPassword) {
  connect();
  std::string address = pages.url("/press");
  address.insert(address.find("://") + 3, "agent:Sekr3tPw@");
  for (const std::string profile : {"theirs", "vesk"}) {
    const Done opened = bench->run("browser.open", JSONValue::object({{"url", address}, {"profile", profile}}));
    ASSERT_TRUE(opened.ok) << opened.toJSON().write();
  }
  const Done done = bench->run("browser.list");
  ASSERT_TRUE(done.ok) << done.toJSON().write();
  const auto tabs = listed(done);
  ASSERT_TRUE(std::any_of(tabs.begin(), tabs.end(), [](const std::string& t) { return t.starts_with("c:"); }))
      << done.toJSON().write();
  const std::string listing = done.toJSON().write();
  EXPECT_EQ(listing.find("Sekr3tPw"), std::string::npos) << listing;
  EXPECT_EQ(listing.find("agent"), std::string::npos) << listing;
  EXPECT_NE(listing.find("/press"), std::string::npos) << listing;
}

// An alert in their Chrome stops the tab: the press that shows it answers at once with its text,
// and so does a look, until the key Enter accepts it; as in the private browser.
TEST_F(DriveTheirChrome, TheirAlertIsToldAtOnceAndEnterAcceptsIt) {
  connect();
  pages.add("/alert", htmlPage("Alert", R"(
    <button onclick="alert('Saved your &quot;draft&quot;'); this.textContent = 'Saved'">Save</button>)"));
  const Done opened = bench->run("browser.open", JSONValue::object({{"url", pages.url("/alert")}}));
  ASSERT_TRUE(opened.ok) << opened.toJSON().write();
  const std::string tab = textOf((*opened.result)["tab"]);
  ASSERT_TRUE(tab.starts_with("c:")) << tab;
  lookShowing(tab, "Save");
  const Screen seen = bench->drive->page(Drive::tab(tab))->last().value_or(Screen{});
  const Element* save = labelled(seen, "Save");
  ASSERT_TRUE(save);

  const VerbError shown(Why::failed, "dialog: alert \"Saved your \"draft\"\"");
  const auto start = std::chrono::steady_clock::now();
  const JSONValue press = JSONValue::object({{"kind", "press"}});
  EXPECT_EQ(refusalOf(bench->run("browser.act", JSONValue::object({{"tab", tab}, {"target", save->id}, {"action", press}}))),
            shown);
  EXPECT_EQ(refusalOf(bench->run("browser.look", JSONValue::object({{"tab", tab}}))), shown);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 15s) << "the page's answer was awaited";

  const JSONValue enter = JSONValue::object({{"kind", "key"}, {"key", "Enter"}});
  const Done done = bench->run("browser.act", JSONValue::object({{"tab", tab}, {"action", enter}}));
  ASSERT_TRUE(done.ok) << done.toJSON().write();
  EXPECT_EQ(textOf((*done.result)["effect"]), "changed");
  lookShowing(tab, "Saved");
  EXPECT_TRUE(labelled(bench->drive->page(Drive::tab(tab))->last().value_or(Screen{}), "Saved"))
      << "the page did not go on after the alert";
}

// Everyday tasks on one page of their Chrome, as in the private browser: a date typed into a
// date field, a box ticked, a slider moved by keys, an option shown only as text pressed, and a
// later tab opened in front of this one without stopping it.
TEST_F(DriveTheirChrome, EverydayTasksOnTheirTab) {
  connect();
  pages.add("/tasks", htmlPage("Tasks", R"html(
    <label>Due <input type="date" style="width:130px"></label>
    <label><input type="checkbox"> Remember me</label>
    <label>Volume <input type="range" min="0" max="10" value="5"></label>
    <ul style="list-style:none"><li onclick="out.textContent = 'Chose ' + this.textContent">Banana</li></ul>
    <p id="out">Nothing chosen</p>)html"));
  const Done opened = bench->run("browser.open", JSONValue::object({{"url", pages.url("/tasks")}}));
  ASSERT_TRUE(opened.ok) << opened.toJSON().write();
  const std::string tab = textOf((*opened.result)["tab"]);
  ASSERT_TRUE(tab.starts_with("c:")) << tab;
  const Done later = bench->run("browser.open", JSONValue::object({{"url", pages.url("/press")}}));
  ASSERT_TRUE(later.ok) << later.toJSON().write();

  // Acts on the element labelled `label` of a fresh look and gives the answer's look.
  const auto act = [&](const std::string& label, JSONValue action) {
    lookShowing(tab, label);
    const Screen seen = bench->drive->page(Drive::tab(tab))->last().value_or(Screen{});
    const Element* target = labelled(seen, label);
    EXPECT_TRUE(target) << label;
    const Done done = bench->run("browser.act", JSONValue::object({{"tab", tab},
                                                                   {"target", target ? target->id : "n0"},
                                                                   {"action", std::move(action)}}));
    EXPECT_TRUE(done.ok) << label << ": " << done.toJSON().write();
    return done.ok ? *done.result : JSONValue::object();
  };
  // A member of the element labelled `label` in a look's answer; "(none)" without such an element.
  const auto member = [](const JSONValue& look, const std::string& label, std::string_view key) {
    const JSONValue* elements = look["elements"];
    for (const JSONValue& e : elements && elements->asArray() ? *elements->asArray() : JSONArray()) {
      if (textOf(e["label"]) == label) return textOf(e[key]);
    }
    return std::string("(none)");
  };
  EXPECT_EQ(member(act("Due", JSONValue::object({{"kind", "type"}, {"text", "05172024"}})), "Due", "value"), "2024-05-17");
  const JSONValue ticked = act("Remember me", JSONValue::object({{"kind", "press"}}));
  EXPECT_EQ(member(ticked, "Remember me", "checked"), "true");
  EXPECT_EQ(textOf(ticked["effect"]), "changed");
  for (int i = 0; i < 2; ++i) act("Volume", JSONValue::object({{"kind", "key"}, {"key", "ArrowUp"}}));
  EXPECT_EQ(member(bench->drive->page(Drive::tab(tab))->look(false).json(), "Volume", "value"), "7.0");
  EXPECT_EQ(member(act("Banana", JSONValue::object({{"kind", "press"}})), "Chose Banana", "role"), "StaticText");
}

// While the user keeps their Chrome out of computer use, it is out of every browser verb, even
// though the extension is connected.
TEST_F(DriveTheirChrome, KeptOutWhileTheUserSaysSo) {
  connect();
  const int64_t id = bridge->open(pages.url("/press"), std::nullopt, false);
  const std::string tab = "c:" + std::to_string(id);
  bench->settings->setUseTheirChrome(false);

  Done done = bench->run("browser.open", JSONValue::object({{"url", pages.url("/press")}}));
  ASSERT_TRUE(done.ok) << done.toJSON().write();
  EXPECT_TRUE(textOf((*done.result)["tab"]).starts_with("k:"));
  done = bench->run("browser.list");
  EXPECT_EQ((*done.result)["theirs_connected"]->asBool(), false);
  for (const std::string& listedTab : listed(done)) EXPECT_TRUE(listedTab.starts_with("k:")) << listedTab;
  for (const char* verb : {"browser.look", "browser.act", "browser.wait", "browser.close"}) {
    const JSONValue args =
        JSONValue::object({{"tab", tab}, {"text", "Sign in"}, {"action", JSONValue::object({{"kind", "press"}})}});
    EXPECT_EQ(refusalOf(bench->run(verb, args)), VerbError(Why::locked, "their_chrome_off")) << verb;
  }
  bench->settings->setUseTheirChrome(true);
  EXPECT_TRUE(bench->run("browser.close", JSONValue::object({{"tab", tab}})).ok);
}

// The person-wait's length, on the bridge's virtual clock: the extension never reports the
// person done, so each wait ends at its time-out.
TEST_F(DriveTheirChrome, WaitsForThePersonFiveSecondsToNineMinutes) {
  auto clock = std::make_shared<VirtualClock>();
  connect({.clock = clock});
  const std::string tab = "c:" + std::to_string(bridge->open(pages.url("/press"), std::nullopt, false));
  EXPECT_EQ(refusalOf(bench->run("browser.wait", JSONValue::object({{"tab", tab}}))),
            VerbError(Why::failed, "missing text"));

  const std::pair<JSONValue, double> cases[] = {
      {JSONValue(2), 5}, {JSONValue(10'000), 540}, {JSONValue("60"), 300}, {JSONValue(42.5), 42.5}};
  for (const auto& [given, expected] : cases) {
    SCOPED_TRACE(given.write());
    const JSONValue args = JSONValue::object({{"tab", tab}, {"text", "Sign in, then press Done"}, {"seconds", given}});
    auto done = std::async(std::launch::async, [&] { return bench->run("browser.wait", args); });
    // The wait's own time-out is armed once the extension has answered "wait" (the request's
    // time-out, pending before, falls due at another time). The wait goes on until that moment
    // and ends with it.
    ASSERT_TRUE(eventually([&] { return clock->hasTimerDueIn(seconds(expected)); }));
    clock->advance(seconds(expected - 0.5));
    EXPECT_NE(done.wait_for(50ms), std::future_status::ready) << "the wait ended early";
    clock->advance(seconds(0.5));
    const bool endedOnTime = done.wait_for(10s) == std::future_status::ready;
    clock->advance(seconds(1000));  // ends a wait that did not, so that the answer comes
    EXPECT_TRUE(endedOnTime);
    const Done answer = done.get();
    ASSERT_TRUE(answer.ok) << answer.toJSON().write();
    EXPECT_EQ(*answer.result, JSONValue::object({{"done", false}}));
  }
}

// Two waits on one tab, of 10 and 60 seconds: the first time-out takes the prompt away from the
// person, so both end with it.
TEST_F(DriveTheirChrome, TwoWaitsOnOneTabEndAtTheFirstTimeOut) {
  auto clock = std::make_shared<VirtualClock>();
  connect({.clock = clock});
  const std::string tab = "c:" + std::to_string(bridge->open(pages.url("/press"), std::nullopt, false));
  const auto waitFor = [&](double given) {
    const JSONValue args = JSONValue::object({{"tab", tab}, {"text", "Sign in, then press Done"}, {"seconds", given}});
    return std::async(std::launch::async, [this, args] { return bench->run("browser.wait", args); });
  };
  auto shortWait = waitFor(10);
  auto longWait = waitFor(60);
  ASSERT_TRUE(eventually([&] { return clock->hasTimerDueIn(10s) && clock->hasTimerDueIn(60s); }));
  clock->advance(10s);
  const bool bothEnded =
      shortWait.wait_for(10s) == std::future_status::ready && longWait.wait_for(10s) == std::future_status::ready;
  clock->advance(1000s);  // ends a wait that did not, so that the answers come
  EXPECT_TRUE(bothEnded);
  for (auto* wait : {&shortWait, &longWait}) {
    const Done answer = wait->get();
    ASSERT_TRUE(answer.ok) << answer.toJSON().write();
    EXPECT_EQ(*answer.result, JSONValue::object({{"done", false}}));
  }
}

}  // namespace
}  // namespace vesk::testing
