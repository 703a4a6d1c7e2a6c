// The two watchers that feed the change feeds: one over the chosen folders (batches of changed
// paths with event ids that keep growing across restarts, so a stored id still means something),
// one over the coding-agent spool file. The operating system's watches behind them are
// Platform's (Platform/FolderWatch.hpp).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Clock.hpp"

namespace vesk {

class FSEventsWatcher final {
 public:
  // Changed paths of one batch and the batch's highest event id.
  using Handler = std::function<void(std::vector<std::string> paths, uint64_t eventId)>;
  static constexpr Duration defaultLatency = std::chrono::seconds(2);

  // The current event id: strictly greater than every id given before, in this process or an
  // earlier one.
  static uint64_t now();

  // Started from `sinceEventId` older than now, the first batch reports the watched folders
  // themselves, so that what changed while nothing watched is found by walking them.
  FSEventsWatcher(std::vector<std::string> paths, std::optional<uint64_t> sinceEventId, Handler handler,
                  Duration latency = defaultLatency, std::shared_ptr<Clock> clock = Clock::system());
  ~FSEventsWatcher();  // stops
  FSEventsWatcher(const FSEventsWatcher&) = delete;
  FSEventsWatcher& operator=(const FSEventsWatcher&) = delete;

  // Does nothing without paths, when running, or after stop(). Failures are silent.
  void start();
  // Any number of times; no handler call begins after it returns.
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

class SpoolWatcher final {
 public:
  SpoolWatcher(std::filesystem::path path, std::function<void()> handler);
  ~SpoolWatcher();  // stops
  SpoolWatcher(const SpoolWatcher&) = delete;
  SpoolWatcher& operator=(const SpoolWatcher&) = delete;

  // Makes the folder (0700) and an empty file (0600) when missing, then calls the handler
  // whenever the file is written to. Failures are silent.
  void start();
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vesk
