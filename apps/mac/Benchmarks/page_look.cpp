// A page look (screenshot, accessibility tree, DOM snapshot and history made into elements)
// against what a person would write with Playwright for the same: its aria snapshot of the page
// and then a JPEG screenshot of the viewport, on the same page in the same chromium (a form above
// a table of 500 rows). The aria snapshot alone is measured too. Our look and the tree alone are
// measured on a table of 3,000 rows as well. Playwright runs in node
// (scripts/bench installs playwright-core); each command's own time, as node measured it, is the
// reference's time. The accessibility tree alone, the one call of the look that cannot be left out
// and that no other call may stand in for, is measured as well: the floor of any look made of the
// DevTools calls a page may send.
#include <benchmark/benchmark.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "BenchSupport.hpp"
#include "BrowserBench.hpp"
#include "VeskDrive/Browser/CDPPage.hpp"
#include "VeskDrive/Browser/OwnBrowser.hpp"

namespace {

using namespace vesk;
namespace fs = std::filesystem;

fs::path fixtures;
std::string pageURL;
std::shared_ptr<OwnBrowser> browser;
std::shared_ptr<CDPPage> page;
std::string tab;

std::string orderPage(int rows) {
  std::string html = R"(<!doctype html><html><head><meta charset="utf-8"><title>Orders</title></head><body>
<h1>Orders</h1>
<form><label>Search <input name="q" value="lamp"></label>
<label>Status <select name="s"><option>All</option><option selected>Open</option><option>Closed</option></select></label>
<label><input type="checkbox" name="mine" checked> Only mine</label>
<label>Password <input type="password" name="pw" value="secret"></label>
<button type="submit">Filter</button></form>
<table><thead><tr><th>Order</th><th>Customer</th><th>Item</th><th>Total</th><th>Action</th></tr></thead><tbody>
)";
  for (int i = 1; i <= rows; ++i) {
    const std::string n = std::to_string(i);
    html += "<tr><td>" + n + "</td><td>Customer " + n + "</td><td>Item number " + n + "</td><td>\u20AC " + n +
            ".50</td><td><a href=\"#o" + n + "\">Open " + n + "</a></td></tr>\n";
  }
  return html + "</tbody></table></body></html>";
}

void makeFixtures() {
  fixtures = bench::makeFixtureFolder("bench-page-look");
  std::ofstream(fixtures / "orders.html") << orderPage(500);
  pageURL = "file://" + (fixtures / "orders.html").string();
  std::ofstream(fixtures / "long-orders.html") << orderPage(3000);
}

void openOurs() {
  if (page) return;
  browser = OwnBrowser::make(fixtures / "Chrome");
  tab = browser->open(pageURL);
  page = browser->page(tab);
  for (int i = 0; i < 200 && page->look(false).elements.size() < 100; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

void BM_PageLookJPEG(benchmark::State& state) {
  openOurs();
  size_t elements = 0;
  for (auto _ : state) elements = page->look(false).elements.size();
  state.counters["elements"] = static_cast<double>(elements);
}

void BM_PageLookPNG(benchmark::State& state) {
  openOurs();
  for (auto _ : state) benchmark::DoNotOptimize(page->look(true));
}

// "Accessibility.getFullAXTree" on a session of its own to the tab, answer read and parsed.
void treeAlone(benchmark::State& state, const std::string& target) {
  const JSONValue attached =
      browser->call("Target.attachToTarget", JSONValue::object({{"targetId", target}, {"flatten", true}}));
  const std::string* session = attached["sessionId"] ? attached["sessionId"]->asString() : nullptr;
  if (!session) {
    state.SkipWithError("no session");
    return;
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(browser->call("Accessibility.getFullAXTree", JSONValue::object(), *session));
  }
}

void BM_AccessibilityTreeAlone(benchmark::State& state) {
  openOurs();
  treeAlone(state, tab);
}

// The long table in a tab of its own: its look, and its accessibility tree alone.
std::shared_ptr<CDPPage> longPage;
std::string longTab;

void openLong() {
  openOurs();
  if (longPage) return;
  longTab = browser->open("file://" + (fixtures / "long-orders.html").string());
  longPage = browser->page(longTab);
  for (int i = 0; i < 200 && longPage->look(false).elements.size() < 100; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

void BM_LongTableLookJPEG(benchmark::State& state) {
  openLong();
  for (auto _ : state) benchmark::DoNotOptimize(longPage->look(false));
}

void BM_LongTableTreeAlone(benchmark::State& state) {
  openLong();
  treeAlone(state, longTab);
}

void BM_PlaywrightAriaSnapshot(benchmark::State& state) {
  bench::timePlaywright(state, pageURL, "snap");
}

void BM_PlaywrightSnapshotAndScreenshot(benchmark::State& state) {
  bench::timePlaywright(state, pageURL, "look");
}

// Our JPEG look and Playwright's, taken in turn on the same page, so that the changing load of a
// busy machine falls on both alike: on such a machine this ratio is the one to read.
std::optional<double> inTurnRatio;

void BM_PageLookJPEGInTurnWithPlaywright(benchmark::State& state) {
  openOurs();
  bench::NodeReference playwright("playwright_reference.cjs",
                                  {OwnBrowser::chromeBinary().value_or("chromium"), pageURL});
  if (!playwright.ready()) {
    state.SkipWithError(("Playwright: " + playwright.why()).c_str());
    return;
  }
  double ours = 0, theirs = 0;
  for (auto _ : state) {
    const auto begin = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(page->look(false));
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    ours += took;
    theirs += playwright.time("look") / 1000;
    state.SetIterationTime(took);
  }
  state.counters["playwright_ms"] = theirs * 1000 / static_cast<double>(state.iterations());
  if (theirs > 0) inTurnRatio = ours / theirs;
}

BENCHMARK(BM_PageLookJPEG)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(30);
BENCHMARK(BM_PageLookPNG)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(30);
BENCHMARK(BM_AccessibilityTreeAlone)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(30);
BENCHMARK(BM_LongTableLookJPEG)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);
BENCHMARK(BM_LongTableTreeAlone)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);
BENCHMARK(BM_PlaywrightAriaSnapshot)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(30);
BENCHMARK(BM_PlaywrightSnapshotAndScreenshot)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(30);
BENCHMARK(BM_PageLookJPEGInTurnWithPlaywright)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(30);

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  vesk::bench::RatioReporter reporter;
  vesk::bench::runWithFixtures(&argc, argv, reporter, makeFixtures, fixtures);
  if (browser) bench::quitBrowser(*browser);
  const std::pair<const char*, const char*> references[] = {
      {"BM_PlaywrightSnapshotAndScreenshot", "Playwright ariaSnapshot + JPEG screenshot"},
      {"BM_PlaywrightAriaSnapshot", "Playwright ariaSnapshot alone"},
  };
  if (inTurnRatio) {
    std::printf("BM_PageLookJPEG / Playwright ariaSnapshot + JPEG screenshot, taken in turn: %.2f (below 1: ours is "
                "faster)\n",
                *inTurnRatio);
  }
  const std::pair<const char*, const char*> floors[] = {
      {"BM_PageLookJPEG/iterations:30/real_time", "BM_AccessibilityTreeAlone/iterations:30/real_time"},
      {"BM_LongTableLookJPEG/iterations:10/real_time", "BM_LongTableTreeAlone/iterations:10/real_time"},
  };
  for (const auto& [ours, floor] : floors) {
    if (auto r = reporter.ratio(ours, floor)) std::printf("%s / %s: %.2f\n", ours, floor, *r);
  }
  for (const auto& [reference, what] : references) {
    for (const char* ours : {"BM_PageLookJPEG", "BM_PageLookPNG", "BM_AccessibilityTreeAlone"}) {
      const std::string name = std::string(ours) + "/iterations:30/real_time";
      if (auto r = reporter.ratio(name, std::string(reference) + "/iterations:30/manual_time")) {
        std::printf("%s / %s: %.2f (below 1: ours is faster)\n", ours, what, *r);
      }
    }
  }
  return 0;
}
