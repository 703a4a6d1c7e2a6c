// The reminders database of the operating system (EventKit on a Mac): access, lists, reminders,
// saving and removing, and a notice after every change. Reminders cross it as plain values, so
// a save that fails leaves nothing behind in memory for a later one.
//
// On Linux, LocalReminderDatabase (linux/LocalReminderDatabase.hpp) keeps the data in a SQLite file.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "Platform/Clock.hpp"
#include "Platform/Observable.hpp"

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

  // This machine's database, for the current user.
  static std::shared_ptr<ReminderDatabase> system();
};

}  // namespace vesk::platform
