// One agent root for a test, built from this computer's stand-ins inside a temporary home: the
// reminders database, the notes app, user defaults, the journal, the feed-state folder, the
// spool and the coding-agent settings files all live there. Secrets stay in memory.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <type_traits>

#include "Platform/Defaults.hpp"
#include "VeskReach/Notes/AppleScriptNotes.hpp"
#include "Platform/Paths.hpp"
#include "VeskReach/Reach.hpp"
#include "Platform/linux/LocalReminderDatabase.hpp"
#include "VeskReach/Reminders/EventKitReminders.hpp"
#include "TestSupport/TempHome.hpp"
#include "TestSupport/Eventually.hpp"

namespace vesk::testing {

using namespace std::chrono_literals;

// Runs `fn` on the main queue and gives its result.
template <class F>
auto onMain(F fn) -> std::invoke_result_t<F> {
  if constexpr (std::is_void_v<std::invoke_result_t<F>>) {
    MainQueue::shared().runSync(fn);
  } else {
    std::optional<std::invoke_result_t<F>> result;
    MainQueue::shared().runSync([&] { result.emplace(fn()); });
    return std::move(*result);
  }
}

struct ReachHarness {
  explicit ReachHarness(const std::string& baseURL, std::optional<std::string> helperPath = std::nullopt) {
    auto database = std::make_shared<platform::LocalReminderDatabase>(platform::LocalReminderDatabase::defaultPath());
    reminders = std::make_shared<EventKitReminders>(database);
    reach = Reach::make({
        .baseURL = baseURL,
        .appVersion = "1.4.2",
        .deviceName = "Test Mac",
        .settings = settings,
        .secrets = secrets,
        .key = DeviceKey::loadOrCreate(*secrets, false),
        .reminders = reminders,
        .notes = notes,
        .files = {.searcher = std::make_shared<SpotlightSearch>()},
        .journal = std::make_shared<Journal>(vesk() / "journal.jsonl"),
        .stateStore = std::make_shared<FeedStateStore>(vesk() / "feeds"),
        .spool = std::make_shared<SpoolReader>(vesk() / "agents.spool"),
        .hookTargets = HookTarget::defaults(home.path()),
        .helperPath = std::move(helperPath),
        .refused = [this](Source source) {
          std::lock_guard lock(mutex);
          return refusedSources.count(source) > 0;
        },
        .requestReminders = [this] {
          ++reminderRequests;
          return grantReminders.load() && reminders->requestAccess();
        },
        .http = std::make_shared<HTTPClient>(),
        .makeSocket = [this] {
          ++socketsMade;
          return makeBeastSocket();
        },
    });
  }
  ~ReachHarness() {
    onMain([&] { reach->stop(); });
    for (int i = 0; i < 3; ++i) MainQueue::shared().runSync([] {});
  }
  ReachHarness(const ReachHarness&) = delete;
  ReachHarness& operator=(const ReachHarness&) = delete;

  // The agent's own folder under Application Support.
  static std::filesystem::path vesk() { return paths::veskSupport(); }

  void refuse(Source source) {
    std::lock_guard lock(mutex);
    refusedSources.insert(source);
  }

  TempHome home;  // first: everything below lives in it
  std::shared_ptr<MemoryStore> secrets = std::make_shared<MemoryStore>();
  std::shared_ptr<Settings> settings = std::make_shared<Settings>(platform::FileDefaultsStore::standard());
  std::shared_ptr<EventKitReminders> reminders;
  std::shared_ptr<AppleScriptNotes> notes = std::make_shared<AppleScriptNotes>();
  std::atomic<bool> grantReminders{true};  // whether the person grants Reminders access when asked
  std::atomic<int> reminderRequests{0};
  std::atomic<int> socketsMade{0};
  std::mutex mutex;
  std::set<Source> refusedSources;
  std::shared_ptr<Reach> reach;  // last: released first
};

}  // namespace vesk::testing
