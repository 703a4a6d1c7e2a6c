#include "VeskReach/Feeds/FeedCoordinator.hpp"

#include <utility>

#include "VeskReach/Files/FolderPolicy.hpp"
#include "Platform/Queues.hpp"

namespace vesk {

namespace {

constexpr Duration notesEvery = std::chrono::seconds(60);
constexpr Duration notesIdsEvery = std::chrono::seconds(600);
constexpr Duration remindersSettle = std::chrono::seconds(1);
constexpr Duration agentsEvery = std::chrono::seconds(300);
constexpr size_t spoolLimit = 2'000'000;  // bytes; a larger spool keeps only its last lines
constexpr size_t spoolKeep = 1000;         // lines

std::string joinLines(const std::vector<std::string>& lines) {
  std::string joined;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) joined += '\n';
    joined += lines[i];
  }
  return joined;
}

void waitFor(const Future<void>& before) {
  if (before.valid()) before.get();
}

}  // namespace

// One start of one feed. Stopping it cancels its waits; it counts the jobs still working for it
// (its task and the jobs its watcher started) so that the source's next job can wait for them.
class FeedCoordinator::Run {
 public:
  const CancelToken& token() const { return token_; }

  bool stopped() const {
    std::lock_guard lock(mutex_);
    return stopped_;
  }

  // Lets one more job work for the run; false once the run was stopped.
  bool enter() {
    std::lock_guard lock(mutex_);
    if (stopped_) return false;
    ++jobs_;
    return true;
  }

  // Ends a job: the feed's task or one that `enter` let in.
  void leave() {
    bool finished = false;
    {
      std::lock_guard lock(mutex_);
      finished = --jobs_ == 0 && stopped_;
    }
    if (finished) finished_.set();
  }

  void stop() {
    bool finished = false;
    {
      std::lock_guard lock(mutex_);
      if (stopped_) return;
      stopped_ = true;
      finished = jobs_ == 0;
    }
    token_.cancel();
    if (finished) finished_.set();
  }

  // Ends, when it goes out of scope, the job of the feed's task or one that `enter` let in.
  struct Leaving {
    std::shared_ptr<Run> run;
    ~Leaving() { run->leave(); }
  };

  // Completes once the run was stopped and no job works for it any more.
  Future<void> finished() const { return finished_.future(); }

 private:
  mutable std::mutex mutex_;
  bool stopped_ = false;
  int jobs_ = 1;  // the feed's task, from its creation
  CancelToken token_;
  Promise<void> finished_;
};

struct FeedCoordinator::Context {
  explicit Context(Parts p) : parts(std::move(p)) {}

  FeedEngine& engine() const { return *parts.engine; }
  WallTime now() const { return parts.clock->wallNow(); }

  // Hands the spool's new events to the engine, then runs an agents pass. Reads and hand-overs
  // keep the file's order even when several jobs read at once.
  void readSpoolAndRun() {
    {
      std::lock_guard order(spoolOrder);
      engine().agentsApply(parts.spool->readNew());
    }
    engine().runAgents(now());
  }

  // Runs `job` on the worker pool as a job of `run`, unless the run was stopped meanwhile.
  static void postJob(const std::shared_ptr<Run>& run, std::function<void()> job) {
    WorkerPool::shared().post([run, job = std::move(job)] {
      if (!run->enter()) return;
      Run::Leaving leaving{run};
      job();
    });
  }

  const Parts parts;
  std::mutex spoolOrder;
};

std::shared_ptr<FeedCoordinator> FeedCoordinator::make(Parts parts) {
  return std::shared_ptr<FeedCoordinator>(new FeedCoordinator(std::move(parts)));
}

FeedCoordinator::FeedCoordinator(Parts parts) : context_(std::make_shared<Context>(std::move(parts))) {}

FeedCoordinator::~FeedCoordinator() { stop(); }

void FeedCoordinator::setConnected(bool connected) {
  {
    std::lock_guard lock(lock_);
    connected_ = connected;
  }
  reconcile();
}

void FeedCoordinator::reconcile() {
  const Parts& parts = context_->parts;
  bool connected = false;
  {
    std::lock_guard lock(lock_);
    connected = connected_;
  }
  const bool open = connected && !parts.status->isPaused(parts.clock->wallNow());

  for (Source source : allSources) {
    const bool on = parts.settings->isOn(source);
    {
      std::lock_guard lock(lock_);
      if (on) {
        wasOn_.insert(source);
      } else if (wasOn_.erase(source) > 0) {
        stopSource(source);
        clearLater(source);
      }
    }

    std::vector<std::string> folders;
    if (source == Source::files) folders = parts.settings->allowedPaths();
    const std::string key = joinLines(folders);
    const bool run = on && open && parts.status->state(source) == SourceState::on;

    std::lock_guard lock(lock_);
    if (!run) {
      stopSource(source);
      continue;
    }
    // Also when the folders changed while the feed was stopped: the new set is sent in full.
    const bool foldersChanged = source == Source::files && filesKey_ && *filesKey_ != key;
    if (foldersChanged) stopSource(source);
    if (tasks_.contains(source)) continue;
    if (source == Source::files) filesKey_ = key;
    start(source, folders, foldersChanged);
  }
}

void FeedCoordinator::stop() {
  std::lock_guard lock(lock_);
  for (auto& [source, run] : tasks_) run->stop();
  tasks_.clear();
  for (auto& [source, stopWatcher] : watchers_) stopWatcher();
  watchers_.clear();
}

void FeedCoordinator::stopSource(Source source) {
  if (auto task = tasks_.find(source); task != tasks_.end()) {
    task->second->stop();
    tasks_.erase(task);
  }
  if (auto watcher = watchers_.find(source); watcher != watchers_.end()) {
    watcher->second();
    watchers_.erase(watcher);
  }
}

void FeedCoordinator::clearLater(Source source) {
  Future<void>& newest = order_[source];
  newest = async(WorkerPool::shared(), [context = context_, source, before = newest] {
    waitFor(before);
    context->engine().clear(source);
  });
}

void FeedCoordinator::start(Source source, const std::vector<std::string>& folders, bool foldersChanged) {
  const Parts& parts = context_->parts;
  if (source == Source::reminders && !parts.reminders) return;
  if (source == Source::agents) parts.spool->compactIfLarge(spoolLimit, spoolKeep);

  auto run = std::make_shared<Run>();
  tasks_[source] = run;
  Future<void> before = std::exchange(order_[source], run->finished());
  WorkerPool::shared().post([context = context_, weak = weak_from_this(), run, before, source, folders,
                             foldersChanged, keepWatcher = watcherKeeper(source, run)] {
    Run::Leaving leaving{run};
    waitFor(before);
    if (run->stopped()) return;
    switch (source) {
      case Source::reminders: return followReminders(*context, *run);
      case Source::notes: return followNotes(*context, *run);
      case Source::files: return followFiles(context, run, weak, folders, foldersChanged, keepWatcher);
      case Source::agents: return followAgents(context, run, weak, keepWatcher);
    }
  });
}

FeedCoordinator::KeepWatcher FeedCoordinator::watcherKeeper(Source source, const std::shared_ptr<Run>& run) {
  // Stores the watcher's stop for the running feed, or stops the watcher at once when the feed
  // was stopped while the watcher was being built, or the coordinator is gone.
  return [weak = weak_from_this(), source, run](std::function<void()> stopWatcher) {
    if (auto self = weak.lock()) {
      std::lock_guard lock(self->lock_);
      if (!run->stopped()) {
        self->watchers_[source] = std::move(stopWatcher);
        return;
      }
    }
    stopWatcher();
  };
}

void FeedCoordinator::followReminders(Context& context, Run& run) {
  FeedEngine& engine = context.engine();
  Clock& clock = *context.parts.clock;
  const std::unique_ptr<ChangeSignals> signals = context.parts.reminders->changes();
  engine.runReminders(false, clock.wallNow());
  while (signals->next(run.token())) {
    sleepFor(remindersSettle, run.token(), clock);
    if (run.stopped()) return;
    engine.runReminders(false, clock.wallNow());
  }
}

void FeedCoordinator::followNotes(Context& context, Run& run) {
  Clock& clock = *context.parts.clock;
  do {
    context.engine().runNotes(false, clock.wallNow(), notesIdsEvery);
  } while (sleepFor(notesEvery, run.token(), clock));
}

void FeedCoordinator::followFiles(const std::shared_ptr<Context>& context, const std::shared_ptr<Run>& run,
                                  const std::weak_ptr<FeedCoordinator>& weak, const std::vector<std::string>& folders,
                                  bool foldersChanged, const KeepWatcher& keepWatcher) {
  FeedEngine& engine = context->engine();
  if (foldersChanged) engine.needsFull(Source::files);
  const std::optional<uint64_t> cursor = engine.filesCursor();
  const uint64_t now = FSEventsWatcher::now();
  engine.runFiles(false, now);
  if (run->stopped() || weak.expired()) return;

  std::vector<std::string> roots;
  for (const std::string& folder : folders) roots.push_back(FolderPolicy::canonical(folder));
  auto onChange = [context, run](std::vector<std::string> paths, uint64_t eventId) {
    Context::postJob(run, [context, paths = std::move(paths), eventId]() mutable {
      context->engine().filesChanged(std::move(paths), eventId);
    });
  };
  auto watcher = std::make_shared<FSEventsWatcher>(std::move(roots), cursor.value_or(now), std::move(onChange),
                                                   context->parts.watcherLatency, context->parts.clock);
  watcher->start();
  keepWatcher([watcher] { watcher->stop(); });
}

void FeedCoordinator::followAgents(const std::shared_ptr<Context>& context, const std::shared_ptr<Run>& run,
                                   const std::weak_ptr<FeedCoordinator>& weak, const KeepWatcher& keepWatcher) {
  context->readSpoolAndRun();
  if (run->stopped() || weak.expired()) return;
  auto watcher = std::make_shared<SpoolWatcher>(
      context->parts.spool->path(), [context, run] { Context::postJob(run, [context] { context->readSpoolAndRun(); }); });
  watcher->start();
  keepWatcher([watcher] { watcher->stop(); });
  Clock& clock = *context->parts.clock;
  while (sleepFor(agentsEvery, run->token(), clock)) context->engine().runAgents(clock.wallNow());
}

void FeedCoordinator::syncFull(Source source) {
  const Parts& parts = context_->parts;
  FeedEngine& engine = *parts.engine;
  engine.needsFull(source);
  const WallTime now = parts.clock->wallNow();
  switch (source) {
    case Source::reminders:
      engine.runReminders(true, now);
      break;
    case Source::notes:
      engine.runNotes(true, now, notesIdsEvery);
      break;
    case Source::files:
      engine.runFiles(true, FSEventsWatcher::now());
      break;
    case Source::agents:
      engine.runAgents(now);
      break;
  }
}

}  // namespace vesk
