/*
 * Checks which events a file watcher reports, on which thread, and when it must stay silent. A
 * test opens a watcher, resumes it, changes the file and waits on a recorder that gathers events
 * from the watcher's thread under a lock. Events may arrive split over several calls, so waits
 * look at the union of all of them. Silence can only be shown by sleeping and then counting calls.
 * The last tests cover cancelling during a handler call, from outside and from within the handler
 * itself.
 */
#include "Platform/FileWatcher.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "TestSupport/Eventually.hpp"
#include "TestSupport/TempHome.hpp"

namespace vesk::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The events a watcher delivered, with the threads they came on.
class Recorder {
 public:
  // The handler keeps a bare pointer to this recorder, so the recorder must outlive the watcher;
  // the tests declare it first, which destroys it last.
  FileWatcher::Handler handler() {
    return [this](FileEvents events) {
      std::lock_guard guard(mutex_);
      events_.push_back(events);
      threads_.push_back(std::this_thread::get_id());
      changed_.notify_all();
    };
  }

  // Waits until the delivered events include all of `wanted`.
  bool waitFor(FileEvents wanted, std::chrono::milliseconds limit = 5s) {
    // The predicate runs with the lock held, and events delivered before the wait began count too.
    // False means the limit passed first.
    std::unique_lock guard(mutex_);
    return changed_.wait_for(guard, limit, [&] { return (all() & wanted) == wanted; });
  }

  FileEvents delivered() {
    std::lock_guard guard(mutex_);
    return all();
  }
  size_t calls() {
    std::lock_guard guard(mutex_);
    return events_.size();
  }
  std::vector<std::thread::id> threads() {
    std::lock_guard guard(mutex_);
    return threads_;
  }

 private:
  // Takes no lock itself: callers hold the mutex, and locking it again here would deadlock.
  FileEvents all() const {
    FileEvents out = 0;
    for (FileEvents e : events_) out |= e;
    return out;
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<FileEvents> events_;
  std::vector<std::thread::id> threads_;
};

constexpr FileEvents kAll = fileEvent::write | fileEvent::extend | fileEvent::deleted | fileEvent::renamed;

// Creates the file if it is missing. The temporary stream closes at the end of the statement, so
// the text has reached the file on return.
void append(const fs::path& file, const std::string& text) { std::ofstream(file, std::ios::app) << text; }

TEST(FileWatcher, GivesNothingForAMissingFile) {
  testing::TempDir dir;
  EXPECT_EQ(FileWatcher::open(dir.path() / "missing", kAll, [](FileEvents) {}), nullptr);
}

TEST(FileWatcher, ReportsWritesThatGrowTheFileOnItsOwnThread) {
  testing::TempDir dir;
  const fs::path file = dir.path() / "log";
  append(file, "a");
  Recorder recorder;
  auto watcher = FileWatcher::open(file, kAll, recorder.handler());
  ASSERT_NE(watcher, nullptr);
  watcher->resume();
  append(file, "more");
  ASSERT_TRUE(recorder.waitFor(fileEvent::write | fileEvent::extend));
  for (const auto& id : recorder.threads()) EXPECT_NE(id, std::this_thread::get_id());
  watcher->cancel();
  EXPECT_TRUE(watcher->isCancelled());
}

TEST(FileWatcher, AnOverwriteInPlaceIsAWriteWithoutExtend) {
  testing::TempDir dir;
  const fs::path file = dir.path() / "log";
  append(file, "abcdef");
  Recorder recorder;
  auto watcher = FileWatcher::open(file, kAll, recorder.handler());
  watcher->resume();
  {
    // Opening for both reading and writing keeps the content, where a plain output stream would
    // empty the file first. "abcdef" becomes "aXYdef", still 6 bytes long.
    std::fstream stream(file, std::ios::in | std::ios::out);
    stream.seekp(1);
    stream << "XY";
  }
  ASSERT_TRUE(recorder.waitFor(fileEvent::write));
  EXPECT_FALSE(recorder.delivered() & fileEvent::extend);
  watcher->cancel();
}

TEST(FileWatcher, ReportsTheFileDeletedAndDoesNotFollowANewFileOfTheSameName) {
  testing::TempDir dir;
  const fs::path file = dir.path() / "log";
  append(file, "a");
  Recorder recorder;
  auto watcher = FileWatcher::open(file, kAll, recorder.handler());
  watcher->resume();
  fs::remove(file);
  ASSERT_TRUE(recorder.waitFor(fileEvent::deleted));
  const size_t calls = recorder.calls();
  append(file, "a new file");
  // A wrongly reported event needs time to arrive, so a much shorter sleep could let this pass by
  // accident.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(recorder.calls(), calls);
  watcher->cancel();
}

TEST(FileWatcher, ReportsADeleteWhileAnotherProcessStillHoldsTheFile) {
  testing::TempDir dir;
  const fs::path file = dir.path() / "log";
  // The open stream keeps the file's data alive after its name is removed; the delete has to be
  // reported when the name goes, not when the last holder closes.
  std::ofstream holder(file);
  holder << "a" << std::flush;
  Recorder recorder;
  auto watcher = FileWatcher::open(file, kAll, recorder.handler());
  watcher->resume();
  fs::remove(file);
  EXPECT_TRUE(recorder.waitFor(fileEvent::deleted));
  watcher->cancel();
}

TEST(FileWatcher, ReportsTheFileRenamedAndAFileRenamedOverItAsDeleted) {
  testing::TempDir dir;
  const fs::path file = dir.path() / "log";
  append(file, "a");
  {
    Recorder recorder;
    auto watcher = FileWatcher::open(file, kAll, recorder.handler());
    watcher->resume();
    fs::rename(file, dir.path() / "moved");
    EXPECT_TRUE(recorder.waitFor(fileEvent::renamed));
    watcher->cancel();
  }
  // The first file has moved away, so this makes a new one at the old path for the second watcher.
  append(file, "b");
  append(dir.path() / "replacement", "c");
  Recorder recorder;
  auto watcher = FileWatcher::open(file, kAll, recorder.handler());
  watcher->resume();
  // The rename drops the watched file's name in favour of the replacement, so to a watcher of the
  // old file this is a delete.
  fs::rename(dir.path() / "replacement", file);
  EXPECT_TRUE(recorder.waitFor(fileEvent::deleted));
  watcher->cancel();
}

TEST(FileWatcher, DeliversOnlyTheEventsAskedFor) {
  testing::TempDir dir;
  const fs::path file = dir.path() / "log";
  append(file, "a");
  Recorder recorder;
  auto watcher = FileWatcher::open(file, fileEvent::deleted, recorder.handler());
  watcher->resume();
  append(file, "b");
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(recorder.calls(), 0u);
  fs::remove(file);
  ASSERT_TRUE(recorder.waitFor(fileEvent::deleted));
  // Exact equality: the earlier append must not show up as an extra bit beside the delete.
  EXPECT_EQ(recorder.delivered(), fileEvent::deleted);
  watcher->cancel();
}

TEST(FileWatcher, DeliversNothingBeforeResumeOrAfterCancel) {
  testing::TempDir dir;
  const fs::path file = dir.path() / "log";
  append(file, "a");
  Recorder recorder;
  auto watcher = FileWatcher::open(file, kAll, recorder.handler());
  // Changes made before the resume are not to be delivered, and the cancel that follows makes the
  // later resume do nothing.
  append(file, "b");
  std::this_thread::sleep_for(100ms);
  watcher->cancel();
  watcher->resume();  // too late
  append(file, "c");
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(recorder.calls(), 0u);
  watcher->cancel();  // again: nothing
}

TEST(FileWatcher, CancelWaitsOutAHandlerCallUnderWay) {
  testing::TempDir dir;
  const fs::path file = dir.path() / "log";
  append(file, "a");
  std::atomic<bool> inHandler{false};
  std::atomic<bool> handlerDone{false};
  auto watcher = FileWatcher::open(file, kAll, [&](FileEvents) {
    inHandler = true;
    std::this_thread::sleep_for(300ms);
    handlerDone = true;
  });
  watcher->resume();
  append(file, "b");
  // Cancelling before the handler has begun would test nothing, so this waits until it is inside
  // its sleep.
  ASSERT_TRUE(testing::eventually([&] { return inHandler.load(); }));
  // Called in the middle of the 300 ms sleep; the flag can be relied on right after only because
  // cancel returns once the handler has.
  watcher->cancel();
  EXPECT_TRUE(handlerDone);
}

TEST(FileWatcher, TheHandlerMayCancelItsOwnWatcherAndLetItGo) {
  testing::TempDir dir;
  const fs::path file = dir.path() / "log";
  append(file, "a");
  // Declared before the watcher is opened because the handler reaches it by reference.
  std::shared_ptr<FileWatcher> watcher;
  std::mutex mutex;
  std::atomic<int> calls{0};
  watcher = FileWatcher::open(file, kAll, [&](FileEvents) {
    std::lock_guard guard(mutex);
    ++calls;
    // Here cancel runs on the watcher's own thread, so it must not wait for the handler call under
    // way, which would be waiting for itself.
    watcher->cancel();
    watcher.reset();  // the last reference but the thread's own
  });
  {
    // Holding the lock keeps the handler from resetting the pointer while resume is still being
    // called through it.
    std::lock_guard guard(mutex);
    watcher->resume();
  }
  append(file, "b");
  testing::eventually([&] { return calls > 0; });
  append(file, "c");
  std::this_thread::sleep_for(100ms);
  std::lock_guard guard(mutex);  // the handler's last touch of this frame comes before its end
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(watcher, nullptr);
}

}  // namespace
}  // namespace vesk::platform
