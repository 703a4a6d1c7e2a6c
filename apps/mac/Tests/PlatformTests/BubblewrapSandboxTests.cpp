// The Linux sandbox itself: the tool's arguments in their order, how a run is started, read,
// stopped and ended, and what a tool that fails says. The command's confinement is tested
// through the shell in VeskDriveTests.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "Platform/Encoding.hpp"
#include "Platform/Processes.hpp"
#include "Platform/linux/BubblewrapSandbox.hpp"
#include "TestSupport/Processes.hpp"
#include "TestSupport/TempHome.hpp"
#include "TestSupport/TestFiles.hpp"

namespace vesk::platform {
namespace {

namespace fs = std::filesystem;

// Sets an environment variable (or removes it, for an empty value) for one test.
class Variable {
 public:
  Variable(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value.empty()) {
      unsetenv(name);
    } else {
      setenv(name, value.c_str(), 1);
    }
  }
  ~Variable() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }
  Variable(const Variable&) = delete;
  Variable& operator=(const Variable&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// A request whose folders lie in `base`, with a temporary folder that exists.
SandboxRequest requestIn(const fs::path& base, std::string command = "true") {
  fs::create_directories(base / "home/Projects/app");
  fs::create_directories(base / "run-tmp");
  return {(base / "home/Projects").string(),
          (base / "home/Projects/app").string(),
          (base / "home").string(),
          (base / "run-tmp").string(),
          {"PATH=/usr/bin:/bin", "TMPDIR=" + (base / "run-tmp").string() + "/"},
          std::move(command)};
}

// Where `sequence` starts in `args`; fails the test when it is not there.
size_t positionOf(const std::vector<std::string>& args, const std::vector<std::string>& sequence) {
  const auto found = std::search(args.begin(), args.end(), sequence.begin(), sequence.end());
  EXPECT_NE(found, args.end()) << "missing: " << ::testing::PrintToString(sequence);
  return static_cast<size_t>(found - args.begin());
}

bool mentions(const std::vector<std::string>& args, const std::string& word) {
  return std::find(args.begin(), args.end(), word) != args.end();
}

TEST(BubblewrapSandbox, ArgumentsGoFromTheWholeDiskToTheCommandInOrder) {
  testing::TempDir base;
  Variable runtime("XDG_RUNTIME_DIR", "");
  Variable temporary("TMPDIR", "");
  const SandboxRequest request = requestIn(base.path(), "echo 'a b'");
  const auto args = BubblewrapSandbox(std::string(BubblewrapSandbox::defaultTool), 3).plan(request).arguments;
  EXPECT_EQ(std::vector<std::string>(args.begin(), args.begin() + 14),
            (std::vector<std::string>{"--unshare-user", "--disable-userns", "--unshare-pid", "--unshare-uts",
                                      "--new-session", "--die-with-parent", "--cap-drop", "ALL", "--uid",
                                      std::to_string(::getuid()), "--gid", std::to_string(::getgid()),
                                      "--json-status-fd", "3"}));
  // The IPC namespace is the run's budget's, made before the tool starts.
  EXPECT_FALSE(mentions(args, "--unshare-ipc"));
  const size_t disk = positionOf(args, {"--ro-bind", "/", "/", "--dev", "/dev", "--size", "268435456", "--tmpfs",
                                        "/dev/shm", "--remount-ro", "/dev", "--proc", "/proc", "--ro-bind-try",
                                        "/proc/sys", "/proc/sys"});
  const size_t root = positionOf(args, {"--bind-fd", "4", request.root});
  const size_t tmp = positionOf(args, {"--size", "536870912", "--tmpfs", "/tmp"});
  // The run's own folder, in the private /tmp and within its size.
  ASSERT_TRUE(request.temporaryFolder.starts_with("/tmp/"));
  const size_t own = positionOf(args, {"--perms", "0700", "--dir", request.temporaryFolder});
  const size_t su = positionOf(args, {"--ro-bind", "/dev/null", "/usr/bin/su"});
  EXPECT_LT(disk, root);
  EXPECT_LT(root, tmp);  // the private /tmp wins over a chosen folder that holds it
  EXPECT_LT(tmp, own);
  EXPECT_LT(own, su);
  // The shell comes last, through the launcher beside this program, which lets it write only where
  // the mounts do: the private /tmp, the chosen folder, the run's own folder and /dev.
  EXPECT_EQ(std::vector<std::string>(args.end() - 13, args.end()),
            (std::vector<std::string>{"--chdir", request.folder, besideOwnExecutable("vesk-shell-confine").string(), "3",
                                      "/tmp", request.root, request.temporaryFolder, "/dev", "--", "/bin/zsh", "-f",
                                      "-c", "echo 'a b'"}));
  EXPECT_FALSE(mentions(args, "--unshare-net"));  // the network stays reachable
}

// Where `folder` is bound from a descriptor; fails the test when it is not.
size_t boundAt(const std::vector<std::string>& args, const std::string& folder) {
  for (size_t i = 0; i + 2 < args.size(); ++i) {
    if (args[i] == "--bind-fd" && args[i + 2] == folder) return i;
  }
  ADD_FAILURE() << "not bound: " << folder;
  return 0;
}

TEST(BubblewrapSandbox, HidingComesLastAndTheFoldersOnTheWayAreMountPoints) {
  testing::TempDir base;
  SandboxRequest request = requestIn(base.path());
  const fs::path home = base.path() / "home";
  request.root = home.string();  // the whole home chosen, inside the private /tmp
  const fs::path messages = home / "Library/Messages", runtime = home / "run", own = home / "Library/Support/Vesk",
                 settings = home / "Library/Preferences";
  for (const fs::path& folder : {messages, runtime, own, settings}) fs::create_directories(folder);
  Variable runtimeVariable("XDG_RUNTIME_DIR", runtime.string());
  request.hidden = {own.string(), (home / "missing").string()};
  request.readOnly = {settings.string(), (own / "inside").string()};
  const auto args = BubblewrapSandbox().plan(request).arguments;

  const size_t root = boundAt(args, request.root);
  const size_t tmp = positionOf(args, {"--tmpfs", "/tmp"});
  const size_t again = positionOf(args, {"--bind-fd", "5", request.root});  // shown again over the private /tmp
  EXPECT_LT(root, tmp);
  EXPECT_LT(tmp, again);
  const size_t library = boundAt(args, (home / "Library").string());
  const size_t support = boundAt(args, (home / "Library/Support").string());
  const size_t readOnly = positionOf(args, {"--ro-bind", settings.string(), settings.string()});
  EXPECT_LT(again, library);
  EXPECT_LT(library, readOnly);
  EXPECT_LT(support, readOnly);
  for (const fs::path& hidden : {messages, runtime, own}) {
    const size_t at = positionOf(args, {"--perms", "0000", "--tmpfs", hidden.string(), "--remount-ro", hidden.string()});
    EXPECT_GT(at, readOnly);
  }
  EXPECT_FALSE(mentions(args, (home / "Library/Mail").string()));  // missing: nothing to hide
  EXPECT_FALSE(mentions(args, (home / "missing").string()));
  EXPECT_FALSE(mentions(args, (own / "inside").string()));  // inside a hidden folder
}

TEST(BubblewrapSandbox, TheUsersTemporaryFolderIsPrivateToo) {
  testing::TempDir base;
  const SandboxRequest request = requestIn(base.path());
  {
    Variable temporary("TMPDIR", "/var/tmp");
    const auto args = BubblewrapSandbox().plan(request).arguments;
    EXPECT_GT(positionOf(args, {"--tmpfs", "/var/tmp"}), positionOf(args, {"--bind-fd", "4", request.root}));
  }
  {
    Variable temporary("TMPDIR", base.path().string());  // under /tmp, which is private already
    const auto args = BubblewrapSandbox().plan(request).arguments;
    EXPECT_FALSE(mentions(args, base.path().string()));
  }
}

TEST(BubblewrapSandbox, TheRootChosenMakesTheWholeDiskWritable) {
  testing::TempDir base;
  SandboxRequest request = requestIn(base.path());
  request.root = "/";
  const auto args = BubblewrapSandbox().plan(request).arguments;
  EXPECT_EQ(positionOf(args, {"--bind", "/", "/", "--dev", "/dev"}), 14u);
  // The kernel's settings under /sys and the runtime files under /run are no part of the disk:
  // read-only after every folder bound on the way to what is protected.
  const auto lastBound = std::find(args.rbegin(), args.rend(), "--bind-fd");
  for (const std::string place : {"/sys", "/run"}) {
    if (!fs::exists(place)) continue;
    EXPECT_GT(positionOf(args, {"--ro-bind", place, place}), static_cast<size_t>(args.rend() - lastBound - 1));
  }
  const std::vector<std::string> readOnlyDisk = {"--ro-bind", "/", "/"};
  EXPECT_EQ(std::search(args.begin(), args.end(), readOnlyDisk.begin(), readOnlyDisk.end()), args.end());
  positionOf(args, {"--tmpfs", "/tmp"});
  EXPECT_EQ(std::vector<std::string>(args.end() - 6, args.end() - 3), (std::vector<std::string>{"/", "--", "/bin/zsh"}));
}

TEST(BubblewrapSandbox, ALauncherMissingOrOutOfSightInTheSandboxIsAStartError) {
  testing::TempDir base;
  const fs::path hidden = base.path() / "vesk-shell-confine";  // under /tmp, which the sandbox replaces
  fs::copy_file(besideOwnExecutable("vesk-shell-confine"), hidden);
  for (const std::string& launcher : {std::string("/nonexistent/vesk-shell-confine"), hidden.string()}) {
    BubblewrapSandbox sandbox(std::string(BubblewrapSandbox::defaultTool), std::nullopt, launcher);
    try {
      sandbox.start(requestIn(base.path()));
      ADD_FAILURE() << "started with " << launcher;
    } catch (const SandboxError& error) {
      EXPECT_TRUE(std::string(error.what()).starts_with(launcher + (launcher == hidden ? " lies in a folder" : ": No such")))
          << error.what();
    }
  }
}

TEST(BubblewrapSandbox, AMissingToolIsAStartError) {
  testing::TempDir base;
  BubblewrapSandbox sandbox("/nonexistent/bwrap");
  try {
    sandbox.start(requestIn(base.path()));
    ADD_FAILURE() << "started";
  } catch (const SandboxError& error) {
    EXPECT_STREQ(error.what(), "/nonexistent/bwrap: No such file or directory");
  }
}

std::string readAll(SandboxedRun& run) {
  std::string output;
  char buffer[4096];
  while (const size_t n = run.read(buffer, sizeof buffer)) output.append(buffer, n);
  return output;
}

// A stand-in for the tool: a shell script with the given body.
fs::path fakeTool(const fs::path& folder, const std::string& body) {
  const fs::path path = folder / "fake-bwrap";
  testing::writeFile(path, "#!/bin/sh\n" + body + "\n");
  fs::permissions(path, fs::perms::owner_all);
  return path;
}

TEST(BubblewrapSandbox, AToolThatEndsWithoutAnExitCodeRanNothing) {
  testing::TempDir base;
  BubblewrapSandbox sandbox(fakeTool(base.path(), "echo 'bwrap: cannot set up' >&2; exit 1"));
  auto run = sandbox.start(requestIn(base.path()));
  EXPECT_EQ(readAll(*run), "bwrap: cannot set up\n");
  const SandboxEnd end = run->finish();
  EXPECT_EQ(end.status, 1);
  EXPECT_FALSE(end.ran);
  EXPECT_FALSE(run->running());
  run->terminate();  // nothing happens once the run has ended
  run->kill();
}

TEST(BubblewrapSandbox, TheExitCodeOnTheStatusDescriptorMeansTheShellRan) {
  testing::TempDir base;
  BubblewrapSandbox sandbox(fakeTool(base.path(),
                                     "printf '{ \"child-pid\": %d }\\n' $$ >&3; echo out; echo err >&2; "
                                     "printf '{ \"exit-code\": 5 }\\n' >&3; exit 5"));
  auto run = sandbox.start(requestIn(base.path()));
  EXPECT_EQ(readAll(*run), "out\nerr\n");
  EXPECT_EQ(run->finish().status, 5);
}

TEST(BubblewrapSandbox, TheToolGetsExactlyTheEnvironmentAndNoOtherDescriptors) {
  testing::TempDir base;
  Variable inherited("VESK_SANDBOX_TEST", "leak");
  // A descriptor of this process that would be inherited if the start did not close it.
  const int nullDevice = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(nullDevice, 0);
  ASSERT_EQ(::dup2(nullDevice, 42), 42);
  BubblewrapSandbox sandbox(fakeTool(base.path(), "env; printf '{ \"exit-code\": 0 }' >&3; exec ls /proc/self/fd"));
  auto run = sandbox.start(requestIn(base.path()));
  const std::string output = readAll(*run);
  ::close(42);
  ::close(nullDevice);
  EXPECT_TRUE(run->finish().ran);
  EXPECT_EQ(output.find("VESK_SANDBOX_TEST"), std::string::npos) << output;
  EXPECT_NE(output.find("TMPDIR=" + (base.path() / "run-tmp").string() + "/\n"), std::string::npos) << output;
  EXPECT_NE(output.find("0\n1\n2\n3\n"), std::string::npos) << output;  // null device, output twice, status
  // A line of its own: the environment printed before may hold "42" inside a path.
  EXPECT_EQ(output.find("\n42\n"), std::string::npos) << output;
}

TEST(BubblewrapSandbox, KillEndsTheWholeNamespace) {
  testing::TempDir base;
  const std::string marker = "VESK_KILL_TEST=" + encoding::randomHex(8);
  SandboxRequest request = requestIn(base.path(), "sleep 1000 & sleep 1000 & echo started; wait");
  request.environment.push_back(marker);
  auto run = BubblewrapSandbox().start(request);
  char buffer[64];
  ASSERT_EQ(std::string(buffer, run->read(buffer, sizeof buffer)), "started\n");
  EXPECT_TRUE(run->running());
  EXPECT_GE(testing::processesWithEnvironment(marker).size(), 3u);  // the tool, zsh and the two sleeps
  run->kill();
  EXPECT_EQ(readAll(*run), "");
  EXPECT_EQ(run->finish().status, 128 + SIGKILL);
  EXPECT_TRUE(testing::processesLeftWithEnvironment(marker, std::chrono::seconds(10)).empty());
}

TEST(BubblewrapSandbox, DroppingAnUnfinishedRunEndsIt) {
  testing::TempDir base;
  const std::string marker = "VESK_DROP_TEST=" + encoding::randomHex(8);
  SandboxRequest request = requestIn(base.path(), "echo started; sleep 1000");
  request.environment.push_back(marker);
  {
    auto run = BubblewrapSandbox().start(request);
    char buffer[64];
    ASSERT_GT(run->read(buffer, sizeof buffer), 0u);
  }
  EXPECT_TRUE(testing::processesLeftWithEnvironment(marker, std::chrono::seconds(10)).empty());
}

}  // namespace
}  // namespace vesk::platform
