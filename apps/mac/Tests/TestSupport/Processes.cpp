/*
 * Finds processes by scanning /proc for an exact environment entry, and polls until such
 * processes, or a process group, are gone. Nothing is cached: each poll scans again.
 */
#include "TestSupport/Processes.hpp"

#include <signal.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>

#include "TestSupport/Eventually.hpp"

namespace vesk::testing {

std::vector<pid_t> processesWithEnvironment(const std::string& marker) {
  namespace fs = std::filesystem;
  std::vector<pid_t> found;
  std::error_code error;  // a process that ends while the list is read is simply not listed
  for (const auto& entry : fs::directory_iterator("/proc", error)) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream environment(entry.path() / "environ", std::ios::binary);
    // Entries in environ end with a NUL byte, so each read gives one whole entry to compare. A
    // file that cannot be opened gives no entries, and its process is passed over.
    for (std::string variable; std::getline(environment, variable, '\0');) {
      if (variable == marker) {
        found.push_back(std::stoi(name));
        break;
      }
    }
  }
  return found;
}

std::vector<pid_t> processesLeftWithEnvironment(const std::string& marker, std::chrono::milliseconds limit) {
  std::vector<pid_t> left;
  eventually(
      [&] {
        left = processesWithEnvironment(marker);
        return left.empty();
      },
      limit);
  return left;
}

bool groupGone(pid_t pgid, std::chrono::milliseconds limit) {
  // A negative number addresses the whole group, and signal 0 only checks that it exists. Another
  // error, such as EPERM, still means that a process is there.
  return eventually([&] { return ::kill(-pgid, 0) != 0 && errno == ESRCH; }, limit);
}

}  // namespace vesk::testing
