// The private browser on real headless chromium: tabs, its end, its restart, and that it never
// outlives the agent.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <future>
#include <thread>

#include "TestSupport/ChildProcess.hpp"
#include "TestSupport/TestFiles.hpp"
#include "TestSupport/VerbErrors.hpp"
#include "VeskDriveTests/BrowserTesting.hpp"

namespace vesk {
namespace {

using testing::ChromiumTest;

// The tabs of a list, as "k:" ids.
std::vector<std::string> tabsOf(const JSONValue& list) {
  std::vector<std::string> tabs;
  for (const JSONValue& tab : *list["tabs"]->asArray()) tabs.push_back(*tab["tab"]->asString());
  return tabs;
}

class PrivateBrowser : public ChromiumTest {
 protected:
  // Opens the page, which opens popups until it titles itself "Done": then one tab is left, the
  // browser holds one page and one session with no frames or openers, and the tab still answers.
  void opensAndHoldsOneTabOnceDone(const std::string& url) {
    const std::string tab = browser->open(url);
    EXPECT_TRUE(testing::eventually([&] {
      const JSONValue list = browser->list();
      return list.write().find("\"Done\"") != std::string::npos && tabsOf(list).size() == 1;
    }, std::chrono::seconds(60)));
    EXPECT_TRUE(testing::eventually([&] { return browser->held() == OwnBrowser::Held{1, 1, 0, 0}; }))
        << browser->held().sessions << " sessions, " << browser->held().pages << " pages, "
        << browser->held().frames << " frames, " << browser->held().openers << " openers";
    EXPECT_NO_THROW(browser->page(tab)->look(false));
  }
};

TEST_F(PrivateBrowser, OpensListsAndClosesTabs) {
  pages.add("/a", testing::htmlPage("Page A", "<p>a</p>"));
  start();
  EXPECT_EQ(browser->pid(), 0);  // nothing runs before the first command

  const std::string tab = browser->open(pages.url("/a"));
  EXPECT_GT(browser->pid(), 0);
  EXPECT_TRUE(testing::profileLocked(profile()));
  EXPECT_EQ(testing::modeOf(profile()), 0700u);
  auto page = browser->page(tab);
  EXPECT_EQ(browser->page(tab), page);

  // The browser's own first tab (about:blank) is not listed; the opened one is.
  EXPECT_EQ(tabsOf(browser->list()), std::vector<std::string>{"k:" + tab});

  browser->close(tab);
  EXPECT_EQ(testing::errorOf([&] { browser->page(tab); }), VerbError(Why::notFound, "no such tab"));
  // The browser closes the tab after it answered.
  EXPECT_TRUE(testing::eventually([&] { return tabsOf(browser->list()).empty(); }));
  EXPECT_EQ(testing::errorOf([&] { browser->page("NOT-A-TAB"); }), VerbError(Why::notFound, "no such tab"));
}

TEST_F(PrivateBrowser, ABrowserErrorComesBackAsItsMessage) {
  start();
  const VerbError error = testing::errorOf([&] { browser->close("NO-SUCH-TARGET"); });
  EXPECT_EQ(error.why(), Why::failed);
  EXPECT_FALSE(error.detail().value_or("").empty());
}

TEST_F(PrivateBrowser, AfterQuitTheNextCommandStartsAFreshBrowser) {
  pages.add("/a", testing::htmlPage("A", "<p>a</p>"));
  start();
  const std::string first = browser->open(pages.url("/a"));
  const pid_t before = browser->pid();
  quitAndCheck(*browser);
  EXPECT_EQ(testing::errorOf([&] { browser->page(first); }), VerbError(Why::notFound, "no such tab"));

  const std::string second = browser->open(pages.url("/a"));
  EXPECT_GT(browser->pid(), 0);
  EXPECT_NE(browser->pid(), before);
  EXPECT_EQ(tabsOf(browser->list()), std::vector<std::string>{"k:" + second});
}

TEST_F(PrivateBrowser, AKilledBrowserIsForgottenWithoutALockAndStartedAgain) {
  pages.add("/a", testing::htmlPage("A", "<p>a</p>"));
  start();
  const std::string tab = browser->open(pages.url("/a"));
  const pid_t pid = browser->pid();
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  EXPECT_TRUE(testing::groupGone(pid));
  EXPECT_TRUE(testing::eventually([&] { return browser->pid() == 0; }));
  EXPECT_FALSE(testing::profileLocked(profile()));
  EXPECT_EQ(testing::errorOf([&] { browser->page(tab); }), VerbError(Why::notFound, "no such tab"));

  const std::string again = browser->open(pages.url("/a"));
  EXPECT_NE(browser->pid(), pid);
  EXPECT_EQ(tabsOf(browser->list()), std::vector<std::string>{"k:" + again});
}

// A browser that stops reading its pipe (stopped here, as a hung one would be): a command larger
// than the pipe holds cannot be written. At the command's deadline it fails, that browser and its
// helpers are ended, and the next command starts another.
TEST_F(PrivateBrowser, ABrowserThatStopsReadingItsPipeIsEndedAtTheCommandsDeadline) {
  pages.add("/a", testing::htmlPage("A", "<p>a</p>"));
  auto clock = std::make_shared<VirtualClock>();
  OwnBrowser::Parts parts;
  parts.clock = clock;
  browser = OwnBrowser::make(profile(), std::move(parts));
  const std::string tab = browser->open(pages.url("/a"));
  const pid_t pid = browser->pid();
  ASSERT_EQ(::kill(pid, SIGSTOP), 0);
  auto stuck = std::async(std::launch::async, [&] {
    return browser->call("Input.insertText", JSONValue::object({{"text", std::string(4 << 20, 'a')}}));
  });
  ASSERT_TRUE(clock->waitForTimers(1));
  EXPECT_EQ(stuck.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout) << "the write went through";
  clock->advance(OwnBrowser::answerTimeout);
  EXPECT_EQ(testing::errorOf(stuck), VerbError(Why::failed, "Vesk's browser did not answer"));
  EXPECT_TRUE(testing::groupGone(pid)) << "the browser that stopped reading was left running";
  EXPECT_TRUE(testing::eventually([&] { return !testing::profileLocked(profile()); }));
  EXPECT_EQ(testing::errorOf([&] { browser->page(tab); }), VerbError(Why::notFound, "no such tab"));

  const std::string again = browser->open(pages.url("/a"));
  EXPECT_NE(browser->pid(), pid);
  EXPECT_EQ(tabsOf(browser->list()), std::vector<std::string>{"k:" + again});
}

// A page that opens 40 popups one after the other, each showing a frame of another site and
// closed after a varying while (some before they could be attached): once they closed, only the
// page is held, with no session, frame or opener of theirs.
TEST_F(PrivateBrowser, PopupsThatClosedAreLetGo) {
  pages.add("/frame", testing::htmlPage("Frame", "<p>framed</p>"));
  std::string foreign = pages.url("/frame");
  foreign.replace(foreign.find("127.0.0.1"), 9, "localhost");
  pages.add("/popup", testing::htmlPage("Popup", "<p>popup</p><iframe src=\"" + foreign + "\"></iframe>"));
  pages.add("/opener", testing::htmlPage("Opener", R"html(<p id="out">Opening</p>
    <script>
      let n = 0;
      function next() {
        if (n++ === 40) { out.textContent = 'Done'; document.title = 'Done'; return; }
        const w = window.open('/popup');
        setTimeout(() => { w.close(); setTimeout(next, 10); }, (n % 5) * 60);
      }
      next();
    </script>)html"));
  start({"--disable-popup-blocking"});
  opensAndHoldsOneTabOnceDone(pages.url("/opener"));
}

// Popups that open popups, popups whose opener closes first and popups that go to another site
// (another process, maybe another target) before they close are let go too.
TEST_F(PrivateBrowser, PopupsOfPopupsAndPopupsGoneElsewhereAreLetGo) {
  // Each popup opens one of its own and, once that one has loaded: closes both; or closes itself
  // first (its own popup follows when it sees its opener gone); or goes to another site, which
  // closes it. The tab opens the next when the last has closed.
  std::string foreign = pages.url("/closer");
  foreign.replace(foreign.find("127.0.0.1"), 9, "localhost");
  pages.add("/closer", testing::htmlPage("Closer", "<script>setTimeout(() => window.close(), 50)</script>"));
  pages.add("/inner", testing::htmlPage("Inner", R"html(<p>inner</p><script>
    window.opener.postMessage('ready', '*');
    setInterval(() => { if (!window.opener || window.opener.closed) window.close(); }, 20);</script>)html"));
  pages.add("/middle", testing::htmlPage("Middle", R"html(<p>middle</p><script>
    const inner = window.open('/inner');
    addEventListener('message', () => {
      const mode = location.hash;
      if (mode === '#both') { inner.close(); window.close(); }
      if (mode === '#first') window.close();
      if (mode === '#away') { inner.close(); location = ')html" + foreign + R"html('; }
    });</script>)html"));
  pages.add("/opener", testing::htmlPage("Opener", R"html(<p id="out">Opening</p>
    <script>
      const modes = ['#both', '#first', '#away'];
      let n = 0;
      function next() {
        if (n === 12) { document.title = 'Done'; return; }
        const w = window.open('/middle' + modes[n++ % 3]);
        const poll = setInterval(() => { if (w.closed) { clearInterval(poll); next(); } }, 20);
      }
      next();
    </script>)html"));
  start({"--disable-popup-blocking"});
  opensAndHoldsOneTabOnceDone(pages.url("/opener"));
}

// A browser killed while its page raises dialogs and opens popups: what was left for it is not
// taken to another browser, none starts until the next command.
TEST_F(PrivateBrowser, WorkLeftForAKilledBrowserStartsNoOther) {
  pages.add("/busy", testing::htmlPage("Busy", R"html(<p>busy</p>
    <script>setInterval(() => { alert('tick'); window.open('about:blank#' + Math.random()); }, 5);</script>)html"));
  start({"--disable-popup-blocking"});
  browser->open(pages.url("/busy"));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // dialogs and popups under way
  const pid_t pid = browser->pid();
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  EXPECT_TRUE(testing::groupGone(pid));
  EXPECT_TRUE(testing::eventually([&] { return browser->pid() == 0; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // what was left has been taken up
  EXPECT_EQ(browser->pid(), 0) << "a browser was started for work left by the killed one";
}

// Run as a child by the test below: starts a browser on the given profile, prints its process
// id and waits to be killed.
TEST(PrivateBrowserChild, StartsABrowserAndWaits) {
  const char* profile = std::getenv("VESK_TEST_BROWSER_PROFILE");
  if (!profile) GTEST_SKIP() << "only run by PrivateBrowser.EndsWithTheAgent";
  auto browser = OwnBrowser::make(profile);
  browser->list();
  std::printf("browser %d\n", static_cast<int>(browser->pid()));
  std::fflush(stdout);
  std::this_thread::sleep_for(std::chrono::seconds(60));
}

TEST_F(PrivateBrowser, EndsWithTheAgent) {
  char self[4096] = {};
  ASSERT_GT(::readlink("/proc/self/exe", self, sizeof self - 1), 0);
  testing::ChildProcess agent(self, {self, "--gtest_filter=PrivateBrowserChild.*"},
                              {"VESK_TEST_BROWSER_PROFILE=" + profile().string()});
  // The line of the browser's id, after what the test runner prints.
  const std::string line = testing::readLineStartingWith(agent.out(), "browser ");
  int chrome = 0;
  ASSERT_EQ(std::sscanf(line.c_str(), "browser %d", &chrome), 1) << line;
  ASSERT_GT(chrome, 0);

  ::kill(agent.pid(), SIGKILL);
  agent.wait();
  EXPECT_TRUE(testing::groupGone(chrome)) << "the browser outlived its agent";

  // The profile is usable by the next agent.
  pages.add("/a", testing::htmlPage("A", "<p>a</p>"));
  start();
  const std::string tab = browser->open(pages.url("/a"));
  EXPECT_EQ(tabsOf(browser->list()), std::vector<std::string>{"k:" + tab});
}

}  // namespace
}  // namespace vesk
