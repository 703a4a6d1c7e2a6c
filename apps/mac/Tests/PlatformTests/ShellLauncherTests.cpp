// The sandboxed shell's launcher run for real, outside any sandbox: what the program it starts
// could write, judged by the files made, and that it never starts the program unconfined.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "Platform/Processes.hpp"
#include "Platform/linux/Confinement.hpp"
#include "Platform/linux/ShellLauncher.hpp"
#include "TestSupport/ChildProcess.hpp"
#include "TestSupport/TempHome.hpp"

namespace vesk::platform {
namespace {

namespace fs = std::filesystem;

struct LauncherCase {
  const char* name;
  int landlock;  // -1: this kernel's
  bool writableExists;
  bool wellFormed;  // a command line the launcher can read
  int status;
  bool ran, wroteOutside;
  const char* error;  // what standard error starts with
};

const LauncherCase kLauncherCases[] = {
    {"confined", -1, true, true, 0, true, false, ""},
    {"first Landlock version", 1, true, true, 0, true, false, ""},
    {"no Landlock: unconfined", 0, true, true, 0, true, true, ""},
    {"a writable folder missing", -1, false, true, 126, false, false, "vesk-shell-confine: "},
    {"no program after the folders", -1, true, false, 2, false, false, "usage: vesk-shell-confine "},
};

TEST(ShellLauncher, RunsTheProgramOnlyOnceItsWritesAreConfined) {
  const std::string launcher = besideOwnExecutable(kShellLauncherName).string();
  for (const LauncherCase& c : kLauncherCases) {
    SCOPED_TRACE(c.name);
    testing::TempDir base;
    const fs::path own = base.path() / "own", outside = base.path() / "outside";
    fs::create_directories(own);
    fs::create_directories(outside);
    // A pipe outside, as a process outside would read: opened for reading and writing, it
    // never blocks the writer.
    ASSERT_EQ(::mkfifo((outside / "pipe").c_str(), 0600), 0);
    const std::string script = "echo ran > " + (own / "ran").string() + "; echo x > " + (outside / "file").string() +
                               "; (exec 3<>" + (outside / "pipe").string() + ") && echo x > " +
                               (own / "pipe-opened").string() + "; true";
    std::vector<std::string> args = launcherCommand(
        launcher, c.landlock < 0 ? landlockVersion() : c.landlock,
        {c.writableExists ? own.string() : (base.path() / "missing").string()}, {"/bin/sh", "-c", script});
    if (!c.wellFormed) args.resize(args.size() - 3);  // ends at "--"
    testing::ChildProcess child(launcher, args);
    const std::string error = child.readErrToEnd();
    EXPECT_EQ(child.wait(), c.status) << error;
    EXPECT_TRUE(error.starts_with(c.error)) << error;
    EXPECT_EQ(fs::exists(own / "ran"), c.ran);
    EXPECT_EQ(fs::exists(outside / "file"), c.wroteOutside);
    EXPECT_EQ(fs::exists(own / "pipe-opened"), c.wroteOutside);
  }
}

}  // namespace
}  // namespace vesk::platform
