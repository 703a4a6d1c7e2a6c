// The sandboxed shell behind the shell.run verb: one command, run by zsh inside a folder the
// user chose for the shell, under the platform's sandbox (Platform/Sandbox.hpp), with a fixed
// environment, its merged output kept up to a byte cap and a time limit after which the whole
// sandbox is stopped.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Base/JSONValue.hpp"
#include "Platform/Clock.hpp"
#include "Platform/Sandbox.hpp"

namespace vesk {

// How one command ended.
struct ShellResult {
  int32_t exit = 0;       // the shell's exit status, or 128 + the signal that ended it
  std::string output;     // standard output and error merged in arrival order, cut at the cap, as UTF-8
  bool truncated = false;  // output was dropped at the cap
  bool timedOut = false;   // the time limit passed while the command still ran, and it was stopped

  bool operator==(const ShellResult&) const = default;
  // {"exit", "output", "truncated", "timed_out"}, all four always present.
  JSONValue json() const;
};

// The output of one run, shared by the run, its pipe reader and its time-out. Safe from any thread.
class OutputBox final {
 public:
  explicit OutputBox(int64_t cap);  // the most bytes kept (a negative cap keeps none)
  OutputBox(const OutputBox&) = delete;
  OutputBox& operator=(const OutputBox&) = delete;

  // Keeps as much of the chunk as fits under the cap; later bytes are the ones dropped, and
  // dropping any sets `truncated`.
  void add(std::string_view chunk);
  // The bytes kept, decoded as UTF-8, each invalid sequence (a character cut by the cap, too)
  // replaced by U+FFFD.
  std::string text() const;
  bool truncated() const;

  void markTimedOut();
  bool timedOut() const;

 private:
  mutable std::mutex lock_;
  std::string data_;
  const int64_t cap_;
  bool truncated_ = false;
  bool timedOut_ = false;
};

namespace Shell {

// Commands longer than this many characters (as a person counts them) are refused.
inline constexpr size_t maxCommandLength = 10'000;
// How long a command told to stop at its time limit has before the whole sandbox is killed.
inline constexpr Duration killDelay = std::chrono::seconds(2);
// The command's PATH, LANG and TERM; its environment holds these, HOME and TMPDIR, nothing else.
inline constexpr std::string_view searchPath = "/opt/homebrew/bin:/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin";
inline constexpr std::string_view language = "en_US.UTF-8";
inline constexpr std::string_view terminal = "dumb";

// A working folder confined to a chosen folder, both with their links resolved.
struct Jail {
  std::string root;    // the chosen folder that holds `folder`
  std::string folder;  // the working folder
  bool operator==(const Jail&) const = default;
};

// The first chosen folder (in list order) that is `folder` or holds it, both resolved with
// realpath. Skipped: chosen folders that cannot be resolved, /tmp and $TMPDIR themselves (which
// hold private copies and other runs' folders; folders inside them can be chosen), and chosen
// folders whose path passes a link lying inside a chosen folder (a command may have put it
// there). Absent when `folder` cannot be resolved or lies in no chosen folder. Reads the file
// system; never throws.
std::optional<Jail> jail(std::string_view folder, const std::vector<std::string>& allowed);

// What a run uses of the machine; tests give a virtual clock or another sandbox.
struct Parts {
  std::shared_ptr<platform::Sandbox> sandbox = platform::Sandbox::system();
  std::shared_ptr<Clock> clock = Clock::system();
};

// Runs `command` with `/bin/zsh -f -c` in `folder` inside the sandbox, where it may write only in
// the chosen folder that holds `folder` and in its own temporary folder (TMPDIR, removed after
// the run on every path). Keeps the first `cap` bytes of output. When `timeout` seconds pass
// first, the shell is told to stop (SIGTERM) and `killDelay` later the whole sandbox is killed;
// the result then says timedOut, with the output read until the sandbox ended, even when a
// process outside still holds the output pipe. Blocks the calling thread until the sandbox has
// ended: run it on a worker, never on the main queue; several runs may go at once.
// Throws VerbError: failed "bad command" for an empty command or one of more than
// `maxCommandLength` characters (tested first); locked "folder_not_chosen" when `folder` lies in
// no chosen folder; failed "could not start: <reason>" when the sandbox cannot be started or set
// up, for whatever reason, in which case the command did not run. Throws
// std::filesystem::filesystem_error when the temporary folder cannot be made. A command's own failure is no error: see `exit`.
ShellResult run(std::string_view folder, std::string_view command, const std::vector<std::string>& allowed,
                double timeout, int64_t cap, const Parts& parts = {});

}  // namespace Shell
}  // namespace vesk
