// The Linux workspace: Chrome's launcher when it is on the PATH, else xdg-open, played by small
// scripts that write down how they were started.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "Platform/Workspace.hpp"
#include "TestSupport/Eventually.hpp"
#include "TestSupport/TempHome.hpp"
#include "TestSupport/TestFiles.hpp"

namespace vesk::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// $PATH is one folder of stand-in programs for the length of a test.
class WorkspaceTest : public ::testing::Test {
 protected:
  WorkspaceTest() {
    if (const char* path = std::getenv("PATH")) oldPath_ = path;
    setenv("PATH", bin().c_str(), 1);
  }
  ~WorkspaceTest() override {
    if (oldPath_) setenv("PATH", oldPath_->c_str(), 1);
  }

  fs::path bin() const { return dir_.path(); }

  // A program that writes its arguments, and whether it holds the descriptor $OURS open, then
  // exits with `status`. Each file appears whole: written aside, then renamed. $PATH holds only
  // this folder.
  void program(const std::string& name, int status) {
    const std::string out = (bin() / name).string();
    const std::string script =
        "#!/bin/sh\n"
        "printf '%s\\n' \"$@\" > '" +
        out + ".tmp'; /bin/mv '" + out + ".tmp' '" + out +
        ".args'\n"
        "if [ -e /proc/$$/fd/$OURS ]; then echo open; else echo closed; fi > '" +
        out +
        ".tmp'\n"
        "/bin/mv '" +
        out + ".tmp' '" + out +
        ".ours'\n"
        "exit " +
        std::to_string(status) + "\n";
    testing::writeFile(bin() / name, script);
    fs::permissions(bin() / name, fs::perms::owner_all);
  }

  // What the program wrote, once it has (a few seconds at most).
  std::string wrote(const std::string& file) {
    const fs::path path = bin() / file;
    testing::eventually([&] { return fs::exists(path); });
    return fs::exists(path) ? testing::readFile(path) : "";
  }

  testing::TempDir dir_;
  std::optional<std::string> oldPath_;
  std::shared_ptr<Workspace> workspace = Workspace::system();
};

TEST_F(WorkspaceTest, ChromeTakesTheAddressAsItsOneArgumentAndNothingElseOfOurs) {
  EXPECT_FALSE(workspace->hasChrome());
  EXPECT_THROW(workspace->openInChrome("https://example.com/"), std::runtime_error);
  program("google-chrome", 0);
  ASSERT_TRUE(workspace->hasChrome());
  const int ours = ::open("/dev/null", O_RDONLY);  // not closed on exec
  setenv("OURS", std::to_string(ours).c_str(), 1);
  workspace->openInChrome("https://example.com/a b?c=$(touch x)");
  ::close(ours);
  unsetenv("OURS");
  EXPECT_EQ(wrote("google-chrome.args"), "https://example.com/a b?c=$(touch x)\n");
  EXPECT_EQ(wrote("google-chrome.ours"), "closed\n");
  EXPECT_FALSE(fs::exists(bin() / "x"));
}

TEST_F(WorkspaceTest, TheDefaultHandlerAnswersWhetherItTookTheAddress) {
  EXPECT_FALSE(workspace->openWithDefault("https://example.com/")) << "no xdg-open at all";
  program("xdg-open", 0);
  EXPECT_TRUE(workspace->openWithDefault("https://example.com/"));
  EXPECT_EQ(wrote("xdg-open.args"), "https://example.com/\n");
  program("xdg-open", 4);
  EXPECT_FALSE(workspace->openWithDefault("https://example.com/"));
}

}  // namespace
}  // namespace vesk::platform
