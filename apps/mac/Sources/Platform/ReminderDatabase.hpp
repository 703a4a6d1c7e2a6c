// The reminders database of the operating system (EventKit on a Mac): access, lists, reminders,
// saving and removing, and a notice after every change. Reminders cross it as plain values, so
// a save that fails leaves nothing behind in memory for a later one.
//
// On Linux, LocalReminderDatabase keeps the data in a SQLite file.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "Platform/Clock.hpp"
#include "Platform/Observable.hpp"
#include "Platform/Queues.hpp"

struct sqlite3;

namespace vesk::platform {

// A calendar: what turns instants into wall-clock fields. Only its time zone varies here.
struct Calendar {
  std::string timeZone;  // an IANA id ("Europe/Berlin") or a custom one ("GMT+01:00")
  // The user's calendar, read from the process's default time zone at each call.
  static Calendar current();
  bool operator==(const Calendar&) const = default;
};

// Wall-clock fields, each present or not, with an optional time zone of their own.
struct DateComponents {
  std::optional<int> year, month, day, hour, minute, second;
  std::optional<std::string> timeZone;
  bool operator==(const DateComponents&) const = default;
};

enum class ReminderAuthorization { notDetermined, restricted, denied, writeOnly, fullAccess };

struct StoredList {
  std::string id;
  std::string title;
  bool operator==(const StoredList&) const = default;
};

struct StoredReminder {
  std::string id;
  std::string listId;  // empty when it has no list
  std::string title;
  std::optional<std::string> notes;
  std::optional<DateComponents> due;
  bool completed = false;
  std::optional<WallTime> modified;
  bool operator==(const StoredReminder&) const = default;
};

// A calendar item that is not a reminder.
struct StoredEvent {
  std::string id;
  std::string title;
  bool operator==(const StoredEvent&) const = default;
};

using CalendarItem = std::variant<StoredReminder, StoredEvent>;

// What the database throws when it cannot do what was asked; its text is for the user.
class ReminderDatabaseError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Every operation may be called from any thread. Data operations throw ReminderDatabaseError.
class ReminderDatabase {
 public:
  virtual ~ReminderDatabase() = default;

  virtual ReminderAuthorization authorizationStatus() = 0;
  // Asks the user for full access; true when granted. Throws when the request itself failed.
  virtual bool requestFullAccess() = 0;
  // Every reminder list, in the database's order.
  virtual std::vector<StoredList> lists() = 0;
  // Every reminder of every list, completed or not.
  virtual std::vector<StoredReminder> reminders() = 0;
  // The calendar item with this id, reminder or event; absent when there is none.
  virtual std::optional<CalendarItem> item(const std::string& id) = 0;
  // A new reminder with a fresh id, not yet saved.
  virtual StoredReminder newReminder() = 0;
  // Stores the reminder (new or changed) and commits; its modified date becomes now.
  virtual void save(const StoredReminder& reminder) = 0;
  // Removes the reminder and commits.
  virtual void remove(const std::string& id) = 0;
  // Called after every committed change, on the database's own thread.
  [[nodiscard]] virtual Subscription onChange(std::function<void()> fn) = 0;
};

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
