// A look of 600 elements (the most a look holds): its JSON built and encoded with its look id and
// text, against encoding the same document with RapidJSON's writer. Both sides compute the text
// and the look id with the model's own functions; RapidJSON is measured twice: building its
// document and writing it (the same steps as ours), and writing straight from the model (its
// fastest form, for reference). Prints our time over RapidJSON's (goal: within 1.5x).
#include <benchmark/benchmark.h>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <malloc.h>

#include <cstdio>
#include <random>
#include <string>

#include "BenchSupport.hpp"
#include "Base/JSONValue.hpp"
#include "VeskDrive/Screen.hpp"

namespace {

using vesk::Element;
using vesk::Screen;

// A page-like look: labels and values in several scripts, fractional frames, some options, one
// focused field.
Screen makeScreen() {
  // The fixed seed gives the same look on every run. Plain remainders are used instead of the
  // standard distributions, whose results differ between library implementations.
  std::mt19937 random(11);
  const char* words[] = {"Réserver", "maintenant", "Einkaufswagen", "Größe", "日本語", "テキスト", "поиск", "Войти",
                         "search", "results", "price", "€12,99", "naïve", "café", "😀", "Ελληνικά", "submit",
                         "https://shop.example.com/a/b", "and", "للبحث"};
  // Joins n words with single spaces, with none at either end; n = 0 would give an empty string.
  auto phrase = [&](int n) {
    std::string s;
    for (int i = 0; i < n; ++i) {
      if (i) s += ' ';
      s += words[random() % std::size(words)];
    }
    return s;
  };
  const char* roles[] = {"button", "link", "textbox", "combobox", "checkbox", "heading", "img", "listitem"};
  Screen screen{.image = std::nullopt, .imageType = "png", .width = 1280, .height = 800};
  screen.url = "https://shop.example.com/catalogue/items?page=3&sort=price";
  screen.title = "Catalogue — Größe & Preise";
  screen.tab = "c:1234";
  for (int i = 0; i < 600; ++i) {
    // Ids run from "n10000" to "n14193" (10000 + 599 * 7), so all have the same length. The
    // initializers are evaluated in the order written, which keeps the draws from the generator in
    // a fixed order. Frames have two decimals: x stays below 1280, y below 800, width below 600
    // and height below 60. Every seventh element, starting with the first, is disabled.
    Element e{.id = "n" + std::to_string(10000 + i * 7),
              .role = roles[random() % std::size(roles)],
              .label = phrase(1 + static_cast<int>(random() % 6)),
              .value = std::nullopt,
              .frame = {(random() % 128000) / 100.0, (random() % 80000) / 100.0, (random() % 60000) / 100.0,
                        (random() % 6000) / 100.0},
              .enabled = i % 7 != 0,
              .secure = false,
              .focused = i == 42,
              .options = std::nullopt,
              .checked = std::nullopt};
    // Optional parts are spread by index: 200 elements get a value, 60 get five options each and
    // 55 get a checked state. Element 0 has all three.
    if (i % 3 == 0) e.value = phrase(3);
    if (i % 10 == 0) {
      e.options.emplace();
      for (int k = 0; k < 5; ++k) e.options->push_back(phrase(2));
    }
    if (i % 11 == 0) e.checked = "false";
    screen.elements.push_back(std::move(e));
  }
  return screen;
}

// Built on the first call and then shared. main calls it before the benchmarks start, so making
// the look is never part of a measured time.
const Screen& screen() {
  static const Screen look = makeScreen();
  return look;
}

void LookVesk(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(screen().json().write());
}

using RapidDocument = rapidjson::Document;
using RapidValue = rapidjson::Value;

// Given an allocator, RapidJSON copies the bytes into the document. Passing the size saves a
// search for the terminating null.
RapidValue text(const std::string& s, RapidDocument::AllocatorType& a) {
  return RapidValue(s.data(), static_cast<rapidjson::SizeType>(s.size()), a);
}

// Members are added in the same order as in LookRapidJSONStreamed; a change to the fields here has
// to be made there too, or the two stop writing the same document. AddMember and PushBack move
// their value, so a RapidValue such as frame is null once it has been added.
RapidValue elementValue(const Element& e, RapidDocument::AllocatorType& a) {
  RapidValue o(rapidjson::kObjectType);
  o.AddMember("id", text(e.id, a), a);
  o.AddMember("role", text(e.role, a), a);
  o.AddMember("label", text(e.label, a), a);
  RapidValue frame(rapidjson::kArrayType);
  for (const double n : {e.frame.x, e.frame.y, e.frame.w, e.frame.h}) frame.PushBack(vesk::jsonCoordinate(n), a);
  o.AddMember("frame", frame, a);
  o.AddMember("enabled", e.enabled, a);
  o.AddMember("secure", e.secure, a);
  o.AddMember("focused", e.focused, a);
  if (e.value) o.AddMember("value", text(*e.value, a), a);
  // An empty list is left out, just like a missing one.
  if (e.options && !e.options->empty()) {
    RapidValue options(rapidjson::kArrayType);
    for (const auto& option : *e.options) options.PushBack(text(option, a), a);
    o.AddMember("options", options, a);
  }
  if (e.checked) o.AddMember("checked", text(*e.checked, a), a);
  return o;
}

void LookRapidJSON(benchmark::State& state) {
  const Screen& s = screen();
  for (auto _ : state) {
    // A new document for each iteration puts the allocation and release of its memory inside the
    // measured time.
    RapidDocument d(rapidjson::kObjectType);
    auto& a = d.GetAllocator();
    d.AddMember("width", static_cast<int64_t>(s.width), a);
    d.AddMember("height", static_cast<int64_t>(s.height), a);
    RapidValue elements(rapidjson::kArrayType);
    // Reserving the full count spares the array from growing step by step; the pool allocator
    // would keep the outgrown blocks until the document is destroyed.
    elements.Reserve(static_cast<rapidjson::SizeType>(s.elements.size()), a);
    for (const Element& e : s.elements) elements.PushBack(elementValue(e, a), a);
    d.AddMember("elements", elements, a);
    // The text and the look id are worked out inside the loop, so their cost counts on this side
    // as well. LookIDAndText shows how large that share is.
    d.AddMember("text", text(s.text(), a), a);
    d.AddMember("look", text(s.lookID(), a), a);
    if (s.url) d.AddMember("url", text(*s.url, a), a);
    if (s.title) d.AddMember("title", text(*s.title, a), a);
    if (s.tab) d.AddMember("tab", text(*s.tab, a), a);
    // A default RapidValue is JSON null, so the member is written as null instead of being left
    // out.
    d.AddMember("withheld", RapidValue(), a);
    // The pointer may be null when nothing has the focus, and then both focus members are null. In
    // this look element 42, "n10294", is the one marked as focused.
    const Element* focused = s.focused();
    d.AddMember("focused", focused ? text(focused->id, a) : RapidValue(), a);
    d.AddMember("focused_secure", focused ? RapidValue(focused->secure) : RapidValue(), a);
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    d.Accept(writer);
    // Copying the buffer into a string makes one copy of the finished output part of the measured
    // time.
    benchmark::DoNotOptimize(std::string(buffer.GetString(), buffer.GetSize()));
  }
}

template <class W>
void writeText(W& w, const std::string& s) {
  w.String(s.data(), static_cast<rapidjson::SizeType>(s.size()));
}

// No tree is built: each call appends to the buffer at once. The order of calls is therefore the
// order of the output, every Key must be followed by exactly one value, and each Start needs its
// End.
void LookRapidJSONStreamed(benchmark::State& state) {
  const Screen& s = screen();
  for (auto _ : state) {
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> w(buffer);
    w.StartObject();
    // The comma operator evaluates its left side first, so the key is sure to be written before
    // its value.
    w.Key("width"), w.Int64(s.width);
    w.Key("height"), w.Int64(s.height);
    w.Key("elements");
    w.StartArray();
    for (const Element& e : s.elements) {
      w.StartObject();
      w.Key("id"), writeText(w, e.id);
      w.Key("role"), writeText(w, e.role);
      w.Key("label"), writeText(w, e.label);
      w.Key("frame");
      w.StartArray();
      for (const double n : {e.frame.x, e.frame.y, e.frame.w, e.frame.h}) w.Double(vesk::jsonCoordinate(n));
      w.EndArray();
      w.Key("enabled"), w.Bool(e.enabled);
      w.Key("secure"), w.Bool(e.secure);
      w.Key("focused"), w.Bool(e.focused);
      if (e.value) w.Key("value"), writeText(w, *e.value);
      if (e.options && !e.options->empty()) {
        w.Key("options");
        w.StartArray();
        for (const auto& option : *e.options) writeText(w, option);
        w.EndArray();
      }
      if (e.checked) w.Key("checked"), writeText(w, *e.checked);
      w.EndObject();
    }
    w.EndArray();
    w.Key("text"), writeText(w, s.text());
    w.Key("look"), writeText(w, s.lookID());
    if (s.url) w.Key("url"), writeText(w, *s.url);
    if (s.title) w.Key("title"), writeText(w, *s.title);
    if (s.tab) w.Key("tab"), writeText(w, *s.tab);
    w.Key("withheld"), w.Null();
    const Element* focused = s.focused();
    // Both arms of the conditional need one type. writeText returns void while the writer's own
    // calls return bool, hence the casts.
    w.Key("focused"), focused ? writeText(w, focused->id) : static_cast<void>(w.Null());
    w.Key("focused_secure"), focused ? static_cast<void>(w.Bool(focused->secure)) : static_cast<void>(w.Null());
    w.EndObject();
    benchmark::DoNotOptimize(std::string(buffer.GetString(), buffer.GetSize()));
  }
}

// The two parts of ours that RapidJSON's side also runs, on their own.
void LookIDAndText(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(screen().lookID());
    benchmark::DoNotOptimize(screen().text());
  }
}

// These run without UseRealTime, so their names carry no suffix and main can look them up by the
// bare function name.
BENCHMARK(LookVesk)->Unit(benchmark::kMicrosecond);
BENCHMARK(LookRapidJSON)->Unit(benchmark::kMicrosecond);
BENCHMARK(LookRapidJSONStreamed)->Unit(benchmark::kMicrosecond);
BENCHMARK(LookIDAndText)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  // Freed memory stays with the allocator, as in a long-running agent whose heap has grown: else
  // glibc hands the top of the heap back after every look and both sides spend most of their
  // time in the kernel's page faults on the 130 KB output, not in their own code.
  mallopt(M_TRIM_THRESHOLD, 64 << 20);
  mallopt(M_MMAP_THRESHOLD, 64 << 20);
  benchmark::Initialize(&argc, argv);
  // Written once before measuring, to print the size of the document and to have the shared look
  // ready.
  const std::string document = screen().json().write();
  std::printf("look: %zu elements, %zu bytes of JSON\n", screen().elements.size(), document.size());
  // All the work is done in this thread, so CPU time covers it and leaves out the time other
  // processes take from the machine.
  vesk::bench::RatioReporter reporter(vesk::bench::RatioReporter::Measure::cpuTime);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  // The ratio is optional, and the line is printed only when the reporter has one to give.
  if (const auto ratio = reporter.ratio("LookVesk", "LookRapidJSON")) {
    std::printf("Look: %.2fx RapidJSON's time building and writing the same document (goal <= 1.5)\n", *ratio);
  }
  if (const auto ratio = reporter.ratio("LookVesk", "LookRapidJSONStreamed")) {
    std::printf("Look: %.2fx RapidJSON's time writing it straight from the model\n", *ratio);
  }
  return 0;
}
