// The agent's user settings in the user-defaults store: a switch per source, whether coding-agent
// messages are shared, the folders chosen for the files source and the end of a pause. Every
// change is announced on the main queue, after the setter has returned.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Clock.hpp"
#include "Platform/Defaults.hpp"
#include "Platform/Observable.hpp"
#include "VeskReach/Protocol.hpp"

namespace vesk {

// One folder the user chose: its path (standardised, links resolved) and a bookmark through which
// access is opened again at every start.
struct AllowedFolder {
  std::string path;
  std::optional<std::string> bookmark;  // bytes
  bool operator==(const AllowedFolder&) const = default;
};

// Reads and writes go straight to the store (nothing is cached); safe from any thread.
class Settings final {
 public:
  explicit Settings(std::shared_ptr<platform::DefaultsStore> defaults);
  Settings(const Settings&) = delete;
  Settings& operator=(const Settings&) = delete;

  // Adds a change callback; it lives as long as the settings. Callbacks run on the main queue in
  // the order they were added, once per change, always after the setter returned.
  void observe(std::function<void()> callback);
  // The will-change notice for the host application; fires on the main queue, when the store
  // already holds the new value, before the callbacks of `observe` run.
  [[nodiscard]] Subscription subscribeWillChange(std::function<void()> fn);

  bool isOn(Source source) const;
  // Announces only a real change.
  void setOn(Source source, bool on);

  bool agentsShareMessages() const;
  // Always announces.
  void setAgentsShareMessages(bool share);

  // The chosen folders in the order they were added; empty when the stored list cannot be read.
  std::vector<AllowedFolder> folders() const;
  std::vector<std::string> allowedPaths() const;
  // Replaces the list; always announces.
  void setFolders(const std::vector<AllowedFolder>& folders);
  // Adds the folder at `chosen` (made absolute, "." and ".." folded, links resolved) unless a stored
  // folder has that path; announces only an addition. The bookmark is made of `chosen` as given; a
  // folder whose bookmark cannot be made is stored without one.
  void addFolder(const std::filesystem::path& chosen);
  // Removes the folders whose path is exactly `path`; always announces.
  void removeFolder(std::string_view path);

  // The end of the pause; absent when none is stored or it lies at or before 1970.
  std::optional<WallTime> pausedUntil() const;
  // Pauses until `now` + `interval` (which may be negative); always announces.
  void pause(Duration interval, WallTime now);
  // Ends the pause; always announces.
  void resume();
  // True when the pause ends strictly later than `now`.
  bool isPaused(WallTime now) const;

  // Opens access to every stored folder whose bookmark still resolves.
  void startAccessingFolders() const;

 private:
  struct Notifier;
  void changed();
  void storeFolders(const std::vector<AllowedFolder>& folders);

  const std::shared_ptr<platform::DefaultsStore> defaults_;
  const std::shared_ptr<Notifier> notifier_;
  // One read-change-write of the folder list at a time, so that concurrent changes are all kept.
  std::mutex foldersMutex_;
};

}  // namespace vesk
