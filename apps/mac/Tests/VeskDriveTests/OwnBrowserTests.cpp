// The private browser's command channel against a browser played by the test on the pipe.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <thread>

#include "TestSupport/Eventually.hpp"
#include "TestSupport/FakeBrowser.hpp"
#include "TestSupport/JSONFields.hpp"
#include "TestSupport/TempHome.hpp"
#include "TestSupport/TestFiles.hpp"
#include "TestSupport/VerbErrors.hpp"
#include "VeskDrive/Browser/CDPPage.hpp"
#include "VeskDrive/Browser/OwnBrowser.hpp"

namespace vesk {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::errorOf;

class OwnBrowserFake : public ::testing::Test {
 protected:
  std::shared_ptr<OwnBrowser> make(std::function<std::optional<std::string>()> binary = [] {
    return std::optional<std::string>("/opt/fake/chrome");
  }) {
    OwnBrowser::Parts parts;
    parts.clock = clock;
    parts.binary = std::move(binary);
    parts.start = [this](const std::string& program, const std::vector<std::string>& args, const fs::path& profile) {
      return fake.start(program, args, profile);
    };
    return OwnBrowser::make(profile(), std::move(parts));
  }

  fs::path profile() const { return dir.path() / "Vesk/Chrome"; }

  // Answers the commands that open a tab: its target, its session, the two that set it up and
  // the one that asks to be told of the pages it opens.
  void answerOpening(const std::string& target, const std::string& session) {
    answer(JSONValue::object({{"targetId", target}}));
    answer(JSONValue::object({{"sessionId", session}}));
    for (int step = 0; step < 4; ++step) answer(JSONValue::object());  // dialogs, focus, frames, pages opened
  }

  // Runs a call on its own thread.
  template <class F>
  auto later(F fn) {
    return std::async(std::launch::async, std::move(fn));
  }

  // The next command, answered with `result`; gives the command.
  JSONValue answer(const JSONValue& result) {
    JSONValue command = fake.nextCommand();
    fake.reply(*command["id"], result);
    return command;
  }

  testing::TempDir dir;
  std::shared_ptr<VirtualClock> clock = std::make_shared<VirtualClock>();
  testing::FakeBrowser fake;
};

TEST_F(OwnBrowserFake, WithoutChromeFailsAndMakesNoProfileFolder) {
  auto browser = make([] { return std::optional<std::string>(); });
  EXPECT_EQ(testing::errorOf([&] { browser->open("https://example.com/"); }),
            VerbError(Why::notFound, "chrome_not_installed"));
  EXPECT_FALSE(fs::exists(profile()));
  EXPECT_EQ(fake.starts(), 0);
}

TEST_F(OwnBrowserFake, FirstCommandStartsTheBrowserWithItsArguments) {
  auto browser = make();
  auto opened = later([&] { return browser->open("https://example.com/a"); });

  const JSONValue create = answer(JSONValue::object({{"targetId", "T1"}}));
  EXPECT_EQ(*create["method"], JSONValue("Target.createTarget"));
  EXPECT_EQ(*create["params"], JSONValue::object({{"url", "https://example.com/a"}}));
  EXPECT_EQ(create["sessionId"], nullptr);
  const JSONValue attach = answer(JSONValue::object({{"sessionId", "S1"}}));
  EXPECT_EQ(*attach["method"], JSONValue("Target.attachToTarget"));
  EXPECT_EQ(*attach["params"], JSONValue::object({{"targetId", "T1"}, {"flatten", true}}));
  // The tab's dialogs are followed, its focus emulated and its frames attached; a refusal of any
  // is no failure.
  const JSONValue events = answer(JSONValue::object());
  EXPECT_EQ(*events["method"], JSONValue("Page.enable"));
  EXPECT_EQ(*events["sessionId"], JSONValue("S1"));
  const JSONValue focus = fake.nextCommand();
  fake.send(JSONValue::object({{"id", *focus["id"]}, {"error", JSONValue::object({{"message", "no"}})}}));
  EXPECT_EQ(*focus["method"], JSONValue("Emulation.setFocusEmulationEnabled"));
  EXPECT_EQ(*focus["params"], JSONValue::object({{"enabled", true}}));
  EXPECT_EQ(*focus["sessionId"], JSONValue("S1"));
  // Frames of other sites are attached in sessions of their own, flat beside the tab's.
  const JSONValue frames = answer(JSONValue::object());
  EXPECT_EQ(*frames["method"], JSONValue("Target.setAutoAttach"));
  EXPECT_EQ(*(*frames["params"])["flatten"], JSONValue(true));
  EXPECT_EQ(*frames["sessionId"], JSONValue("S1"));
  const JSONValue discover = answer(JSONValue::object());
  EXPECT_EQ(*discover["method"], JSONValue("Target.setDiscoverTargets"));
  EXPECT_EQ(discover["sessionId"], nullptr);
  EXPECT_EQ(opened.get(), "T1");

  EXPECT_EQ(fake.starts(), 1);
  const auto args = fake.lastArguments();
  ASSERT_GE(args.size(), 8u);
  EXPECT_EQ(args[0], "/opt/fake/chrome");
  EXPECT_EQ(args[1], "--user-data-dir=" + profile().string());
  EXPECT_EQ(args[2], "--remote-debugging-pipe");
  EXPECT_EQ(args.back(), "about:blank");
  for (const char* arg : {"--headless=new", "--no-first-run", "--no-default-browser-check", "--window-size=1280,800",
                          "--disable-gpu", "--disable-background-networking", "--disable-component-update",
                          "--disable-sync"}) {
    EXPECT_NE(std::find(args.begin(), args.end(), arg), args.end()) << arg;
  }
  EXPECT_EQ(std::find(args.begin(), args.end(), "--no-sandbox") != args.end(), ::geteuid() == 0);
  EXPECT_EQ(testing::modeOf(profile()), 0700u);
}

TEST_F(OwnBrowserFake, CommandsCarryIdsMethodParamsAndTheSession) {
  auto browser = make();
  auto first = later([&] { return browser->call("Page.getLayoutMetrics", JSONValue::object(), "S9"); });
  const JSONValue one = answer(JSONValue::object({{"a", 1}}));
  EXPECT_EQ(first.get(), JSONValue::object({{"a", 1}}));
  EXPECT_EQ(*one["id"], JSONValue(1));
  EXPECT_EQ(*one["sessionId"], JSONValue("S9"));

  auto second = later([&] { return browser->call("Target.getTargets", JSONValue::object({{"u", "a/b"}})); });
  const JSONValue two = fake.nextCommand();
  EXPECT_EQ(*two["id"], JSONValue(2));
  EXPECT_EQ(two["sessionId"], nullptr);
  fake.send(JSONValue::object({{"id", 2}}));  // no result: an empty object
  EXPECT_EQ(second.get(), JSONValue::object());
}

TEST_F(OwnBrowserFake, ReadsSplitAndJoinedMessagesAndIgnoresEventsAndNoise) {
  auto browser = make();
  auto a = later([&] { return browser->call("A.a", JSONValue::object()); });
  const JSONValue ca = fake.nextCommand();
  auto b = later([&] { return browser->call("B.b", JSONValue::object()); });
  const JSONValue cb = fake.nextCommand();
  auto c = later([&] { return browser->call("C.c", JSONValue::object()); });
  const JSONValue cc = fake.nextCommand();
  ASSERT_EQ(*ca["id"], JSONValue(1));
  ASSERT_EQ(*cb["id"], JSONValue(2));
  ASSERT_EQ(*cc["id"], JSONValue(3));

  // An event, a frame that is not JSON, an empty frame and a reply to an unknown id change nothing.
  fake.write(std::string("{\"method\":\"Target.attachedToTarget\",\"params\":{}}") + '\0' + "not json" + '\0' +
             '\0' + "{\"id\":99,\"result\":{}}" + '\0');
  // Two replies in one write, the second one's id first.
  fake.write(std::string("{\"id\":2,\"result\":{\"b\":true}}") + '\0' + "{\"id\":1,\"result\":{\"a\":\"x\"}}" + '\0');
  EXPECT_EQ(b.get(), JSONValue::object({{"b", true}}));
  EXPECT_EQ(a.get(), JSONValue::object({{"a", "x"}}));

  // One reply split across three writes; it waits for its NUL byte.
  const std::string big = "{\"id\":3,\"result\":{\"data\":\"" + std::string(200'000, 'q') + "\"}}";
  fake.write(big.substr(0, 10));
  std::this_thread::sleep_for(20ms);
  fake.write(big.substr(10, 100'000));
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(c.wait_for(0s), std::future_status::timeout);
  fake.write(big.substr(100'010) + '\0');
  EXPECT_EQ(c.get()["data"]->asString()->size(), 200'000u);
}

TEST_F(OwnBrowserFake, ErrorRepliesFailWithTheirMessage) {
  auto browser = make();
  auto withMessage = later([&] { return browser->call("X.x", JSONValue::object()); });
  fake.send(JSONValue::object({{"id", *fake.nextCommand()["id"]},
                               {"error", JSONValue::object({{"code", -32000}, {"message", "No node with given id"}})}}));
  EXPECT_EQ(errorOf(withMessage), VerbError(Why::failed, "No node with given id"));

  for (const JSONValue& error : {JSONValue::object(), JSONValue("text"), JSONValue(nullptr)}) {
    auto refused = later([&] { return browser->call("X.x", JSONValue::object()); });
    fake.send(JSONValue::object({{"id", *fake.nextCommand()["id"]}, {"error", error}, {"result", 1}}));
    EXPECT_EQ(errorOf(refused), VerbError(Why::failed, "chrome refused")) << error.write();
  }
}

TEST_F(OwnBrowserFake, SilenceFailsAfterThirtySecondsAndALateReplyIsDropped) {
  auto browser = make();
  auto silent = later([&] { return browser->call("X.x", JSONValue::object()); });
  const JSONValue command = fake.nextCommand();
  ASSERT_TRUE(clock->waitForTimers(1));
  clock->advance(29s);
  EXPECT_EQ(silent.wait_for(50ms), std::future_status::timeout);
  clock->advance(1s);
  EXPECT_EQ(errorOf(silent), VerbError(Why::failed, "Vesk's browser did not answer"));

  fake.reply(*command["id"], JSONValue::object({{"late", true}}));
  auto next = later([&] { return browser->call("Y.y", JSONValue::object()); });
  answer(JSONValue::object({{"fresh", true}}));
  EXPECT_EQ(next.get(), JSONValue::object({{"fresh", true}}));
  EXPECT_EQ(fake.starts(), 1);
}

TEST_F(OwnBrowserFake, AnAnsweredCommandLeavesNoTimerBehind) {
  auto browser = make();
  auto call = later([&] { return browser->call("X.x", JSONValue::object()); });
  answer(JSONValue::object());
  call.get();
  EXPECT_EQ(clock->pendingTimers(), 0u);
}

TEST_F(OwnBrowserFake, ADeadBrowserFailsWaitingCommandsAndTheNextCommandStartsAnother) {
  auto browser = make();
  auto opened = later([&] { return browser->open("https://example.com/"); });
  answerOpening("T1", "S1");
  ASSERT_EQ(opened.get(), "T1");

  auto waiting = later([&] { return browser->call("X.x", JSONValue::object(), "S1"); });
  const JSONValue lost = fake.nextCommand();
  fake.die();
  EXPECT_EQ(errorOf(waiting), VerbError(Why::failed, "Vesk's browser closed"));
  EXPECT_EQ(testing::errorOf([&] { browser->page("T1"); }), VerbError(Why::notFound, "no such tab"));

  auto again = later([&] { return browser->call("Y.y", JSONValue::object()); });
  const JSONValue fresh = answer(JSONValue::object());
  again.get();
  EXPECT_EQ(fake.starts(), 2);
  EXPECT_GT(*fresh["id"]->asInt(), *lost["id"]->asInt());  // ids keep counting across starts
}

// A dead browser's process object (its pipe ends, its watcher) goes soon after its pipe closes,
// on the real clock: the answer timers of its commands, answered or failed, hold nothing of it.
TEST_F(OwnBrowserFake, ADeadBrowsersProcessIsLetGoOnceItsPipeCloses) {
  std::weak_ptr<platform::BrowserProcess> started;
  OwnBrowser::Parts parts;
  parts.binary = [] { return std::optional<std::string>("/opt/fake/chrome"); };
  parts.start = [&](const std::string& program, const std::vector<std::string>& args, const fs::path& profile) {
    auto process = fake.start(program, args, profile);
    started = process;
    return process;
  };
  auto browser = OwnBrowser::make(this->profile(), std::move(parts));
  auto answered = later([&] { return browser->call("X.x", JSONValue::object()); });
  answer(JSONValue::object());
  answered.get();
  auto waiting = later([&] { return browser->call("Y.y", JSONValue::object()); });
  fake.nextCommand();
  fake.die();
  EXPECT_EQ(errorOf(waiting), VerbError(Why::failed, "Vesk's browser closed"));
  EXPECT_TRUE(testing::eventually([&] { return started.expired(); }, 5s)) << "the dead browser is still held";
}

// Nobody but the agent sees the private browser: a tab's dialog is answered at once under its
// session, as a careful person would (an alert accepted; a confirm, a prompt and a leave-page
// question dismissed). What waits on the tab goes on, and each dialog is told once.
TEST_F(OwnBrowserFake, ATabsDialogIsAnsweredAndWhatWaitsOnTheTabGoesOn) {
  auto browser = make();
  auto opened = later([&] { return browser->open("https://example.com/a"); });
  answerOpening("T1", "S1");
  ASSERT_EQ(opened.get(), "T1");
  auto page = browser->page("T1");

  auto pressed = later([&] { return browser->call("Input.dispatchMouseEvent", JSONValue::object(), "S1"); });
  const JSONValue press = fake.nextCommand();
  const std::pair<const char*, bool> dialogs[] = {{"alert", true}, {"confirm", false}, {"prompt", false},
                                                  {"beforeunload", false}};
  for (const auto& [type, accepted] : dialogs) {
    SCOPED_TRACE(type);
    fake.send(JSONValue::object({{"method", "Page.javascriptDialogOpening"},
                                 {"sessionId", "S1"},
                                 {"params", JSONValue::object({{"type", type}, {"message", "Sure \"now\"?"}})}}));
    JSONValue answered = fake.nextCommand();
    if (answered["method"] && *answered["method"] == JSONValue("Page.bringToFront")) {
      fake.reply(*answered["id"], JSONValue::object());
      answered = fake.nextCommand();
    }
    EXPECT_EQ(*answered["method"], JSONValue("Page.handleJavaScriptDialog"));
    EXPECT_EQ(*answered["sessionId"], JSONValue("S1"));
    EXPECT_EQ(*answered["params"], JSONValue::object({{"accept", accepted}}));
    fake.reply(*answered["id"], JSONValue::object());
    fake.send(JSONValue::object({{"method", "Page.javascriptDialogClosed"},
                                 {"sessionId", "S1"},
                                 {"params", JSONValue::object({{"result", accepted}})}}));
  }
  EXPECT_EQ(pressed.wait_for(50ms), std::future_status::timeout) << "the press did not wait for its answer";
  fake.reply(*press["id"], JSONValue::object());
  EXPECT_NO_THROW(pressed.get());
  EXPECT_FALSE(page->dialogRefusal());

  std::vector<PageDialog> told;
  EXPECT_TRUE(testing::eventually([&] {
    Screen answer;
    page->tellDialogs(answer);
    EXPECT_EQ(answer.dialogsMore, 0u);
    for (PageDialog& dialog : answer.dialogs) told.push_back(std::move(dialog));
    return told.size() >= 4;
  }));
  ASSERT_EQ(told.size(), 4u);
  for (size_t i = 0; i < told.size(); ++i) {
    EXPECT_EQ(told[i], (PageDialog{dialogs[i].first, "Sure \"now\"?", dialogs[i].second}));
  }
  Screen after;
  page->tellDialogs(after);
  EXPECT_TRUE(after.dialogs.empty());
}

// A page acts on its tab in front, as a person would: the tab is brought there when another
// tab's page acted last.
TEST_F(OwnBrowserFake, APageBringsItsTabToTheFrontBeforeActing) {
  auto browser = make();
  for (const char* n : {"1", "2"}) {
    auto opened = later([&] { return browser->open("https://example.com/" + std::string(n)); });
    answerOpening(std::string("T") + n, std::string("S") + n);
    opened.get();
  }
  // A look is six commands, and one more when the tab is brought to the front first.
  const auto look = [&](const std::string& target, size_t commands) {
    auto looking = later([&] { return browser->page(target)->look(false); });
    std::vector<std::string> sent;
    for (size_t k = 0; k < commands; ++k) {
      const JSONValue command = answer(JSONValue::object());
      sent.push_back(testing::textOf(command["method"]) + " " + testing::textOf(command["sessionId"]));
    }
    looking.get();
    return std::vector<std::string>(sent.begin(), sent.begin() + 2);
  };
  EXPECT_EQ(look("T1", 7), (std::vector<std::string>{"Page.bringToFront S1", "Page.getLayoutMetrics S1"}));
  EXPECT_EQ(look("T1", 6), (std::vector<std::string>{"Page.getLayoutMetrics S1", "DOMSnapshot.captureSnapshot S1"}));
  EXPECT_EQ(look("T2", 7), (std::vector<std::string>{"Page.bringToFront S2", "Page.getLayoutMetrics S2"}));
}

// A browser that stops reading its pipe: a command larger than the pipe holds blocks in its write.
// The answer's deadline bounds the write too: the command fails then, so do the commands queued
// behind it, and the next command starts another browser.
TEST_F(OwnBrowserFake, ACommandTheBrowserDoesNotTakeFailsAtTheDeadlineAndEndsThatBrowser) {
  auto browser = make();
  auto first = later([&] { return browser->call("X.x", JSONValue::object()); });
  answer(JSONValue::object());
  first.get();

  const JSONValue text = JSONValue::object({{"text", std::string(4 << 20, 'a')}});
  auto stuck = later([&] { return browser->call("Input.insertText", text, "S1"); });
  ASSERT_TRUE(clock->waitForTimers(1));
  auto queued = later([&] { return browser->call("Y.y", JSONValue::object()); });
  ASSERT_TRUE(clock->waitForTimers(2));
  EXPECT_EQ(stuck.wait_for(100ms), std::future_status::timeout) << "the write did not block";
  clock->advance(OwnBrowser::answerTimeout);
  EXPECT_EQ(errorOf(stuck), VerbError(Why::failed, "Vesk's browser did not answer"));
  const VerbError behind = errorOf(queued);
  EXPECT_TRUE(behind == VerbError(Why::failed, "Vesk's browser did not answer") ||
              behind == VerbError(Why::failed, "Vesk's browser closed"))
      << behind.what();

  auto next = later([&] { return browser->call("Z.z", JSONValue::object()); });
  ASSERT_TRUE(testing::eventually([&] { return fake.starts() == 2; })) << "no other browser was started";
  const JSONValue command = answer(JSONValue::object({{"fresh", true}}));
  EXPECT_EQ(command["method"] ? *command["method"] : JSONValue(), JSONValue("Z.z"));
  EXPECT_EQ(next.get(), JSONValue::object({{"fresh", true}}));
  EXPECT_EQ(fake.starts(), 2);
}

TEST_F(OwnBrowserFake, AWriteToABrowserThatStoppedReadingFailsWithoutEndingTheProcess) {
  auto browser = make();
  auto first = later([&] { return browser->call("X.x", JSONValue::object()); });
  answer(JSONValue::object());
  first.get();
  // Its replies stay open, so nothing but the write itself can tell that the browser has gone.
  fake.stopReading();
  auto second = later([&] { return browser->call("Y.y", JSONValue::object()); });
  ASSERT_EQ(second.wait_for(10s), std::future_status::ready) << "the write to a closed pipe did not fail";
  EXPECT_EQ(errorOf(second), VerbError(Why::failed, "Vesk's browser closed"));
  EXPECT_EQ(fake.starts(), 1);  // the failure came from that browser's pipe, not a new browser
  // A SIGPIPE let through would have ended this test's process before it got here.
}

TEST_F(OwnBrowserFake, ConcurrentFirstCommandsStartOneBrowser) {
  auto browser = make();
  std::vector<std::future<JSONValue>> calls;
  for (int i = 0; i < 8; ++i) calls.push_back(later([&] { return browser->call("X.x", JSONValue::object()); }));
  for (int i = 0; i < 8; ++i) answer(JSONValue::object());
  for (auto& call : calls) call.get();
  EXPECT_EQ(fake.starts(), 1);
}

TEST_F(OwnBrowserFake, OpeningFailsWithoutATargetOrASession) {
  auto browser = make();
  auto noTab = later([&] { return browser->open("https://example.com/"); });
  answer(JSONValue::object({{"targetId", 5}}));
  EXPECT_EQ(errorOf(noTab), VerbError(Why::failed, "no tab"));

  auto noSession = later([&] { return browser->open("https://example.com/"); });
  answer(JSONValue::object({{"targetId", "T2"}}));
  answer(JSONValue::object());
  EXPECT_EQ(errorOf(noSession), VerbError(Why::failed, "no session"));
  EXPECT_EQ(testing::errorOf([&] { browser->page("T2"); }), VerbError(Why::notFound, "no such tab"));
}

TEST_F(OwnBrowserFake, ListShowsPagesButBlankOnes) {
  auto browser = make();
  auto listed = later([&] { return browser->list(); });
  const JSONValue command = answer(JSONValue::object({{"targetInfos", JSONValue::array({
      JSONValue::object({{"targetId", "B"}, {"type", "page"}, {"url", "about:blank"}, {"title", "about:blank"}}),
      JSONValue::object({{"targetId", "P"}, {"type", "page"}, {"url", "https://a.example/"}, {"title", "A"}}),
      JSONValue::object({{"targetId", "W"}, {"type", "service_worker"}, {"url", "https://a.example/sw.js"}}),
      JSONValue::object({{"type", "page"}}),
      JSONValue::object({{"targetId", "N"}, {"url", "https://n.example/"}}),
      JSONValue::object({{"targetId", "Q"}, {"type", "page"}, {"url", 7}, {"title", false}}),
      JSONValue::object({{"targetId", "C"}, {"type", "page"}, {"url", "https://u:pw@c.example/x"}, {"title", "C"}}),
  })}}));
  EXPECT_EQ(*command["method"], JSONValue("Target.getTargets"));
  EXPECT_EQ(listed.get(), JSONValue::object({{"tabs", JSONValue::array({
      JSONValue::object({{"tab", "k:P"}, {"url", "https://a.example/"}, {"title", "A"}}),
      JSONValue::object({{"tab", "k:"}, {"url", ""}, {"title", ""}}),
      JSONValue::object({{"tab", "k:Q"}, {"url", 7}, {"title", false}}),
      JSONValue::object({{"tab", "k:C"}, {"url", "https://c.example/x"}, {"title", "C"}}),
  })}}));
}

// A page that a tab opens is attached as a tab, so that its dialogs are answered; a page the
// browser made for a tab of its own (no opener) or another kind of target is left alone.
TEST_F(OwnBrowserFake, APageThatATabOpensIsAttached) {
  auto browser = make();
  auto opened = later([&] { return browser->open("https://example.com/"); });
  answerOpening("T1", "S1");
  opened.get();
  const auto created = [&](const char* target, const char* type, const char* opener) {
    JSONValue info = JSONValue::object({{"targetId", target}, {"type", type}});
    if (opener) info.asObject()->set("openerId", JSONValue(opener));
    fake.send(JSONValue::object({{"method", "Target.targetCreated"},
                                 {"params", JSONValue::object({{"targetInfo", info}})}}));
  };
  created("T2", "page", nullptr);
  created("W", "worker", "T1");
  created("P", "page", "T1");
  const JSONValue attach = answer(JSONValue::object({{"sessionId", "SP"}}));
  EXPECT_EQ(*attach["method"], JSONValue("Target.attachToTarget"));
  EXPECT_EQ(*attach["params"], JSONValue::object({{"targetId", "P"}, {"flatten", true}}));
  EXPECT_EQ(*answer(JSONValue::object())["method"], JSONValue("Page.enable"));
  answer(JSONValue::object());  // focus
  answer(JSONValue::object());  // frames
  EXPECT_TRUE(testing::eventually([&] {
    try {
      return browser->page("P") != nullptr;
    } catch (const VerbError&) {
      return false;
    }
  }));
  EXPECT_EQ(testing::errorOf([&] { browser->page("T2"); }), VerbError(Why::notFound, "no such tab"));
}

// The events of a played browser, one message each.
JSONValue created(const char* target, const char* opener) {
  return JSONValue::object({{"method", "Target.targetCreated"},
                            {"params", JSONValue::object({{"targetInfo", JSONValue::object({{"targetId", target},
                                                                                           {"type", "page"},
                                                                                           {"openerId", opener}})}})}});
}
JSONValue detached(const char* session) {
  return JSONValue::object(
      {{"method", "Target.detachedFromTarget"}, {"params", JSONValue::object({{"sessionId", session}})}});
}
JSONValue destroyed(const char* target) {
  return JSONValue::object(
      {{"method", "Target.targetDestroyed"}, {"params", JSONValue::object({{"targetId", target}})}});
}
JSONValue frameAttached(const char* under, const char* target, const char* session) {
  return JSONValue::object(
      {{"method", "Target.attachedToTarget"},
       {"sessionId", under},
       {"params", JSONValue::object({{"sessionId", session},
                                     {"targetInfo", JSONValue::object({{"targetId", target}, {"type", "iframe"}})}})}});
}

// Pages that a tab opens are let go with their sessions, frames and openers when they close or
// detach: also one that closes as its attach is answered, one that closes before it is attached,
// and a page that a popup opened. The tab that opened them is kept.
TEST_F(OwnBrowserFake, PopupsThatCloseOrDetachAreLetGo) {
  auto browser = make();
  auto opened = later([&] { return browser->open("https://example.com/"); });
  answerOpening("T1", "S1");
  opened.get();
  const OwnBrowser::Held alone{1, 1, 0, 0};
  ASSERT_EQ(browser->held(), alone);
  const auto attachAndPrepare = [&](const char* session) {
    EXPECT_EQ(*answer(JSONValue::object({{"sessionId", session}}))["method"], JSONValue("Target.attachToTarget"));
    for (int step = 0; step < 3; ++step) answer(JSONValue::object());  // dialogs, focus, frames
  };

  // Opened, attached with a frame of another site inside, then closed: detached, then destroyed.
  fake.send(created("P1", "T1"));
  attachAndPrepare("SP1");
  fake.send(frameAttached("SP1", "F1", "SF1"));
  answer(JSONValue::object());  // the frame's own frames attached
  EXPECT_TRUE(testing::eventually([&] { return browser->held() == OwnBrowser::Held{2, 2, 1, 1}; }));
  fake.send(detached("SF1"));
  fake.send(detached("SP1"));
  fake.send(destroyed("P1"));
  EXPECT_TRUE(testing::eventually([&] { return browser->held() == alone; }));

  // Closed in the same breath as its attach is answered: nothing of it is kept.
  fake.send(created("P2", "T1"));
  const JSONValue attach = fake.nextCommand();
  fake.write(JSONValue::object({{"id", *attach["id"]}, {"result", JSONValue::object({{"sessionId", "SP2"}})}})
                 .write() + std::string(1, '\0') + detached("SP2").write() + std::string(1, '\0') +
             destroyed("P2").write() + std::string(1, '\0'));
  // Closed before it was attached; and a popup's popup, both closed.
  fake.send(created("P3", "T1"));
  fake.send(destroyed("P3"));
  fake.send(created("P4", "T1"));
  fake.send(created("P5", "P4"));
  fake.send(destroyed("P5"));
  fake.send(destroyed("P4"));
  EXPECT_TRUE(testing::eventually([&] { return browser->held() == alone; })) << browser->held().openers;
  EXPECT_EQ(testing::errorOf([&] { browser->page("P1"); }), VerbError(Why::notFound, "no such tab"));
  EXPECT_NO_THROW(browser->page("T1"));
}

// Work left for a browser that ended (a dialog's answer, a popup's attach, a frame's attach)
// fails with it and never starts another browser.
TEST_F(OwnBrowserFake, WorkLeftForABrowserThatEndedStartsNoOther) {
  auto browser = make();
  for (int round = 1; round <= 10; ++round) {
    SCOPED_TRACE(round);
    auto opened = later([&] { return browser->open("https://example.com/"); });
    answerOpening("T1", "S1");
    opened.get();
    fake.send(JSONValue::object({{"method", "Page.javascriptDialogOpening"},
                                 {"sessionId", "S1"},
                                 {"params", JSONValue::object({{"type", "alert"}, {"message", "Bye"}})}}));
    fake.send(created("P", "T1"));
    fake.send(frameAttached("S1", "F", "SF"));
    fake.die();
    ASSERT_TRUE(testing::eventually([&] { return browser->held() == OwnBrowser::Held{}; }));  // its end seen
    std::this_thread::sleep_for(100ms);  // the workers have taken up what was left by now
    EXPECT_EQ(fake.starts(), round);
  }
}

TEST_F(OwnBrowserFake, ClosingForgetsTheTabOnlyWhenTheBrowserClosedIt) {
  auto browser = make();
  auto opened = later([&] { return browser->open("https://example.com/"); });
  answerOpening("T1", "S1");
  opened.get();
  auto page = browser->page("T1");
  EXPECT_EQ(browser->page("T1"), page);

  auto refused = later([&] { browser->close("T1"); });
  fake.send(JSONValue::object({{"id", *fake.nextCommand()["id"]}, {"error", JSONValue::object({{"message", "no"}})}}));
  EXPECT_EQ(errorOf(refused), VerbError(Why::failed, "no"));
  EXPECT_EQ(browser->page("T1"), page);

  auto closed = later([&] { browser->close("T1"); });
  const JSONValue command = answer(JSONValue::object());
  closed.get();
  EXPECT_EQ(*command["params"], JSONValue::object({{"targetId", "T1"}}));
  EXPECT_EQ(testing::errorOf([&] { browser->page("T1"); }), VerbError(Why::notFound, "no such tab"));
}

TEST_F(OwnBrowserFake, AProgramThatCannotRunDidNotStart) {
  OwnBrowser::Parts parts;
  parts.clock = clock;
  parts.binary = [this] { return (dir.path() / "no-such-chrome").string(); };
  auto browser = OwnBrowser::make(profile(), std::move(parts));
  EXPECT_EQ(testing::errorOf([&] { browser->call("X.x", JSONValue::object()); }),
            VerbError(Why::failed, "chrome did not start"));
  EXPECT_EQ(browser->pid(), 0);
}

TEST_F(OwnBrowserFake, PipesThatCannotBeMadeFailWithPipe) {
  OwnBrowser::Parts parts;
  parts.clock = clock;
  parts.binary = [] { return std::string("/opt/fake/chrome"); };
  parts.start = [](const std::string&, const std::vector<std::string>&, const fs::path&)
      -> std::shared_ptr<platform::BrowserProcess> {
    throw platform::BrowserProcess::StartError(platform::BrowserProcess::StartError::Step::pipe, "EMFILE");
  };
  auto browser = OwnBrowser::make(profile(), std::move(parts));
  EXPECT_EQ(testing::errorOf([&] { browser->call("X.x", JSONValue::object()); }), VerbError(Why::failed, "pipe"));
}

}  // namespace
}  // namespace vesk
