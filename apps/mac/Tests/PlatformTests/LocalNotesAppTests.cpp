#include "Platform/linux/LocalNotesApp.hpp"

#include <fstream>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include "TestSupport/TempHome.hpp"

namespace vesk::platform {
namespace {

using namespace std::chrono_literals;

class LocalNotesAppTest : public ::testing::Test {
 protected:
  std::filesystem::path path() const { return dir_.path() / "Notes" / "notes.sqlite"; }

  std::optional<AEDesc> call(std::string_view handler, std::vector<AEDesc> arguments = {}) {
    return app_.handle(handler, arguments);
  }
  AEDesc create(std::string body, std::string folder = "") {
    return *call("createnote", {AEDesc::text(std::move(folder)), AEDesc::text(std::move(body))});
  }
  // Items count from 1. A row holds the id, name, body, folder, date and two flags, in that order.
  static std::string id(const AEDesc& row) { return *row.item(1)->stringValue(); }

  // The error number a handler call fails with.
  std::optional<int64_t> failure(std::string_view handler, std::vector<AEDesc> arguments) {
    try {
      call(handler, std::move(arguments));
    } catch (const ScriptFailure& e) {
      return e.number();
    }
    // A call that succeeds is recorded as a test failure here, and the empty result then fails the
    // caller's comparison as well.
    ADD_FAILURE() << handler << " did not fail";
    return std::nullopt;
  }

  // Changes the file the way the person using Notes would (locking, sharing, new folders).
  void sql(const std::string& statement) {
    sqlite3* db = nullptr;
    // SQLite would make a missing file but not its tables, so a test has to create a note through
    // the app before it calls this.
    ASSERT_EQ(sqlite3_open(path().c_str(), &db), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db, statement.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    sqlite3_close(db);
  }

  testing::TempDir dir_;
  std::shared_ptr<VirtualClock> clock_ = std::make_shared<VirtualClock>(WallTime(1'700'000'000s));
  // Members are built in the order they are declared, so this one has to follow the folder and the
  // clock it is built from.
  LocalNotesApp app_{path(), clock_};
};

TEST_F(LocalNotesAppTest, NamesANoteAfterTheFirstLineOfItsText) {
  // The cases fix what ends a line: a closing block, a <br/> or a line feed, but not inline tags,
  // so "in" and "line" join. Blank lines are skipped and known entities decoded. An unknown one,
  // or &#xD800;, which is a surrogate and no character, stays as written. Without any text the
  // name is "New Note".
  const std::pair<std::string, std::string> cases[] = {
      {"<div><h1>Shopping &amp; errands</h1></div><div>milk</div>", "Shopping & errands"},
      {"<div><br></div><div>  second  </div>", "second"},
      {"<p>first<br/>second</p>", "first"},
      {"<DIV>upper</DIV>tail", "upper"},
      {"line one\nline two", "line one"},
      {"<div>a &lt;b&gt; &#233;&#x1F600;&nbsp;</div>", "a <b> \u00e9\U0001F600"},
      {"<div>x &bogus; &#xD800; y</div>", "x &bogus; &#xD800; y"},
      {"Tom & Jerry", "Tom & Jerry"},
      {"<span>in</span><b>line</b>", "inline"},
      {"", "New Note"},
      {"<div><br></div>", "New Note"},
  };
  for (const auto& [body, name] : cases) {
    EXPECT_EQ(create(body).item(2)->stringValue(), name) << body;
  }
}

TEST_F(LocalNotesAppTest, MakesNotesInTheDefaultFolderOrTheNamedOne) {
  const AEDesc made = create("<div>a</div>");
  EXPECT_EQ(made, AEDesc::list({AEDesc::text(id(made)), AEDesc::text("a"), AEDesc::text("<div>a</div>"),
                                AEDesc::text("Notes"), AEDesc::date(clock_->wallNow()),
                                AEDesc::boolean(false), AEDesc::boolean(false)}));
  EXPECT_EQ(call("getnote", {AEDesc::text(id(made))}), made);

  sql("INSERT INTO folder (name) VALUES ('Work')");
  EXPECT_EQ(create("b", "Work").item(4)->stringValue(), "Work");
  // An unknown folder is an error; the note does not fall back to the default one.
  EXPECT_EQ(failure("createnote", {AEDesc::text("Nowhere"), AEDesc::text("c")}), errors::noSuchObject);

  // The default folder is the marked one, not the first one.
  sql("UPDATE folder SET isDefault = (name = 'Work')");
  EXPECT_EQ(create("d").item(4)->stringValue(), "Work");
}

TEST_F(LocalNotesAppTest, KeepsLockedNotesClosed) {
  const std::string locked = id(create("<div>secret</div>"));
  const std::string open = id(create("<div>open</div>"));
  sql("UPDATE note SET locked = 1, shared = 1 WHERE pk = " + locked.substr(locked.find("/p") + 2));

  const AEDesc row = *call("getnote", {AEDesc::text(locked)});
  // A locked note still shows its name, but its body and folder come back empty.
  EXPECT_EQ(row, AEDesc::list({AEDesc::text(locked), AEDesc::text("secret"), AEDesc::text(""),
                               AEDesc::text(""), AEDesc::date(clock_->wallNow()), AEDesc::boolean(true),
                               AEDesc::boolean(true)}));
  EXPECT_EQ(failure("setbody", {AEDesc::text(locked), AEDesc::text("x")}), 1001);
  EXPECT_EQ(failure("deletenote", {AEDesc::text(locked)}), 1001);
  EXPECT_EQ(call("getnote", {AEDesc::text(locked)}), row);  // unchanged
  EXPECT_EQ(call("noteids")->numberOfItems(), 2u);
  EXPECT_EQ(call("setbody", {AEDesc::text(open), AEDesc::text("<div>changed</div>")})->item(2)->stringValue(),
            "changed");
}

TEST_F(LocalNotesAppTest, FailsForIdsItDoesNotHaveAndArgumentsOfTheWrongType) {
  const std::string known = id(create("a"));
  // Deleting the note turns an id that was once valid into an unknown one, the first of the list
  // below.
  call("deletenote", {AEDesc::text(known)});
  // The others lack a number, have text after it, are negative or do not fit into 64 bits. The
  // last would be harmful if it were pasted into a statement.
  const std::string unknownIds[] = {known, "x-notes://local/p", "x-notes://local/p12x", "x-notes://local/p-3",
                                    "x-notes://local/p99999999999999999999", "", "'; DROP TABLE note; --"};
  for (const auto& unknown : unknownIds) {
    EXPECT_EQ(failure("getnote", {AEDesc::text(unknown)}), errors::noSuchObject) << unknown;
    EXPECT_EQ(failure("setbody", {AEDesc::text(unknown), AEDesc::text("b")}), errors::noSuchObject) << unknown;
    EXPECT_EQ(failure("deletenote", {AEDesc::text(unknown)}), errors::noSuchObject) << unknown;
  }
  EXPECT_EQ(failure("getnote", {AEDesc::integer(1)}), errors::coercionFailed);
  EXPECT_EQ(failure("changedsince", {AEDesc::text("yesterday")}), errors::coercionFailed);
  EXPECT_EQ(failure("createnote", {AEDesc::text(""), AEDesc::boolean(true)}), errors::coercionFailed);
  EXPECT_EQ(failure("rowof", {AEDesc::text(known)}), errors::notHandled);
}

TEST_F(LocalNotesAppTest, ListsNewestFirstAndChangesStrictlyAfterTheDate) {
  const std::string first = id(create("first"));
  clock_->advance(10s);
  const std::string second = id(create("second"));
  const WallTime secondMade = clock_->wallNow();
  clock_->advance(10s);
  // The edit comes 20 s after the first note was made and 10 s after the second, so the older note
  // moves to the front.
  call("setbody", {AEDesc::text(first), AEDesc::text("first again")});

  const auto ids = *call("noteids");
  ASSERT_EQ(ids.numberOfItems(), 2u);
  EXPECT_EQ(ids.item(1)->stringValue(), first);
  EXPECT_EQ(ids.item(2)->stringValue(), second);
  EXPECT_EQ(call("allnotes")->item(1)->item(5)->dateValue(), clock_->wallNow());

  // The second note was changed at exactly this moment and is left out. Asking from one second
  // earlier brings it back.
  const auto changed = *call("changedsince", {AEDesc::date(secondMade)});
  ASSERT_EQ(changed.numberOfItems(), 1u);
  EXPECT_EQ(changed.item(1)->item(1)->stringValue(), first);
  EXPECT_EQ(call("changedsince", {AEDesc::date(secondMade - 1s)})->numberOfItems(), 2u);
  // The distant past, which a feed without a cursor asks from.
  EXPECT_EQ(call("changedsince", {AEDesc::date(WallTime::min())})->numberOfItems(), 2u);
}

TEST_F(LocalNotesAppTest, KeepsNotesInItsFileAndNeverReusesAnId) {
  const std::string kept = id(create("kept"));
  const std::string gone = id(create("gone"));
  call("deletenote", {AEDesc::text(gone)});

  // A second app on the same file sees only what was really stored there.
  LocalNotesApp reopened(path(), clock_);
  const auto ids = *reopened.handle("noteids", {});
  ASSERT_EQ(ids.numberOfItems(), 1u);
  EXPECT_EQ(ids.item(1)->stringValue(), kept);
  const auto made = reopened.handle("createnote", {AEDesc::text(""), AEDesc::text("new")});
  // The deleted note had the newest id, the one that "highest key plus one" would hand out again.
  EXPECT_NE(id(*made), gone);
  EXPECT_NE(id(*made), kept);
}

TEST_F(LocalNotesAppTest, FailsAsTheAppWouldWhenItsFileCannotBeMade) {
  std::filesystem::create_directories(dir_.path());
  std::ofstream(dir_.path() / "blocker") << "a file where the folder should be";
  // Building the app on an impossible path does not throw, as this line is outside the try. The
  // failure comes with the first handler call.
  LocalNotesApp blocked(dir_.path() / "blocker" / "notes.sqlite", clock_);
  try {
    blocked.handle("allnotes", {});
    FAIL() << "no failure";
  } catch (const ScriptFailure& e) {
    EXPECT_EQ(e.number(), errors::handlerFailed);
  }
}

}  // namespace
}  // namespace vesk::platform
