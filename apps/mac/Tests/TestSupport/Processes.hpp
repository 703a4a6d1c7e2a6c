// Finding the processes a test started, so that a test can say none of them outlived it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace vesk::testing {

// The processes of this machine whose environment holds `marker` (such as "HOME=/tmp/x").
std::vector<pid_t> processesWithEnvironment(const std::string& marker);
// Those processes once none is left or `limit` has passed (the kernel reaps a killed process's
// children asynchronously).
std::vector<pid_t> processesLeftWithEnvironment(const std::string& marker, std::chrono::milliseconds limit);

}  // namespace vesk::testing
