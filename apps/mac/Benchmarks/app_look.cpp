// An app look (Part 7.103) of a window of 1500 accessibility nodes on the in-memory desktop,
// against the floor: walking the same tree and reading the same attributes of the same nodes,
// with no node values, element map, password guard or JSON. Prints how many times the floor's
// time a look takes (goal: within 2x), and a look with the JSON the verb answers.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Defaults.hpp"
#include "Platform/Queues.hpp"
#include "TestSupport/MemoryDesktop.hpp"
#include "TestSupport/RecordingOverlay.hpp"
#include "VeskDrive/AppDriver/AppDriver.hpp"

namespace {

using namespace vesk;
using testing::MemoryDesktop;
using testing::MemoryElement;

// Builds one mail window in memory and times three operations on it: the driver's look, that look
// turned into JSON, and walk(), which only reads attributes. main builds the window before a
// benchmark starts, and the benchmarks share it through fixture(), so building it is in no
// measured time. Paired works out the ratios itself and leaves them in its counters;
// PairedReporter keeps those counters, and main prints them after the run. The counter names in
// Paired and in main must therefore stay the same.
constexpr int32_t pid = 4242;

// A mail-like window: a toolbar, a sidebar of folders, a message list of rows with cells, and a
// reading pane of paragraphs, 1500 nodes with the window, down to depth 6.
struct Fixture {
  std::shared_ptr<MemoryDesktop> desktop = std::make_shared<MemoryDesktop>();
  MemoryElement::Ref window = MemoryElement::make("AXWindow", "Inbox — 1,204 messages");
  std::shared_ptr<AppDriver> driver;
  // Starts at 1 for the window, which is made without add(). Later nodes are counted by add(), and
  // two loops of the constructor stop by this count.
  int nodes = 1;

  // Returns the new element, not the parent, so a call can be chained with action() or set(), or
  // serve as the parent of the next level.
  MemoryElement::Ref add(const MemoryElement::Ref& parent, std::string role, std::string title,
                         double x, double y, double w, double h) {
    auto e = parent->add(MemoryElement::make(std::move(role), std::move(title)));
    e->frame(x, y, w, h);
    ++nodes;
    return e;
  }

  Fixture() {
    desktop->captureAllowed = false;
    desktop->addApp({pid, "com.example.Mail", "Mail", platform::ActivationPolicy::regular});
    window->frame(0, 25, 1400, 900);
    auto toolbar = add(window, "AXToolbar", "", 0, 25, 1400, 50);
    const char* tools[] = {"Get Mail", "Compose", "Archive", "Delete", "Junk", "Reply", "Reply All", "Forward", "Flag"};
    double x = 10;
    for (const char* t : tools) {
      add(toolbar, "AXButton", t, x, 35, 60, 30)->action("AXPress");
      x += 70;
    }
    auto search = add(toolbar, "AXTextField", "", 1100, 35, 250, 30);
    search->set("AXPlaceholderValue", "Search").set("AXValue", "");

    auto sidebar = add(window, "AXScrollArea", "", 0, 75, 220, 850);
    auto outline = add(sidebar, "AXOutline", "Mailboxes", 0, 75, 220, 850);
    for (int i = 0; i < 30; ++i) {
      auto row = add(outline, "AXRow", "", 0, 75 + i * 24, 220, 24);
      auto cell = add(row, "AXCell", "", 0, 75 + i * 24, 220, 24);
      add(cell, "AXStaticText", "", 20, 78 + i * 24, 150, 18)->set("AXValue", "Folder " + std::to_string(i));
    }

    auto list = add(window, "AXScrollArea", "", 220, 75, 500, 850);
    auto table = add(list, "AXTable", "Messages", 220, 75, 500, 850);
    int row = 0;
    // Each row adds five nodes: row, cell, two texts and an image. From 106 nodes before the loop,
    // 239 rows bring the count to 1301, the first value not below 1300.
    while (nodes < 1300) {
      auto r = add(table, "AXRow", "", 220, 75 + row * 60, 500, 60);
      auto c = add(r, "AXCell", "", 220, 75 + row * 60, 500, 60);
      add(c, "AXStaticText", "", 230, 78 + row * 60, 300, 18)->set("AXValue", "Sender number " + std::to_string(row));
      add(c, "AXStaticText", "", 230, 96 + row * 60, 480, 18)
          ->set("AXValue", "Re: the plan for the week of the " + std::to_string(row) + "th, and what comes after");
      add(c, "AXImage", "", 690, 78 + row * 60, 16, 16);
      ++row;
    }

    auto pane = add(window, "AXScrollArea", "", 720, 75, 680, 850);
    auto body = add(pane, "AXGroup", "", 720, 75, 680, 850);
    // Single nodes fill the rest, so the total is exact: 1303 with the pane and its group, then
    // 197 paragraphs to 1500.
    for (int p = 0; nodes < 1500; ++p) {
      add(body, "AXStaticText", "", 730, 80 + p * 20, 660, 18)
          ->set("AXValue", "Paragraph " + std::to_string(p) + ": lorem ipsum dolor sit amet, consectetur adipiscing.");
    }
    desktop->addWindow(pid, window, 1);

    auto defaults = std::make_shared<platform::MemoryDefaultsStore>();
    driver = AppDriver::make({std::make_shared<DriveSettings>(defaults), desktop,
                              std::make_shared<testing::RecordingOverlayBackend>(), Clock::system()});
  }
};

Fixture& fixture() {
  // Made on the first call and never deleted, so its destructor does not run at exit.
  static Fixture* f = new Fixture;
  return *f;
}

// Reads what the tree reader reads of every node, and nothing more.
size_t walk(const platform::AXElementRef& element, int& budget, int depth) {
  // One count serves the whole walk: it is passed by reference and lowered once per node, so a
  // large subtree leaves less for the siblings after it.
  --budget;
  size_t touched = 0;
  // Keeps the compiler from dropping a read whose result is unused, counts the read when it
  // succeeded, and hands the value back. AXChildren is read without it and so is not counted.
  auto touch = [&](platform::AXResult<platform::AXValue>&& r) {
    benchmark::DoNotOptimize(r);
    touched += r.ok();
    return std::move(r);
  };
  touch(element->attribute("AXRole"));
  auto subrole = touch(element->attribute("AXSubrole"));
  // The names are tried in order until one gives a non-empty string; a failed read or an empty
  // string moves on to the next.
  for (const char* name : AXNode::namingAttributes) {
    auto r = touch(element->attribute(name));
    if (r.ok()) {
      if (auto* s = std::get_if<std::string>(&*r.value); s && !s->empty()) break;
    }
  }
  touch(element->attribute("AXValue"));
  touch(element->attribute("AXEnabled"));
  touch(element->attribute("AXFocused"));
  // A node at depth 40 is read but its children are not. With the budget at 0 the child list is
  // not even fetched: a walk started with a budget of 1 reads the root alone.
  if (depth < 40 && budget >= 1) {
    auto children = element->attribute("AXChildren");
    if (children.ok()) {
      if (auto* list = std::get_if<std::vector<platform::AXElementRef>>(&*children.value)) {
        for (auto& child : *list) {
          if (budget <= 0) break;
          touched += walk(child, budget, depth + 1);
        }
      }
    }
  }
  touch(element->attribute("AXPosition"));
  touch(element->attribute("AXSize"));
  return touched;
}

// The screen and the JSON are freed at the end of each iteration, so freeing them is part of the
// measured time. The element count is that of the last look.
void Look_Ours(benchmark::State& state) {
  Fixture& f = fixture();
  size_t elements = 0;
  for (auto _ : state) {
    Screen screen = f.driver->look("Mail");
    JSONValue json = screen.json();
    benchmark::DoNotOptimize(json);
    elements = screen.elements.size();
  }
  state.counters["elements"] = static_cast<double>(elements);
}

void Look_NoJSON(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    Screen screen = f.driver->look("Mail");
    benchmark::DoNotOptimize(screen);
  }
}

void Walk_Floor(benchmark::State& state) {
  Fixture& f = fixture();
  platform::AXElementRef window = f.window;
  for (auto _ : state) {
    // walk() uses the budget up, so each iteration needs a fresh one; a budget carried over would
    // shorten the later walks.
    int budget = AppDriver::treeBudget;
    benchmark::DoNotOptimize(walk(window, budget, 0));
  }
}

// Look, look with JSON and the floor taken in turn, so that all three meet the same load; the
// ratios are medians over the rounds (kept in the counters).
void Paired(benchmark::State& state) {
  Fixture& f = fixture();
  platform::AXElementRef window = f.window;
  std::vector<double> look, json;
  using Clock = std::chrono::steady_clock;
  for (auto _ : state) {
    // Each clock reading ends one step and starts the next. A round with 2 ms for the walk, 3 ms
    // for the look and 5 ms for the look with JSON gives the ratios 1.5 and 2.5.
    const auto t0 = Clock::now();
    int budget = AppDriver::treeBudget;
    benchmark::DoNotOptimize(walk(window, budget, 0));
    const auto t1 = Clock::now();
    Screen a = f.driver->look("Mail");
    benchmark::DoNotOptimize(a);
    const auto t2 = Clock::now();
    // A second full look instead of reusing `a`, so that json_x covers the look and its JSON
    // together. Both screens live past t3, so freeing them is in neither ratio.
    Screen b = f.driver->look("Mail");
    JSONValue j = b.json();
    benchmark::DoNotOptimize(j);
    const auto t3 = Clock::now();
    const double floor = std::chrono::duration<double>(t1 - t0).count();
    look.push_back(std::chrono::duration<double>(t2 - t1).count() / floor);
    json.push_back(std::chrono::duration<double>(t3 - t2).count() / floor);
  }
  // nth_element puts only the middle value in its place and reorders the rest. With 300 rounds
  // that is index 150, the upper of the two middle values. The vector must not be empty.
  auto median = [](std::vector<double>& v) {
    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
    return v[v.size() / 2];
  };
  state.counters["look_x"] = median(look);
  state.counters["json_x"] = median(json);
}
BENCHMARK(Paired)->Unit(benchmark::kMicrosecond)->UseRealTime()->Iterations(300);

// Nine runs each, for the times themselves (medians; a busy machine makes single runs vary).
BENCHMARK(Look_Ours)->Unit(benchmark::kMicrosecond)->UseRealTime()->Repetitions(9)->ReportAggregatesOnly(true);
BENCHMARK(Look_NoJSON)->Unit(benchmark::kMicrosecond)->UseRealTime()->Repetitions(9)->ReportAggregatesOnly(true);
BENCHMARK(Walk_Floor)->Unit(benchmark::kMicrosecond)->UseRealTime()->Repetitions(9)->ReportAggregatesOnly(true);

// Keeps the counters of the paired rounds.
class PairedReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    // The function name comes without the suffixes for iterations and real time, so changing those
    // in the registration does not break this match.
    for (const Run& run : runs)
      if (run.run_name.function_name == "Paired") counters_ = run.counters;
  }
  // Gives nothing when Paired did not run, for example because a filter on the command line left
  // it out; main then prints no line for it.
  std::optional<double> counter(const std::string& name) const {
    auto it = counters_.find(name);
    if (it == counters_.end()) return std::nullopt;
    return it->second.value;
  }

 private:
  benchmark::UserCounters counters_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  std::printf("window of %d accessibility nodes\n", fixture().nodes);
  PairedReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  if (auto r = reporter.counter("look_x"))
    std::printf("look: %.2fx the time of the bare walk (goal: within 2x)\n", *r);
  if (auto r = reporter.counter("json_x"))
    std::printf("look and its JSON: %.2fx the time of the bare walk\n", *r);
  benchmark::Shutdown();
  return 0;
}
