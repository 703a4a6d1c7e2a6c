// The hook installer on real settings files: entries written and taken out, the user's own
// content and permissions kept, backups, and the hook command as a shell runs it.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "VeskReach/Agents/HookInstaller.hpp"
#include "Base/JSONValue.hpp"
#include "TestSupport/ProgramRun.hpp"
#include "TestSupport/TempHome.hpp"
#include "TestSupport/TestFiles.hpp"

namespace vesk {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Nothing has to exist at this path: the installer writes it into settings and does not run it.
const std::string helper = "/opt/tools/vesk-agents";

using testing::readFile;
using testing::modeOf;

// Creates the parent folders, as a fresh home has none, and sets the mode after writing so that
// the umask has no say in it.
void placeWithMode(const fs::path& path, std::string_view bytes, mode_t mode = 0644) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
  fs::permissions(path, fs::perms(mode));
}

// Appends to the whole file name, so settings.json gives settings.json.vesk-backup beside it.
fs::path backupOf(const fs::path& path) { return fs::path(path.string() + ".vesk-backup"); }

JSONValue json(std::string_view text) { return JSONValue::parse(text); }

class HookInstallerTest : public ::testing::Test {
 protected:
  // Picks a target by tool, so tests do not depend on the order of the defaults. The temporary
  // directory takes the place of the home folder, which keeps real settings out of reach.
  HookTarget target(AgentKind tool) const {
    for (const HookTarget& t : HookTarget::defaults(dir_.path())) {
      if (t.tool == tool) return t;
    }
    return {};
  }
  TempDir dir_;
};

// The settings expected for claude when nothing of the user's has to be kept. Tests parse it
// before comparing, so its line breaks do not matter. The program path stands in single quotes
// because the command is run by a shell.
const char* claudeFromNothing = R"({"hooks":{
  "SessionStart":[{"hooks":[{"command":"'/opt/tools/vesk-agents' claude","timeout":5,"type":"command"}]}],
  "SessionEnd":[{"hooks":[{"command":"'/opt/tools/vesk-agents' claude","timeout":5,"type":"command"}]}],
  "Stop":[{"hooks":[{"command":"'/opt/tools/vesk-agents' claude","timeout":5,"type":"command"}]}],
  "Notification":[{"hooks":[{"command":"'/opt/tools/vesk-agents' claude","timeout":5,"type":"command"}]}],
  "PermissionRequest":[{"hooks":[{"command":"'/opt/tools/vesk-agents' claude","timeout":5,"type":"command"}]}]}})";

TEST_F(HookInstallerTest, InstallsIntoFilesThatDoNotExistYet) {
  // installAll reports failures per tool instead of throwing, so an empty result means that every
  // target was written.
  EXPECT_TRUE(HookInstaller::installAll(helper, HookTarget::defaults(dir_.path())).empty());

  const fs::path claude = dir_.path() / ".claude/settings.json";
  EXPECT_EQ(json(readFile(claude)), json(claudeFromNothing));
  // Codex gets a shorter timeout than claude and no Notification event.
  EXPECT_EQ(json(readFile(dir_.path() / ".codex/hooks.json")),
            json(R"({"hooks":{
  "SessionStart":[{"hooks":[{"command":"'/opt/tools/vesk-agents' codex","timeout":2,"type":"command"}]}],
  "SessionEnd":[{"hooks":[{"command":"'/opt/tools/vesk-agents' codex","timeout":2,"type":"command"}]}],
  "Stop":[{"hooks":[{"command":"'/opt/tools/vesk-agents' codex","timeout":2,"type":"command"}]}],
  "PermissionRequest":[{"hooks":[{"command":"'/opt/tools/vesk-agents' codex","timeout":2,"type":"command"}]}]}})"));
  // Pretty-printed, keys sorted, slashes as they are.
  EXPECT_EQ(readFile(dir_.path() / ".cursor/hooks.json"), R"({
  "hooks" : {
    "sessionEnd" : [
      {
        "command" : "'/opt/tools/vesk-agents' cursor",
        "timeout" : 5
      }
    ],
    "sessionStart" : [
      {
        "command" : "'/opt/tools/vesk-agents' cursor",
        "timeout" : 5
      }
    ],
    "stop" : [
      {
        "command" : "'/opt/tools/vesk-agents' cursor",
        "timeout" : 5
      }
    ]
  },
  "version" : 1
})");
  for (const HookTarget& t : HookTarget::defaults(dir_.path())) {
    EXPECT_TRUE(HookInstaller::isInstalled(t));
    EXPECT_FALSE(fs::exists(backupOf(t.path))) << "nothing to back up";
  }
}

TEST_F(HookInstallerTest, InstallingAgainWithTheSamePathWritesNothing) {
  const HookTarget claude = target(AgentKind::claude);
  HookInstaller::install(claude, helper);
  struct stat first {};
  ASSERT_EQ(::stat(claude.path.c_str(), &first), 0);
  HookInstaller::install(claude, helper);
  struct stat second {};
  ASSERT_EQ(::stat(claude.path.c_str(), &second), 0);
  // Replacing the file by a new one would normally change the inode. The missing backup is the
  // second sign, since changing an existing file leaves one.
  EXPECT_EQ(first.st_ino, second.st_ino);
  EXPECT_FALSE(fs::exists(backupOf(claude.path)));

  // A new program path replaces the entries rather than adding to them.
  HookInstaller::install(claude, "/new/vesk-agents");
  const JSONValue root = json(readFile(claude.path));
  const JSONArray& stop = *(*root["hooks"])["Stop"]->asArray();
  // The earlier entry was known as ours by its program name although the folder differs. Matching
  // on the full path would leave two entries.
  ASSERT_EQ(stop.size(), 1u);
  EXPECT_EQ(*(*(*stop[0]["hooks"]->asArray())[0]["command"]).asString(), "'/new/vesk-agents' claude");
}

TEST_F(HookInstallerTest, KeepsOtherToolsEntriesFirstAndTheUsersSettingsAsTheyWere) {
  const HookTarget claude = target(AgentKind::claude);
  // Numbers a double cannot hold exactly, and text that must not be re-escaped.
  const std::string users = R"({
    "model": "opus", "big": 9007199254740993, "huge": 123456789012345678901234567890,
    "ratio": 1.10, "tiny": 1E-400, "path": "/Users/me/ü\u00e9", "nested": {"list": [1, -0, 2.5e+3, null, true]},
    "hooks": {
      "Stop": [{"hooks": [{"type": "command", "command": "other-tool --stop"}]}],
      "PreToolUse": [{"matcher": "Bash", "hooks": [{"type": "command", "command": "guard"}]}],
      "SessionEnd": [{"hooks": [{"type": "command", "command": "'/old/vesk-agents' claude"}]}],
      "Retired": [{"hooks": [{"type": "command", "command": "/old/vesk-agents claude"}, {"command": "keep"}]}]
    }})";
  // A mode other than the default, so the later checks can tell a kept mode from a newly chosen
  // one.
  placeWithMode(claude.path, users, 0600);
  HookInstaller::install(claude, helper);

  const std::string written = readFile(claude.path);
  for (const char* kept : {"9007199254740993", "123456789012345678901234567890", "1.10", "1E-400", "-0", "2.5e+3",
                           "\"/Users/me/\xC3\xBC\xC3\xA9\""}) {
    EXPECT_NE(written.find(kept), std::string::npos) << kept << " in " << written;
  }
  EXPECT_EQ(modeOf(claude.path), 0600u);
  // The backup holds the exact bytes from before the change. It also keeps mode 0600, as a looser
  // copy would expose settings the user had kept private.
  EXPECT_EQ(readFile(backupOf(claude.path)), users);
  EXPECT_EQ(modeOf(backupOf(claude.path)), 0600u);

  const JSONValue hooks = *json(written)["hooks"];
  const JSONValue ours = json(R"({"hooks":[{"command":"'/opt/tools/vesk-agents' claude","timeout":5,"type":"command"}]})");
  // The other tool's entry stays ahead of ours; new entries go to the end of the list.
  EXPECT_EQ(*hooks["Stop"], JSONValue::array({json(R"({"hooks":[{"type":"command","command":"other-tool --stop"}]})"), ours}));
  // The entry with the old program path is replaced, not joined by a second one.
  EXPECT_EQ(*hooks["SessionEnd"], JSONValue::array({ours}));
  EXPECT_EQ(*hooks["PreToolUse"],
            json(R"([{"matcher":"Bash","hooks":[{"type":"command","command":"guard"}]}])"));
  // The installer adds nothing for this event, yet a stale entry of ours is still taken out, here
  // one without quotes around the path. The neighbour in the same group stays.
  EXPECT_EQ(*hooks["Retired"], json(R"([{"hooks":[{"command":"keep"}]}])"));
}

TEST_F(HookInstallerTest, RemovingTakesOutOnlyThisSystemsEntries) {
  const HookTarget claude = target(AgentKind::claude);
  // Covers the shapes removal meets: ours beside another entry in one group, ours alone in a group
  // next to one of unexpected type, ours as the only entry of an event, and a list that was empty
  // from the start.
  placeWithMode(claude.path, R"({"theme":"dark","hooks":{
      "Stop":[{"hooks":[{"command":"other"},{"command":"'/a/vesk-agents' claude"}]}],
      "Notification":[{"hooks":[{"command":"'/a/vesk-agents' claude"}]},{"hooks":"not a list"}],
      "SessionStart":[{"hooks":[{"command":"'/a/vesk-agents' claude"}]}],
      "Empty":[]}})", 0640);
  HookInstaller::remove(claude);
  // SessionStart is gone because removal emptied it, while "Empty" stays because it was empty
  // before. The group whose "hooks" is not a list is kept as found.
  EXPECT_EQ(json(readFile(claude.path)), json(R"({"theme":"dark","hooks":{
      "Stop":[{"hooks":[{"command":"other"}]}],
      "Notification":[{"hooks":"not a list"}],
      "Empty":[]}})"));
  EXPECT_EQ(modeOf(claude.path), 0640u);
  EXPECT_TRUE(fs::exists(backupOf(claude.path)));
  EXPECT_FALSE(HookInstaller::isInstalled(claude));

  // Nothing of ours left: the file is not touched again.
  const std::string before = readFile(claude.path);
  // The backup of the first removal has to go, or it would hide whether the second one writes
  // another.
  fs::remove(backupOf(claude.path));
  HookInstaller::remove(claude);
  EXPECT_EQ(readFile(claude.path), before);
  EXPECT_FALSE(fs::exists(backupOf(claude.path)));
}

TEST_F(HookInstallerTest, RemovingDeletesFilesLeftWithNothingOfTheUsers) {
  struct Case {
    const char* name;
    AgentKind tool;
    std::string content;
    std::optional<std::string> left;  // nothing: the file is deleted
  };
  // Codex nests its entries in groups while cursor lists them directly under the event. A lone
  // "version" of 1 is what the installer itself writes for cursor, so the file counts as empty and
  // is deleted. Version 2 must come from someone else, so it stays and only the emptied "hooks"
  // goes.
  const std::vector<Case> cases = {
      {"grouped, only ours", AgentKind::codex,
       R"({"hooks":{"Stop":[{"hooks":[{"command":"'/a/vesk-agents' codex"}]}]}})", std::nullopt},
      {"flat, only ours and version 1", AgentKind::cursor,
       R"({"version":1,"hooks":{"stop":[{"command":"'/a/vesk-agents' cursor"}]}})", std::nullopt},
      {"flat, only ours and version 2", AgentKind::cursor,
       R"({"version":2,"hooks":{"stop":[{"command":"'/a/vesk-agents' cursor"}]}})", R"({"version":2})"},
      {"flat, another tool's entry", AgentKind::cursor,
       R"({"version":1,"hooks":{"stop":[{"command":"x"},{"command":"'/a/vesk-agents' cursor"}]}})",
       R"({"version":1,"hooks":{"stop":[{"command":"x"}]}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const HookTarget t = target(c.tool);
    placeWithMode(t.path, c.content);
    HookInstaller::remove(t);
    if (c.left) {
      EXPECT_EQ(json(readFile(t.path)), json(*c.left));
    } else {
      EXPECT_FALSE(fs::exists(t.path));
    }
    // Three cases share the cursor path, so the file and its backup are cleared before the next
    // one.
    fs::remove(t.path);
    fs::remove(backupOf(t.path));
  }
  HookInstaller::remove(target(AgentKind::claude));  // no file: nothing happens
  EXPECT_FALSE(fs::exists(target(AgentKind::claude).path));
}

TEST_F(HookInstallerTest, TreatsOddFilesAsTheyDeserve) {
  const HookTarget claude = target(AgentKind::claude);

  // White space only reads as an empty object, and is backed up.
  placeWithMode(claude.path, " \n\t\r\n");
  HookInstaller::install(claude, helper);
  EXPECT_EQ(json(readFile(claude.path)), json(claudeFromNothing));
  EXPECT_EQ(readFile(backupOf(claude.path)), " \n\t\r\n");

  // "hooks" of another type is replaced; so is an event's value that is not a list.
  placeWithMode(claude.path, R"({"hooks":["x"]})");
  HookInstaller::install(claude, helper);
  EXPECT_EQ(json(readFile(claude.path)), json(claudeFromNothing));
  // Only Stop has a wrong value here; the other four events are absent and are filled in as usual.
  placeWithMode(claude.path, R"({"hooks":{"Stop":"x"}})");
  HookInstaller::install(claude, helper);
  EXPECT_EQ(json(readFile(claude.path)), json(claudeFromNothing));
}

TEST_F(HookInstallerTest, LeavesFilesItCannotUnderstandAloneAndGoesOn) {
  const std::vector<HookTarget> targets = HookTarget::defaults(dir_.path());
  // Relies on the defaults listing claude first and codex second. The target at index 2 gets no
  // bad file and shows that the work goes on past failures.
  const HookTarget& claude = targets[0];
  const HookTarget& codex = targets[1];
  // Two kinds of trouble with different errors: this is valid JSON whose top level is a list,
  // which gives a HookError, while the next text breaks off and gives a JSONError.
  placeWithMode(claude.path, R"([{"hooks":{}}])");
  placeWithMode(codex.path, R"({"hooks": )");

  const HookInstaller::Failures failures = HookInstaller::installAll(helper, targets);
  ASSERT_EQ(failures.size(), 2u);
  try {
    // Failures are kept as exception pointers, so rethrowing is how to reach the type and content.
    // This call never returns normally: the handler below runs, or another exception type escapes
    // and fails the test.
    std::rethrow_exception(failures.at(AgentKind::claude));
  } catch (const HookError& error) {
    EXPECT_EQ(error, HookError::notJSONObject(claude.path.string()));
  }
  EXPECT_THROW(std::rethrow_exception(failures.at(AgentKind::codex)), JSONError);
  EXPECT_EQ(readFile(claude.path), R"([{"hooks":{}}])");
  EXPECT_EQ(readFile(codex.path), R"({"hooks": )");
  EXPECT_FALSE(fs::exists(backupOf(claude.path)));
  EXPECT_TRUE(HookInstaller::isInstalled(targets[2]));
  EXPECT_FALSE(HookInstaller::isInstalled(claude));

  // The same two files fail again on removal. The third held nothing but what the installer wrote,
  // so its file is deleted.
  EXPECT_EQ(HookInstaller::removeAll(targets).size(), 2u);
  EXPECT_FALSE(fs::exists(targets[2].path));

  // A settings file that exists but cannot be read is not taken for a missing one.
  fs::remove(claude.path);
  // A directory at the settings path exists but cannot be read as a file. Unlike a file with its
  // read permission taken away, it also fails for a test run as root.
  fs::create_directories(claude.path);
  EXPECT_THROW(HookInstaller::install(claude, helper), fs::filesystem_error);
  EXPECT_TRUE(fs::is_directory(claude.path));
}

// A hook program whose path is not UTF-8 could only be named in a file that is not UTF-8, which
// the agent tools, and this installer, could not read again.
TEST_F(HookInstallerTest, RefusesAHookProgramPathThatIsNotUTF8) {
  // The byte FF cannot occur anywhere in UTF-8.
  const std::string badHelper = "/opt/tools/\xff/vesk-agents";
  for (bool exists : {false, true}) {
    SCOPED_TRACE(exists ? "existing file" : "no file");
    const HookTarget claude = target(AgentKind::claude);
    fs::remove(claude.path);
    if (exists) placeWithMode(claude.path, R"({"model":"x"})");
    try {
      HookInstaller::install(claude, badHelper);
      // Without this, an install that throws nothing would pass, as the check of the error sits in
      // the handler.
      ADD_FAILURE() << "installed";
    } catch (const HookError& error) {
      EXPECT_EQ(error, HookError::helperNotUTF8(badHelper));
    }
    // The path must be refused before anything is written: no file appears where none was, an
    // existing one keeps its text, and no backup is made.
    EXPECT_EQ(fs::exists(claude.path), exists);
    if (exists) {
      EXPECT_EQ(readFile(claude.path), R"({"model":"x"})");
    }
    EXPECT_FALSE(fs::exists(backupOf(claude.path)));
  }
}

TEST_F(HookInstallerTest, RefusesSettingsThatAreNotJSONAndKeepsWhatIs) {
  const HookTarget claude = target(AgentKind::claude);
  // Among the faults are a leading zero, trailing commas, a lone surrogate, a raw control
  // character and a byte that is not UTF-8. The last text is balanced, but its 600 nested lists
  // are deeper than the parser accepts.
  const std::vector<std::string> broken = {
      "{\"a\":01}", "{\"a\":[1,]}", "{\"a\":1,}", "{\"a\":\"\\ud800\"}", "{\"a\":\"\x01\"}",
      "{\"a\":\"\xff\"}", "{\"a\":nul}", "{\"a\":1.}", "{\"a\":-}", "{\"a\" 1}", "{} x",
      "{\"a\":\"\\x\"}", std::string(600, '[') + std::string(600, ']'),
  };
  for (const std::string& text : broken) {
    // Shortened because the nested case is 1200 characters long.
    SCOPED_TRACE(text.substr(0, 40));
    placeWithMode(claude.path, text);
    EXPECT_THROW(HookInstaller::install(claude, helper), JSONError);
    // Refusing is not enough: the user's text must still be there byte for byte, so parsing has to
    // come before any write.
    EXPECT_EQ(readFile(claude.path), text);
  }

  // What the file says survives being read and written back, escapes and all.
  const std::string tricky =
      R"({"s":"tab\t nl\n quote\" back\\ slash\/ ctl\u0001 \u00e9 \ud83d\ude00","dup":1,"dup":2,)"
      R"("e":[],"o":{},"n":[0,-1.5e-3,1E+2,true,false,null],"deep":[[[{"k":"v"}]]]})";
  placeWithMode(claude.path, tricky);
  HookInstaller::install(claude, helper);
  JSONValue back = json(readFile(claude.path));
  // Once the added entry is taken out, the rest must equal the source. Both sides come from the
  // same parser, so the repeated "dup" key is handled alike in each.
  back.asObject()->erase("hooks");
  EXPECT_EQ(back, json(tricky));
}

TEST_F(HookInstallerTest, TheCommandRunsTheProgramThroughAShell) {
  // A program whose path holds a single quote, a space and a dollar sign, which records the
  // arguments it gets.
  const fs::path folder = dir_.path() / "it's a $HOME";
  fs::create_directories(folder);
  const fs::path program = folder / "vesk-agents";
  const fs::path record = dir_.path() / "arguments";
  // Writes its own path and then each argument on a line of its own, so an argument split at a
  // space would show as extra lines. The target file comes from the RECORD variable, and mode 0755
  // lets the shell start the script.
  placeWithMode(program, "#!/bin/sh\nfor a in \"$0\" \"$@\"; do printf '%s\\n' \"$a\"; done > \"$RECORD\"\n", 0755);

  const HookTarget cursor = target(AgentKind::cursor);
  HookInstaller::install(cursor, program.string());
  const JSONValue root = json(readFile(cursor.path));
  // Cursor entries sit directly in the event's list, so there is no inner "hooks" list to pass
  // through.
  const std::string command = *(*(*(*root["hooks"])["stop"]->asArray())[0]["command"]).asString();

  for (const char* shell : {"/bin/sh", "/usr/bin/zsh"}) {
    SCOPED_TRACE(shell);
    // Skipping returns from the whole test, but /bin/sh comes first, so its checks have run by the
    // time a missing zsh ends the loop.
    if (!fs::exists(shell)) GTEST_SKIP() << shell << " is missing";
    // A record left by the previous shell would otherwise let this one pass without running the
    // program.
    fs::remove(record);
    // Takes the command as read back from the settings file, so both the JSON escaping and the
    // shell quoting are put to the test.
    const testing::ProgramResult result =
        testing::runProgram(shell, {"-c", command}, "{}", {"RECORD=" + record.string(), "PATH=/usr/bin:/bin"});
    EXPECT_EQ(result.status, 0) << result.err;
    // The path must arrive with its quote, its space and an unexpanded $HOME, followed by the tool
    // name as the only argument.
    EXPECT_EQ(readFile(record), program.string() + "\ncursor\n");
  }
}

}  // namespace
}  // namespace vesk
