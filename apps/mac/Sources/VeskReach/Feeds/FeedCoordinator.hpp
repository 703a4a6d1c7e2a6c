// Decides which change feeds run: a feed runs while its switch is on, the session is live, the
// agent is not paused and its source is on. Each running feed is one long-lived task on the
// worker pool, plus a watcher for files and agents; every run goes to the feed engine.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "VeskReach/Agents/SpoolReader.hpp"
#include "Platform/Clock.hpp"
#include "VeskReach/Feeds/FeedEngine.hpp"
#include "VeskReach/Feeds/Watchers.hpp"
#include "Platform/Future.hpp"
#include "VeskReach/Protocol.hpp"
#include "VeskReach/Reminders/RemindersStore.hpp"
#include "VeskReach/Settings.hpp"
#include "VeskReach/Verbs/SourceStatus.hpp"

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
  ~FeedCoordinator();  // stops every feed

  void setConnected(bool connected);
  // Brings the running feeds in line with the switches, the session, the pause and the source
  // states. Any thread; never waits for a run.
  void reconcile();
  // Stops every feed and watcher.
  void stop();
  // A full pass of one source now, whether or not its feed runs. Blocks; not on the main queue.
  void syncFull(Source source);

 private:
  class Run;
  struct Context;

  explicit FeedCoordinator(Parts parts);
  // Lock held: stops the source's feed and its watcher.
  void stopSource(Source source);
  // Lock held: starts the source's feed. The files feed watches `folders`; `foldersChanged`
  // makes it start with a full pass.
  void start(Source source, const std::vector<std::string>& folders, bool foldersChanged);
  // What a feed's job calls with the stop of the watcher it built: kept for `stopSource`, or
  // called at once when the feed has been stopped meanwhile.
  using KeepWatcher = std::function<void(std::function<void()> stopWatcher)>;
  KeepWatcher watcherKeeper(Source source, const std::shared_ptr<Run>& run);
  // The feeds' jobs, each on a worker thread until its run is stopped: the first pass, then a
  // pass after every change (or every while, as the source allows).
  static void followReminders(Context& context, Run& run);
  static void followNotes(Context& context, Run& run);
  static void followFiles(const std::shared_ptr<Context>& context, const std::shared_ptr<Run>& run,
                          const std::weak_ptr<FeedCoordinator>& weak, const std::vector<std::string>& folders,
                          bool foldersChanged, const KeepWatcher& keepWatcher);
  static void followAgents(const std::shared_ptr<Context>& context, const std::shared_ptr<Run>& run,
                           const std::weak_ptr<FeedCoordinator>& weak, const KeepWatcher& keepWatcher);
  // Lock held: deletes the source's state once the source's earlier jobs have ended.
  void clearLater(Source source);

  const std::shared_ptr<Context> context_;  // what the feed jobs use; may outlive the coordinator
  std::mutex lock_;  // guards the fields below; taken before the spool reader's lock
  bool connected_ = false;
  std::set<Source> wasOn_;
  std::optional<std::string> filesKey_;  // the chosen folders the files feed last started with
  std::map<Source, std::shared_ptr<Run>> tasks_;
  std::map<Source, std::function<void()>> watchers_;
  // Per source, the end of its newest job (a feed run or a clear). Each job waits for the one
  // before it, so a clear never overtakes a run and a restarted feed never overtakes a clear.
  std::map<Source, Future<void>> order_;
};

}  // namespace vesk
