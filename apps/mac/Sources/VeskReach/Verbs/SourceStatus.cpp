/*
 * Works out a source's state and the pause afresh on each call from the settings, the refusal
 * callback and the clock, so a changed switch shows at the next call.
 */
#include "VeskReach/Verbs/SourceStatus.hpp"

#include "VeskReach/Settings.hpp"

namespace vesk {

// An end equal to `now` no longer counts: a pause until 12:00 gives false at 12:00 sharp.
bool SourceStatus::isPaused(WallTime now) const {
  auto until = pausedUntil();
  return until && *until > now;
}

std::map<Source, SourceState> SourceStatus::states() const {
  std::map<Source, SourceState> states;
  for (Source source : allSources) states.emplace(source, state(source));
  return states;
}

LiveSourceStatus::LiveSourceStatus(std::shared_ptr<Settings> settings,
                                   std::function<bool(Source)> refused,
                                   std::shared_ptr<Clock> clock)
    : settings_(std::move(settings)), refused_(std::move(refused)), clock_(std::move(clock)) {}

SourceState LiveSourceStatus::state(Source source) const {
  // The switch is asked first, so `refused_` is not called for a source that is off.
  if (!settings_->isOn(source)) return SourceState::off;
  if (refused_(source)) return SourceState::denied;
  return SourceState::on;
}

std::optional<WallTime> LiveSourceStatus::pausedUntil() const {
  auto until = settings_->pausedUntil();
  if (until && *until > clock_->wallNow()) return until;
  return std::nullopt;
}

}  // namespace vesk
