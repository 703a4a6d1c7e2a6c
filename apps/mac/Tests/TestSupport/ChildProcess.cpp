/*
 * Runs a program with its three standard streams on pipes and supplies blocking read and write
 * helpers that work on any descriptor. The constructor builds the child's environment, spawns it
 * and keeps only the parent's pipe ends. wait() stores the exit status, and the destructor uses
 * that to tell whether there is still a child to kill.
 */
#include "TestSupport/ChildProcess.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "TestSupport/Spawn.hpp"

extern char** environ;

namespace vesk::testing {
namespace {

// Resetting to -1 makes a second close harmless, so the destructor can follow closeIn or closeOut.
void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

std::pair<int, int> makePipe() {
  int fds[2];
  // Without close-on-exec, another child could inherit a write end, and closeIn would no longer
  // give this one an end of input.
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
  return {fds[0], fds[1]};
}

}  // namespace

ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& args,
                           const std::vector<std::string>& env) {
  auto [inRead, inWrite] = makePipe();
  auto [outRead, outWrite] = makePipe();
  auto [errRead, errWrite] = makePipe();

  std::vector<std::string> environment;
  for (char** e = environ; *e; ++e) {
    const std::string_view entry(*e);
    // The name keeps its "=", so an override "HOME=/b" replaces "HOME=/a" but leaves "HOMEPAGE=x"
    // alone.
    const auto name = entry.substr(0, entry.find('=') + 1);
    bool replaced = false;
    for (const auto& over : env) replaced = replaced || over.starts_with(name);
    if (!replaced) environment.emplace_back(entry);
  }
  environment.insert(environment.end(), env.begin(), env.end());

  // The parent must drop these copies even on success: while it held a write end, reading the
  // child's output would never reach the end.
  const auto closeChildEnds = [&] {
    ::close(inRead);
    ::close(outWrite);
    ::close(errWrite);
  };
  try {
    pid_ = spawnProgram(program, args, std::move(environment), inRead, outWrite, errWrite);
  } catch (...) {
    closeChildEnds();
    ::close(inWrite);
    ::close(outRead);
    ::close(errRead);
    throw;
  }
  closeChildEnds();
  in_ = inWrite;
  out_ = outRead;
  err_ = errRead;
}

ChildProcess::~ChildProcess() {
  closeFd(in_);
  closeFd(out_);
  closeFd(err_);
  // Only an unreaped child is signalled, as the system may reuse the id of a reaped one.
  if (pid_ > 0 && status_ < 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

void ChildProcess::closeIn() { closeFd(in_); }
void ChildProcess::closeOut() { closeFd(out_); }

int ChildProcess::wait() {
  // A child can be reaped only once, so later calls answer from the stored status.
  if (status_ >= 0) return status_;
  int raw = 0;
  while (::waitpid(pid_, &raw, 0) < 0) {
    if (errno != EINTR) throw std::runtime_error("waitpid failed");
  }
  status_ = statusOf(raw);
  return status_;
}

std::string ChildProcess::readErrToEnd() { return readToEnd(err_); }

std::string readUpTo(int fd, size_t count) {
  std::string bytes(count, '\0');
  size_t filled = 0;
  while (filled < count) {
    const ssize_t n = ::read(fd, bytes.data() + filled, count - filled);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    filled += static_cast<size_t>(n);
  }
  bytes.resize(filled);
  return bytes;
}

std::string readToEnd(int fd) {
  std::string bytes;
  char chunk[65536];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return bytes;
    bytes.append(chunk, static_cast<size_t>(n));
  }
}

std::string readLineStartingWith(int fd, std::string_view prefix) {
  std::string line;
  // Reading single bytes leaves everything after the matching line in the pipe for the next
  // reader. A last line without a line break is not returned.
  for (char c; ::read(fd, &c, 1) == 1;) {
    if (c != '\n') {
      line += c;
    } else if (line.starts_with(prefix)) {
      return line;
    } else {
      line.clear();
    }
  }
  return {};
}

void writeFully(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    ASSERT_GT(n, 0) << std::strerror(errno);
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace vesk::testing
