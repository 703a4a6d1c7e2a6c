// The view of source switches, operating-system refusals and the pause that the ask runner, the
// connection state, the housekeeping verbs and the feed coordinator share.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>

#include "Platform/Clock.hpp"
#include "VeskReach/Protocol.hpp"

namespace vesk {

class Settings;

class SourceStatus {
 public:
  virtual ~SourceStatus() = default;
  virtual SourceState state(Source source) const = 0;
  // The end of the current pause; absent when the agent is not paused.
  virtual std::optional<WallTime> pausedUntil() const = 0;

  // True when the pause ends later than `now`.
  bool isPaused(WallTime now) const;
  // The state of each of the four sources.
  std::map<Source, SourceState> states() const;
};

// The status of the running agent: the settings' switches and pause, and the operating system's
// refusals as `refused` (callable from any thread) tells them.
class LiveSourceStatus final : public SourceStatus {
 public:
  LiveSourceStatus(std::shared_ptr<Settings> settings, std::function<bool(Source)> refused,
                   std::shared_ptr<Clock> clock = Clock::system());

  // Off when switched off (also when refused), else denied when refused, else on.
  SourceState state(Source source) const override;
  // The stored pause end while it lies ahead.
  std::optional<WallTime> pausedUntil() const override;

 private:
  std::shared_ptr<Settings> settings_;
  std::function<bool(Source)> refused_;
  std::shared_ptr<Clock> clock_;
};

}  // namespace vesk
