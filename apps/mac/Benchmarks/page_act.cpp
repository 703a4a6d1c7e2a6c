// A press on a quiet page, with the wait for the page to settle and the fresh look that answers
// it, against Playwright's click() followed by its aria snapshot of the same page in the same
// chromium. The page holds a short article, a list of 50 items and a button that counts its
// presses in a paragraph beside it. Playwright runs in node (scripts/bench installs
// playwright-core); each press's own time, as node measured it, is the reference's time.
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

std::string quietPage() {
  std::string html = R"html(<!doctype html><html><head><meta charset="utf-8"><title>Quiet</title></head><body>
<h1>Release notes</h1>
<p>Nothing on this page moves by itself: no timers, no animations, no requests.</p>
<p><button id="go" onclick="count.textContent = 'Pressed ' + (++window.n)">Go</button>
<span id="count">Pressed 0</span></p>
<script>window.n = 0;</script>
<ul>
)html";
  for (int i = 1; i <= 50; ++i) html += "<li>Change number " + std::to_string(i) + "</li>\n";
  return html + "</ul></body></html>";
}

void makeFixtures() {
  fixtures = bench::makeFixtureFolder("bench-page-act");
  std::ofstream(fixtures / "quiet.html") << quietPage();
  pageURL = "file://" + (fixtures / "quiet.html").string();
}

// The button's element in a look, or none.
std::optional<Target> goButton(const Screen& look) {
  for (const Element& e : look.elements) {
    if (e.label == "Go") return Target{Target::Id{e.id}};
  }
  return std::nullopt;
}

void BM_PagePress(benchmark::State& state) {
  if (!page) {
    browser = OwnBrowser::make(fixtures / "Chrome");
    page = browser->page(browser->open(pageURL));
  }
  std::optional<Target> go;
  for (int i = 0; i < 200 && !go; ++i) {
    go = goButton(page->look(false));
    if (!go) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (!go) {
    state.SkipWithError("the page never showed its button");
    return;
  }
  std::string effect;
  for (auto _ : state) effect = page->act(go, Action{Action::Press{}}).effect.value_or("");
  if (effect != "changed") state.SkipWithError(("a press did not change the page: " + effect).c_str());
}

void BM_PlaywrightClickAndSnapshot(benchmark::State& state) {
  bench::timePlaywright(state, pageURL, "press Go");
}

BENCHMARK(BM_PagePress)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);
BENCHMARK(BM_PlaywrightClickAndSnapshot)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(20);

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  vesk::bench::RatioReporter reporter;
  vesk::bench::runWithFixtures(&argc, argv, reporter, makeFixtures, fixtures);
  if (browser) bench::quitBrowser(*browser);
  if (auto r = reporter.ratio("BM_PagePress/iterations:20/real_time",
                              "BM_PlaywrightClickAndSnapshot/iterations:20/manual_time")) {
    std::printf("press with settle and look / Playwright click and ariaSnapshot: %.2f (below 1: ours is faster)\n",
                *r);
  }
  return 0;
}
