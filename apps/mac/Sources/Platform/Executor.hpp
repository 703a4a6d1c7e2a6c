// Somewhere to run work: what clocks fire their timers on and what the queues are.
#pragma once

#include <functional>

namespace vesk {

using Task = std::function<void()>;

class Executor {
 public:
  virtual ~Executor() = default;
  virtual void post(Task task) = 0;
};

// Runs the task on the calling thread; for callbacks that need no hop.
class InlineExecutor final : public Executor {
 public:
  static InlineExecutor& shared();
  void post(Task task) override { task(); }
};

}  // namespace vesk
