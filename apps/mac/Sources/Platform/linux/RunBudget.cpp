#include "Platform/linux/RunBudget.hpp"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>

#include "Platform/Paths.hpp"

namespace vesk::platform {
namespace {

// The counts the kernel keeps for each user across all its processes, of which a run gets a
// quarter: inotify instances and watches, fanotify groups and marks.
constexpr const char* kPerUserCounts[] = {"/proc/sys/user/max_inotify_instances", "/proc/sys/user/max_inotify_watches",
                                          "/proc/sys/user/max_fanotify_groups", "/proc/sys/user/max_fanotify_marks"};

// A whole number in a /proc/sys file of this process's namespaces; absent when unreadable.
std::optional<long> sysctlNumber(const char* path) {
  std::error_code error;
  const auto text = paths::readFile(path, error);
  if (!text) return std::nullopt;
  try {
    return std::stol(*text);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

int writeText(const std::string& path, const std::string& text) noexcept {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  const ssize_t written = ::write(fd, text.data(), text.size());
  const int error = written == static_cast<ssize_t>(text.size()) ? 0 : (written < 0 ? errno : EIO);
  ::close(fd);
  return error;
}

// The shares of the runs going at once: the run in share `i` gets a quarter of each count shifted
// right by `i`, so that all of them together take less than half of it, however many there are.
std::mutex sharesLock;
uint64_t sharesTaken = 0;  // bit `i` set while share `i` is held

std::shared_ptr<const int> takeShare() {
  std::lock_guard lock(sharesLock);
  int share = 0;
  while (share < 63 && (sharesTaken >> share & 1) != 0) ++share;
  sharesTaken |= uint64_t{1} << share;
  return {new int(share), [](const int* taken) {
            std::lock_guard released(sharesLock);
            sharesTaken &= ~(uint64_t{1} << *taken);
            delete taken;
          }};
}

}  // namespace

std::optional<RunBudget> RunBudget::forNextRun() {
  RunBudget budget;
  budget.share_ = takeShare();
  const int share = *budget.share_;
  rlimit processes{};
  if (::getrlimit(RLIMIT_NPROC, &processes) == 0 && processes.rlim_cur != RLIM_INFINITY) {
    budget.processes_ = std::min<rlim_t>(processes.rlim_cur / 4, kMostProcesses);
  }
  budget.processes_ >>= share;
  if (budget.processes_ < kFewestProcesses) return std::nullopt;
  const std::string user = std::to_string(::getuid()), group = std::to_string(::getgid());
  budget.settings_ = {{"/proc/self/setgroups", "deny"},
                      {"/proc/self/uid_map", "0 " + user + " 1"},
                      {"/proc/self/gid_map", "0 " + group + " 1"}};
  for (const char* count : kPerUserCounts) {
    if (auto most = sysctlNumber(count)) budget.settings_.push_back({count, std::to_string(*most / 4 >> share)});
  }
  rlimit signals{};
  if (::getrlimit(RLIMIT_SIGPENDING, &signals) == 0 && signals.rlim_cur != RLIM_INFINITY) {
    budget.pendingSignals_ = signals.rlim_cur / 4 >> share;
  }
  const long page = std::max(1L, ::sysconf(_SC_PAGESIZE));
  budget.settings_.push_back({"/proc/sys/kernel/shmmax", std::to_string(budget.sharedMemoryBytes())});
  budget.settings_.push_back({"/proc/sys/kernel/shmall", std::to_string(budget.sharedMemoryBytes() / page)});
  budget.settings_.push_back({"/proc/sys/kernel/msgmni", std::to_string(kMessageQueues)});
  return budget;
}

int RunBudget::namespaces() { return CLONE_NEWUSER | CLONE_NEWIPC; }

int RunBudget::setUp() const noexcept {
  for (const Setting& setting : settings_) {
    if (const int error = writeText(setting.path, setting.text)) return error;
  }
  const rlimit processes{processes_, processes_};
  if (::setrlimit(RLIMIT_NPROC, &processes) != 0) return errno;
  const rlimit signals{pendingSignals_, pendingSignals_};
  return pendingSignals_ == RLIM_INFINITY || ::setrlimit(RLIMIT_SIGPENDING, &signals) == 0 ? 0 : errno;
}

}  // namespace vesk::platform
