// Journal speed: appending one run, and reading a file of 100,000 entries (all entries, and the
// answers the ask runner reloads at start). Reading is compared with `wc -l` on the same file,
// the floor for any reader that must look at every line, and with reading the file and parsing
// each line with RapidJSON, the floor for any reader that must understand every line.
#include <benchmark/benchmark.h>
#include <rapidjson/document.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "BenchSupport.hpp"
#include "Platform/Paths.hpp"
#include "VeskReach/Verbs/Journal.hpp"

namespace {

using namespace vesk;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int entryCount = 100'000;
const WallTime start = WallTime(std::chrono::seconds(1'772'355'907));

struct Fixture {
  fs::path folder;
  fs::path bigFile;
  double wcSeconds = 0;  // one `wc -l` of the big file, best of several

  Fixture() {
    folder = bench::makeFixtureFolder("vesk-bench");
    bigFile = folder / "journal.jsonl";
    writeBigFile();
    wcSeconds = timeWc();
  }
  ~Fixture() {
    std::error_code ec;
    fs::remove_all(folder, ec);
  }

  // Runs like the agent's: most with an ask id and a small answer, some undoable, a few undone.
  void writeBigFile() const {
    std::ofstream out(bigFile, std::ios::binary);
    for (int i = 0; i < entryCount; ++i) {
      std::string n = std::to_string(i);
      std::optional<UndoAction> undo;
      if (i % 3 == 0) undo = UndoAction::filesMove("/Users/me/Documents/new/" + n + ".txt",
                                                   "/Users/me/Documents/old/" + n + ".txt");
      JournalEntry entry("j_" + std::string(8 - std::min<size_t>(8, n.size()), '0') + n,
                         start + std::chrono::seconds(i), "ask-" + n, "files.move",
                         "Moved \u201C" + n + ".txt\u201D to new", undo);
      entry.answer = Done("ask-" + n, JSONValue::object({{"id", "/Users/me/Documents/new/" + n + ".txt"},
                                                         {"size", i * 17}}));
      out << JSONValue::object({{"k", "entry"}, {"entry", entry.toJSON()}}).write() << '\n';
      if (i % 50 == 0) {
        out << JSONValue::object({{"k", "undone"}, {"id", entry.id}, {"at", Wire::iso(entry.at)}}).write()
            << '\n';
      }
    }
  }

  double timeWc() const {
    return bench::bestSeconds("wc -l < '" + bigFile.string() + "' > /dev/null", 5);
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

// Runs `body` per iteration and reports its time against one `wc -l` of the file.
template <class F>
void againstWc(benchmark::State& state, F body) {
  auto& f = fixture();
  double total = 0;
  for (auto _ : state) {
    auto t = Clock::now();
    benchmark::DoNotOptimize(body(f));
    total += std::chrono::duration<double>(Clock::now() - t).count();
  }
  state.counters["wc_l_ms"] = f.wcSeconds * 1e3;
  state.counters["x_wc_l"] = total / static_cast<double>(state.iterations()) / f.wcSeconds;
  state.SetItemsProcessed(state.iterations() * entryCount);
}

void BM_Entries(benchmark::State& state) {
  againstWc(state, [](Fixture& f) { return Journal(f.bigFile).entries().size(); });
}
BENCHMARK(BM_Entries)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RecentAnswers(benchmark::State& state) {
  againstWc(state, [](Fixture& f) { return Journal(f.bigFile).recentAnswers(500).size(); });
}
BENCHMARK(BM_RecentAnswers)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_WcL(benchmark::State& state) {
  againstWc(state, [](Fixture& f) {
    std::string command = "wc -l < '" + f.bigFile.string() + "' > /dev/null";
    return std::system(command.c_str());
  });
}
BENCHMARK(BM_WcL)->Unit(benchmark::kMillisecond)->UseRealTime();

// Reads the file and parses every line into a RapidJSON document, validating its UTF-8 as our
// reader does. The document's memory is reused from line to line, as RapidJSON is used at its
// fastest.
void BM_RapidJSONLines(benchmark::State& state) {
  using Document = rapidjson::GenericDocument<rapidjson::UTF8<>, rapidjson::MemoryPoolAllocator<>,
                                              rapidjson::MemoryPoolAllocator<>>;
  againstWc(state, [](Fixture& f) {
    std::error_code ec;
    const std::string content = paths::readFile(f.bigFile, ec).value_or(std::string());
    std::string_view rest = content;
    size_t members = 0;
    static char valueBuffer[1 << 16];
    static char parseBuffer[1 << 14];
    rapidjson::MemoryPoolAllocator<> values(valueBuffer, sizeof valueBuffer);
    rapidjson::MemoryPoolAllocator<> parsing(parseBuffer, sizeof parseBuffer);
    while (!rest.empty()) {
      const size_t end = std::min(rest.find('\n'), rest.size());
      {
        Document document(&values, sizeof parseBuffer, &parsing);
        document.Parse<rapidjson::kParseValidateEncodingFlag>(rest.data(), end);
        if (!document.HasParseError() && document.IsObject()) members += document.MemberCount();
      }
      values.Clear();
      parsing.Clear();
      rest.remove_prefix(std::min(end + 1, rest.size()));
    }
    return members;
  });
}
BENCHMARK(BM_RapidJSONLines)->Unit(benchmark::kMillisecond)->UseRealTime();

// One run recorded into a journal that already holds `state.range(0)` entries; the journal has
// learnt the file's ids before timing starts, as it has in a running agent.
void BM_Append(benchmark::State& state) {
  auto& f = fixture();
  fs::path file = f.folder / ("append-" + std::to_string(state.range(0)) + ".jsonl");
  if (state.range(0) > 0) fs::copy_file(f.bigFile, file, fs::copy_options::overwrite_existing);
  Journal journal(file);
  const auto answer = Done("ask", JSONValue::object({{"id", "/Users/me/Documents/a.txt"}}));
  journal.record("warm", "files.move", true, "Moved", std::nullopt, answer, start);
  for (auto _ : state) {
    benchmark::DoNotOptimize(journal.record("ask", "files.move", true, "Moved \u201Ca.txt\u201D",
                                            UndoAction::filesMove("/b", "/a"), answer, start));
  }
  fs::remove(file);
}
BENCHMARK(BM_Append)->Arg(0)->Arg(entryCount)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The first append after start, which reads the whole file once to learn the ids in it.
void BM_FirstAppend(benchmark::State& state) {
  auto& f = fixture();
  fs::path file = f.folder / "first.jsonl";
  fs::copy_file(f.bigFile, file, fs::copy_options::overwrite_existing);
  for (auto _ : state) {
    Journal journal(file);
    benchmark::DoNotOptimize(journal.record("ask", "files.move", true, "Moved", std::nullopt,
                                            std::nullopt, start));
  }
  fs::remove(file);
}
BENCHMARK(BM_FirstAppend)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  vesk::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto ratio = [&](const char* ours, const char* label) {
    if (auto r = reporter.ratio(ours, "BM_RapidJSONLines/real_time"))
      std::printf("%s: %.2fx the time of RapidJSON parsing every line (goal: at most 3x)\n", label, *r);
  };
  ratio("BM_Entries/real_time", "journal entries() of 100,000 entries");
  ratio("BM_RecentAnswers/real_time", "journal recentAnswers(500) of 100,000 entries");
  benchmark::Shutdown();
  return 0;
}
