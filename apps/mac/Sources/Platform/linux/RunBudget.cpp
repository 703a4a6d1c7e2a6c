#include "Platform/linux/RunBudget.hpp"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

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

// The flags of the mount at `path` that a remount in a user namespace must keep (the kernel locks
// them on mounts it copied from a more privileged namespace).
unsigned long keptMountFlags(const char* path) noexcept {
  struct statvfs status {};
  if (::statvfs(path, &status) != 0) return MS_NOSUID;
  const std::pair<unsigned long, unsigned long> kept[] = {{ST_NOSUID, MS_NOSUID},       {ST_NODEV, MS_NODEV},
                                                          {ST_NOEXEC, MS_NOEXEC},       {ST_NOATIME, MS_NOATIME},
                                                          {ST_NODIRATIME, MS_NODIRATIME}, {ST_RELATIME, MS_RELATIME}};
  unsigned long flags = 0;
  for (const auto& [mounted, remount] : kept) {
    if (status.f_flag & mounted) flags |= remount;
  }
  return flags;
}

// In the child's own mount namespace, whose changes reach no other: binds each host device node
// onto itself and makes that bind read-only, which keeps the device usable (unlike bubblewrap's
// read-only binds, which also refuse opening devices). A node the host lacks is left out.
int holdDevicesReadOnly() noexcept {
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_SLAVE, nullptr) != 0) return errno;
  for (const char* node : RunBudget::kHostDevices) {
    if (::mount(node, node, nullptr, MS_BIND, nullptr) != 0) {
      if (errno == ENOENT) continue;
      return errno;
    }
    if (::mount(nullptr, node, nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY | keptMountFlags(node), nullptr) != 0) {
      return errno;
    }
  }
  return 0;
}

// In the child's own mount namespace: a pseudo-terminal instance of its own at /dev/pts, which
// lets the run open at most the number `options` gives ("max="): every instance but the host's
// draws on one count for the whole machine.
int ownPseudoTerminals(const std::string& options) noexcept {
  return ::mount("devpts", RunBudget::kPseudoTerminals, "devpts", MS_NOSUID | MS_NOEXEC, options.c_str()) == 0 ? 0
                                                                                                               : errno;
}

// The share `share` of this process's limit `resource` (a quarter, halved `share` times), as a
// limit that cannot be raised; no bound when this process has none.
rlimit shareOfLimit(int resource, int share) {
  rlimit limit{};
  if (::getrlimit(resource, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return {RLIM_INFINITY, RLIM_INFINITY};
  const rlim_t part = limit.rlim_cur / 4 >> share;
  return {part, part};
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
  budget.messageQueueBytes_ = shareOfLimit(RLIMIT_MSGQUEUE, share);
  budget.lockedBytes_ = shareOfLimit(RLIMIT_MEMLOCK, share);
  // The pseudo-terminals that instances other than the host's may have, all together.
  const long terminals = sysctlNumber("/proc/sys/kernel/pty/max").value_or(4096) -
                         sysctlNumber("/proc/sys/kernel/pty/reserve").value_or(1024);
  budget.terminalOptions_ =
      "newinstance,ptmxmode=0666,mode=0620,max=" + std::to_string(std::max(0L, terminals) / 4 >> share);
  const long page = std::max(1L, ::sysconf(_SC_PAGESIZE));
  budget.settings_.push_back({"/proc/sys/kernel/shmmax", std::to_string(budget.sharedMemoryBytes())});
  budget.settings_.push_back({"/proc/sys/kernel/shmall", std::to_string(budget.sharedMemoryBytes() / page)});
  budget.settings_.push_back({"/proc/sys/kernel/msgmni", std::to_string(kMessageQueues)});
  return budget;
}

int RunBudget::namespaces() { return CLONE_NEWUSER | CLONE_NEWIPC | CLONE_NEWNS; }

int RunBudget::setUp() const noexcept {
  for (const Setting& setting : settings_) {
    if (const int error = writeText(setting.path, setting.text)) return error;
  }
  if (const int error = holdDevicesReadOnly()) return error;
  if (const int error = ownPseudoTerminals(terminalOptions_)) return error;
  const rlimit processes{processes_, processes_};
  if (::setrlimit(RLIMIT_NPROC, &processes) != 0) return errno;
  const rlimit signals{pendingSignals_, pendingSignals_};
  return pendingSignals_ == RLIM_INFINITY || ::setrlimit(RLIMIT_SIGPENDING, &signals) == 0 ? 0 : errno;
}

int RunBudget::lowerLimits() const noexcept {
  rlimit descriptors{};
  if (::getrlimit(RLIMIT_NOFILE, &descriptors) != 0) return errno;
  descriptors.rlim_cur = descriptors.rlim_max = std::min(descriptors.rlim_max, kDescriptors);
  if (::setrlimit(RLIMIT_NOFILE, &descriptors) != 0) return errno;
  if (messageQueueBytes_.rlim_cur != RLIM_INFINITY && ::setrlimit(RLIMIT_MSGQUEUE, &messageQueueBytes_) != 0) {
    return errno;
  }
  return lockedBytes_.rlim_cur == RLIM_INFINITY || ::setrlimit(RLIMIT_MEMLOCK, &lockedBytes_) == 0 ? 0 : errno;
}

}  // namespace vesk::platform
