// The reminders database on Linux, which has no EventKit: a SQLite file of our own.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Clock.hpp"
#include "Platform/Observable.hpp"
#include "Platform/Queues.hpp"
#include "Platform/ReminderDatabase.hpp"

struct sqlite3;

namespace vesk::platform {

// The Linux database, in one SQLite file. Tables:
//   access(granted INTEGER)                       -- one row once access was asked for
//   list(pk INTEGER PRIMARY KEY, id TEXT UNIQUE, title TEXT)   -- "Reminders" is made first
//   reminder(id TEXT PRIMARY KEY, list TEXT, title TEXT, notes TEXT, year, month, day, hour,
//            minute, second INTEGER, zone TEXT, completed INTEGER, modified INTEGER)
//                                                 -- modified: Unix milliseconds
//   event(id TEXT PRIMARY KEY, title TEXT)        -- calendar events, read only
// Access is not determined until requestFullAccess, which grants it and remembers that.
class LocalReminderDatabase final : public ReminderDatabase {
 public:
  static std::filesystem::path defaultPath();  // ~/Library/Reminders/reminders.sqlite

  // Keeps the location; the file and its folder are made by the first call.
  explicit LocalReminderDatabase(std::filesystem::path path, std::shared_ptr<Clock> clock = Clock::system());
  ~LocalReminderDatabase() override;
  LocalReminderDatabase(const LocalReminderDatabase&) = delete;
  LocalReminderDatabase& operator=(const LocalReminderDatabase&) = delete;

  ReminderAuthorization authorizationStatus() override;
  bool requestFullAccess() override;
  std::vector<StoredList> lists() override;
  std::vector<StoredReminder> reminders() override;
  std::optional<CalendarItem> item(const std::string& id) override;
  StoredReminder newReminder() override;
  void save(const StoredReminder& reminder) override;
  void remove(const std::string& id) override;
  Subscription onChange(std::function<void()> fn) override;

  // Adds a list of this title (titles need not be unique) and gives its id.
  std::string addList(const std::string& title);
  // Adds a calendar event, so that ids of events can be told from ids of reminders.
  std::string addEvent(const std::string& title);

 private:
  sqlite3* database();  // with mutex_ held: opens the file and makes the tables once
  void changed();       // posts the change notice

  const std::filesystem::path path_;
  const std::shared_ptr<Clock> clock_;
  std::mutex mutex_;
  sqlite3* db_ = nullptr;
  Signal<> changes_;
  SerialQueue notices_{"reminders.database"};
};

}  // namespace vesk::platform
