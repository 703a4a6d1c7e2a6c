// Turns each ask from the service into exactly one answer: runs its verb at most once while the
// ask id is remembered, refuses verbs while paused or while their source is off or refused, maps
// every failure to the answer's why and detail, and journals the run unless the verb is quiet.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "Platform/Clock.hpp"
#include "Platform/Future.hpp"
#include "VeskReach/Protocol.hpp"
#include "VeskReach/Verbs/SourceStatus.hpp"
#include "VeskReach/Verbs/VerbRegistry.hpp"

namespace vesk {

class Journal;

// Verbs whose runs are never journaled, whatever their outcome.
extern const std::unordered_set<std::string_view> quietVerbs;
// Verbs whose journaled answers keep an empty object in place of the result.
extern const std::unordered_set<std::string_view> unkeptAnswers;

class AskRunner final {
 public:
  // With a journal, the answers of its last `capacity` entries that carry an ask id are
  // remembered from the start. `clock` gives "now" for the pause and the journal.
  AskRunner(std::shared_ptr<VerbRegistry> registry, std::shared_ptr<SourceStatus> status,
            std::shared_ptr<Journal> journal, size_t capacity,
            std::shared_ptr<Clock> clock = Clock::system());
  AskRunner(const AskRunner&) = delete;
  AskRunner& operator=(const AskRunner&) = delete;

  // The ask's answer. A remembered id gives its answer, or joins its run, without running the
  // verb again; otherwise the verb runs on a thread of the verbs' pool, so a slow verb delays
  // nothing but its own answer. The future never holds an error.
  Future<Done> handle(const Ask& ask);

 private:
  const std::shared_ptr<VerbRegistry> registry_;
  const std::shared_ptr<SourceStatus> status_;
  const std::shared_ptr<Journal> journal_;
  const size_t capacity_;
  const std::shared_ptr<Clock> clock_;

  std::mutex mutex_;  // guards ring_ and order_
  std::unordered_map<std::string, Future<Done>> ring_;
  std::deque<std::string> order_;  // ids in the order they were entered, oldest first
};

}  // namespace vesk
