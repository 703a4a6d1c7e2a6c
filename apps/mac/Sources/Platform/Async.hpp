// Coroutines on the main queue: fire-and-forget tasks that await futures and sleeps, so that
// the session loop and other main-queue work read top to bottom without blocking the queue.
#pragma once

#include <coroutine>
#include <exception>
#include <memory>
#include <mutex>

#include "Platform/Clock.hpp"
#include "Platform/Faults.hpp"
#include "Platform/Future.hpp"
#include "Platform/Queues.hpp"

namespace vesk {

// A coroutine started at once on the calling thread (the main queue) and never awaited; it
// resumes on the main queue after every wait. An exception escaping it is a fault of the program
// (faults::record): the coroutine ends, the main queue goes on.
struct MainTask {
  struct promise_type {
    MainTask get_return_object() noexcept { return {}; }
    std::suspend_never initial_suspend() noexcept { return {}; }
    std::suspend_never final_suspend() noexcept { return {}; }
    void return_void() noexcept {}
    void unhandled_exception() noexcept { faults::record("a main-queue coroutine"); }
  };
};

// `co_await future` in a MainTask: resumes on the main queue with the value, or throws.
template <class T>
auto operator co_await(Future<T> future) {
  struct Awaiter {
    Future<T> future;
    bool await_ready() const { return future.isReady(); }
    void await_suspend(std::coroutine_handle<> h) const {
      future.onDone(MainQueue::shared(), [h] { h.resume(); });
    }
    T await_resume() const { return future.get(); }
  };
  return Awaiter{std::move(future)};
}

// A wait on `clock`, armed when made, so that time moved on from then on counts towards it,
// and awaited later with `co_await`: it resumes on the main queue after `d`, or as soon as
// `token` is cancelled, and gives false when cancelled. Its timer ends with it.
class MainSleep {
 public:
  MainSleep(Duration d, CancelToken token, Clock& clock) : token_(std::move(token)) {
    auto wake = [state = state_] { state->wake(); };
    timer_ = clock.schedule(d, InlineExecutor::shared(), wake);
    callback_ = token_.onCancel(wake);
  }
  ~MainSleep() {
    timer_->cancel();
    token_.removeCallback(callback_);
  }
  MainSleep(const MainSleep&) = delete;
  MainSleep& operator=(const MainSleep&) = delete;

  auto operator co_await() const {
    struct Awaiter {
      std::shared_ptr<State> state;
      CancelToken token;
      bool await_ready() const { return state->isDone(); }
      bool await_suspend(std::coroutine_handle<> h) const { return state->park(h); }
      bool await_resume() const { return !token.isCancelled(); }
    };
    return Awaiter{state_, token_};
  }

 private:
  struct State {
    std::mutex mutex;
    bool done = false;
    std::coroutine_handle<> waiter;

    bool isDone() {
      std::lock_guard lock(mutex);
      return done;
    }
    // Keeps `h` to resume when the wait ends; false when it has ended already.
    bool park(std::coroutine_handle<> h) {
      std::lock_guard lock(mutex);
      if (done) return false;
      waiter = h;
      return true;
    }
    // The first of the timer and the cancellation ends the wait.
    void wake() {
      std::coroutine_handle<> h;
      {
        std::lock_guard lock(mutex);
        if (done) return;
        done = true;
        h = waiter;
      }
      if (h) MainQueue::shared().post([h] { h.resume(); });
    }
  };

  std::shared_ptr<State> state_ = std::make_shared<State>();
  CancelToken token_;
  std::shared_ptr<Timer> timer_;
  uint64_t callback_ = 0;
};

}  // namespace vesk
