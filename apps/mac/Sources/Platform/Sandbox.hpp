// Running one shell command under the operating system's sandbox: the command may write only in
// one chosen folder and its own temporary folder, cannot run the tools that raise privileges or
// reach the keychain, cannot see the user's Messages, Mail and keychain files nor the caller's
// own hidden folders, and cannot change the caller's read-only ones. The rules are
// the platform's (a sandbox profile on macOS, bubblewrap on Linux); what to run, where and with
// which environment is the caller's.
#pragma once

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace vesk::platform {

// What one run needs. Paths are absolute with their links resolved.
struct SandboxRequest {
  std::string root;             // the chosen folder that holds `folder`: readable and writable
  std::string folder;           // the working folder
  std::string home;             // the user's home folder, whose secret folders are hidden
  // The run's own temporary folder: readable and writable. Where it lies in a folder the
  // sandbox makes private, the command gets a new empty folder at its path instead.
  std::string temporaryFolder;
  std::vector<std::string> environment;  // exactly these "NAME=value", nothing inherited
  std::string command;                   // run whole by `/bin/zsh -f -c`
  // The caller's own places: unreadable, and read-only, whatever folder was chosen. Those that
  // do not exist are left out.
  std::vector<std::string> hidden = {};
  std::vector<std::string> readOnly = {};
  // Every folder chosen for runs, not only `root`: places a run may have written. A link found in
  // one of them is never followed to find what to hide, since a run may have put it there.
  std::vector<std::string> chosen = {};
};

// The sandbox tool could not be started at all (missing, not executable, no resources); the
// text is the reason ("/usr/bin/bwrap: No such file or directory"). Nothing ran.
class SandboxError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// How a run ended.
struct SandboxEnd {
  // The shell's exit status, or 128 + the signal that ended it (or that ended the sandbox).
  int status = 0;
  // False when the sandbox could not be set up, so the command never ran; the run's output then
  // holds the tool's reason.
  bool ran = true;
};

// One started run. Its standard input is the null device; its standard output and standard
// error are one pipe, read with `read`. Every member is safe from any thread; `terminate` and
// `kill` do nothing once the run has ended.
class SandboxedRun {
 public:
  virtual ~SandboxedRun() = default;  // ends and reaps the run when `finish` was not called

  // Blocks until output is available; gives the number of bytes read into `buffer`, 0 once every
  // process of the sandbox has ended and what they wrote has been read, also while a process
  // outside still holds the pipe open (so nothing can keep a run going after `kill`).
  virtual size_t read(char* buffer, size_t size) = 0;
  // Whether the sandbox still runs (has not ended, or has not been waited for).
  virtual bool running() = 0;
  // Asks the shell process to stop (SIGTERM); its children are not signalled. While there is no
  // shell yet (the sandbox is still being made), ends the sandbox at once instead.
  virtual void terminate() = 0;
  // Ends every process of the sandbox at once (SIGKILL), descendants included.
  virtual void kill() = 0;
  // Blocks until the sandbox has ended and gives how. Call once, after `read` gave 0.
  virtual SandboxEnd finish() = 0;
};

class Sandbox {
 public:
  virtual ~Sandbox() = default;

  // The folder that holds the runs' temporary folders ("/tmp"; "/private/tmp" on macOS).
  virtual std::filesystem::path temporaryFolders() const = 0;
  // Starts `/bin/zsh -f -c` with the request's command inside the sandbox, in its working
  // folder. Blocks only while the sandbox tool starts. Throws SandboxError when the tool cannot
  // be started, std::system_error when this process lacks what starting takes (a thread, a
  // pipe); a sandbox that cannot be set up shows in `SandboxEnd::ran`. Never runs the command
  // outside the sandbox.
  virtual std::shared_ptr<SandboxedRun> start(const SandboxRequest& request) = 0;

  // This machine's sandbox.
  static std::shared_ptr<Sandbox> system();
};

}  // namespace vesk::platform
