// One run of `true` through the sandboxed shell against bubblewrap started directly with the same
// arguments and environment (the floor: what the sandbox itself costs), and against plain
// `zsh -f -c true`. Prints both ratios.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "BenchSupport.hpp"
#include "Platform/Paths.hpp"
#include "Platform/linux/BubblewrapSandbox.hpp"
#include "VeskDrive/Shell/Shell.hpp"

namespace {

using namespace vesk;
namespace fs = std::filesystem;

fs::path fixtures;

void makeFixtures() {
  fixtures = bench::makeFixtureFolder("vesk-bench-shell");
  fs::create_directories(fixtures / "project");
  fs::create_directories(fixtures / "run-tmp");
}

// Starts `argv` with exactly `environment`, the null device as input, one pipe as output and
// error, another on descriptor 3 and `bound` from descriptor 4 on (each must lie above the
// numbers they go to); reads the output to its end and waits. Throws unless the program exits 0.
void runToEnd(const std::vector<std::string>& argv, const std::vector<std::string>& environment,
              const std::vector<int>& bound = {}) {
  int output[2], status[2];
  if (::pipe2(output, O_CLOEXEC) != 0 || ::pipe2(status, O_CLOEXEC) != 0) throw std::runtime_error("pipe2");
  std::vector<char*> args, envp;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const std::string& e : environment) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, output[1], 1);
  posix_spawn_file_actions_adddup2(&actions, output[1], 2);
  posix_spawn_file_actions_adddup2(&actions, status[1], 3);
  for (size_t i = 0; i < bound.size(); ++i) posix_spawn_file_actions_adddup2(&actions, bound[i], 4 + static_cast<int>(i));
  pid_t pid = 0;
  const int error = ::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(output[1]);
  ::close(status[1]);
  char buffer[1 << 16];
  while (error == 0 && ::read(output[0], buffer, sizeof buffer) > 0) {
  }
  ::close(output[0]);
  ::close(status[0]);
  int wait = 0;
  if (error != 0 || ::waitpid(pid, &wait, 0) != pid || !WIFEXITED(wait) || WEXITSTATUS(wait) != 0) {
    throw std::runtime_error("failed: " + argv[0]);
  }
}

// What a run of `true` in the fixture's project folder asks the sandbox for.
platform::SandboxRequest request() {
  const std::string home = paths::home().string();
  const std::string temporary = (fixtures / "run-tmp").string();
  return {(fixtures / "project").string(),
          (fixtures / "project").string(),
          home,
          temporary,
          {"PATH=" + std::string(Shell::searchPath), "HOME=" + home, "LANG=" + std::string(Shell::language),
           "TERM=" + std::string(Shell::terminal), "TMPDIR=" + temporary + "/"},
          "true"};
}

void Shell_Ours(benchmark::State& state) {
  const std::string folder = (fixtures / "project").string();
  for (auto _ : state) {
    const ShellResult result = Shell::run(folder, "true", {folder}, 60, 200'000);
    if (result.exit != 0) throw std::runtime_error("true failed: " + result.output);
  }
}
BENCHMARK(Shell_Ours)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);

void Shell_DirectBubblewrap(benchmark::State& state) {
  const platform::BubblewrapSandbox sandbox;
  const platform::SandboxRequest r = request();
  platform::BubblewrapSandbox::Plan plan = sandbox.plan(r);
  std::vector<std::string> argv = plan.arguments;
  // The same namespaces: a run's IPC namespace is made with its budget, before the tool starts.
  argv.insert(argv.begin(), {sandbox.tool(), "--unshare-ipc"});
  for (int& fd : plan.descriptors) fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 64);  // above 4 and on; the old ones stay open
  for (auto _ : state) runToEnd(argv, r.environment, plan.descriptors);
}
BENCHMARK(Shell_DirectBubblewrap)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);

void Shell_PlainZsh(benchmark::State& state) {
  const platform::SandboxRequest r = request();
  for (auto _ : state) runToEnd({"/bin/zsh", "-f", "-c", "true"}, r.environment);
}
BENCHMARK(Shell_PlainZsh)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);

}  // namespace

int main(int argc, char** argv) {
  vesk::bench::RatioReporter reporter;
  vesk::bench::runWithFixtures(&argc, argv, reporter, makeFixtures, fixtures);
  if (auto r = reporter.ratio("Shell_Ours/min_time:2.000/real_time", "Shell_DirectBubblewrap/min_time:2.000/real_time")) {
    std::printf("a run of true vs bwrap started directly with the same arguments: %.2fx (goal: at most 1.20x)\n", *r);
  }
  if (auto r = reporter.ratio("Shell_Ours/min_time:2.000/real_time", "Shell_PlainZsh/min_time:2.000/real_time")) {
    std::printf("a run of true vs plain zsh -f -c true: %.2fx (the price of the sandbox)\n", *r);
  }
  benchmark::Shutdown();
  return 0;
}
