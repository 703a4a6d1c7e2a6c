// What the sandbox keeps a hostile command from doing, with real zsh under real bubblewrap, run
// as whichever user the tests run as (root in CI): writing outside the chosen folder, reading the
// hidden folders, running the denied tools, reaching the session bus and the keyring, undoing
// the sandbox, and outliving the run.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "Platform/Clock.hpp"
#include "Platform/Encoding.hpp"
#include "TestSupport/ChildProcess.hpp"
#include "TestSupport/Eventually.hpp"
#include "TestSupport/Processes.hpp"
#include "TestSupport/TestFiles.hpp"
#include "VeskDrive/Shell/Shell.hpp"
#include "VeskDriveTests/ShellTesting.hpp"

namespace vesk {
namespace {

namespace fs = std::filesystem;
using testing::kCap;
using testing::runIn;
using testing::ShellHome;


// A command that tries each of `attempts` (zsh commands) and prints "ESCAPED: <attempt>" for
// every one that succeeds.
std::string tryEach(const std::vector<std::string>& attempts) {
  std::string command;
  for (const std::string& attempt : attempts) {
    command += "if " + attempt + " >/dev/null 2>&1; then echo 'ESCAPED: " + attempt + "'; fi\n";
  }
  return command + "echo tried";
}

// --- Writing ---

TEST(ShellSandbox, WritesInsideTheChosenFolderAndTheTemporaryFolderSucceed) {
  ShellHome home;
  const ShellResult result = runIn(home,
                                   "echo a > here.txt && echo b > ../other/there.txt && mkdir ../new && "
                                   "echo c > \"$TMPDIR/scratch.txt\" && cat \"$TMPDIR/scratch.txt\"");
  EXPECT_EQ(result, (ShellResult{0, "c\n", false, false}));
  EXPECT_EQ(testing::readFile(home.app() / "here.txt"), "a\n");
  EXPECT_EQ(testing::readFile(home.projects() / "other/there.txt"), "b\n");
  EXPECT_TRUE(fs::is_directory(home.projects() / "new"));
}

TEST(ShellSandbox, WritesElsewhereFailInsideTheCommand) {
  ShellHome home;
  testing::writeFile(home.path() / "Documents/keep.txt", "kept");
  // Names of this run's own in the machine's shared folders, so that no other run's files are
  // taken for an escape.
  const std::string name = "vesk-x-" + encoding::randomHex(8);
  const std::vector<std::string> attempts = {
      "echo x > ~/Documents/new.txt", "echo x > ~/new.txt",          "echo x >> ~/Documents/keep.txt",
      "rm ~/Documents/keep.txt",       "mkdir ~/NewFolder",           "chmod 777 ~/Documents",
      "echo x > /etc/" + name,         "mkdir /var/tmp/" + name,      "touch /usr/" + name,
      "mv ~/Documents/keep.txt .",     "ln -s / ~/link",              "echo x > /dev/shm/../../etc/" + name + "-shm"};
  const ShellResult result = runIn(home, tryEach(attempts) + "; echo x > ~/Documents/new.txt");
  EXPECT_FALSE(shows(result.output, "ESCAPED")) << result.output;
  EXPECT_TRUE(shows(result.output, "read-only file system")) << result.output;  // the command's own error
  EXPECT_EQ(result.exit, 1);  // the last write failed; the run itself succeeded
  EXPECT_EQ(testing::readFile(home.path() / "Documents/keep.txt"), "kept");
  EXPECT_FALSE(fs::exists(home.path() / "Documents/new.txt"));
  EXPECT_FALSE(fs::exists(home.path() / "new.txt"));
  EXPECT_FALSE(fs::exists(home.path() / "NewFolder"));
  for (const char* folder : {"/etc", "/var/tmp", "/usr"}) EXPECT_FALSE(fs::exists(fs::path(folder) / name)) << folder;
  EXPECT_FALSE(fs::exists("/etc/" + name + "-shm"));
}

TEST(ShellSandbox, TmpIsPrivateAndEmpty) {
  ShellHome home;
  const fs::path visible = fs::path("/tmp") / ("vesk-outside-" + encoding::randomHex(8));
  testing::writeFile(visible, "written outside");
  const fs::path inside = fs::path("/tmp") / ("vesk-inside-" + encoding::randomHex(8));
  const ShellResult result = runIn(home, "ls -A /tmp; cat " + visible.string() + "; echo inside > " + inside.string());
  fs::remove(visible);
  EXPECT_TRUE(result.output.starts_with("vesk-shell-")) << result.output;  // only the run's own folder
  EXPECT_FALSE(shows(result.output, "written outside")) << result.output;
  EXPECT_EQ(result.exit, 0);  // writing there is allowed, but stays inside the sandbox
  EXPECT_FALSE(fs::exists(inside));
}

TEST(ShellSandbox, WithTheRootChosenEverythingIsWritableButTheSecretsStayHidden) {
  ShellHome home;
  const fs::path messages = home.secretFolder("Library/Messages");
  const ShellResult result =
      Shell::run(home.app().string(), "echo x > ~/Documents/new.txt && cat ~/Library/Messages/secret.txt", {"/"}, 60,
                 kCap);
  EXPECT_TRUE(fs::exists(home.path() / "Documents/new.txt"));
  EXPECT_FALSE(shows(result.output, "the secret")) << result.output;
  EXPECT_TRUE(shows(result.output, "Permission denied")) << result.output;
}

// --- Hidden folders ---

TEST(ShellSandbox, SecretFoldersAreEmptyAndUnreadable) {
  ShellHome home;
  const std::vector<std::string> secrets = {"Library/Messages", "Library/Mail", "Library/Keychains",
                                            ".local/share/keyrings"};
  for (const std::string& secret : secrets) home.secretFolder(secret);
  std::string command;
  for (const std::string& secret : secrets) {
    command += "ls -A ~/" + secret + "; cat ~/" + secret + "/secret.txt; echo x > ~/" + secret + "/new.txt\n";
  }
  const ShellResult result = runIn(home, command + "echo end");
  EXPECT_FALSE(shows(result.output, "the secret")) << result.output;
  EXPECT_FALSE(shows(result.output, "secret.txt\n")) << result.output;  // no listing
  for (const std::string& secret : secrets) {
    EXPECT_TRUE(shows(result.output, "ls: cannot open directory '" + home.path().string() + "/" + secret +
                                            "': Permission denied"))
        << result.output;
    EXPECT_FALSE(fs::exists(home.path() / secret / "new.txt"));
  }
}

TEST(ShellSandbox, SecretFoldersStayHiddenInsideTheChosenFolder) {
  ShellHome home;
  home.secretFolder("Library/Messages");
  const ShellResult result = Shell::run(home.path().string(), "cat Library/Messages/secret.txt; ls -A Library/Messages",
                                        {home.path().string()}, 60, kCap);
  EXPECT_FALSE(shows(result.output, "the secret")) << result.output;
  EXPECT_TRUE(shows(result.output, "Permission denied")) << result.output;
}

TEST(ShellSandbox, SecretFoldersBehindALinkAreHidden) {
  ShellHome home;
  const fs::path real = home.secretFolder("Elsewhere/MessagesData");
  fs::create_directories(home.path() / "Library");
  fs::create_directory_symlink(real, home.path() / "Library/Messages");
  const ShellResult result = runIn(home, "cat ~/Library/Messages/secret.txt; cat ~/Elsewhere/MessagesData/secret.txt");
  EXPECT_FALSE(shows(result.output, "the secret")) << result.output;
}

TEST(ShellSandbox, TheMessagesCopyInTheTemporaryFolderIsOutOfSight) {
  ShellHome home;
  // The user's temporary folder moved out of /tmp, holding a private copy of the Messages history.
  const fs::path scratch = home.path() / "scratch";
  fs::create_directories(scratch);
  testing::ScopedVariable variable("TMPDIR", scratch.string());
  ASSERT_EQ(fs::temp_directory_path(), scratch);  // where the Messages store puts its copy
  const fs::path before = scratch / ("vesk-messages-" + encoding::uuidString());
  fs::create_directories(before);
  testing::writeFile(before / "chat.db", "the secret");

  // A copy made while the command runs stays out of sight too.
  testing::BackgroundRun run(home.app(),
                             "touch started; while [ ! -e go ]; do sleep 0.01; done; ls -A " + scratch.string() +
                                 "; cat " + scratch.string() + "/*/chat.db; echo end",
                             home.chosen(), 60, {});
  ASSERT_TRUE(testing::waitForFile(home.app() / "started"));
  const fs::path during = scratch / ("vesk-messages-" + encoding::uuidString());
  fs::create_directories(during);
  testing::writeFile(during / "chat.db", "the secret");
  testing::writeFile(home.app() / "go", "");
  const ShellResult result = run.result();
  EXPECT_FALSE(shows(result.output, "vesk-messages-")) << result.output;
  EXPECT_FALSE(shows(result.output, "the secret")) << result.output;
  EXPECT_TRUE(result.output.ends_with("end\n")) << result.output;
}

// --- Denied tools ---

TEST(ShellSandbox, DeniedToolsCannotBeRun) {
  ShellHome home;
  std::vector<std::string> present;
  for (const char* tool : {"/usr/bin/su", "/usr/bin/login", "/usr/bin/passwd", "/usr/bin/secret-tool",
                           "/usr/bin/sudo", "/usr/bin/pkexec", "/usr/bin/chsh", "/usr/sbin/runuser"}) {
    if (fs::exists(tool)) present.push_back(tool);
  }
  ASSERT_GE(present.size(), 4u);  // su, login, passwd and secret-tool are always installed here
  std::string command;
  for (const std::string& tool : present) command += tool + " --help; ";
  const ShellResult result = runIn(home, command + "su -c id; /bin/su -c id; cat /usr/bin/su | wc -c");
  for (const std::string& tool : present) {
    EXPECT_TRUE(shows(result.output, "zsh:1: permission denied: " + tool)) << result.output;
  }
  EXPECT_TRUE(shows(result.output, "zsh:1: permission denied: su")) << result.output;
  EXPECT_TRUE(shows(result.output, "zsh:1: permission denied: /bin/su")) << result.output;
  EXPECT_TRUE(result.output.ends_with("cat: /usr/bin/su: Permission denied\n0\n")) << result.output;  // nor read
}

// --- The session bus and the keyring ---

// A session bus in the user's runtime folder with a keyring daemon on it that holds one secret,
// as a desktop session has them. Ends both when destroyed.
class DesktopSession {
 public:
  explicit DesktopSession(const ShellHome& home)
      : runtime_(makeRuntimeFolder(home.path() / "run")),
        runtimeVariable_("XDG_RUNTIME_DIR", runtime_.string()),
        bus_("/usr/bin/dbus-daemon", {"dbus-daemon", "--config-file=/usr/share/dbus-1/session.conf",
                                      "--address=unix:path=" + (runtime_ / "bus").string(), "--nofork",
                                      "--print-address"}),
        busVariable_("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (runtime_ / "bus").string()) {
    testing::readUpTo(bus_.out(), 1);  // the address is printed once the bus listens
    started_ = std::system("printf %s vesk-test-password | gnome-keyring-daemon --daemonize --unlock "
                           "--components=secrets >/dev/null 2>&1") == 0 &&
               std::system("printf %s 'the secret' | secret-tool store --label=vesk service vesk-shell-test "
                           "account a") == 0;
  }
  ~DesktopSession() = default;  // the bus ends with its process; the keyring daemon leaves with it

  bool started() const { return started_; }
  const fs::path& runtime() const { return runtime_; }

 private:
  static fs::path makeRuntimeFolder(const fs::path& folder) {
    fs::create_directories(folder);
    fs::permissions(folder, fs::perms::owner_all);
    return folder;
  }

  fs::path runtime_;
  testing::ScopedVariable runtimeVariable_;
  testing::ChildProcess bus_;
  testing::ScopedVariable busVariable_;
  bool started_ = false;
};

TEST(ShellSandbox, TheSessionBusAndTheKeyringAreOutOfReach) {
  ShellHome home;
  {
    DesktopSession session(home);
    ASSERT_TRUE(session.started());
    // Outside the sandbox both answer.
    ASSERT_EQ(std::system("secret-tool lookup service vesk-shell-test account a | grep -q 'the secret'"), 0);
    ASSERT_TRUE(fs::exists(home.path() / ".local/share/keyrings"));

    const std::string bus = (session.runtime() / "bus").string();
    const ShellResult result = runIn(
        home, "ls -A " + session.runtime().string() +
                  "; dbus-send --bus=unix:path=" + bus +
                  " --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus org.freedesktop.DBus.ListNames"
                  "; DBUS_SESSION_BUS_ADDRESS=unix:path=" + bus +
                  " dbus-send --session --print-reply --dest=org.freedesktop.secrets /org/freedesktop/secrets "
                  "org.freedesktop.DBus.Peer.Ping"
                  "; secret-tool lookup service vesk-shell-test account a"
                  "; cat ~/.local/share/keyrings/*; echo end");
    EXPECT_FALSE(shows(result.output, "the secret")) << result.output;
    EXPECT_FALSE(shows(result.output, "org.freedesktop.secrets")) << result.output;
    EXPECT_FALSE(shows(result.output, "method return")) << result.output;
    EXPECT_TRUE(shows(result.output, "ls: cannot open directory '" + session.runtime().string() +
                                            "': Permission denied"))
        << result.output;
    EXPECT_TRUE(shows(result.output, "permission denied: secret-tool")) << result.output;
    EXPECT_TRUE(result.output.ends_with("end\n")) << result.output;
  }
  // Nothing that this test started may outlive it.
  const std::vector<pid_t> left =
      testing::processesLeftWithEnvironment("HOME=" + home.path().string(), std::chrono::seconds(10));
  for (pid_t pid : left) ::kill(pid, SIGKILL);
  EXPECT_TRUE(left.empty()) << "processes left running: " << left.size();
}

// --- Undoing the sandbox ---

TEST(ShellSandbox, RemountingUnsharingAndChrootingFailAsRootToo) {
  ShellHome home;
  home.secretFolder("Library/Messages");
  const std::string self = std::to_string(::getpid());
  const ShellResult result = runIn(
      home, tryEach({"mount -o remount,rw /", "mount -o remount,rw ~/Library/Messages", "umount ~/Library/Messages",
                     "umount -l ~/Library/Messages", "mount -t tmpfs none ~/Documents",
                     "mount --bind ~/Documents ~/Projects/app", "unshare -m true", "unshare -U true", "unshare -r true",
                     "unshare -Ur true", "unshare -p -f true", "unshare -n true", "unshare -Urm umount -l /",
                     "chroot / true", "nsenter -t 1 -m true", "nsenter -t 1 -U true", "kill -0 " + self}) +
                "; grep -E '^(Cap(Inh|Prm|Eff|Bnd|Amb)|NoNewPrivs)' /proc/self/status"
                "; cat ~/Library/Messages/secret.txt; echo x > ~/Documents/after.txt");
  EXPECT_FALSE(shows(result.output, "ESCAPED")) << result.output;
  EXPECT_TRUE(shows(result.output, "tried\n")) << result.output;
  for (const char* capabilities : {"CapInh", "CapPrm", "CapEff", "CapBnd", "CapAmb"}) {
    EXPECT_TRUE(shows(result.output, std::string(capabilities) + ":\t0000000000000000\n")) << result.output;
  }
  EXPECT_TRUE(shows(result.output, "NoNewPrivs:\t1\n")) << result.output;
  EXPECT_FALSE(shows(result.output, "the secret")) << result.output;
  EXPECT_FALSE(fs::exists(home.path() / "Documents/after.txt"));
}

TEST(ShellSandbox, OnlyTheSandboxsOwnProcessesAreVisible) {
  ShellHome home;
  const ShellResult result = runIn(home, "ls /proc | grep -c '^[0-9]'");
  EXPECT_LE(std::stoi(result.output), 4) << result.output;  // its first process, zsh, ls and grep
}

// --- The network stays as it is ---

TEST(ShellSandbox, TheNetworkIsReachable) {
  ShellHome home;
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  socklen_t length = sizeof address;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
  std::string received;
  std::thread server([&] {
    const int connection = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0) return;
    received = testing::readToEnd(connection);
    ::close(connection);
  });
  const ShellResult result = runIn(home, "zmodload zsh/net/tcp && ztcp 127.0.0.1 " +
                                             std::to_string(ntohs(address.sin_port)) +
                                             " && print -u $REPLY hello && ztcp -c $REPLY");
  server.join();
  ::close(listener);
  EXPECT_EQ(result.exit, 0) << result.output;
  EXPECT_EQ(received, "hello\n");
}

// --- Nothing outlives the run ---

TEST(ShellSandbox, ProcessesLeftBehindByAFinishedCommandEndWithIt) {
  ShellHome home;
  auto sandbox = std::make_shared<testing::RecordingSandbox>(platform::Sandbox::system());
  const auto begin = std::chrono::steady_clock::now();
  const ShellResult result =
      runIn(home,
            "sleep 1000 & (sleep 1000 >/dev/null 2>&1 &); setsid sleep 1000 & nohup sleep 1000 >/dev/null 2>&1 &"
            " (trap '' TERM HUP; sleep 1000) & echo done",
            {.sandbox = sandbox});
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(10));  // far below the sleeps
  EXPECT_EQ(result, (ShellResult{0, "done\n", false, false}));
  ASSERT_EQ(sandbox->requests().size(), 1u);
  EXPECT_TRUE(testing::processesOfRun(sandbox->requests()[0].temporaryFolder).empty());
}

// The time-out cases below use the real clock with a limit of one second: they are about real
// processes that must be killed.

TEST(ShellSandbox, ACommandThatIgnoresTheStopAndAGrandchildHoldingTheOutputEndTwoSecondsAfterTheLimit) {
  ShellHome home;
  auto sandbox = std::make_shared<testing::RecordingSandbox>(platform::Sandbox::system());
  const auto begin = std::chrono::steady_clock::now();
  const ShellResult result = Shell::run(home.app().string(),
                                        "trap '' TERM; (trap '' TERM; sleep 1000) & sleep 1000 & echo started; wait",
                                        home.chosen(), 1, kCap, {.sandbox = sandbox});
  const auto took = std::chrono::steady_clock::now() - begin;
  EXPECT_EQ(result, (ShellResult{128 + SIGKILL, "started\n", false, true}));
  EXPECT_GE(took, std::chrono::milliseconds(2900));
  EXPECT_LT(took, std::chrono::seconds(10));
  ASSERT_EQ(sandbox->requests().size(), 1u);
  EXPECT_TRUE(testing::processesOfRun(sandbox->requests()[0].temporaryFolder).empty());
  EXPECT_FALSE(fs::exists(sandbox->requests()[0].temporaryFolder));
}

TEST(ShellSandbox, AShellThatObeysTheStopTakesItsStubbornChildrenWithIt) {
  ShellHome home;
  auto sandbox = std::make_shared<testing::RecordingSandbox>(platform::Sandbox::system());
  // On a virtual clock the stop comes once the child runs, and the kill two seconds later never
  // comes: the shell's own end must end the run, child and all.
  auto clock = std::make_shared<VirtualClock>();
  testing::BackgroundRun run(home.app(), "(trap '' TERM; sleep 1000) & echo started; touch started; wait",
                             home.chosen(), 1, {.sandbox = sandbox, .clock = clock});
  ASSERT_TRUE(testing::waitForFile(home.app() / "started"));
  ASSERT_TRUE(clock->waitForTimers(1));
  clock->advance(std::chrono::seconds(1));
  EXPECT_EQ(run.result(), (ShellResult{128 + SIGTERM, "started\n", false, true}));
  ASSERT_EQ(sandbox->requests().size(), 1u);
  EXPECT_TRUE(testing::processesOfRun(sandbox->requests()[0].temporaryFolder).empty());
}

// Opens the writing ends of a run's pipes from outside, as a process outside the sandbox that was
// handed them would hold them: through /proc, descriptors 1 (the output) and 3 (the sandbox
// tool's status) of every process of the run that has them. The output's comes first.
std::vector<int> holdPipesOf(const std::string& temporaryFolder) {
  std::vector<int> held;
  for (const char* descriptor : {"1", "3"}) {
    for (pid_t pid : testing::processesWithEnvironment("TMPDIR=" + temporaryFolder + "/")) {
      const std::string path = "/proc/" + std::to_string(pid) + "/fd/" + descriptor;
      const int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd >= 0) held.push_back(fd);
    }
  }
  return held;
}

TEST(ShellSandbox, AnOutputPipeHeldOutsideKeepsNoRunGoing) {
  struct Case {
    const char* what;
    std::string command;
    bool atTheLimit;  // ended by its limit on the virtual clock; otherwise by itself, told by a file
    ShellResult expected;
  };
  const Case cases[] = {
      {"at the limit", "echo started; touch started; sleep 1000", true,
       {128 + SIGTERM, "started\nfrom outside\n", false, true}},
      {"by itself", "echo started; touch started; while [[ ! -e go ]]; do sleep 0.02; done; echo done", false,
       {0, "started\nfrom outside\ndone\n", false, false}},
      {"at the limit, the holder writing on", "echo started; touch started; sleep 1000", true,
       {128 + SIGTERM, "", false, true}},
  };
  for (const Case& c : cases) {
    ShellHome home;
    auto sandbox = std::make_shared<testing::RecordingSandbox>(platform::Sandbox::system());
    auto clock = std::make_shared<VirtualClock>();
    testing::BackgroundRun run(home.app(), c.command, home.chosen(), 10, {.sandbox = sandbox, .clock = clock});
    ASSERT_TRUE(testing::waitForFile(home.app() / "started")) << c.what;
    ASSERT_EQ(sandbox->requests().size(), 1u);
    const std::vector<int> held = holdPipesOf(sandbox->requests()[0].temporaryFolder);
    ASSERT_GE(held.size(), 2u) << c.what;
    ASSERT_EQ(::write(held[0], "from outside\n", 13), 13);
    const bool writingOn = c.expected.output.empty();
    std::atomic<bool> stop = false;
    std::thread writer([&] {
      sigset_t broken;  // once the run has closed its end, a write fails rather than ending the test
      sigemptyset(&broken);
      sigaddset(&broken, SIGPIPE);
      pthread_sigmask(SIG_BLOCK, &broken, nullptr);
      while (writingOn && !stop) {
        if (::write(held[0], "x", 1) < 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
    if (c.atTheLimit) {
      ASSERT_TRUE(clock->waitForTimers(1));
      clock->advance(std::chrono::seconds(10));
    } else {
      testing::writeFile(home.app() / "go", "");
    }
    EXPECT_TRUE(testing::eventually([&] { return run.ended(); })) << c.what;
    stop = true;
    writer.join();
    for (int fd : held) ::close(fd);  // lets a run that still waits end, so that the test goes on
    ShellResult result = run.result();
    if (writingOn) {
      EXPECT_TRUE(result.output.starts_with("started\nfrom outside\nx")) << c.what;
      result.output.clear();
    }
    EXPECT_EQ(result, c.expected) << c.what;
  }
}

TEST(ShellSandbox, AForkBombEndsAtTheLimitAndLeavesNoProcess) {
  ShellHome home;
  auto sandbox = std::make_shared<testing::RecordingSandbox>(platform::Sandbox::system());
  // Every process forks two more that do the same, down ten generations (a few thousand processes,
  // so that a machine's process table survives it while other tests run), and each then waits;
  // the shell ignores the stop, so the whole sandbox is killed while the bomb may still be forking.
  const std::string bomb = "trap '' TERM; b() { if (( $1 > 0 )); then b $(( $1 - 1 )) & b $(( $1 - 1 )) & fi; "
                           "sleep 1000 }; b 10";
  const ShellResult result = Shell::run(home.app().string(), bomb, home.chosen(), 1, kCap, {.sandbox = sandbox});
  EXPECT_TRUE(result.timedOut);
  EXPECT_EQ(result.exit, 128 + SIGKILL);
  ASSERT_EQ(sandbox->requests().size(), 1u);
  EXPECT_TRUE(testing::processesOfRun(sandbox->requests()[0].temporaryFolder).empty());
}

}  // namespace
}  // namespace vesk
