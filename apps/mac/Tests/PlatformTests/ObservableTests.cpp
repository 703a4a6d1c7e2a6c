/*
 * Records what callbacks receive into vectors and compares them with the exact expected calls, for
 * a bare signal and for a value that announces changes through subscriptions. A callback lives as
 * long as the subscription object returned for it, so the tests end, move or outlive that object
 * and look at which later calls are absent.
 */
#include "Platform/Observable.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vesk {
namespace {

TEST(Signal, CallsSubscribersInOrderUntilTheirSubscriptionEnds) {
  Signal<std::string, int> signal;
  std::vector<std::string> calls;
  auto first = signal.subscribe([&](const std::string& s, int n) { calls.push_back("1:" + s + std::to_string(n)); });
  std::optional<Subscription> second =
      signal.subscribe([&](const std::string& s, int) { calls.push_back("2:" + s); });
  signal.emit("a", 1);
  second.reset();  // destroyed: no more calls
  signal.emit("b", 2);
  Subscription moved = std::move(first);  // a moved subscription stays live
  // The callback now belongs to `moved`, so "1:c3" is still recorded; resetting `moved` ends it
  // and "d" leaves no trace.
  signal.emit("c", 3);
  moved.reset();
  signal.emit("d", 4);
  EXPECT_EQ(calls, (std::vector<std::string>{"1:a1", "2:a", "1:b2", "1:c3"}));
}

TEST(Signal, SubscriptionEndedDuringAnEmitIsNotCalled) {
  Signal<int> signal;
  std::vector<std::string> calls;
  // Declared before `first`, whose callback captures it by reference, and filled only afterwards.
  std::optional<Subscription> later;
  auto first = signal.subscribe([&](int) {
    calls.push_back("first");
    later.reset();  // e.g. the first observer tears down the component behind the second
  });
  later = signal.subscribe([&](int) { calls.push_back("later"); });
  signal.emit(1);
  EXPECT_EQ(calls, std::vector<std::string>{"first"});
}

TEST(Signal, SubscriptionMayOutliveTheSignal) {
  Subscription subscription;
  {
    Signal<> signal;
    subscription = signal.subscribe([] {});
  }
  subscription.reset();  // must not touch the destroyed signal
}

TEST(Observable, TellsSubscribersEachNewValue) {
  Observable<int> value(1);
  std::vector<int> seen;
  {
    auto subscription = value.subscribe([&](const int& v) { seen.push_back(v); });
    EXPECT_TRUE(seen.empty());  // not the current value
    value.set(2);
    value.set(3);
  }
  value.set(4);
  EXPECT_EQ(seen, (std::vector<int>{2, 3}));
  EXPECT_EQ(value.get(), 4);
}

}  // namespace
}  // namespace vesk
