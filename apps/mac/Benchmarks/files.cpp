// Hashing a 1 GiB file against sha256sum, and listing plus file items over a 100,000-file tree
// against find printing size, time and path. The fixtures are made in a temporary folder at
// start and removed at the end. Prints how many times the reference tool's time we take.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <unistd.h>
#include <random>
#include <string>
#include <vector>

#include "BenchSupport.hpp"
#include "VeskReach/Files/FileItemBuilder.hpp"
#include "VeskReach/Files/Hashing.hpp"

namespace {

namespace fs = std::filesystem;

fs::path fixtures;

fs::path bigFile() { return fixtures / "big.bin"; }
fs::path tree() { return fixtures / "tree"; }

void makeFixtures() {
  fixtures = vesk::bench::makeFixtureFolder("vesk-bench-files");

  // 1 GiB: one random MiB, varied in its first bytes on every repeat.
  std::mt19937_64 random(11);
  std::vector<uint64_t> block((1 << 20) / sizeof(uint64_t));
  for (uint64_t& word : block) word = random();
  std::ofstream big(bigFile(), std::ios::binary);
  for (uint64_t mib = 0; mib < 1024; ++mib) {
    block[0] = mib;
    big.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size() * sizeof(uint64_t)));
  }
  big.close();

  vesk::bench::makeFileTree(tree());
  // Measure after the new files are written back, not while the disk is still busy with them.
  sync();
}

void Hash_Ours(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(vesk::Hashing::sha256File(bigFile()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * (int64_t{1} << 30));
}

void Hash_Sha256sum(benchmark::State& state) {
  for (auto _ : state) vesk::bench::run("sha256sum '" + bigFile().string() + "' >/dev/null");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * (int64_t{1} << 30));
}

// Listing and the file items, as the files feed's full pass builds them.
void Walk_Ours(benchmark::State& state) {
  vesk::FileItemBuilder builder;
  const std::string root = tree().string();
  size_t items = 0;
  for (auto _ : state) {
    auto built = builder.items(root);
    benchmark::DoNotOptimize(built);
    items = built.size();
  }
  state.counters["files"] = static_cast<double>(items);
}

void Walk_Find(benchmark::State& state) {
  for (auto _ : state) vesk::bench::run("find '" + tree().string() + "' -printf '%s %T@ %p\\n' >/dev/null");
}

BENCHMARK(Hash_Ours)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(Hash_Sha256sum)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(Walk_Ours)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(Walk_Find)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace

int main(int argc, char** argv) {
  vesk::bench::RatioReporter reporter;
  vesk::bench::runWithFixtures(&argc, argv, reporter, makeFixtures, fixtures);

  auto ratio = [&](const char* ours, const char* reference, const char* label, double goal) {
    if (auto r = reporter.ratio(ours, reference))
      std::printf("%s: %.2fx the reference time (goal: at most %.2fx)\n", label, *r, goal);
  };
  ratio("Hash_Ours/iterations:3/real_time", "Hash_Sha256sum/iterations:3/real_time", "hashing 1 GiB vs sha256sum", 1.0);
  ratio("Walk_Ours/iterations:5/real_time", "Walk_Find/iterations:5/real_time",
        "enumerate + items over 100,000 files vs find -printf", 1.5);
  benchmark::Shutdown();
  return 0;
}
