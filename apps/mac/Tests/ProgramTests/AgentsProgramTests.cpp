// The hook program run for real: the spool line's exact bytes, when no line is written, the
// spool's place and modes, and many runs appending at once.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "Base/JSONValue.hpp"
#include "TestSupport/ProgramRun.hpp"
#include "TestSupport/TempHome.hpp"
#include "TestSupport/TestFiles.hpp"

namespace vesk {
namespace {

namespace fs = std::filesystem;
using testing::ProgramResult;
using testing::TempDir;

// The path comes from a macro that the build has to define.
const std::string program = VESK_AGENTS_PATH;

using testing::readFile;
using testing::modeOf;

double secondsSince1970() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Each test gets a fresh temporary folder holding both the program's HOME and the spool. Since
// `run` demands silence and status 0 on every call, a refused call can be told from an accepted
// one only by looking at the spool.
class AgentsProgram : public ::testing::Test {
 protected:
  fs::path home() const { return dir_.path() / "home"; }
  fs::path spool() const { return dir_.path() / "agents.spool"; }

  // Runs the program with HOME in the temporary folder and the spool path set (unless empty),
  // and checks that it printed nothing and exited with 0.
  void run(const std::vector<std::string>& args, std::string_view input, const std::string& spoolPath,
           bool terminalInput = false) {
    std::vector<std::string> env{"HOME=" + home().string()};
    // An empty path leaves the variable out altogether, so the program picks its own place under
    // HOME.
    if (!spoolPath.empty()) env.push_back("VESK_AGENTS_SPOOL=" + spoolPath);
    const ProgramResult result = testing::runProgram(program, args, input, env, terminalInput);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "");
  }

  // Only HOME itself is made, so whatever appears under it, such as Library, is the program's
  // work.
  void SetUp() override { fs::create_directories(home()); }

  TempDir dir_;
};

std::string repeated(std::string_view piece, int times) {
  std::string text;
  for (int i = 0; i < times; ++i) text += piece;
  return text;
}

TEST_F(AgentsProgram, WritesOneExactLinePerHookCall) {
  // "e" plus a combining acute accent is one character of two code points (three bytes), so a
  // cut by bytes or code points shows.
  const std::string accented = "e\xCC\x81";
  struct Case {
    const char* name;
    std::string agent;
    std::string input;
    std::string line;  // "AT" stands for the time
  };
  const std::vector<Case> cases = {
      {"every key, in sorted order", "claude",
       R"({"hook_event_name":"Notification","session_id":"s1","conversation_id":"c1","cwd":"/Users/me/code/shop",)"
       R"("message":"Build done","status":"ok","reason":"why","other":[1,2]})",
       R"({"agent":"claude","at":AT,"cwd":"/Users/me/code/shop","event":"Notification","msg":"Build done",)"
       R"("session":"s1","status":"ok","v":1})"},
      {"cursor takes the conversation id first and the first workspace root", "cursor",
       R"({"hook_event_name":"stop","session_id":"s1","conversation_id":"c1","workspace_roots":["/w/one","/w/two"]})",
       R"({"agent":"cursor","at":AT,"cwd":"/w/one","event":"stop","session":"c1","v":1})"},
      {"codex falls back to the conversation id", "codex",
       R"({"hook_event_name":"Stop","session_id":7,"conversation_id":"c9"})",
       R"({"agent":"codex","at":AT,"event":"Stop","session":"c9","v":1})"},
      {"an empty session id is taken as it is", "claude", R"({"session_id":"","conversation_id":"c1"})",
       R"({"agent":"claude","at":AT,"event":"","session":"","v":1})"},
      {"no ids, no event name, empty workspace roots", "claude", R"({"workspace_roots":[],"cwd":5})",
       R"({"agent":"claude","at":AT,"event":"","v":1})"},
      {"workspace roots that are not all strings", "cursor", R"({"workspace_roots":["/a",3],"conversation_id":"c"})",
       R"({"agent":"cursor","at":AT,"event":"","session":"c","v":1})"},
      {"a message only for Notification, exactly", "claude",
       R"({"hook_event_name":"notification","session_id":"s","message":"hi"})",
       R"({"agent":"claude","at":AT,"event":"notification","session":"s","v":1})"},
      {"a message cut to 200 characters", "claude",
       R"({"hook_event_name":"Notification","session_id":"s","message":")" + repeated(accented, 250) + R"("})",
       R"({"agent":"claude","at":AT,"event":"Notification","msg":")" + repeated(accented, 200) +
           R"(","session":"s","v":1})"},
      {"the reason when the status is no string, cut to 40 characters", "codex",
       R"({"session_id":"s","status":3,"reason":")" + repeated(accented, 50) + R"("})",
       R"({"agent":"codex","at":AT,"event":"","session":"s","status":")" + repeated(accented, 40) +
           R"(","v":1})"},
      {"non-ASCII, slashes and escapes", "claude",
       R"({"session_id":"s\"1","cwd":"/tmp/caf\u00e9/\ud83d\ude00","hook_event_name":"Stop\n"})",
       "{\"agent\":\"claude\",\"at\":AT,\"cwd\":\"/tmp/caf\xC3\xA9/\xF0\x9F\x98\x80\",\"event\":\"Stop\\n\","
       "\"session\":\"s\\\"1\",\"v\":1}"},
      {"lone surrogate escapes read as U+FFFD", "claude",
       R"({"hook_event_name":"Notification","session_id":"s","message":"cut \ud83d","cwd":"/a\ude00\ud83d\u0041"})",
       "{\"agent\":\"claude\",\"at\":AT,\"cwd\":\"/a\xEF\xBF\xBD\xEF\xBF\xBD" "A\",\"event\":\"Notification\","
       "\"msg\":\"cut \xEF\xBF\xBD\",\"session\":\"s\",\"v\":1}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = dir_.path() / "case.spool";
    // The program appends, so the line of the previous case would otherwise still be in the file.
    fs::remove(path);
    // The times taken on either side of the run bound the one the program writes, which cannot be
    // known beforehand.
    const double before = secondsSince1970();
    run({c.agent}, c.input, path.string());
    const double after = secondsSince1970();

    const std::string written = readFile(path);
    const size_t atStart = written.find(R"("at":)");
    ASSERT_NE(atStart, std::string::npos) << written;
    // Skips the five characters of "at": and stops at the next comma. There is always one, as "v"
    // sorts after "at": from "at":12.5,"v":1 this takes 12.5.
    const std::string at = written.substr(atStart + 5, written.find(',', atStart) - atStart - 5);
    std::string expected = c.line;
    // The written time is put into the expected line as text, so the rest can be compared byte for
    // byte. The first "AT" is the placeholder, because only the lowercase agent name comes before
    // it.
    expected.replace(expected.find("AT"), 2, at);
    EXPECT_EQ(written, expected + "\n");
    const double seconds = std::stod(at);
    // The millisecond of slack allows for rounding where the time was turned into text.
    EXPECT_GE(seconds, before - 0.001);
    EXPECT_LE(seconds, after + 0.001);
    EXPECT_NE(at.find('.'), std::string::npos) << "the time keeps its fraction";
  }
}

TEST_F(AgentsProgram, WritesNothingForCallsItDoesNotAccept) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string input;
    bool terminalInput = false;
  };
  // Accepted input, so in the cases that use it the refusal can only come from the argument or the
  // terminal.
  const std::string valid = R"({"hook_event_name":"Stop","session_id":"s"})";
  const std::vector<Case> cases = {
      {"no argument", {}, valid},
      {"a name in another case", {"Claude"}, valid},
      {"an unknown name", {"vim"}, valid},
      {"empty input", {"claude"}, ""},
      {"input that is not JSON", {"claude"}, "{\"session_id\":"},
      {"a JSON list", {"claude"}, R"([{"session_id":"s"}])"},
      {"a JSON string", {"claude"}, R"("s")"},
      {"input from a terminal", {"claude"}, valid, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    run(c.args, c.input, spool().string(), c.terminalInput);
    // Not even an empty file may be left. All cases can therefore share one path without clearing
    // it in between.
    EXPECT_FALSE(fs::exists(spool()));
  }
}

TEST_F(AgentsProgram, CreatesThePrivateSpoolUnderApplicationSupport) {
  run({"codex"}, R"({"session_id":"s"})", "");
  const fs::path folder = home() / "Library/Application Support/Vesk";
  // The program has to create all three levels, and each must be private, not just the last.
  for (const fs::path& created : {home() / "Library", home() / "Library/Application Support", folder}) {
    EXPECT_EQ(modeOf(created), 0700u) << created;
  }
  EXPECT_EQ(modeOf(folder / "agents.spool"), 0600u);
  EXPECT_NE(readFile(folder / "agents.spool").find(R"("session":"s")"), std::string::npos);
}

TEST_F(AgentsProgram, KeepsTheModesAndLinesOfAnExistingSpool) {
  std::ofstream(spool()) << "earlier line\n";
  // Wider than the 0600 a new spool gets, so tightening an existing file would show.
  fs::permissions(spool(), fs::perms(0644));
  run({"claude"}, R"({"session_id":"s"})", spool().string());
  EXPECT_EQ(modeOf(spool()), 0644u);
  const std::string content = readFile(spool());
  // Searching backwards from position 0 can match only at the very start, so this tests for a
  // prefix: the old line intact and the new one directly after it.
  EXPECT_EQ(content.rfind("earlier line\n{\"agent\":\"claude\"", 0), 0u) << content;
}

TEST_F(AgentsProgram, WritesNothingWhenTheSpoolFolderIsMissing) {
  // A folder is made only for the default place. When the spool path is given and its folder is
  // absent, the call is dropped, still with status 0, and does not fall back to the default.
  run({"claude"}, R"({"session_id":"s"})", (dir_.path() / "missing/agents.spool").string());
  EXPECT_FALSE(fs::exists(dir_.path() / "missing"));
  EXPECT_FALSE(fs::exists(home() / "Library")) << "the default folder is not made either";
}

TEST_F(AgentsProgram, ManyRunsAtOnceAppendWholeLines) {
  // Lines longer than a pipe buffer, so that a line written in pieces would show.
  const std::string longFolder = "/" + std::string(8000, 'x');
  // All the runs are created before the first is waited for, so that they can overlap.
  std::vector<std::unique_ptr<testing::ProgramRun>> runs;
  for (int i = 0; i < 50; ++i) {
    // Each run has its own session id, s0 to s49, by which its line is recognised below.
    const std::string input = R"({"hook_event_name":"Stop","session_id":"s)" + std::to_string(i) +
                              R"(","cwd":")" + longFolder + R"("})";
    runs.push_back(std::make_unique<testing::ProgramRun>(
        program, std::vector<std::string>{"claude"}, input,
        std::vector<std::string>{"HOME=" + home().string(), "VESK_AGENTS_SPOOL=" + spool().string()}));
  }
  // Every program must have ended before the spool is read, or lines could still be on their way.
  for (auto& r : runs) EXPECT_EQ(r->wait().status, 0);

  std::istringstream lines(readFile(spool()));
  std::set<std::string> sessions;
  for (std::string line; std::getline(lines, line);) {
    // Had two runs mixed their bytes, the line would fail to parse or its long folder would not
    // match.
    const JSONValue value = JSONValue::parse(line);
    EXPECT_EQ(*value["cwd"]->asString(), longFolder);
    sessions.insert(*value["session"]->asString());
  }
  // Fewer than 50 ids would mean that a run lost its line or overwrote another's.
  EXPECT_EQ(sessions.size(), 50u);
  // getline also accepts a last line without a newline, so the ending is checked on its own.
  EXPECT_EQ(readFile(spool()).back(), '\n');
}

}  // namespace
}  // namespace vesk
