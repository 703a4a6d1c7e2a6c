// The agent's only way into the user's reminders: what the reminders verbs, the reminders feed,
// the feed coordinator and the agent root see.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Clock.hpp"

namespace vesk {

// One reminder.
struct ReminderRecord {
  std::string id;     // its calendar-item id; every later operation names it by it
  std::string list;   // the title of its list; empty when it has none
  std::string title;  // empty when it has none
  std::optional<std::string> notes = std::nullopt;
  std::optional<std::string> due = std::nullopt;  // in the Due form; absent when none or unwritable
  bool done = false;
  std::optional<WallTime> modified = std::nullopt;

  bool operator==(const ReminderRecord&) const = default;
};

// One reminder list.
struct ReminderListRecord {
  std::string id;
  std::string title;
  bool operator==(const ReminderListRecord&) const = default;
};

// A partial change: an absent field leaves that property as it is. The empty `due` removes the
// due date; the empty `notes` sets empty notes.
struct ReminderPatch {
  std::optional<std::string> title = std::nullopt;
  std::optional<std::string> notes = std::nullopt;
  std::optional<std::string> due = std::nullopt;
  std::optional<std::string> list = std::nullopt;
  bool operator==(const ReminderPatch&) const = default;
};

enum class Permission { granted, denied, undetermined };

// An endless stream of bare change signals. Every signal is buffered until taken; dropping the
// stream ends it and stops its feeding.
class ChangeSignals {
 public:
  virtual ~ChangeSignals() = default;
  // Waits for the next signal; false when `token` was cancelled first.
  virtual bool next(const CancelToken& token) = 0;
};

// Every operation but permission() and changes() blocks its caller and throws VerbError or the
// platform's error. Any thread may call them, several at once.
class RemindersStore {
 public:
  virtual ~RemindersStore() = default;

  virtual Permission permission() = 0;
  virtual std::vector<ReminderListRecord> lists() = 0;
  // Every reminder in every list, completed or not.
  virtual std::vector<ReminderRecord> all() = 0;
  // Absent when there is no such reminder.
  virtual std::optional<ReminderRecord> get(const std::string& id) = 0;
  // A due text that does not parse is left out without error.
  virtual ReminderRecord add(const std::string& list, const std::string& title,
                             const std::optional<std::string>& due, const std::optional<std::string>& notes) = 0;
  virtual ReminderRecord update(const std::string& id, const ReminderPatch& patch) = 0;
  virtual ReminderRecord setDone(const std::string& id, bool done) = 0;
  virtual void remove(const std::string& id) = 0;
  virtual std::unique_ptr<ChangeSignals> changes() = 0;
};

}  // namespace vesk
