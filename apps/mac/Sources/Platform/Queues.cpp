#include "Platform/Queues.hpp"

#include "Platform/Faults.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <future>

namespace vesk {
namespace {

// How long a queue's thread that ran out of work keeps looking for more before it sleeps. The
// next task often comes within microseconds (an ask's answer back from its verb, the next ask
// after an answer), and waking a sleeping thread takes tens of them.
constexpr auto spinLimit = std::chrono::microseconds(200);

// Runs the context's handlers until it stops, looking for the next for `spinLimit` before
// sleeping in the context's wait.
void runSpinning(boost::asio::io_context& context) {
  while (!context.stopped()) {
    const auto until = std::chrono::steady_clock::now() + spinLimit;
    bool ran = false;
    do {
      ran = context.poll_one() > 0;
    } while (!ran && !context.stopped() && std::chrono::steady_clock::now() < until);
    if (!ran) context.run_one();
  }
}

// Runs `fn` on `executor` and waits for it, passing its exception on.
void runAndWait(Executor& executor, const std::function<void()>& fn) {
  std::promise<void> done;
  executor.post([&] {
    try {
      fn();
      done.set_value();
    } catch (...) {
      done.set_exception(std::current_exception());
    }
  });
  done.get_future().get();
}

// Takes the first of `tasks` and runs it with `lock` released. Tasks report their own failures
// (through promises); an exception that escapes one is a fault of the program.
void runFirst(std::deque<Task>& tasks, std::unique_lock<std::mutex>& lock) {
  Task task = std::move(tasks.front());
  tasks.pop_front();
  lock.unlock();
  try {
    task();
  } catch (...) {  // the queue goes on; whatever was thrown is kept as a fault
    faults::record("a queued task");
  }
  lock.lock();
}

}  // namespace

// --- MainQueue ---

struct MainQueue::Impl {
  boost::asio::io_context context{1};
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard{
      context.get_executor()};
  std::thread thread;
};

MainQueue::MainQueue() : impl_(std::make_unique<Impl>()) {
  impl_->thread = std::thread([this] {
    for (;;) {
      try {
        runSpinning(impl_->context);
        return;
      } catch (...) {
        // A task that throws must not take the main queue down with it; what it threw is a fault.
        faults::record("a main-queue task");
      }
    }
  });
}

MainQueue::~MainQueue() {
  impl_->guard.reset();
  impl_->context.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

MainQueue& MainQueue::shared() {
  static MainQueue* queue = new MainQueue;  // lives for the process, like the main thread
  return *queue;
}

void MainQueue::post(Task task) { boost::asio::post(impl_->context, std::move(task)); }

void MainQueue::postAfter(Duration delay, Task task, Clock& clock) {
  clock.schedule(delay, *this, std::move(task));
}

bool MainQueue::isCurrent() const { return std::this_thread::get_id() == impl_->thread.get_id(); }

void MainQueue::runSync(const std::function<void()>& fn) {
  if (isCurrent()) {
    fn();
    return;
  }
  runAndWait(*this, fn);
}

void* MainQueue::nativeContext() { return &impl_->context; }

// --- WorkerPool ---

WorkerPool& WorkerPool::shared() {
  static WorkerPool* pool = new WorkerPool(64);  // lives for the process
  return *pool;
}

WorkerPool& WorkerPool::verbs() {
  static WorkerPool* pool = new WorkerPool(unbounded, std::chrono::minutes(1));  // lives for the process
  return *pool;
}

WorkerPool::WorkerPool(size_t maxThreads, Duration idleLimit)
    : maxThreads_(std::max<size_t>(1, maxThreads)), idleLimit_(idleLimit) {}

WorkerPool::~WorkerPool() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (auto& t : threads_) t.join();
}

void WorkerPool::post(Task task) {
  {
    std::lock_guard lock(mutex_);
    tasks_.push_back(std::move(task));
    // Every idle thread takes one task; start another thread when tasks outnumber them.
    if (tasks_.size() > idle_ && threads_.size() < maxThreads_) {
      threads_.emplace_back([this] { run(); });
      return;
    }
  }
  // Woken after the lock is let go, so that the thread woken does not at once wait for it (a
  // pool outlives every call of its post).
  wake_.notify_one();
}

size_t WorkerPool::threadCount() const {
  std::lock_guard lock(mutex_);
  return threads_.size();
}

void WorkerPool::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    ++idle_;
    const bool woken = waitForTask(lock);
    --idle_;
    if (!woken) return retire();
    if (tasks_.empty()) return;  // stopping, and nothing left to do
    runFirst(tasks_, lock);
  }
}

// False when the thread stayed idle for the idle limit.
bool WorkerPool::waitForTask(std::unique_lock<std::mutex>& lock) {
  auto ready = [this] { return stopping_ || !tasks_.empty(); };
  const auto until = std::chrono::steady_clock::now() + spinLimit;
  while (!ready() && std::chrono::steady_clock::now() < until) {
    lock.unlock();
    std::this_thread::yield();
    lock.lock();
  }
  if (idleLimit_ == Duration::max()) {
    wake_.wait(lock, ready);
    return true;
  }
  return wake_.wait_for(lock, idleLimit_, ready);
}

// Ends the calling thread's place in the pool; the destructor then has nothing of it to join.
void WorkerPool::retire() {
  auto self = std::find_if(threads_.begin(), threads_.end(),
                           [](const std::thread& t) { return t.get_id() == std::this_thread::get_id(); });
  self->detach();
  threads_.erase(self);
}

// --- SerialQueue ---

SerialQueue::SerialQueue(std::string name) : name_(std::move(name)), thread_([this] { run(); }) {}

SerialQueue::~SerialQueue() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

void SerialQueue::post(Task task) {
  // Notify under the lock: once the task has run, the queue may be destroyed at once.
  std::lock_guard lock(mutex_);
  tasks_.push_back(std::move(task));
  wake_.notify_one();
}

bool SerialQueue::isCurrent() const { return std::this_thread::get_id() == thread_.get_id(); }

void SerialQueue::runSync(const std::function<void()>& fn) {
  if (isCurrent()) {
    fn();
    return;
  }
  runAndWait(*this, fn);
}

void SerialQueue::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return stopping_ || !tasks_.empty(); });
    if (tasks_.empty()) return;
    runFirst(tasks_, lock);
  }
}

// --- parallelFor ---

void parallelFor(size_t count, size_t helpers, const std::function<void(size_t)>& body) {
  if (count == 0) return;
  helpers = std::min(helpers, count - 1);
  // Shared with the helpers, which may start only after the work is done and then find none.
  struct Work {
    const std::function<void(size_t)>* body = nullptr;
    size_t count = 0;
    size_t grain = 1;  // indices taken at a time: about sixteen runs for each thread
    std::atomic<size_t> next{0};
    std::atomic<size_t> unfinished{0};
    std::mutex mutex;
    std::condition_variable finished;
    std::exception_ptr failure;  // the first, guarded by `mutex`
  };
  auto work = std::make_shared<Work>();
  work->body = &body;
  work->count = count;
  work->grain = std::max<size_t>(1, count / ((helpers + 1) * 16));
  work->unfinished = count;
  auto takeSome = [](const std::shared_ptr<Work>& w) {
    for (size_t begin; (begin = w->next.fetch_add(w->grain)) < w->count;) {
      const size_t end = std::min(begin + w->grain, w->count);
      for (size_t i = begin; i < end; ++i) {
        try {
          (*w->body)(i);
        } catch (...) {
          std::lock_guard lock(w->mutex);
          if (!w->failure) w->failure = std::current_exception();
        }
      }
      if (w->unfinished.fetch_sub(end - begin) == end - begin) {
        std::lock_guard lock(w->mutex);
        w->finished.notify_all();
      }
    }
  };
  for (size_t h = 0; h < helpers; ++h) WorkerPool::shared().post([work, takeSome] { takeSome(work); });
  takeSome(work);
  std::unique_lock lock(work->mutex);
  work->finished.wait(lock, [&] { return work->unfinished == 0; });
  if (work->failure) std::rethrow_exception(work->failure);
}

InlineExecutor& InlineExecutor::shared() {
  static InlineExecutor executor;
  return executor;
}

}  // namespace vesk
