/*
 * Runs a program with its output and errors going to memory files, so a child that writes a lot
 * cannot block on a full pipe. The constructor prepares the input, as a memory file or a terminal,
 * and starts the program; wait reaps it and only then reads both files. An object that was never
 * waited for kills and reaps its child when destroyed.
 */
#include "TestSupport/ProgramRun.hpp"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <system_error>

#include "TestSupport/Spawn.hpp"

namespace vesk::testing {
namespace {

[[noreturn]] void fail(const char* what) { throw std::system_error(errno, std::generic_category(), what); }

int memoryFile(const char* name) {
  const int fd = ::memfd_create(name, MFD_CLOEXEC);
  if (fd < 0) fail("memfd_create");
  return fd;
}

// Reads at explicit offsets from 0, since the child's writes have moved the file offset it shares
// with this descriptor.
std::string readAllFrom(int fd) {
  std::string bytes;
  char buffer[65536];
  for (off_t at = 0;;) {
    const ssize_t n = ::pread(fd, buffer, sizeof buffer, at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) fail("pread");
    if (n == 0) return bytes;
    bytes.append(buffer, static_cast<size_t>(n));
    at += n;
  }
}

// The terminal end a program gets as its standard input (the other end stays unused).
int openTerminal(int& controller) {
  // O_NOCTTY keeps the terminal from becoming this process's controlling one.
  controller = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (controller < 0 || ::grantpt(controller) != 0 || ::unlockpt(controller) != 0) fail("posix_openpt");
  const int terminal = ::open(::ptsname(controller), O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (terminal < 0) fail("open terminal");
  return terminal;
}

}  // namespace

ProgramRun::ProgramRun(const std::string& program, const std::vector<std::string>& args,
                       std::string_view input, const std::vector<std::string>& env, bool terminalInput) {
  int in = -1;
  if (terminalInput) {
    in = openTerminal(controller_);
  } else {
    in = memoryFile("stdin");
    if (::write(in, input.data(), input.size()) != static_cast<ssize_t>(input.size())) fail("write stdin");
    ::lseek(in, 0, SEEK_SET);
  }
  out_ = memoryFile("stdout");
  err_ = memoryFile("stderr");

  std::vector<std::string> argStrings{program};
  argStrings.insert(argStrings.end(), args.begin(), args.end());
  try {
    pid_ = spawnProgram(program, std::move(argStrings), env, in, out_, err_);
  } catch (...) {
    ::close(in);
    throw;
  }
  ::close(in);
  if (controller_ >= 0) {
    // The newline makes the 0x04 come at the start of a line, where the terminal takes it as end
    // of input. For "abc" the program reads "abc\n" and then the end.
    const std::string typed = std::string(input) + "\n\x04";
    if (::write(controller_, typed.data(), typed.size()) != static_cast<ssize_t>(typed.size())) {
      fail("write terminal");
    }
  }
}

ProgramRun::~ProgramRun() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  if (controller_ >= 0) ::close(controller_);
  if (out_ >= 0) ::close(out_);
  if (err_ >= 0) ::close(err_);
}

ProgramResult ProgramRun::wait() {
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0) {
    if (errno != EINTR) fail("waitpid");
  }
  // Once reaped, the number may go to another process, so the destructor must not signal it.
  pid_ = -1;
  ProgramResult result;
  result.status = statusOf(status);
  result.out = readAllFrom(out_);
  result.err = readAllFrom(err_);
  return result;
}

ProgramResult runProgram(const std::string& program, const std::vector<std::string>& args,
                         std::string_view input, const std::vector<std::string>& env, bool terminalInput) {
  return ProgramRun(program, args, input, env, terminalInput).wait();
}

std::string childTestOutput(std::string output) {
  constexpr std::string_view mark = "[  SKIPPED ]";
  // The replacement does not contain the mark, so searching again from the same position moves on.
  for (size_t at = output.find(mark); at != std::string::npos; at = output.find(mark, at)) {
    output.replace(at, mark.size(), "[ (skipped) ]");
  }
  return output;
}

}  // namespace vesk::testing
