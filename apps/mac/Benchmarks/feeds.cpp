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

#include "BenchSupport.hpp"
#include "VeskReach/Feeds/FeedEngine.hpp"

namespace {

namespace fs = std::filesystem;

fs::path fixtures;

fs::path tree() { return fixtures / "tree"; }

// Every changed file, in the order the incremental pass changes them.
std::vector<std::string> changing;

void makeFixtures() {
  fixtures = vesk::bench::makeFixtureFolder("vesk-bench-feeds");
  vesk::bench::makeFileTree(tree(), [](const fs::path& file, int n) {
    if (n % 1000 == 7) changing.push_back(file.string());  // 100 files, spread over the tree
  });
  sync();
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
  for (auto _ : state) vesk::bench::run("find '" + tree().string() + "' -type f -printf '%s %T@ %p\\n' >/dev/null");
}

BENCHMARK(FullPass_Ours)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(Changed100_Ours)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);
BENCHMARK(Walk_Find)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace

int main(int argc, char** argv) {
  vesk::bench::RatioReporter reporter;
  vesk::bench::runWithFixtures(&argc, argv, reporter, makeFixtures, fixtures);

  auto ratio = [&](const char* ours, const char* label) {
    if (auto r = reporter.ratio(ours, "Walk_Find/iterations:5/real_time"))
      std::printf("%s: %.2fx the time of find -printf over the whole tree\n", label, *r);
  };
  ratio("FullPass_Ours/iterations:5/real_time", "full files pass over 100,000 files");
  ratio("Changed100_Ours/iterations:10/real_time", "incremental pass after 100 changed files");
  benchmark::Shutdown();
  return 0;
}
