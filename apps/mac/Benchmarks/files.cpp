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

#include "Files/FileItemBuilder.hpp"
#include "Files/Hashing.hpp"

namespace {

namespace fs = std::filesystem;

fs::path fixtures;

fs::path bigFile() { return fixtures / "big.bin"; }
fs::path tree() { return fixtures / "tree"; }

void makeFixtures() {
  std::string pattern = (fs::temp_directory_path() / "vesk-bench-files-XXXXXX").string();
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  fixtures = fs::canonical(pattern);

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

  // 10 x 10 x 10 folders of 100 files each, of a few sizes and names.
  const char* extensions[] = {".txt", ".pdf", ".md", ".png", ".docx", ""};
  int n = 0;
  for (int a = 0; a < 10; ++a) {
    for (int b = 0; b < 10; ++b) {
      for (int c = 0; c < 10; ++c) {
        fs::path folder = tree() / ("area " + std::to_string(a)) / ("project-" + std::to_string(b)) / ("week" + std::to_string(c));
        fs::create_directories(folder);
        for (int f = 0; f < 100; ++f, ++n) {
          std::ofstream(folder / ("document " + std::to_string(n) + extensions[n % 6])) << std::string(n % 97, 'x');
        }
      }
    }
  }
  // Measure after the new files are written back, not while the disk is still busy with them.
  sync();
}

void run(const std::string& command) {
  if (std::system(command.c_str()) != 0) throw std::runtime_error("failed: " + command);
}

void Hash_Ours(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(vesk::Hashing::sha256File(bigFile()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * (int64_t{1} << 30));
}

void Hash_Sha256sum(benchmark::State& state) {
  for (auto _ : state) run("sha256sum '" + bigFile().string() + "' >/dev/null");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * (int64_t{1} << 30));
}

void Walk_Ours(benchmark::State& state) {
  vesk::FileItemBuilder builder;
  const std::string root = tree().string();
  size_t items = 0;
  for (auto _ : state) {
    items = 0;
    for (const fs::path& file : builder.enumerate(tree())) {
      if (std::optional<vesk::ChangeItem> item = builder.item(file, root)) {
        benchmark::DoNotOptimize(item);
        ++items;
      }
    }
  }
  state.counters["files"] = static_cast<double>(items);
}

void Walk_Find(benchmark::State& state) {
  for (auto _ : state) run("find '" + tree().string() + "' -printf '%s %T@ %p\\n' >/dev/null");
}

BENCHMARK(Hash_Ours)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(Hash_Sha256sum)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(Walk_Ours)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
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

  auto ratio = [&](const char* ours, const char* reference, const char* label, double goal) {
    auto a = reporter.times.find(ours);
    auto b = reporter.times.find(reference);
    if (a == reporter.times.end() || b == reporter.times.end() || b->second <= 0) return;
    std::printf("%s: %.2fx the reference time (goal: at most %.2fx)\n", label, a->second / b->second, goal);
  };
  ratio("Hash_Ours/iterations:3/real_time", "Hash_Sha256sum/iterations:3/real_time", "hashing 1 GiB vs sha256sum", 1.0);
  ratio("Walk_Ours/iterations:5/real_time", "Walk_Find/iterations:5/real_time",
        "enumerate + items over 100,000 files vs find -printf", 1.5);
  benchmark::Shutdown();
  return 0;
}
