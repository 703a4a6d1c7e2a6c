/*
 * Tests the notes store that talks to Notes through AppleScript, at two levels. One fixture puts
 * it over a fake app that returns canned descriptors or throws script failures, so that row
 * decoding, error mapping and the exact handler calls can be checked. The other runs the same
 * store over LocalNotesApp on a SQLite file in a temporary directory, with a virtual clock setting
 * the modification times. In both, a store call goes through a script engine to a handler of the
 * app, and the descriptor that comes back turns into records or a VerbError.
 */
#include "VeskReach/Notes/AppleScriptNotes.hpp"

#include <atomic>
#include <gtest/gtest.h>

#include "TestSupport/VerbErrors.hpp"
#include <sqlite3.h>
#include <thread>

#include "Platform/linux/LocalNotesApp.hpp"
#include "VeskReach/Notes/NotesHTML.hpp"
#include "VeskReach/Protocol.hpp"
#include "TestSupport/TempHome.hpp"

namespace vesk {
namespace {

using namespace std::chrono_literals;
using platform::AEDesc;

// Lies on a whole second, so it compares equal after a trip through a script date, which drops
// fractions: changed(noon + 1500ms) goes out as noon + 1s.
const WallTime noon = WallTime(1'700'000'000s);

// The order of the seven items is what the store reads by: id, title, body, folder, modified,
// locked, shared.
AEDesc row(std::string id, std::string title, std::string body = "<div>b</div>", bool locked = false) {
  return AEDesc::list({AEDesc::text(std::move(id)), AEDesc::text(std::move(title)), AEDesc::text(std::move(body)),
                       AEDesc::text("Notes"), AEDesc::date(noon), AEDesc::boolean(locked), AEDesc::boolean(false)});
}

// Gives the record the store should decode from an unlocked row() with the same arguments, so the
// defaults of the two functions have to change together.
NoteRecord record(std::string id, std::string title, std::string body = "<div>b</div>") {
  return NoteRecord{.id = std::move(id), .title = std::move(title), .body = std::move(body), .folder = "Notes",
                    .modified = noon, .locked = false, .shared = false};
}

// Stands in for Notes behind the real engine: answers with `answer` and records every call.
class FakeNotes final : public platform::ScriptableApp {
 public:
  using Answer = std::function<std::optional<AEDesc>(std::string_view, const std::vector<AEDesc>&)>;

  std::string name() const override { return "Notes"; }
  // Counts itself as running from entry until the answer is ready, so two overlapping calls would
  // raise maxRunning to 2. The call is recorded before the answer is made, which keeps failing
  // calls in the list too.
  std::optional<AEDesc> handle(std::string_view handler, const std::vector<AEDesc>& arguments) override {
    const int running = ++running_;
    maxRunning = std::max(maxRunning.load(), running);
    // Gives another thread the chance to come in while this call is still counted, so that missing
    // serialization is likelier to show.
    std::this_thread::yield();
    calls.emplace_back(std::string(handler), arguments);
    auto answered = answer(handler, arguments);
    --running_;
    return answered;
  }

  // Every call fails with this AppleScript error.
  void fail(std::optional<int64_t> number) {
    // The lambda holds its own copy of the number because it runs after fail() has returned. It
    // replaces the earlier answer and stays until a test assigns another.
    answer = [number](std::string_view, const std::vector<AEDesc>&) -> std::optional<AEDesc> {
      throw platform::ScriptFailure(number, "scripted");
    };
  }

  // By default a handler succeeds without a result, which the store's list calls read as an empty
  // list.
  Answer answer = [](std::string_view, const std::vector<AEDesc>&) { return std::nullopt; };
  // Has no lock of its own: it relies on the store to run one handler at a time, even when a test
  // calls from several threads.
  std::vector<std::pair<std::string, std::vector<AEDesc>>> calls;
  std::atomic<int> maxRunning{0};

 private:
  std::atomic<int> running_{0};
};

// The real engine, failing the first `failures` compiles as a broken script would.
class CountingEngine final : public platform::AppleScriptEngine {
 public:
  CountingEngine(std::shared_ptr<platform::ScriptableApp> app, int failures, std::optional<std::string> message)
      : inner_(std::vector<std::shared_ptr<platform::ScriptableApp>>{std::move(app)}),
        failures_(failures),
        message_(std::move(message)) {}

  std::variant<std::shared_ptr<platform::CompiledScript>, platform::ScriptError> compile(
      const std::string& source) override {
    ++compiles;
    // With failures = 2 the first compile sees 2 and fails, the second sees 1 and fails, and the
    // third sees 0 and goes to the real engine.
    if (failures_-- > 0) return platform::ScriptError{platform::errors::syntax, message_};
    return inner_.compile(source);
  }

  // Counts failed compiles as well as those passed on to the real engine.
  int compiles = 0;

 private:
  platform::LocalAppleScriptEngine inner_;
  int failures_;
  std::optional<std::string> message_;
};

using testing::errorOf;

class AppleScriptNotesTest : public ::testing::Test {
 protected:
  // Members are initialized in this order: the engine takes the app and the store takes the
  // engine, so the three can't be reordered.
  std::shared_ptr<FakeNotes> app_ = std::make_shared<FakeNotes>();
  std::shared_ptr<CountingEngine> engine_ = std::make_shared<CountingEngine>(app_, 0, std::nullopt);
  AppleScriptNotes store_{engine_};
};

TEST_F(AppleScriptNotesTest, MapsTheErrorsOfNotes) {
  // Two different numbers mean that the note is not there. A number without a meaning of its own
  // is carried in the detail text, and an error without a number is reported as 0.
  const std::pair<std::optional<int64_t>, VerbError> cases[] = {
      {1001, VerbError(Why::locked)},
      {-1743, VerbError(Why::denied, "Notes needs one yes on this Mac")},
      {-1728, VerbError(Why::notFound)},
      {-1719, VerbError(Why::notFound)},
      {-1708, VerbError(Why::failed, "Notes error -1708")},
      {42, VerbError(Why::failed, "Notes error 42")},
      {std::nullopt, VerbError(Why::failed, "Notes error 0")},
  };
  for (const auto& [number, expected] : cases) {
    app_->fail(number);
    EXPECT_EQ(errorOf([&] { store_.remove("n1"); }), expected) << number.value_or(0);
  }
}

// Walks the flag through both states: -1743 sets it, a successful answer clears it, and -1728 is
// tried once while it is set and once while it is clear.
TEST_F(AppleScriptNotesTest, RefusedFollowsTheLastAnswerOfNotes) {
  EXPECT_FALSE(store_.refused());
  app_->fail(-1743);
  EXPECT_THROW(store_.ids(), VerbError);
  EXPECT_TRUE(store_.refused());
  app_->fail(-1728);  // other failures leave it as it was
  EXPECT_THROW(store_.ids(), VerbError);
  EXPECT_TRUE(store_.refused());
  app_->answer = [](std::string_view, const std::vector<AEDesc>&) { return AEDesc::list(); };
  EXPECT_TRUE(store_.ids().empty());
  EXPECT_FALSE(store_.refused());
  // The same error as before, now starting from a cleared flag, shows that it does not set the
  // flag either.
  app_->fail(-1728);
  EXPECT_THROW(store_.ids(), VerbError);
  EXPECT_FALSE(store_.refused());
}

// Four calls to ids() make three compiles and two handler calls: two calls fail at compiling, the
// third compiles and runs, and the fourth reuses the compiled script.
TEST(AppleScriptNotesCompile, FailsWithScriptUntilItCompilesThenKeepsTheScript) {
  auto app = std::make_shared<FakeNotes>();
  auto engine = std::make_shared<CountingEngine>(app, 2, "Expected end of line.");
  AppleScriptNotes store(engine);

  EXPECT_EQ(errorOf([&] { store.ids(); }), VerbError(Why::failed, "script"));
  EXPECT_EQ(errorOf([&] { store.ids(); }), VerbError(Why::failed, "script"));
  // A failed compile ends the call before any handler is reached.
  EXPECT_TRUE(app->calls.empty());
  EXPECT_TRUE(store.ids().empty());
  store.ids();
  EXPECT_EQ(engine->compiles, 3);
  EXPECT_EQ(app->calls.size(), 2u);
}

TEST(AppleScriptNotesCompile, GivesTheCompilersMessage) {
  auto app = std::make_shared<FakeNotes>();
  EXPECT_EQ(AppleScriptNotes::compile(std::make_shared<CountingEngine>(app, 1, "Expected end of line.")),
            "Expected end of line.");
  // An error without a message gives nullopt, the same result as the successful compile below.
  EXPECT_EQ(AppleScriptNotes::compile(std::make_shared<CountingEngine>(app, 1, std::nullopt)), std::nullopt);
  // The embedded script itself compiles.
  EXPECT_EQ(AppleScriptNotes::compile(std::make_shared<CountingEngine>(app, 0, std::nullopt)), std::nullopt);
}

// In a list, an unreadable item costs that item alone and the rest is still returned.
TEST_F(AppleScriptNotesTest, SkipsRowsItCannotReadAndLockedNotes) {
  app_->answer = [](std::string_view handler, const std::vector<AEDesc>&) -> std::optional<AEDesc> {
    if (handler == "noteids") {
      return AEDesc::list({AEDesc::text("n1"), AEDesc::integer(2), AEDesc::list(), AEDesc::text("n4")});
    }
    // Dropped for its length: it has a text id and items of the right types, but six of them
    // instead of seven.
    AEDesc six = AEDesc::list({AEDesc::text("n2"), AEDesc::text("six"), AEDesc::text(""), AEDesc::text(""),
                               AEDesc::date(noon), AEDesc::boolean(false)});
    // Has the full seven items, but its id is a number. The id has to be text, while the other
    // items may be of the wrong type, as in the next row.
    AEDesc numberId = AEDesc::list({AEDesc::integer(3), AEDesc::text("t"), AEDesc::text(""), AEDesc::text(""),
                                    AEDesc::date(noon), AEDesc::boolean(false), AEDesc::boolean(false)});
    // Items of the wrong type read as empty, absent or false.
    AEDesc loose = AEDesc::list({AEDesc::text("n5"), AEDesc::text("loose"), AEDesc::integer(1), AEDesc::boolean(true),
                                 AEDesc::text("today"), AEDesc::text("yes"), AEDesc::integer(1)});
    // Seven items go in and three come out: n1, n5 and n6. The locked n4 is readable but left out
    // on purpose, and the bare text is no row at all.
    return AEDesc::list({row("n1", "one"), six, numberId, row("n4", "locked", "", true), AEDesc::text("x"), loose,
                         row("n6", "six")});
  };
  EXPECT_EQ(store_.all(), (std::vector<NoteRecord>{
                              record("n1", "one"),
                              NoteRecord{.id = "n5", .title = "loose"},
                              record("n6", "six"),
                          }));
  // The fake gives the same rows to every handler except noteids, so this shows that changed()
  // filters them as all() does.
  EXPECT_EQ(store_.changed(noon).size(), 3u);
  // The number and the empty list are dropped. An id list carries no locked flag, so n4 stays here
  // although all() leaves its row out.
  EXPECT_EQ(store_.ids(), (std::vector<std::string>{"n1", "n4"}));

  // A handler that returns nothing at all counts as an empty list, not as a failure.
  app_->answer = [](std::string_view, const std::vector<AEDesc>&) { return std::nullopt; };
  EXPECT_TRUE(store_.all().empty());
  EXPECT_TRUE(store_.ids().empty());
}

// Where one note is expected there is nothing to skip to, so an unusable answer becomes an error,
// and which one depends on the operation: get() says notFound, while create() and append() say
// failed.
TEST_F(AppleScriptNotesTest, FailsOnRowsItCannotReadOneNoteFrom) {
  const AEDesc six = AEDesc::list({AEDesc::text("n1"), AEDesc::text("t"), AEDesc::text(""), AEDesc::text(""),
                                   AEDesc::date(noon), AEDesc::boolean(false)});
  // No result, a row one item short, and a value that is not a list.
  const std::optional<AEDesc> unusable[] = {std::nullopt, six, AEDesc::text("n1")};
  for (const auto& answer : unusable) {
    app_->answer = [&](std::string_view, const std::vector<AEDesc>&) { return answer; };
    EXPECT_EQ(errorOf([&] { store_.get("n1"); }), VerbError(Why::notFound));
    EXPECT_EQ(errorOf([&] { store_.create("t", "", std::nullopt); }), VerbError(Why::failed, "no note back"));
    // Append reads the note first; only the row after the change is unusable.
    app_->answer = [&](std::string_view handler, const std::vector<AEDesc>&) {
      return handler == "getnote" ? std::optional<AEDesc>(row("n1", "t")) : answer;
    };
    EXPECT_EQ(errorOf([&] { store_.append("n1", "more"); }), VerbError(Why::failed));
  }
  // A well-formed row flagged as locked gives its own error, so a caller can tell it from a note
  // that is not there.
  app_->answer = [](std::string_view, const std::vector<AEDesc>&) { return row("n1", "t", "", true); };
  EXPECT_EQ(errorOf([&] { store_.get("n1"); }), VerbError(Why::locked));
}

// Pins the handler names, the argument order and the number of script calls behind each store
// operation.
TEST_F(AppleScriptNotesTest, SendsEachOperationAsItsHandlerWithItsArguments) {
  app_->answer = [](std::string_view handler, const std::vector<AEDesc>& arguments) -> std::optional<AEDesc> {
    // Returns the id it was asked for, while the writing handlers answer with n9. That difference
    // shows which answer a result was taken from.
    if (handler == "getnote") return row(*arguments[0].stringValue(), "Title", "<div>B</div>");
    if (handler == "createnote" || handler == "setbody") return row("n9", "Title", "<div>after</div>");
    return AEDesc::list();
  };
  // The title comes back as "Title", not "a<b": the record is built from the handler's answer and
  // not from the arguments.
  EXPECT_EQ(store_.create("a<b", "", std::nullopt), record("n9", "Title", "<div>after</div>"));
  store_.create("t", "x", "Work");
  store_.changed(noon + 1500ms);
  const NoteAppend appended = store_.append("n1", "one\n\ntwo");
  store_.setBody("n1", "<div>old</div>");
  store_.remove("n1");

  // The old body comes from the getnote answer and the note from the setbody answer, hence n9
  // although n1 was appended to.
  EXPECT_EQ(appended, (NoteAppend{.oldBody = "<div>B</div>", .note = record("n9", "Title", "<div>after</div>")}));
  using Call = std::pair<std::string, std::vector<AEDesc>>;
  // An absent folder is sent as empty text. Append is two calls, getnote and then setbody with the
  // old body plus one div per line, so "one\n\ntwo" adds three. setBody() passes its HTML on
  // unchanged, without escaping.
  EXPECT_EQ(app_->calls, (std::vector<Call>{
                             {"createnote", {AEDesc::text(""), AEDesc::text("<div><h1>a&lt;b</h1></div><div><br></div>")}},
                             {"createnote", {AEDesc::text("Work"), AEDesc::text("<div><h1>t</h1></div><div>x</div>")}},
                             {"changedsince", {AEDesc::date(noon + 1s)}},
                             {"getnote", {AEDesc::text("n1")}},
                             {"setbody", {AEDesc::text("n1"),
                                          AEDesc::text("<div>B</div><div>one</div><div><br></div><div>two</div>")}},
                             {"setbody", {AEDesc::text("n1"), AEDesc::text("<div>old</div>")}},
                             {"deletenote", {AEDesc::text("n1")}},
                         }));
}

// A note can turn out to be locked in two ways, by error 1001 or by the flag in its row, and
// append has to stop at either.
TEST_F(AppleScriptNotesTest, AppendChangesNothingWhenTheNoteCannotBeRead) {
  app_->fail(1001);
  EXPECT_EQ(errorOf([&] { store_.append("n1", "x"); }), VerbError(Why::locked));
  app_->answer = [](std::string_view, const std::vector<AEDesc>&) { return row("n1", "t", "", true); };
  EXPECT_EQ(errorOf([&] { store_.append("n1", "x"); }), VerbError(Why::locked));
  // Covers both attempts; had one gone on to write, a setbody call would be among these.
  for (const auto& call : app_->calls) EXPECT_EQ(call.first, "getnote");
}

// Eight threads with 25 calls each share one store, which gives the 200 calls expected below.
TEST_F(AppleScriptNotesTest, RunsOneHandlerAtATime) {
  app_->answer = [](std::string_view, const std::vector<AEDesc>&) { return AEDesc::list({row("n1", "t")}); };
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([this] {
      for (int i = 0; i < 25; ++i) EXPECT_EQ(store_.all().size(), 1u);
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(app_->maxRunning.load(), 1);
  EXPECT_EQ(app_->calls.size(), 200u);
  // The threads may race for the first use, yet the script is compiled once and shared.
  EXPECT_EQ(engine_->compiles, 1);
}

// The store over the Linux Notes app on a real database file.
class AppleScriptNotesOnFileTest : public ::testing::Test {
 protected:
  void sql(const std::string& statement) {
    sqlite3* db = nullptr;
    // ASSERT_EQ needs a void function, and its early return leaves this helper but not the test
    // that called it.
    ASSERT_EQ(sqlite3_open(path_.c_str(), &db), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db, statement.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
  }
  // Takes what follows the last "p" of the id as the row's key, so an id ending in "p12" locks the
  // row with pk = 12.
  void lock(const std::string& id) { sql("UPDATE note SET locked = 1 WHERE pk = " + id.substr(id.rfind('p') + 1)); }

  // Declared first because path_ is built from it, and therefore destroyed last, after the store
  // that uses the file.
  testing::TempDir dir_;
  std::filesystem::path path_ = dir_.path() / "notes.sqlite";
  // Time stands at noon until a test advances it, so modification times can be compared exactly.
  std::shared_ptr<VirtualClock> clock_ = std::make_shared<VirtualClock>(noon);
  AppleScriptNotes store_{std::make_shared<platform::LocalAppleScriptEngine>(
      std::vector<std::shared_ptr<platform::ScriptableApp>>{std::make_shared<platform::LocalNotesApp>(path_, clock_)})};
};

TEST_F(AppleScriptNotesOnFileTest, CreatesReadsAppendsAndDeletes) {
  // The angle brackets are escaped in the body, while the title reads back as plain text.
  const NoteRecord made = store_.create("Plans <2027>", "", std::nullopt);
  EXPECT_EQ(made, (NoteRecord{.id = made.id, .title = "Plans <2027>",
                              .body = "<div><h1>Plans &lt;2027&gt;</h1></div><div><br></div>", .folder = "Notes",
                              .modified = noon, .locked = false, .shared = false}));
  EXPECT_EQ(store_.get(made.id), made);

  // Moves time on so that the append's modification time differs from that of the creation.
  clock_->advance(5s);
  const NoteAppend appended = store_.append(made.id, "first\n\nlast");
  EXPECT_EQ(appended.oldBody, made.body);
  EXPECT_EQ(appended.note.body, made.body + "<div>first</div><div><br></div><div>last</div>");
  EXPECT_EQ(appended.note.modified, noon + 5s);

  sql("INSERT INTO folder (name) VALUES ('Work')");
  EXPECT_EQ(store_.create("w", "", "Work").folder, "Work");
  // An empty folder name counts as none given and lands in the default folder, whereas an unknown
  // name is an error.
  EXPECT_EQ(store_.create("d", "", "").folder, "Notes");
  EXPECT_EQ(errorOf([&] { store_.create("x", "", "Nowhere"); }), VerbError(Why::notFound));

  store_.setBody(made.id, "<div>Fresh</div>");
  // The title follows the body: replacing the body also renames the note.
  EXPECT_EQ(store_.get(made.id).title, "Fresh");
  store_.remove(made.id);
  EXPECT_EQ(errorOf([&] { store_.get(made.id); }), VerbError(Why::notFound));
  EXPECT_EQ(errorOf([&] { store_.remove(made.id); }), VerbError(Why::notFound));
  // What remains is "w" and "d": the first note was removed, and the attempt with the unknown
  // folder added nothing.
  EXPECT_EQ(store_.all().size(), 2u);
}

TEST_F(AppleScriptNotesOnFileTest, LeavesLockedNotesOutAndAlone) {
  const NoteRecord secret = store_.create("secret", "", std::nullopt);
  clock_->advance(1s);
  const NoteRecord open = store_.create("open", "", std::nullopt);
  lock(secret.id);

  EXPECT_EQ(store_.all(), std::vector<NoteRecord>{open});
  // A second before noon, so the secret note would qualify by its time and is missing because of
  // its lock alone.
  EXPECT_EQ(store_.changed(noon - 1s), std::vector<NoteRecord>{open});
  // Ids include locked notes, here with the most recently modified first.
  EXPECT_EQ(store_.ids(), (std::vector<std::string>{open.id, secret.id}));
  EXPECT_EQ(errorOf([&] { store_.get(secret.id); }), VerbError(Why::locked));
  EXPECT_EQ(errorOf([&] { store_.setBody(secret.id, "x"); }), VerbError(Why::locked));
  EXPECT_EQ(errorOf([&] { store_.remove(secret.id); }), VerbError(Why::locked));
  EXPECT_EQ(errorOf([&] { store_.append(secret.id, "x"); }), VerbError(Why::locked));
  sql("UPDATE note SET locked = 0");
  // Equality with the record from before the lock, modification time included, shows that the
  // refused writes changed nothing.
  EXPECT_EQ(store_.get(secret.id), secret);
}

// The bound is exclusive. With notes at noon and noon + 60s, asking since noon gives the later
// one, since noon + 60s gives none, and since noon - 1s gives both, newest first.
TEST_F(AppleScriptNotesOnFileTest, ChangedSinceLeavesOutNotesModifiedAtThatSecond) {
  const NoteRecord early = store_.create("early", "", std::nullopt);
  clock_->advance(60s);
  const NoteRecord late = store_.create("late", "", std::nullopt);
  EXPECT_EQ(store_.changed(noon), std::vector<NoteRecord>{late});
  EXPECT_EQ(store_.changed(noon + 60s), std::vector<NoteRecord>{});
  EXPECT_EQ(store_.changed(noon - 1s), (std::vector<NoteRecord>{late, early}));
}

}  // namespace
}  // namespace vesk
