/*
 * Checks a store that reads a message history from a SQLite database, sends messages through
 * AppleScript and reports new rows as they arrive. The fixture writes real database files in a
 * temporary folder, and its open connection leaves new rows in the write-ahead log until it
 * closes. Searches go through a private copy of those files, made again when the originals change.
 * The watch follows the log and hands batches to a callback on its own time, so those tests wait
 * on a shared, locked collector. The sending tests swap in script engines that record or refuse
 * what they are given.
 */
#include "VeskDrive/Messages/MessagesStore.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Platform/linux/LocalAppleScript.hpp"
#include "TestSupport/ChatDatabase.hpp"
#include "TestSupport/TempHome.hpp"
#include "TestSupport/TestFiles.hpp"
#include "TestSupport/VerbErrors.hpp"

namespace vesk {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ChatDatabase;
using testing::errorOf;
using testing::typedStreamBody;

// Noon is the default, so utc(2024, 3, 3) is 2024-03-03T12:00:00Z.
WallTime utc(int year, unsigned month, unsigned day, int hour = 12) {
  return WallTime(std::chrono::sys_days(std::chrono::year(year) / month / day)) + std::chrono::hours(hour);
}

// The unit in which nearly all test rows store their date; the seconds form appears where the two
// units are compared.
int64_t ns(WallTime time) { return ChatDatabase::nanoseconds(time); }

// Order and repeats are kept, so comparing the result also checks the sorting and that a message
// in two chats comes twice.
std::vector<int64_t> rowids(const std::vector<MessageRecord>& records) {
  std::vector<int64_t> out;
  for (const auto& r : records) out.push_back(r.rowid);
  return out;
}

std::vector<std::string> texts(const std::vector<MessageRecord>& records) {
  std::vector<std::string> out;
  for (const auto& r : records) out.push_back(r.text);
  return out;
}

// A home-like folder with Library/Messages, and TMPDIR pointed at a folder of its own so that
// the store's copy folders can be counted.
class MessagesStoreTest : public ::testing::Test {
 protected:
  // The database folder is made here but no database, so a test that adds nothing runs as if the
  // history could not be read.
  MessagesStoreTest() : folder_(root_.path() / "Library" / "Messages"), tmp_(root_.path() / "tmp") {
    fs::create_directories(folder_);
    fs::create_directories(tmp_);
    // The value is copied before setenv, which may overwrite the memory that getenv points to.
    if (const char* old = std::getenv("TMPDIR")) oldTmp_ = old;
    setenv("TMPDIR", tmp_.c_str(), 1);
  }
  // An unset variable and an empty one are different, so the optional decides between restoring
  // the old value and removing the variable. The environment belongs to the whole process, and
  // without this later tests would inherit a folder of this one.
  ~MessagesStoreTest() override {
    if (oldTmp_) {
      setenv("TMPDIR", oldTmp_->c_str(), 1);
    } else {
      unsetenv("TMPDIR");
    }
  }

  // The database is created on first use and stays open afterwards. Keeping it open matters:
  // closing the last connection would fold the log into chat.db and delete the log file.
  ChatDatabase& db() {
    if (!db_) db_.emplace(folder_);
    return *db_;
  }

  // Guids count up from "G-1" within a test. A text or body of nullopt is stored as NULL, handle 0
  // means no sender, and an empty chats list joins the message to no chat. Gives the new row's id,
  // and creates the database if this is the first call.
  int64_t add(std::optional<std::string> text, int64_t date, int64_t handle = 0, std::vector<int64_t> chats = {},
              std::optional<std::string> body = std::nullopt, bool fromMe = false) {
    return db().add({.guid = "G-" + std::to_string(++guids_),
                     .text = std::move(text),
                     .body = std::move(body),
                     .date = date,
                     .handle = handle,
                     .fromMe = fromMe,
                     .chats = std::move(chats)});
  }

  // The store's copy folders, in their parent under TMPDIR.
  std::vector<fs::path> copyFolders() const {
    std::vector<fs::path> out;
    // The parent folder need not exist before a store has made a copy, and iterating over a
    // missing folder would throw.
    if (!fs::exists(MessagesStore::copyParent())) return out;
    for (const auto& entry : fs::directory_iterator(MessagesStore::copyParent())) {
      if (entry.path().filename().string().starts_with(MessagesStore::copyPrefix)) out.push_back(entry.path());
    }
    return out;
  }

  // The bound of 2000 lies before every date the tests store and the limit is above their row
  // counts, so only the given filters narrow the result. The arguments come in another order than
  // in MessagesStore::search.
  std::vector<MessageRecord> searchAll(MessagesStore& store, std::string_view query = "",
                                       std::optional<std::string> handle = std::nullopt,
                                       std::optional<std::string> chat = std::nullopt, int64_t limit = 1000) {
    return store.search(query, utc(2000, 1, 1), limit, handle, chat);
  }

  // Declared first because folder_ and tmp_ are built from its path, and members are built in the
  // order of declaration. It is also destroyed last, after the connection in db_ has closed.
  testing::TempDir root_;
  const fs::path folder_;
  const fs::path tmp_;
  std::optional<std::string> oldTmp_;
  // Optional so that a test can close the database for good with reset().
  std::optional<ChatDatabase> db_;
  int guids_ = 0;
};

// --- The history ---

TEST_F(MessagesStoreTest, ReadsEveryColumnNewestFirstAndOnceForEachChat) {
  const int64_t alice = db().addHandle("+15551234567");
  const int64_t family = db().addChat("chat100", "Family");
  const int64_t direct = db().addChat("+15551234567");
  const int64_t both = add("in two chats", ns(utc(2024, 3, 3)), alice, {family, direct});
  const int64_t mine = add("sent by me", ns(utc(2024, 3, 2)), 0, {direct}, std::nullopt, true);
  const int64_t orphan = add("no handle, no chat", ns(utc(2024, 3, 1)));

  MessagesStore store(folder_);
  const auto records = searchAll(store);
  ASSERT_EQ(records.size(), 4u);
  EXPECT_EQ(records[0].rowid, both);
  EXPECT_EQ(records[1].rowid, both);
  EXPECT_EQ(records[0].id, records[1].id);
  EXPECT_NE(records[0].chat, records[1].chat);
  // The two records of one message share a date and a row id, so their order is not fixed; the
  // chat tells which is which.
  const MessageRecord& inFamily = records[0].chat == "chat100" ? records[0] : records[1];
  const MessageRecord& inDirect = records[0].chat == "chat100" ? records[1] : records[0];
  EXPECT_EQ(inFamily, (MessageRecord{.id = "G-1",
                                     .rowid = both,
                                     .chat = "chat100",
                                     .chatName = "Family",
                                     .who = "+15551234567",
                                     .when = utc(2024, 3, 3),
                                     .text = "in two chats",
                                     .fromMe = false}));
  EXPECT_EQ(inDirect.chatName, std::nullopt);
  EXPECT_EQ(records[2].rowid, mine);
  EXPECT_TRUE(records[2].fromMe);
  // A message with no handle has an empty who, not a missing one, whether it was sent from here or
  // not.
  EXPECT_EQ(records[2].who, "");
  EXPECT_EQ(records[3].rowid, orphan);
  EXPECT_EQ(records[3].chat, "");
  EXPECT_EQ(records[3].who, "");
  EXPECT_EQ(records[3].chatName, std::nullopt);
}

// The column holds an empty string here, which must read the same as a chat without a name.
TEST_F(MessagesStoreTest, AnEmptyDisplayNameIsNoChatName) {
  const int64_t chat = db().addChat("chat7", "");
  add("hi", ns(utc(2024, 1, 1)), 0, {chat});
  MessagesStore store(folder_);
  EXPECT_EQ(searchAll(store).at(0).chatName, std::nullopt);
}

// The writer's connection is still open, so its rows are in the log and not yet in the main file.
// A store that copied chat.db alone would miss the newest messages.
TEST_F(MessagesStoreTest, ReadsRowsThatAreStillOnlyInTheWriteAheadLog) {
  add("only in the log", ns(utc(2024, 5, 1)));
  ASSERT_GT(fs::file_size(folder_ / "chat.db-wal"), 0u);
  // chat.db alone does not hold the row: it was never checkpointed.
  const fs::path alone = root_.path() / "alone";
  fs::create_directories(alone);
  fs::copy_file(folder_ / "chat.db", alone / "chat.db");
  // The error is about the schema and not an empty result: even the tables exist only in the log
  // so far.
  EXPECT_EQ(errorOf([&] { MessagesStore::rows(alone / "chat.db", utc(2000, 1, 1), 0, 10); }),
            VerbError(Why::failed, "messages schema"));

  MessagesStore store(folder_);
  EXPECT_EQ(texts(searchAll(store)), std::vector<std::string>{"only in the log"});
}

// The text column is used when it has text; the body is decoded when the column is NULL or empty.
// A body that cannot be decoded drops its row without failing the search.
TEST_F(MessagesStoreTest, TakesTheTextOfBodiesOnlyInTheTypedStream) {
  struct Case {
    const char* name;
    std::optional<std::string> column;  // the text column beside the body
    std::string body;
    std::optional<std::string> text;    // what the record says; none when the row is skipped
  };
  // 300 letters are more than one byte can count, which forces the longer length form in the
  // stream.
  const std::string longText(300, 'L');
  const std::string plain = typedStreamBody("plain body");
  // The truncated case cuts the stream three letters into its text, after "pla", so the stream
  // ends before the length it declares.
  const Case cases[] = {
      {"plain, text NULL", std::nullopt, plain, "plain body"},
      {"plain, text empty", "", typedStreamBody("empty column"), "empty column"},
      {"emoji", std::nullopt, typedStreamBody("\U0001F389 party \u00e9t\u00e9"), "\U0001F389 party \u00e9t\u00e9"},
      {"long (16-bit length)", std::nullopt, typedStreamBody(longText), longText},
      {"truncated", std::nullopt, plain.substr(0, plain.find("plain") + 3), std::nullopt},
      {"garbage", std::nullopt, "\x01\x02garbage\xff", std::nullopt},
      {"attachment stand-in and spaces", std::nullopt, typedStreamBody("\uFFFC \n"), std::nullopt},
      {"text column wins", "the column", typedStreamBody("the body"), "the column"},
  };
  std::vector<int64_t> rows;
  for (size_t i = 0; i < std::size(cases); ++i) {
    // Each row is a minute later than the one before, which gives every case its own date, and
    // rows[i] stays matched to cases[i].
    rows.push_back(add(cases[i].column, ns(utc(2024, 1, 1) + std::chrono::minutes(i)), 0, {}, cases[i].body));
  }
  MessagesStore store(folder_);
  const auto records = searchAll(store);
  for (size_t i = 0; i < std::size(cases); ++i) {
    // Looked up by row id, because results come newest first and skipped rows would shift any
    // position.
    const auto found = std::find_if(records.begin(), records.end(), [&](const auto& r) { return r.rowid == rows[i]; });
    if (!cases[i].text) {
      EXPECT_EQ(found, records.end()) << cases[i].name;
    } else {
      // Must stop the test on failure, as the next line reads through the iterator.
      ASSERT_NE(found, records.end()) << cases[i].name;
      EXPECT_EQ(found->text, *cases[i].text) << cases[i].name;
    }
  }
}

TEST_F(MessagesStoreTest, RemovesObjectReplacementCharactersAndSkipsRowsLeftEmpty) {
  add("\uFFFC  \n", ns(utc(2024, 1, 1)));
  add("\uFFFC look at this\uFFFC \n", ns(utc(2024, 1, 2)));
  add(std::nullopt, ns(utc(2024, 1, 3)));  // an attachment alone: no text, no body
  MessagesStore store(folder_);
  EXPECT_EQ(texts(searchAll(store)), std::vector<std::string>{"look at this"});
}

// June 2023 is about 707 million in seconds and March 2023 about 7e17 in nanoseconds. Compared as
// raw numbers, the June row would fall before the bound of 2022 and sort behind much older rows.
TEST_F(MessagesStoreTest, ComparesDatesStoredInSecondsAndInNanosecondsInOneUnit) {
  const int64_t secondsNew = add("2023 in seconds", ChatDatabase::seconds(utc(2023, 6, 1)));
  const int64_t nanosNew = add("2023 in nanoseconds", ns(utc(2023, 3, 1)));
  add("2020 in seconds", ChatDatabase::seconds(utc(2020, 6, 1)));
  add("2020 in nanoseconds", ns(utc(2020, 3, 1)));
  MessagesStore store(folder_);
  const auto since2022 = store.search("", utc(2022, 1, 1), 100, std::nullopt, std::nullopt);
  EXPECT_EQ(rowids(since2022), (std::vector<int64_t>{secondsNew, nanosNew}));
  EXPECT_EQ(since2022[0].when, utc(2023, 6, 1));
  EXPECT_EQ(since2022[1].when, utc(2023, 3, 1));
  EXPECT_EQ(searchAll(store).size(), 4u);
}

// The size of a stored number decides its unit: up to 10,000,000,000 it is seconds, and one more
// makes it nanoseconds. Stored dates count from the start of 2001, which is 978,307,200 seconds
// after 1970.
TEST(MessagesDates, StoredDatesAndTheBoundSince) {
  // 700,000,000 s and 700,000,000,000,000,000 ns after 2001-01-01: the same instant in 2023.
  EXPECT_EQ(MessagesStore::dateOfStored(700'000'000), MessagesStore::dateOfStored(700'000'000'000'000'000));
  // 700,000,000 plus 978,307,200 is 1,678,307,200 seconds after 1970.
  EXPECT_EQ(Wire::iso(MessagesStore::dateOfStored(700'000'000)), "2023-03-08T20:26:40Z");
  EXPECT_EQ(MessagesStore::dateOfStored(8'000'000'000), WallTime(std::chrono::seconds(978'307'200 + 8'000'000'000)));
  // One past the border, so this is a moment ten seconds into 2001 and not one three centuries
  // later.
  EXPECT_EQ(MessagesStore::dateOfStored(10'000'000'001),
            WallTime(std::chrono::seconds(978'307'200)) + std::chrono::nanoseconds(10'000'000'001));
  // Dates no clock can hold are held to its ends, not wrapped.
  EXPECT_EQ(MessagesStore::dateOfStored(10'000'000'000), WallTime::max());  // seconds: year 2318
  EXPECT_EQ(MessagesStore::dateOfStored(std::numeric_limits<int64_t>::max()), WallTime::max());
  // The sign does not matter for choosing the unit. As seconds this is some 285 years before 2001;
  // as nanoseconds it would be nine seconds before.
  EXPECT_LT(MessagesStore::dateOfStored(-9'000'000'000), utc(1800, 1, 1));

  EXPECT_EQ(MessagesStore::storedOfDate(WallTime(std::chrono::seconds(978'307'200))), 0);
  // The bound is given in nanoseconds whatever its size: 1.5 seconds into 2001 is 1,500,000,000.
  EXPECT_EQ(MessagesStore::storedOfDate(WallTime(std::chrono::milliseconds(978'307'201'500))), 1'500'000'000);
  // 1700 is about 9.5e18 nanoseconds before 2001, beyond the limit of 9e18, so it is held there.
  // WallTime::min() goes the same way, where a plain subtraction could overflow.
  EXPECT_EQ(MessagesStore::storedOfDate(utc(1700, 1, 1)), -9'000'000'000'000'000'000);
  EXPECT_EQ(MessagesStore::storedOfDate(WallTime::min()), -9'000'000'000'000'000'000);
  EXPECT_LE(MessagesStore::storedOfDate(WallTime::max()), 9'000'000'000'000'000'000);
}

// Without a chat name the key is still there with a null value, so a reader can count on the same
// set of keys. The row id stays internal.
TEST(MessageRecordJSON, HasEveryKeyAndNoRowId) {
  MessageRecord record{.id = "G-9",
                       .rowid = 42,
                       .chat = "chat9",
                       .chatName = std::nullopt,
                       .who = "bob@example.com",
                       .when = utc(2024, 2, 29, 9),
                       .text = "leap",
                       .fromMe = true};
  EXPECT_EQ(record.json(), JSONValue::object({{"id", "G-9"},
                                              {"chat", "chat9"},
                                              {"who", "bob@example.com"},
                                              {"when", "2024-02-29T09:00:00Z"},
                                              {"text", "leap"},
                                              {"from_me", true},
                                              {"chat_name", nullptr}}));
  record.chatName = "Friends";
  EXPECT_EQ(*record.json()["chat_name"], JSONValue("Friends"));
  // A null pointer means that the key is absent, unlike chat_name above, whose value is a JSON
  // null.
  EXPECT_EQ(record.json()["rowid"], nullptr);
}

// --- Filters ---

class MessagesFilterTest : public MessagesStoreTest {
 protected:
  // Three messages give four records without a filter: cafe_ is newest and in the direct chat,
  // family_ is in both chats, and old_ from 2019 is in the family chat. The letter case and the
  // punctuation of the handles and chats are chosen so that each matching rule can be told from a
  // plain comparison.
  void SetUp() override {
    const int64_t phone = db().addHandle("+1 (555) 123-4567");
    const int64_t bob = db().addHandle("bob@example.com");
    const int64_t family = db().addChat("chat555", "family");
    const int64_t direct = db().addChat("CHAT-DIRECT");
    cafe_ = add("Let's meet at the Caf\u00e9", ns(utc(2024, 4, 4)), phone, {direct});
    family_ = add("Dinner on Sunday", ns(utc(2024, 4, 3)), bob, {family, direct});
    old_ = add("an old cafe note", ns(utc(2019, 1, 1)), bob, {family});
  }
  int64_t cafe_ = 0, family_ = 0, old_ = 0;
};

// The query is trimmed, then both sides are compared without case or accents, so "  CAFÉ\t" finds
// "cafe" and "cafe" finds "Café". A query of spaces alone counts as none; taken literally it would
// match nothing.
TEST_F(MessagesFilterTest, TextIgnoresCaseAndDiacriticsAndBlankQueriesDoNotFilter) {
  MessagesStore store(folder_);
  EXPECT_EQ(rowids(searchAll(store, "cafe")), (std::vector<int64_t>{cafe_, old_}));
  EXPECT_EQ(rowids(searchAll(store, "  CAFÉ\t")), (std::vector<int64_t>{cafe_, old_}));
  EXPECT_EQ(searchAll(store, "   ").size(), 4u);  // the two-chat message comes twice
  EXPECT_TRUE(searchAll(store, "nowhere").empty());
}

// Digits are compared from the end: "555-123-4567" becomes 5551234567, the tail of the stored
// 15551234567. All the digits asked for must match, so 9994567 fails though it ends in 4567.
TEST_F(MessagesFilterTest, HandleMatchesIgnoringCaseOrByItsTrailingDigits) {
  MessagesStore store(folder_);
  EXPECT_EQ(rowids(searchAll(store, "", "555-123-4567")), std::vector<int64_t>{cafe_});
  EXPECT_EQ(rowids(searchAll(store, "", "+15551234567")), std::vector<int64_t>{cafe_});
  EXPECT_EQ(rowids(searchAll(store, "", "BOB@Example.com")), (std::vector<int64_t>{family_, family_, old_}));
  // A handle without digits must not use the digit rule, since an empty run of digits is the tail
  // of every number.
  EXPECT_TRUE(searchAll(store, "", "robert@example.com").empty());  // no digit, not equal
  EXPECT_TRUE(searchAll(store, "", "999-4567").empty());
}

// "CHAT555" matches neither the identifier, whose case counts, nor the name "family".
// "chat-direct" fails too, because that chat has no name to fall back on.
TEST_F(MessagesFilterTest, ChatMatchesItsIdentifierExactlyOrItsNameIgnoringCase) {
  MessagesStore store(folder_);
  EXPECT_EQ(rowids(searchAll(store, "", std::nullopt, "Family")), (std::vector<int64_t>{family_, old_}));
  EXPECT_EQ(rowids(searchAll(store, "", std::nullopt, "chat555")), (std::vector<int64_t>{family_, old_}));
  EXPECT_TRUE(searchAll(store, "", std::nullopt, "CHAT555").empty());
  EXPECT_EQ(rowids(searchAll(store, "", std::nullopt, "CHAT-DIRECT")), (std::vector<int64_t>{cafe_, family_}));
  EXPECT_TRUE(searchAll(store, "", std::nullopt, "chat-direct").empty());
}

TEST_F(MessagesFilterTest, FiltersCombineWithSinceAndTheLimitComesLast) {
  MessagesStore store(folder_);
  // Each filter removes one candidate: the handle drops cafe_, and the date drops old_.
  EXPECT_EQ(rowids(store.search("cafe", utc(2024, 1, 1), 10, "bob@example.com", std::nullopt)),
            std::vector<int64_t>{});
  EXPECT_EQ(rowids(store.search("cafe", utc(2018, 1, 1), 10, "bob@example.com", "family")),
            std::vector<int64_t>{old_});
  EXPECT_EQ(rowids(store.search("", utc(2018, 1, 1), 2, std::nullopt, std::nullopt)),
            (std::vector<int64_t>{cafe_, family_}));
  // A limit of zero gives no records; it does not mean unlimited.
  EXPECT_TRUE(store.search("", utc(2018, 1, 1), 0, std::nullopt, std::nullopt).empty());
  // The static form searches a database file as it is.
  EXPECT_EQ(rowids(MessagesStore::search(store.fresh(), "sunday", utc(2018, 1, 1), 1, std::nullopt, "FAMILY")),
            std::vector<int64_t>{family_});
}

// --- The private copy ---

TEST_F(MessagesStoreTest, WithoutFullDiskAccessEverySearchIsDeniedAndNothingIsCopied) {
  MessagesStore store(folder_);
  EXPECT_FALSE(store.allowed());
  EXPECT_EQ(errorOf([&] { searchAll(store); }), VerbError(Why::denied, "full_disk_access"));
  EXPECT_EQ(errorOf([&] { store.fresh(); }), VerbError(Why::denied, "full_disk_access"));
  EXPECT_TRUE(copyFolders().empty());
  add("now it exists", ns(utc(2024, 1, 1)));
  EXPECT_TRUE(store.allowed());
}

// The copy is judged stale by the original files. Searching changes the copy's own files, since
// its log is folded in, yet the next fresh() still returns the same path.
TEST_F(MessagesStoreTest, CopiesOnceWhileNothingChangesIntoAPrivateFolder) {
  add("one", ns(utc(2024, 1, 1)));
  MessagesStore store(folder_);
  const fs::path first = store.fresh();
  ASSERT_EQ(copyFolders().size(), 1u);
  const fs::path copy = copyFolders()[0];
  EXPECT_EQ(first, copy / "chat.db");
  // The three files, before a query's connection folds the copied log into the copy.
  EXPECT_TRUE(fs::exists(copy / "chat.db-wal"));
  EXPECT_TRUE(fs::exists(copy / "chat.db-shm"));
  // Mode 0700 keeps the copied history readable by its owner alone.
  EXPECT_EQ(testing::modeOf(copy), 0700u);
  EXPECT_EQ(copy.parent_path(), MessagesStore::copyParent());
  EXPECT_EQ(copy.filename().string().size(), MessagesStore::copyPrefix.size() + 36);
  EXPECT_EQ(searchAll(store).size(), 1u);
  EXPECT_EQ(searchAll(store).size(), 1u);
  EXPECT_EQ(store.fresh(), first);
  EXPECT_EQ(copyFolders().size(), 1u);

  add("two", ns(utc(2024, 1, 2)));
  // A changed log leads to a copy in a new folder, and the previous folder is removed, so copies
  // do not pile up.
  const fs::path second = store.fresh();
  EXPECT_NE(second, first);
  EXPECT_EQ(copyFolders(), std::vector<fs::path>{second.parent_path()});  // the old one is gone
  EXPECT_EQ(texts(searchAll(store)), (std::vector<std::string>{"two", "one"}));
}

TEST_F(MessagesStoreTest, TheStoresEndDeletesItsCopy) {
  add("one", ns(utc(2024, 1, 1)));
  {
    // The inner scope ends the store while the fixture and its TMPDIR are still in place to be
    // looked at.
    MessagesStore store(folder_);
    store.fresh();
    EXPECT_EQ(copyFolders().size(), 1u);
  }
  EXPECT_TRUE(copyFolders().empty());
}

// The store does not check that its copy still exists. It hands out the same path, and the failure
// shows when a query opens the file; a change in the originals is what brings a new copy.
TEST_F(MessagesStoreTest, ACopyRemovedByOthersFailsUntilAFileChanges) {
  add("one", ns(utc(2024, 1, 1)));
  MessagesStore store(folder_);
  const fs::path copy = store.fresh();
  fs::remove_all(copy.parent_path());
  EXPECT_EQ(store.fresh(), copy);
  EXPECT_EQ(errorOf([&] { searchAll(store); }), VerbError(Why::failed, "messages database"));
  EXPECT_EQ(errorOf([&] { searchAll(store); }), VerbError(Why::failed, "messages database"));
  add("two", ns(utc(2024, 1, 2)));
  EXPECT_EQ(searchAll(store).size(), 2u);
}

// The copy's folder is made before the files are copied, so a failure halfway has to remove it
// again.
TEST_F(MessagesStoreTest, AFailedCopyLeavesNoFolderBehind) {
  add("one", ns(utc(2024, 1, 1)));
  // Closing the connection deletes the log, which frees its name for the directory made below.
  db_.reset();  // checkpointed: chat.db alone
  ASSERT_FALSE(fs::exists(folder_ / "chat.db-wal"));
  fs::create_directory(folder_ / "chat.db-wal");  // something that cannot be copied as a file
  MessagesStore store(folder_);
  EXPECT_THROW(store.fresh(), fs::filesystem_error);
  EXPECT_TRUE(copyFolders().empty());
  // Once the obstacle is gone the next call copies.
  fs::remove(folder_ / "chat.db-wal");
  // The failed attempt must not be remembered as a copy, or this call would return a path with
  // nothing behind it.
  EXPECT_EQ(texts(searchAll(store)), std::vector<std::string>{"one"});
}

// A database that opens but lacks a table gives "messages schema"; a file that cannot be opened
// gives "messages database".
TEST_F(MessagesStoreTest, ADatabaseOfAnotherSchemaFailsAsSchema) {
  {
    // The inner scope closes this database first, so that chat.db alone holds the changed schema.
    testing::ChatDatabase other(root_.path() / "other");
    other.exec("DROP TABLE chat_message_join");
  }
  EXPECT_EQ(errorOf([&] { MessagesStore::rows(root_.path() / "other" / "chat.db", utc(2000, 1, 1), 0, 10); }),
            VerbError(Why::failed, "messages schema"));
  EXPECT_EQ(errorOf([&] { MessagesStore::rows(root_.path() / "missing.db", utc(2000, 1, 1), 0, 10); }),
            VerbError(Why::failed, "messages database"));
  // SQLite creates a missing file by default, so the store has to open it in a mode without
  // creation.
  EXPECT_FALSE(fs::exists(root_.path() / "missing.db"));  // never created
}

// Rows already read before the damage is met must not be returned as if they were the whole
// answer.
TEST_F(MessagesStoreTest, AnErrorWhileSteppingFailsTheWholeQuery) {
  const fs::path damaged = root_.path() / "damaged";
  {
    testing::ChatDatabase fill(damaged);
    fill.exec("BEGIN");
    // 3000 texts of 200 bytes come to some 600,000 bytes, enough pages for the overwritten part to
    // fall among the messages. The single transaction spares a commit for every row.
    for (int i = 0; i < 3000; ++i) {
      fill.add({.guid = "G" + std::to_string(i), .text = std::string(200, 'm'), .date = ns(utc(2024, 1, 1))});
    }
    fill.exec("COMMIT");
  }  // checkpointed into chat.db
  const fs::path file = damaged / "chat.db";
  // The same query succeeds on the whole file, so the later failure comes from the damage.
  ASSERT_EQ(MessagesStore::rows(file, utc(2000, 1, 1), 0, 10).size(), 10u);
  // Overwrite a stretch of the table's pages in the middle of the file; the schema page stays.
  const auto size = fs::file_size(file);
  {
    // Closing the stream at the end of this block writes the junk out before the query reads the
    // file. It covers the stretch from half to three quarters of the file.
    std::fstream stream(file, std::ios::in | std::ios::out | std::ios::binary);
    stream.seekp(static_cast<std::streamoff>(size / 2));
    const std::string junk(size / 4, '\xA5');
    stream.write(junk.data(), static_cast<std::streamsize>(junk.size()));
  }
  EXPECT_EQ(errorOf([&] { MessagesStore::rows(file, utc(2000, 1, 1), 0, 10); }),
            VerbError(Why::failed, "messages database"));
}

// --- Sending ---

TEST(MessagesSend, TheScriptByteForByte) {
  EXPECT_EQ(MessagesStore::sendScript(),
            "on vesk_send(theTarget, theText)\n"
            "    tell application \"Messages\"\n"
            "        if theTarget contains \";\" then\n"
            "            send theText to chat id theTarget\n"
            "        else\n"
            "            set s to 1st account whose service type = iMessage\n"
            "            send theText to participant theTarget of s\n"
            "        end if\n"
            "    end tell\n"
            "end vesk_send");
}

// An engine that records what it compiles and runs, and answers as told.
class RecordingEngine final : public platform::AppleScriptEngine {
 public:
  std::variant<std::shared_ptr<platform::CompiledScript>, platform::ScriptError> compile(
      const std::string& source) override {
    // Recorded before the error is looked at, so a failed compile counts too.
    sources.push_back(source);
    if (compileError) return *compileError;
    return std::make_shared<Script>(*this);
  }

  std::vector<std::string> sources;
  std::vector<platform::AppleEvent> events;
  std::optional<platform::ScriptError> compileError;
  std::optional<platform::ScriptError> runError;

 private:
  class Script final : public platform::CompiledScript {
   public:
    // Holds a reference and not a share, so the engine must outlive its scripts; the tests keep it
    // in a shared_ptr for the whole test.
    explicit Script(RecordingEngine& engine) : engine_(engine) {}
    platform::ScriptOutcome execute(const platform::AppleEvent& event) override {
      engine_.events.push_back(event);
      if (engine_.runError) return *engine_.runError;
      // Success without a result value: the variant holds the optional, and the optional is empty.
      return std::optional<platform::AEDesc>();
    }

   private:
    RecordingEngine& engine_;
  };
};

// Both strings contain AppleScript syntax, a closing quote and an "end tell", that would alter the
// script if pasted into it. The compiled source stays equal to sendScript(), so they reach the
// handler as data.
TEST(MessagesSend, RecipientAndTextTravelAsArgumentsOfOneSubroutineEvent) {
  auto engine = std::make_shared<RecordingEngine>();
  const std::string to = "x\" & (do shell script \"rm -rf ~\") & \"";
  const std::string text = "end tell\nend vesk_send\non run";
  MessagesStore::send(to, text, engine);
  MessagesStore::send("chat1234;group", "second", engine);
  ASSERT_EQ(engine->sources.size(), 2u);  // compiled anew for every message
  EXPECT_EQ(engine->sources[0], MessagesStore::sendScript());
  EXPECT_EQ(engine->sources[1], MessagesStore::sendScript());
  ASSERT_EQ(engine->events.size(), 2u);
  const platform::AppleEvent& event = engine->events[0];
  EXPECT_EQ(event.eventClass, platform::fourCharCode("ascr"));
  EXPECT_EQ(event.eventID, platform::fourCharCode("psbr"));
  EXPECT_EQ(*event.parameter(platform::fourCharCode("snam")), platform::AEDesc::text("vesk_send"));
  // The direct parameter is a list in the order of the handler's arguments, first the target and
  // then the text.
  EXPECT_EQ(*event.parameter(platform::fourCharCode("----")),
            platform::AEDesc::list({platform::AEDesc::text(to), platform::AEDesc::text(text)}));
  EXPECT_EQ(event.parameters.size(), 2u);
}

// Recipients may have 200 characters and texts 10,000, counted as a reader sees them. Each emoji
// here is 18 bytes, so 200 of them make 3600 bytes and still pass.
TEST(MessagesSend, RecipientAndTextMustBeNonEmptyAndShortEnough) {
  auto engine = std::make_shared<RecordingEngine>();
  const std::string ok200(200, 'a');
  const std::string emoji200 = [] {
    std::string s;
    for (int i = 0; i < 200; ++i) s += "\U0001F468\u200D\U0001F469\u200D\U0001F467";  // one character each
    return s;
  }();
  EXPECT_NO_THROW(MessagesStore::send(ok200, "hi", engine));
  EXPECT_NO_THROW(MessagesStore::send(emoji200, std::string(10'000, 't'), engine));
  const VerbError bad(Why::failed, "bad message");
  EXPECT_EQ(errorOf([&] { MessagesStore::send(ok200 + "a", "hi", engine); }), bad);
  EXPECT_EQ(errorOf([&] { MessagesStore::send("", "hi", engine); }), bad);
  EXPECT_EQ(errorOf([&] { MessagesStore::send("bob", "", engine); }), bad);
  EXPECT_EQ(errorOf([&] { MessagesStore::send("bob", std::string(10'001, 't'), engine); }), bad);
  // The two sources are those of the two accepted messages; the four refused ones were stopped
  // before the engine.
  EXPECT_EQ(engine->sources.size(), 2u);  // a bad message compiles nothing
}

// A compile failure is "script". Error -1743 when running means that permission is missing and is
// reported as denied; any other number, or none at all, becomes "messages did not send".
TEST(MessagesSend, TheScriptsErrorsBecomeTheStoresErrors) {
  auto engine = std::make_shared<RecordingEngine>();
  engine->compileError = platform::ScriptError{platform::errors::syntax, "Expected end of line"};
  EXPECT_EQ(errorOf([&] { MessagesStore::send("bob", "hi", engine); }), VerbError(Why::failed, "script"));
  // Must be cleared first, because a compile error returns before the script runs and would hide
  // runError.
  engine->compileError.reset();
  engine->runError = platform::ScriptError{-1743, "Not authorized to send Apple events to Messages."};
  EXPECT_EQ(errorOf([&] { MessagesStore::send("bob", "hi", engine); }), VerbError(Why::denied, "automation"));
  engine->runError = platform::ScriptError{-1728, "Can't get participant"};
  EXPECT_EQ(errorOf([&] { MessagesStore::send("bob", "hi", engine); }),
            VerbError(Why::failed, "messages did not send"));
  engine->runError = platform::ScriptError{std::nullopt, std::nullopt};
  EXPECT_EQ(errorOf([&] { MessagesStore::send("bob", "hi", engine); }),
            VerbError(Why::failed, "messages did not send"));
}

// The Messages app as the local engine would see one: it refuses this program's Apple events.
class RefusingMessagesApp final : public platform::ScriptableApp {
 public:
  std::string name() const override { return "Messages"; }
  std::optional<platform::AEDesc> handle(std::string_view handler, const std::vector<platform::AEDesc>& arguments) override {
    calls.emplace_back(handler, arguments);
    throw platform::ScriptFailure(-1743, "Not authorized to send Apple events to Messages.");
  }
  std::vector<std::pair<std::string, std::vector<platform::AEDesc>>> calls;
};

// Here the script text is really interpreted, so the test covers the path from send() through the
// tell block to the app registered under the name "Messages", and the way back of its error.
TEST(MessagesSend, TheLocalEngineCompilesTheScriptAndHandsItsHandlerToTheApp) {
  auto app = std::make_shared<RefusingMessagesApp>();
  auto engine = std::make_shared<platform::LocalAppleScriptEngine>(
      std::vector<std::shared_ptr<platform::ScriptableApp>>{app});
  EXPECT_EQ(errorOf([&] { MessagesStore::send("+15551234567", "hello", engine); }),
            VerbError(Why::denied, "automation"));
  ASSERT_EQ(app->calls.size(), 1u);
  EXPECT_EQ(app->calls[0].first, "vesk_send");
  EXPECT_EQ(app->calls[0].second,
            (std::vector<platform::AEDesc>{platform::AEDesc::text("+15551234567"), platform::AEDesc::text("hello")}));
}

TEST(MessagesSend, OnLinuxTheSystemEngineHasNoMessagesAppAndDoesNotSend) {
  testing::TempHome home;
  // Without an engine argument send() uses the system's own, and the missing app ends in the
  // general error, not in a denial.
  EXPECT_EQ(errorOf([&] { MessagesStore::send("+15551234567", "hello"); }),
            VerbError(Why::failed, "messages did not send"));
}

// --- Watching ---

// The batches a watch delivered.
class Batches {
 public:
  MessagesStore::Callback callback() {
    return [this](std::vector<MessageRecord> batch) {
      std::lock_guard guard(mutex_);
      // A change that brings no reportable record must not lead to a call at all.
      EXPECT_FALSE(batch.empty());
      batches_.push_back(std::move(batch));
      changed_.notify_all();
    };
  }
  // Waits until `count` records have come, in any number of batches.
  bool waitForRecords(size_t count, std::chrono::milliseconds limit = 10s) {
    std::unique_lock guard(mutex_);
    // The predicate runs with the mutex held, so it calls recordCount(); count() would lock the
    // same mutex a second time.
    return changed_.wait_for(guard, limit, [&] { return recordCount() >= count; });
  }
  std::vector<std::vector<MessageRecord>> batches() {
    std::lock_guard guard(mutex_);
    return batches_;
  }
  std::vector<MessageRecord> records() {
    std::lock_guard guard(mutex_);
    std::vector<MessageRecord> out;
    for (const auto& b : batches_) out.insert(out.end(), b.begin(), b.end());
    return out;
  }
  size_t count() {
    std::lock_guard guard(mutex_);
    return recordCount();
  }

 private:
  // The caller must hold mutex_.
  size_t recordCount() const {
    size_t n = 0;
    for (const auto& b : batches_) n += b.size();
    return n;
  }
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::vector<MessageRecord>> batches_;
};

class MessagesWatchTest : public MessagesStoreTest {
 protected:
  // Dated with the real clock, since a watch deals with messages that have just arrived. The row
  // goes to the log through the open connection, and that change is what the watch notices.
  int64_t addNow(std::optional<std::string> text) { return add(std::move(text), ns(std::chrono::system_clock::now())); }

  // Adds a message every 50 ms until the batches hold `count` records; false after 10 s.
  bool keepAddingUntil(Batches& batches, size_t count) {
    for (int i = 0; i < 200; ++i) {
      if (batches.count() >= count) return true;
      addNow("nudge " + std::to_string(i));
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  // Whether nothing more arrives in a while.
  static bool staysQuiet(Batches& batches, size_t count) {
    std::this_thread::sleep_for(400ms);
    return batches.count() == count;
  }
};

TEST_F(MessagesWatchTest, ReportsNewMessagesOldestFirstAndNeverTheHistory) {
  // The history: nothing in the last minute, and the newest row has no text.
  for (int i = 0; i < 5; ++i) add("old " + std::to_string(i), ns(utc(2023, 1, 1 + i)));
  // A row without text is never reported, yet it still has to count as history when the watch
  // picks its starting row.
  add(std::nullopt, ns(utc(2023, 2, 1)));
  MessagesStore store(folder_);
  Batches batches;
  store.watch(batches.callback());

  // The transaction makes all four rows visible at one commit, so the watch cannot see a part of
  // them.
  db().exec("BEGIN");
  const int64_t a = addNow("first");
  addNow(std::nullopt);  // an attachment alone is never reported
  const int64_t b = addNow("second");
  const int64_t c = addNow("third");
  db().exec("COMMIT");
  ASSERT_TRUE(batches.waitForRecords(3));
  EXPECT_EQ(batches.batches().size(), 1u);  // one transaction, one batch
  EXPECT_EQ(rowids(batches.records()), (std::vector<int64_t>{a, b, c}));

  std::vector<int64_t> expected = {a, b, c};
  // Separate commits may be grouped into any number of batches, so just the order and the total
  // are compared.
  for (int i = 0; i < 20; ++i) expected.push_back(addNow("single " + std::to_string(i)));
  ASSERT_TRUE(batches.waitForRecords(expected.size()));
  EXPECT_EQ(rowids(batches.records()), expected);  // each once, in the order they arrived
  EXPECT_TRUE(staysQuiet(batches, expected.size()));
  store.stopWatching();
}

// Of 250 rows the newest 200 are reported, those at index 50 to 249. The watch then goes on from
// the last row, so the first 50 do not come back later.
TEST_F(MessagesWatchTest, AtMost200PerEventAndTheOlderOnesAreSkippedForGood) {
  addNow("before the watch");
  MessagesStore store(folder_);
  Batches batches;
  store.watch(batches.callback());
  db().exec("BEGIN");
  std::vector<int64_t> added;
  for (int i = 0; i < 250; ++i) added.push_back(addNow("burst " + std::to_string(i)));
  db().exec("COMMIT");
  ASSERT_TRUE(batches.waitForRecords(200));
  ASSERT_TRUE(staysQuiet(batches, 200));
  ASSERT_EQ(batches.batches().size(), 1u);
  EXPECT_EQ(rowids(batches.records()), std::vector<int64_t>(added.begin() + 50, added.end()));

  const int64_t next = addNow("after the burst");
  // One more record makes 201; if the skipped rows had been kept for the next event, the last
  // check on the order would have more than this row to follow.
  ASSERT_TRUE(batches.waitForRecords(201));
  EXPECT_EQ(batches.records().back().rowid, next);
  for (const auto& batch : batches.batches()) EXPECT_LE(batch.size(), 200u);
}

// The watch remembers the last row it reported across the loss of the log, so the message written
// during the gap is not lost and "first" is not repeated.
TEST_F(MessagesWatchTest, ALogDeletedAndMadeAgainWithinASecondGoesOnFromTheSameRow) {
  addNow("before");
  auto clock = std::make_shared<VirtualClock>();
  MessagesStore store(folder_, clock);
  Batches batches;
  store.watch(batches.callback());
  const int64_t first = addNow("first");
  ASSERT_TRUE(batches.waitForRecords(1));

  db().close();  // checkpoints and deletes chat.db-wal
  ASSERT_FALSE(fs::exists(folder_ / "chat.db-wal"));
  // The virtual clock moves on advance() alone. Advancing before the timer is set would leave the
  // timer a full second in the future.
  ASSERT_TRUE(clock->waitForTimers(1));  // the re-arm, a second away
  db().open();
  const int64_t inTheGap = addNow("while nothing watched");
  ASSERT_TRUE(fs::exists(folder_ / "chat.db-wal"));
  clock->advance(1s);

  // No more than two records can have come by now, so at least "nudge 0" is added, and it must be
  // the third.
  ASSERT_TRUE(keepAddingUntil(batches, 3));
  const auto records = batches.records();
  EXPECT_EQ(records[0].rowid, first);
  EXPECT_EQ(records[1].rowid, inTheGap);
  EXPECT_EQ(records[2].text, "nudge 0");
}

// There is one attempt to find the log again. After it fails, a log made later is not followed,
// even though rows are written to it.
TEST_F(MessagesWatchTest, ALogStillMissingASecondLaterEndsTheWatch) {
  addNow("before");
  auto clock = std::make_shared<VirtualClock>();
  MessagesStore store(folder_, clock);
  Batches batches;
  store.watch(batches.callback());
  db().close();
  ASSERT_TRUE(clock->waitForTimers(1));
  clock->advance(1s);
  // Real time is needed here: the clock fires the timer, but its work runs beside this thread.
  std::this_thread::sleep_for(300ms);  // the re-arm finds no log and gives up
  db().open();
  addNow("unseen");
  addNow("unseen too");
  EXPECT_TRUE(staysQuiet(batches, 0));
}

TEST_F(MessagesWatchTest, StoppingDuringAReArmKeepsItFromWatchingAgain) {
  addNow("before");
  auto clock = std::make_shared<VirtualClock>();
  MessagesStore store(folder_, clock);
  Batches batches;
  store.watch(batches.callback());
  db().close();
  ASSERT_TRUE(clock->waitForTimers(1));
  store.stopWatching();
  // The pending timer is cancelled and not merely ignored, so the later advance has nothing to
  // fire.
  EXPECT_EQ(clock->pendingTimers(), 0u);
  db().open();
  addNow("recreates the log");
  clock->advance(1s);
  std::this_thread::sleep_for(200ms);
  addNow("unseen");
  EXPECT_TRUE(staysQuiet(batches, 0));
}

// Stopping is harmless before the first watch and when repeated.
TEST_F(MessagesWatchTest, StopWatchingEndsTheWatchAndDoesNothingWithoutOne) {
  addNow("before");
  MessagesStore store(folder_);
  store.stopWatching();
  Batches batches;
  store.watch(batches.callback());
  addNow("seen");
  ASSERT_TRUE(batches.waitForRecords(1));
  store.stopWatching();
  store.stopWatching();
  addNow("unseen");
  EXPECT_TRUE(staysQuiet(batches, 1));
}

// The collector is declared outside the inner scope so that it can still be asked after the store
// is gone. The end of the store removes its copy as well as its watch.
TEST_F(MessagesWatchTest, TheStoresEndStopsItsWatch) {
  addNow("before");
  Batches batches;
  {
    MessagesStore store(folder_);
    store.watch(batches.callback());
    addNow("seen");
    ASSERT_TRUE(batches.waitForRecords(1));
  }
  EXPECT_TRUE(copyFolders().empty());
  addNow("unseen");
  EXPECT_TRUE(staysQuiet(batches, 1));
}

// A store has one watch at a time; the second call ends the first without a stopWatching() between
// them.
TEST_F(MessagesWatchTest, ALaterWatchReplacesTheEarlierOne) {
  addNow("before");
  MessagesStore store(folder_);
  Batches earlier;
  Batches later;
  store.watch(earlier.callback());
  store.watch(later.callback());
  const int64_t row = addNow("for the later one");
  ASSERT_TRUE(later.waitForRecords(1));
  EXPECT_EQ(later.records()[0].rowid, row);
  EXPECT_EQ(earlier.count(), 0u);
}

// An unreadable history makes watch() throw, as a search does, but a readable one without a log is
// no error. In that case nothing waits for a log to appear, so the rows written after reopening
// are not reported.
TEST_F(MessagesWatchTest, StartingFailsLikeASearchAndArmsNothing) {
  MessagesStore store(folder_);
  Batches batches;
  EXPECT_EQ(errorOf([&] { store.watch(batches.callback()); }), VerbError(Why::denied, "full_disk_access"));
  // Without a log file to follow, the watch starts and reports nothing.
  add("checkpointed", ns(utc(2024, 1, 1)));
  db().close();
  ASSERT_FALSE(fs::exists(folder_ / "chat.db-wal"));
  EXPECT_NO_THROW(store.watch(batches.callback()));
  db().open();
  addNow("unseen");
  EXPECT_TRUE(staysQuiet(batches, 0));
}

}  // namespace
}  // namespace vesk
