// app.look and app.act as the agent runs them, on the in-memory desktop: the answers, the
// summaries, the order of the argument checks, the stale-look test and the journal.
#include "VeskDriveTests/AppDriverHarness.hpp"
#include "VeskDriveTests/DriveTesting.hpp"

namespace vesk::testing {
namespace {

// Puts the verbs on top of the base fixture's driver and settings, so a test can ask through the
// bench and then inspect the same desktop, fields and log that the driver worked on.
class DriveAppVerbs : public AppDriverTest {
 protected:
  // The base fixture is built first, so its settings and driver exist when the bench takes them.
  // The apps switch is turned on for each test here.
  DriveAppVerbs() : bench(Drive::Parts{.settings = settings, .apps = driver}) {
    settings->setOn(DriveSwitch::apps, true);
  }

  // Runs an ask while the virtual clock moves on by itself.
  Done run(const std::string& verb, JSONValue args) {
    auto [future, waited] = timed(*clock, [&] { return bench.run(verb, args); });
    return future.get();
  }

  VerbBench bench;
};

// The app is asked for by bundle identifier, and then in lower case, yet the answer and the
// summary both give the name "Notes".
TEST_F(DriveAppVerbs, LookAnswersTheScreenAndIsNamedForTheAppNotTheArgument) {
  const Done done = run("app.look", JSONValue::object({{"app", "com.apple.Notes"}}));
  ASSERT_TRUE(done.ok) << done.toJSON().write();
  EXPECT_EQ(textOf((*done.result)["app"]), "Notes");
  EXPECT_EQ(textOf((*done.result)["title"]), "Groceries");
  EXPECT_FALSE(bench.lastEntry()) << "app.look is quiet";
  // A quiet verb leaves no journal entry to read, so the summary is taken from the call itself.
  auto [summary, waited] = timed(*clock, [&] { return bench.call("app.look", JSONValue::object({{"app", "notes"}})); });
  EXPECT_EQ(summary.get().summary, "Looked at Notes");

  EXPECT_EQ(refusalOf(run("app.look", JSONValue::object({{"app", "Nothing"}}))),
            VerbError(Why::notFound, "app not running"));
  // An empty name is refused as a missing argument, not looked up and reported as not running.
  EXPECT_EQ(refusalOf(run("app.look", JSONValue::object({{"app", ""}}))), VerbError(Why::failed, "missing app"));
}

TEST_F(DriveAppVerbs, ActTypesWhenTheLookIsFreshAndIsJournaledWithoutItsScreen) {
  const Screen seen = look();
  const JSONValue args = JSONValue::object({{"app", "Notes"},
                                            {"look", seen.lookID()},
                                            {"target", idOf(seen, "Subject")},
                                            {"action", JSONValue::object({{"kind", "type"}, {"text", " and eggs"}})}});
  const Done done = run("app.act", args);
  ASSERT_TRUE(done.ok) << done.toJSON().write();
  // Only " and eggs" was sent, so typing adds to the "milk" already in the field instead of
  // replacing it.
  EXPECT_EQ(field->text("AXValue"), "milk and eggs");
  const auto entry = bench.lastEntry();
  ASSERT_TRUE(entry);
  EXPECT_TRUE(entry->ok);
  EXPECT_EQ(entry->summary, "Typed in Notes");
  ASSERT_TRUE(entry->answer);
  EXPECT_EQ(entry->answer->result, JSONValue::object()) << "the journal keeps no screen";
  EXPECT_EQ(logLines().size(), 1u);
}

TEST_F(DriveAppVerbs, AStaleLookActsOnNothingAndLogsNothing) {
  const Screen seen = look();
  JSONValue args = JSONValue::object({{"app", "Notes"},
                                      {"look", "l0000000000000000"},
                                      {"target", idOf(seen, "Send")},
                                      {"action", JSONValue::object({{"kind", "press"}})}});
  // The look id has the form of a real one but does not match the current screen. The refusal must
  // come before the driver acts: no press, no posted event and no log line.
  EXPECT_EQ(refusalOf(run("app.act", args)), VerbError(Why::locked, "stale_look"));
  EXPECT_EQ(send->performed("AXPress"), 0);
  EXPECT_TRUE(desktop->posted().empty());
  EXPECT_TRUE(logLines().empty());
  const auto entry = bench.lastEntry();
  ASSERT_TRUE(entry);
  // The refused ask is still journaled, as a failure, although the act log stays empty.
  EXPECT_FALSE(entry->ok);

  // A look given as a number is not a look id: nothing is compared and the press goes ahead.
  args.asObject()->set("look", JSONValue(12));
  EXPECT_TRUE(run("app.act", args).ok);
  // The other arguments are unchanged, so the look alone decided the outcome; a count of exactly 1
  // also shows that the refused ask never pressed.
  EXPECT_EQ(send->performed("AXPress"), 1);
}

TEST_F(DriveAppVerbs, ActChecksItsArgumentsInOrder) {
  // Each case gets one step further than the last. The first lacks everything yet names the
  // action, and the second also lacks an app but is refused for its unknown kind, so the action is
  // read in full before the app.
  const std::pair<JSONValue, VerbError> cases[] = {
      {JSONValue::object(), VerbError(Why::failed, "missing action")},
      {JSONValue::object({{"action", JSONValue::object({{"kind", "fly"}})}}), VerbError(Why::failed, "bad action")},
      {JSONValue::object({{"action", JSONValue::object({{"kind", "press"}})}}), VerbError(Why::failed, "missing app")},
      {JSONValue::object({{"app", "Notes"}, {"action", JSONValue::object({{"kind", "press"}})}, {"target", 5}}),
       VerbError(Why::failed, "bad target")},
  };
  for (const auto& [args, error] : cases) EXPECT_EQ(refusalOf(run("app.act", args)), error) << args.write();
  EXPECT_TRUE(desktop->posted().empty());
}

TEST_F(DriveAppVerbs, TheDriversRefusalReachesTheServiceUnchanged) {
  // The list is changed after the bench was built, so it has to be read at the time of the ask. It
  // holds the bundle identifier while the ask says "Notes", so the match is made on the app that
  // was found, not on the argument's text.
  settings->setNeverApps({"com.apple.Notes"});
  const JSONValue args = JSONValue::object({{"app", "Notes"}, {"action", JSONValue::object({{"kind", "press"}})}});
  EXPECT_EQ(refusalOf(run("app.act", args)), VerbError(Why::locked, "never_list"));
}

}  // namespace
}  // namespace vesk::testing
