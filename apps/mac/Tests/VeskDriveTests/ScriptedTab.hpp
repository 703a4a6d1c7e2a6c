// A browser tab played by a test: each DevTools method answered by a scripted function, every
// call recorded with the virtual time it was made at; and a way to run blocking page code while
// virtual time moves on.
#pragma once

#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Platform/Clock.hpp"
#include "VeskDrive/Browser/CDPPage.hpp"
#include "VeskReach/Protocol.hpp"

namespace vesk::testing {

// A tab that answers each DevTools method with a scripted function and records every call with
// the virtual time it was made at.
class ScriptedTab {
 public:
  struct Call {
    std::string method;
    JSONValue params;
    Duration at;
  };
  using Answer = std::function<JSONValue(const JSONValue& params)>;

  explicit ScriptedTab(std::shared_ptr<VirtualClock> clock) : clock_(std::move(clock)), start_(clock_->now()) {}

  void on(const std::string& method, Answer answer) {
    std::lock_guard lock(mutex_);
    answers_[method] = std::move(answer);
  }
  void on(const std::string& method, JSONValue result) {
    on(method, [result](const JSONValue&) { return result; });
  }

  // Each call is answered before the send returns.
  CDPPage::Send send() {
    return [this](const std::string& method, const JSONValue& params) {
      Answer answer;
      {
        std::lock_guard lock(mutex_);
        calls_.push_back({method, params, clock_->now() - start_});
        auto it = answers_.find(method);
        if (it == answers_.end()) throw VerbError(Why::failed, "unscripted " + method);
        answer = it->second;
      }
      return makeReadyFuture(answer(params));
    };
  }

  std::vector<Call> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  std::vector<std::string> methods() const {
    std::vector<std::string> names;
    for (const auto& call : calls()) names.push_back(call.method);
    return names;
  }
  std::vector<JSONValue> params(const std::string& method) const {
    std::vector<JSONValue> list;
    for (const auto& call : calls()) {
      if (call.method == method) list.push_back(call.params);
    }
    return list;
  }

 private:
  std::shared_ptr<VirtualClock> clock_;
  MonoTime start_;
  mutable std::mutex mutex_;
  std::map<std::string, Answer> answers_;
  std::vector<Call> calls_;
};

// Runs `fn` on its own thread while virtual time moves on in steps of 1 ms whenever it waits.
template <class F>
auto inVirtualTime(VirtualClock& clock, F fn) {
  using namespace std::chrono_literals;
  auto done = std::async(std::launch::async, std::move(fn));
  while (done.wait_for(0s) != std::future_status::ready) {
    if (clock.pendingTimers() > 0) {
      clock.advance(1ms);
    } else {
      std::this_thread::sleep_for(50us);
    }
  }
  return done.get();
}

}  // namespace vesk::testing
