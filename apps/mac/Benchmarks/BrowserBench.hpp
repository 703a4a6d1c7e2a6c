// What the page benchmarks share: Playwright's time for one command on the same page in the same
// chromium, and the end of our own browser once the benchmarks ran.
#pragma once

#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <thread>

#include "NodeReference.hpp"
#include "VeskDrive/Browser/OwnBrowser.hpp"

namespace vesk::bench {

// Each iteration's time is what Playwright (playwright_reference.cjs) measured for one `command`
// on the page at `url`.
inline void timePlaywright(benchmark::State& state, const std::string& url, const std::string& command) {
  NodeReference playwright("playwright_reference.cjs", {OwnBrowser::chromeBinary().value_or("chromium"), url});
  if (!playwright.ready()) {
    state.SkipWithError(("Playwright: " + playwright.why()).c_str());
    return;
  }
  for (auto _ : state) state.SetIterationTime(playwright.time(command) / 1000);
}

// Quits our browser and waits up to five seconds for its process to end.
inline void quitBrowser(OwnBrowser& browser) {
  browser.quit();
  for (int i = 0; i < 500 && browser.pid() != 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

}  // namespace vesk::bench
