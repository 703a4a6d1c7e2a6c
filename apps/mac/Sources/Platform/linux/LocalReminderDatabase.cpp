/*
 * Keeps reminders, their lists and calendar events in one SQLite file that is opened on first use.
 * Each query or change takes the mutex, gets the connection from database() and runs a prepared
 * statement; rows become reminders through readReminder. Changes to reminders, lists and events
 * release the mutex first and then post a notice, which reaches the subscribers through a serial
 * queue. Failures raised here surface as ReminderDatabaseError.
 */
#include "Platform/linux/LocalReminderDatabase.hpp"

#include <unicode/timezone.h>
#include <unicode/unistr.h>


#include "Platform/Encoding.hpp"
#include "Platform/Paths.hpp"
#include "Platform/SQLite.hpp"

namespace vesk::platform {

Calendar Calendar::current() {
  std::unique_ptr<icu::TimeZone> zone(icu::TimeZone::createDefault());
  icu::UnicodeString id;
  zone->getID(id);
  std::string text;
  id.toUTF8String(text);
  return Calendar{text};
}

namespace {

// The error policy handed to the shared SQLite helpers, so that their failures carry this
// database's exception type and wording. Each function must throw, since [[noreturn]] makes
// returning undefined behaviour.
struct ReminderErrors {
  [[noreturn]] static void cannotOpen(const std::string& reason) {
    throw ReminderDatabaseError("The reminders database could not be opened: " + reason);
  }
  [[noreturn]] static void failed(const std::string& reason) {
    throw ReminderDatabaseError("The reminders database failed: " + reason);
  }
  [[noreturn]] static void textTooLong() { throw ReminderDatabaseError("The text is too long for Reminders."); }
};
using ReminderStatement = sqlite::Statement<ReminderErrors>;

// Widens to the 64-bit type the integer columns are bound with, keeping an absent value absent
// rather than turning it into 0.
std::optional<int64_t> widen(const std::optional<int>& value) {
  return value ? std::optional<int64_t>(*value) : std::nullopt;
}

// The order is a contract: readReminder reads these columns by position from 0, and save binds the
// same order from ?1. For example, completed is column 11 when read and ?12 when written. A new
// column must be added in all three places and in the schema.
constexpr std::string_view reminderColumns =
    "id, list, title, notes, year, month, day, hour, minute, second, zone, completed, modified";

StoredReminder readReminder(const ReminderStatement& row) {
  StoredReminder reminder{.id = row.text(0), .listId = row.text(1), .title = row.text(2),
                          .notes = row.optionalText(3)};
  // A null year means no due date at all. With a year present, the other parts may still be null
  // one by one, as for a date without a time of day.
  if (!row.isNull(4)) {
    reminder.due = DateComponents{.year = row.optionalInt(4), .month = row.optionalInt(5),
                                  .day = row.optionalInt(6), .hour = row.optionalInt(7),
                                  .minute = row.optionalInt(8), .second = row.optionalInt(9),
                                  .timeZone = row.optionalText(10)};
  }
  reminder.completed = row.integer(11) != 0;
  if (!row.isNull(12)) reminder.modified = WallTime(std::chrono::milliseconds(row.integer(12)));
  return reminder;
}

std::string freshId() { return encoding::randomHex(32); }

}  // namespace

std::shared_ptr<ReminderDatabase> ReminderDatabase::system() {
  return std::make_shared<LocalReminderDatabase>(LocalReminderDatabase::defaultPath());
}

std::filesystem::path LocalReminderDatabase::defaultPath() {
  return paths::home() / "Library" / "Reminders" / "reminders.sqlite";
}

LocalReminderDatabase::LocalReminderDatabase(std::filesystem::path path, std::shared_ptr<Clock> clock)
    : path_(std::move(path)), clock_(std::move(clock)) {}

LocalReminderDatabase::~LocalReminderDatabase() {
  if (db_) sqlite3_close(db_);
}

sqlite3* LocalReminderDatabase::database() {
  if (db_) return db_;
  const char* schema =
      "CREATE TABLE IF NOT EXISTS access(granted INTEGER NOT NULL);"
      "CREATE TABLE IF NOT EXISTS list(pk INTEGER PRIMARY KEY, id TEXT UNIQUE NOT NULL, title TEXT NOT NULL);"
      "CREATE TABLE IF NOT EXISTS reminder(id TEXT PRIMARY KEY, list TEXT NOT NULL, title TEXT NOT NULL,"
      " notes TEXT, year INTEGER, month INTEGER, day INTEGER, hour INTEGER, minute INTEGER, second INTEGER,"
      " zone TEXT, completed INTEGER NOT NULL, modified INTEGER);"
      "CREATE TABLE IF NOT EXISTS event(id TEXT PRIMARY KEY, title TEXT NOT NULL);";
  db_ = sqlite::open<ReminderErrors>(path_, schema);
  // An empty list table gets a first list, because save refuses a reminder whose list does not
  // exist. A file that already has lists is left as it is.
  ReminderStatement count(db_, "SELECT COUNT(*) FROM list");
  count.step();
  if (count.integer(0) == 0) {
    ReminderStatement(db_, "INSERT INTO list(id, title) VALUES (?1, ?2)")
        .bind(1, freshId())
        .bind(2, "Reminders")
        .step();
  }
  return db_;
}

// Call this with mutex_ released: the mutex is not recursive, so a subscriber that reads the
// database again must not find it held by the change that caused the notice.
void LocalReminderDatabase::changed() {
  notices_.post([this] { changes_.emit(); });
}

ReminderAuthorization LocalReminderDatabase::authorizationStatus() {
  std::lock_guard lock(mutex_);
  // The absence of a row is itself a state: access has not been asked for yet.
  ReminderStatement query(database(), "SELECT granted FROM access LIMIT 1");
  if (!query.step()) return ReminderAuthorization::notDetermined;
  return query.integer(0) != 0 ? ReminderAuthorization::fullAccess : ReminderAuthorization::denied;
}

// Without a stored answer, this records a grant and returns true. A stored 0 is returned as a
// refusal and is not overwritten.
bool LocalReminderDatabase::requestFullAccess() {
  std::lock_guard lock(mutex_);
  ReminderStatement query(database(), "SELECT granted FROM access LIMIT 1");
  if (query.step()) return query.integer(0) != 0;  // the user answers only once
  ReminderStatement(database(), "INSERT INTO access(granted) VALUES (1)").step();
  return true;
}

std::vector<StoredList> LocalReminderDatabase::lists() {
  std::lock_guard lock(mutex_);
  ReminderStatement query(database(), "SELECT id, title FROM list ORDER BY pk");
  std::vector<StoredList> out;
  while (query.step()) out.push_back(StoredList{query.text(0), query.text(1)});
  return out;
}

std::vector<StoredReminder> LocalReminderDatabase::reminders() {
  std::lock_guard lock(mutex_);
  ReminderStatement query(database(), "SELECT " + std::string(reminderColumns) + " FROM reminder ORDER BY rowid");
  std::vector<StoredReminder> out;
  while (query.step()) out.push_back(readReminder(query));
  return out;
}

// Looks among the reminders first and then the events, so the variant returned tells which kind
// the id belongs to.
std::optional<CalendarItem> LocalReminderDatabase::item(const std::string& id) {
  std::lock_guard lock(mutex_);
  ReminderStatement reminder(database(), "SELECT " + std::string(reminderColumns) + " FROM reminder WHERE id = ?1");
  if (reminder.bind(1, id).step()) return readReminder(reminder);
  ReminderStatement event(database(), "SELECT id, title FROM event WHERE id = ?1");
  if (event.bind(1, id).step()) return StoredEvent{event.text(0), event.text(1)};
  return std::nullopt;
}

// Only the id is filled in and nothing is stored. The caller must set listId to an existing list
// before calling save.
StoredReminder LocalReminderDatabase::newReminder() { return StoredReminder{.id = freshId()}; }

void LocalReminderDatabase::save(const StoredReminder& reminder) {
  {
    std::lock_guard lock(mutex_);
    ReminderStatement list(database(), "SELECT 1 FROM list WHERE id = ?1");
    // The schema declares no foreign key, so this check is what keeps a reminder from naming an
    // unknown list.
    if (!list.bind(1, reminder.listId).step()) throw ReminderDatabaseError("The reminder has no list.");
    // The stamp comes from the clock; whatever reminder.modified holds is ignored.
    const auto modified =
        std::chrono::duration_cast<std::chrono::milliseconds>(clock_->wallNow().time_since_epoch()).count();
    const std::optional<DateComponents>& due = reminder.due;
    // Saving an id that exists replaces its whole row. The replacement gets a new rowid, so
    // reminders() then gives it last.
    ReminderStatement upsert(database(),
                     "INSERT OR REPLACE INTO reminder(" + std::string(reminderColumns) +
                         ") VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13)");
    upsert.bind(1, reminder.id).bind(2, reminder.listId).bind(3, reminder.title).bind(4, reminder.notes);
    // A due date is kept only when it names a day; the year column tells whether there is one.
    const bool hasDue = due && due->year && due->month && due->day;
    // With year 2025 and month 3 but no day, hasDue is false and all seven columns become null,
    // zone included; the reminder reads back without a due date.
    upsert.bind(5, hasDue ? widen(due->year) : std::nullopt)
        .bind(6, hasDue ? widen(due->month) : std::nullopt)
        .bind(7, hasDue ? widen(due->day) : std::nullopt)
        .bind(8, hasDue ? widen(due->hour) : std::nullopt)
        .bind(9, hasDue ? widen(due->minute) : std::nullopt)
        .bind(10, hasDue ? widen(due->second) : std::nullopt)
        .bind(11, hasDue ? due->timeZone : std::nullopt)
        .bind(12, int64_t{reminder.completed})
        .bind(13, int64_t{modified});
    upsert.step();
  }
  changed();
}

void LocalReminderDatabase::remove(const std::string& id) {
  {
    std::lock_guard lock(mutex_);
    ReminderStatement(database(), "DELETE FROM reminder WHERE id = ?1").bind(1, id).step();
    // The count belongs to the latest change on this connection, so it must be read before mutex_
    // is released. Throwing here also skips the notice, as nothing changed.
    if (sqlite3_changes(db_) == 0) throw ReminderDatabaseError("The reminder does not exist.");
  }
  changed();
}

Subscription LocalReminderDatabase::onChange(std::function<void()> fn) { return changes_.subscribe(std::move(fn)); }

std::string LocalReminderDatabase::addList(const std::string& title) {
  std::string id = freshId();
  {
    std::lock_guard lock(mutex_);
    ReminderStatement(database(), "INSERT INTO list(id, title) VALUES (?1, ?2)").bind(1, id).bind(2, title).step();
  }
  changed();
  return id;
}

// Events have a table of their own: item() finds them, while reminders() does not list them and
// remove() fails for their ids.
std::string LocalReminderDatabase::addEvent(const std::string& title) {
  std::string id = freshId();
  {
    std::lock_guard lock(mutex_);
    ReminderStatement(database(), "INSERT INTO event(id, title) VALUES (?1, ?2)").bind(1, id).bind(2, title).step();
  }
  changed();
  return id;
}

}  // namespace vesk::platform
