// Reading and applying 1,000,000 agents spool lines: the spool reader's read of a whole file, or
// of a file growing 1000 lines at a time, and the session table applying every event. Compared with the same work done by nlohmann-json
// parsing each line, and with `wc -l` on the same file, the floor for any reader of every line.
#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>

#include "BenchSupport.hpp"
#include "VeskReach/Agents/SessionTracker.hpp"
#include "VeskReach/Agents/SpoolReader.hpp"
#include "Base/JSONValue.hpp"

namespace {

using namespace vesk;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Builds one spool of a million lines, then times three ways of turning it into session state: one
// whole read, repeated reads of a growing copy, and a general JSON parse of each line. The three
// benchmarks share one fixture, which main builds before they start and which is deleted at exit.
// Each benchmark leaves its shortest pass in a global, and main works out the printed speeds and
// ratios from those once the run is over.
constexpr int lineCount = 1'000'000;
constexpr double firstAt = 1'772'355'907.0;

struct Fixture {
  fs::path folder;
  fs::path spool;
  double wcSeconds = std::numeric_limits<double>::max();

  Fixture() {
    folder = bench::makeFixtureFolder("vesk-bench");
    spool = folder / "agents.spool";
    writeSpool();
    // The spool must be complete before it is timed: the stream is local to writeSpool, so it has
    // been flushed and closed by now.
    wcSeconds = bench::bestSeconds("wc -l < '" + spool.string() + "' > /dev/null", 3);
  }
  ~Fixture() {
    std::error_code ec;
    // With an error code a failed removal does not throw, which in a destructor would end the
    // program.
    fs::remove_all(folder, ec);
  }

  // Lines as the hook program writes them: three agents, 3000 sessions in several projects,
  // the usual cycle of events, a message on each notification.
  void writeSpool() const {
    static const char* agents[] = {"claude", "codex", "cursor"};
    static const char* events[] = {"SessionStart", "PreToolUse", "Notification", "PostToolUse", "Stop",
                                   "PermissionRequest", "Stop", "SessionEnd"};
    std::ofstream out(spool, std::ios::binary);
    for (int i = 0; i < lineCount; ++i) {
      // 7919 and 3000 share no factor, so each full block of 3000 lines visits every session once:
      // i = 0, 1, 2 give sessions 0, 1919, 838. The product reaches about 7.9 billion, too large
      // for 32 bits.
      const int session = static_cast<int>((static_cast<int64_t>(i) * 7919) % 3000);
      // The event changes once per 3000 lines, so all sessions take one step before any takes the
      // next, and the cycle repeats after 24,000 lines.
      const std::string event = events[(i / 3000) % std::size(events)];
      JSONObject line;
      line.set("v", 1);
      // Agent and project both derive from the session number, so a session never changes them:
      // 1919 is always "cursor" in project-39.
      line.set("agent", agents[session % 3]);
      line.set("at", firstAt + i * 0.0137);
      line.set("event", event);
      line.set("session", "5f1c2e9a-" + std::to_string(100000 + session));
      line.set("cwd", "/Users/me/code/project-" + std::to_string(session % 40));
      if (event == "Notification") line.set("msg", "Claude needs your permission to use Bash");
      if (event == "Stop") line.set("status", "completed");
      out << JSONValue(std::move(line)).write({.sortedKeys = true}) << '\n';
    }
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

// The maximum stands for a benchmark that has not run, for instance because it was filtered out;
// main tests for it before printing.
double bestOurs = std::numeric_limits<double>::max();
double bestReference = std::numeric_limits<double>::max();
double bestBatches = std::numeric_limits<double>::max();

void BM_ReadAndApply(benchmark::State& state) {
  const fs::path& spool = fixture().spool;
  for (auto _ : state) {
    const auto begin = Clock::now();
    // A new reader and tracker in each pass make it start at the beginning of the file with no
    // sessions known.
    SpoolReader reader(spool);
    SessionTracker tracker;
    const std::vector<SpoolEvent> events = reader.readNew();
    for (const SpoolEvent& e : events) tracker.apply(e);
    // The moment asked about lies some 393 s after the last event, which is at firstAt + 999,999 *
    // 0.0137, about 1,772,369,607.
    benchmark::DoNotOptimize(tracker.current(WallTime(std::chrono::seconds(1'772'370'000))));
    if (events.size() != lineCount) state.SkipWithError("lines lost");
    bestOurs = std::min(bestOurs, std::chrono::duration<double>(Clock::now() - begin).count());
  }
  state.SetItemsProcessed(state.iterations() * lineCount);
}
BENCHMARK(BM_ReadAndApply)->Unit(benchmark::kMillisecond)->Iterations(3);

// The way the agent meets the spool: the file grows by 1000 lines between reads. Appending is
// not timed.
void BM_ReadAndApplyInBatches(benchmark::State& state) {
  const fs::path& spool = fixture().spool;
  std::ifstream in(spool, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  const std::string bytes = buffer.str();
  std::vector<size_t> batchEnds;  // byte offset after every 1000th line
  for (size_t at = 0, lines = 0; (at = bytes.find('\n', at)) != std::string::npos; ++at) {
    // Only whole batches are recorded, so lineCount must stay a multiple of 1000: lines left over
    // would never be written and the count check would fail.
    if (++lines % 1000 == 0) batchEnds.push_back(at + 1);
  }
  const fs::path growing = fixture().folder / "growing.spool";
  for (auto _ : state) {
    fs::remove(growing);
    double seconds = 0;
    size_t applied = 0;
    SpoolReader reader(growing);
    SessionTracker tracker;
    {
      std::ofstream out(growing, std::ios::binary);
      size_t written = 0;
      for (const size_t end : batchEnds) {
        out.write(bytes.data() + written, static_cast<std::streamsize>(end - written));
        // Without the flush, part of the batch could still sit in the stream's buffer when the
        // reader looks at the file.
        out.flush();
        written = end;
        const auto begin = Clock::now();
        for (const SpoolEvent& e : reader.readNew()) {
          tracker.apply(e);
          ++applied;
        }
        seconds += std::chrono::duration<double>(Clock::now() - begin).count();
      }
    }
    // Hands the library the summed read and apply time, which UseManualTime makes it report in
    // place of the whole pass.
    state.SetIterationTime(seconds);
    if (applied != lineCount) state.SkipWithError("lines lost");
    bestBatches = std::min(bestBatches, seconds);
  }
  state.SetItemsProcessed(state.iterations() * lineCount);
}
BENCHMARK(BM_ReadAndApplyInBatches)->Unit(benchmark::kMillisecond)->Iterations(3)->UseManualTime();

// The same reading and applying with nlohmann-json parsing each line.
void BM_NlohmannReadAndApply(benchmark::State& state) {
  const fs::path& spool = fixture().spool;
  for (auto _ : state) {
    const auto begin = Clock::now();
    std::ifstream in(spool, std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    const std::string bytes = buffer.str();
    SessionTracker tracker;
    size_t applied = 0;
    for (size_t start = 0; start < bytes.size();) {
      // Relies on the newline that writeSpool puts after each line, the last included.
      const size_t end = bytes.find('\n', start);
      const nlohmann::json line = nlohmann::json::parse(bytes.begin() + static_cast<ptrdiff_t>(start),
                                                        bytes.begin() + static_cast<ptrdiff_t>(end), nullptr, false);
      start = end + 1;
      // With exceptions off, malformed text gives a discarded value, which is not an object; the
      // skipped line then shows up in the count check.
      if (!line.is_object() || !line.contains("session")) continue;
      // The line is const, so a key must exist before it is indexed: the optional ones are tested
      // first, the others are in each fixture line.
      SpoolEvent e{.agent = *fromWire<AgentKind>(line["agent"].get<std::string>()),
                   .at = WallTime(std::chrono::duration_cast<WallTime::duration>(
                       std::chrono::duration<double>(line["at"].get<double>()))),
                   .event = line["event"].get<std::string>(),
                   .session = line["session"].get<std::string>(),
                   .cwd = line.contains("cwd") ? std::optional(line["cwd"].get<std::string>()) : std::nullopt,
                   .message = line.contains("msg") ? std::optional(line["msg"].get<std::string>()) : std::nullopt,
                   .status = line.contains("status") ? std::optional(line["status"].get<std::string>()) : std::nullopt};
      tracker.apply(e);
      ++applied;
    }
    benchmark::DoNotOptimize(tracker.current(WallTime(std::chrono::seconds(1'772'370'000))));
    if (applied != lineCount) state.SkipWithError("lines lost");
    bestReference = std::min(bestReference, std::chrono::duration<double>(Clock::now() - begin).count());
  }
  state.SetItemsProcessed(state.iterations() * lineCount);
}
BENCHMARK(BM_NlohmannReadAndApply)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  // Built here so that no benchmark's time includes it, and after the argument check so that a
  // mistyped flag fails at once.
  fixture();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // The other figures are nested here, so a run without BM_ReadAndApply prints no summary.
  if (bestOurs < std::numeric_limits<double>::max()) {
    std::printf("spool: %.0f lines per second read and applied (%.2f s for %d lines)\n", lineCount / bestOurs,
                bestOurs, lineCount);
    if (bestBatches < std::numeric_limits<double>::max()) {
      std::printf("spool: %.0f lines per second read and applied 1000 at a time\n", lineCount / bestBatches);
    }
    if (bestReference < std::numeric_limits<double>::max()) {
      // Reference time over ours: 3 s against 1.5 s prints 2.00x, and above 1 the spool reader is
      // faster.
      std::printf("spool: %.2fx the speed of nlohmann-json doing the same\n", bestReference / bestOurs);
    }
    std::printf("spool: %.1fx the time of wc -l on the same file\n", bestOurs / fixture().wcSeconds);
  }
  return 0;
}
