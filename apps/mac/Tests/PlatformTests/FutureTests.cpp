/*
 * Checks how a promise hands one result, a value or an exception, to the futures made from it.
 * Results are read by blocking, by taking the value out, or through continuations run on an
 * executor. Continuations receive a finished future and not a bare value, so a failure upstream
 * travels down a chain until one of them catches it. The inline executor makes the order of calls
 * fixed, while the serial queue lets a test ask which executor it is on.
 */
#include "Platform/Future.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace vesk {
namespace {

TEST(Future, EveryWaiterGetsTheValue) {
  Promise<int> promise;
  auto future = promise.future();
  std::vector<int> got(4, 0);
  std::vector<std::thread> waiters;
  // Each thread writes only its own slot and the vector is not resized, so no lock is needed; the
  // joins come before the slots are read.
  for (size_t i = 0; i < got.size(); ++i) waiters.emplace_back([&, i] { got[i] = future.get(); });
  EXPECT_FALSE(future.isReady());
  promise.set(42);
  for (auto& w : waiters) w.join();
  EXPECT_EQ(got, std::vector<int>(4, 42));
  EXPECT_TRUE(future.isReady());
  EXPECT_EQ(future.get(), 42);  // again, after completion
}

TEST(Future, EveryWaiterGetsTheException) {
  Promise<std::string> promise;
  auto future = promise.future();
  std::atomic<int> caught{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 3; ++i) {
    waiters.emplace_back([&] {
      try {
        future.get();
      } catch (const std::runtime_error& e) {
        // The message is compared too, so a different runtime error would not count.
        if (std::string(e.what()) == "failed") ++caught;
      }
    });
  }
  promise.setException(std::make_exception_ptr(std::runtime_error("failed")));
  for (auto& w : waiters) w.join();
  EXPECT_EQ(caught, 3);
  EXPECT_THROW(future.get(), std::runtime_error);
}

TEST(Future, TakeWaitsAndMovesTheValueOutOrThrows) {
  Promise<std::vector<int>> promise;
  auto future = promise.future();
  std::vector<int> taken;
  std::thread waiter([&] { taken = future.take(); });
  promise.set(std::vector<int>(1000, 7));
  waiter.join();
  EXPECT_EQ(taken, std::vector<int>(1000, 7));
  // A take affects everyone who shares the future: a later get still succeeds but finds the
  // emptied vector.
  EXPECT_TRUE(future.get().empty());  // moved out, not copied

  Promise<std::vector<int>> failing;
  failing.setException(std::make_exception_ptr(std::runtime_error("failed")));
  EXPECT_THROW(failing.future().take(), std::runtime_error);
}

TEST(Future, CompletingTwiceIsAnError) {
  Promise<int> promise;
  promise.set(1);
  EXPECT_THROW(promise.set(2), std::logic_error);
  EXPECT_THROW(promise.setException(std::make_exception_ptr(std::runtime_error("x"))), std::logic_error);
  // The refused second completions left the first value in place.
  EXPECT_EQ(promise.future().get(), 1);
}

TEST(Future, WaiterAddedAfterCompletionStillRuns) {
  auto future = makeReadyFuture(std::string("done"));
  std::string seen;
  auto next = future.then(InlineExecutor::shared(), [&](Future<std::string> f) {
    seen = f.get();
    return seen.size();
  });
  EXPECT_EQ(seen, "done");  // ran at once, inline
  EXPECT_EQ(next.get(), 4u);
  bool notified = false;
  future.onDone(InlineExecutor::shared(), [&] { notified = true; });
  EXPECT_TRUE(notified);
}

TEST(Future, ThenRunsOnItsExecutorAndCarriesExceptions) {
  SerialQueue queue("test.then");
  Promise<int> promise;
  auto doubled = promise.future().then(queue, [&](Future<int> f) {
    EXPECT_TRUE(queue.isCurrent());
    return f.get() * 2;
  });
  // Throws with the doubled value as its message, so the text shows which result reached this
  // step.
  auto failed = doubled.then(queue, [](Future<int> f) -> int { throw std::out_of_range(std::to_string(f.get())); });
  // An exception upstream reaches a continuation through the future it receives.
  auto recovered = failed.then(queue, [](Future<int> f) {
    try {
      f.get();
      return std::string("no error");
    } catch (const std::out_of_range& e) {
      return std::string("caught ") + e.what();
    }
  });
  // Set only after the chain is built: 21 is doubled to 42, thrown as "42" and recovered as
  // "caught 42".
  promise.set(21);
  EXPECT_EQ(doubled.get(), 42);
  EXPECT_THROW(failed.get(), std::out_of_range);
  EXPECT_EQ(recovered.get(), "caught 42");
}

TEST(Future, AsyncRunsOnTheExecutor) {
  SerialQueue queue("test.async");
  EXPECT_EQ(async(queue, [&] { return queue.isCurrent(); }).get(), true);
  bool ran = false;
  // The get waits for the task, so the local flag is still alive when it is written and is set by
  // the time it is read.
  async(queue, [&] { ran = true; }).get();
  EXPECT_TRUE(ran);
  // An exception thrown on a pool thread is kept in the future and thrown again in the caller.
  EXPECT_THROW(async(WorkerPool::shared(), []() -> int { throw std::invalid_argument("bad"); }).get(),
               std::invalid_argument);
}

}  // namespace
}  // namespace vesk
