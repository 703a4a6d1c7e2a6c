// Decides which change feeds run: a feed runs while its switch is on, the session is live, the
// agent is not paused and its source is on. Each running feed is one long-lived task on the
// worker pool, plus a watcher for files and agents; every run goes to the feed engine.
#pragma once

#include <memory>

#include "Agents/SpoolReader.hpp"
#include "Clock.hpp"
#include "Feeds/FeedEngine.hpp"
#include "Feeds/Watchers.hpp"
#include "Protocol.hpp"
#include "Reminders/RemindersStore.hpp"
#include "Settings.hpp"
#include "Verbs/SourceStatus.hpp"

namespace vesk {

class FeedCoordinator final : public std::enable_shared_from_this<FeedCoordinator> {
 public:
  struct Parts {
    std::shared_ptr<Settings> settings;
    std::shared_ptr<SourceStatus> status;
    std::shared_ptr<FeedEngine> engine;
    std::shared_ptr<RemindersStore> reminders;  // null: the reminders feed never starts
    std::shared_ptr<SpoolReader> spool;
    std::shared_ptr<Clock> clock = Clock::system();
    Duration watcherLatency = FSEventsWatcher::defaultLatency;
  };

  static std::shared_ptr<FeedCoordinator> make(Parts parts);
  FeedCoordinator(const FeedCoordinator&) = delete;
  FeedCoordinator& operator=(const FeedCoordinator&) = delete;

  void setConnected(bool connected);
  // Brings the running feeds in line with the switches, the session, the pause and the source
  // states. Any thread; never waits for a run.
  void reconcile();
  // Stops every feed and watcher.
  void stop();
  // A full pass of one source now, whether or not its feed runs. Blocks; not on the main queue.
  void syncFull(Source source);

 private:
  explicit FeedCoordinator(Parts parts);
  Parts parts_;
  // The implementation adds its lock, tasks, watchers, connected, wasOn and filesKey here.
};

}  // namespace vesk
