// The Linux sandbox: bubblewrap running /bin/zsh in new user, PID and IPC namespaces with every
// capability dropped and no new user namespaces allowed. Everything is read-only but the chosen
// folder and the run's temporary folder; /tmp and the user's temporary folder are private and
// empty; the Messages, Mail, keychain and keyring folders and the user's runtime folder (the
// session bus, the keyring's socket) are empty and unreadable; the tools that raise privileges or
// reach the keyring are the null device. The network stays reachable. When the shell ends, or the
// tool is killed, the whole PID namespace ends with it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "Platform/Sandbox.hpp"

namespace vesk::platform {

class BubblewrapSandbox final : public Sandbox {
 public:
  static constexpr std::string_view defaultTool = "/usr/bin/bwrap";

  // `tool`: the bubblewrap program, never looked up in $PATH.
  explicit BubblewrapSandbox(std::string tool = std::string(defaultTool));

  std::filesystem::path temporaryFolders() const override;  // "/tmp"
  std::shared_ptr<SandboxedRun> start(const SandboxRequest& request) override;

  const std::string& tool() const { return tool_; }
  // The tool's arguments for a request, after the program name, as `start` gives them; they ask
  // the tool to report on descriptor 3. Reads which secret folders and tools exist right now.
  std::vector<std::string> arguments(const SandboxRequest& request) const;

 private:
  std::string tool_;
};

}  // namespace vesk::platform
