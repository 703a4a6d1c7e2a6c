// The frame of a live-desktop test suite: the private desktop, and one run of the GTK fixture
// started before the suite's first test and ended after its last.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <vector>

#include "Platform/Desktop/Desktop.hpp"
#include "TestSupport/PrivateDesktop.hpp"

namespace vesk::testing {

class FixtureAppSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    PrivateDesktop::shared();
    app_ = new FixtureApp();
  }
  static void TearDownTestSuite() {
    delete app_;
    app_ = nullptr;
  }
  static pid_t fixturePID() { return app_->pid(); }

 private:
  static inline FixtureApp* app_ = nullptr;
};

// This process's own windows on screen (the overlay's panels), by frame.
inline std::vector<platform::ScreenRect> ownWindows(platform::Desktop& desktop) {
  std::vector<platform::ScreenRect> out;
  for (const auto& w : desktop.windows().onScreenWindows())
    if (w.pid == static_cast<int32_t>(::getpid())) out.push_back(w.frame);
  return out;
}

}  // namespace vesk::testing
