// A page look (screenshot, accessibility tree, DOM snapshot and history made into elements)
// against Playwright's aria snapshot of the same page in the same chromium: a form above a table
// of 500 rows. Playwright runs in node (scripts/bench installs playwright-core); each snapshot's
// own time, as node measured it, is the reference's time.
#include <benchmark/benchmark.h>
#include <signal.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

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

std::string orderPage() {
  std::string html = R"(<!doctype html><html><head><meta charset="utf-8"><title>Orders</title></head><body>
<h1>Orders</h1>
<form><label>Search <input name="q" value="lamp"></label>
<label>Status <select name="s"><option>All</option><option selected>Open</option><option>Closed</option></select></label>
<label><input type="checkbox" name="mine" checked> Only mine</label>
<label>Password <input type="password" name="pw" value="secret"></label>
<button type="submit">Filter</button></form>
<table><thead><tr><th>Order</th><th>Customer</th><th>Item</th><th>Total</th><th>Action</th></tr></thead><tbody>
)";
  for (int i = 1; i <= 500; ++i) {
    const std::string n = std::to_string(i);
    html += "<tr><td>" + n + "</td><td>Customer " + n + "</td><td>Item number " + n + "</td><td>\u20AC " + n +
            ".50</td><td><a href=\"#o" + n + "\">Open " + n + "</a></td></tr>\n";
  }
  return html + "</tbody></table></body></html>";
}

void makeFixtures() {
  fixtures = bench::makeFixtureFolder("bench-page-look");
  std::ofstream(fixtures / "orders.html") << orderPage();
  pageURL = "file://" + (fixtures / "orders.html").string();
}

void openOurs() {
  if (page) return;
  browser = OwnBrowser::make(fixtures / "Chrome");
  page = browser->page(browser->open(pageURL));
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

void BM_PlaywrightAriaSnapshot(benchmark::State& state) {
  bench::timePlaywright(state, pageURL, "snap");
}

BENCHMARK(BM_PageLookJPEG)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(30);
BENCHMARK(BM_PageLookPNG)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(30);
BENCHMARK(BM_PlaywrightAriaSnapshot)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(30);

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  vesk::bench::RatioReporter reporter;
  vesk::bench::runWithFixtures(&argc, argv, reporter, makeFixtures, fixtures);
  if (browser) bench::quitBrowser(*browser);
  for (const char* ours : {"BM_PageLookJPEG", "BM_PageLookPNG"}) {
    const std::string name = std::string(ours) + "/iterations:30/real_time";
    if (auto r = reporter.ratio(name, "BM_PlaywrightAriaSnapshot/iterations:30/manual_time")) {
      std::printf("%s / Playwright ariaSnapshot: %.2f (below 1: ours is faster)\n", ours, *r);
    }
  }
  return 0;
}
