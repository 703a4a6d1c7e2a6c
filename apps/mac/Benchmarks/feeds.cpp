// The files feed over a 100,000-file tree: a full pass, and an incremental pass after 100 files
// changed, both into a sink that drops its batches, against find printing size, time and path of
// every file. The tree is made in a temporary folder at start and removed at the end. Prints how
// many times the reference tool's time each pass takes.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>
#include <unistd.h>
#include <vector>

#include "Feeds/FeedEngine.hpp"

namespace {

namespace fs = std::filesystem;

fs::path fixtures;

fs::path tree() { return fixtures / "tree"; }

// Every changed file, in the order the incremental pass changes them.
std::vector<std::string> changing;

void makeFixtures() {
  std::string pattern = (fs::temp_directory_path() / "vesk-bench-feeds-XXXXXX").string();
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  fixtures = fs::canonical(pattern);

  // 10 x 10 x 10 folders of 100 files each.
  const char* extensions[] = {".txt", ".pdf", ".md", ".png", ".docx", ""};
  int n = 0;
  for (int a = 0; a < 10; ++a) {
    for (int b = 0; b < 10; ++b) {
      for (int c = 0; c < 10; ++c) {
        fs::path folder = tree() / ("area " + std::to_string(a)) / ("project-" + std::to_string(b)) / ("week" + std::to_string(c));
        fs::create_directories(folder);
        for (int f = 0; f < 100; ++f, ++n) {
          fs::path file = folder / ("document " + std::to_string(n) + extensions[n % 6]);
          std::ofstream(file) << std::string(n % 97, 'x');
          if (n % 1000 == 7) changing.push_back(file.string());  // 100 files, spread over the tree
        }
      }
    }
  }
  sync();
}

void run(const std::string& command) {
  if (std::system(command.c_str()) != 0) throw std::runtime_error("failed: " + command);
}

// Takes every batch and keeps only their number.
class DroppingSink final : public vesk::FeedSink {
 public:
  vesk::Future<void> send(const vesk::Changes& changes) override {
    ++batches;
    items += changes.items.size();
    vesk::Promise<void> promise;
    promise.set();
    return promise.future();
  }
  std::atomic<size_t> batches = 0;
  std::atomic<size_t> items = 0;
};

struct Feed {
  explicit Feed(const std::string& name)
      : sink(std::make_shared<DroppingSink>()),
        engine(vesk::FeedEngine::Parts{
            .states = std::make_shared<vesk::FeedStateStore>(fixtures / name),
            .sink = sink,
            .reminders = nullptr,
            .notes = nullptr,
            .policy = [] { return vesk::FolderPolicy({tree().string()}); },
            .builder = {},
            .shareAgentMessages = [] { return false; },
        }) {}
  std::shared_ptr<DroppingSink> sink;
  vesk::FeedEngine engine;
};

void FullPass_Ours(benchmark::State& state) {
  Feed feed("full-state");
  uint64_t eventId = 0;
  for (auto _ : state) feed.engine.runFiles(true, ++eventId);
  state.counters["batches"] = static_cast<double>(feed.sink->batches) / static_cast<double>(state.iterations());
  state.counters["items"] = static_cast<double>(feed.sink->items) / static_cast<double>(state.iterations());
}

void Changed100_Ours(benchmark::State& state) {
  Feed feed("changed-state");
  uint64_t eventId = 1;
  feed.engine.runFiles(true, eventId);
  feed.sink->batches = 0;
  feed.sink->items = 0;
  int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    ++round;
    for (const std::string& file : changing) std::ofstream(file) << std::string(100 + round, 'y');
    state.ResumeTiming();
    feed.engine.filesChanged(changing, ++eventId);
  }
  state.counters["batches"] = static_cast<double>(feed.sink->batches) / static_cast<double>(state.iterations());
  state.counters["items"] = static_cast<double>(feed.sink->items) / static_cast<double>(state.iterations());
}

void Walk_Find(benchmark::State& state) {
  for (auto _ : state) run("find '" + tree().string() + "' -type f -printf '%s %T@ %p\\n' >/dev/null");
}

BENCHMARK(FullPass_Ours)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(Changed100_Ours)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);
BENCHMARK(Walk_Find)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

// Keeps each benchmark's real time per iteration for the ratios.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) times[run.benchmark_name()] = run.GetAdjustedRealTime();
  }
  std::map<std::string, double> times;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  makeFixtures();
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::error_code ignored;
  fs::remove_all(fixtures, ignored);

  auto ratio = [&](const char* ours, const char* label) {
    auto a = reporter.times.find(ours);
    auto b = reporter.times.find("Walk_Find/iterations:5/real_time");
    if (a == reporter.times.end() || b == reporter.times.end() || b->second <= 0) return;
    std::printf("%s: %.2fx the time of find -printf over the whole tree\n", label, a->second / b->second);
  };
  ratio("FullPass_Ours/iterations:5/real_time", "full files pass over 100,000 files");
  ratio("Changed100_Ours/iterations:10/real_time", "incremental pass after 100 changed files");
  benchmark::Shutdown();
  return 0;
}
