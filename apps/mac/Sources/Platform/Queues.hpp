// Where work runs: the main queue (one thread, never blocked), the elastic worker pool for
// blocking work, and named serial queues.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Platform/Clock.hpp"
#include "Platform/Executor.hpp"

namespace vesk {

// The "main thread": one thread running an event loop (Boost.Asio io_context). Connection,
// Reach and settings observers live here; nothing may block on it.
class MainQueue final : public Executor {
 public:
  static MainQueue& shared();

  void post(Task task) override;
  void postAfter(Duration delay, Task task, Clock& clock = *Clock::system());
  bool isCurrent() const;

  // Runs `fn` on the main queue and waits for it; runs inline when already on the main queue.
  void runSync(const std::function<void()>& fn);

  // The event loop behind the queue, for asynchronous network code (see MainQueueAsio.hpp).
  void* nativeContext();

  ~MainQueue() override;

 private:
  MainQueue();
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Blocking work: undo handlers, file walks, pairing and settings work. Grows by one thread
// whenever a task arrives and every thread is busy, up to `maxThreads`; past that, tasks queue.
// A thread left idle for `idleLimit` ends.
class WorkerPool final : public Executor {
 public:
  static constexpr size_t unbounded = SIZE_MAX;

  // The pool of blocking work, capped at 64 threads; its threads never end.
  static WorkerPool& shared();
  // Verb runs. A verb may wait for minutes (on a person, a page, a command), and no number of
  // waiting verbs may hold back another ask or the shared pool: this pool has no cap, and a
  // thread idle for a minute ends.
  static WorkerPool& verbs();

  explicit WorkerPool(size_t maxThreads, Duration idleLimit = Duration::max());
  ~WorkerPool() override;  // finishes queued tasks, then joins

  void post(Task task) override;
  size_t threadCount() const;

 private:
  void run();
  bool waitForTask(std::unique_lock<std::mutex>& lock);
  void retire();

  const size_t maxThreads_;
  const Duration idleLimit_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Task> tasks_;
  std::vector<std::thread> threads_;
  size_t idle_ = 0;
  bool stopping_ = false;
};

// Runs its tasks one at a time, in order, on a thread of its own.
class SerialQueue final : public Executor {
 public:
  explicit SerialQueue(std::string name);
  ~SerialQueue() override;  // finishes queued tasks, then joins

  void post(Task task) override;
  bool isCurrent() const;
  // Runs `fn` on the queue and waits for it; inline when already on the queue.
  void runSync(const std::function<void()>& fn);
  const std::string& name() const { return name_; }

 private:
  void run();

  const std::string name_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Task> tasks_;
  bool stopping_ = false;
  std::thread thread_;
};

// Calls `body(i)` for every i below `count`, on the calling thread helped by up to `helpers`
// tasks of WorkerPool::shared(); returns once every call has returned. The order of the calls is
// not fixed. When calls throw, the first exception is passed on after all have ended. Blocks.
void parallelFor(size_t count, size_t helpers, const std::function<void(size_t)>& body);

}  // namespace vesk
