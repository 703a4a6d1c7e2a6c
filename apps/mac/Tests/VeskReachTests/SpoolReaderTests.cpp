// The spool reader on real files: which lines are events, tailing with partial lines and
// replaced files, compaction, and the real hook program writing what the reader reads.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "VeskReach/Agents/SessionTracker.hpp"
#include "VeskReach/Agents/SpoolReader.hpp"
#include "TestSupport/ProgramRun.hpp"
#include "TestSupport/TempHome.hpp"
#include "TestSupport/TestFiles.hpp"

namespace vesk {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Keeps the fraction of a second, down to the resolution of the clock type. The .25 used below has
// an exact binary form, so the comparison with the parsed time can be exact.
WallTime secondsAfter1970(double s) {
  return WallTime(std::chrono::duration_cast<WallTime::duration>(std::chrono::duration<double>(s)));
}

// Creates the file if it is missing. The temporary stream closes at the end of the statement, so
// the bytes are in the file before the next read.
void append(const fs::path& path, std::string_view bytes) {
  std::ofstream(path, std::ios::binary | std::ios::app) << bytes;
}

using testing::readFile;
using testing::modeOf;

// The extra text goes in as raw JSON after the session, so it has to begin with a comma. The line
// feed is included, and tests that need an unfinished line cut the result short.
std::string line(std::string_view session, std::string_view extra = "") {
  return R"({"agent":"codex","at":1700000000.5,"event":"Stop","session":")" + std::string(session) + "\"" +
         std::string(extra) + "}\n";
}

std::vector<std::string> sessionsOf(const std::vector<SpoolEvent>& events) {
  std::vector<std::string> sessions;
  for (const SpoolEvent& e : events) sessions.push_back(e.session);
  return sessions;
}

TEST(SpoolReader, ParsesOnlyValidSpoolLines) {
  // An empty event name is valid, and unknown members such as "v" and "x" are ignored.
  const std::optional<SpoolEvent> full = SpoolReader::parse(
      R"({"v":1,"agent":"cursor","at":1700000000.25,"event":"","session":"c1","cwd":"/w/app","msg":"hi","status":"done","x":null})");
  ASSERT_TRUE(full);
  EXPECT_EQ(*full, (SpoolEvent{.agent = AgentKind::cursor, .at = secondsAfter1970(1700000000.25), .event = "",
                               .session = "c1", .cwd = "/w/app", .message = "hi", .status = "done"}));

  // An optional member of the wrong type is dropped, and the event itself is kept.
  const std::optional<SpoolEvent> loose =
      SpoolReader::parse(R"({"agent":"claude","at":5,"event":"Stop","session":"s","cwd":1,"msg":2,"status":[]})");
  ASSERT_TRUE(loose);
  EXPECT_EQ(loose->cwd, std::nullopt);
  EXPECT_EQ(loose->message, std::nullopt);
  EXPECT_EQ(loose->status, std::nullopt);

  // Agent, time, event and session are required and must have the right type. Agent names are
  // case-sensitive, the session must not be empty, and a time such as 1e300 is refused because the
  // clock type cannot hold it. An object inside an array and an object without its closing brace
  // are refused as well.
  const std::vector<std::string> rejected = {
      R"({"agent":"Claude","at":5,"event":"Stop","session":"s"})",
      R"({"agent":"emacs","at":5,"event":"Stop","session":"s"})",
      R"({"at":5,"event":"Stop","session":"s"})",
      R"({"agent":"claude","event":"Stop","session":"s"})",
      R"({"agent":"claude","at":"5","event":"Stop","session":"s"})",
      R"({"agent":"claude","at":1e300,"event":"Stop","session":"s"})",
      R"({"agent":"claude","at":5,"session":"s"})",
      R"({"agent":"claude","at":5,"event":7,"session":"s"})",
      R"({"agent":"claude","at":5,"event":"Stop"})",
      R"({"agent":"claude","at":5,"event":"Stop","session":""})",
      R"({"agent":"claude","at":5,"event":"Stop","session":5})",
      R"([{"agent":"claude","at":5,"event":"Stop","session":"s"}])",
      R"({"agent":"claude","at":5,"event":"Stop","session":"s")",
      "",
  };
  for (const std::string& text : rejected) EXPECT_FALSE(SpoolReader::parse(text)) << text;
}

TEST(SpoolReader, ReadsOnlyCompleteNewLines) {
  TempDir dir;
  const fs::path path = dir.path() / "agents.spool";
  SpoolReader reader(path);
  EXPECT_TRUE(reader.readNew().empty()) << "no file yet";

  const std::string second = line("b");
  // One valid line, an empty one, an agent in the wrong case, text that is not JSON, and the first
  // 20 bytes of the next line. Bad lines are passed over without stopping the read, so only "a"
  // comes out.
  append(path, line("a") + "\n" + R"({"agent":"Codex","at":1,"event":"","session":"x"})" + "\nnot json\n" +
                   second.substr(0, 20));
  EXPECT_EQ(sessionsOf(reader.readNew()), std::vector<std::string>{"a"});
  EXPECT_TRUE(reader.readNew().empty()) << "the unfinished line waits";

  // The rest of the line is no valid JSON by itself. "b" can appear only if the reader kept the
  // first 20 bytes or goes back to where the line began.
  append(path, second.substr(20));
  EXPECT_EQ(sessionsOf(reader.readNew()), std::vector<std::string>{"b"});
  EXPECT_TRUE(reader.readNew().empty());
  append(path, line("c"));
  EXPECT_EQ(sessionsOf(reader.readNew()), std::vector<std::string>{"c"});
}

TEST(SpoolReader, ReadsLinesOfAnyLength) {
  TempDir dir;
  const fs::path path = dir.path() / "agents.spool";
  // Three million bytes in a single value, so a reader with a line buffer of fixed size would cut
  // the line or lose the short one after it.
  const std::string folder = "/" + std::string(3'000'000, 'f');
  append(path, line("long", R"(,"cwd":")" + folder + "\"") + line("short") + line("unfinished").substr(0, 9));
  SpoolReader reader(path);
  const std::vector<SpoolEvent> events = reader.readNew();
  EXPECT_EQ(sessionsOf(events), (std::vector<std::string>{"long", "short"}));
  EXPECT_EQ(events.front().cwd, folder);
  append(path, line("unfinished").substr(9));
  EXPECT_EQ(sessionsOf(reader.readNew()), std::vector<std::string>{"unfinished"});
}

TEST(SpoolReader, ReadsAReplacedFileFromItsStart) {
  TempDir dir;
  const fs::path path = dir.path() / "agents.spool";
  SpoolReader reader(path);
  append(path, line("a") + line("b"));
  ASSERT_EQ(reader.readNew().size(), 2u);

  struct Case {
    const char* name;
    std::string content;
  };
  // A shorter file, and a longer one: only the file's identity tells the longer one apart.
  for (const Case& c : {Case{"shorter", line("c")}, Case{"longer", line("d") + line("e") + line("f")}}) {
    SCOPED_TRACE(c.name);
    const fs::path other = dir.path() / "replacement";
    append(other, c.content);
    fs::rename(other, path);
    std::vector<std::string> expected;
    for (const SpoolEvent& e : SpoolReader::parseLines(c.content)) expected.push_back(e.session);
    EXPECT_EQ(sessionsOf(reader.readNew()), expected);
  }

  // Cutting the file in place leaves its identity unchanged, so here the size has to tell the
  // reader that its position is no longer valid.
  fs::resize_file(path, 0);
  EXPECT_TRUE(reader.readNew().empty());
  append(path, line("g"));
  EXPECT_EQ(sessionsOf(reader.readNew()), std::vector<std::string>{"g"});
}

// `count` lines that together hold exactly `bytes` bytes.
std::string linesOfSize(int count, size_t bytes, std::string_view prefix) {
  std::string all;
  for (int i = 0; i < count; ++i) {
    const std::string head = R"({"agent":"claude","at":1700000000,"cwd":")";
    const std::string tail = R"(","event":"Stop","session":")" + std::string(prefix) + std::to_string(i) + "\"}\n";
    // Shares the bytes still missing among the lines still to come. With 2,500,000 bytes and 3000
    // lines the first gets 833, and the last divides by one and takes all that is left, so the
    // total is exact. The share must not be smaller than the fixed parts of a line, or the
    // unsigned subtraction below wraps around.
    const size_t want = (bytes - all.size()) / static_cast<size_t>(count - i);
    all += head + std::string(want - head.size() - tail.size(), 'p') + tail;
  }
  return all;
}

TEST(SpoolReader, CompactsALargeSpoolToItsLastLines) {
  TempDir dir;
  const fs::path path = dir.path() / "agents.spool";
  const std::string content = linesOfSize(3000, 2'500'000, "s");
  ASSERT_EQ(content.size(), 2'500'000u);
  append(path, content);
  // Wider than the mode expected after compaction, so the later check proves that 0600 was set and
  // not just carried over.
  fs::permissions(path, fs::perms(0644));
  SpoolReader reader(path);
  // Brings the reader to the end of the file. The reads after the compaction then show what it
  // does with its old position.
  ASSERT_EQ(reader.readNew().size(), 3000u);

  reader.compactIfLarge(2'500'000, 1000);
  EXPECT_EQ(readFile(path), content) << "a file of exactly the limit stays";

  // One byte below the size of the file, which is enough to start the compaction.
  reader.compactIfLarge(2'499'999, 1000);
  size_t start = content.size();
  for (int i = 0; i < 1000; ++i) start = content.rfind('\n', start - 2) + 1;
  EXPECT_EQ(readFile(path), content.substr(start));
  EXPECT_EQ(modeOf(path), 0600u);
  // The compacted file is read from its start, so the kept lines are delivered again although this
  // reader had already returned them.
  const std::vector<SpoolEvent> events = reader.readNew();
  ASSERT_EQ(events.size(), 1000u);
  EXPECT_EQ(events.front().session, "s2000");
  EXPECT_EQ(events.back().session, "s2999");
  EXPECT_TRUE(reader.readNew().empty());

  std::vector<std::string> leftovers;
  // The compaction must leave neither a temporary file nor a lock file beside the spool.
  for (const auto& entry : fs::directory_iterator(dir.path())) leftovers.push_back(entry.path().filename());
  EXPECT_EQ(leftovers, std::vector<std::string>{"agents.spool"});
}

// A final piece without a line feed is left by a writer that stopped mid-line (the hook writes
// under the lock compaction holds): it counts as a line and gets its line feed, so the hook's
// next line is read.
TEST(SpoolReader, CompactionDropsEmptyLinesAndEndsAnUnfinishedOne) {
  TempDir dir;
  const fs::path path = dir.path() / "agents.spool";
  append(path, line("a") + "\n\n" + line("b") + "\n" + line("c") + R"({"agent":"claude")");
  SpoolReader reader(path);
  // The limit of 10 bytes is exceeded, and two lines are kept. The unfinished piece counts as one
  // of them, which leaves room for "c" but not for "b".
  reader.compactIfLarge(10, 2);
  EXPECT_EQ(readFile(path), line("c") + R"({"agent":"claude")" + "\n");
  append(path, line("d"));
  // The piece that was ended has no session or time, so it yields no event, and "d" stands on a
  // line of its own.
  EXPECT_EQ(sessionsOf(reader.readNew()), (std::vector<std::string>{"c", "d"}));
}

// Points the hook program at the test's spool, and its home at a path inside the temporary folder,
// so that a run does not touch the user's own files.
std::vector<std::string> environment(const fs::path& spool) {
  return {"HOME=" + (spool.parent_path() / "home").string(), "VESK_AGENTS_SPOOL=" + spool.string()};
}

TEST(SpoolReader, ReadsWhatTheHookProgramWrites) {
  TempDir dir;
  const fs::path spool = dir.path() / "agents.spool";
  struct Call {
    std::string agent;
    std::string input;
  };
  const std::vector<Call> calls = {
      {"claude", R"({"hook_event_name":"SessionStart","session_id":"s1","cwd":"/Users/me/code/shop"})"},
      {"claude", R"({"hook_event_name":"Notification","session_id":"s1","message":"Allow edits?"})"},
      {"cursor", R"({"hook_event_name":"sessionStart","conversation_id":"c1","workspace_roots":["/w/site"]})"},
      {"codex", R"({"hook_event_name":"SessionStart"})"},  // no session: written, then skipped
      {"claude", R"({"hook_event_name":"Stop","session_id":"s1","status":"done"})"},
  };
  const WallTime before = std::chrono::system_clock::now();
  SpoolReader reader(spool);
  SessionTracker tracker;
  std::vector<SpoolEvent> events;
  for (const Call& call : calls) {
    // Each call is a process of its own, and the spool is read after every one. The reader thus
    // follows a file that another program creates and extends.
    EXPECT_EQ(testing::runProgram(VESK_AGENTS_PATH, {call.agent}, call.input, environment(spool)).status, 0);
    for (SpoolEvent& e : reader.readNew()) events.push_back(std::move(e));
  }
  const WallTime after = std::chrono::system_clock::now();

  // Five calls give four events because the codex line has no session. From index 2 on, an event
  // is one place ahead of its call or equal to it: 2 is the cursor call and 3 is the last one.
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[1].message, "Allow edits?");
  EXPECT_EQ(events[2].cwd, "/w/site");
  EXPECT_EQ(events[3].status, "done");
  for (const SpoolEvent& e : events) {
    // The time passes through the text of a JSON number, so a millisecond is allowed for rounding
    // on either side.
    EXPECT_GE(e.at, before - std::chrono::milliseconds(1));
    EXPECT_LE(e.at, after + std::chrono::milliseconds(1));
    tracker.apply(e);
  }
  const std::vector<AgentSession> sessions = tracker.current(after);
  ASSERT_EQ(sessions.size(), 2u);
  // The id joins agent and session, so equal session names from two agents stay apart. The project
  // is the last part of the working folder: "/Users/me/code/shop" gives "shop".
  EXPECT_EQ(sessions[0].id, "claude:s1");
  EXPECT_EQ(sessions[0].project, "shop");
  EXPECT_EQ(sessions[0].state, AgentState::finished);
  // The question from the earlier notification is gone once the session has stopped.
  EXPECT_EQ(sessions[0].message, std::nullopt);
  EXPECT_EQ(sessions[1].id, "cursor:c1");
  EXPECT_EQ(sessions[1].project, "site");
  EXPECT_EQ(sessions[1].state, AgentState::working);
}

TEST(SpoolReader, ItsDefaultFileIsWhereTheHookProgramWrites) {
  // Comes before defaultURL(), which depends on the home folder.
  testing::TempHome home;
  SpoolReader reader(SpoolReader::defaultURL());
  // Only HOME is passed, without the spool variable, so the program has to find the file by its
  // own default. The input names no event either, yet the line is read, so the program must still
  // write an event member.
  const testing::ProgramResult run = testing::runProgram(
      VESK_AGENTS_PATH, {"codex"}, R"({"session_id":"s9"})", {"HOME=" + home.path().string()});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(sessionsOf(reader.readNew()), std::vector<std::string>{"s9"});
}

TEST(SpoolReader, CompactionLosesNoLineTheHookProgramAppendsMeanwhile) {
  TempDir dir;
  const fs::path spool = dir.path() / "agents.spool";
  append(spool, linesOfSize(3000, 2'500'000, "old"));
  SpoolReader reader(spool);

  // Another process keeps appending through the real hook program while the reader compacts.
  constexpr int appended = 150;
  std::atomic<int> written = 0;
  std::thread appender([&] {
    for (int i = 0; i < appended; ++i) {
      const std::string input = R"({"hook_event_name":"Stop","session_id":"new)" + std::to_string(i) +
                                R"(","cwd":"/)" + std::string(800, 'n') + R"("})";
      testing::runProgram(VESK_AGENTS_PATH, {"claude"}, input, environment(spool));
      ++written;
    }
  });
  while (written < 3) std::this_thread::yield();
  // By now three hook runs have ended, so the compaction meets new lines as well as old ones and
  // has to count both towards the 1000 it keeps.
  reader.compactIfLarge(2'000'000, 1000);
  const int before = written;
  appender.join();
  EXPECT_LT(before, appended) << "the compaction ran while lines were still being appended";

  const std::string content = readFile(spool);
  EXPECT_EQ(content.back(), '\n');
  // This is the first read by this reader, so it returns everything in the file, from the first
  // kept line on.
  const std::vector<SpoolEvent> events = reader.readNew();
  std::vector<std::string> fresh;
  std::vector<std::string> old;
  for (const SpoolEvent& e : events) (e.session.starts_with("new") ? fresh : old).push_back(e.session);
  std::vector<std::string> expectedFresh;
  for (int i = 0; i < appended; ++i) expectedFresh.push_back("new" + std::to_string(i));
  // A single thread runs the hook program again and again, so the new lines must be complete and
  // also in order.
  EXPECT_EQ(fresh, expectedFresh);
  // The kept old lines are the newest ones, together with the new lines read by the compaction
  // (at most `before` of them) the last 1000.
  ASSERT_FALSE(old.empty());
  EXPECT_LE(old.size(), 1000u);
  EXPECT_GE(old.size() + static_cast<size_t>(before), 1000u);
  // The old lines must be an unbroken run that ends at old2999. If 990 of them were kept, the
  // first would be 3000 - 990, old2010.
  for (size_t i = 0; i < old.size(); ++i) EXPECT_EQ(old[i], "old" + std::to_string(3000 - old.size() + i));
  EXPECT_EQ(modeOf(spool), 0600u);
}

}  // namespace
}  // namespace vesk
