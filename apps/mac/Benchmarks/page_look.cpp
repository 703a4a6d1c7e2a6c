// A page look (screenshot, accessibility tree, DOM snapshot and history made into elements)
// against Playwright's aria snapshot of the same page in the same chromium: a form above a table
// of 500 rows. Playwright runs in node (scripts/bench installs playwright-core); each snapshot's
// own time, as node measured it, is the reference's time.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "BenchSupport.hpp"
#include "VeskDrive/CDPPage.hpp"
#include "VeskDrive/OwnBrowser.hpp"

extern char** environ;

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

// The node process that holds Playwright's browser and page.
class Playwright {
 public:
  Playwright() {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    const std::string script = std::string(VESK_BENCHMARKS_DIR) + "/page_look_playwright.cjs";
    const std::string chromium = OwnBrowser::chromeBinary().value_or("chromium");
    std::vector<std::string> argv{"node", script, chromium, pageURL};
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    const int failed = ::posix_spawnp(&pid_, "node", &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    toNode_ = in[1];
    fromNode_ = ::fdopen(out[0], "r");
    if (failed != 0) pid_ = -1;
    first_ = line();
  }
  ~Playwright() {
    if (toNode_ >= 0) {
      [[maybe_unused]] const ssize_t n = ::write(toNode_, "quit\n", 5);
      ::close(toNode_);
    }
    if (fromNode_) std::fclose(fromNode_);
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }
  bool ready() const { return first_ == "ready"; }
  const std::string& why() const { return first_; }

  // One snapshot; the milliseconds it took.
  double snapshot() {
    if (::write(toNode_, "snap\n", 5) != 5) throw std::runtime_error("node went away");
    return std::stod(line());
  }

 private:
  std::string line() {
    char buffer[4096];
    if (!fromNode_ || !std::fgets(buffer, sizeof buffer, fromNode_)) return "node ended";
    std::string text = buffer;
    if (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
  }

  pid_t pid_ = -1;
  int toNode_ = -1;
  FILE* fromNode_ = nullptr;
  std::string first_;
};

void BM_PlaywrightAriaSnapshot(benchmark::State& state) {
  Playwright playwright;
  if (!playwright.ready()) {
    state.SkipWithError(("Playwright: " + playwright.why()).c_str());
    return;
  }
  for (auto _ : state) state.SetIterationTime(playwright.snapshot() / 1000);
}

BENCHMARK(BM_PageLookJPEG)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(30);
BENCHMARK(BM_PageLookPNG)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(30);
BENCHMARK(BM_PlaywrightAriaSnapshot)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(30);

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  vesk::bench::RatioReporter reporter;
  vesk::bench::runWithFixtures(&argc, argv, reporter, makeFixtures, fixtures);
  if (browser) {
    browser->quit();
    for (int i = 0; i < 500 && browser->pid() != 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  for (const char* ours : {"BM_PageLookJPEG", "BM_PageLookPNG"}) {
    const std::string name = std::string(ours) + "/iterations:30/real_time";
    if (auto r = reporter.ratio(name, "BM_PlaywrightAriaSnapshot/iterations:30/manual_time")) {
      std::printf("%s / Playwright ariaSnapshot: %.2f (below 1: ours is faster)\n", ours, *r);
    }
  }
  return 0;
}
