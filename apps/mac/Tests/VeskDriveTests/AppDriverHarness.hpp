// An app driver on the in-memory desktop, the recording overlay and a virtual clock, with one
// app ("Notes", pid 100) whose window holds a few elements, and a way to run a call while the
// clock moves on by itself, measuring the virtual time it waited.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>

#include "Platform/Clock.hpp"
#include "Platform/Defaults.hpp"
#include "Platform/Queues.hpp"
#include "TestSupport/MemoryDesktop.hpp"
#include "TestSupport/RecordingOverlay.hpp"
#include "TestSupport/TempHome.hpp"
#include "TestSupport/TestFiles.hpp"
#include "VeskDrive/AppDriver/AppDriver.hpp"
#include "VeskDrive/DriveActLog.hpp"

namespace vesk::testing {

using platform::AXNumber;
using platform::RunningApp;
using platform::ScreenPoint;
using platform::ScreenSize;
using El = MemoryElement::Ref;

inline constexpr int32_t notesPID = 100;

// Runs `fn` on a thread of its own and moves the clock on by 1 ms whenever something waits on
// it, until `fn` returns. Gives what `fn` gave (or throws what it threw) and the virtual time.
template <class F>
auto timed(VirtualClock& clock, F fn) {
  const MonoTime start = clock.now();
  auto future = std::async(std::launch::async, std::move(fn));
  while (future.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    if (clock.waitForTimers(1, std::chrono::milliseconds(2))) clock.advance(std::chrono::milliseconds(1));
  }
  const Duration waited = clock.now() - start;
  return std::make_pair(std::move(future), waited);
}

// Two screen points equal but for rounding.
inline void expectNear(ScreenPoint a, ScreenPoint b) {
  EXPECT_NEAR(a.x, b.x, 1e-9);
  EXPECT_NEAR(a.y, b.y, 1e-9);
}

// Milliseconds of a duration, for messages.
inline int64_t ms(Duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }

class AppDriverTest : public ::testing::Test {
 protected:
  AppDriverTest() {
    defaults = std::make_shared<platform::MemoryDefaultsStore>();
    settings = std::make_shared<DriveSettings>(defaults);
    desktop = std::make_shared<MemoryDesktop>();
    backend = std::make_shared<RecordingOverlayBackend>();
    clock = std::make_shared<VirtualClock>();
    driver = AppDriver::make({settings, desktop, backend, clock});

    notes = desktop->addApp({notesPID, "com.apple.Notes", "Notes", platform::ActivationPolicy::regular,
                             WallTime(std::chrono::seconds(1000))});
    window = MemoryElement::make("AXWindow", "Groceries");
    window->frame(100, 50, 800, 600);
    send = window->add(MemoryElement::make("AXButton", "Send"));
    send->frame(120, 60, 80, 30).action("AXPress");
    field = window->add(MemoryElement::make("AXTextField", "Subject"));
    field->frame(120, 100, 300, 24).set("AXValue", "milk");
    field->settable("AXValue").settable("AXFocused");
    secret = window->add(MemoryElement::make("AXTextField", "Password"));
    secret->frame(120, 140, 300, 24).set("AXSubrole", "AXSecureTextField").set("AXValue", "hunter2");
    secret->settable("AXValue").settable("AXFocused");
    label = window->add(MemoryElement::make("AXStaticText"));
    label->set("AXValue", "Saved").frame(120, 180, 100, 20);
    desktop->addWindow(notesPID, window, 7);
    desktop->setFrontmost(std::nullopt);
  }

  ~AppDriverTest() override {
    // Let the main queue finish what the driver posted before the objects go.
    flushMain();
  }

  // A look at Notes with the clock moving on by itself.
  Screen look(const std::string& app = "Notes") {
    auto [future, waited] = timed(*clock, [&] { return driver->look(app); });
    return future.get();
  }

  // An action with the clock moving on by itself; gives the answer look and the waited time.
  std::pair<Screen, Duration> act(const Action& action, std::optional<Target> target = std::nullopt,
                                  const std::string& app = "Notes") {
    auto [future, waited] = timed(*clock, [&] { return driver->act(app, target, action); });
    return {future.get(), waited};
  }

  // The VerbError an action throws; fails the test when it throws none.
  VerbError refusal(const Action& action, std::optional<Target> target = std::nullopt,
                    const std::string& app = "Notes") {
    auto [future, waited] = timed(*clock, [&] { return driver->act(app, target, action); });
    try {
      future.get();
    } catch (const VerbError& e) {
      return e;
    }
    ADD_FAILURE() << "no refusal";
    return VerbError(Why::failed, "none");
  }

  // The id of the element with this label on a look.
  static std::string idOf(const Screen& screen, const std::string& text) {
    for (const Element& e : screen.elements)
      if (e.label == text) return e.id;
    ADD_FAILURE() << "no element labelled " << text;
    return "";
  }

  // Waits until what the main queue has been given so far has run. Work that a main-queue task
  // posts joins the queue only after that task ends, which may be after a runSync from another
  // thread has already queued behind it: two rounds see it done.
  static void flushMain() {
    MainQueue::shared().runSync([] {});
    MainQueue::shared().runSync([] {});
  }

  // Runs on the main queue (the overlay and the recording backend live there).
  template <class F>
  void onMain(F fn) {
    MainQueue::shared().runSync(fn);
  }

  // The action-log lines written so far.
  std::vector<std::string> logLines() {
    std::vector<std::string> lines;
    std::string all = readFile(home.path() / "Library/Logs/Vesk/drive-acts.log");
    size_t start = 0;
    while (start < all.size()) {
      size_t end = all.find('\n', start);
      if (end == std::string::npos) end = all.size();
      lines.push_back(all.substr(start, end - start));
      start = end + 1;
    }
    return lines;
  }

  TempHome home;
  std::shared_ptr<platform::MemoryDefaultsStore> defaults;
  std::shared_ptr<DriveSettings> settings;
  std::shared_ptr<MemoryDesktop> desktop;
  std::shared_ptr<RecordingOverlayBackend> backend;
  std::shared_ptr<VirtualClock> clock;
  std::shared_ptr<AppDriver> driver;
  El notes, window, send, field, secret, label;
};

}  // namespace vesk::testing
