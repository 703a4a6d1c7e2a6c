// A reference tool that runs in node (Playwright, installed by scripts/bench): one script of this
// folder, started once, that prints "ready" when it is set up and then answers each command line
// on its standard input with one line that starts with the milliseconds the command took.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace vesk::bench {

class NodeReference {
 public:
  // Starts `node <this folder>/<script> <arguments...>` and waits for its first line.
  NodeReference(const std::string& script, const std::vector<std::string>& arguments) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::vector<std::string> argv{"node", std::string(VESK_BENCHMARKS_DIR) + "/" + script};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    const int failed = ::posix_spawnp(&pid_, "node", &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    toNode_ = in[1];
    fromNode_ = ::fdopen(out[0], "r");
    if (failed != 0) pid_ = -1;
    first_ = line();
  }
  ~NodeReference() {
    if (toNode_ >= 0) {
      [[maybe_unused]] const ssize_t n = ::write(toNode_, "quit\n", 5);
      ::close(toNode_);
    }
    if (fromNode_) std::fclose(fromNode_);
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }
  NodeReference(const NodeReference&) = delete;
  NodeReference& operator=(const NodeReference&) = delete;

  bool ready() const { return first_ == "ready"; }
  // What the script said instead of "ready" (why it cannot run).
  const std::string& why() const { return first_; }

  // Runs one command; the milliseconds it took, as the script measured them.
  double time(const std::string& command) {
    const std::string text = command + "\n";
    if (::write(toNode_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
      throw std::runtime_error("node went away");
    }
    const std::string answer = line();
    try {
      return std::stod(answer);
    } catch (const std::exception&) {
      throw std::runtime_error("node answered: " + answer);
    }
  }

 private:
  std::string line() {
    char buffer[4096];
    if (!fromNode_ || !std::fgets(buffer, sizeof buffer, fromNode_)) return "node ended";
    std::string text = buffer;
    if (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
  }

  pid_t pid_ = -1;
  int toNode_ = -1;
  FILE* fromNode_ = nullptr;
  std::string first_;
};

}  // namespace vesk::bench
