// The browser process on Linux, started by a real agent process: its whole process group goes
// with the agent, however the agent ends, helpers that never notice included.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "Platform/BrowserProcess.hpp"
#include "TestSupport/ChildProcess.hpp"
#include "TestSupport/Processes.hpp"
#include "TestSupport/TempHome.hpp"

namespace vesk::platform {
namespace {

constexpr const char* kStubbornProfile = "VESK_TEST_STUBBORN_PROFILE";

// Run as the agent by the test below: starts a browser that leaves a helper in its group, a
// helper that would run on for ever, prints the group once the helper is there and waits.
TEST(BrowserProcessAgent, StartsABrowserWithAHelperThatNeverEndsAndWaits) {
  const char* profile = std::getenv(kStubbornProfile);
  if (!profile) GTEST_SKIP() << "only run by BrowserProcess.ItsWholeGroupEndsWithTheAgentThatStartedIt";
  auto browser = BrowserProcess::start("/bin/sh", {"-c", "sleep 1000 & echo helper >&4; exec sleep 1000"}, profile);
  ASSERT_EQ(browser->read(), "helper\n");
  std::printf("browser %d\n", static_cast<int>(browser->pid()));
  std::fflush(stdout);
  std::this_thread::sleep_for(std::chrono::seconds(60));
}

TEST(BrowserProcess, ItsWholeGroupEndsWithTheAgentThatStartedIt) {
  testing::TempDir profile;
  char self[4096] = {};
  ASSERT_GT(::readlink("/proc/self/exe", self, sizeof self - 1), 0);
  testing::ChildProcess agent(self, {self, "--gtest_filter=BrowserProcessAgent.*"},
                              {std::string(kStubbornProfile) + "=" + profile.path().string()});
  int group = 0;
  const std::string line = testing::readLineStartingWith(agent.out(), "browser ");
  ASSERT_EQ(std::sscanf(line.c_str(), "browser %d", &group), 1) << line << agent.readErrToEnd();
  ASSERT_GT(group, 0);

  ::kill(agent.pid(), SIGKILL);  // no chance to end anything itself
  agent.wait();
  const bool gone = testing::groupGone(group);
  if (!gone) ::kill(-group, SIGKILL);  // leave nothing behind for the next test
  EXPECT_TRUE(gone) << "the browser's helper outlived the agent";
}

}  // namespace
}  // namespace vesk::platform
