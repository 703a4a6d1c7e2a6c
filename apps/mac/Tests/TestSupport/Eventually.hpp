// Waiting in real time for something another thread or process does.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace vesk::testing {

// Asks `ready` every 20 ms until it is true or `limit` has passed; gives its last answer.
inline bool eventually(const std::function<bool()>& ready,
                       std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!ready()) {
    if (std::chrono::steady_clock::now() >= deadline) return ready();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// Whether `future` (anything with isReady()) is ready within `limit`.
template <class Future>
bool readyWithin(const Future& future, std::chrono::milliseconds limit) {
  return eventually([&] { return future.isReady(); }, limit);
}

}  // namespace vesk::testing
