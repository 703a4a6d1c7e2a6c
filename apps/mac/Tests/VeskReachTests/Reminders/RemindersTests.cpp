/*
 * Tests reminders from the store up to the verbs and the journal, on a real database file in a
 * temporary folder. Verbs looked up in the registry call the store, which reads and writes through
 * a database wrapper whose access and saving can be switched off. A verb's output may carry an
 * undo action; once that is recorded in the journal, undoing the entry sends the action back
 * through the registry to the reminders verbs. Tests check the outcome by reading the store again,
 * not only by the value a call returned.
 */
#include <gtest/gtest.h>

#include "TestSupport/VerbErrors.hpp"
#include <unicode/timezone.h>

#include <atomic>
#include <thread>

#include "VeskReach/Verbs/Journal.hpp"
#include "VeskReach/Protocol.hpp"
#include "VeskReach/Reminders/EventKitReminders.hpp"
#include "VeskReach/Reminders/RemindersVerbs.hpp"
#include "Platform/linux/LocalReminderDatabase.hpp"
#include "TestSupport/TempHome.hpp"

namespace vesk {
namespace {

using namespace std::chrono_literals;
using platform::ReminderAuthorization;

using testing::errorOf;

// The Linux database on a real file, with access and saving that a test can take away.
class ScriptedDatabase final : public platform::ReminderDatabase {
 public:
  // The real database gets access once, here, so what the store may do later depends on `access`
  // alone.
  explicit ScriptedDatabase(const std::filesystem::path& path) : real_(path) { real_.requestFullAccess(); }

  ReminderAuthorization authorizationStatus() override { return access; }
  bool requestFullAccess() override { return access == ReminderAuthorization::fullAccess; }
  std::vector<platform::StoredList> lists() override { return real_.lists(); }
  std::vector<platform::StoredReminder> reminders() override { return real_.reminders(); }
  std::optional<platform::CalendarItem> item(const std::string& id) override { return real_.item(id); }
  platform::StoredReminder newReminder() override { return real_.newReminder(); }
  void save(const platform::StoredReminder& reminder) override {
    // Thrown before the real database is called, so a failed save leaves the file as it was.
    if (failSaves) throw platform::ReminderDatabaseError("The disk is full.");
    real_.save(reminder);
  }
  void remove(const std::string& id) override { real_.remove(id); }
  Subscription onChange(std::function<void()> fn) override { return real_.onChange(std::move(fn)); }

  std::atomic<ReminderAuthorization> access = ReminderAuthorization::fullAccess;
  std::atomic<bool> failSaves = false;
  // Public so that tests can add lists and events directly, past the `access` and `failSaves`
  // switches.
  platform::LocalReminderDatabase real_;
};

// Members are built in the order they are declared, and each needs an earlier one: the folder
// gives the paths, the database goes into the store, and the store into the verbs. Keep that order
// when adding a member.
class RemindersTest : public ::testing::Test {
 protected:
  RemindersTest() {
    // Due dates are written in the default zone, so it is fixed here to make offsets such as
    // +02:00 independent of the machine. adoptDefault takes ownership of the zone, and the setting
    // holds for the whole process.
    icu::TimeZone::adoptDefault(icu::TimeZone::createTimeZone("Europe/Berlin"));
    registry_.registerVerbs(verbs_.verbs());
    // The result tells the registry whether the action was one for reminders; false leaves it
    // unhandled.
    registry_.addUndoer([verbs = verbs_](const UndoAction& action) { return verbs.undo(action); });
  }

  VerbOutput run(std::string_view name, const JSONValue& args) { return registry_.verb(name)->run(args); }
  // Running a verb records nothing by itself, so this writes the journal entry from the verb's
  // output and gives its id, which `undo` needs.
  std::string runJournaled(std::string_view name, const JSONValue& args) {
    const VerbOutput output = run(name, args);
    return journal_.record(std::nullopt, std::string(name), true, output.summary, output.undo, std::nullopt,
                           WallTime{})
        .id;
  }
  void undo(const std::string& entry) { journal_.undo(entry, registry_, WallTime{}); }
  ReminderRecord added(const std::string& title, const std::string& list = "Reminders") {
    return store_->add(list, title, std::nullopt, std::nullopt);
  }

  testing::TempDir dir_;
  std::shared_ptr<ScriptedDatabase> database_ = std::make_shared<ScriptedDatabase>(dir_.path() / "r.sqlite");
  std::shared_ptr<EventKitReminders> store_ = std::make_shared<EventKitReminders>(database_);
  RemindersVerbs verbs_{store_};
  VerbRegistry registry_;
  Journal journal_{dir_.path() / "journal.jsonl"};
};

// A day stays a bare day, while a time is rewritten in local form: 07:30Z in July is 09:30 in
// Berlin at +02:00. Text that cannot be read, such as "tomorrow", does not stop the add; the
// reminder is saved without a due date.
TEST_F(RemindersTest, StoreKeepsDueDatesInBothForms) {
  const ReminderRecord day = store_->add("Reminders", "Pay", "2025-03-04", "n");
  EXPECT_EQ(day.due, "2025-03-04");
  EXPECT_EQ(day.notes, "n");
  EXPECT_EQ(day.list, "Reminders");
  EXPECT_TRUE(day.modified);
  const ReminderRecord timed = store_->add("Reminders", "Call", "2025-07-04T07:30:00Z", std::nullopt);
  EXPECT_EQ(timed.due, "2025-07-04T09:30:00+02:00");
  const ReminderRecord vague = store_->add("Reminders", "Later", "tomorrow", std::nullopt);
  EXPECT_EQ(vague.due, std::nullopt);
  EXPECT_EQ(store_->all().size(), 3u);
}

TEST_F(RemindersTest, StoreUpdatesOnlyWhatThePatchNames) {
  const ReminderRecord r = store_->add("Reminders", "Pay", "2025-03-04", std::nullopt);
  database_->real_.addList("Work");
  ReminderRecord after = store_->update(r.id, ReminderPatch{.notes = "", .list = "Work"});
  EXPECT_EQ(after.notes, "") << "empty notes are kept, not removed";
  EXPECT_EQ(after.list, "Work");
  EXPECT_EQ(after.title, "Pay");
  EXPECT_EQ(after.due, "2025-03-04");
  // Unreadable due text in a patch clears the date that was there, unlike a patch without `due`,
  // which keeps it.
  EXPECT_EQ(store_->update(r.id, ReminderPatch{.due = "someday"}).due, std::nullopt);

  // The patch holds a valid title beside an unknown list. The reminder is read again afterwards,
  // because a title saved before the list was looked up would show only there.
  EXPECT_EQ(errorOf([&] { store_->update(r.id, ReminderPatch{.title = "New", .list = "Nowhere"}); }),
            VerbError(Why::notFound, "no list called that"));
  EXPECT_EQ(store_->get(r.id)->title, "Pay") << "nothing of a failed update is saved";
}

TEST_F(RemindersTest, StoreUsesTheFirstListOfADuplicatedTitle) {
  const std::string first = database_->real_.addList("Home");
  database_->real_.addList("Home");
  const ReminderRecord r = added("Sweep", "Home");
  // Both lists have the same title, so the record's `list` could not tell them apart; the stored
  // list id can.
  EXPECT_EQ(std::get<platform::StoredReminder>(*database_->item(r.id)).listId, first);
}

// List names are names, not paths: a precomposed and a decomposed spelling name one list.
TEST_F(RemindersTest, AListNameMatchesItsCanonicallyEquivalentSpellings) {
  // The list is created with the single character U+00E9 and looked up as "e" followed by the
  // combining accent U+0301. The bytes differ but the spellings are canonically equivalent. Plain
  // "Cafe" has no accent and stays a different name.
  const std::string composed = database_->real_.addList("Caf\u00e9");
  const ReminderRecord r = added("Beans", "Cafe\u0301");
  EXPECT_EQ(std::get<platform::StoredReminder>(*database_->item(r.id)).listId, composed);
  EXPECT_EQ(errorOf([&] { added("x", "Cafe"); }), VerbError(Why::notFound, "no list called that"));
}

TEST_F(RemindersTest, StoreFailures) {
  const ReminderRecord r = added("Pay");
  // An event's id exists in the database but is no reminder, so it must act like an unknown id:
  // `get` gives nothing and `setDone` throws notFound.
  const std::string event = database_->real_.addEvent("Dentist");
  EXPECT_EQ(store_->get(event), std::nullopt);
  EXPECT_EQ(errorOf([&] { store_->setDone(event, true); }), VerbError(Why::notFound));
  EXPECT_EQ(errorOf([&] { store_->remove("missing"); }), VerbError(Why::notFound));
  EXPECT_EQ(errorOf([&] { added("x", "Nowhere"); }), VerbError(Why::notFound, "no list called that"));

  database_->failSaves = true;
  // The database's own error passes through the store unchanged instead of becoming a VerbError.
  EXPECT_THROW(store_->setDone(r.id, true), platform::ReminderDatabaseError);
  database_->failSaves = false;
  EXPECT_FALSE(store_->get(r.id)->done);

  // Anything short of full access blocks reading as well. Write-only access counts as denied, and
  // an undecided status is reported as undetermined by `permission` although the calls still throw
  // denied.
  for (const auto& [access, permission] :
       {std::pair{ReminderAuthorization::denied, Permission::denied},
        std::pair{ReminderAuthorization::notDetermined, Permission::undetermined},
        std::pair{ReminderAuthorization::writeOnly, Permission::denied}}) {
    database_->access = access;
    EXPECT_EQ(store_->permission(), permission);
    EXPECT_EQ(errorOf([&] { store_->lists(); }), VerbError(Why::denied));
    EXPECT_EQ(errorOf([&] { store_->get(r.id); }), VerbError(Why::denied));
    EXPECT_FALSE(store_->requestAccess());
  }
}

// Both writes happen before the first wait, so the signals must be kept and not merged: two calls
// of `next` return true at once. The third has nothing left to take and waits.
TEST_F(RemindersTest, ChangesSignalEveryWriteUntilCancelled) {
  auto signals = store_->changes();
  added("One");
  added("Two");
  CancelToken token;
  EXPECT_TRUE(signals->next(token));
  EXPECT_TRUE(signals->next(token));
  // Cancels from another thread while `next` is most likely already waiting, so the token has to
  // wake it; otherwise the test would hang. The thread uses `token` by reference and must be
  // joined before the token goes out of scope.
  std::thread canceller([&] {
    std::this_thread::sleep_for(50ms);
    token.cancel();
  });
  EXPECT_FALSE(signals->next(token));
  canceller.join();
}

TEST_F(RemindersTest, VerbsReportTheFirstMissingArgument) {
  // Arguments are checked in a fixed order, list before title, and only the first problem is
  // named. A value of the wrong kind counts as missing: an empty title, an array in place of an
  // object, a number as the id.
  const std::tuple<const char*, JSONValue, const char*> cases[] = {
      {"reminders.add", JSONValue::object(), "missing list"},
      {"reminders.add", JSONValue::object({{"list", "Reminders"}, {"title", ""}}), "missing title"},
      {"reminders.update", JSONValue::object({{"title", "x"}}), "missing id"},
      {"reminders.complete", JSONValue::array({"id"}), "missing id"},
      {"reminders.delete", JSONValue::object({{"id", 3}}), "missing id"},
  };
  for (const auto& [name, args, detail] : cases) {
    EXPECT_EQ(errorOf([&] { run(name, args); }), VerbError(Why::failed, detail)) << name;
  }
  for (const char* name : {"reminders.update", "reminders.complete", "reminders.delete"}) {
    EXPECT_EQ(errorOf([&] { run(name, JSONValue::object({{"id", "gone"}})); }), VerbError(Why::notFound)) << name;
  }
  // The failed calls, including the add that had a list but an empty title, must not have saved
  // anything.
  EXPECT_TRUE(store_->all().empty());
}

// The number given as `due` is not text and is dropped without an error, so the reminder has no
// due date. Undoing the second add removes "Eggs" alone and leaves the earlier "Milk".
TEST_F(RemindersTest, AddAnswersAndItsUndoDeletes) {
  const VerbOutput output = run("reminders.add", JSONValue::object({{"list", "Reminders"}, {"title", "Milk"},
                                                                    {"due", 5}, {"notes", "2%"}}));
  const std::string id = *output.result["id"]->asString();
  EXPECT_EQ(output.summary, "Added \u201cMilk\u201d to Reminders");
  EXPECT_EQ(store_->get(id)->notes, "2%");
  EXPECT_EQ(store_->get(id)->due, std::nullopt);

  const std::string entry = runJournaled("reminders.add", JSONValue::object({{"list", "Reminders"}, {"title", "Eggs"}}));
  ASSERT_EQ(store_->all().size(), 2u);
  undo(entry);
  ASSERT_EQ(store_->all().size(), 1u);
  EXPECT_EQ(store_->all()[0].title, "Milk");
}

TEST_F(RemindersTest, UpdateTreatsDueByItsKeyAndItsUndoRestoresTheSnapshot) {
  database_->real_.addList("Work");
  const ReminderRecord r = store_->add("Reminders", "Pay", "2025-03-04", std::nullopt);
  const std::tuple<JSONValue, std::optional<std::string>> dues[] = {
      {JSONValue(), std::nullopt}, {JSONValue(7), std::nullopt}, {JSONValue("2025-05-06"), "2025-05-06"}};
  for (const auto& [due, expected] : dues) {
    // Puts the date back before each row. Without this the row with 7 would start with no due
    // date, left by the null row, and would pass even if the verb ignored the key.
    store_->update(r.id, ReminderPatch{.due = "2025-03-04"});
    run("reminders.update", JSONValue::object({{"id", r.id}, {"due", due}}));
    EXPECT_EQ(store_->get(r.id)->due, expected) << due.write();
  }
  store_->update(r.id, ReminderPatch{.due = "2025-03-04"});
  const VerbOutput unchanged = run("reminders.update", JSONValue::object({{"id", r.id}}));
  EXPECT_EQ(store_->get(r.id)->due, "2025-03-04") << "without the key the due date stays";
  EXPECT_TRUE(unchanged.undo);

  // Changes title, notes, due date and list in one call, so a single undo has to restore all four
  // from the state before it. The null `due` clears the date, and the undo brings back 2025-03-04.
  const std::string entry = runJournaled(
      "reminders.update",
      JSONValue::object({{"id", r.id}, {"title", "Pay rent"}, {"notes", "by cheque"}, {"due", nullptr}, {"list", "Work"}}));
  const ReminderRecord changed = *store_->get(r.id);
  EXPECT_EQ(changed.title, "Pay rent");
  EXPECT_EQ(changed.list, "Work");
  EXPECT_EQ(journal_.entry(entry)->summary, "Changed \u201cPay rent\u201d");
  undo(entry);
  const ReminderRecord restored = *store_->get(r.id);
  EXPECT_EQ(restored.title, "Pay");
  EXPECT_EQ(restored.notes, "") << "a reminder without notes comes back with empty ones";
  EXPECT_EQ(restored.due, "2025-03-04");
  EXPECT_EQ(restored.list, "Reminders");
}

TEST_F(RemindersTest, CompleteTicksUnticksAndUndoesToTheEarlierState) {
  const ReminderRecord r = added("Walk");
  // A missing `done` means true, and so does one that is not a boolean: the text "false" ticks the
  // reminder. The rows run in order on one reminder, each starting from the state the previous one
  // left.
  const std::tuple<JSONValue, bool, const char*> cases[] = {
      {JSONValue::object({{"id", r.id}}), true, "Ticked \u201cWalk\u201d"},
      {JSONValue::object({{"id", r.id}, {"done", false}}), false, "Unticked \u201cWalk\u201d"},
      {JSONValue::object({{"id", r.id}, {"done", "false"}}), true, "Ticked \u201cWalk\u201d"},
  };
  for (const auto& [args, done, summary] : cases) {
    const VerbOutput output = run("reminders.complete", args);
    EXPECT_EQ(output.result, JSONValue::object({{"id", r.id}, {"done", done}}));
    EXPECT_EQ(output.summary, summary);
  }
  // Already done: ticking again succeeds, and undoing it leaves it done.
  const std::string again = runJournaled("reminders.complete", JSONValue::object({{"id", r.id}}));
  undo(again);
  EXPECT_TRUE(store_->get(r.id)->done);
  // The reminder is done before this untick, so its undo ticks it again. Undo returns to the
  // recorded state; it does not simply reverse the verb, as the entry before this one shows.
  const std::string untick = runJournaled("reminders.complete", JSONValue::object({{"id", r.id}, {"done", false}}));
  EXPECT_FALSE(store_->get(r.id)->done);
  undo(untick);
  EXPECT_TRUE(store_->get(r.id)->done);
}

TEST_F(RemindersTest, DeleteHasNoUndoAndUndoOfGoneRemindersFails) {
  const ReminderRecord r = added("Old");
  // The journaled tick is made before the delete, so its undo action names a reminder that no
  // longer exists when it runs.
  const std::string entry = runJournaled("reminders.complete", JSONValue::object({{"id", r.id}}));
  const VerbOutput deleted = run("reminders.delete", JSONValue::object({{"id", r.id}}));
  EXPECT_EQ(deleted.result, JSONValue::object());
  EXPECT_EQ(deleted.summary, "Deleted \u201cOld\u201d");
  EXPECT_FALSE(deleted.undo);
  EXPECT_EQ(errorOf([&] { undo(entry); }), VerbError(Why::notFound));
  EXPECT_TRUE(journal_.entry(entry)->undoable()) << "a failed undo leaves the entry undoable";
}

TEST_F(RemindersTest, UndoRefusesOtherSourcesWithoutTouchingTheStore) {
  // Denied access works as a probe. The notes and files actions answer false without throwing, so
  // they were refused before the store was asked; the reminders action does reach the store and
  // throws denied.
  database_->access = ReminderAuthorization::denied;  // any store call would throw
  EXPECT_FALSE(verbs_.undo(UndoAction::notesDelete("x")));
  EXPECT_FALSE(verbs_.undo(UndoAction::filesMove("/a", "/b")));
  EXPECT_EQ(errorOf([&] { verbs_.undo(UndoAction::remindersDelete("x")); }), VerbError(Why::denied));
}

}  // namespace
}  // namespace vesk
