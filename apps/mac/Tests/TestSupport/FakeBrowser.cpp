/*
 * Stands in for a browser at the far end of two pipes, exchanging JSON messages that each end in a
 * null byte. start() hands one end of each pipe to a BrowserProcess and keeps the others as the
 * newest entry of all_, which the remaining methods talk to. The mutex covers the list and the
 * last arguments, so start() may run on another thread while a test waits in nextCommand().
 */
#include "TestSupport/FakeBrowser.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include "TestSupport/ChildProcess.hpp"

namespace vesk::testing {

FakeBrowser::~FakeBrowser() {
  for (auto& ends : all_) {
    if (ends->commands >= 0) ::close(ends->commands);
    if (ends->replies >= 0) ::close(ends->replies);
  }
}

std::shared_ptr<platform::BrowserProcess> FakeBrowser::start(const std::string& program,
                                                             const std::vector<std::string>& args,
                                                             const std::filesystem::path&) {
  int commands[2], replies[2];
  if (::pipe2(commands, O_CLOEXEC) != 0 || ::pipe2(replies, O_CLOEXEC) != 0) {
    throw platform::BrowserProcess::StartError(platform::BrowserProcess::StartError::Step::pipe, "pipe");
  }
  auto ends = std::make_shared<Ends>();
  ends->commands = commands[0];
  ends->replies = replies[1];
  std::lock_guard lock(mutex_);
  all_.push_back(ends);
  lastArguments_ = args;
  lastArguments_.insert(lastArguments_.begin(), program);
  return platform::BrowserProcess::adopt(commands[1], replies[0]);
}

int FakeBrowser::starts() const {
  std::lock_guard lock(mutex_);
  return static_cast<int>(all_.size());
}

std::vector<std::string> FakeBrowser::lastArguments() const {
  std::lock_guard lock(mutex_);
  return lastArguments_;
}

// An open command pipe marks a running browser, so this gives null after die() or stopReading()
// until the next start().
std::shared_ptr<FakeBrowser::Ends> FakeBrowser::current() const {
  std::lock_guard lock(mutex_);
  if (all_.empty()) return nullptr;
  return all_.back()->commands >= 0 ? all_.back() : nullptr;
}

JSONValue FakeBrowser::nextCommand() {
  auto ends = current();
  // The code under test may not have started its browser yet, so this waits up to 1000 times 10
  // ms, about ten seconds.
  for (int waited = 0; !ends && waited < 1000; ++waited) {
    ::usleep(10'000);
    ends = current();
  }
  if (!ends) {
    ADD_FAILURE() << "no fake browser runs";
    return nullptr;
  }
  for (;;) {
    // One read can bring several commands or part of one. What follows the first null stays in
    // pending for the next call, and each start begins with its own empty buffer.
    if (const size_t nul = ends->pending.find('\0'); nul != std::string::npos) {
      JSONValue command = JSONValue::parse(std::string_view(ends->pending).substr(0, nul));
      ends->pending.erase(0, nul + 1);
      return command;
    }
    pollfd ready{ends->commands, POLLIN, 0};
    if (::poll(&ready, 1, 10'000) != 1) {
      ADD_FAILURE() << "no command within 10 s";
      die();  // so that a call still waiting ends instead of holding the test
      return nullptr;
    }
    char chunk[65'536];
    const ssize_t n = ::read(ends->commands, chunk, sizeof chunk);
    if (n <= 0) {
      ADD_FAILURE() << "the command pipe ended";
      return nullptr;
    }
    ends->pending.append(chunk, static_cast<size_t>(n));
  }
}

void FakeBrowser::write(std::string_view bytes) {
  auto ends = current();
  ASSERT_TRUE(ends && ends->replies >= 0) << "no fake browser runs";
  writeFully(ends->replies, bytes);
}

void FakeBrowser::send(const JSONValue& message) {
  std::string bytes = message.write();
  bytes.push_back('\0');
  write(bytes);
}

void FakeBrowser::reply(const JSONValue& id, const JSONValue& result) {
  send(JSONValue::object({{"id", id}, {"result", result}}));
}

void FakeBrowser::die() {
  std::lock_guard lock(mutex_);
  if (all_.empty()) return;
  const auto& ends = all_.back();
  // Closing both ends gives the other side an end of stream on replies and a broken pipe on
  // commands. The entry stays in all_, so starts() still counts it.
  for (int* fd : {&ends->commands, &ends->replies}) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
  }
}

void FakeBrowser::stopReading() {
  std::lock_guard lock(mutex_);
  if (all_.empty() || all_.back()->commands < 0) return;
  ::close(all_.back()->commands);
  // Replies stay open, so the other side's writes fail without its seeing an end of stream.
  all_.back()->commands = -1;
}

}  // namespace vesk::testing
