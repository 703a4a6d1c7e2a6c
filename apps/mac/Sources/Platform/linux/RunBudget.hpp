// What one sandboxed run may take of what all the user's processes share, so that runs holding
// all they can get still leave the agent's next run and its own watchers working. The runs going
// at once hold shares numbered from 0, each the lowest free one when it started: share `i` is a
// quarter of the user's processes (no more than `kMostProcesses`), pending signals (each POSIX
// timer of the user's holds one), inotify instances and watches and fanotify groups and marks,
// halved `i` times, so that all runs together take less than half of each; a run whose share
// would have fewer than `kFewestProcesses` processes is not started. The memory a run may hold
// that no process owns is halved likewise: its private temporary folders' size, its /dev/shm's
// and its System V shared memory, and so are its shares of the user's POSIX message queue bytes
// and locked memory. Every run's processes may hold at most `kDescriptors` descriptors each:
// the kernel refuses a process a descriptor passed over a socket once the descriptors its user
// has in flight pass that process's own descriptor limit, so a run that sends all it may keeps
// the user's count well below the 1,024 that desktop programs usually have. The limits are set in a
// user namespace and an
// IPC namespace of the run's own that the tool is started in; the kernel counts a nested
// namespace's processes, signals, instances, groups and marks against every namespace above it
// too, so the user's own limits still hold for the run as a whole.
#pragma once

#include <sys/resource.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vesk::platform {

class RunBudget {
 public:
  static constexpr rlim_t kMostProcesses = 2048;
  static constexpr rlim_t kFewestProcesses = 8;
  // The memory of the first share: each private temporary folder's size, and both /dev/shm's
  // size and the System V shared memory.
  static constexpr long kTemporaryBytes = 512L << 20;
  static constexpr long kSharedMemoryBytes = 256L << 20;
  static constexpr long kMessageQueues = 16;
  // The descriptors each of the run's processes may hold.
  static constexpr rlim_t kDescriptors = 256;

  // The budget of a run started by this process, from this process's limits as they are now,
  // held until the last copy is destroyed; absent when so many runs hold theirs that no share of
  // at least `kFewestProcesses` processes is left.
  static std::optional<RunBudget> forNextRun();

  rlim_t processes() const { return processes_; }
  long temporaryBytes() const { return kTemporaryBytes >> share(); }
  long sharedMemoryBytes() const { return kSharedMemoryBytes >> share(); }

  // The host's device nodes that the sandbox's /dev is given (bubblewrap binds each from the
  // disk, writable, where remounting /dev read-only does not reach).
  static constexpr const char* kHostDevices[] = {"/dev/null",    "/dev/zero", "/dev/full",
                                                 "/dev/random", "/dev/urandom", "/dev/tty"};
  // Where the budget's namespaces hold a pseudo-terminal instance of the run's own, for the tool
  // to bind in place of its own: every instance but the host's draws on one count for the whole
  // machine (kernel.pty.max less kernel.pty.reserve), of which the run may open a share.
  static constexpr const char* kPseudoTerminals = "/dev/pts";

  // The namespaces the child made to start the tool is made in (clone flags): a user, an IPC and
  // a mount namespace.
  static int namespaces();
  // For that child, before it starts the tool: makes this user the namespaces' root, sets their
  // limits, holds the host's device nodes read-only in its mount namespace (so that the tool binds
  // them read-only: their mode, owner and times stay the host's, also for a root agent, while the
  // devices stay usable) and mounts its pseudo-terminal instance, then lowers the process and pending-signal limits (after the namespace was made, so
  // that the namespace above counts against the user's own limits). Only system calls on what
  // was prepared, so that it is safe in a child that shares this process's memory. Gives 0, or
  // the errno of the step that failed.
  int setUp() const noexcept;
  // For that child too, with or without the namespaces, once its own descriptors are placed (the
  // tool gets some above the run's limit): sets the limits that hold without a namespace of the
  // run's own, its descriptors, message queue bytes and locked memory. Gives 0 or the errno.
  int lowerLimits() const noexcept;

 private:
  struct Setting {
    std::string path;
    std::string text;
  };
  rlim_t processes_ = kMostProcesses;
  rlim_t pendingSignals_ = RLIM_INFINITY;  // as the agent's when it has no bound
  rlimit messageQueueBytes_{RLIM_INFINITY, RLIM_INFINITY};
  rlimit lockedBytes_{RLIM_INFINITY, RLIM_INFINITY};
  std::string terminalOptions_;  // the run's pseudo-terminal instance's mount options
  std::vector<Setting> settings_;  // written in order once the namespaces are made
  std::shared_ptr<const int> share_;  // which share of the runs going at once this is
  int share() const { return share_ ? *share_ : 0; }
};

}  // namespace vesk::platform
