// messages.search on a Messages database made by the test, messages.send through the script
// engine, and shell.run under the real sandbox, as the agent runs them.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <future>

#include "TestSupport/ChatDatabase.hpp"
#include "VeskDrive/Messages/MessagesStore.hpp"
#include "VeskDriveTests/DriveTesting.hpp"
#include "VeskDriveTests/ShellTesting.hpp"

namespace vesk::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// --- Messages ---

// A Messages folder with 210 messages from the last hours, one from 40 days ago and one with a
// word to find.
class DriveMessagesVerbs : public ::testing::Test {
 protected:
  // The bench and its MessagesStore are members, so they are built before this body creates the
  // folder and the database. The store is given only a path at that point and meets the finished
  // database when a search runs.
  DriveMessagesVerbs() {
    fs::create_directories(folder);
    ChatDatabase db(folder);
    const int64_t bob = db.addHandle("+15551234567");
    const int64_t chat = db.addChat("+15551234567");
    const WallTime now = Clock::system()->wallNow();
    // One transaction around all the inserts spares SQLite a separate commit for each of the 212
    // messages.
    db.exec("BEGIN");
    // There are 210 notes so that more messages exist than the largest limit of 200; with fewer,
    // the upper bound could not be told from running out of messages.
    for (int i = 0; i < 210; ++i) {
      // A higher number means an older note: m0 is 10 minutes old and m209 is 219 minutes old. The
      // lunch message, 5 minutes old, is therefore the newest of all.
      db.add({.guid = "m" + std::to_string(i),
              .text = "note " + std::to_string(i),
              .date = ChatDatabase::nanoseconds(now - std::chrono::minutes(10 + i)),
              .handle = bob,
              .chats = {chat}});
    }
    db.add({.guid = "old",
            .text = "from long ago",
            .date = ChatDatabase::nanoseconds(now - 40 * 24h),
            .handle = bob,
            .chats = {chat}});
    db.add({.guid = "lunch",
            .text = "Lunch at noon?",
            .date = ChatDatabase::nanoseconds(now - 5min),
            .handle = bob,
            .chats = {chat}});
    db.exec("COMMIT");
    // The messages switch is off in a fresh store, so it is turned on for the whole fixture.
    bench.settings->setOn(DriveSwitch::messages, true);
  }

  // The ids of the messages a search answered, in order.
  std::vector<std::string> found(JSONValue args) {
    const Done done = bench.run("messages.search", std::move(args));
    EXPECT_TRUE(done.ok) << done.toJSON().write();
    std::vector<std::string> ids;
    // A refused search has no result to read, so the failure is recorded above and an empty list
    // is returned instead of following a missing value.
    if (!done.ok) return ids;
    for (const JSONValue& message : *(*done.result)["messages"]->asArray()) ids.push_back(textOf(message["id"]));
    return ids;
  }

  // The order of these members matters: the folder path is built from root, and the bench is built
  // from the folder path.
  TempDir root;
  fs::path folder = root.path() / "Library" / "Messages";
  VerbBench bench{Drive::Parts{.messages = std::make_shared<MessagesStore>(folder)}};
};

TEST_F(DriveMessagesVerbs, TheLimitIsCutToAWholeNumberAndHeldToOneToTwoHundred) {
  // Numbers are cut and then held to the range: 2.9 gives 2, -3 gives 1, and 1e300, which fits no
  // integer type, still gives 200. The text "5" and null are not numbers, so they count as no
  // limit and give the default of 50.
  const std::pair<JSONValue, size_t> cases[] = {
      {JSONValue(0), 1},     {JSONValue(-3), 1},   {JSONValue(1), 1},        {JSONValue(2.9), 2},
      {JSONValue(500), 200}, {JSONValue("5"), 50}, {JSONValue(nullptr), 50}, {JSONValue(1e300), 200},
  };
  for (const auto& [limit, count] : cases) {
    EXPECT_EQ(found(JSONValue::object({{"limit", limit}})).size(), count) << limit.write();
  }
  EXPECT_EQ(found(JSONValue::object()).front(), "lunch") << "newest first";
  EXPECT_FALSE(bench.lastEntry()) << "messages.search is quiet";
  // A quiet verb still has a summary; it is just not written to the journal.
  EXPECT_EQ(bench.call("messages.search").summary, "Searched Messages");
}

TEST_F(DriveMessagesVerbs, QuerySinceAndTheirDefaults) {
  EXPECT_EQ(found(JSONValue::object({{"query", "lunch"}})), std::vector<std::string>{"lunch"});
  // There are 211 messages inside the default thirty days, so exactly 200 shows that the limit did
  // the cutting and the blank query did not.
  EXPECT_EQ(found(JSONValue::object({{"query", "   "}, {"limit", 200}})).size(), 200u) << "spaces filter nothing";
  // Thirty days back unless "since" is a date: the old message shows only when asked for.
  EXPECT_EQ(found(JSONValue::object({{"query", "long ago"}, {"since", 5}})), std::vector<std::string>{});
  // The old message is 40 days back, outside the default window, and only this early date reaches
  // it.
  EXPECT_EQ(found(JSONValue::object({{"query", "long ago"}, {"since", "2000-01-01T00:00:00Z"}})),
            std::vector<std::string>{"old"});
  // Text that is not a date is refused, whereas the number 5 above was treated as if "since" had
  // not been given.
  EXPECT_EQ(refusalOf(bench.run("messages.search", JSONValue::object({{"since", "yesterday"}}))),
            VerbError(Why::failed, "bad since"));
  // The filters apply together: the lunch message matches the query but came from another number,
  // so nothing is left.
  EXPECT_EQ(found(JSONValue::object({{"query", "lunch"}, {"handle", "+15550000000"}})), std::vector<std::string>{});
}

TEST_F(DriveMessagesVerbs, WithoutTheDatabaseTheStoresRefusalPassesThrough) {
  // The store was built while the folder existed, so this also shows that the database is looked
  // for at search time.
  fs::remove_all(folder);
  EXPECT_EQ(refusalOf(bench.run("messages.search")), VerbError(Why::denied, "full_disk_access"));
}

TEST_F(DriveMessagesVerbs, SendHandsRecipientAndTextToTheScriptAndKeepsNoResult) {
  // An empty recipient is refused in the same words as a missing one would be.
  EXPECT_EQ(refusalOf(bench.run("messages.send", JSONValue::object({{"to", ""}, {"text", "hi"}}))),
            VerbError(Why::failed, "missing to"));
  EXPECT_EQ(refusalOf(bench.run("messages.send", JSONValue::object({{"to", "bob"}}))),
            VerbError(Why::failed, "missing text"));
  // Both refusals came before the script engine was reached.
  EXPECT_TRUE(bench.messagesApp->sent.empty());

  const Done done = bench.run("messages.send", JSONValue::object({{"to", "+15551234567"}, {"text", "On my way"}}));
  ASSERT_TRUE(done.ok) << done.toJSON().write();
  EXPECT_EQ(*done.result, JSONValue::object({{"sent", true}}));
  ASSERT_EQ(bench.messagesApp->sent.size(), 1u);
  // Recipient and text arrive as two separate text descriptors, in this order, which is the order
  // the script has to take them in.
  EXPECT_EQ(bench.messagesApp->sent[0].second, (std::vector<platform::AEDesc>{platform::AEDesc::text("+15551234567"),
                                                                              platform::AEDesc::text("On my way")}));
  const auto entry = bench.lastEntry();
  ASSERT_TRUE(entry && entry->answer);
  EXPECT_EQ(entry->summary, "Sent a message to +15551234567");
  // The caller was told sent is true, but the journal stores only an empty object; the summary is
  // what records the recipient.
  EXPECT_EQ(entry->answer->result, JSONValue::object());
}

// --- Shell ---

class DriveShellVerb : public ::testing::Test {
 protected:
  DriveShellVerb() {
    bench.settings->setOn(DriveSwitch::shell, true);
    bench.settings->setShellFolders(home.chosen());
  }

  JSONValue args(const std::string& command, const fs::path& folder) {
    return JSONValue::object({{"command", command}, {"folder", folder.string()}});
  }

  ShellHome home;  // first: $HOME for the sandbox
  // The clock is declared before the bench because the bench's initialiser copies the pointer to
  // it.
  std::shared_ptr<VirtualClock> clock = std::make_shared<VirtualClock>();
  VerbBench bench{Drive::Parts{.shell = {.clock = clock}}};
};

TEST_F(DriveShellVerb, RunsInTheChosenFolderAndAFailingCommandIsStillAnAnswer) {
  const Done done = bench.run("shell.run", args("pwd; echo oops >&2; exit 3", home.app()));
  ASSERT_TRUE(done.ok) << done.toJSON().write();
  // Exit status 3 is part of a successful answer. The output holds what went to standard output
  // and then what went to standard error, joined in the order it was written.
  EXPECT_EQ(*done.result, (ShellResult{3, home.app().string() + "\noops\n", false, false}.json()));
  const auto entry = bench.lastEntry();
  ASSERT_TRUE(entry && entry->answer);
  EXPECT_EQ(entry->summary, "Ran pwd; echo oops >&2; exit 3 in app");
  EXPECT_EQ(entry->answer->result, JSONValue::object());
}

TEST_F(DriveShellVerb, SummaryShowsSixtyCharactersAndTheFoldersOwnName) {
  // The command is 100 characters long, so the summary keeps "true " and 55 of the 95 x
  // characters. The folder is passed with a trailing slash, which must not leave its name empty in
  // the summary.
  const std::string command = "true " + std::string(95, 'x');
  const std::string folder = home.app().string() + "/";
  EXPECT_EQ(bench.call("shell.run", args(command, folder)).summary, "Ran " + command.substr(0, 60) + " in app");
}

TEST_F(DriveShellVerb, RefusalsOfArgumentsAndFolders) {
  EXPECT_EQ(refusalOf(bench.run("shell.run", JSONValue::object())), VerbError(Why::failed, "missing command"));
  EXPECT_EQ(refusalOf(bench.run("shell.run", JSONValue::object({{"command", "ls"}}))),
            VerbError(Why::failed, "missing folder"));
  // Documents lies in the same home but is not one of the chosen folders; being under the home is
  // not enough.
  EXPECT_EQ(refusalOf(bench.run("shell.run", args("touch x", home.path() / "Documents"))),
            VerbError(Why::locked, "folder_not_chosen"));
  // The list is emptied after the bench was built, and the same folder that worked in the other
  // tests is now refused, so the settings are read on each call.
  bench.settings->setShellFolders({});
  EXPECT_EQ(refusalOf(bench.run("shell.run", args("touch x", home.app()))),
            VerbError(Why::locked, "folder_not_chosen"));
  EXPECT_FALSE(fs::exists(home.app() / "x"));
}

// The time limit the verb gives the shell, seen on the virtual clock: the command is still
// running just before it and stopped at it.
TEST_F(DriveShellVerb, TheTimeLimitIsHeldToOneSecondToTenMinutes) {
  // Limits below 1 become 1 and 3600 becomes 600, while 2.5 keeps its fraction. Text and null do
  // not count as numbers and give the default of 120 seconds.
  const std::pair<JSONValue, double> cases[] = {
      {JSONValue(0), 1},      {JSONValue(0.5), 1},    {JSONValue(2.5), 2.5},
      {JSONValue(3600), 600}, {JSONValue("60"), 120}, {JSONValue(nullptr), 120},
  };
  for (const auto& [limit, secondsGiven] : cases) {
    SCOPED_TRACE(limit.write());
    // The marker left by the previous case has to go, or the wait below would return before the
    // new command had started.
    fs::remove(home.app() / "started");
    JSONValue call = args("touch started; sleep 1000", home.app());
    call.asObject()->set("timeout_s", limit);
    // The verb blocks until the command ends, so it runs on another thread while this one moves
    // the clock.
    auto done = std::async(std::launch::async, [&, call] { return bench.run("shell.run", call); });
    ASSERT_TRUE(waitForFile(home.app() / "started"));
    // The clock may only move once the time limit's timer is registered; a timer set after the
    // advance would start counting from the later time.
    ASSERT_TRUE(clock->waitForTimers(1));
    // For a limit of 2.5 the clock first moves 2.49 seconds, where the command must still be
    // running, and then the last 0.01, where it must be stopped.
    clock->advance(seconds(secondsGiven - 0.01));
    EXPECT_EQ(done.wait_for(100ms), std::future_status::timeout);
    clock->advance(seconds(0.01));
    ASSERT_EQ(done.wait_for(30s), std::future_status::ready);
    const Done answer = done.get();
    ASSERT_TRUE(answer.ok);
    EXPECT_EQ((*answer.result)["timed_out"]->asBool(), true);
    // A command ended by a signal is reported the way shells do it, as 128 plus the signal number,
    // which is 143 for SIGTERM.
    EXPECT_EQ((*answer.result)["exit"]->asInt(), 128 + SIGTERM);
  }
}

}  // namespace
}  // namespace vesk::testing
