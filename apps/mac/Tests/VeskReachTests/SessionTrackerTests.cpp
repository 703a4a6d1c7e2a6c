// The session table: state changes per event, removal, and what is reported as time passes.

#include <gtest/gtest.h>

#include "VeskReach/Agents/SessionTracker.hpp"

namespace vesk {
namespace {

// A fixed instant that the tests count from, so no result depends on the real clock.
const WallTime start = WallTime(std::chrono::seconds(1'700'000'000));

// Builds an event with no working folder and no status; tests that need a folder set `cwd`
// afterwards. Seconds are a double and are cast to the clock's own duration.
SpoolEvent event(std::string name, std::string session = "s1", double atSeconds = 0,
                 std::optional<std::string> message = std::nullopt, AgentKind agent = AgentKind::claude) {
  return SpoolEvent{.agent = agent,
                    .at = start + std::chrono::duration_cast<Duration>(std::chrono::duration<double>(atSeconds)),
                    .event = std::move(name),
                    .session = std::move(session),
                    .cwd = std::nullopt,
                    .message = std::move(message),
                    .status = std::nullopt};
}

// All steps go to one tracker, so each starts from the state the previous step left. PreToolUse
// changes neither the waiting state nor its message. Stop drops the message, even one it brings
// itself, and a PermissionRequest without text clears the earlier "Allow rm?". Event names match
// regardless of case, as "STOP" and "sessionStart" show.
TEST(SessionTracker, EventsMoveASessionThroughItsStates) {
  struct Step {
    SpoolEvent event;
    AgentState state;
    std::optional<std::string> message;
  };
  const std::vector<Step> steps = {
      {event("SessionStart", "s1", 1), AgentState::working, std::nullopt},
      {event("Notification", "s1", 2, "May I run the tests?"), AgentState::waitingForYou, "May I run the tests?"},
      {event("PreToolUse", "s1", 3), AgentState::waitingForYou, "May I run the tests?"},
      {event("Stop", "s1", 4, "ignored"), AgentState::finished, std::nullopt},
      {event("PermissionRequest", "s1", 5, "Allow rm?"), AgentState::waitingForYou, "Allow rm?"},
      {event("PermissionRequest", "s1", 6), AgentState::waitingForYou, std::nullopt},
      {event("sessionStart", "s1", 7), AgentState::working, std::nullopt},
      {event("STOP", "s1", 8), AgentState::finished, std::nullopt},
  };
  SessionTracker tracker;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.event.event);
    const SessionTracker::Applied applied = tracker.apply(step.event);
    EXPECT_EQ(applied.id, "claude:s1");
    EXPECT_FALSE(applied.gone);
    // Stops the test here if the session is absent, before `at` would throw.
    ASSERT_EQ(tracker.sessions.size(), 1u);
    const AgentSession& session = tracker.sessions.at("claude:s1");
    EXPECT_EQ(session.state, step.state);
    EXPECT_EQ(session.message, step.message);
    EXPECT_EQ(session.at, step.event.at);
  }
}

// Ending a session that was never seen still reports its id as gone, and adds no entry. The id
// includes the agent, so two agents can both use "c1" and ending one leaves the other in the
// table.
TEST(SessionTracker, SessionEndRemovesTheSession) {
  SessionTracker tracker;
  const SessionTracker::Applied unknown = tracker.apply(event("SessionEnd", "never-seen"));
  EXPECT_EQ(unknown.id, "claude:never-seen");
  EXPECT_TRUE(unknown.gone);
  EXPECT_TRUE(tracker.sessions.empty());

  tracker.apply(event("sessionStart", "c1", 0, std::nullopt, AgentKind::cursor));
  tracker.apply(event("SessionStart", "c1", 0, std::nullopt, AgentKind::claude));
  EXPECT_TRUE(tracker.apply(event("sessionEnd", "c1", 1, std::nullopt, AgentKind::cursor)).gone);
  ASSERT_EQ(tracker.sessions.size(), 1u);
  EXPECT_TRUE(tracker.sessions.contains("claude:c1"));
}

TEST(SessionTracker, AnUnknownEventStartsAWorkingSessionAndTimesFollowTheEvents) {
  SessionTracker tracker;
  tracker.apply(event("", "s1", 100, "hello"));
  const AgentSession& session = tracker.sessions.at("claude:s1");
  // An empty event name is treated like any unknown one: the session is working and the text
  // "hello" is not kept. Without a working folder the project is empty.
  EXPECT_EQ(session, (AgentSession{.id = "claude:s1", .agent = AgentKind::claude, .project = "",
                                   .state = AgentState::working, .at = start + std::chrono::seconds(100),
                                   .message = std::nullopt}));
  tracker.apply(event("Stop", "s1", 50));  // an earlier time still becomes the session's time
  EXPECT_EQ(tracker.sessions.at("claude:s1").at, start + std::chrono::seconds(50));
}

TEST(SessionTracker, TheProjectIsTheLastFolderOfTheWorkingFolder) {
  struct Case {
    std::optional<std::string> cwd;
    std::string project;
  };
  const std::vector<Case> cases = {
      {"/Users/me/code/shop", "shop"}, {"/Users/me/code/shop/", "shop"}, {"relative/app", "app"},
      {"", "shop"},  // an empty folder leaves the project as it was
      {std::nullopt, "shop"},         {"/", "/"},
  };
  SessionTracker tracker;
  // Starts the session with the project "shop", so the rows with an empty or absent folder have
  // something to keep.
  tracker.apply([] {
    SpoolEvent e = event("SessionStart");
    e.cwd = "/x/shop";
    return e;
  }());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cwd.value_or("(none)"));
    SpoolEvent e = event("Stop");
    e.cwd = c.cwd;
    tracker.apply(e);
    EXPECT_EQ(tracker.sessions.at("claude:s1").project, c.project);
    // Resets the project so that rows do not depend on each other: "relative/app" leaves "app",
    // and the empty folder after it expects "shop".
    tracker.sessions.at("claude:s1").project = "shop";
  }
}

TEST(SessionTracker, ReportsIdleWorkingSessionsAsQuietAndLeavesOldOnesOut) {
  SessionTracker tracker;
  const WallTime now = start + std::chrono::hours(48);
  // Applies an event that is `age` old at `now`; a negative age puts it in the future.
  auto ago = [&](std::string session, std::string name, std::chrono::seconds age) {
    SpoolEvent e = event(std::move(name), std::move(session));
    e.at = now - age;
    tracker.apply(e);
  };
  // The ages sit on both sides of two limits. A working session turns quiet at exactly 1800
  // seconds, not at 1799, and a session is still reported at 86400 seconds but not at 86401.
  // Finished and waiting sessions keep their state however long they have been idle within that
  // day.
  ago("quiet", "SessionStart", std::chrono::seconds(1800));
  ago("working", "SessionStart", std::chrono::seconds(1799));
  ago("finished", "Stop", std::chrono::hours(2));
  ago("waiting", "Notification", std::chrono::hours(3));
  ago("day", "Stop", std::chrono::seconds(86400));
  ago("old", "SessionStart", std::chrono::seconds(86401));
  ago("future", "SessionStart", -std::chrono::seconds(60));

  std::vector<std::pair<std::string, AgentState>> reported;
  for (const AgentSession& s : tracker.current(now)) reported.emplace_back(s.id, s.state);
  // The order is part of the check: latest event first, so the session dated in the future leads
  // and the day-old one comes last.
  const std::vector<std::pair<std::string, AgentState>> expected = {
      {"claude:future", AgentState::working},       {"claude:working", AgentState::working},
      {"claude:quiet", AgentState::quiet},          {"claude:finished", AgentState::finished},
      {"claude:waiting", AgentState::waitingForYou}, {"claude:day", AgentState::finished},
  };
  EXPECT_EQ(reported, expected);
  EXPECT_EQ(tracker.sessions.size(), 7u) << "reporting leaves the table as it was";
  // Quiet is worked out for the report only; the stored session stays working. The session that
  // was left out as too old is also still in the table, which makes seven.
  EXPECT_EQ(tracker.sessions.at("claude:quiet").state, AgentState::working);
}

// Subtracting WallTime::min() from a time after the epoch gives an age too large for a signed tick
// count. The early session must still come out as too old, not wrap round to a recent one, and the
// late one counts as being in the future and is reported.
TEST(SessionTracker, FarOffEventTimesDoNotOverflow) {
  SessionTracker tracker;
  SpoolEvent early = event("SessionStart", "early");
  early.at = WallTime::min();
  SpoolEvent late = event("SessionStart", "late");
  late.at = WallTime::max();
  tracker.apply(early);
  tracker.apply(late);
  const std::vector<AgentSession> reported = tracker.current(start);
  ASSERT_EQ(reported.size(), 1u);
  EXPECT_EQ(reported[0].id, "claude:late");
}

}  // namespace
}  // namespace vesk
