// A web browser started for remote control over its DevTools pipe: the browser reads commands
// on its descriptor 3 and writes replies on its descriptor 4, each message one JSON text followed
// by a NUL byte. This type starts and ends the process and carries bytes; the messages are the
// caller's. The browser never outlives this process, and ending it leaves no profile lock behind.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::platform {

class BrowserProcess {
 public:
  // Starting failed at one of two steps.
  class StartError : public std::runtime_error {
   public:
    enum class Step { pipe, spawn };
    StartError(Step step, const std::string& message) : std::runtime_error(message), step_(step) {}
    Step step() const { return step_; }

   private:
    Step step_;
  };

  // Largest number of bytes one `read` gives.
  static constexpr size_t readChunk = 65'536;

  // Starts `program` with `args` (argv[0] not included) in this process's environment, with its
  // standard streams on /dev/null and the DevTools pipe on descriptors 3 and 4, in a process group
  // of its own, killed whole when this process ends, however it ends. `profile` is the browser's profile folder, whose
  // lock `reap` removes. Blocks until the program has been executed. Throws StartError.
  static std::shared_ptr<BrowserProcess> start(const std::string& program,
                                               const std::vector<std::string>& args,
                                               const std::filesystem::path& profile);
  // Takes over two descriptors of pipes whose other ends a test plays the browser on; there is
  // no process (pid 0).
  static std::shared_ptr<BrowserProcess> adopt(int toBrowser, int fromBrowser);

  ~BrowserProcess();  // closes both descriptors; a process that still runs is left to `reap`
  BrowserProcess(const BrowserProcess&) = delete;
  BrowserProcess& operator=(const BrowserProcess&) = delete;

  pid_t pid() const { return pid_; }

  // Writes the whole message. Writes of concurrent callers never interleave. False when the
  // browser no longer reads (never raises SIGPIPE) or after `abandon`. Blocks while the pipe is
  // full, until `abandon` is called.
  bool write(std::string_view message);

  // For a browser that stopped reading its commands: the write in progress and every later one
  // fail at once, and the browser's process group is killed (its end is then seen by `read`).
  // Does not wait; any thread.
  void abandon();

  // Blocks for the next bytes from the browser, at most `readChunk`; nothing at the end of
  // input or on an error. One thread reads.
  std::optional<std::string> read();

  // Asks the browser to end (SIGTERM). Does not wait.
  void terminate();

  // After the end of input: waits for the process (killing it when it does not end within a few
  // seconds), ends what is left of its process group and removes the profile lock that it left.
  // Blocks; call it from the reading thread. Does nothing for adopted pipes.
  void reap();

 private:
  // A process of the browser's group that kills the whole group once `life`, this process's end
  // of a pipe, closes: when this process ends, however it ends.
  struct Watcher {
    pid_t pid = -1;
    int life = -1;
  };

  BrowserProcess(pid_t pid, int toBrowser, int fromBrowser, std::filesystem::path profile, Watcher watcher);
  bool waitWritable() const;

  const pid_t pid_;
  const int toBrowser_;
  const int fromBrowser_;
  const std::filesystem::path profile_;
  const Watcher watcher_;
  const int abandoned_;  // readable once `abandon` was called: wakes a blocked write
  std::atomic<bool> abandonCalled_{false};
  std::mutex writeMutex_;
};

// The Chrome-compatible browser of this computer: its program's path, or nothing when none is
// installed. On Linux Debian's chromium (its program itself, not the shell wrapper), else the
// first of chromium, chromium-browser, google-chrome-stable and google-chrome on the PATH.
std::optional<std::string> chromeBinary();

// The arguments this platform adds to every private browser: on Linux, no GPU, no background
// traffic, updates, sync, extensions, sound or crash reporter, passwords kept in the profile (not
// the user's keyring), and no sandbox when running as root (chromium refuses to start otherwise).
std::vector<std::string> chromePlatformArguments();

}  // namespace vesk::platform
