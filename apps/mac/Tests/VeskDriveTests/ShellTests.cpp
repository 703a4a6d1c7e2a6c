// The sandboxed shell's own rules: the result and its JSON, the output box and its cap, the folder
// jail, the refusals, the environment, the temporary folder and the time limit, with real zsh
// under real bubblewrap. What the sandbox keeps the command from doing is in ShellSandboxTests.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <future>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "Platform/Clock.hpp"
#include "TestSupport/TestFiles.hpp"
#include "TestSupport/VerbErrors.hpp"
#include "VeskDrive/Shell/Shell.hpp"
#include "VeskDriveTests/ShellTesting.hpp"
#include "VeskReach/Protocol.hpp"

namespace vesk {
namespace {

namespace fs = std::filesystem;
using testing::kCap;
using testing::runIn;
using testing::ShellHome;


// --- ShellResult and OutputBox ---

TEST(ShellResult, JSONHoldsAllFourKeys) {
  const ShellResult result{3, "out", true, false};
  // The initialiser fills the fields by position: exit, output, truncated, timedOut. Setting
  // truncated and timedOut to opposite values makes the test fail if the two flags are swapped on
  // their way to "truncated" and "timed_out".
  EXPECT_EQ(result.json(), JSONValue::object({{"exit", 3}, {"output", "out"}, {"truncated", true}, {"timed_out", false}}));
  EXPECT_EQ(ShellResult{}.json(),
            JSONValue::object({{"exit", 0}, {"output", ""}, {"truncated", false}, {"timed_out", false}}));
}

TEST(ShellResult, EqualWhenAllFieldsAre) {
  // The extra parentheses keep the preprocessor from splitting the braced values at their commas
  // into further macro arguments.
  EXPECT_EQ((ShellResult{1, "a", false, true}), (ShellResult{1, "a", false, true}));
  EXPECT_NE((ShellResult{1, "a", false, true}), (ShellResult{1, "a", false, false}));
  EXPECT_NE((ShellResult{1, "a", false, true}), (ShellResult{2, "a", false, true}));
}

TEST(OutputBox, KeepsTheFirstBytesUpToTheCap) {
  // Two adds of five bytes fill the cap of 10 without marking the box as truncated. The flag goes
  // up with the sixth byte of overflow room that is not there: "!" would be byte 11, so it is
  // dropped.
  OutputBox box(10);
  box.add("hello");
  box.add("world");
  EXPECT_EQ(box.text(), "helloworld");
  EXPECT_FALSE(box.truncated());  // exactly at the cap
  box.add("!");
  EXPECT_EQ(box.text(), "helloworld");
  EXPECT_TRUE(box.truncated());
}

TEST(OutputBox, CutsAChunkThatCrossesTheCap) {
  OutputBox box(4);
  box.add("abcdef");
  EXPECT_EQ(box.text(), "abcd");
  EXPECT_TRUE(box.truncated());
}

TEST(OutputBox, NoCapKeepsNothing) {
  // A negative cap has to behave as zero. Converted to an unsigned size, -5 would become a huge
  // cap and the box would keep everything.
  OutputBox zero(0), negative(-5);
  zero.add("a");
  negative.add("a");
  EXPECT_EQ(zero.text(), "");
  EXPECT_TRUE(zero.truncated());
  EXPECT_EQ(negative.text(), "");
  EXPECT_TRUE(negative.truncated());
}

TEST(OutputBox, ACharacterCutByTheCapEndsInOneReplacementCharacter) {
  OutputBox box(3);
  // The text is four bytes, and the cap of 3 leaves 61 62 C3. The lone C3 comes back as the three
  // bytes EF BF BD, so text() gives five bytes here: the cap counts the bytes taken in, not the
  // length of the repaired text.
  box.add("ab\xC3\xA9");  // "abé": the cap falls inside "é"
  EXPECT_EQ(box.text(), "ab\xEF\xBF\xBD");
  EXPECT_TRUE(box.truncated());
}

TEST(OutputBox, TimedOutIsSetOnlyByMarking) {
  OutputBox box(1);
  EXPECT_FALSE(box.timedOut());
  box.markTimedOut();
  EXPECT_TRUE(box.timedOut());
}

TEST(OutputBox, AddsFromManyThreads) {
  // Four threads add 1,000 chunks of 10 bytes each, 40,000 in all. That is far below the cap, so a
  // shorter text means an add was lost to a race. The order of the chunks is left open.
  OutputBox box(1'000'000);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) box.add("0123456789");
    });
  }
  // The threads hold `box` by reference, so all of them must be joined before it is read or goes
  // out of scope.
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(box.text().size(), 40'000u);
  EXPECT_FALSE(box.truncated());
}

// --- The jail ---

TEST(ShellJail, AcceptsTheChosenFolderAndFoldersInside) {
  ShellHome home;
  const std::string projects = home.projects().string();
  // A Jail holds the chosen folder that matched, then the folder to run in, both fully resolved.
  // ShellHome makes its own path canonical, which is why plain string comparison works in these
  // tests.
  EXPECT_EQ(Shell::jail(projects, home.chosen()), (Shell::Jail{projects, projects}));
  EXPECT_EQ(Shell::jail(home.app().string(), home.chosen()), (Shell::Jail{projects, home.app().string()}));
  EXPECT_EQ(Shell::jail(projects + "/app/../other/.", home.chosen()), (Shell::Jail{projects, projects + "/other"}));
}

TEST(ShellJail, ResolvesALinkIntoAChosenFolder) {
  ShellHome home;
  // The link itself lies beside Projects, outside the chosen folder. It is accepted because the
  // comparison is made on where it leads.
  fs::create_directory_symlink(home.app(), home.path() / "shortcut");
  EXPECT_EQ(Shell::jail((home.path() / "shortcut").string(), home.chosen()),
            (Shell::Jail{home.projects().string(), home.app().string()}));
  // A chosen folder given through a link resolves too.
  fs::create_directory_symlink(home.projects(), home.path() / "projects-link");
  EXPECT_EQ(Shell::jail(home.app().string(), {(home.path() / "projects-link").string()}),
            (Shell::Jail{home.projects().string(), home.app().string()}));
}

TEST(ShellJail, RefusesAFolderBesideWhoseNameMerelyBeginsTheSame) {
  ShellHome home;
  // The folder must exist, or it would be refused as missing. As plain text ".../Projects2" starts
  // with ".../Projects", so a match has to end at a path separator.
  fs::create_directories(home.path() / "Projects2");
  EXPECT_EQ(Shell::jail((home.path() / "Projects2").string(), home.chosen()), std::nullopt);
  EXPECT_EQ(Shell::jail(home.path().string(), home.chosen()), std::nullopt);  // the parent
  // By its spelling this path is inside Projects, but it resolves to Documents, so the check must
  // come after resolving.
  fs::create_directory_symlink(home.path() / "Documents", home.app() / "escape");
  EXPECT_EQ(Shell::jail((home.app() / "escape").string(), home.chosen()), std::nullopt);  // a link out
}

TEST(ShellJail, SkipsChosenFoldersThatNoLongerExistAndTakesTheFirstMatch) {
  ShellHome home;
  const std::vector<std::string> allowed = {(home.path() / "gone").string(), home.app().string(),
                                            home.projects().string()};
  // Both app and Projects contain this folder. The earlier entry wins, so the Jail names app as
  // the chosen folder; "other" below is outside app and falls through to Projects.
  EXPECT_EQ(Shell::jail(home.app().string(), allowed), (Shell::Jail{home.app().string(), home.app().string()}));
  EXPECT_EQ(Shell::jail((home.projects() / "other").string(), allowed),
            (Shell::Jail{home.projects().string(), (home.projects() / "other").string()}));
}

TEST(ShellJail, TheRootAcceptsEveryExistingFolder) {
  ShellHome home;
  // The root already ends in the separator. A rule that adds a slash to the chosen folder before
  // comparing would look for "//" and refuse "/etc".
  EXPECT_EQ(Shell::jail("/etc", {"/"}), (Shell::Jail{"/", "/etc"}));
  EXPECT_EQ(Shell::jail("/", {"/"}), (Shell::Jail{"/", "/"}));
  EXPECT_EQ(Shell::jail((home.path() / "missing").string(), {"/"}), std::nullopt);
}

TEST(ShellJail, SkipsAChosenFolderReachedThroughALinkInsideAChosenFolder) {
  ShellHome home;
  const fs::path documents = home.path() / "Documents";
  // A link a command could have put in place of a nested chosen folder, and one the user made
  // outside every chosen folder.
  fs::create_directory_symlink(documents, home.projects() / "inner");
  fs::create_directory_symlink(documents, home.path() / "docs-link");
  const std::string planted = (home.projects() / "inner").string(), own = (home.path() / "docs-link").string();
  // Projects is chosen too, and "inner" lies in it, where a command may write. The entry is
  // therefore skipped, and its target, Documents, is not inside Projects, so nothing matches.
  EXPECT_FALSE(Shell::jail(planted, {planted, home.projects().string()}));
  // With a trailing slash the system follows a final link instead of looking at the link itself,
  // so the same folder spelled this way needs its own check.
  EXPECT_FALSE(Shell::jail(planted + "/", {planted + "/", home.projects().string()}));
  EXPECT_EQ(Shell::jail(planted, {planted}), (Shell::Jail{documents.string(), documents.string()}));  // alone it is the user's
  // This link lies directly in the home folder, where no chosen folder contains it, so it still
  // counts as chosen beside Projects.
  EXPECT_EQ(Shell::jail(own, {own, home.projects().string()}), (Shell::Jail{documents.string(), documents.string()}));
}

TEST(ShellJail, NothingForMissingEmptyOrUnchosenFolders) {
  ShellHome home;
  EXPECT_EQ(Shell::jail((home.app() / "missing").string(), home.chosen()), std::nullopt);
  EXPECT_EQ(Shell::jail("", home.chosen()), std::nullopt);
  EXPECT_EQ(Shell::jail(home.app().string(), {}), std::nullopt);
  // C path functions stop at the zero byte and would see just the app folder, which is allowed.
  // The string has to be refused as a whole.
  EXPECT_EQ(Shell::jail(home.app().string() + std::string(1, '\0') + "x", home.chosen()), std::nullopt);
}

// --- Refusals ---

TEST(ShellRun, AnEmptyCommandIsBadEvenWhenTheFolderIsNotChosen) {
  ShellHome home;
  // Both the command and the folder are unacceptable here. The error is the command's, so the
  // command is checked before the folder.
  EXPECT_EQ(testing::errorOf([&] { Shell::run("/nowhere", "", {}, 60, kCap); }), VerbError(Why::failed, "bad command"));
}

TEST(ShellRun, ACommandOfMoreThanTenThousandCharactersIsBad) {
  ShellHome home;
  const std::string command = "true " + std::string(9996, 'x');  // 10,001 characters
  EXPECT_EQ(testing::errorOf([&] { runIn(home, command); }), VerbError(Why::failed, "bad command"));
}

TEST(ShellRun, ACommandOfExactlyTenThousandCharactersRuns) {
  ShellHome home;
  // Five characters of "true " and 9,995 more make exactly 10,000. `true` ignores its argument, so
  // exit status 0 shows that the command ran.
  const std::string plain = "true " + std::string(9995, 'x');
  EXPECT_EQ(runIn(home, plain).exit, 0);
  // Characters as a person counts them: "e" with a combining accent is one, in three bytes.
  std::string accented = "true ";
  // This makes 5 + 9,995 = 10,000 characters, but 19,995 code points and 29,990 bytes. Counting
  // either of those would refuse the command.
  for (int i = 0; i < 9995; ++i) accented += "e\xCC\x81";
  EXPECT_EQ(runIn(home, accented).exit, 0);
  EXPECT_EQ(testing::errorOf([&] { runIn(home, accented + "e"); }), VerbError(Why::failed, "bad command"));
}

TEST(ShellRun, AFolderOutsideTheChosenOnesIsRefused) {
  ShellHome home;
  // A folder outside, an empty list and a missing folder inside Projects all give the same error,
  // so the caller cannot tell a missing folder from one that was not chosen.
  EXPECT_EQ(testing::errorOf([&] { Shell::run((home.path() / "Documents").string(), "true", home.chosen(), 60, kCap); }), VerbError(Why::locked, "folder_not_chosen"));
  EXPECT_EQ(testing::errorOf([&] { Shell::run(home.app().string(), "true", {}, 60, kCap); }), VerbError(Why::locked, "folder_not_chosen"));
  EXPECT_EQ(testing::errorOf([&] { Shell::run((home.app() / "missing").string(), "true", home.chosen(), 60, kCap); }), VerbError(Why::locked, "folder_not_chosen"));
}

// --- Output, status, folder and environment ---

TEST(ShellRun, GivesTheMergedOutputInOrderAndTheExitStatus) {
  ShellHome home;
  // "two" goes to standard error between two lines of standard output. Reading the streams through
  // separate pipes could not guarantee this order.
  const ShellResult result = runIn(home, "echo one; echo two >&2; echo three; exit 3");
  EXPECT_EQ(result, (ShellResult{3, "one\ntwo\nthree\n", false, false}));
}

TEST(ShellRun, RunsInTheResolvedFolder) {
  ShellHome home;
  fs::create_directory_symlink(home.app(), home.path() / "shortcut");
  // `pwd -P` asks the system for the folder, while plain `pwd` may repeat the path the shell was
  // given. Both must show the resolved folder, with no trace of the link.
  const ShellResult result =
      Shell::run((home.path() / "shortcut").string(), "pwd -P; pwd", home.chosen(), 60, kCap);
  EXPECT_EQ(result.output, home.app().string() + "\n" + home.app().string() + "\n");
}

TEST(ShellRun, OutputOfExactlyTheCapIsWhole) {
  ShellHome home;
  const ShellResult result = runIn(home, "head -c 200000 /dev/zero | tr '\\0' a");
  EXPECT_EQ(result.output, std::string(200'000, 'a'));
  EXPECT_FALSE(result.truncated);
  EXPECT_EQ(result.exit, 0);
}

TEST(ShellRun, OutputOverTheCapKeepsItsFirstBytes) {
  ShellHome home;
  // The command writes 300,000 bytes: the a's fill the cap exactly, and the b's are dropped
  // without changing the exit status.
  const ShellResult result = runIn(home, "head -c 200000 /dev/zero | tr '\\0' a; head -c 100000 /dev/zero | tr '\\0' b");
  EXPECT_EQ(result.output, std::string(200'000, 'a'));
  EXPECT_TRUE(result.truncated);
  EXPECT_EQ(result.exit, 0);
}

TEST(ShellRun, ACharacterCutByTheCapEndsInOneReplacementCharacter) {
  ShellHome home;
  // The octal escapes are the bytes C3 A9. The first is byte 200,000 and is kept, the second is
  // dropped, so the result ends in the replacement character and is 200,002 bytes long.
  const ShellResult result = runIn(home, "head -c 199999 /dev/zero | tr '\\0' a; printf '\\303\\251'");
  EXPECT_EQ(result.output, std::string(199'999, 'a') + "\xEF\xBF\xBD");
  EXPECT_TRUE(result.truncated);
}

TEST(ShellRun, AChattyCommandNeverBlocksOnTheCap) {
  ShellHome home;
  // 20 MB, a hundred times the cap: dropped bytes are read and let go.
  const ShellResult result = runIn(home, "head -c 20000000 /dev/zero; echo done >&2; exit 4");
  // Zero bytes are whole characters in UTF-8, so no replacement changes the size. Status 4 shows
  // that the shell got past the flood to its last command.
  EXPECT_EQ(result.output.size(), 200'000u);
  EXPECT_TRUE(result.truncated);
  EXPECT_EQ(result.exit, 4);
}

// The variables a command sees, by name.
std::map<std::string, std::string> environmentOf(const std::string& envOutput) {
  std::map<std::string, std::string> variables;
  std::istringstream lines(envOutput);
  for (std::string line; std::getline(lines, line);) {
    // The split is at the first '=', so a value may contain more of them. A value with a line
    // break would be cut at its first line.
    const size_t equals = line.find('=');
    if (equals != std::string::npos) variables[line.substr(0, equals)] = line.substr(equals + 1);
  }
  return variables;
}

TEST(ShellRun, TheEnvironmentIsExactlyTheGivenOne) {
  ShellHome home;
  // Both variables are set in the test's own process before the run, so a sandbox that passed its
  // environment on would show them.
  testing::ScopedVariable inherited("VESK_SHELL_TEST_SECRET", "must not show");
  testing::ScopedVariable bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nowhere");
  const auto variables = environmentOf(runIn(home, "/usr/bin/env").output);
  std::set<std::string> names;
  for (const auto& [name, value] : variables) names.insert(name);
  // The five given, and what zsh itself adds.
  const std::set<std::string> shellOwn = {"PWD", "OLDPWD", "SHLVL", "LOGNAME", "_"};
  // zsh's own names are taken out rather than required. What remains is compared as a whole set,
  // so an extra variable fails the test just as a missing one does.
  std::set<std::string> given;
  for (const std::string& name : names) {
    if (!shellOwn.contains(name)) given.insert(name);
  }
  EXPECT_EQ(given, (std::set<std::string>{"PATH", "HOME", "LANG", "TERM", "TMPDIR"}));
  EXPECT_EQ(variables.at("PATH"), "/opt/homebrew/bin:/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin");
  EXPECT_EQ(variables.at("HOME"), home.path().string());
  EXPECT_EQ(variables.at("LANG"), "en_US.UTF-8");
  EXPECT_EQ(variables.at("TERM"), "dumb");
  const std::string& tmpdir = variables.at("TMPDIR");
  ASSERT_TRUE(tmpdir.starts_with("/tmp/vesk-shell-")) << tmpdir;
  ASSERT_TRUE(tmpdir.ends_with("/")) << tmpdir;
  // "/tmp/vesk-shell-" is 16 characters long, and 17 also takes off the closing slash: a value of
  // 53 characters leaves the 36 of the identifier.
  const std::string uuid = tmpdir.substr(16, tmpdir.size() - 17);
  EXPECT_EQ(uuid.size(), 36u);
  EXPECT_EQ(uuid.find_first_not_of("0123456789ABCDEF-"), std::string::npos) << uuid;
}

TEST(ShellRun, ReadsNoStartupFiles) {
  ShellHome home;
  // zsh reads .zshenv even when it is not interactive, and .zshrc when it is. Both lie in the
  // folder that HOME names in the run, so they would be found unless the shell is told to skip
  // them.
  testing::writeFile(home.path() / ".zshenv", "echo startup file read\n");
  testing::writeFile(home.path() / ".zshrc", "echo startup file read\n");
  EXPECT_EQ(runIn(home, "echo ran").output, "ran\n");
}

TEST(ShellRun, StandardInputIsTheNullDevice) {
  ShellHome home;
  EXPECT_EQ(runIn(home, "cat; echo end").output, "end\n");
}

// --- The temporary folder ---

TEST(ShellRun, TheTemporaryFolderIsPrivateDuringTheRunAndGoneAfter) {
  ShellHome home;
  auto sandbox = std::make_shared<testing::RecordingSandbox>(platform::Sandbox::system());
  const ShellResult result =
      runIn(home, "stat -c %a \"$TMPDIR\"; echo kept > \"$TMPDIR/file\" && cat \"$TMPDIR/file\"", {.sandbox = sandbox});
  EXPECT_EQ(result.output, "700\nkept\n");
  ASSERT_EQ(sandbox->requests().size(), 1u);
  // The folder's name is made up anew for the run, so the test learns it from the recorded
  // request. It is looked for once the run has returned, which means the removal must be finished
  // by then.
  const std::string folder = sandbox->requests()[0].temporaryFolder;
  EXPECT_TRUE(folder.starts_with("/tmp/vesk-shell-")) << folder;
  EXPECT_FALSE(fs::exists(folder));
}

TEST(ShellRun, TheTemporaryFolderGoesAfterAFailingCommandAndAfterATimeOut) {
  ShellHome home;
  auto sandbox = std::make_shared<testing::RecordingSandbox>(platform::Sandbox::system());
  EXPECT_EQ(runIn(home, "touch \"$TMPDIR/a\"; exit 9", {.sandbox = sandbox}).exit, 9);
  auto clock = std::make_shared<VirtualClock>();
  testing::BackgroundRun run(home.app(), "mkdir \"$TMPDIR/sub\"; touch started; sleep 1000", home.chosen(), 5,
                             {.sandbox = sandbox, .clock = clock});
  // Waiting for "started" ensures the subfolder exists before the time-out, so the removal has to
  // cope with a folder that is not empty.
  ASSERT_TRUE(testing::waitForFile(home.app() / "started"));
  // The limit must be armed before the clock moves, or the five seconds would not count towards
  // it.
  ASSERT_TRUE(clock->waitForTimers(1));
  clock->advance(seconds(5));
  EXPECT_TRUE(run.result().timedOut);
  ASSERT_EQ(sandbox->requests().size(), 2u);
  for (const auto& request : sandbox->requests()) EXPECT_FALSE(fs::exists(request.temporaryFolder));
}

// --- Starting ---

TEST(ShellRun, WithoutTheSandboxToolNothingRuns) {
  ShellHome home;
  auto sandbox = std::make_shared<testing::RecordingSandbox>(
      std::make_shared<platform::BubblewrapSandbox>("/nonexistent/bwrap"));
  EXPECT_EQ(testing::errorOf([&] { runIn(home, "touch ran", {.sandbox = sandbox}); }), VerbError(Why::failed, "could not start: /nonexistent/bwrap: No such file or directory"));
  EXPECT_FALSE(fs::exists(home.app() / "ran"));
  // The recorder notes the request before passing it on, so a temporary folder had already been
  // named when the start failed.
  ASSERT_EQ(sandbox->requests().size(), 1u);
  EXPECT_FALSE(fs::exists(sandbox->requests()[0].temporaryFolder));
}

TEST(ShellRun, WithoutTheLauncherNothingRuns) {
  ShellHome home;
  auto sandbox = std::make_shared<platform::BubblewrapSandbox>(std::string(platform::BubblewrapSandbox::defaultTool),
                                                               std::nullopt, "/nonexistent/vesk-shell-confine");
  // Here the bubblewrap path is the default one, and the message has to name the launcher as the
  // missing program.
  EXPECT_EQ(testing::errorOf([&] { runIn(home, "touch ran", {.sandbox = sandbox}); }),
            VerbError(Why::failed, "could not start: /nonexistent/vesk-shell-confine: No such file or directory"));
  EXPECT_FALSE(fs::exists(home.app() / "ran"));
}

// A sandbox that cannot start because this process cannot make what starting takes, as when no
// thread can be made for it; it keeps the temporary folder it was given.
class StarvedSandbox final : public platform::Sandbox {
 public:
  fs::path temporaryFolders() const override { return "/tmp"; }
  std::shared_ptr<platform::SandboxedRun> start(const platform::SandboxRequest& request) override {
    // The name is kept before the throw so that the test can check the removal after a failed
    // start.
    temporaryFolder = request.temporaryFolder;
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
  }
  std::string temporaryFolder;
};

TEST(ShellRun, AStartThisProcessCannotMakeIsCouldNotStart) {
  ShellHome home;
  auto sandbox = std::make_shared<StarvedSandbox>();
  EXPECT_EQ(testing::errorOf([&] { runIn(home, "touch ran", {.sandbox = sandbox}); }),
            VerbError(Why::failed, "could not start: Resource temporarily unavailable"));
  // If start were not reached, the name would still be empty and the check below would pass
  // without proving anything.
  ASSERT_FALSE(sandbox->temporaryFolder.empty());
  EXPECT_FALSE(fs::exists(sandbox->temporaryFolder));
}

TEST(ShellRun, ASandboxThatCannotBeSetUpRunsNothing) {
  ShellHome home;
  // The user's runtime folder is hidden, so a working folder inside it cannot be entered.
  const fs::path runtime = home.projects() / "run";
  // The folder exists inside Projects, so the jail accepts it and the refusal has to come from the
  // sandbox.
  fs::create_directories(runtime);
  testing::ScopedVariable variable("XDG_RUNTIME_DIR", runtime.string());
  auto sandbox = std::make_shared<testing::RecordingSandbox>(platform::Sandbox::system());
  try {
    Shell::run(runtime.string(), "touch ran", home.chosen(), 60, kCap, {.sandbox = sandbox});
    ADD_FAILURE() << "the run did not fail";
  } catch (const VerbError& error) {
    EXPECT_EQ(error.why(), Why::failed);
    // The detail is optional. The assertion ends the test here rather than let the lines below
    // dereference nothing.
    ASSERT_TRUE(error.detail());
    // Refused before the tool starts, with a reason that names the hidden folder the run needs.
    EXPECT_TRUE(error.detail()->starts_with("could not start: " + runtime.string() + " is kept from every run"))
        << *error.detail();
    EXPECT_NE(error.detail()->find(runtime.string()), std::string::npos) << *error.detail();
  }
  EXPECT_FALSE(fs::exists(runtime / "ran"));
  ASSERT_EQ(sandbox->requests().size(), 1u);
  EXPECT_FALSE(fs::exists(sandbox->requests()[0].temporaryFolder));
}

// --- The time limit, on a virtual clock ---

TEST(ShellRun, ACommandThatEndsBeforeTheLimitIsNotTimedOut) {
  ShellHome home;
  auto clock = std::make_shared<VirtualClock>();
  // The limit is one second on a clock that this test does not advance, so a slow machine cannot
  // cause a time-out.
  const ShellResult result = Shell::run(home.app().string(), "echo quick", home.chosen(), 1, kCap, {.clock = clock});
  EXPECT_EQ(result, (ShellResult{0, "quick\n", false, false}));
  EXPECT_EQ(clock->pendingTimers(), 0u);  // the limit was cancelled
}

TEST(ShellRun, AtTheLimitTheShellIsToldToStop) {
  ShellHome home;
  auto clock = std::make_shared<VirtualClock>();
  testing::BackgroundRun run(home.app(), "echo started; touch started; sleep 1000", home.chosen(), 120,
                             {.clock = clock});
  ASSERT_TRUE(testing::waitForFile(home.app() / "started"));
  ASSERT_TRUE(clock->waitForTimers(1));
  // The clock stops a tenth of a second short of the 120, then covers the rest, which pins the
  // stop to the limit itself.
  clock->advance(seconds(119.9));
  EXPECT_FALSE(run.ended());
  clock->advance(seconds(0.1));
  const ShellResult result = run.result();
  // A shell ended by a signal reports 128 plus its number, here 128 + 15 = 143. Output from before
  // the stop is kept.
  EXPECT_EQ(result, (ShellResult{128 + SIGTERM, "started\n", false, true}));
}

TEST(ShellRun, ACommandThatIgnoresTheStopIsKilledTwoSecondsLater) {
  ShellHome home;
  auto clock = std::make_shared<VirtualClock>();
  // An ignored signal stays ignored in the programs a shell starts, so `sleep` outlives the stop
  // as well. The file is touched after the trap is set, so the limit cannot strike before it.
  testing::BackgroundRun run(home.app(), "trap '' TERM; echo started; touch started; sleep 1000; echo never",
                             home.chosen(), 10, {.clock = clock});
  ASSERT_TRUE(testing::waitForFile(home.app() / "started"));
  ASSERT_TRUE(clock->waitForTimers(1));
  clock->advance(seconds(10));
  ASSERT_TRUE(clock->waitForTimers(1));  // the kill, armed once the shell was told to stop
  clock->advance(seconds(1.9));
  // ended() answers at once, so a kill sent too early needs this pause in real time to show up.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(run.ended());
  clock->advance(seconds(0.1));
  const ShellResult result = run.result();
  // The status is 128 + 9 = 137, and the missing "never" shows that the shell did not go on to its
  // next command.
  EXPECT_EQ(result, (ShellResult{128 + SIGKILL, "started\n", false, true}));
}

TEST(ShellRun, SeveralRunsGoAtOnce) {
  ShellHome home;
  std::vector<std::future<ShellResult>> runs;
  for (int i = 0; i < 6; ++i) {
    // `i` is copied because the loop goes on changing it. `home` is taken by reference, and it
    // outlives the runs because the futures, declared after it, are destroyed first and wait for
    // their threads.
    runs.push_back(std::async(std::launch::async, [&home, i] {
      return runIn(home, "sleep 0.2; echo run " + std::to_string(i) + "; exit " + std::to_string(i));
    }));
  }
  for (int i = 0; i < 6; ++i) {
    // Each run prints and returns its own number, so output or a status that reached the wrong run
    // would not match.
    EXPECT_EQ(runs[static_cast<size_t>(i)].get(), (ShellResult{i, "run " + std::to_string(i) + "\n", false, false}));
  }
}

}  // namespace
}  // namespace vesk
