/*
 * Exercises the reminder store on a real file in a temporary folder, with a virtual clock so that
 * modification times can be predicted. Writes go through the fixture's database, and some are read
 * back through a second one opened on the same file, which shows that they reached the disk and
 * not just memory. Change notices arrive on another thread, so that test shares its counters under
 * a mutex.
 */
#include "Platform/linux/LocalReminderDatabase.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <condition_variable>
#include <mutex>

#include "TestSupport/TempHome.hpp"

namespace vesk::platform {
namespace {

using namespace std::chrono_literals;

class LocalReminderDatabaseTest : public ::testing::Test {
 protected:
  std::filesystem::path file() const { return dir_.path() / "Reminders" / "reminders.sqlite"; }

  // The order of these members matters: `database_` is built from the other two, so it comes last,
  // and it is destroyed first, before its folder goes.
  testing::TempDir dir_;
  std::shared_ptr<VirtualClock> clock_ = std::make_shared<VirtualClock>();
  LocalReminderDatabase database_{file(), clock_};
};

TEST_F(LocalReminderDatabaseTest, AccessIsAskedForOnceAndRemembered) {
  EXPECT_EQ(database_.authorizationStatus(), ReminderAuthorization::notDetermined);
  EXPECT_TRUE(database_.requestFullAccess());
  EXPECT_EQ(database_.authorizationStatus(), ReminderAuthorization::fullAccess);
  LocalReminderDatabase reopened(file(), clock_);
  EXPECT_EQ(reopened.authorizationStatus(), ReminderAuthorization::fullAccess);
}

TEST_F(LocalReminderDatabaseTest, SavesReadsAndRemovesRemindersOnTheFile) {
  const auto lists = database_.lists();
  ASSERT_EQ(lists.size(), 1u);
  EXPECT_EQ(lists[0].title, "Reminders");
  const std::string shopping = database_.addList("Shopping");

  StoredReminder reminder = database_.newReminder();
  EXPECT_FALSE(database_.item(reminder.id)) << "a new reminder is not stored before it is saved";
  reminder.listId = shopping;
  // The quote would end an SQL string literal if the title were pasted into a statement; it must
  // come back unchanged.
  reminder.title = "Milk'); DROP TABLE reminder; --";
  // Empty notes differ from absent ones: these must read back as "", while `dayOnly` never sets
  // any and must read back without.
  reminder.notes = "";
  reminder.due = DateComponents{.year = 2025, .month = 3, .day = 4, .hour = 9, .minute = 30,
                                .timeZone = "Europe/Berlin"};
  database_.save(reminder);

  StoredReminder dayOnly = database_.newReminder();
  dayOnly.listId = lists[0].id;
  dayOnly.title = "Call";
  dayOnly.due = DateComponents{.year = 2025, .month = 12, .day = 31};
  dayOnly.completed = true;
  database_.save(dayOnly);

  LocalReminderDatabase reopened(file(), clock_);
  auto stored = reopened.item(reminder.id);
  ASSERT_TRUE(stored);
  StoredReminder expected = reminder;
  // Saving stamps the stored copy with the clock's time. The virtual clock is not advanced here,
  // so the current time is still that stamp.
  expected.modified = clock_->wallNow();
  EXPECT_EQ(std::get<StoredReminder>(*stored), expected);
  ASSERT_EQ(reopened.reminders().size(), 2u);
  EXPECT_EQ(reopened.reminders()[1].due, dayOnly.due);
  EXPECT_FALSE(reopened.reminders()[1].notes) << "absent notes stay absent";

  reminder.due.reset();
  reminder.title = "Oat milk";
  database_.save(reminder);
  EXPECT_EQ(std::get<StoredReminder>(*database_.item(reminder.id)).due, std::nullopt);

  database_.remove(reminder.id);
  EXPECT_FALSE(database_.item(reminder.id));
  EXPECT_THROW(database_.remove(reminder.id), ReminderDatabaseError);
  EXPECT_EQ(database_.reminders().size(), 1u);
}

TEST_F(LocalReminderDatabaseTest, TellsEventsFromRemindersAndRefusesAMissingList) {
  const std::string event = database_.addEvent("Dentist");
  ASSERT_TRUE(database_.item(event));
  EXPECT_TRUE(std::holds_alternative<StoredEvent>(*database_.item(event)));

  StoredReminder orphan = database_.newReminder();
  orphan.listId = "no such list";
  EXPECT_THROW(database_.save(orphan), ReminderDatabaseError);
  EXPECT_TRUE(database_.reminders().empty());
}

TEST_F(LocalReminderDatabaseTest, PostsANoticeAfterEveryWriteOnItsOwnThread) {
  std::mutex mutex;
  std::condition_variable cv;
  int notices = 0;
  std::thread::id noticeThread;
  Subscription subscription = database_.onChange([&] {
    std::lock_guard lock(mutex);
    ++notices;
    noticeThread = std::this_thread::get_id();
    cv.notify_all();
  });
  StoredReminder reminder = database_.newReminder();
  reminder.listId = database_.lists()[0].id;
  // Two saves and one removal make the three notices awaited below; saving the same reminder again
  // counts as a write too.
  database_.save(reminder);
  database_.save(reminder);
  database_.remove(reminder.id);
  // Taken only after the writes, and released while waiting, so the callback can get the mutex.
  // Being declared after `subscription`, the lock is also let go before the subscription ends.
  std::unique_lock lock(mutex);
  EXPECT_TRUE(cv.wait_for(lock, 10s, [&] { return notices == 3; }));
  EXPECT_NE(noticeThread, std::this_thread::get_id());
}

}  // namespace
}  // namespace vesk::platform
