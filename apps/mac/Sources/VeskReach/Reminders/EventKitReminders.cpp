/*
 * Serves the platform's reminders as ReminderRecords and writes changes back. The operations that
 * read or write reminders and lists check access first. A change works on a copy of the stored
 * reminder, and nothing reaches the database until saved stores that copy and turns the result
 * into a record. Due texts pass through Due with the current calendar. Change notices take a
 * separate path: the database's callback counts them under a mutex, and next hands them out one at
 * a time.
 */
#include "VeskReach/Reminders/EventKitReminders.hpp"

#include <condition_variable>
#include <mutex>

#include "Base/Text.hpp"
#include "VeskReach/Protocol.hpp"
#include "VeskReach/Reminders/Due.hpp"

namespace vesk {

using platform::Calendar;
using platform::StoredReminder;

namespace {

// Buffers every notice of the database until it is taken; the subscription ends with it.
class DatabaseChangeSignals final : public ChangeSignals {
 public:
  explicit DatabaseChangeSignals(platform::ReminderDatabase& database) {
    // The callback holds the shared state and not this object, so the mutex and the counter stay
    // alive for a notice that is still running while the stream is destroyed.
    subscription_ = database.onChange([state = state_] {
      std::lock_guard lock(state->mutex);
      ++state->pending;
      state->ready.notify_all();
    });
  }

  bool next(const CancelToken& token) override {
    // Registered before the mutex is taken: the callback locks the same mutex, so one run from
    // inside onCancel would deadlock if this thread already held it.
    const uint64_t callback = token.onCancel([state = state_] {
      // The lock keeps the wake-up from falling between the waiter's check of its condition and
      // its sleep, where it would be lost.
      std::lock_guard lock(state->mutex);
      state->ready.notify_all();
    });
    std::unique_lock lock(state_->mutex);
    state_->ready.wait(lock, [&] { return state_->pending > 0 || token.isCancelled(); });
    // Cancellation wins over waiting notices, and the count then stays as it is. Otherwise one
    // call takes one notice, so three notices satisfy three calls.
    const bool taken = state_->pending > 0 && !token.isCancelled();
    if (taken) --state_->pending;
    // Unlocked before the callback is removed: a removal that waits for a running callback would
    // otherwise block on a callback that waits for this mutex.
    lock.unlock();
    token.removeCallback(callback);
    return taken;
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable ready;
    size_t pending = 0;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
  // Declared after state_, so it is destroyed first and the feeding ends before this object lets
  // go of the state.
  Subscription subscription_;
};

}  // namespace

EventKitReminders::EventKitReminders(std::shared_ptr<platform::ReminderDatabase> store) : store_(std::move(store)) {}

bool EventKitReminders::requestAccess() {
  try {
    return store_->requestFullAccess();
  } catch (const platform::ReminderDatabaseError&) {
    return false;  // the request itself failed: no access was given
  }
}

Permission EventKitReminders::permission() {
  switch (store_->authorizationStatus()) {
    case platform::ReminderAuthorization::fullAccess:
      return Permission::granted;
    case platform::ReminderAuthorization::notDetermined:
      return Permission::undetermined;
    // Any status other than full access or not yet determined counts as denied.
    default:
      return Permission::denied;
  }
}

void EventKitReminders::requireAccess() {
  if (store_->authorizationStatus() != platform::ReminderAuthorization::fullAccess) throw VerbError(Why::denied);
}

StoredReminder EventKitReminders::reminder(const std::string& id) {
  const auto item = store_->item(id);
  // The database can hold items of other kinds under an id; such an item counts as not found.
  const auto* found = item ? std::get_if<StoredReminder>(&*item) : nullptr;
  if (!found) throw VerbError(Why::notFound);
  return *found;
}

std::string EventKitReminders::listId(const std::string& title) {
  for (const auto& list : store_->lists()) {
    // Names, not paths: canonically equivalent spellings are one name.
    if (text::canonicallyEqual(list.title, title)) return list.id;
  }
  throw VerbError(Why::notFound, "no list called that");
}

ReminderRecord EventKitReminders::record(const StoredReminder& reminder) {
  // Stays empty when no list has the reminder's listId. The lists are fetched anew for each
  // record, so all() fetches them once per reminder.
  std::string list;
  for (const auto& candidate : store_->lists()) {
    if (candidate.id == reminder.listId) list = candidate.title;
  }
  return ReminderRecord{
      .id = reminder.id,
      .list = list,
      .title = reminder.title,
      .notes = reminder.notes,
      .due = reminder.due ? Due::string(*reminder.due, Calendar::current()) : std::nullopt,
      .done = reminder.completed,
      .modified = reminder.modified,
  };
}

ReminderRecord EventKitReminders::saved(const StoredReminder& reminder) {
  store_->save(reminder);
  // Read back so that the record shows what the database now holds. If the item cannot be found
  // again, the values just passed in are used.
  const auto item = store_->item(reminder.id);
  const auto* stored = item ? std::get_if<StoredReminder>(&*item) : nullptr;
  return record(stored ? *stored : reminder);
}

std::vector<ReminderListRecord> EventKitReminders::lists() {
  requireAccess();
  std::vector<ReminderListRecord> out;
  for (auto& list : store_->lists()) out.push_back(ReminderListRecord{std::move(list.id), std::move(list.title)});
  return out;
}

std::vector<ReminderRecord> EventKitReminders::all() {
  requireAccess();
  std::vector<ReminderRecord> out;
  for (const auto& reminder : store_->reminders()) out.push_back(record(reminder));
  return out;
}

std::optional<ReminderRecord> EventKitReminders::get(const std::string& id) {
  requireAccess();
  const auto item = store_->item(id);
  const auto* found = item ? std::get_if<StoredReminder>(&*item) : nullptr;
  return found ? std::optional<ReminderRecord>(record(*found)) : std::nullopt;
}

ReminderRecord EventKitReminders::add(const std::string& list, const std::string& title,
                                      const std::optional<std::string>& due, const std::optional<std::string>& notes) {
  requireAccess();
  StoredReminder reminder = store_->newReminder();
  reminder.listId = listId(list);
  reminder.title = title;
  reminder.notes = notes;
  if (due) reminder.due = Due::components(*due, Calendar::current());
  return saved(reminder);
}

ReminderRecord EventKitReminders::update(const std::string& id, const ReminderPatch& patch) {
  requireAccess();
  StoredReminder reminder = this->reminder(id);
  if (patch.title) reminder.title = *patch.title;
  if (patch.notes) reminder.notes = *patch.notes;
  if (patch.due) {
    // An absent patch.due never gets here and keeps the old date. An empty text, or one that
    // Due::components cannot read, leaves the reminder without a date.
    reminder.due = patch.due->empty() ? std::nullopt : Due::components(*patch.due, Calendar::current());
  }
  // An unknown list throws here, before saved, so none of the patch is stored.
  if (patch.list) reminder.listId = listId(*patch.list);
  return saved(reminder);
}

ReminderRecord EventKitReminders::setDone(const std::string& id, bool done) {
  requireAccess();
  StoredReminder reminder = this->reminder(id);
  reminder.completed = done;
  return saved(reminder);
}

void EventKitReminders::remove(const std::string& id) {
  requireAccess();
  // The lookup comes first so that an unknown id, or the id of another kind of item, throws
  // not_found before the database is asked to remove it.
  store_->remove(reminder(id).id);
}

// Needs no access. The subscription starts here and not at the first next, so notices that arrive
// in between are counted.
std::unique_ptr<ChangeSignals> EventKitReminders::changes() { return std::make_unique<DatabaseChangeSignals>(*store_); }

}  // namespace vesk
