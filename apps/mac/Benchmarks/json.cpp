// Reading and writing a 1 MiB document shaped like a page look, against nlohmann-json and
// RapidJSON. Prints how many times faster than nlohmann-json we are, and how many times
// RapidJSON's time we take.
#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <cstdio>
#include <map>
#include <random>
#include <string>

#include "BenchSupport.hpp"
#include "Base/JSONValue.hpp"

namespace {

// A look: page facts, a base64 screenshot, a few thousand elements with frames, labels and
// values in several scripts, and the page's text.
std::string makeLook() {
  // The fixed seed and the plain `%` draws give the same document on every run, since the standard
  // fixes this generator's sequence. Adding, dropping or reordering a draw changes everything
  // generated after it, so times from before and after such a change are not comparable.
  std::mt19937 random(7);
  const char* words[] = {"Réserver", "maintenant", "Einkaufswagen", "Größe", "日本語", "テキスト", "поиск",
                         "Войти", "search", "results", "price", "€12,99", "naïve", "café", "😀", "Ελληνικά",
                         "submit", "the", "and", "للبحث"};
  // Joins n words with single spaces and none at the end; n = 0 would give an empty string.
  auto phrase = [&](int n) {
    std::string s;
    for (int i = 0; i < n; ++i) {
      if (i) s += ' ';
      s += words[random() % std::size(words)];
    }
    return s;
  };
  const char* roles[] = {"button", "link", "textbox", "combobox", "checkbox", "heading", "img", "listitem"};
  vesk::JSONArray elements;
  for (int i = 0; i < 2800; ++i) {
    vesk::JSONArray options;
    // One element in ten gets five options; the rest carry an empty array.
    if (i % 10 == 0) {
      for (int k = 0; k < 5; ++k) options.emplace_back(phrase(2));
    }
    // Positions stay inside the 1280 by 800 page given below: `random() % 128000 / 100.0` runs
    // from 0 to 1279.99. They are doubles while sizes are integers, so both kinds of number get
    // read and written. Two values in three are null.
    elements.push_back(vesk::JSONValue::object({
        {"id", "n" + std::to_string(10000 + i * 7)},
        {"role", roles[random() % std::size(roles)]},
        {"label", phrase(1 + static_cast<int>(random() % 8))},
        {"value", i % 3 == 0 ? vesk::JSONValue(phrase(3)) : vesk::JSONValue()},
        {"frame", vesk::JSONValue::object({{"x", (random() % 128000) / 100.0},
                                           {"y", (random() % 80000) / 100.0},
                                           {"w", static_cast<int>(random() % 600)},
                                           {"h", static_cast<int>(random() % 60)}})},
        {"enabled", i % 7 != 0},
        {"focused", i == 42},
        {"options", vesk::JSONValue(std::move(options))},
    }));
  }
  std::string screenshot;
  const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  // 307,200 characters that need no JSON escaping, in one long string.
  for (int i = 0; i < 300 * 1024; ++i) screenshot += alphabet[random() % 64];
  // Stops at the first sentence that reaches 122,880 bytes, so the text may run slightly over. The
  // newlines have to be escaped in the JSON.
  std::string text;
  while (text.size() < 120 * 1024) text += phrase(12) + ".\n";
  const vesk::JSONValue look = vesk::JSONValue::object({
      {"url", "https://shop.example.com/catalogue/items?page=3&sort=price"},
      {"title", "Catalogue — Größe & Preise"},
      {"width", 1280},
      {"height", 800},
      {"scale", 1.5},
      {"screenshot", screenshot},
      {"elements", vesk::JSONValue(std::move(elements))},
      {"text", text},
  });
  return look.write();
}

// Built on the first call and kept until exit, so the parsers all read the same bytes.
const std::string& look() {
  static const std::string text = makeLook();
  return text;
}

// Call after the timing loop, when the iteration count is final. Writers are also credited with
// the input's size, whatever length they produce.
void setBytes(benchmark::State& state) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * look().size()));
}

void ParseVesk(benchmark::State& state) {
  // The parsed value is a temporary, so freeing it is part of the time.
  for (auto _ : state) benchmark::DoNotOptimize(vesk::JSONValue::parse(look()));
  setBytes(state);
}

void ParseNlohmann(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(nlohmann::json::parse(look()));
  setBytes(state);
}

void ParseRapidJSON(benchmark::State& state) {
  for (auto _ : state) {
    // Declared inside the loop so that allocating and freeing are timed, as for the other two
    // parsers.
    rapidjson::Document document;
    // RapidJSON does not check UTF-8 unless this flag asks it to.
    document.Parse<rapidjson::kParseValidateEncodingFlag>(look().data(), look().size());
    benchmark::DoNotOptimize(document);
  }
  setBytes(state);
}

void WriteVesk(benchmark::State& state) {
  // Parsed once before the loop, so only writing is timed.
  const vesk::JSONValue value = vesk::JSONValue::parse(look());
  for (auto _ : state) benchmark::DoNotOptimize(value.write());
  setBytes(state);
}

void WriteNlohmann(benchmark::State& state) {
  const nlohmann::json value = nlohmann::json::parse(look());
  for (auto _ : state) benchmark::DoNotOptimize(value.dump());
  setBytes(state);
}

void WriteRapidJSON(benchmark::State& state) {
  rapidjson::Document document;
  document.Parse(look().data(), look().size());
  for (auto _ : state) {
    // A new buffer per iteration makes its growth count, as it does for writers that return a new
    // string.
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    document.Accept(writer);
    benchmark::DoNotOptimize(buffer.GetString());
  }
  setBytes(state);
}

// `main` looks these up by bare function name; options that add a suffix, such as `UseRealTime`,
// would break the match.
BENCHMARK(ParseVesk)->Unit(benchmark::kMillisecond);
BENCHMARK(ParseNlohmann)->Unit(benchmark::kMillisecond);
BENCHMARK(ParseRapidJSON)->Unit(benchmark::kMillisecond);
BENCHMARK(WriteVesk)->Unit(benchmark::kMillisecond);
BENCHMARK(WriteNlohmann)->Unit(benchmark::kMillisecond);
BENCHMARK(WriteRapidJSON)->Unit(benchmark::kMillisecond);

// The console report, plus each run's time kept by name for the ratios.

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // This call also builds the document, keeping that work out of the first benchmark's time.
  std::printf("document: %zu bytes\n", look().size());
  vesk::bench::RatioReporter reporter(vesk::bench::RatioReporter::Measure::cpuTime);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  for (const char* step : {"Parse", "Write"}) {
    const std::string s = step;
    // The operands swap between the two ratios: 30 ms for nlohmann-json against our 10 ms prints
    // 3.00x faster, while our 10 ms against RapidJSON's 5 ms prints 2.00x its time.
    const auto nlohmann = reporter.ratio(s + "Nlohmann", s + "Vesk");
    const auto rapid = reporter.ratio(s + "Vesk", s + "RapidJSON");
    // A step lacking either ratio is skipped, for instance when a filter left out one of its runs.
    if (!nlohmann || !rapid) continue;
    std::printf("%s: %.2fx faster than nlohmann-json (goal >= 3), %.2fx RapidJSON's time (goal <= 2)\n", step,
                *nlohmann, *rapid);
  }
  return 0;
}
