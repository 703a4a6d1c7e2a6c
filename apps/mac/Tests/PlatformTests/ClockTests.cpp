#include "Platform/Clock.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "Platform/Queues.hpp"

namespace vesk {
namespace {

using namespace std::chrono_literals;

TEST(VirtualClock, FiresDueTimersInTimeOrderAsItAdvances) {
  VirtualClock clock;
  const MonoTime start = clock.now();
  const WallTime wallStart = clock.wallNow();
  std::vector<std::pair<std::string, Duration>> fired;
  auto record = [&](std::string name) {
    return [&, name] { fired.emplace_back(name, clock.now() - start); };
  };
  auto& inline_ = InlineExecutor::shared();
  clock.schedule(seconds(3), inline_, record("c"));
  clock.schedule(seconds(1), inline_, record("a1"));
  clock.schedule(seconds(2), inline_, record("b"));
  clock.schedule(seconds(1), inline_, record("a2"));  // same time: in the order scheduled
  auto cancelled = clock.schedule(seconds(1.5), inline_, record("cancelled"));
  // A timer set from a firing timer that falls due within the same advance fires in it too.
  clock.schedule(seconds(2), inline_, [&] { clock.schedule(seconds(0.5), inline_, record("chained")); });
  cancelled->cancel();
  EXPECT_EQ(clock.pendingTimers(), 5u);

  clock.advance(seconds(1.5));
  EXPECT_EQ(clock.now() - start, seconds(1.5));
  EXPECT_EQ(clock.wallNow() - wallStart, std::chrono::milliseconds(1500));
  clock.advance(seconds(10));

  const std::vector<std::pair<std::string, Duration>> expected = {
      {"a1", seconds(1)}, {"a2", seconds(1)}, {"b", seconds(2)}, {"chained", seconds(2.5)}, {"c", seconds(3)}};
  EXPECT_EQ(fired, expected);
  EXPECT_EQ(clock.pendingTimers(), 0u);
}

// What another thread does while an advance runs (the call of a timer it fired, posted to a
// queue) happens at the advance's target: a wait it arms then counts from there, however the
// two threads interleave. Here the advance is held just after its first timer has fired.
TEST(VirtualClock, AnotherThreadLivesAtTheTargetWhileAnAdvanceRuns) {
  VirtualClock clock;
  const MonoTime start = clock.now();
  std::promise<void> fired;
  std::promise<void> armed;
  bool chainedFired = false;
  clock.schedule(seconds(1), InlineExecutor::shared(), [&] {
    clock.schedule(seconds(30), InlineExecutor::shared(), [&] { chainedFired = true; });
    fired.set_value();
    armed.get_future().wait();
  });
  Duration seen{};
  std::thread other([&] {
    fired.get_future().wait();
    seen = clock.now() - start;
    clock.schedule(seconds(60), InlineExecutor::shared(), [] {});
    armed.set_value();
  });
  clock.advance(seconds(61));
  other.join();
  EXPECT_EQ(seen, seconds(61));
  EXPECT_TRUE(chainedFired);  // set on the advancing thread at 1 s: due within the advance
  EXPECT_EQ(clock.pendingTimers(), 1u);
  EXPECT_TRUE(clock.hasTimerDueIn(seconds(60)));
}

// Time never runs back: an advance made inside a timer's call that goes past the outer
// advance's target leaves the clock where it went.
TEST(VirtualClock, AnAdvanceInsideATimersCallKeepsTimeMovingForward) {
  VirtualClock clock;
  const MonoTime start = clock.now();
  clock.schedule(seconds(1), InlineExecutor::shared(), [&] { clock.advance(seconds(100)); });
  clock.advance(seconds(10));
  EXPECT_EQ(clock.now() - start, seconds(101));
}

TEST(VirtualClock, WaitsForAComponentToArmItsTimer) {
  VirtualClock clock;
  std::thread arming([&] {
    std::this_thread::sleep_for(10ms);
    clock.schedule(seconds(5), InlineExecutor::shared(), [] {});
  });
  EXPECT_TRUE(clock.waitForTimers(1));
  EXPECT_FALSE(clock.waitForTimers(2, 20ms));
  arming.join();
}

TEST(SleepFor, EndsWhenTheVirtualTimeIsUp) {
  VirtualClock clock;
  CancelToken token;
  std::atomic<bool> finished{false};
  auto slept = std::async(std::launch::async, [&] {
    bool r = sleepFor(seconds(30), token, clock);
    finished = true;
    return r;
  });
  ASSERT_TRUE(clock.waitForTimers(1));
  clock.advance(seconds(29));
  std::this_thread::sleep_for(5ms);
  EXPECT_FALSE(finished);
  clock.advance(seconds(1));
  EXPECT_TRUE(slept.get());
}

TEST(SleepFor, CancellationFromAnotherThreadWakesTheSleeper) {
  struct Case {
    const char* name;
    std::shared_ptr<Clock> clock;
  };
  const Case cases[] = {{"virtual", std::make_shared<VirtualClock>()}, {"system", Clock::system()}};
  for (const auto& c : cases) {
    CancelToken token;
    const auto began = std::chrono::steady_clock::now();
    std::atomic<bool> started{false};
    auto slept = std::async(std::launch::async, [&] {
      started = true;
      return sleepFor(std::chrono::hours(1), token, *c.clock);
    });
    while (!started) std::this_thread::yield();
    std::this_thread::sleep_for(5ms);
    std::thread([&] { token.cancel(); }).join();
    EXPECT_FALSE(slept.get()) << c.name;
    EXPECT_LT(std::chrono::steady_clock::now() - began, 10s) << c.name;
    if (auto* v = dynamic_cast<VirtualClock*>(c.clock.get())) {
      EXPECT_EQ(v->pendingTimers(), 0u);
    }
  }
}

TEST(SleepFor, ReturnsAtOnceWhenAlreadyCancelledOrWithNothingToWait) {
  VirtualClock clock;
  CancelToken token;
  EXPECT_TRUE(sleepFor(Duration(0), token, clock));  // no advance needed for no time
  EXPECT_TRUE(sleepFor(seconds(-1), token, clock));
  token.cancel();
  EXPECT_FALSE(sleepFor(seconds(5), token, clock));
  EXPECT_FALSE(sleepFor(Duration(0), token, clock));
  EXPECT_EQ(clock.pendingTimers(), 0u);
}

TEST(SleepFor, SleepsOnTheSystemClock) {
  CancelToken token;
  const auto began = std::chrono::steady_clock::now();
  EXPECT_TRUE(sleepFor(20ms, token, *Clock::system()));
  EXPECT_GE(std::chrono::steady_clock::now() - began, 20ms);
}

TEST(SystemClock, CancelledTimersDoNotFire) {
  SerialQueue queue("test.timers");
  std::promise<void> later;
  std::atomic<bool> cancelledFired{false};
  auto cancelled = Clock::system()->schedule(5ms, queue, [&] { cancelledFired = true; });
  cancelled->cancel();
  Clock::system()->schedule(30ms, queue, [&] { later.set_value(); });
  ASSERT_EQ(later.get_future().wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(cancelledFired);
}

// A cancelled timer lets go of its call, and of what the call holds, at once, on both clocks;
// one that is not cancelled keeps it until it fires.
TEST(Clock, ACancelledTimerLetsGoOfItsCallAtOnce) {
  VirtualClock virtualClock;
  for (Clock* clock : {static_cast<Clock*>(Clock::system().get()), static_cast<Clock*>(&virtualClock)}) {
    auto held = std::make_shared<int>(1);
    const std::weak_ptr<int> watch = held;
    auto cancelled = clock->schedule(1h, InlineExecutor::shared(), [held] {});
    auto kept = clock->schedule(1h, InlineExecutor::shared(), [held] {});
    held.reset();
    cancelled->cancel();
    EXPECT_FALSE(watch.expired()) << "the timer still waiting let go of its call";
    kept->cancel();
    EXPECT_TRUE(watch.expired()) << "a cancelled timer still holds its call";
  }
}

TEST(CancelToken, CallsEachCallbackOnce) {
  CancelToken token;
  std::vector<std::string> calls;
  token.onCancel([&] { calls.push_back("a"); });
  auto removed = token.onCancel([&] { calls.push_back("removed"); });
  token.removeCallback(removed);
  EXPECT_FALSE(token.isCancelled());
  token.cancel();
  token.cancel();
  EXPECT_TRUE(token.isCancelled());
  token.onCancel([&] { calls.push_back("late"); });  // at once, already cancelled
  EXPECT_EQ(calls, (std::vector<std::string>{"a", "late"}));
  CancelToken copy = token;  // copies share the flag
  EXPECT_TRUE(copy.isCancelled());
}

}  // namespace
}  // namespace vesk
