// The folder and spool watchers on real temporary folders: which changes become which paths,
// batching in virtual time, starting from a stored id, queue overflow, event ids, and stopping
// from anywhere.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

#include "VeskReach/Feeds/Watchers.hpp"
#include "TestSupport/Eventually.hpp"
#include "TestSupport/TempHome.hpp"
#include "TestSupport/TestFiles.hpp"

namespace vesk {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Virtual time: a batch ends only when a test advances the clock this far. The deadline below is
// real time and bounds how long a test waits for the watcher's own thread.
constexpr Duration kLatency = std::chrono::seconds(2);
constexpr auto kDeadline = std::chrono::seconds(10);

// The temporary stream is closed at the end of the statement, so the bytes are written to the file
// before this returns.
void appendTo(const fs::path& path, std::string_view bytes) {
  std::ofstream(path, std::ios::binary | std::ios::app) << bytes;
}

// What one handler call delivered.
struct Batch {
  std::vector<std::string> paths;
  uint64_t eventId;
};

// Keeps every batch a watcher delivers and lets the test wait for what it expects.
class Recorder {
 public:
  // The handler keeps a pointer to this recorder, so the recorder must outlive the watcher it is
  // given to.
  FSEventsWatcher::Handler handler() {
    return [this](std::vector<std::string> paths, uint64_t eventId) {
      {
        std::lock_guard lock(mutex_);
        batches_.push_back({std::move(paths), eventId});
      }
      // Notified after the lock is released, so a woken waiter can take the mutex at once.
      changed_.notify_all();
    };
  }

  std::vector<Batch> batches() const {
    std::lock_guard lock(mutex_);
    return batches_;
  }

  std::set<std::string> allPaths() const {
    std::set<std::string> all;
    // batches() takes the mutex itself and returns a copy; holding the mutex around this loop
    // would lock it twice.
    for (const Batch& batch : batches()) all.insert(batch.paths.begin(), batch.paths.end());
    return all;
  }

  // Waits, ending each batch in virtual time, until `done` holds for the batches delivered.
  bool waitUntil(VirtualClock& clock, const std::function<bool(const std::vector<Batch>&)>& done) const {
    const auto deadline = std::chrono::steady_clock::now() + kDeadline;
    for (;;) {
      // Advanced before the mutex is taken, because a batch that ends now is delivered through the
      // handler, which needs that mutex.
      if (clock.pendingTimers() > 0) clock.advance(kLatency);
      std::unique_lock lock(mutex_);
      // Tested before the deadline, so a batch that arrives at the last moment still counts.
      if (done(batches_)) return true;
      if (std::chrono::steady_clock::now() >= deadline) return false;
      // The short timeout matters: a newly armed timer does not signal this condition, so the loop
      // has to come round by itself to advance the clock again.
      changed_.wait_for(lock, std::chrono::milliseconds(2));
    }
  }

  // Waits until every one of `paths` was delivered.
  bool waitForPaths(VirtualClock& clock, const std::set<std::string>& paths) const {
    return waitUntil(clock, [&](const std::vector<Batch>& batches) {
      // Paths may be spread over several batches in any order, and extra ones are ignored. Tests
      // that forbid extras compare allPaths() afterwards.
      std::set<std::string> missing = paths;
      for (const Batch& batch : batches) {
        for (const std::string& path : batch.paths) missing.erase(path);
      }
      return missing.empty();
    });
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<Batch> batches_;
};

// Every batch names each path once, and event ids grow from batch to batch.
void expectWellFormed(const std::vector<Batch>& batches) {
  // Starting from zero also requires the first id to be above zero.
  uint64_t previous = 0;
  for (const Batch& batch : batches) {
    std::set<std::string> unique(batch.paths.begin(), batch.paths.end());
    EXPECT_EQ(unique.size(), batch.paths.size()) << "a path twice in one batch";
    EXPECT_GT(batch.eventId, previous);
    previous = batch.eventId;
  }
}

// Ties one temporary folder, one virtual clock and one recorder to a watcher that each test makes
// for itself, since the moment of its start relative to the changes is often what is tested.
class FolderWatcherTest : public ::testing::Test {
 protected:
  std::string at(const std::string& relative) const { return (dir.path() / relative).string(); }

  // Without an id only changes after the start are reported; with one, the first batch names the
  // root.
  void startWatcher(std::optional<uint64_t> since = std::nullopt) {
    watcher = std::make_unique<FSEventsWatcher>(std::vector<std::string>{dir.path().string()}, since,
                                                recorder.handler(), kLatency, clock);
    watcher->start();
  }

  // Makes a file and waits until it is reported: the watcher has caught up with earlier changes.
  void waitForMarker(const std::string& name = "marker") {
    testing::placeFile(at(name), "m");
    // A failed assertion here leaves only this helper; the test that called it carries on and is
    // marked as failed.
    ASSERT_TRUE(recorder.waitForPaths(*clock, {at(name)}));
  }

  // Members are destroyed in reverse order, so the watcher goes first, while the recorder its
  // handler points to, the clock and the folder still exist.
  TempDir dir;
  std::shared_ptr<VirtualClock> clock = std::make_shared<VirtualClock>();
  Recorder recorder;
  std::unique_ptr<FSEventsWatcher> watcher;
};

TEST_F(FolderWatcherTest, ReportsEachKindOfChange) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& root)> before;  // on disk before the watcher starts
    std::function<void(const fs::path& root)> change;
    std::set<std::string> expected;  // relative to the root
  };
  const std::vector<Case> cases = {
      {"create", [](const fs::path&) {}, [](const fs::path& r) { testing::placeFile(r / "a.txt", "a"); }, {"a.txt"}},
      {"modify", [](const fs::path& r) { testing::placeFile(r / "a.txt", "a"); },
       [](const fs::path& r) { appendTo(r / "a.txt", "more"); }, {"a.txt"}},
      {"delete", [](const fs::path& r) { testing::placeFile(r / "a.txt", "a"); }, [](const fs::path& r) { fs::remove(r / "a.txt"); },
       {"a.txt"}},
      {"rename", [](const fs::path& r) { testing::placeFile(r / "a.txt", "a"); },
       [](const fs::path& r) { fs::rename(r / "a.txt", r / "b.txt"); }, {"a.txt", "b.txt"}},
      {"attributes", [](const fs::path& r) { testing::placeFile(r / "a.txt", "a"); },
       [](const fs::path& r) { fs::permissions(r / "a.txt", fs::perms::owner_read); }, {"a.txt"}},
      {"file in an existing subfolder", [](const fs::path& r) { fs::create_directories(r / "x" / "y"); },
       [](const fs::path& r) { testing::placeFile(r / "x" / "y" / "deep.txt", "d"); }, {"x/y/deep.txt"}},
      {"new subfolder with a file", [](const fs::path&) {},
       [](const fs::path& r) {
         // An inotify watch covers one folder, not its subfolders. The inner folder and the file
         // can appear before "new" is watched, so what it already holds must be looked for as
         // well, or those paths would be missing.
         fs::create_directories(r / "new" / "inner");
         testing::placeFile(r / "new" / "inner" / "f.txt", "f");
       },
       {"new", "new/inner", "new/inner/f.txt"}},
      {"folder removed", [](const fs::path& r) { fs::create_directories(r / "old" / "sub"); },
       [](const fs::path& r) { fs::remove_all(r / "old"); }, {"old", "old/sub"}},
      {"folder renamed, then a file in it", [](const fs::path& r) { fs::create_directory(r / "before"); },
       [](const fs::path& r) {
         // The file must be reported under the folder's new name; a watcher that kept the old path
         // would name "before/f.txt", which the case does not expect.
         fs::rename(r / "before", r / "after");
         testing::placeFile(r / "after" / "f.txt", "f");
       },
       {"before", "after", "after/f.txt"}},
      {"folder moved in from outside", [](const fs::path& r) { fs::create_directories(r.parent_path() / "outside-in"); },
       [](const fs::path& r) {
         // Written before the move, so the file causes no event inside the root. It can be
         // reported only because a folder that arrives is searched for its contents.
         testing::placeFile(r.parent_path() / "outside-in" / "f.txt", "f");
         fs::rename(r.parent_path() / "outside-in", r / "moved");
       },
       {"moved", "moved/f.txt"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir outer;
    // The root sits one level down so that the last case has a place beside it that is still
    // inside the temporary folder.
    const fs::path root = outer.path() / "root";
    fs::create_directory(root);
    c.before(root);
    // A clock and recorder of its own for each case, so no timer or batch carries over from the
    // one before.
    auto localClock = std::make_shared<VirtualClock>();
    Recorder local;
    FSEventsWatcher w({root.string()}, std::nullopt, local.handler(), kLatency, localClock);
    w.start();
    // Nothing waits between start() and the change, so the watches must already be in place when
    // start() returns.
    c.change(root);
    std::set<std::string> expected;
    for (const std::string& relative : c.expected) expected.insert((root / relative).string());
    EXPECT_TRUE(local.waitForPaths(*localClock, expected));
    // Stopped before the batches are read, so both checks below see the same final list.
    w.stop();
    // Nothing outside the root, and nothing the case did not touch.
    for (const std::string& path : local.allPaths()) EXPECT_TRUE(expected.count(path)) << path;
    expectWellFormed(local.batches());
  }
}

TEST_F(FolderWatcherTest, GathersALatencyOfChangesIntoOneBatch) {
  startWatcher();
  // Ids are comparable with now(), so the batch's id must lie above this value and no higher than
  // one taken afterwards.
  const uint64_t before = FSEventsWatcher::now();
  testing::placeFile(at("a"), "1");
  // The first change opens the batch and arms its timer. Advancing the clock before that would
  // move time without ending anything.
  ASSERT_TRUE(clock->waitForTimers(1));
  // The batch stays open, however long real time takes, until the clock says the latency is over.
  for (int i = 0; i < 5; ++i) appendTo(at("a"), std::to_string(i));
  testing::placeFile(at("b"), "2");
  // 1,999 of the 2,000 milliseconds have passed, so the timer must still be pending.
  clock->advance(kLatency - std::chrono::milliseconds(1));
  EXPECT_EQ(clock->pendingTimers(), 1u) << "the batch ended before its latency";
  // Advances another full latency, which ends the open batch. The marker may fall into that batch
  // or a later one, so the checks look at the first batch and at the union of all.
  waitForMarker();
  const std::vector<Batch> batches = recorder.batches();
  ASSERT_FALSE(batches.empty());
  // The file changed first leads the batch, however often it changed again.
  EXPECT_EQ(batches[0].paths.front(), at("a"));
  EXPECT_GT(batches[0].eventId, before);
  EXPECT_LE(batches.back().eventId, FSEventsWatcher::now());
  expectWellFormed(batches);
  EXPECT_EQ(recorder.allPaths(), (std::set<std::string>{at("a"), at("b"), at("marker")}));
}

TEST_F(FolderWatcherTest, NeverFollowsLinks) {
  TempDir outside;
  // Made before the watcher starts, so the link's own creation is not among the reported changes.
  fs::create_directory_symlink(outside.path(), at("link"));
  startWatcher();
  testing::placeFile(outside.path() / "secret.txt", "s");
  testing::placeFile(at("link") + "/through.txt", "t");  // lands outside; the link itself does not change
  // Without this wait the check below could pass merely because nothing had been reported yet.
  waitForMarker();
  EXPECT_EQ(recorder.allPaths(), (std::set<std::string>{at("marker")}));
}

TEST_F(FolderWatcherTest, StartedFromAStoredIdFirstReportsTheRoots) {
  // The id is taken before the file is made and the watcher starts after it, so the change falls
  // in the gap between them.
  const uint64_t stored = FSEventsWatcher::now();
  testing::placeFile(at("made-while-stopped"), "x");
  startWatcher(stored);
  ASSERT_TRUE(recorder.waitUntil(*clock, [](const std::vector<Batch>& b) { return !b.empty(); }));
  const Batch first = recorder.batches().front();
  // inotify cannot replay the gap, so the root alone stands for whatever changed in it; the file
  // is not named.
  EXPECT_EQ(first.paths, std::vector<std::string>{dir.path().string()});
  EXPECT_GT(first.eventId, stored);
}

TEST_F(FolderWatcherTest, StartedWithoutAStoredIdReportsOnlyNewChanges) {
  testing::placeFile(at("earlier"), "x");
  startWatcher();
  waitForMarker();
  EXPECT_EQ(recorder.allPaths(), (std::set<std::string>{at("marker")}));
}

TEST_F(FolderWatcherTest, QueueOverflowReportsTheRoots) {
  std::ifstream limitFile("/proc/sys/fs/inotify/max_queued_events");
  int limit = 0;
  // The loop below makes one more change than the limit, so a very large limit is skipped rather
  // than worked through.
  if (!(limitFile >> limit) || limit <= 0 || limit > 1'000'000) GTEST_SKIP() << "inotify queue limit unknown";

  // The handler holds the watcher's thread while the queue fills past its limit.
  std::mutex mutex;
  std::condition_variable cv;
  bool inHandler = false;
  bool release = false;
  std::vector<Batch> batches;
  // While this call blocks, nothing reads the kernel's queue, which is what lets it fill.
  FSEventsWatcher w({dir.path().string()}, std::nullopt, [&](std::vector<std::string> paths, uint64_t id) {
    std::unique_lock lock(mutex);
    batches.push_back({std::move(paths), id});
    inHandler = true;
    cv.notify_all();
    // Waiting gives up the mutex, so the test can go on and set the flag. The flag stays set, so
    // later calls pass straight through.
    cv.wait(lock, [&] { return release; });
  }, kLatency, clock);
  w.start();
  testing::placeFile(at("first"), "1");
  ASSERT_TRUE(clock->waitForTimers(1));
  clock->advance(kLatency);
  {
    std::unique_lock lock(mutex);
    // The queue is filled only once the handler is known to be blocked; otherwise the watcher
    // could drain events as they come.
    ASSERT_TRUE(cv.wait_for(lock, kDeadline, [&] { return inHandler; }));
  }
  // Alternating files: the kernel folds only identical events that follow each other.
  testing::placeFile(at("x"), "x");
  testing::placeFile(at("y"), "y");
  // Runs limit + 1 times: with a limit of 16,384 that is 16,385 changes, even turns touching y and
  // odd ones x, so no two neighbouring events are identical.
  for (int i = 0; i <= limit; ++i) fs::last_write_time(at(i % 2 ? "x" : "y"), fs::file_time_type::clock::now());
  // Made while the queue is full: the event that would have it watched is lost.
  fs::create_directory(at("late"));
  {
    std::lock_guard lock(mutex);
    release = true;
  }
  cv.notify_all();
  auto rootReported = [&] {
    std::lock_guard lock(mutex);
    for (const Batch& b : batches) {
      if (std::find(b.paths.begin(), b.paths.end(), dir.path().string()) != b.paths.end()) return true;
    }
    return false;
  };
  // How long the watcher needs to drain the queue is unknown, so each try ends whatever batch is
  // open and looks again. The clock is advanced outside the mutex, which the handler needs.
  ASSERT_TRUE(testing::eventually([&] {
    if (clock->pendingTimers() > 0) clock->advance(kLatency);
    return rootReported();
  }));

  // The trees are watched afresh after an overflow, so the late folder's changes are seen.
  testing::placeFile(at("late") + "/f.txt", "f");
  // Seeing this file's own path, not just the root, shows that the late folder is now watched.
  EXPECT_TRUE(testing::eventually([&] {
    if (clock->pendingTimers() > 0) clock->advance(kLatency);
    std::lock_guard lock(mutex);
    return std::any_of(batches.begin(), batches.end(), [&](const Batch& b) {
      return std::count(b.paths.begin(), b.paths.end(), at("late") + "/f.txt") > 0;
    });
  }));
  w.stop();
}

TEST(FolderWatcher, WithNothingToWatchNeverCallsBack) {
  TempDir dir;
  auto clock = std::make_shared<VirtualClock>();
  std::atomic<int> calls{0};
  auto count = [&](std::vector<std::string>, uint64_t) { ++calls; };
  // One below the current id, so it counts as a stored id from the past, which with a real root
  // would lead to a report of that root.
  FSEventsWatcher noPaths({}, FSEventsWatcher::now() - 1, count, kLatency, clock);
  FSEventsWatcher missing({(dir.path() / "absent").string()}, FSEventsWatcher::now() - 1, count, kLatency, clock);
  noPaths.start();
  missing.start();
  // A root that was absent at the start stays unwatched even when it appears later.
  fs::create_directory(dir.path() / "absent");
  testing::placeFile(dir.path() / "absent" / "f", "f");
  // Even a stored id, which would report the roots, arms no batch.
  EXPECT_EQ(clock->pendingTimers(), 0u);
  clock->advance(kLatency);
  noPaths.stop();
  missing.stop();
  EXPECT_EQ(calls, 0);
}

TEST_F(FolderWatcherTest, StopsAnyNumberOfTimesAndNeverRestarts) {
  // The stored id makes the test strict: had the start taken effect, a batch for the root would be
  // armed without any change on disk.
  watcher = std::make_unique<FSEventsWatcher>(std::vector<std::string>{dir.path().string()},
                                              FSEventsWatcher::now() - 1, recorder.handler(), kLatency, clock);
  watcher->stop();
  watcher->start();  // after stop: stays idle, so the roots are never reported
  watcher->stop();
  testing::placeFile(at("a"), "a");
  EXPECT_EQ(clock->pendingTimers(), 0u);
  clock->advance(kLatency);
  EXPECT_TRUE(recorder.batches().empty());
}

TEST_F(FolderWatcherTest, StopFromInsideTheHandlerEndsDelivery) {
  std::atomic<int> calls{0};
  std::atomic<bool> stopReturned{false};
  watcher = std::make_unique<FSEventsWatcher>(
      std::vector<std::string>{dir.path().string()}, std::nullopt,
      [&](std::vector<std::string>, uint64_t) {
        ++calls;
        // This runs on the watcher's own thread, so stop() must not wait for the running call to
        // end: it would wait for itself.
        watcher->stop();
        watcher->stop();
        stopReturned = true;
      },
      kLatency, clock);
  watcher->start();
  testing::placeFile(at("a"), "a");
  // Waits for the flag rather than the count, since the count rises before either stop() has
  // returned.
  ASSERT_TRUE(testing::eventually([&] {
    if (clock->pendingTimers() > 0) clock->advance(kLatency);
    return stopReturned.load();
  }));
  // A change after the stop must arm no timer and reach no handler, so the count stays at one.
  testing::placeFile(at("b"), "b");
  clock->advance(kLatency);
  watcher.reset();  // the destructor stops once more, now from outside
  EXPECT_EQ(calls, 1);
}

TEST_F(FolderWatcherTest, StopWaitsForAHandlerCallUnderWay) {
  std::mutex mutex;
  std::condition_variable cv;
  bool entered = false;
  bool release = false;
  // Set as the handler's last step, so finding it true right after stop() returns means that
  // stop() waited for the call to end.
  std::atomic<bool> finished{false};
  watcher = std::make_unique<FSEventsWatcher>(
      std::vector<std::string>{dir.path().string()}, std::nullopt,
      [&](std::vector<std::string>, uint64_t) {
        std::unique_lock lock(mutex);
        entered = true;
        cv.notify_all();
        cv.wait(lock, [&] { return release; });
        finished = true;
      },
      kLatency, clock);
  watcher->start();
  testing::placeFile(at("a"), "a");
  ASSERT_TRUE(clock->waitForTimers(1));
  clock->advance(kLatency);
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(cv.wait_for(lock, kDeadline, [&] { return entered; }));
  }
  std::atomic<bool> finishedWhenStopReturned{false};
  // stop() needs a thread of its own: called here it would block, and the release that lets the
  // handler finish would never come.
  std::thread stopper([&] {
    watcher->stop();
    finishedWhenStopReturned = finished.load();
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // lets the stopper reach stop()
  {
    // Set under the mutex so the handler cannot miss the wake-up between testing the flag and
    // going to sleep.
    std::lock_guard lock(mutex);
    release = true;
  }
  cv.notify_all();
  stopper.join();
  EXPECT_TRUE(finishedWhenStopReturned);
}

TEST_F(FolderWatcherTest, DroppedWithABatchOpenLeavesNothingBehind) {
  startWatcher();
  testing::placeFile(at("a"), "a");
  // Makes sure a batch is open, so the watcher is destroyed with a timer still armed.
  ASSERT_TRUE(clock->waitForTimers(1));
  watcher.reset();
  // Destruction must cancel the timer; one left behind would fire at the next advance into a
  // watcher that is gone.
  EXPECT_EQ(clock->pendingTimers(), 0u);
  clock->advance(kLatency);
  EXPECT_TRUE(recorder.batches().empty());
}

// A tight loop can ask for several ids within one microsecond, so an id cannot simply be the clock
// reading: it has to move past the last one given, on whichever thread that was.
TEST(FolderWatcher, EventIdsGrowStrictlyAcrossThreadsAndFollowRealTime) {
  constexpr int kThreads = 4;
  constexpr int kEach = 20'000;
  std::vector<std::vector<uint64_t>> ids(kThreads);
  const auto wallBefore = std::chrono::duration_cast<std::chrono::microseconds>(
                              std::chrono::system_clock::now().time_since_epoch())
                              .count();
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // Each thread appends to its own inner vector, and the outer one is sized beforehand and never
    // grows, so the threads need no lock.
    threads.emplace_back([&ids, t] {
      for (int i = 0; i < kEach; ++i) ids[t].push_back(FSEventsWatcher::now());
    });
  }
  for (std::thread& t : threads) t.join();
  std::set<uint64_t> all;
  for (const auto& own : ids) {
    // Looks for a neighbouring pair whose first id is greater than or equal to the second; finding
    // none means strict growth within the thread.
    EXPECT_EQ(std::adjacent_find(own.begin(), own.end(), std::greater_equal<>()), own.end());
    all.insert(own.begin(), own.end());
  }
  // Four threads of 20,000 ids must leave 80,000 in the set, since a set drops duplicates.
  EXPECT_EQ(all.size(), size_t{kThreads} * kEach) << "an id given twice";
  // The set is ordered, so its first element is the smallest id of all threads.
  EXPECT_GE(*all.begin(), static_cast<uint64_t>(wallBefore)) << "ids are microseconds of real time";
}

TEST(SpoolWatcher, MakesPrivateFolderAndFileThenCallsBackOnEachWrite) {
  TempDir dir;
  const fs::path spool = dir.path() / "a" / "b" / "spool.jsonl";
  std::mutex mutex;
  std::condition_variable cv;
  int calls = 0;
  SpoolWatcher w(spool, [&] {
    std::lock_guard lock(mutex);
    ++calls;
    cv.notify_all();
  });
  w.start();
  for (const fs::path& folder : {dir.path() / "a", dir.path() / "a" / "b"}) {
    // The mask keeps only the nine permission bits. Both missing levels must come out as 0700, not
    // just the innermost, and the file below as 0600.
    EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms::owner_all) << folder;
  }
  EXPECT_EQ(fs::status(spool).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::file_size(spool), 0u);

  for (int expected = 1; expected <= 2; ++expected) {
    appendTo(spool, "{\"line\":1}\n");
    std::unique_lock lock(mutex);
    // At least, not exactly: one append may lead to more than one call.
    EXPECT_TRUE(cv.wait_for(lock, kDeadline, [&] { return calls >= expected; }));
  }
  w.stop();
  w.stop();
}

TEST(SpoolWatcher, KeepsAnExistingFileAndFolderAsTheyAre) {
  TempDir dir;
  const fs::path folder = dir.path() / "spool";
  fs::create_directory(folder);
  // 0750 differs from the 0700 a newly made folder gets, so any tightening by start() would show.
  fs::permissions(folder, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  const fs::path spool = folder / "spool.jsonl";
  testing::placeFile(spool, "kept\n");
  std::atomic<int> calls{0};
  SpoolWatcher w(spool, [&] { ++calls; });
  w.start();
  // "kept" and its newline are five bytes; a start that truncated the file would leave zero.
  EXPECT_EQ(fs::file_size(spool), 5u);
  EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all,
            fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  appendTo(spool, "more\n");
  EXPECT_TRUE(testing::eventually([&] { return calls > 0; }));
}

TEST(SpoolWatcher, StopsBeforeStartTwiceAndFromItsHandler) {
  TempDir dir;
  const fs::path spool = dir.path() / "spool.jsonl";
  {
    SpoolWatcher never(spool, [] { FAIL() << "a stopped watcher called back"; });
    never.stop();
    never.stop();
    never.start();
    EXPECT_FALSE(fs::exists(spool)) << "a stopped watcher does not start";
  }
  // Declared before the watcher is made, so that the handler can refer to it and stop the watcher
  // it belongs to.
  std::unique_ptr<SpoolWatcher> w;
  std::atomic<bool> stopped{false};
  w = std::make_unique<SpoolWatcher>(spool, [&] {
    w->stop();
    stopped = true;
  });
  w->start();
  appendTo(spool, "x\n");
  // The wait comes before reset(), which empties the pointer that the handler still goes through.
  EXPECT_TRUE(testing::eventually([&] { return stopped.load(); }));
  w.reset();
}

}  // namespace
}  // namespace vesk
