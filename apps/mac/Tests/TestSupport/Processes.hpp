// Finding the processes a test started, so that a test can say none of them outlived it.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace vesk::testing {

// The processes of this machine whose environment holds `marker` (such as "HOME=/tmp/x").
std::vector<pid_t> processesWithEnvironment(const std::string& marker);

}  // namespace vesk::testing
