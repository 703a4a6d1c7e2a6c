// Time for everything that waits: a real clock, and a virtual one that tests advance by hand,
// so that time-outs, back-off and keep-alive are tested without sleeping.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "Platform/Executor.hpp"

namespace vesk {

using Duration = std::chrono::nanoseconds;
using MonoTime = std::chrono::time_point<std::chrono::steady_clock, Duration>;
// Nanoseconds on every standard library (libc++'s system clock counts microseconds).
using WallTime = std::chrono::time_point<std::chrono::system_clock, Duration>;

// Seconds as a Duration: seconds(1.5).
constexpr Duration seconds(double s) {
  return std::chrono::duration_cast<Duration>(std::chrono::duration<double>(s));
}

// A scheduled call; cancelling it before it fires stops it. Dropping the handle does not.
class Timer {
 public:
  virtual ~Timer() = default;
  virtual void cancel() = 0;
};

class Clock {
 public:
  virtual ~Clock() = default;
  virtual MonoTime now() const = 0;       // for measuring intervals
  virtual WallTime wallNow() const = 0;   // for dates that are shown or sent
  // Posts `fn` to `executor` once `delay` has passed, unless the returned timer is cancelled first.
  virtual std::shared_ptr<Timer> schedule(Duration delay, Executor& executor,
                                          std::function<void()> fn) = 0;

  // The process's real clock.
  static std::shared_ptr<Clock> system();
};

// A clock whose time moves only when a test advances it. Timers fire, in time order, on the
// thread that calls `advance`, by posting to their executors. An advance is one step for every
// other thread: from its start they see its target time, and what they schedule meanwhile
// counts from there, so what a timer's call does on another thread never races the advance
// that fired it.
class VirtualClock final : public Clock {
 public:
  explicit VirtualClock(WallTime wallStart = WallTime(std::chrono::seconds(1'700'000'000)));

  MonoTime now() const override;
  WallTime wallNow() const override;
  std::shared_ptr<Timer> schedule(Duration delay, Executor& executor,
                                  std::function<void()> fn) override;

  // Moves time forward by `d`, firing every timer that falls due on the way.
  void advance(Duration d);
  // How many timers are waiting; tests use it to know a component has armed its next wait.
  size_t pendingTimers() const;
  // Blocks (in real time, up to `limit`) until at least `count` timers are pending.
  bool waitForTimers(size_t count, Duration limit = std::chrono::seconds(10)) const;
  // Whether a pending timer falls due exactly `delay` from now; tests use it to tell which of
  // several waits a component has armed.
  bool hasTimerDueIn(Duration delay) const;

 private:
  struct Entry;

  // The time as `thread` sees it; called under `mutex_`.
  Duration elapsedFor(std::thread::id thread) const;

  std::recursive_mutex advancing_;  // one advance at a time; a timer's inline call may advance
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  Duration elapsed_{0};
  std::optional<std::pair<std::thread::id, Duration>> advance_;  // the advancing thread, its target
  WallTime wallStart_;
  std::multimap<Duration, std::shared_ptr<Entry>> timers_;
};

// A cancellation flag that waiters can watch.
class CancelToken {
 public:
  CancelToken();
  void cancel();
  bool isCancelled() const;

  // Calls `fn` once when cancelled (at once, on this thread, when already cancelled).
  // Returns an id for `removeCallback`.
  uint64_t onCancel(std::function<void()> fn) const;
  void removeCallback(uint64_t id) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// Blocks for `d` on `clock`. Returns false when `token` was cancelled before the time was up.
bool sleepFor(Duration d, const CancelToken& token, Clock& clock);

}  // namespace vesk
