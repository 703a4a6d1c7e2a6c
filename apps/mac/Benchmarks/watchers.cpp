// The folder watcher on a tree of 100,000 files in 1,110 folders: starting it (a watch on every
// folder) compared with `find` listing the same tree, the floor for anything that visits every
// folder; and how long 100 changed files take to come out as one batch once its latency is over.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "BenchSupport.hpp"
#include "VeskReach/Feeds/Watchers.hpp"

namespace {

using namespace vesk;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int filesPerFolder = 100;
constexpr int fanOut = 10;  // 10 + 100 + 1000 folders below the root
constexpr int changeCount = 100;

struct Fixture {
  fs::path folder;
  std::vector<fs::path> leaves;
  double findSeconds = std::numeric_limits<double>::max();

  Fixture() {
    folder = bench::makeFixtureFolder("vesk-bench");
    makeTree(folder, 0);
    findSeconds = bench::bestSeconds("find '" + folder.string() + "' -printf '' > /dev/null", 3);
  }
  ~Fixture() {
    std::error_code ec;
    fs::remove_all(folder, ec);
  }

  void makeTree(const fs::path& at, int depth) {
    if (depth == 3) {
      for (int i = 0; i < filesPerFolder; ++i) std::ofstream(at / ("file-" + std::to_string(i) + ".txt")) << i;
      leaves.push_back(at);
      return;
    }
    for (int i = 0; i < fanOut; ++i) {
      const fs::path child = at / ("folder-" + std::to_string(i));
      fs::create_directory(child);
      makeTree(child, depth + 1);
    }
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

double bestStart = std::numeric_limits<double>::max();
double bestBatch = std::numeric_limits<double>::max();

void BM_StartOnTree(benchmark::State& state) {
  for (auto _ : state) {
    FSEventsWatcher watcher({fixture().folder.string()}, std::nullopt, [](std::vector<std::string>, uint64_t) {});
    const auto begin = Clock::now();
    watcher.start();
    bestStart = std::min(bestStart, std::chrono::duration<double>(Clock::now() - begin).count());
  }
}
BENCHMARK(BM_StartOnTree)->Unit(benchmark::kMillisecond)->Iterations(5);

// From the first of 100 writes in 100 folders to the handler holding all of them, with the
// latency ended (in virtual time) as soon as the writes are done.
void BM_HundredChangesToOneBatch(benchmark::State& state) {
  auto clock = std::make_shared<VirtualClock>();
  std::mutex mutex;
  std::condition_variable delivered;
  std::string suffix;       // the name ending of this round's files
  std::set<std::string> paths;  // this round's files delivered so far
  FSEventsWatcher watcher({fixture().folder.string()}, std::nullopt,
                          [&](std::vector<std::string> batch, uint64_t) {
                            std::lock_guard lock(mutex);
                            for (std::string& path : batch) {
                              if (path.ends_with(suffix)) paths.insert(std::move(path));
                            }
                            delivered.notify_all();
                          },
                          FSEventsWatcher::defaultLatency, clock);
  watcher.start();
  int round = 0;
  for (auto _ : state) {
    {
      std::lock_guard lock(mutex);
      paths.clear();
      suffix = "/changed-" + std::to_string(round++) + ".txt";
    }
    const auto begin = Clock::now();
    for (int i = 0; i < changeCount; ++i) {
      std::ofstream(fixture().leaves[static_cast<size_t>(i * 7 % 1000)].string() + suffix) << i;
    }
    std::unique_lock lock(mutex);
    while (paths.size() < changeCount) {
      lock.unlock();
      if (clock->pendingTimers() > 0) clock->advance(FSEventsWatcher::defaultLatency);
      lock.lock();
      delivered.wait_for(lock, std::chrono::microseconds(200), [&] { return paths.size() >= changeCount; });
    }
    bestBatch = std::min(bestBatch, std::chrono::duration<double>(Clock::now() - begin).count());
  }
  watcher.stop();
}
BENCHMARK(BM_HundredChangesToOneBatch)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  fixture();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (bestStart < std::numeric_limits<double>::max()) {
    std::printf("watchers: start on a tree of %zu files: %.1f ms, %.2fx the time of find listing it\n",
                fixture().leaves.size() * filesPerFolder, bestStart * 1000, bestStart / fixture().findSeconds);
  }
  if (bestBatch < std::numeric_limits<double>::max()) {
    std::printf("watchers: %d new files to their batch: %.2f ms (latency ended at once)\n", changeCount,
                bestBatch * 1000);
  }
  return 0;
}
