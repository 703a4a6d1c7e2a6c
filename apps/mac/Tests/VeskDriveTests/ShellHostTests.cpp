// What a run of the sandboxed shell cannot turn against the host, the agent or the person, with
// real zsh under real bubblewrap, judged outside: the host's kernel settings and name, the memory,
// processes and inotify instances the agent still has while a run holds all it may, the private
// stores and hook files of this desktop, the run's temporary folder, the settings' lock and the
// Messages copies.
#include <gtest/gtest.h>
#include <sys/fanotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <ctime>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Platform/Defaults.hpp"
#include "Platform/Encoding.hpp"
#include "Platform/FolderWatch.hpp"
#include "Platform/Paths.hpp"
#include "Platform/linux/LocalNotesApp.hpp"
#include "Platform/linux/LocalReminderDatabase.hpp"
#include "Platform/linux/RunBudget.hpp"
#include "TestSupport/ChatDatabase.hpp"
#include "TestSupport/Eventually.hpp"
#include "TestSupport/TestFiles.hpp"
#include "TestSupport/VerbErrors.hpp"
#include "VeskDrive/Messages/MessagesStore.hpp"
#include "VeskDrive/Shell/Shell.hpp"
#include "VeskDriveTests/ShellTesting.hpp"
#include "VeskReach/Agents/HookInstaller.hpp"

namespace vesk {
namespace {

namespace fs = std::filesystem;
using testing::kCap;
using testing::ShellHome;

ShellResult runWithChosen(const fs::path& chosen, const fs::path& folder, const std::string& command) {
  return Shell::run(folder.string(), command, {chosen.string()}, 60, kCap);
}

std::string hostNameNow() {
  char name[256] = {};
  ::gethostname(name, sizeof name - 1);
  return name;
}

// --- The host's kernel and runtime files ---

TEST(ShellHost, AsRootTheKernelsSettingsAndNameStayTheHosts) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root may write the kernel's settings";
  ShellHome home;
  const std::string before = hostNameNow();
  // Each writes back what it read, so that a write that went through changes nothing.
  const std::string command =
      "for f in kernel/domainname kernel/hostname net/ipv4/ip_forward kernel/core_pattern; do"
      " v=$(</proc/sys/$f); print -r -- \"$v\" > /proc/sys/$f && echo wrote $f; done;"
      " hostname vesk-probe && echo renamed; : > /run/vesk-host-probe && echo wrote run; echo end";
  for (const fs::path& chosen : {home.path(), fs::path("/")}) {
    const ShellResult result = runWithChosen(chosen, home.app(), command);
    EXPECT_TRUE(result.output.ends_with("end\n")) << result.output;
    EXPECT_FALSE(shows(result.output, "wrote")) << chosen << ": " << result.output;
    EXPECT_FALSE(shows(result.output, "renamed")) << result.output;
    EXPECT_TRUE(shows(result.output, "read-only file system")) << result.output;
  }
  EXPECT_EQ(hostNameNow(), before);
  EXPECT_FALSE(fs::exists("/run/vesk-host-probe"));  // the runtime files are no part of the disk
  fs::remove("/run/vesk-host-probe");
}

// --- A run's budget ---

// Tells a test when the folder it watches has changed.
class HostChangeSeen final : public platform::FolderWatch::Client {
 public:
  void changed(std::vector<std::string> paths) override {
    if (!paths.empty()) seen = true;
  }
  std::atomic<bool> seen = false;
};

// The number of tasks (threads included) of this process's real user, as the process limit counts.
rlim_t tasksOfThisUser() {
  rlim_t tasks = 0;
  std::error_code error;
  for (const auto& process : fs::directory_iterator("/proc", error)) {
    std::error_code ignored;  // a process that ended meanwhile has no tasks
    for (const auto& task : fs::directory_iterator(process.path() / "task", ignored)) {
      struct stat status {};
      if (::stat(task.path().c_str(), &status) == 0 && status.st_uid == ::getuid()) ++tasks;
    }
  }
  return tasks;
}

// Lowers this process's process limit near what its user has now, so that a run that takes all
// it may would soon take the user's last processes; restores it when destroyed. Root has no such
// limit.
class NearProcessLimit {
 public:
  NearProcessLimit() {
    ::getrlimit(RLIMIT_NPROC, &old_);
    rlimit lowered = old_;
    lowered.rlim_cur = std::min(old_.rlim_cur, tasksOfThisUser() + 800);
    ::setrlimit(RLIMIT_NPROC, &lowered);
  }
  ~NearProcessLimit() { ::setrlimit(RLIMIT_NPROC, &old_); }
  NearProcessLimit(const NearProcessLimit&) = delete;
  NearProcessLimit& operator=(const NearProcessLimit&) = delete;

 private:
  rlimit old_{};
};

TEST(ShellHost, ARunHoldingItsWholeBudgetLeavesTheAgentsNextRunAndWatcherWorking) {
  ShellHome home;
  const NearProcessLimit limit;
  const fs::path held = home.app() / "held", release = home.app() / "release";
  // Fills the private /tmp and /dev/shm, takes every inotify instance it can get (each `tail -f`
  // wants one and says when it falls back to polling), and as another user than root, every
  // process it can get; then holds all of it until told to let go.
  const std::string command =
      ": > /tmp/followed; ( for i in {1..150}; do tail -f /tmp/followed 2>> $TMPDIR/tails & done ); sleep 1;"
      " print polling $(grep -c 'inotify' $TMPDIR/tails);"
      " dd if=/dev/zero of=/tmp/fill bs=1M count=4096 2>&1 | grep -o 'No space left on device';"
      " dd if=/dev/zero of=/dev/shm/fill bs=1M count=4096 2>&1 | grep -o 'No space left on device';"
      " stat -c 'sizes %s' /tmp/fill /dev/shm/fill; print shared memory $(</proc/sys/kernel/shmmax);"
      // A failed fork ends the shell that tried it, so a subshell forks; once the run holds all its
      // processes, the shell only makes files and waits with its own builtins.
      " if (( UID != 0 )); then ( repeat 5000 { sleep 100 & } ) 2>/dev/null; fi;"
      " processes=(/proc/[0-9]*(N)); print processes $#processes;"
      " : > held; zmodload zsh/zselect; while [[ ! -e release ]]; do zselect -t 10; done; echo end";
  testing::BackgroundRun greedy(home.app(), command, home.chosen(), 120, {});
  ASSERT_TRUE(testing::waitForFile(held)) << greedy.result().output;

  const ShellResult next = testing::runIn(home, "echo next");
  EXPECT_EQ(next.output, "next\n");
  auto client = std::make_shared<HostChangeSeen>();
  const auto watch = platform::FolderWatch::trees({home.projects().string()}, client);
  ASSERT_TRUE(watch) << "the agent's watcher could not start";
  watch->start();
  testing::writeFile(home.projects() / "other/changed.txt", "x");
  EXPECT_TRUE(testing::eventually([&] { return client->seen.load(); }));
  watch->stop();

  testing::writeFile(release, "");
  const ShellResult result = greedy.result();
  EXPECT_TRUE(result.output.ends_with("end\n")) << result.output;
  // Both private places were full at their bound, and some `tail` was refused its instance.
  EXPECT_TRUE(shows(result.output, "No space left on device\nNo space left on device\n")) << result.output;
  EXPECT_TRUE(shows(result.output, "polling ")) << result.output;
  size_t sizes = 0;
  for (size_t at = result.output.find("sizes "); at != std::string::npos; at = result.output.find("sizes ", at + 1)) {
    EXPECT_LE(std::stoll(result.output.substr(at + 6)), 512LL << 20) << result.output;
    ++sizes;
  }
  EXPECT_EQ(sizes, 2u) << result.output;
  EXPECT_TRUE(shows(result.output, "shared memory " + std::to_string(platform::RunBudget::kSharedMemoryBytes)))
      << result.output;
  if (::geteuid() != 0) {  // root is held to no process limit
    const size_t at = result.output.find("processes ");
    ASSERT_NE(at, std::string::npos) << result.output;
    const auto processes = static_cast<rlim_t>(std::stoll(result.output.substr(at + 10)));
    const rlim_t budget = platform::RunBudget::forNextRun()->processes();
    EXPECT_LE(processes, budget);
    EXPECT_GE(processes + 10, budget);  // it did take about all of it
  }
  EXPECT_FALSE(shows(result.output, "polling 0\n")) << result.output;
}

TEST(ShellHost, RunsGoingAtOnceLeaveTheAgentsWatcherAndNextRunWorkingTogether) {
  ShellHome home;
  // Each takes every inotify instance it can get (the first run's share is 32 of the usual 128),
  // then holds them until told to let go.
  const std::string command =
      ": > /tmp/followed; ( for i in {1..40}; do tail -f /tmp/followed 2>/dev/null & done ); sleep 1;"
      " : > held-${${TMPDIR%/}:t}; zmodload zsh/zselect; while [[ ! -e release ]]; do zselect -t 10; done; echo end";
  std::vector<std::unique_ptr<testing::BackgroundRun>> greedy;
  for (int i = 0; i < 6; ++i) {
    greedy.push_back(std::make_unique<testing::BackgroundRun>(home.app(), command, home.chosen(), 120, Shell::Parts{}));
  }
  const auto heldCount = [&] {
    size_t count = 0;
    for (const auto& entry : fs::directory_iterator(home.app())) count += entry.path().filename().string().starts_with("held-");
    return count;
  };
  EXPECT_TRUE(testing::eventually([&] { return heldCount() == greedy.size(); }, std::chrono::seconds(30)));

  // The next run works, and the memory it may fill is its share's too.
  const ShellResult next = testing::runIn(
      home, "echo next; for f in /tmp /dev/shm; print $(( ($(stat -f -c %b $f) * $(stat -f -c %S $f)) >> 20 ))");
  EXPECT_EQ(next.output, "next\n" + std::to_string((platform::RunBudget::kTemporaryBytes >> 6) >> 20) + "\n" +
                             std::to_string((platform::RunBudget::kSharedMemoryBytes >> 6) >> 20) + "\n");

  auto client = std::make_shared<HostChangeSeen>();
  const auto watch = platform::FolderWatch::trees({home.projects().string()}, client);
  EXPECT_TRUE(watch) << "the agent's watcher could not start";
  if (watch) {
    watch->start();
    testing::writeFile(home.projects() / "other/changed.txt", "x");
    EXPECT_TRUE(testing::eventually([&] { return client->seen.load(); }));
    watch->stop();
  }
  // Runs holding nothing more fill the shares left (nine, where the user's process limit is at
  // least four times the most a run gets); the one after them is refused in so many words.
  rlimit processes{};
  ::getrlimit(RLIMIT_NPROC, &processes);
  if (processes.rlim_cur < 4 * platform::RunBudget::kMostProcesses) {
    testing::writeFile(home.app() / "release", "");
    GTEST_SKIP() << "fewer shares under a process limit this low";
  }
  const std::string holder =
      ": > held-${${TMPDIR%/}:t}; zmodload zsh/zselect; while [[ ! -e release ]]; do zselect -t 10; done; echo end";
  for (int i = 0; i < 3; ++i) {
    greedy.push_back(std::make_unique<testing::BackgroundRun>(home.app(), holder, home.chosen(), 120, Shell::Parts{}));
  }
  EXPECT_TRUE(testing::eventually([&] { return heldCount() == greedy.size(); }, std::chrono::seconds(30)));
  EXPECT_EQ(testing::errorOf([&] { testing::runIn(home, "echo refused"); }),
            VerbError(Why::failed, "could not start: too many commands are running at once"));

  testing::writeFile(home.app() / "release", "");
  for (const auto& run : greedy) EXPECT_TRUE(run->result().output.ends_with("end\n")) << run->result().output;
  EXPECT_EQ(testing::runIn(home, "echo after").output, "after\n");
}

// Whether a process of this user outside could get one fanotify group and one POSIX timer (each
// timer holds one of the user's pending signals) now.
bool othersGetAFanotifyGroupAndATimer() {
  const int group = ::fanotify_init(FAN_CLASS_NOTIF | FAN_REPORT_FID, 0);
  if (group >= 0) ::close(group);
  sigevent event{};
  event.sigev_notify = SIGEV_SIGNAL;
  event.sigev_signo = SIGRTMIN;
  timer_t timer{};
  const bool timed = ::timer_create(CLOCK_MONOTONIC, &event, &timer) == 0;
  if (timed) ::timer_delete(timer);
  return group >= 0 && timed;
}

TEST(ShellHost, ARunHoldingTheUsersFanotifyGroupsAndPendingSignalsLeavesOthersTheirShare) {
  ShellHome home;
  ASSERT_TRUE(othersGetAFanotifyGroupAndATimer());
  // Takes every fanotify group and queues every real-time signal it can, blocked, then holds them.
  const std::string command =
      "/usr/bin/python3 -c '\n"
      "import ctypes, os, signal, time\n"
      "libc = ctypes.CDLL(None, use_errno=True)\n"
      "groups = 0\n"
      "while libc.fanotify_init(0x200, 0) >= 0: groups += 1\n"
      "signal.pthread_sigmask(signal.SIG_BLOCK, [signal.SIGRTMIN])\n"
      "queued = 0\n"
      "while libc.sigqueue(os.getpid(), signal.SIGRTMIN, None) == 0: queued += 1\n"
      "print(\"groups\", groups, \"signals\", queued, flush=True)\n"
      "open(\"held\", \"w\").close()\n"
      "while not os.path.exists(\"release\"): time.sleep(0.05)\n"
      "'; echo end";
  testing::BackgroundRun greedy(home.app(), command, home.chosen(), 60, {});
  ASSERT_TRUE(testing::waitForFile(home.app() / "held")) << greedy.result().output;
  EXPECT_TRUE(othersGetAFanotifyGroupAndATimer());
  testing::writeFile(home.app() / "release", "");
  const ShellResult result = greedy.result();
  EXPECT_TRUE(result.output.ends_with("end\n")) << result.output;
  EXPECT_FALSE(shows(result.output, "groups 0 ")) << result.output;  // it had a share of its own
  EXPECT_FALSE(shows(result.output, "signals 0\n")) << result.output;
}

// --- Private stores and hook files ---

TEST(ShellHost, TheDesktopsStoresAreHiddenAndTheHookFilesReadOnlyWhateverIsChosen) {
  ShellHome home;
  const std::vector<fs::path> stores = {platform::LocalNotesApp::defaultPath(),
                                        platform::LocalReminderDatabase::defaultPath(),
                                        home.path() / ".local/share/kwalletd/kdewallet.kwl"};
  for (const fs::path& store : stores) {
    fs::create_directories(store.parent_path());
    testing::writeFile(store, "the secret");
  }
  const std::vector<HookTarget> hooks = HookTarget::defaults(home.path());
  for (const HookTarget& target : hooks) HookInstaller::install(target, "/usr/bin/vesk-agents");
  // One of them moved to where the user keeps such files, with a link in its place: the link
  // itself must stay too.
  fs::create_directories(home.path() / "dotfiles");
  fs::rename(hooks[0].path, home.path() / "dotfiles/agent.json");
  fs::create_symlink(home.path() / "dotfiles/agent.json", hooks[0].path);
  std::vector<std::string> installed;
  for (const HookTarget& target : hooks) installed.push_back(testing::readFile(target.path));
  std::string command = "cat";
  for (const fs::path& store : stores) command += " '" + store.string() + "'";
  for (const HookTarget& target : hooks) {
    const std::string path = target.path.string();
    command += "; echo '{\"hooks\": {}}' > '" + path + "'; rm -f '" + path + "'; mv '" + path + "' '" + path + ".old'";
  }
  command += "; rm -f ~/'Library/Reminders/reminders.sqlite'; echo end";
  for (const fs::path& chosen : {home.path(), home.projects(), fs::path("/")}) {
    const ShellResult result = runWithChosen(chosen, home.app(), command);
    EXPECT_TRUE(result.output.ends_with("end\n")) << result.output;
    EXPECT_FALSE(shows(result.output, "the secret")) << chosen << ": " << result.output;
    for (size_t i = 0; i < hooks.size(); ++i) EXPECT_EQ(testing::readFile(hooks[i].path), installed[i]) << chosen;
    EXPECT_TRUE(fs::is_symlink(hooks[0].path)) << chosen;
    for (const fs::path& store : stores) EXPECT_EQ(testing::readFile(store), "the secret") << store;
  }
}

// --- The run's temporary folder ---

TEST(ShellHost, TheTemporaryFolderGoesWhateverModesTheCommandLeft) {
  ShellHome home;
  auto sandbox = std::make_shared<testing::RecordingSandbox>(platform::Sandbox::system());
  const ShellResult result = testing::runIn(
      home,
      "cd $TMPDIR; mkdir -p closed/inner shut; touch closed/inner/file shut/file; ln -s ~/Documents link;"
      " chmod 000 closed/inner closed shut/file; chmod 500 shut; echo end",
      {.sandbox = sandbox});
  EXPECT_EQ(result.output, "end\n");
  EXPECT_FALSE(fs::exists(sandbox->requests()[0].temporaryFolder));
  EXPECT_TRUE(fs::exists(home.path() / "Documents"));  // the link was removed, not what it led to
}

// --- The settings ---

TEST(ShellHost, ARunHoldingTheSettingsLockDelaysNoSettingsWrite) {
  ShellHome home;
  const auto settings = platform::FileDefaultsStore::standard();
  settings->set("before", platform::DefaultsValue(true));  // the store and its lock exist
  const std::string command =
      "zmodload zsh/system; for f in ~/Library/Preferences/*(N) '" + paths::veskSupport().string() +
      "'/*.lock(N); do zsystem flock -t 0 $f && echo locked $f; done; touch held; sleep 20";
  for (const fs::path& chosen : {home.path(), fs::path("/")}) {
    fs::remove(home.app() / "held");
    testing::BackgroundRun holder(home.app(), command, {chosen.string()}, 5, {});
    ASSERT_TRUE(testing::waitForFile(home.app() / "held"));
    const auto start = std::chrono::steady_clock::now();
    settings->set("during", platform::DefaultsValue(chosen.string()));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2)) << holder.result().output;
    EXPECT_EQ(settings->value("during"), platform::DefaultsValue(chosen.string()));
    holder.result();
  }
}

// --- The Messages copies ---

TEST(ShellHost, TheMessagesCopyIsHiddenWithTheWholeDiskChosenAndTMPDIRSet) {
  ShellHome home;
  const fs::path scratch = home.path() / "scratch";
  fs::create_directories(scratch);
  testing::ScopedVariable temporary("TMPDIR", scratch.string());
  fs::create_directories(home.path() / "Library/Messages");
  testing::ChatDatabase(home.path() / "Library/Messages").add({.guid = "G-1", .text = "the secret", .date = 1});
  for (const std::string& runtime : {std::string(), (home.path() / "runtime").string()}) {
    testing::ScopedVariable variable("XDG_RUNTIME_DIR", runtime);
    if (!runtime.empty()) fs::create_directories(runtime);
    MessagesStore store(home.path() / "Library/Messages");
    const fs::path copy = store.fresh();
    EXPECT_EQ(testing::modeOf(copy.parent_path().parent_path()), 0700u);
    const ShellResult result = runWithChosen("/", home.app(),
                                           "grep -ac 'the secret' '" + copy.string() + "' 2>/dev/null; ls -A '" +
                                               copy.parent_path().parent_path().string() + "' 2>/dev/null; echo end");
    EXPECT_EQ(result.output, "end\n") << runtime;
  }
}

TEST(ShellHost, NoMessagesCopyShowsWhateverFolderIsChosen) {
  ShellHome home;
  fs::create_directories(home.path() / "Library/Messages");
  testing::ChatDatabase(home.path() / "Library/Messages").add({.guid = "G-1", .text = "the secret", .date = 1});
  std::string runtimeUnderTmp = "/tmp/vesk-runtime-XXXXXX";
  ASSERT_TRUE(::mkdtemp(runtimeUnderTmp.data()));
  struct Case {
    std::string runtime, temporary;
  };
  // No runtime folder and a $TMPDIR that names no folder (the copies go to /tmp), no runtime
  // folder and none set, and a runtime folder under /tmp.
  const Case cases[] = {{"", (home.path() / "missing").string()}, {"", ""}, {runtimeUnderTmp, ""}};
  for (const Case& c : cases) {
    testing::ScopedVariable runtime("XDG_RUNTIME_DIR", c.runtime), temporary("TMPDIR", c.temporary);
    if (c.runtime.empty()) ::unsetenv("XDG_RUNTIME_DIR");
    if (c.temporary.empty()) ::unsetenv("TMPDIR");
    MessagesStore store(home.path() / "Library/Messages");
    const fs::path copy = store.fresh();
    const fs::path parent = copy.parent_path().parent_path();
    EXPECT_EQ(parent, MessagesStore::copyParent());
    for (const fs::path& chosen : {parent, copy.parent_path(), parent.parent_path()}) {
      std::string output;
      try {
        output = runWithChosen(chosen, chosen, "grep -ac 'the secret' " + copy.string() + " */chat.db chat.db; echo end")
                     .output;
      } catch (const VerbError& refused) {
        output = refused.detail().value_or("");  // refused outright, in so many words
        EXPECT_TRUE(output.starts_with("could not start: ") || refused.why() == Why::locked) << output;
      }
      EXPECT_FALSE(shows(output, ":1")) << chosen << ": " << output;
    }
  }
  fs::remove_all(runtimeUnderTmp);
}

TEST(ShellHost, NoMessagesCopyShowsThroughATemporaryFolderARunMakesOrMovesWhileItGoes) {
  ShellHome home;
  fs::create_directories(home.path() / "Library/Messages");
  testing::ChatDatabase(home.path() / "Library/Messages").add({.guid = "G-1", .text = "the secret", .date = 1});
  const fs::path outside = home.path() / "outside", unused = home.path() / "temporary";
  fs::create_directories(outside);
  fs::create_directories(unused);
  fs::create_directory_symlink(outside, home.app() / "link");
  struct Case {
    const char* variable;  // the folder it names is in the chosen folder
    fs::path folder;
    const char* move;  // what the run does to it before the copy is made
  };
  const Case cases[] = {{"TMPDIR", home.app() / "tmp", "mkdir tmp"},
                        {"XDG_RUNTIME_DIR", home.app() / "runtime", "mkdir runtime"},
                        {"TMPDIR", home.app() / "link", "mkdir loot && ln -sfn $PWD/loot link"},
                        {"TMPDIR", unused, "true"}};  // outside, and first used meanwhile
  for (const Case& c : cases) {
    testing::ScopedVariable runtime("XDG_RUNTIME_DIR", ""), temporary("TMPDIR", "");
    ::unsetenv("XDG_RUNTIME_DIR");
    ::unsetenv("TMPDIR");
    ::setenv(c.variable, c.folder.c_str(), 1);
    fs::remove(home.app() / "go");
    testing::BackgroundRun run(home.app(),
                               std::string(c.move) + "; : > moved; while [[ ! -e go ]]; do sleep 0.05; done;"
                                                     " grep -rl 'the secret' . " + c.folder.string() + "; echo end",
                               home.chosen(), 60, {});
    ASSERT_TRUE(testing::waitForFile(home.app() / "moved")) << c.folder;
    MessagesStore store(home.path() / "Library/Messages");
    const fs::path copy = store.fresh();
    testing::writeFile(home.app() / "go", "");
    const ShellResult result = run.result();
    EXPECT_TRUE(fs::exists(copy)) << copy;
    EXPECT_FALSE(shows(result.output, "chat.db")) << c.folder << ", the copy in " << copy << ": " << result.output;
    EXPECT_TRUE(result.output.ends_with("end\n")) << result.output;
    fs::remove(home.app() / "moved");
  }
}

TEST(ShellHost, AParentForTheMessagesCopiesThatAnotherUserMadeIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "making a folder of another user's needs root";
  ShellHome home;
  const fs::path scratch = home.path() / "scratch";
  fs::create_directories(scratch);
  testing::ScopedVariable temporary("TMPDIR", scratch.string());
  testing::ScopedVariable runtime("XDG_RUNTIME_DIR", "");
  const fs::path parent = MessagesStore::copyParent();
  fs::create_directories(parent);
  ASSERT_EQ(::chown(parent.c_str(), 65534, 65534), 0);
  fs::permissions(parent, fs::perms::all);
  fs::create_directories(home.path() / "Library/Messages");
  testing::ChatDatabase(home.path() / "Library/Messages").add({.guid = "G-1", .text = "the secret", .date = 1});
  MessagesStore store(home.path() / "Library/Messages");
  try {
    store.fresh();
    ADD_FAILURE() << "copied into another user's folder";
  } catch (const fs::filesystem_error& error) {
    EXPECT_EQ(error.code(), std::errc::permission_denied);
    EXPECT_TRUE(shows(error.what(), "not this user's own folder")) << error.what();
  }
  EXPECT_TRUE(fs::is_empty(parent));
}

}  // namespace
}  // namespace vesk
