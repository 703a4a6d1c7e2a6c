// The Linux sandbox: bubblewrap running /bin/zsh in new user, PID and UTS namespaces with every
// capability dropped and no new user namespaces allowed, inside the run's budget
// (Platform/linux/RunBudget.hpp: processes, inotify, an IPC namespace with bounded shared
// memory), started from a thread confined by a seccomp filter and, where the kernel has the
// scopes, a Landlock domain of its own (Platform/linux/Confinement.hpp): TCP and UDP stay
// reachable, but no unix socket outside, no signal outside, no keyring and no typed-in terminal
// input. Everything is read-only but the chosen folder, bound from a descriptor opened without
// following links, so that the folder mounted is the folder checked, and the run's temporary
// folder, which is made at its path in the private /tmp; /tmp and the user's temporary folder are
// private, empty and of a bounded size, and so is /dev/shm; the rest of /dev, /sys and the places
// of /proc that write to the host's kernel are read-only, also for root. After those, hiding
// wins: the Messages, Mail, keychain, Notes and Reminders stores, the keyrings and wallets, the
// runtime folders (the session bus, the keyring's socket), the X authority and the caller's hidden
// places are empty and unreadable, its read-only places are read-only, and every folder on the
// way from the chosen folder to one of them is a mount point, so that none can be renamed away.
// The tools that raise privileges or reach the keyring are the null device. The shell is started
// by a launcher of ours that, where the kernel has Landlock, lets the run write only beneath the
// chosen folder, the temporary folders and the sandbox's /dev: a read-only mount does not stop
// writing into a named pipe that a process outside reads. When the shell ends, or the tool is
// killed, the whole PID namespace ends with it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Sandbox.hpp"
#include "Platform/linux/RunBudget.hpp"

namespace vesk::platform {

class BubblewrapSandbox final : public Sandbox {
 public:
  static constexpr std::string_view defaultTool = "/usr/bin/bwrap";

  // `tool`: the bubblewrap program, never looked up in $PATH. `landlock`: the Landlock version
  // to rely on, the kernel's when absent; a lower one leaves the Landlock scopes out, as an older
  // kernel would. `launcher`: the shell's launcher (Platform/linux/ShellLauncher.hpp), which
  // bubblewrap runs in place of the shell; "vesk-shell-confine" beside this program's executable
  // when absent.
  explicit BubblewrapSandbox(std::string tool = std::string(defaultTool), std::optional<int> landlock = std::nullopt,
                             std::optional<std::string> launcher = std::nullopt);

  std::filesystem::path temporaryFolders() const override;  // "/tmp"
  std::shared_ptr<SandboxedRun> start(const SandboxRequest& request) override;

  const std::string& tool() const { return tool_; }

  // What the tool is given for one request: its arguments after the program name, which ask it to
  // report on descriptor 3 and to bind the folders held by `descriptors`, which the tool must get
  // as descriptors 4, 5 and on, in order.
  struct Plan {
    Plan() = default;
    Plan(Plan&& other) noexcept;
    Plan& operator=(Plan&& other) noexcept;
    ~Plan();  // closes the descriptors
    std::vector<std::string> arguments;
    std::vector<int> descriptors;
    // Where in `arguments` the run's budget binds its own devices, when the run has one.
    size_t budgetDevicesAt = 0;
  };
  // Reads which secret folders and tools exist right now, and opens the folders to bind. Throws
  // SandboxError when a folder to bind is no longer where it was found (a link has taken its
  // place on the way), or when the launcher is missing or would be out of sight in the sandbox.
  // The memory file systems are sized by `budget`.
  Plan plan(const SandboxRequest& request, const RunBudget& budget = RunBudget()) const;

 private:
  int landlock() const;  // the Landlock version relied on

  std::string tool_;
  std::optional<int> landlock_;
  std::string launcher_;
};

}  // namespace vesk::platform
