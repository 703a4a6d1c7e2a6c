// A page look in the user's Chrome through the bridge (the socket, the real host program, the test
// extension and its debugger in between) against the same look on the private browser over its
// DevTools pipe, the floor: a form above a table of 500 rows served from 127.0.0.1. Both
// browsers are headless chromium.
#include <benchmark/benchmark.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "BenchSupport.hpp"
#include "TestSupport/PageServer.hpp"
#include "TestSupport/TempHome.hpp"
#include "VeskDrive/Browser/CDPPage.hpp"
#include "VeskDrive/Browser/ChromeBridge.hpp"
#include "VeskDrive/Browser/OwnBrowser.hpp"
#include "VeskDriveTests/UsersChrome.hpp"

namespace {

using namespace vesk;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Serves one generated page to two browsers and times the same look call on each. Whichever
// benchmark runs first makes the shared Setup through ready(), before its timed loop, so starting
// browsers and loading pages is not measured. Both benchmarks then use the page handles kept
// there. main ends the browsers through end(), also when a benchmark throws, and reads the ratio
// from the reporter, which holds the times on its own.
std::string orderPage() {
  std::string body = R"(<h1>Orders</h1>
<form><label>Search <input name="q" value="lamp"></label>
<label>Status <select name="s"><option>All</option><option selected>Open</option><option>Closed</option></select></label>
<label><input type="checkbox" name="mine" checked> Only mine</label>
<button type="submit">Filter</button></form>
<table><thead><tr><th>Order</th><th>Customer</th><th>Item</th><th>Total</th><th>Action</th></tr></thead><tbody>
)";
  for (int i = 1; i <= 500; ++i) {
    const std::string n = std::to_string(i);
    body += "<tr><td>" + n + "</td><td>Customer " + n + "</td><td>Item number " + n + "</td><td>" + n +
            ".50</td><td><a href=\"#o" + n + "\">Open " + n + "</a></td></tr>\n";
  }
  return body + "</tbody></table>";
}

// Everything both benchmarks look through, made on first use and ended in main.
struct Setup {
  // Members are destroyed in reverse order, so the page handles go before the browsers, and the
  // home folder, which holds both browsers' folders, goes last.
  testing::TempHome home;
  testing::PageServer pages;
  std::shared_ptr<ChromeBridge> bridge;
  std::optional<testing::UsersChrome> chrome;
  std::shared_ptr<CDPPage> bridged;
  std::shared_ptr<OwnBrowser> own;
  std::shared_ptr<CDPPage> piped;
};
std::unique_ptr<Setup> setup;

// Looks until the page shows its table, for at most 20 s.
void waitForTable(CDPPage& page) {
  // The form has only a few controls while each table row has a link, so 100 elements mean that
  // the table has arrived. When time runs out this returns without an error.
  const auto end = std::chrono::steady_clock::now() + 20s;
  while (page.look(false).elements.size() < 100 && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(50ms);
  }
}

Setup& ready() {
  if (setup) return *setup;
  setup = std::make_unique<Setup>();
  Setup& s = *setup;
  s.pages.add("/orders", testing::htmlPage("Orders", orderPage()));
  const std::string host = fs::canonical(VESK_CHROME_HOST_PATH).string();
  s.bridge = ChromeBridge::make(NativeHost::socketPath(), host, std::nullopt);
  // The bridge is started before Chrome, so it is already running when the extension's side tries
  // to connect.
  s.bridge->start();
  s.chrome.emplace(s.home.path() / "UsersChrome", host);
  // At most 600 waits of 100 ms, so about a minute for the connection.
  for (int i = 0; i < 600 && !s.bridge->connected(); ++i) std::this_thread::sleep_for(100ms);
  s.bridged = s.bridge->page(s.bridge->open(s.pages.url("/orders"), std::nullopt, false));
  waitForTable(*s.bridged);
  s.own = OwnBrowser::make(s.home.path() / "OwnChrome");
  s.piped = s.own->page(s.own->open(s.pages.url("/orders")));
  waitForTable(*s.piped);
  return s;
}

void BM_LookThroughBridge(benchmark::State& state) {
  Setup& s = ready();
  size_t elements = 0;
  for (auto _ : state) elements = s.bridged->look(false).elements.size();
  state.counters["elements"] = static_cast<double>(elements);
}

void BM_LookOverPipe(benchmark::State& state) {
  Setup& s = ready();
  size_t elements = 0;
  for (auto _ : state) elements = s.piped->look(false).elements.size();
  state.counters["elements"] = static_cast<double>(elements);
}

// The iteration count and real time become part of the benchmark's name, which main looks up in
// full. Changing them here alone makes the ratio line disappear without an error.
BENCHMARK(BM_LookThroughBridge)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);
BENCHMARK(BM_LookOverPipe)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

// Does nothing when no benchmark made the setup. The wait of up to five seconds lets the private
// browser's process end before its folder's owner is destroyed.
void end() {
  if (!setup) return;
  setup->bridge->stop();
  setup->chrome.reset();
  setup->own->quit();
  for (int i = 0; i < 500 && setup->own->pid() != 0; ++i) std::this_thread::sleep_for(10ms);
  setup.reset();
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  benchmark::Initialize(&argc, argv);
  vesk::bench::RatioReporter reporter;
  try {
    benchmark::RunSpecifiedBenchmarks(&reporter);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_bridge: %s\n", e.what());
    end();
    return 1;
  }
  end();
  if (auto r = reporter.ratio("BM_LookThroughBridge/iterations:10/real_time", "BM_LookOverPipe/iterations:10/real_time")) {
    std::printf("Look through the bridge / look over the pipe: %.2f (goal: 1.5 or less)\n", *r);
  }
  return 0;
}
