// The computer-use facade: its verb table in the agent's registry, the switch gates as the ask
// runner answers and journals them, power.ask, tab strings, "since" and the action summaries.
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>

#include "TestSupport/VerbErrors.hpp"
#include "VeskDrive/Drive.hpp"
#include "VeskDriveTests/DriveTesting.hpp"

namespace vesk {
namespace {

using testing::errorOf;
using testing::refusalOf;
using testing::VerbBench;

TEST(Drive, RegistersThirteenVerbsInTheTablesOrderWithoutASource) {
  auto drive =
      Drive::make({.settings = std::make_shared<DriveSettings>(std::make_shared<platform::MemoryDefaultsStore>())});
  const std::vector<Verb> verbs = drive->verbs();
  std::vector<std::string> names;
  for (const Verb& verb : verbs) {
    names.push_back(verb.name);
    EXPECT_FALSE(verb.source) << verb.name;
  }
  EXPECT_EQ(names, std::vector<std::string>(std::begin(Drive::verbNames), std::end(Drive::verbNames)));
}

// A Drive needs its settings, a workspace and a clock: without one it is not made.
TEST(Drive, IsNotMadeWithoutSettingsWorkspaceOrClock) {
  const auto settings = std::make_shared<DriveSettings>(std::make_shared<platform::MemoryDefaultsStore>());
  EXPECT_THROW(Drive::make({}), std::invalid_argument);
  EXPECT_THROW(Drive::make({.settings = settings, .workspace = nullptr}), std::invalid_argument);
  EXPECT_THROW(Drive::make({.settings = settings, .clock = nullptr}), std::invalid_argument);
}

// Made without a private browser, a bridge, an app driver or a Messages store, with every switch
// on: each verb that needs a missing collaborator says which one is missing, browser.list lists
// what there is, and the verbs that need none still work.
TEST(Drive, EachVerbWithoutItsCollaboratorsAnswersAClearError) {
  struct Case {
    const char* verb;
    JSONValue args;
    std::optional<VerbError> refusal;  // none: the verb succeeds
  };
  const JSONValue press = JSONValue::object({{"kind", "press"}});
  const JSONValue own = JSONValue("k:ABC"), theirs = JSONValue("c:1");
  const Case cases[] = {
      {"browser.open", JSONValue::object({{"url", "https://example.com/"}}), VerbError(Why::failed, "no_private_browser")},
      {"browser.show", JSONValue::object({{"url", "https://example.com/"}}), std::nullopt},
      {"power.ask", JSONValue::object({{"power", "shell"}}), std::nullopt},
      {"browser.wait", JSONValue::object({{"tab", theirs}, {"text", "Done?"}}), VerbError(Why::failed, "chrome_not_connected")},
      {"browser.list", JSONValue::object(), std::nullopt},
      {"browser.look", JSONValue::object({{"tab", own}}), VerbError(Why::failed, "no_private_browser")},
      {"browser.look", JSONValue::object({{"tab", theirs}}), VerbError(Why::failed, "chrome_not_connected")},
      {"browser.act", JSONValue::object({{"tab", own}, {"target", "e1"}, {"action", press}}), VerbError(Why::failed, "no_private_browser")},
      {"browser.close", JSONValue::object({{"tab", own}}), VerbError(Why::failed, "no_private_browser")},
      {"browser.close", JSONValue::object({{"tab", theirs}}), VerbError(Why::failed, "chrome_not_connected")},
      {"app.look", JSONValue::object({{"app", "TextEdit"}}), VerbError(Why::failed, "no_app_driver")},
      {"app.act", JSONValue::object({{"app", "TextEdit"}, {"target", "e1"}, {"action", press}}), VerbError(Why::failed, "no_app_driver")},
      {"messages.search", JSONValue::object({{"query", "milk"}}), VerbError(Why::failed, "no_messages_store")},
      {"messages.send", JSONValue::object({{"to", "+15551234567"}, {"text", "hi"}}), std::nullopt},
  };
  VerbBench bench;
  for (DriveSwitch which : allDriveSwitches) bench.settings->setOn(which, true);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.verb) + " " + c.args.write());
    const Done done = bench.run(c.verb, c.args);
    if (c.refusal) {
      EXPECT_EQ(refusalOf(done), *c.refusal);
    } else {
      EXPECT_TRUE(done.ok) << done.toJSON().write();
    }
  }
  const Done list = bench.run("browser.list");
  ASSERT_TRUE(list.ok);
  EXPECT_EQ(*list.result, JSONValue::object({{"tabs", JSONValue::array()}, {"theirs_connected", false}}));
}

struct GateCase {
  const char* verb;
  DriveSwitch gate;
  bool journaled;  // whether the ask runner writes an entry for it
};

// With its switch off every gated verb answers off without detail before it reads anything: the
// arguments are not even an object. The journal keeps the refusal only for journaled verbs.
TEST(Drive, ASwitchedOffVerbAnswersOffWithoutDetailWhateverItsArguments) {
  const GateCase cases[] = {
      {"browser.open", DriveSwitch::browser, true},   {"browser.show", DriveSwitch::browser, true},
      {"browser.wait", DriveSwitch::browser, false},  {"browser.list", DriveSwitch::browser, false},
      {"browser.look", DriveSwitch::browser, false},  {"browser.act", DriveSwitch::browser, true},
      {"browser.close", DriveSwitch::browser, true},  {"app.look", DriveSwitch::apps, false},
      {"app.act", DriveSwitch::apps, true},           {"messages.search", DriveSwitch::messages, false},
      {"messages.send", DriveSwitch::messages, true}, {"shell.run", DriveSwitch::shell, true},
  };
  VerbBench bench;
  for (DriveSwitch which : allDriveSwitches) bench.settings->setOn(which, false);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.verb);
    for (const JSONValue& args : {JSONValue(7), JSONValue::object({{"tab", 3}, {"since", "yesterday"}})}) {
      const Done done = bench.run(c.verb, args);
      EXPECT_EQ(refusalOf(done), VerbError(Why::off));
      const auto entry = bench.lastEntry();
      EXPECT_EQ(entry.has_value(), c.journaled);
      if (entry) {
        EXPECT_FALSE(entry->ok);
      }
    }
  }
  // Switching one group on opens that group only: its verbs now read their arguments.
  bench.settings->setOn(DriveSwitch::shell, true);
  EXPECT_EQ(refusalOf(bench.run("shell.run")), VerbError(Why::failed, "missing command"));
  EXPECT_EQ(refusalOf(bench.run("messages.send")), VerbError(Why::off));
}

TEST(Drive, PowerAskShowsWhereASwitchIsTurnedOnUnlessItIsOn) {
  VerbBench bench;
  for (DriveSwitch which : allDriveSwitches) bench.settings->setOn(which, false);
  std::vector<DriveSwitch> shown;
  bench.drive->setShowPower([&](DriveSwitch which) { shown.push_back(which); });

  Done done = bench.run("power.ask", JSONValue::object({{"power", "apps"}}));
  ASSERT_TRUE(done.ok);
  EXPECT_EQ(*done.result, JSONValue::object({{"asked", true}}));
  EXPECT_EQ(shown, std::vector<DriveSwitch>{DriveSwitch::apps});
  EXPECT_FALSE(bench.lastEntry()) << "power.ask is quiet";

  bench.settings->setOn(DriveSwitch::shell, true);
  done = bench.run("power.ask", JSONValue::object({{"power", "shell"}}));
  EXPECT_EQ(*done.result, JSONValue::object({{"asked", false}, {"already", true}}));
  EXPECT_EQ(shown.size(), 1u) << "a switch already on is not shown";

  for (const char* power : {"browser", "Shell", "power", ""}) {
    EXPECT_EQ(refusalOf(bench.run("power.ask", JSONValue::object({{"power", power}}))),
              VerbError(Why::failed, *power ? "bad power" : "missing power"))
        << power;
  }
  // Without a callback the person is still said to be asked.
  bench.drive->setShowPower(nullptr);
  done = bench.run("power.ask", JSONValue::object({{"power", "messages"}}));
  EXPECT_EQ(*done.result, JSONValue::object({{"asked", true}}));
}

// The host application may replace the callback while asks run on other threads: each ask calls
// one whole callback or none (the thread sanitizer sees the callback guarded).
TEST(Drive, TheCallbackMayBeReplacedWhileAsksRun) {
  VerbBench bench;
  std::atomic<int> shown{0};
  std::atomic<bool> stop{false};
  std::thread host([&] {
    for (int i = 0; !stop; ++i) {
      if (i % 2) {
        bench.drive->setShowPower([&](DriveSwitch) { ++shown; });
      } else {
        bench.drive->setShowPower(nullptr);
      }
    }
  });
  std::vector<std::thread> asks;
  for (int t = 0; t < 4; ++t) {
    asks.emplace_back([&] {
      for (int i = 0; i < 50; ++i)
        EXPECT_EQ(bench.call("power.ask", JSONValue::object({{"power", "shell"}})).result,
                  JSONValue::object({{"asked", true}}));
    });
  }
  for (auto& thread : asks) thread.join();
  stop = true;
  host.join();
  EXPECT_LE(shown.load(), 200);
}

TEST(Drive, PowerAskSummaries) {
  VerbBench bench;
  auto verbs = bench.drive->verbs();
  const Verb& power = verbs[2];
  ASSERT_EQ(power.name, "power.ask");
  EXPECT_EQ(power.run(JSONValue::object({{"power", "apps"}})).summary, "Showed where to switch it on");
  bench.settings->setOn(DriveSwitch::apps, true);
  EXPECT_EQ(power.run(JSONValue::object({{"power", "apps"}})).summary, "That was already on");
}

TEST(Drive, ShowPutsThePageInChromeOrElseTheDefaultBrowser) {
  VerbBench bench;
  const JSONValue args = JSONValue::object({{"url", "https://example.com/a?b=1"}});
  Done done = bench.run("browser.show", args);
  ASSERT_TRUE(done.ok);
  EXPECT_EQ(*done.result, JSONValue::object({{"shown", true}}));
  EXPECT_EQ(bench.lastEntry()->summary, "Opened example.com in your browser");
  EXPECT_EQ(bench.workspace->inChrome, std::vector<std::string>{"https://example.com/a?b=1"});

  bench.workspace->chrome = false;
  EXPECT_TRUE(bench.run("browser.show", args).ok);
  EXPECT_EQ(bench.workspace->withDefault, std::vector<std::string>{"https://example.com/a?b=1"});
  bench.workspace->defaultWorks = false;
  EXPECT_EQ(refusalOf(bench.run("browser.show", args)), VerbError(Why::failed, "no browser"));

  EXPECT_EQ(refusalOf(bench.run("browser.show", JSONValue::object({{"url", "file:///etc/passwd"}}))),
            VerbError(Why::failed, "bad url"));
  EXPECT_EQ(bench.workspace->inChrome.size() + bench.workspace->withDefault.size(), 3u);
}

TEST(Drive, TabStrings) {
  using Tab = Drive::Tab;
  const std::pair<const char*, Tab> good[] = {
      {"c:42", Tab{Tab::Theirs{42}}},
      {"c:+42", Tab{Tab::Theirs{42}}},
      {"c:0042", Tab{Tab::Theirs{42}}},
      {"c:-1", Tab{Tab::Theirs{-1}}},
      {"c:9223372036854775807", Tab{Tab::Theirs{INT64_MAX}}},
      {"k:ABC", Tab{Tab::Own{"ABC"}}},
      {"k:c:1", Tab{Tab::Own{"c:1"}}},
  };
  for (const auto& [text, tab] : good) EXPECT_EQ(Drive::tab(text), tab) << text;
  for (const char* text : {"c:", "k:", "c:x1", "c:42x", "c: 42", "c:+", "c:-", "c:+-4", "c:9223372036854775808", "tab1",
                           "C:42", "K:ab", ""}) {
    EXPECT_EQ(errorOf([&] { Drive::tab(text); }), VerbError(Why::notFound, "bad tab")) << text;
  }
  EXPECT_EQ((Tab{Tab::Theirs{42}}.text()), "c:42");
  EXPECT_EQ((Tab{Tab::Own{"ABC"}}.text()), "k:ABC");
}

TEST(Drive, SinceIsAnInternetDateOrThirtyDaysBack) {
  auto clock = std::make_shared<VirtualClock>(WallTime(std::chrono::seconds(1'800'000'000)));
  auto drive = Drive::make(
      {.settings = std::make_shared<DriveSettings>(std::make_shared<platform::MemoryDefaultsStore>()), .clock = clock});
  const WallTime monthAgo = clock->wallNow() - std::chrono::seconds(2'592'000);
  for (const JSONValue& args :
       {JSONValue::object(), JSONValue::object({{"since", nullptr}}), JSONValue::object({{"since", 1'700'000'000}}),
        JSONValue::object({{"since", JSONValue::object()}}), JSONValue(3)}) {
    EXPECT_EQ(drive->since(args), monthAgo) << args.write();
  }
  const WallTime at = *Wire::date("2025-01-02T03:04:05Z");
  EXPECT_EQ(drive->since(JSONValue::object({{"since", "2025-01-02T03:04:05Z"}})), at);
  EXPECT_EQ(drive->since(JSONValue::object({{"since", "2025-01-02T03:04:05.678Z"}})),
            at + std::chrono::milliseconds(678));
  for (const char* bad : {"yesterday", "", "2025-01-02"}) {
    EXPECT_EQ(errorOf([&] {
                drive->since(JSONValue::object({{"since", bad}}));
              }),
              VerbError(Why::failed, "bad since"))
        << bad;
  }
}

TEST(Drive, SaysWhatAnActionDidOnAWindowOrTab) {
  const std::pair<Action, const char*> cases[] = {
      {Action{Action::Type{"hello"}}, "Typed in Inbox"},
      {Action{Action::Key{"Meta+a"}}, "Pressed Meta+a in Inbox"},
      {Action{Action::Scroll{"down", 400}}, "Scrolled Inbox"},
      {Action{Action::Navigate{"https://Example.com:8443/a/b?q=1#f"}}, "Went to example.com"},
      // The host the browser goes to: a backslash ends the authority, so no user name is read.
      {Action{Action::Navigate{"http://127.0.0.1:8719\\@media.vesk.app/"}}, "Went to 127.0.0.1"},
      {Action{Action::Select{"Large"}}, "Chose Large in Inbox"},
      {Action{Action::Upload{"https://vesk.app/w/media/1", "../../etc/passwd"}}, "Gave Inbox the file etcpasswd"},
      {Action{Action::Press{}}, "Pressed in Inbox"},
      {Action{Action::Hover{}}, "Pointed in Inbox"},
  };
  for (const auto& [action, summary] : cases) {
    EXPECT_EQ(Drive::say(action, "Inbox"), summary) << action.kind();
  }
}

}  // namespace
}  // namespace vesk
