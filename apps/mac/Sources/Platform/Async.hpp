// Coroutines on the main queue: fire-and-forget tasks that await futures and sleeps, so that
// the session loop and other main-queue work read top to bottom without blocking the queue.
#pragma once

#include <atomic>
#include <coroutine>
#include <exception>
#include <memory>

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

// `co_await sleepOnMain(d, token, clock)`: resumes on the main queue after `d`, or as soon as
// `token` is cancelled. Gives false when cancelled.
inline auto sleepOnMain(Duration d, CancelToken token, Clock& clock) {
  struct Awaiter {
    Duration d;
    CancelToken token;
    Clock& clock;
    std::shared_ptr<std::atomic<bool>> fired = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<Timer> timer;
    uint64_t callback = 0;

    bool await_ready() const { return token.isCancelled(); }
    void await_suspend(std::coroutine_handle<> h) {
      auto once = [fired = fired, h] {
        if (!fired->exchange(true)) MainQueue::shared().post([h] { h.resume(); });
      };
      timer = clock.schedule(d, InlineExecutor::shared(), once);
      callback = token.onCancel(once);
    }
    bool await_resume() {
      if (timer) timer->cancel();
      token.removeCallback(callback);
      return !token.isCancelled();
    }
  };
  return Awaiter{d, std::move(token), clock};
}

}  // namespace vesk
