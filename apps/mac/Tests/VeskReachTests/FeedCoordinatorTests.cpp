// The feed coordinator over a real engine, real state files, real folders and a real spool, with
// in-memory reminders and notes and a sink that records (and can hold back) every batch.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "VeskReach/Agents/SpoolReader.hpp"
#include "Platform/Defaults.hpp"
#include "VeskReach/Feeds/FeedCoordinator.hpp"
#include "VeskReach/Feeds/FeedEngine.hpp"
#include "VeskReach/Feeds/FeedState.hpp"
#include "VeskReach/Files/FolderPolicy.hpp"
#include "VeskReach/Settings.hpp"
#include "TestSupport/TempHome.hpp"
#include "TestSupport/TestFiles.hpp"
#include "TestSupport/Eventually.hpp"
#include "VeskReach/Verbs/SourceStatus.hpp"

namespace vesk {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::TempDir;
using testing::eventually;

// Gives the feeds' jobs a moment in which they would do what a test expects them not to do.
void settle() { std::this_thread::sleep_for(200ms); }

// Change notices that a test fires; each subscriber gets every notice fired after it subscribed.
class Notices {
 public:
  // The subscriber owns the queue and this object keeps only a weak pointer to it. Dropping the
  // returned signals therefore ends the subscription, and fire() passes over the expired entry.
  std::unique_ptr<ChangeSignals> subscribe() {
    auto queue = std::make_shared<Queue>();
    std::lock_guard lock(mutex_);
    queues_.push_back(queue);
    return std::make_unique<Signals>(queue);
  }

  // Adds one to each live queue's count, so a notice fired while nobody is inside next() is kept.
  // Two notices fired in a row let next() return true twice.
  void fire() {
    std::lock_guard lock(mutex_);
    for (const auto& weak : queues_) {
      if (auto queue = weak.lock()) {
        std::lock_guard queueLock(queue->mutex);
        ++queue->pending;
        queue->changed.notify_all();
      }
    }
  }

 private:
  struct Queue {
    std::mutex mutex;
    std::condition_variable changed;
    int pending = 0;
  };

  class Signals final : public ChangeSignals {
   public:
    explicit Signals(std::shared_ptr<Queue> queue) : queue_(std::move(queue)) {}
    // Blocks until a notice is pending or the token is cancelled. Cancelling wins: with one notice
    // pending and the token cancelled it returns false and leaves the count at one.
    bool next(const CancelToken& token) override {
      // The callback takes the queue's mutex before it notifies, so a cancel cannot slip in
      // between the waiter's check of the condition and its sleep. It holds its own shared pointer
      // to the queue, which keeps the mutex alive for it.
      const uint64_t wake = token.onCancel([queue = queue_] {
        std::lock_guard lock(queue->mutex);
        queue->changed.notify_all();
      });
      std::unique_lock lock(queue_->mutex);
      queue_->changed.wait(lock, [&] { return token.isCancelled() || queue_->pending > 0; });
      const bool got = !token.isCancelled();
      if (got) --queue_->pending;
      // The callback needs this mutex too, so the lock is given up before the callback is removed.
      // Otherwise a removal that waits for a running callback could block forever.
      lock.unlock();
      token.removeCallback(wake);
      return got;
    }

   private:
    std::shared_ptr<Queue> queue_;
  };

  std::mutex mutex_;
  std::vector<std::weak_ptr<Queue>> queues_;
};

// Offers only what a feed needs: permission, the reads and change notices. The writing methods
// throw, so a feed that tried to alter reminders would show up as an error.
class MemoryReminders final : public RemindersStore {
 public:
  Permission permission() override { return Permission::granted; }
  std::vector<ReminderListRecord> lists() override {
    std::lock_guard lock(mutex);
    // Counts runs of the feed by their reads of the lists; all() does not add to it.
    ++reads;
    return {{.id = "L1", .title = "Home"}};
  }
  std::vector<ReminderRecord> all() override {
    std::lock_guard lock(mutex);
    return reminders;
  }
  std::optional<ReminderRecord> get(const std::string&) override { return std::nullopt; }
  ReminderRecord add(const std::string&, const std::string&, const std::optional<std::string>&,
                     const std::optional<std::string>&) override {
    throw std::logic_error("not used");
  }
  ReminderRecord update(const std::string&, const ReminderPatch&) override { throw std::logic_error("not used"); }
  ReminderRecord setDone(const std::string&, bool) override { throw std::logic_error("not used"); }
  void remove(const std::string&) override { throw std::logic_error("not used"); }
  std::unique_ptr<ChangeSignals> changes() override {
    ++subscriptions;
    return notices.subscribe();
  }

  // Stores the reminder silently. A test that wants the feed to notice it must also fire a notice.
  void put(ReminderRecord reminder) {
    std::lock_guard lock(mutex);
    reminders.push_back(std::move(reminder));
  }

  std::mutex mutex;
  std::vector<ReminderRecord> reminders;
  // Atomic, as is the next counter, because tests read them without taking the mutex while feed
  // jobs may be raising them.
  std::atomic<int> reads = 0;
  std::atomic<int> subscriptions = 0;
  Notices notices;
};

// Notes in memory that remember which reads the feed made: "all", "changed" or "ids".
class MemoryNotes final : public NotesStore {
 public:
  std::vector<NoteRecord> all() override {
    record("all");
    return {note};
  }
  // Reports no changed notes, so an incremental run leaves its trace in the recorded calls and has
  // no note to send.
  std::vector<NoteRecord> changed(WallTime) override {
    record("changed");
    return {};
  }
  // Still lists the one note, so an incremental run that compares ids does not take it for
  // deleted.
  std::vector<std::string> ids() override {
    record("ids");
    return {note.id};
  }
  NoteRecord create(const std::string&, const std::string&, const std::optional<std::string>&) override {
    throw std::logic_error("not used");
  }
  NoteAppend append(const std::string&, const std::string&) override { throw std::logic_error("not used"); }
  void setBody(const std::string&, const std::string&) override { throw std::logic_error("not used"); }
  void remove(const std::string&) override { throw std::logic_error("not used"); }
  NoteRecord get(const std::string&) override { throw std::logic_error("not used"); }

  // Returns a copy made under the lock, so a test can compare it while the feed goes on recording.
  std::vector<std::string> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  bool waitForCalls(size_t count) {
    return eventually([&] { return calls().size() >= count; });
  }

 private:
  void record(std::string call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
  }

  // Never changes after construction, so the reads can hand it out without the mutex.
  const NoteRecord note{.id = "n1", .title = "Groceries", .body = "<div>milk</div>", .folder = "Notes"};
  std::mutex mutex_;
  std::vector<std::string> calls_;
};

// Records every batch; the batches of a held source wait until the test lets them go.
class RecordingSink final : public FeedSink {
 public:
  // While the batch's source is held, this blocks the calling job itself and records the batch
  // only once it is let go, so of() does not show it before then. The returned future is already
  // complete, which makes every send succeed at once.
  Future<void> send(const Changes& changes) override {
    std::unique_lock lock(mutex_);
    if (held_ == changes.source) {
      ++waiting_;
      // Compares with the batch's own source, so the waiter goes on after release() and also when
      // hold() has moved to another source and the wait is woken.
      released_.wait(lock, [&] { return held_ != changes.source; });
      --waiting_;
    }
    batches_.push_back(changes);
    Promise<void> sent;
    sent.set();
    return sent.future();
  }

  // Affects batches sent from now on, so a test must call it before the feed starts if it wants to
  // catch the first pass. Only one source can be held at a time.
  void hold(Source source) {
    std::lock_guard lock(mutex_);
    held_ = source;
  }
  // Harmless when nothing is held, which lets shutDown() call it every time.
  void release() {
    std::lock_guard lock(mutex_);
    held_.reset();
    released_.notify_all();
  }
  // True once a batch of the held source waits to be let go.
  bool holding() {
    std::lock_guard lock(mutex_);
    return waiting_ > 0;
  }

  std::vector<Changes> of(Source source) {
    std::lock_guard lock(mutex_);
    std::vector<Changes> found;
    for (const Changes& c : batches_)
      if (c.source == source) found.push_back(c);
    return found;
  }
  // The ids of the source's full passes, in the order their last batches came.
  std::vector<std::string> fullPasses(Source source) {
    std::vector<std::string> passes;
    // Only the batch that closes a pass has last set, so a pass split over three batches still
    // counts once and incremental batches do not count.
    for (const Changes& c : of(source))
      if (c.last == true) passes.push_back(c.pass.value_or(""));
    return passes;
  }
  // Waits for at least this many, so a test that must rule out an extra pass compares the exact
  // number afterwards.
  bool waitForFullPasses(Source source, size_t count) {
    return eventually([&] { return fullPasses(source).size() >= count; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable released_;
  std::vector<Changes> batches_;
  std::optional<Source> held_;
  int waiting_ = 0;
};

// Keeps the order and any repeats, so a size check on the result also catches an item that was
// sent twice.
std::vector<std::string> idsOf(const std::vector<Changes>& batches) {
  std::vector<std::string> ids;
  for (const Changes& c : batches)
    for (const ChangeItem& item : c.items) ids.push_back(item.id);
  return ids;
}

// Builds one complete spool line, newline included. The padding goes inside the cwd value, so each
// padding byte makes the line exactly one byte longer, which the compaction test uses to hit an
// exact file size.
std::string spoolLine(std::string_view session, std::string_view padding = "") {
  return R"({"agent":"claude","at":1700000000,"event":"Stop","session":")" + std::string(session) +
         R"(","cwd":"/w)" + std::string(padding) + "\"}\n";
}

class FeedCoordinatorTest : public ::testing::Test {
 protected:
  // Both folders get a file, but neither is shared until a test adds it to the settings. No engine
  // exists yet, because tests first set up switches, refusals or saved state and then call
  // build().
  FeedCoordinatorTest() {
    fs::create_directories(folderA_);
    fs::create_directories(folderB_);
    testing::placeFile(folderA_ / "a.txt", "alpha");
    testing::placeFile(folderB_ / "b.txt", "beta");
    reminders_->put({.id = "r1", .list = "Home", .title = "Milk"});
  }

  ~FeedCoordinatorTest() override { shutDown(); }

  // Stops the feeds and lets every job they started end, before the test's folders go.
  void shutDown() {
    // Must come first: a job blocked in a held send keeps the engine alive, and the wait below
    // would run out.
    sink_->release();
    if (coordinator_) coordinator_->stop();
    coordinator_.reset();
    // The fixture's own pointer accounts for one, and a test that never built an engine gives
    // zero. Anything above that is a job that could still touch the folders or the state files.
    EXPECT_TRUE(eventually([&] { return engine_.use_count() <= 1; }));  // no job holds the engine
  }

  // Builds the engine and the coordinator; `withReminders` false leaves both without a store.
  void build(bool withReminders = true) {
    // The policy is a function that reads the settings each time it is called, so folders added or
    // removed later take effect without building a new engine.
    engine_ = std::make_shared<FeedEngine>(FeedEngine::Parts{
        .states = states_,
        .sink = sink_,
        .reminders = withReminders ? reminders_ : nullptr,
        .notes = notes_,
        .policy = [settings = settings_] { return FolderPolicy(settings->allowedPaths()); },
        .shareAgentMessages = [] { return false; },
    });
    // Shares the settings, status, reminders and clock with the rest of the fixture, so a test
    // steers the coordinator by changing those objects and then calling reconcile().
    coordinator_ = FeedCoordinator::make({
        .settings = settings_,
        .status = status_,
        .engine = engine_,
        .reminders = withReminders ? reminders_ : nullptr,
        .spool = spool_,
        .clock = clock_,
    });
  }

  // Changes the settings only. Feeds follow at the next reconcile() or setConnected(), so tests
  // decide when the coordinator sees the switch.
  void switchOn(std::initializer_list<Source> sources) {
    for (Source source : sources) settings_->setOn(source, true);
  }

  bool hasState(Source source) { return fs::exists(states_->file(source)); }

  // Declared first, so it is destroyed last, after the members that work on files below it.
  TempDir dir_;
  const fs::path folderA_ = dir_.path() / "A";
  const fs::path folderB_ = dir_.path() / "B";
  // Timers fire only when a test advances this clock, which makes waits of a minute instant and
  // exact. Watchers' file notices and settle() still take real time.
  std::shared_ptr<VirtualClock> clock_ = std::make_shared<VirtualClock>();
  std::shared_ptr<Settings> settings_ =
      std::make_shared<Settings>(std::make_shared<platform::MemoryDefaultsStore>());
  // Sources that the test refuses permission for. The status object asks through a callback, so
  // entries can be added after the fixture is built.
  std::set<Source> refused_;
  std::shared_ptr<LiveSourceStatus> status_ = std::make_shared<LiveSourceStatus>(
      settings_, [this](Source source) { return refused_.contains(source); }, clock_);
  std::shared_ptr<FeedStateStore> states_ = std::make_shared<FeedStateStore>(dir_.path() / "feeds");
  std::shared_ptr<SpoolReader> spool_ = std::make_shared<SpoolReader>(dir_.path() / "Vesk" / "agents.spool");
  std::shared_ptr<RecordingSink> sink_ = std::make_shared<RecordingSink>();
  std::shared_ptr<MemoryReminders> reminders_ = std::make_shared<MemoryReminders>();
  std::shared_ptr<MemoryNotes> notes_ = std::make_shared<MemoryNotes>();
  std::shared_ptr<FeedEngine> engine_;
  std::shared_ptr<FeedCoordinator> coordinator_;
};

TEST_F(FeedCoordinatorTest, NothingRunsUntilConnectedThenEverySwitchedOnSourceStarts) {
  switchOn({Source::reminders, Source::notes, Source::files, Source::agents});
  settings_->addFolder(folderA_);
  fs::create_directories(spool_->path().parent_path());
  testing::placeFile(spool_->path(), spoolLine("s1"));
  build();

  coordinator_->reconcile();
  // Nothing is expected here, so there is no event to wait for, and a short real pause is the only
  // way to give a wrongly started feed time to show itself.
  settle();
  EXPECT_TRUE(notes_->calls().empty());
  EXPECT_EQ(reminders_->reads, 0);

  coordinator_->setConnected(true);
  for (Source source : allSources) ASSERT_TRUE(sink_->waitForFullPasses(source, 1)) << toWire(source);
  // Only folder A was added, so b.txt in folder B must not appear although it exists on disk.
  EXPECT_EQ(idsOf(sink_->of(Source::files)), std::vector<std::string>{FolderPolicy::canonical((folderA_ / "a.txt").string())});
  EXPECT_EQ(idsOf(sink_->of(Source::agents)).size(), 1u);  // the spool's session
  // One first run each: a second notes run would have read only the changed notes.
  EXPECT_EQ(notes_->calls(), std::vector<std::string>{"all"});
}

TEST_F(FeedCoordinatorTest, DeniedOrMissingRemindersDoNotRun) {
  switchOn({Source::reminders, Source::notes});
  refused_.insert(Source::reminders);
  build();
  coordinator_->setConnected(true);
  // Notes serve as the control: once they have been read, the coordinator has acted on the
  // connection, and silence from reminders means that they were refused.
  ASSERT_TRUE(notes_->waitForCalls(1));
  settle();
  EXPECT_EQ(reminders_->subscriptions, 0);
  EXPECT_EQ(reminders_->reads, 0);
  EXPECT_TRUE(sink_->of(Source::reminders).empty());
}

TEST_F(FeedCoordinatorTest, RemindersRunAgainOneSecondAfterEachChangeNotice) {
  switchOn({Source::reminders});
  build();
  coordinator_->setConnected(true);
  ASSERT_TRUE(sink_->waitForFullPasses(Source::reminders, 1));
  // A notice reaches only those who subscribed before it was fired, so the test waits for the
  // subscription first.
  ASSERT_TRUE(eventually([&] { return reminders_->subscriptions == 1; }));

  reminders_->put({.id = "r2", .list = "Home", .title = "Bread"});
  reminders_->notices.fire();
  // The feed has to set its timer before the clock moves; time advanced earlier would not count
  // towards the delay.
  ASSERT_TRUE(clock_->waitForTimers(1));
  // One millisecond short of the delay. The count stays at one batch here, and the single
  // millisecond added below completes the 1000 and releases the second.
  clock_->advance(999ms);
  settle();
  EXPECT_EQ(sink_->of(Source::reminders).size(), 1u);
  clock_->advance(1ms);
  ASSERT_TRUE(eventually([&] { return sink_->of(Source::reminders).size() == 2; }));
  const Changes incremental = sink_->of(Source::reminders).back();
  EXPECT_EQ(incremental.full, std::nullopt);
  // Only r2 is sent, since r1 went out in the full pass and has not changed.
  EXPECT_EQ(idsOf({incremental}), std::vector<std::string>{"r2"});
}

TEST_F(FeedCoordinatorTest, PauseStopsFeedsWithoutClearingAndResumeStartsThemAgain) {
  switchOn({Source::notes});
  build();
  coordinator_->setConnected(true);
  ASSERT_TRUE(notes_->waitForCalls(1));
  ASSERT_TRUE(clock_->waitForTimers(1));  // the notes feed waits for its next run
  // One notes period. The second run reads only changed notes because the first one saved its
  // state.
  clock_->advance(60s);
  ASSERT_TRUE(notes_->waitForCalls(2));
  EXPECT_EQ(notes_->calls(), (std::vector<std::string>{"all", "changed"}));
  ASSERT_TRUE(clock_->waitForTimers(1));

  settings_->pause(std::chrono::hours(1), clock_->wallNow());
  coordinator_->reconcile();
  // Twice the period that triggered a run above, yet far less than the one-hour pause, so a feed
  // that was still alive would have read again.
  clock_->advance(120s);
  settle();
  EXPECT_EQ(notes_->calls().size(), 2u);
  EXPECT_TRUE(hasState(Source::notes));

  settings_->resume();
  coordinator_->reconcile();
  ASSERT_TRUE(notes_->waitForCalls(3));
  EXPECT_EQ(notes_->calls().back(), "changed");  // the kept state makes it an incremental run
  // The total is still the one pass from the start, so resuming did not send everything again.
  EXPECT_EQ(sink_->fullPasses(Source::notes).size(), 1u);
}

TEST_F(FeedCoordinatorTest, StopThenReconcileStartsTheSameFeedsAgain) {
  switchOn({Source::notes});
  build();
  coordinator_->setConnected(true);
  ASSERT_TRUE(notes_->waitForCalls(1));
  coordinator_->stop();
  // No second setConnected(true) is needed: the coordinator still counts as connected after
  // stop(), and the saved state makes the new run incremental.
  coordinator_->reconcile();
  ASSERT_TRUE(notes_->waitForCalls(2));
  EXPECT_EQ(notes_->calls(), (std::vector<std::string>{"all", "changed"}));
}

TEST_F(FeedCoordinatorTest, SwitchingOffClearsTheStateAndOnAgainStartsAfresh) {
  switchOn({Source::notes});
  build();
  coordinator_->setConnected(true);
  ASSERT_TRUE(sink_->waitForFullPasses(Source::notes, 1));
  // The state must be on disk before switching off, or its absence afterwards would prove nothing.
  ASSERT_TRUE(eventually([&] { return hasState(Source::notes); }));

  settings_->setOn(Source::notes, false);
  coordinator_->reconcile();
  ASSERT_TRUE(eventually([&] { return !hasState(Source::notes); }));

  switchOn({Source::notes});
  coordinator_->reconcile();
  ASSERT_TRUE(sink_->waitForFullPasses(Source::notes, 2));
  const std::vector<std::string> passes = sink_->fullPasses(Source::notes);
  // Each pass gets its own id, so different ids show a newly made pass and not the old one sent
  // again.
  EXPECT_NE(passes[0], passes[1]);
}

TEST_F(FeedCoordinatorTest, ASourceOffFromTheStartIsNotCleared) {
  // Saved state as an earlier run would leave it, with the full pass done and one note known. No
  // feed in this test has run yet.
  FeedState known;
  known.fullDone = true;
  known.hashes["n1"] = "0";
  states_->save(Source::notes, known);
  build();
  // Connects while notes are off. The coordinator has not seen this source running, so it must not
  // treat it as just switched off and delete the state.
  coordinator_->setConnected(true);

  // The first run after switching on comes after any clear of the source, so it shows whether
  // the state was kept: kept, it runs incrementally.
  switchOn({Source::notes});
  coordinator_->reconcile();
  ASSERT_TRUE(notes_->waitForCalls(1));
  EXPECT_EQ(notes_->calls().front(), "changed");
}

// Switched off while a pass was being sent and on again at once: the clear waits for that pass,
// and the new feed waits for the clear, so the service gets a new full pass and its state stays.
TEST_F(FeedCoordinatorTest, OffAndOnAgainAtOnceKeepsTheNewFeedsState) {
  switchOn({Source::notes});
  build();
  // Set before connecting, so the first pass is caught in the sink and is sure to be unfinished
  // when the source is switched off.
  sink_->hold(Source::notes);
  coordinator_->setConnected(true);
  ASSERT_TRUE(eventually([&] { return sink_->holding(); }));

  settings_->setOn(Source::notes, false);
  coordinator_->reconcile();
  switchOn({Source::notes});
  coordinator_->reconcile();
  // Only now can the old pass end. The clear and the new feed's first run were both requested
  // while it was stuck.
  sink_->release();

  ASSERT_TRUE(sink_->waitForFullPasses(Source::notes, 2));
  ASSERT_TRUE(eventually([&] { return states_->load(Source::notes).fullDone; }));
  // A clear that ran too late would delete the new state after it was saved, so the state is
  // loaded once more after a pause.
  settle();
  const FeedState state = states_->load(Source::notes);
  EXPECT_TRUE(state.fullDone);
  EXPECT_EQ(state.hashes.count("n1"), 1u);
  // Two full reads show that the new feed did not build on the state saved by the interrupted one.
  EXPECT_EQ(notes_->calls(), (std::vector<std::string>{"all", "all"}));
}

TEST_F(FeedCoordinatorTest, AddingAFolderRestartsFilesWithAFullPassOfAllFolders) {
  switchOn({Source::files});
  settings_->addFolder(folderA_);
  build();
  coordinator_->setConnected(true);
  ASSERT_TRUE(sink_->waitForFullPasses(Source::files, 1));
  // The pass reaches the sink before its state is saved, so the test waits for the saved state
  // too. That way the second full pass can only come from the change of folders.
  ASSERT_TRUE(eventually([&] { return states_->load(Source::files).fullDone; }));

  settings_->addFolder(folderB_);
  coordinator_->reconcile();
  ASSERT_TRUE(sink_->waitForFullPasses(Source::files, 2));
  const std::vector<Changes> batches = sink_->of(Source::files);
  const std::string pass = sink_->fullPasses(Source::files).back();
  std::set<std::string> ids;
  // Collects only the batches of the newest pass. Taking all of them would let a.txt from the
  // first pass hide its absence from the second.
  for (const Changes& c : batches)
    if (c.pass == pass)
      for (const ChangeItem& item : c.items) ids.insert(item.id);
  EXPECT_EQ(ids, (std::set<std::string>{FolderPolicy::canonical((folderA_ / "a.txt").string()),
                                        FolderPolicy::canonical((folderB_ / "b.txt").string())}));

  coordinator_->reconcile();  // the same folders: nothing restarts
  settle();
  EXPECT_EQ(sink_->fullPasses(Source::files).size(), 2u);
}

TEST_F(FeedCoordinatorTest, AFileChangedAfterTheFirstRunGoesOutThroughTheWatcher) {
  switchOn({Source::files});
  settings_->addFolder(folderA_);
  build();
  coordinator_->setConnected(true);
  ASSERT_TRUE(sink_->waitForFullPasses(Source::files, 1));

  testing::placeFile(folderA_ / "c.txt", "gamma");
  const std::string changed = FolderPolicy::canonical((folderA_ / "c.txt").string());
  // The file notice arrives in real time, while the watcher's delay runs on the virtual clock. One
  // advance could come before the notice, so each poll moves the clock by another delay until the
  // batch is out.
  ASSERT_TRUE(eventually([&] {
    clock_->advance(FSEventsWatcher::defaultLatency);
    const std::vector<Changes> batches = sink_->of(Source::files);
    // Exactly two batches are accepted: the first pass and one that holds nothing but the new
    // file.
    return batches.size() == 2 && idsOf({batches.back()}) == std::vector<std::string>{changed};
  }));
  EXPECT_EQ(sink_->of(Source::files).back().full, std::nullopt);
}

TEST_F(FeedCoordinatorTest, FoldersChangedWhilePausedAreSentInFullOnResume) {
  switchOn({Source::files});
  settings_->addFolder(folderA_);
  build();
  coordinator_->setConnected(true);
  ASSERT_TRUE(sink_->waitForFullPasses(Source::files, 1));
  ASSERT_TRUE(eventually([&] { return states_->load(Source::files).fullDone; }));

  settings_->pause(std::chrono::hours(1), clock_->wallNow());
  coordinator_->reconcile();
  // Folder A is the only one allowed, so front() is its path in the form the settings keep.
  settings_->removeFolder(settings_->allowedPaths().front());
  settings_->addFolder(folderB_);
  // The folders change while the feed is stopped and no reconcile sees it until after the resume,
  // so the change must be found by comparing with what the last run covered.
  settings_->resume();
  coordinator_->reconcile();

  ASSERT_TRUE(sink_->waitForFullPasses(Source::files, 2));
  const std::string pass = sink_->fullPasses(Source::files).back();
  std::vector<std::string> ids;
  for (const Changes& c : sink_->of(Source::files))
    if (c.pass == pass)
      for (const ChangeItem& item : c.items) ids.push_back(item.id);
  // A vector and not a set, so a repeated b.txt would fail as well as a leftover a.txt.
  EXPECT_EQ(ids, std::vector<std::string>{FolderPolicy::canonical((folderB_ / "b.txt").string())});
}

TEST_F(FeedCoordinatorTest, SpoolIsCompactedOnlyWhenLargerThanTheLimit) {
  struct Case {
    size_t bytes;
    bool compacted;
  };
  // The limit itself is still allowed: 2,000,000 bytes stay untouched, and one byte more triggers
  // compaction.
  for (const Case& c : {Case{2'000'001, true}, Case{2'000'000, false}}) {
    SCOPED_TRACE(c.bytes);
    TempDir dir;
    const fs::path spoolPath = dir.path() / "agents.spool";
    std::string spool;
    // An unpadded line for session s is 75 bytes, so this one is 975. The loop stops at 2050
    // lines, or 1,998,750 bytes, which always leaves more room than the last line's fixed part
    // needs.
    const std::string oneLine = spoolLine("s", std::string(900, 'x'));
    while (spool.size() + 2 * oneLine.size() < c.bytes) spool += oneLine;
    // For the 2,000,000 case this is 2,000,000 - 1,998,750 - 75 = 1175 padding bytes, and 1176 for
    // the other. The subtraction cannot go below zero, because the loop leaves at least 975 bytes
    // free.
    const size_t rest = c.bytes - spool.size() - spoolLine("s").size();
    spool += spoolLine("s", std::string(rest, 'y'));
    ASSERT_EQ(spool.size(), c.bytes);
    testing::placeFile(spoolPath, spool);

    // Replaces the fixture's reader before build(), since the coordinator is handed the reader at
    // that point.
    spool_ = std::make_shared<SpoolReader>(spoolPath);
    switchOn({Source::agents});
    build();
    coordinator_->setConnected(true);  // compacts before the agents feed's task starts
    const size_t lines = std::count(spool.begin(), spool.end(), '\n');
    const std::string after = [&] {
      std::ifstream in(spoolPath, std::ios::binary);
      return std::string(std::istreambuf_iterator<char>(in), {});
    }();
    // Compaction keeps 1000 of the 2051 lines, while the file at the limit keeps them all.
    EXPECT_EQ(std::count(after.begin(), after.end(), '\n'), c.compacted ? 1000 : static_cast<long>(lines));
    // Only the last line is padded with y, so a matching tail shows that the newest lines were
    // kept and the oldest dropped.
    EXPECT_TRUE(after.ends_with(spool.substr(spool.size() - 10)));
    // The feeds must end before this round's folder is deleted and before the next round builds a
    // new engine.
    shutDown();
  }
}

TEST_F(FeedCoordinatorTest, SyncFullRunsAStoppedAgentsFeedOnce) {
  build();
  // Neither connected nor switched on, the feed runs only because of this call. The batch is
  // checked without any wait, so the pass must have been sent by the time the call returns.
  coordinator_->syncFull(Source::agents);
  ASSERT_EQ(sink_->of(Source::agents).size(), 1u);
  const Changes pass = sink_->of(Source::agents).front();
  EXPECT_EQ(pass.full, true);
  EXPECT_EQ(pass.last, true);
  // With no sessions there is still one empty batch, marked both full and last, which tells the
  // service that nothing exists.
  EXPECT_TRUE(pass.items.empty());
  EXPECT_TRUE(sink_->of(Source::notes).empty());
}

TEST_F(FeedCoordinatorTest, SpoolLinesReachTheAgentsFeed) {
  switchOn({Source::agents});
  build();
  coordinator_->setConnected(true);
  ASSERT_TRUE(sink_->waitForFullPasses(Source::agents, 1));
  ASSERT_TRUE(clock_->waitForTimers(1));  // the watcher runs and the feed waits for its periodic run

  // Appends as a hook would, leaving the clock alone, so the session can arrive only through the
  // spool watcher and not through the periodic run.
  std::ofstream(spool_->path(), std::ios::app) << spoolLine("s2");
  ASSERT_TRUE(eventually([&] { return idsOf(sink_->of(Source::agents)).size() == 1; }));
}

// An agents feed stopped during its first run never keeps the watcher it builds afterwards.
TEST_F(FeedCoordinatorTest, AWatcherBuiltAfterItsFeedStoppedIsStopped) {
  // Counts the inotify descriptors of the whole process through the link targets in /proc/self/fd,
  // so a watcher left over from another test would be counted too.
  const auto inotifyInstances = [] {
    int count = 0;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
      // A descriptor can close between the listing and this read. The error code turns that into
      // an empty path that does not match, where the throwing form would end the test.
      std::error_code error;
      if (fs::read_symlink(entry.path(), error).string() == "anon_inode:inotify") ++count;
    }
    return count;
  };
  switchOn({Source::agents});
  build();
  sink_->hold(Source::agents);
  coordinator_->setConnected(true);
  ASSERT_TRUE(eventually([&] { return sink_->holding(); }));  // the first run waits for the sink

  // The feed is stopped while its first run is stuck in the sink, before it has reached the point
  // of building its watcher.
  settings_->pause(std::chrono::hours(1), clock_->wallNow());
  coordinator_->reconcile();
  sink_->release();
  // The saved state marks the end of the first run. The pause that follows gives the feed time to
  // build a watcher and drop it again.
  ASSERT_TRUE(eventually([&] { return hasState(Source::agents); }));
  settle();
  EXPECT_EQ(inotifyInstances(), 0);
}

}  // namespace
}  // namespace vesk
