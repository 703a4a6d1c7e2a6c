// Finding the processes a test started, so that a test can say none of them outlived it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace vesk::testing {

// The processes of this machine whose environment has the entry `marker` (such as "HOME=/tmp/x"),
// whole: "HOME=/tmp/x" is not found in "HOME=/tmp/xy" nor in "XDG_DATA_HOME=/tmp/x". Give a marker
// that only the test's own children carry (a folder or a random value of its own).
std::vector<pid_t> processesWithEnvironment(const std::string& marker);
// Those processes once none is left or `limit` has passed (the kernel reaps a killed process's
// children asynchronously).
std::vector<pid_t> processesLeftWithEnvironment(const std::string& marker, std::chrono::milliseconds limit);
// True when no process of the group `pgid` is left, within `limit`.
bool groupGone(pid_t pgid, std::chrono::milliseconds limit = std::chrono::milliseconds(10'000));

}  // namespace vesk::testing
