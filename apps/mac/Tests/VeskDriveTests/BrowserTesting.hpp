// Real headless chromium for tests: a private browser on a fresh profile folder, and the checks
// that it is gone afterwards and left no profile lock.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <thread>

#include "TestSupport/Eventually.hpp"
#include "TestSupport/PageServer.hpp"
#include "TestSupport/Processes.hpp"
#include "TestSupport/TempHome.hpp"
#include "VeskDrive/Browser/CDPPage.hpp"
#include "VeskDrive/Browser/OwnBrowser.hpp"

namespace vesk::testing {

inline bool profileLocked(const std::filesystem::path& profile) {
  std::error_code ec;
  return std::filesystem::is_symlink(profile / "SingletonLock", ec);
}

// A private browser on real chromium, quit and checked at the end of the test.
class ChromiumTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(OwnBrowser::installed()) << "chromium is not installed (scripts/setup)"; }

  void TearDown() override {
    if (browser) quitAndCheck(*browser);
  }

  std::shared_ptr<OwnBrowser> start(std::vector<std::string> extraArguments = {}) {
    OwnBrowser::Parts parts;
    parts.extraArguments = std::move(extraArguments);
    browser = OwnBrowser::make(profile(), std::move(parts));
    return browser;
  }

  // Quits the browser and waits until it and its helpers are gone without a lock left behind.
  void quitAndCheck(OwnBrowser& which) {
    const pid_t pid = which.pid();
    if (pid == 0) return;
    which.quit();
    EXPECT_TRUE(eventually([&] { return which.pid() == 0; }, std::chrono::seconds(15))) << "the browser did not end";
    EXPECT_TRUE(groupGone(pid)) << "processes of the browser are left";
    EXPECT_FALSE(profileLocked(profile())) << "the profile lock is left";
  }

  std::filesystem::path profile() const { return dir.path() / "Library/Application Support/Vesk/Chrome"; }

  // Opens `path` of the page server and gives its page once `ready` holds for a look (10 s at most).
  std::shared_ptr<CDPPage> openPage(const std::string& path, const std::function<bool(const Screen&)>& ready) {
    const std::string tab = browser->open(pages.url(path));
    auto page = browser->page(tab);
    EXPECT_TRUE(eventually([&] { return ready(page->look(false)); })) << path << " never showed that it was ready";
    return page;
  }

  // The browser's home too: what chromium keeps beside its profile (its crash reports' settings,
  // caches) stays with this test rather than in the home every test shares.
  TempHome dir;
  PageServer pages;
  std::shared_ptr<OwnBrowser> browser;
};

// The element with this label, or null.
inline const Element* labelled(const Screen& screen, std::string_view label) {
  for (const Element& e : screen.elements) {
    if (e.label == label) return &e;
  }
  return nullptr;
}

// Waits for an element with this label.
inline std::function<bool(const Screen&)> showing(std::string label) {
  return [label](const Screen& s) { return labelled(s, label) != nullptr; };
}

}  // namespace vesk::testing
