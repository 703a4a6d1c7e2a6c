// A value or an exception that arrives later, with many waiters. `then` chains work on an
// executor; `get` blocks and must never be called on the main queue.
#pragma once

#include <cassert>
#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "Platform/Queues.hpp"

namespace vesk {

template <class T>
class Future;
template <class T>
class Promise;

namespace detail {

struct Unit {};
template <class T>
using Stored = std::conditional_t<std::is_void_v<T>, Unit, T>;

template <class T>
struct FutureState {
  std::mutex mutex;
  std::condition_variable done;
  std::variant<std::monostate, Stored<T>, std::exception_ptr> result;
  std::vector<std::function<void()>> continuations;

  bool ready() const { return result.index() != 0; }

  template <class V>
  void complete(V&& v) {
    std::vector<std::function<void()>> run;
    {
      std::lock_guard lock(mutex);
      if (ready()) throw std::logic_error("promise already satisfied");
      result = std::forward<V>(v);
      run.swap(continuations);
    }
    done.notify_all();
    for (auto& c : run) c();
  }

  // Calls `fn` once the state is complete: at once when it already is.
  void whenDone(std::function<void()> fn) {
    {
      std::lock_guard lock(mutex);
      if (!ready()) {
        continuations.push_back(std::move(fn));
        return;
      }
    }
    fn();
  }
};

}  // namespace detail

template <class T>
class Future {
 public:
  Future() = default;
  bool valid() const { return state_ != nullptr; }

  bool isReady() const {
    std::lock_guard lock(state_->mutex);
    return state_->ready();
  }

  // Waits for the result; rethrows a stored exception. Never waits on the main queue.
  T get() const {
    std::unique_lock lock(state_->mutex);
    assert((state_->ready() || !MainQueue::shared().isCurrent()) &&
           "Future::get would block the main queue");
    state_->done.wait(lock, [&] { return state_->ready(); });
    if (auto* e = std::get_if<std::exception_ptr>(&state_->result)) std::rethrow_exception(*e);
    if constexpr (std::is_void_v<T>) {
      return;
    } else {
      return std::get<1>(state_->result);
    }
  }

  // `get` that moves the value out instead of copying it, for a large value that no one else
  // reads: any later `get` or `take` of this result sees what is left of it.
  T take() const
    requires(!std::is_void_v<T>)
  {
    std::unique_lock lock(state_->mutex);
    assert((state_->ready() || !MainQueue::shared().isCurrent()) &&
           "Future::take would block the main queue");
    state_->done.wait(lock, [&] { return state_->ready(); });
    if (auto* e = std::get_if<std::exception_ptr>(&state_->result)) std::rethrow_exception(*e);
    return std::move(std::get<1>(state_->result));
  }

  // Calls `fn(Future<T>)` on `executor` once this future is complete; gives a future of its
  // result. `fn` receives the completed future so that it sees values and exceptions alike.
  template <class F>
  auto then(Executor& executor, F fn) const -> Future<std::invoke_result_t<F, Future<T>>> {
    using R = std::invoke_result_t<F, Future<T>>;
    auto next = std::make_shared<Promise<R>>();
    Future<R> result = next->future();
    Future<T> self = *this;
    state_->whenDone([&executor, fn = std::move(fn), next, self]() mutable {
      executor.post([fn = std::move(fn), next, self]() mutable {
        try {
          if constexpr (std::is_void_v<R>) {
            fn(self);
            next->set();
          } else {
            next->set(fn(self));
          }
        } catch (...) {
          next->setException(std::current_exception());
        }
      });
    });
    return result;
  }

  // Calls `fn()` on `executor` once complete, ignoring the outcome.
  void onDone(Executor& executor, std::function<void()> fn) const {
    state_->whenDone([&executor, fn = std::move(fn)]() mutable { executor.post(std::move(fn)); });
  }

 private:
  friend class Promise<T>;
  explicit Future(std::shared_ptr<detail::FutureState<T>> s) : state_(std::move(s)) {}
  std::shared_ptr<detail::FutureState<T>> state_;
};

template <class T>
class Promise {
 public:
  Promise() : state_(std::make_shared<detail::FutureState<T>>()) {}

  Future<T> future() const { return Future<T>(state_); }

  template <class V = T>
    requires(!std::is_void_v<V>)
  void set(V value) {
    state_->complete(detail::Stored<T>(std::move(value)));
  }
  void set()
    requires std::is_void_v<T>
  {
    state_->complete(detail::Unit{});
  }
  void setException(std::exception_ptr e) { state_->complete(std::move(e)); }

 private:
  std::shared_ptr<detail::FutureState<T>> state_;
};

// Runs `fn` on `executor` and gives its result as a future.
template <class F>
auto async(Executor& executor, F fn) -> Future<std::invoke_result_t<F>> {
  using R = std::invoke_result_t<F>;
  auto promise = std::make_shared<Promise<R>>();
  executor.post([promise, fn = std::move(fn)]() mutable {
    try {
      if constexpr (std::is_void_v<R>) {
        fn();
        promise->set();
      } else {
        promise->set(fn());
      }
    } catch (...) {
      promise->setException(std::current_exception());
    }
  });
  return promise->future();
}

template <class T>
Future<T> makeReadyFuture(T value) {
  Promise<T> p;
  p.set(std::move(value));
  return p.future();
}

}  // namespace vesk
