// One run of a built program with given arguments, standard input and a complete environment,
// its output kept in memory. Several runs may be started before any is waited for.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

namespace vesk::testing {

struct ProgramResult {
  int status = -1;  // exit status, or 128 + the signal that ended the program
  std::string out;  // standard output
  std::string err;  // standard error
};

class ProgramRun {
 public:
  // Starts `program` with `args` (not counting argv[0]) and exactly the environment `env`
  // ("NAME=value" entries). Standard input holds `input`; with `terminalInput` it is a terminal
  // on which `input` is typed, followed by the end-of-file key.
  ProgramRun(const std::string& program, const std::vector<std::string>& args, std::string_view input,
             const std::vector<std::string>& env, bool terminalInput = false);
  ~ProgramRun();  // kills and reaps a program still running
  ProgramRun(const ProgramRun&) = delete;
  ProgramRun& operator=(const ProgramRun&) = delete;

  ProgramResult wait();

 private:
  pid_t pid_ = -1;
  int controller_ = -1;  // the other end of the terminal
  int out_ = -1;
  int err_ = -1;
};

// A child test program's output, for a parent test's failure message: its skip marks reworded,
// since the test runner reads any output holding one as a skipped test, not a failed one.
std::string childTestOutput(std::string output);

// Starts the program and waits for it.
ProgramResult runProgram(const std::string& program, const std::vector<std::string>& args,
                         std::string_view input, const std::vector<std::string>& env,
                         bool terminalInput = false);

}  // namespace vesk::testing
