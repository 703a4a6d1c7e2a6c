// A published value (and a plain signal) with subscriptions that end when destroyed.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace vesk {

// Ends its subscription when destroyed or reset.
class Subscription {
 public:
  Subscription() = default;
  explicit Subscription(std::function<void()> cancel) : cancel_(std::move(cancel)) {}
  Subscription(Subscription&& o) noexcept : cancel_(std::exchange(o.cancel_, nullptr)) {}
  Subscription& operator=(Subscription&& o) noexcept {
    if (this != &o) {
      reset();
      cancel_ = std::exchange(o.cancel_, nullptr);
    }
    return *this;
  }
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;
  ~Subscription() { reset(); }

  void reset() {
    if (auto c = std::exchange(cancel_, nullptr)) c();
  }

 private:
  std::function<void()> cancel_;
};

// Callbacks run on the thread that emits, in subscription order, without any lock held. A
// subscription ended while an emit is under way is not called from then on.
template <class... Args>
class Signal {
 public:
  Signal() : slots_(std::make_shared<Slots>()) {}
  Signal(const Signal&) = delete;
  Signal& operator=(const Signal&) = delete;

  [[nodiscard]] Subscription subscribe(std::function<void(const Args&...)> fn) {
    auto slot = std::make_shared<Slot>(std::move(fn));
    uint64_t id;
    {
      std::lock_guard lock(slots_->mutex);
      id = slots_->nextId++;
      slots_->live.emplace(id, slot);
    }
    std::weak_ptr<Slots> weak = slots_;
    return Subscription([weak, id, slot] {
      slot->live = false;
      if (auto s = weak.lock()) {
        std::lock_guard lock(s->mutex);
        s->live.erase(id);
      }
    });
  }

  void emit(const Args&... args) const {
    std::vector<std::shared_ptr<Slot>> copy;
    {
      std::lock_guard lock(slots_->mutex);
      copy.reserve(slots_->live.size());
      for (auto& entry : slots_->live) copy.push_back(entry.second);
    }
    for (auto& slot : copy) {
      if (slot->live) slot->fn(args...);
    }
  }

 private:
  struct Slot {
    explicit Slot(std::function<void(const Args&...)> f) : fn(std::move(f)) {}
    std::function<void(const Args&...)> fn;
    std::atomic<bool> live{true};
  };
  struct Slots {
    std::mutex mutex;
    uint64_t nextId = 1;
    std::map<uint64_t, std::shared_ptr<Slot>> live;
  };
  std::shared_ptr<Slots> slots_;
};

// A value that subscribers watch. `set` stores the value and then tells every subscriber.
template <class T>
class Observable {
 public:
  explicit Observable(T initial = T()) : value_(std::move(initial)) {}

  T get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }

  void set(T v) {
    {
      std::lock_guard lock(mutex_);
      value_ = v;
    }
    changed_.emit(v);
  }

  // Subscribers get each new value; not the current one.
  [[nodiscard]] Subscription subscribe(std::function<void(const T&)> fn) {
    return changed_.subscribe(std::move(fn));
  }

 private:
  mutable std::mutex mutex_;
  T value_;
  Signal<T> changed_;
};

}  // namespace vesk
