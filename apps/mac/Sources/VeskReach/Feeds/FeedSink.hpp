// Where the feed engine hands its change batches: the live session with the service.
#pragma once

#include "Platform/Future.hpp"
#include "VeskReach/Protocol.hpp"

namespace vesk {

class FeedSink {
 public:
  virtual ~FeedSink() = default;
  // Sends one batch; the future fails when it could not be sent (nothing is queued).
  // Callable from any thread.
  virtual Future<void> send(const Changes& changes) = 0;
};

}  // namespace vesk
