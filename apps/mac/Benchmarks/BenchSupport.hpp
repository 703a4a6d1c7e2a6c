// What the benchmark programs share: running a reference tool, and the console reporter that
// keeps each benchmark's time per iteration so a program can print its ratios at the end.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace vesk::bench {

// Runs a shell command; throws when it does not exit 0.
inline void run(const std::string& command) {
  if (std::system(command.c_str()) != 0) throw std::runtime_error("failed: " + command);
}

// The shortest wall time, in seconds, of `times` runs of a shell command.
inline double bestSeconds(const std::string& command, int times) {
  double best = 1e9;
  for (int i = 0; i < times; ++i) {
    const auto begin = std::chrono::steady_clock::now();
    run(command);
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count());
  }
  return best;
}

// A new folder for one run's fixtures under the temporary folder, links in its path resolved.
inline std::filesystem::path makeFixtureFolder(const std::string& name) {
  std::string pattern = (std::filesystem::temp_directory_path() / (name + "-XXXXXX")).string();
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  return std::filesystem::canonical(pattern);
}

// 100,000 small files of a few kinds under `root`: 10 x 10 x 10 folders of 100 files each.
// `made` sees each file with its number.
inline void makeFileTree(const std::filesystem::path& root,
                         const std::function<void(const std::filesystem::path&, int)>& made = {}) {
  const char* extensions[] = {".txt", ".pdf", ".md", ".png", ".docx", ""};
  int n = 0;
  for (int a = 0; a < 10; ++a) {
    for (int b = 0; b < 10; ++b) {
      for (int c = 0; c < 10; ++c) {
        const std::filesystem::path folder = root / ("area " + std::to_string(a)) /
                                             ("project-" + std::to_string(b)) / ("week" + std::to_string(c));
        std::filesystem::create_directories(folder);
        for (int f = 0; f < 100; ++f, ++n) {
          const std::filesystem::path file = folder / ("document " + std::to_string(n) + extensions[n % 6]);
          std::ofstream(file) << std::string(static_cast<size_t>(n % 97), 'x');
          if (made) made(file, n);
        }
      }
    }
  }
}

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  enum class Measure { realTime, cpuTime };
  explicit RatioReporter(Measure measure = Measure::realTime) : measure_(measure) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.run_type != Run::RT_Iteration) continue;
      times_[run.benchmark_name()] =
          measure_ == Measure::realTime ? run.GetAdjustedRealTime() : run.GetAdjustedCPUTime();
    }
  }

  // The time of benchmark `ours` over that of `reference`; none when either did not run.
  std::optional<double> ratio(const std::string& ours, const std::string& reference) const {
    const auto a = times_.find(ours);
    const auto b = times_.find(reference);
    if (a == times_.end() || b == times_.end() || b->second <= 0) return std::nullopt;
    return a->second / b->second;
  }

 private:
  Measure measure_;
  std::map<std::string, double> times_;
};

// Makes the fixtures, runs the benchmarks the command line asks for into `reporter`, then removes
// the fixtures' folder (which `makeFixtures` sets).
inline void runWithFixtures(int* argc, char** argv, RatioReporter& reporter, void (*makeFixtures)(),
                            const std::filesystem::path& fixtures) {
  benchmark::Initialize(argc, argv);
  makeFixtures();
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::error_code ignored;
  std::filesystem::remove_all(fixtures, ignored);
}

}  // namespace vesk::bench
