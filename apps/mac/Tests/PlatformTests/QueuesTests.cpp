#include "Platform/Queues.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "Platform/Faults.hpp"
#include "Platform/Future.hpp"
#include "TestSupport/Eventually.hpp"

namespace vesk {
namespace {

using namespace std::chrono_literals;

// A gate that tasks wait at until the test opens it; waits give up after a while so that a
// fault shows as a failure rather than a hung test.
class Gate {
 public:
  void arrive() {
    std::lock_guard lock(mutex_);
    ++arrived_;
    changed_.notify_all();
  }
  bool waitForArrivals(int n, Duration limit = 10s) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return arrived_ >= n; });
  }
  int arrived() {
    std::lock_guard lock(mutex_);
    return arrived_;
  }
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  bool waitOpen(Duration limit = 10s) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int arrived_ = 0;
  bool open_ = false;
};

TEST(MainQueue, RunsTasksInOrderOnItsOwnThread) {
  auto& main = MainQueue::shared();
  EXPECT_FALSE(main.isCurrent());
  std::vector<int> seen;  // touched only on the main queue
  bool allOnMain = true;
  for (int i = 0; i < 200; ++i) {
    main.post([&, i] {
      allOnMain = allOnMain && main.isCurrent();
      seen.push_back(i);
    });
  }
  std::vector<int> result;
  bool ok = false;
  main.runSync([&] {
    result = seen;
    ok = allOnMain;
  });
  ASSERT_EQ(result.size(), 200u);
  for (int i = 0; i < 200; ++i) EXPECT_EQ(result[static_cast<size_t>(i)], i);
  EXPECT_TRUE(ok);
}

TEST(MainQueue, RunSyncRunsInlineOnTheMainQueueAndPassesExceptions) {
  auto& main = MainQueue::shared();
  std::vector<std::string> steps;
  main.runSync([&] {
    steps.push_back("outer");
    main.runSync([&] { steps.push_back("inner"); });  // would deadlock if it posted
    steps.push_back("after");
  });
  EXPECT_EQ(steps, (std::vector<std::string>{"outer", "inner", "after"}));
  EXPECT_THROW(main.runSync([] { throw std::runtime_error("boom"); }), std::runtime_error);
}

TEST(MainQueue, KeepsRunningAfterATaskThrows) {
  auto& main = MainQueue::shared();
  main.post([] { throw std::runtime_error("stray"); });
  bool ran = false;
  main.runSync([&] { ran = true; });
  EXPECT_TRUE(ran);
  // What escaped is no failure anyone was told of: it is kept as a fault of the program.
  EXPECT_EQ(faults::take(), std::vector<std::string>{"a main-queue task: stray"});
}

// Hand-overs from many threads at once, some racing the loop as it wakes and some throwing:
// every task runs once, on the main queue, each thread's in the order it posted them.
TEST(MainQueue, TasksFromOtherThreadsAllRunInTheirOrder) {
  auto& main = MainQueue::shared();
  constexpr int threads = 6, perThread = 2000;
  std::vector<std::vector<int>> seen(threads);  // touched only on the main queue
  std::atomic<bool> allOnMain{true};
  std::atomic<int> ran{0};
  std::vector<std::thread> posters;
  for (int t = 0; t < threads; ++t) {
    posters.emplace_back([&, t] {
      for (int i = 0; i < perThread; ++i) {
        main.post([&, t, i] {
          if (!main.isCurrent()) allOnMain = false;
          seen[static_cast<size_t>(t)].push_back(i);
          ++ran;
          if (i % 500 == 0) throw std::runtime_error("stray");  // later tasks still run
        });
        if (i % 100 == 0) std::this_thread::yield();  // lets the loop fall asleep now and then
      }
    });
  }
  for (auto& poster : posters) poster.join();
  // Nothing more is posted until all have run: a task left without a wake-up would stay put.
  EXPECT_TRUE(testing::eventually([&] { return ran == threads * perThread; }));
  std::vector<std::vector<int>> result;
  main.runSync([&] { result = seen; });
  EXPECT_TRUE(allOnMain);
  // Each task that threw is kept as a fault of the program, and the loop went on.
  EXPECT_EQ(faults::take().size(), static_cast<size_t>(threads * perThread / 500));
  for (const auto& one : result) {
    ASSERT_EQ(one.size(), static_cast<size_t>(perThread));
    for (int i = 0; i < perThread; ++i) EXPECT_EQ(one[static_cast<size_t>(i)], i);
  }
}

TEST(MainQueue, PostAfterWaitsForTheClock) {
  auto& main = MainQueue::shared();
  VirtualClock clock;
  std::atomic<bool> ran{false};
  main.postAfter(seconds(2), [&] { ran = main.isCurrent(); }, clock);
  clock.advance(seconds(1.9));
  main.runSync([] {});
  EXPECT_FALSE(ran);
  clock.advance(seconds(0.1));
  main.runSync([] {});
  EXPECT_TRUE(ran);
}

TEST(SerialQueue, RunsTasksOneAtATimeInOrder) {
  SerialQueue queue("test.serial");
  EXPECT_EQ(queue.name(), "test.serial");
  std::atomic<int> running{0};
  std::atomic<bool> overlapped{false};
  std::vector<int> seen;
  // Post from several threads; each thread's tasks must keep their order.
  std::vector<std::thread> posters;
  for (int t = 0; t < 4; ++t) {
    posters.emplace_back([&, t] {
      for (int i = 0; i < 100; ++i) {
        queue.post([&, t, i] {
          if (++running > 1) overlapped = true;
          seen.push_back(t * 1000 + i);
          std::this_thread::yield();
          --running;
        });
      }
    });
  }
  for (auto& p : posters) p.join();
  std::vector<int> result;
  queue.runSync([&] { result = seen; });
  EXPECT_FALSE(overlapped);
  ASSERT_EQ(result.size(), 400u);
  std::vector<int> next(4, 0);
  for (int v : result) EXPECT_EQ(v % 1000, next[static_cast<size_t>(v / 1000)]++) << v;
}

TEST(SerialQueue, RunSyncIsInlineOnItselfAndDestructionFinishesTheQueue) {
  std::vector<int> seen;
  {
    SerialQueue queue("test.finish");
    queue.runSync([&] {
      EXPECT_TRUE(queue.isCurrent());
      queue.runSync([&] { seen.push_back(0); });
    });
    EXPECT_FALSE(queue.isCurrent());
    EXPECT_THROW(queue.runSync([] { throw std::logic_error("x"); }), std::logic_error);
    queue.post([] { throw std::runtime_error("stray"); });
    for (int i = 1; i <= 50; ++i) queue.post([&, i] { seen.push_back(i); });
  }
  ASSERT_EQ(seen.size(), 51u);
  EXPECT_EQ(seen.back(), 50);
  EXPECT_EQ(faults::take(), std::vector<std::string>{"a queued task: stray"});
}

TEST(WorkerPool, GrowsWhileEveryThreadIsBlocked) {
  constexpr int kTasks = 12;
  Gate gate;
  std::atomic<int> finished{0};
  {
    WorkerPool pool(32);
    for (int i = 0; i < kTasks; ++i) {
      pool.post([&] {
        gate.arrive();
        // Each task waits until all have started: only possible if each got a thread.
        if (gate.waitForArrivals(kTasks)) ++finished;
      });
    }
    EXPECT_TRUE(gate.waitForArrivals(kTasks));
    EXPECT_GE(pool.threadCount(), static_cast<size_t>(kTasks));
    EXPECT_LE(pool.threadCount(), 32u);
  }  // the destructor waits for the tasks
  EXPECT_EQ(finished, kTasks);
}

TEST(WorkerPool, QueuesPastItsBound) {
  Gate gate;
  std::atomic<int> done{0};
  {
    WorkerPool pool(2);
    for (int i = 0; i < 5; ++i) {
      pool.post([&] {
        gate.arrive();
        gate.waitOpen();
        ++done;
      });
    }
    EXPECT_TRUE(gate.waitForArrivals(2));
    std::this_thread::sleep_for(20ms);  // give a wrongly started third thread the time to show
    EXPECT_EQ(gate.arrived(), 2);
    EXPECT_EQ(pool.threadCount(), 2u);
    gate.open();
  }
  EXPECT_EQ(done, 5);
}

// Threads left idle past the limit end; the pool grows again for later work.
TEST(WorkerPool, IdleThreadsEndAfterTheLimit) {
  WorkerPool pool(WorkerPool::unbounded, 20ms);
  for (int round = 0; round < 2; ++round) {
    Gate gate;
    for (int i = 0; i < 4; ++i) {
      pool.post([&] {
        gate.arrive();
        gate.waitOpen();
      });
    }
    EXPECT_TRUE(gate.waitForArrivals(4));
    EXPECT_EQ(pool.threadCount(), 4u);
    gate.open();
    EXPECT_TRUE(testing::eventually([&] { return pool.threadCount() == 0; }));
  }
}

// A task that waits on work it posted itself, several levels deep.
int nested(WorkerPool& pool, int depth) {
  if (depth == 0) return 0;
  return async(pool, [&pool, depth] { return nested(pool, depth - 1); }).get() + 1;
}

TEST(WorkerPool, TaskWaitingOnWorkItPostedDoesNotDeadlock) {
  auto& pool = WorkerPool::shared();
  EXPECT_EQ(async(pool, [&pool] { return nested(pool, 8); }).get(), 8);
}

}  // namespace
}  // namespace vesk
