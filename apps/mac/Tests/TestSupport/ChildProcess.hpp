// A program started by a test with its standard input, output and error on pipes.
#pragma once

#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

namespace vesk::testing {

class ChildProcess {
 public:
  // Starts `program` with `args` (argv[0] is the program path) in this process's environment,
  // with `env` ("NAME=value") set over it, and SIGPIPE back at its default action.
  ChildProcess(const std::string& program, const std::vector<std::string>& args,
               const std::vector<std::string>& env = {});
  ~ChildProcess();  // closes the pipes, then kills and reaps the child if it still runs
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  int in() const { return in_; }    // the child's standard input
  int out() const { return out_; }  // the child's standard output
  int err() const { return err_; }  // the child's standard error
  pid_t pid() const { return pid_; }

  void closeIn();
  void closeOut();
  // Waits for the child to end: its exit status, or 128 + the signal that ended it.
  int wait();
  // Everything left on standard error, up to its end.
  std::string readErrToEnd();

 private:
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1, err_ = -1;
  int status_ = -1;
};

// Reads `count` bytes, or fewer when the stream ends first.
std::string readUpTo(int fd, size_t count);
// Reads until the end of the stream.
std::string readToEnd(int fd);
// Reads lines until one that starts with `prefix` and gives it, without its line break; nothing
// when the stream ends first.
std::string readLineStartingWith(int fd, std::string_view prefix);
// Writes all of `bytes`; fails the test on an error.
void writeFully(int fd, std::string_view bytes);

}  // namespace vesk::testing
