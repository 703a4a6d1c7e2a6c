/*
 * Runs calls after a delay, on the machine's time or on time moved by hand, and lets a blocked
 * thread be woken early by a cancellation. Both clocks wrap a call in the same one-shot timer,
 * keep it in a map ordered by due time, and fire it with their own lock released. The real clock
 * does this on one background thread, the virtual one on the thread that advances it. The
 * cancellable sleep joins the two halves: a timer and a cancellation callback set flags in one
 * shared wait, and whichever comes first ends it.
 */
#include "Platform/Clock.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

namespace vesk {
namespace {

// A scheduled call, held until it fires or is cancelled: a cancelled timer lets go of its call,
// and of everything the call holds, at once rather than when its time comes.
class TimerCall : public Timer {
 public:
  TimerCall(Executor& e, std::function<void()> f) : executor_(e), fn_(std::move(f)) {}

  void cancel() override {
    std::function<void()> dropped;
    {
      std::lock_guard lock(mutex_);
      cancelled_ = true;
      dropped.swap(fn_);
    }
    // `dropped` ends here, outside the lock: what it holds may take locks of its own.
  }

  bool cancelled() const {
    std::lock_guard lock(mutex_);
    return cancelled_;
  }

  // Posts the call to its executor unless the timer was cancelled; at most once.
  void fire() {
    std::function<void()> fn;
    {
      std::lock_guard lock(mutex_);
      if (cancelled_) return;
      // The swap leaves `fn_` empty, so a second fire finds nothing to post. Posting waits until
      // the lock is gone, because an inline executor runs the call within `post`, and that call
      // may cancel this very timer.
      fn.swap(fn_);
    }
    if (fn) executor_.post(std::move(fn));
  }

 private:
  mutable std::mutex mutex_;
  // Held by reference: the executor must live until the timer can no longer fire.
  Executor& executor_;
  std::function<void()> fn_;
  bool cancelled_ = false;
};

// One thread that fires the real clock's timers.
class TimerThread {
 public:
  static TimerThread& shared() {
    static TimerThread* t = new TimerThread;  // lives for the process, like the system's timers
    return *t;
  }

  void add(MonoTime at, std::shared_ptr<TimerCall> entry) {
    {
      std::lock_guard lock(mutex_);
      timers_.emplace(at, std::move(entry));
    }
    // The new timer may be due before the one the thread is sleeping towards, so it has to look
    // again.
    wake_.notify_one();
  }

 private:
  TimerThread() : thread_([this] { run(); }) { thread_.detach(); }

  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      if (timers_.empty()) {
        wake_.wait(lock);
        continue;
      }
      auto first = timers_.begin();
      if (first->first > std::chrono::steady_clock::now()) {
        // May return early, for a new timer or for no reason; the loop then reads the first entry
        // and the time afresh.
        wake_.wait_until(lock, first->first);
        continue;
      }
      // A cancelled timer stays in the map until its due time and is taken out here like the
      // others; its `fire` then posts nothing.
      auto entry = std::move(first->second);
      timers_.erase(first);
      lock.unlock();
      entry->fire();
      entry.reset();  // before the lock: the last hold on the call may go with it
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::multimap<MonoTime, std::shared_ptr<TimerCall>> timers_;
  // Declared last, so that the mutex, the condition and the map exist before the thread starts
  // using them.
  std::thread thread_;
};

class SystemClock final : public Clock {
 public:
  MonoTime now() const override { return std::chrono::steady_clock::now(); }
  WallTime wallNow() const override { return std::chrono::system_clock::now(); }
  std::shared_ptr<Timer> schedule(Duration delay, Executor& executor,
                                  std::function<void()> fn) override {
    auto entry = std::make_shared<TimerCall>(executor, std::move(fn));
    TimerThread::shared().add(now() + delay, entry);
    return entry;
  }
};

}  // namespace

std::shared_ptr<Clock> Clock::system() {
  static auto clock = std::make_shared<SystemClock>();
  return clock;
}

// --- VirtualClock ---

struct VirtualClock::Entry final : TimerCall {
  using TimerCall::TimerCall;
};

VirtualClock::VirtualClock(WallTime wallStart) : wallStart_(wallStart) {}

Duration VirtualClock::elapsedFor(std::thread::id thread) const {
  // With 10 s elapsed and an advance of 5 s under way, other threads already read 15 s, while the
  // advancing thread reads 12 s during a timer due at 12 s.
  return advance_ && advance_->first != thread ? advance_->second : elapsed_;
}

MonoTime VirtualClock::now() const {
  std::lock_guard lock(mutex_);
  return MonoTime(elapsedFor(std::this_thread::get_id())) + std::chrono::hours(24);
}

WallTime VirtualClock::wallNow() const {
  std::lock_guard lock(mutex_);
  return wallStart_ + std::chrono::duration_cast<WallTime::duration>(elapsedFor(std::this_thread::get_id()));
}

std::shared_ptr<Timer> VirtualClock::schedule(Duration delay, Executor& executor,
                                              std::function<void()> fn) {
  auto entry = std::make_shared<Entry>(executor, std::move(fn));
  {
    std::lock_guard lock(mutex_);
    // A negative delay counts as zero. A timer due right now still waits for an advance, though
    // `advance` of zero is enough to fire it.
    timers_.emplace(elapsedFor(std::this_thread::get_id()) + std::max(delay, Duration(0)), entry);
  }
  changed_.notify_all();
  return entry;
}

void VirtualClock::advance(Duration d) {
  // Held for the whole advance, so a timer's inline call must not wait for another thread that is
  // itself advancing this clock.
  std::lock_guard advancing(advancing_);
  std::unique_lock lock(mutex_);
  const Duration target = elapsed_ + d;
  // The outer advance's view is kept and put back at the end, so a nested advance does not end it
  // for other threads.
  const auto outer = std::exchange(advance_, std::pair(std::this_thread::get_id(), target));
  for (;;) {
    // Looked up anew on each pass: with the lock released, a fired call may have added timers or
    // run a nested advance.
    auto first = timers_.begin();
    if (first == timers_.end() || first->first > target) break;
    elapsed_ = std::max(elapsed_, first->first);
    auto entry = std::move(first->second);
    timers_.erase(first);
    if (entry->cancelled()) continue;
    lock.unlock();
    entry->fire();
    entry.reset();
    lock.lock();
  }
  elapsed_ = std::max(elapsed_, target);  // an advance nested in a timer's call may have gone further
  advance_ = outer;
  lock.unlock();
  changed_.notify_all();
}

size_t VirtualClock::pendingTimers() const {
  std::lock_guard lock(mutex_);
  size_t n = 0;
  // Cancelled timers remain in the map until an advance reaches them, so its size would count too
  // many.
  for (auto& [due, e] : timers_) n += e->cancelled() ? 0 : 1;
  return n;
}

bool VirtualClock::hasTimerDueIn(Duration delay) const {
  std::lock_guard lock(mutex_);
  const Duration now = elapsedFor(std::this_thread::get_id());
  return std::any_of(timers_.begin(), timers_.end(),
                     [&](const auto& timer) { return !timer.second->cancelled() && timer.first - now == delay; });
}

bool VirtualClock::waitForTimers(size_t count, Duration limit) const {
  auto deadline = std::chrono::steady_clock::now() + limit;
  std::unique_lock lock(mutex_);
  for (;;) {
    size_t n = 0;
    for (auto& [due, e] : timers_) n += e->cancelled() ? 0 : 1;
    if (n >= count) return true;
    // Cancellation does not notify, so poll briefly as well.
    if (changed_.wait_until(lock, std::min(deadline, std::chrono::steady_clock::now() +
                                                         std::chrono::milliseconds(5))) ==
            std::cv_status::timeout &&
        std::chrono::steady_clock::now() >= deadline)
      return false;
  }
}

// --- CancelToken ---

struct CancelToken::State {
  std::mutex mutex;
  bool cancelled = false;
  // Ids start at 1, which leaves 0 for a callback that ran at once: removing 0 erases nothing.
  uint64_t nextId = 1;
  std::map<uint64_t, std::function<void()>> callbacks;
};

CancelToken::CancelToken() : state_(std::make_shared<State>()) {}

void CancelToken::cancel() {
  std::map<uint64_t, std::function<void()>> run;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->cancelled) return;
    state_->cancelled = true;
    // Taken out under the lock but run after it, so a callback may use this token again without
    // deadlock.
    run.swap(state_->callbacks);
  }
  for (auto& [id, fn] : run) fn();
}

bool CancelToken::isCancelled() const {
  std::lock_guard lock(state_->mutex);
  return state_->cancelled;
}

uint64_t CancelToken::onCancel(std::function<void()> fn) const {
  {
    std::lock_guard lock(state_->mutex);
    if (!state_->cancelled) {
      uint64_t id = state_->nextId++;
      state_->callbacks.emplace(id, std::move(fn));
      return id;
    }
  }
  fn();
  return 0;
}

void CancelToken::removeCallback(uint64_t id) const {
  std::lock_guard lock(state_->mutex);
  // Does not stop or await a callback that `cancel` has already taken out, so a callback must own
  // whatever it touches.
  state_->callbacks.erase(id);
}

bool sleepFor(Duration d, const CancelToken& token, Clock& clock) {
  // Nothing to wait for: a virtual clock would otherwise hold the caller until someone advances it.
  if (d <= Duration(0)) return !token.isCancelled();
  struct Wait {
    std::mutex mutex;
    std::condition_variable cv;
    bool timeUp = false;
    bool cancelled = false;
  };
  // Shared with both callbacks, since one of them may still be running after this function has
  // returned.
  auto wait = std::make_shared<Wait>();
  auto wake = [wait](bool cancelled) {
    {
      std::lock_guard lock(wait->mutex);
      (cancelled ? wait->cancelled : wait->timeUp) = true;
    }
    wait->cv.notify_all();
  };
  auto timer = clock.schedule(d, InlineExecutor::shared(), [wake] { wake(false); });
  // On a token already cancelled this sets the flag before the wait begins, and the wait's
  // condition then lets it through at once.
  uint64_t id = token.onCancel([wake] { wake(true); });
  {
    std::unique_lock lock(wait->mutex);
    wait->cv.wait(lock, [&] { return wait->timeUp || wait->cancelled; });
  }
  timer->cancel();
  token.removeCallback(id);
  std::lock_guard lock(wait->mutex);
  // Cancellation wins when both flags are set, even if the time ran out first.
  return !wait->cancelled;
}

}  // namespace vesk
