/*
 * Runs the create, append and delete verbs for notes against a store on a real database file and
 * checks their result, summary and undo action. The undo tests take the whole path: a verb's
 * output is journaled, the journal undoes the entry through the registry, and the registry reaches
 * NotesVerbs::undo, which changes the store. Bad arguments and store failures both surface as
 * VerbError.
 */
#include "VeskReach/Notes/NotesVerbs.hpp"

#include <gtest/gtest.h>

#include "TestSupport/VerbErrors.hpp"
#include <sqlite3.h>

#include "VeskReach/Verbs/Journal.hpp"
#include "Platform/linux/LocalNotesApp.hpp"
#include "VeskReach/Notes/AppleScriptNotes.hpp"
#include "VeskReach/Protocol.hpp"
#include "TestSupport/TempHome.hpp"

namespace vesk {
namespace {

using namespace std::chrono_literals;

using testing::errorOf;

// The notes verbs in a registry, over the store on the Linux Notes app's real file, with a
// journal to undo through.
class NotesVerbsTest : public ::testing::Test {
 protected:
  NotesVerbsTest() {
    registry_.registerVerbs(verbs_.verbs());
    // The undoer captures a copy of verbs_, so it holds no reference into the fixture.
    registry_.addUndoer([verbs = verbs_](const UndoAction& action) { return verbs.undo(action); });
  }

  // The lookup's result is dereferenced directly, so the name has to be that of a registered verb.
  VerbOutput run(std::string_view name, const JSONValue& args) { return registry_.verb(name)->run(args); }

  // Runs the verb and journals its run; gives the entry's id.
  std::string runJournaled(std::string_view name, const JSONValue& args) {
    // The verb runs before anything is recorded, so one that throws leaves no journal entry.
    const VerbOutput output = run(name, args);
    return journal_.record(std::nullopt, std::string(name), true, output.summary, output.undo, std::nullopt, clock_->wallNow()).id;
  }

  // Works on the file beside the store, to set up folders and locks that the three verbs have no
  // way to make.
  void sql(const std::string& statement) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path_.c_str(), &db), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db, statement.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
  }

  // The order matters: the path needs the directory, the store needs the path and the clock, and
  // the verbs need the store.
  testing::TempDir dir_;
  std::filesystem::path path_ = dir_.path() / "notes.sqlite";
  std::shared_ptr<VirtualClock> clock_ = std::make_shared<VirtualClock>();
  std::shared_ptr<AppleScriptNotes> store_ = std::make_shared<AppleScriptNotes>(std::make_shared<platform::LocalAppleScriptEngine>(
      std::vector<std::shared_ptr<platform::ScriptableApp>>{std::make_shared<platform::LocalNotesApp>(path_, clock_)}));
  NotesVerbs verbs_{store_};
  VerbRegistry registry_;
  Journal journal_{dir_.path() / "journal.jsonl"};
};

TEST_F(NotesVerbsTest, AreTheThreeNotesVerbs) {
  const auto verbs = verbs_.verbs();
  // Stops the test on a wrong count, as the loop below would otherwise index past the three names.
  ASSERT_EQ(verbs.size(), 3u);
  const char* names[] = {"notes.create", "notes.append", "notes.delete"};
  for (size_t i = 0; i < verbs.size(); ++i) {
    EXPECT_EQ(verbs[i].name, names[i]);
    EXPECT_EQ(verbs[i].source, Source::notes);
  }
}

TEST_F(NotesVerbsTest, ReportTheFirstMissingArgumentBeforeTouchingNotes) {
  // Empty text, a value of another type, null and arguments that are not an object all count as
  // missing. With both missing, the id is reported before the text. "x" is no existing note, so
  // "missing text" instead of notFound shows that the arguments are checked before the note is
  // looked up.
  const std::tuple<const char*, JSONValue, const char*> cases[] = {
      {"notes.create", JSONValue::object(), "missing title"},
      {"notes.create", JSONValue::object({{"title", ""}, {"body", "b"}}), "missing title"},
      {"notes.create", JSONValue::object({{"title", 5}}), "missing title"},
      {"notes.create", JSONValue::array({"title"}), "missing title"},
      {"notes.append", JSONValue::object(), "missing id"},
      {"notes.append", JSONValue::object({{"text", "t"}}), "missing id"},
      {"notes.append", JSONValue::object({{"id", "x"}}), "missing text"},
      {"notes.append", JSONValue::object({{"id", "x"}, {"text", nullptr}}), "missing text"},
      {"notes.delete", JSONValue(), "missing id"},
      {"notes.delete", JSONValue::object({{"id", ""}}), "missing id"},
  };
  for (const auto& [name, args, detail] : cases) {
    EXPECT_EQ(errorOf([&] { run(name, args); }), VerbError(Why::failed, detail)) << name << " " << args.write();
  }
  EXPECT_TRUE(store_->ids().empty());
}

TEST_F(NotesVerbsTest, CreateAnswersWithTheNewNoteAndNamesItAsNotesDoes) {
  const VerbOutput output = run("notes.create", JSONValue::object({{"title", "  Trip  "}}));
  const std::string id = *output.result["id"]->asString();
  EXPECT_EQ(output.result, JSONValue::object({{"id", id}}));
  EXPECT_EQ(output.summary, "Made the note \u201cTrip\u201d");  // the name Notes gave, not the argument
  EXPECT_EQ(output.undo, UndoAction::notesDelete(id));
  const NoteRecord note = store_->get(id);
  // Notes trims the title it derives, but the heading in the body keeps the spaces as they were
  // given.
  EXPECT_EQ(note.body, "<div><h1>  Trip  </h1></div><div><br></div>");
  EXPECT_EQ(note.folder, "Notes");

  // A body or folder that is not text counts as absent.
  sql("INSERT INTO folder (name) VALUES ('Work')");
  // The Work folder exists by now, so ending up in Notes shows that the array holding its name was
  // ignored, not searched for.
  const JSONValue odd[] = {JSONValue::object({{"title", "a"}, {"body", 7}, {"folder", 1}}),
                           JSONValue::object({{"title", "a"}, {"body", nullptr}, {"folder", JSONValue::array({"Work"})}})};
  for (const auto& args : odd) {
    const NoteRecord made = store_->get(*run("notes.create", args).result["id"]->asString());
    EXPECT_EQ(made.body, "<div><h1>a</h1></div><div><br></div>");
    EXPECT_EQ(made.folder, "Notes");
  }
  const VerbOutput inWork = run("notes.create", JSONValue::object({{"title", "w"}, {"body", "x"}, {"folder", "Work"}}));
  EXPECT_EQ(store_->get(*inWork.result["id"]->asString()).folder, "Work");
  // A folder given as text has to exist; there is no falling back to the default one.
  EXPECT_EQ(errorOf([&] { run("notes.create", JSONValue::object({{"title", "n"}, {"folder", "Nowhere"}})); }),
            VerbError(Why::notFound));
}

TEST_F(NotesVerbsTest, AppendAndDeleteAnswerAndSummarize) {
  const NoteRecord note = store_->create("Groceries", "milk", std::nullopt);
  const VerbOutput appended = run("notes.append", JSONValue::object({{"id", note.id}, {"text", "eggs"}}));
  EXPECT_EQ(appended.result, JSONValue::object({{"id", note.id}}));
  EXPECT_EQ(appended.summary, "Added to \u201cGroceries\u201d");
  // The undo action carries the whole body from before the append, not the added text.
  EXPECT_EQ(appended.undo, UndoAction::notesSetBody(note.id, note.body));

  const VerbOutput deleted = run("notes.delete", JSONValue::object({{"id", note.id}}));
  EXPECT_EQ(deleted.result, JSONValue::object());
  EXPECT_EQ(deleted.summary, "Deleted the note \u201cGroceries\u201d");
  // Deleting offers no undo action, unlike creating and appending.
  EXPECT_EQ(deleted.undo, std::nullopt);
  EXPECT_TRUE(store_->ids().empty());

  // The arguments are complete here, so the error is the store's own, passed through the verb
  // unchanged.
  EXPECT_EQ(errorOf([&] { run("notes.delete", JSONValue::object({{"id", note.id}})); }), VerbError(Why::notFound));
  EXPECT_EQ(errorOf([&] { run("notes.append", JSONValue::object({{"id", note.id}, {"text", "x"}})); }),
            VerbError(Why::notFound));
}

TEST_F(NotesVerbsTest, DeleteLeavesALockedNoteInPlace) {
  const NoteRecord note = store_->create("Secret", "", std::nullopt);
  sql("UPDATE note SET locked = 1");
  EXPECT_EQ(errorOf([&] { run("notes.delete", JSONValue::object({{"id", note.id}})); }), VerbError(Why::locked));
  // Asks for the ids because all() leaves locked notes out and could not show that the note is
  // still there.
  EXPECT_EQ(store_->ids(), std::vector<std::string>{note.id});
}

TEST_F(NotesVerbsTest, UndoingCreateDeletesTheNote) {
  const std::string entry = runJournaled("notes.create", JSONValue::object({{"title", "Temp"}}));
  ASSERT_EQ(store_->all().size(), 1u);
  journal_.undo(entry, registry_, clock_->wallNow());
  EXPECT_TRUE(store_->ids().empty());
  // The second attempt is turned down because the entry is marked as undone. Had it reached the
  // store, the error would have been notFound.
  EXPECT_EQ(errorOf([&] { journal_.undo(entry, registry_, clock_->wallNow()); }),
            VerbError(Why::failed, "already undone"));
}

// Undo restores a saved body and does not subtract text, so whatever was added after the journaled
// append is lost with it.
TEST_F(NotesVerbsTest, UndoingAppendPutsBackTheWholeEarlierBody) {
  const NoteRecord note = store_->create("Log", "start", std::nullopt);
  const std::string entry = runJournaled("notes.append", JSONValue::object({{"id", note.id}, {"text", "one"}}));
  // Run without journaling: "two" comes after the entry being undone, and it is gone as well once
  // the body is back to "start".
  run("notes.append", JSONValue::object({{"id", note.id}, {"text", "two"}}));
  journal_.undo(entry, registry_, clock_->wallNow());
  EXPECT_EQ(store_->get(note.id).body, note.body);
}

TEST_F(NotesVerbsTest, UndoFailsWithTheStoresErrorAndStaysUndoable) {
  const std::string created = runJournaled("notes.create", JSONValue::object({{"title", "Gone"}}));
  const NoteRecord kept = store_->create("Kept", "", std::nullopt);
  const std::string appended = runJournaled("notes.append", JSONValue::object({{"id", kept.id}, {"text", "x"}}));

  // Takes the note's id from the recorded undo action, since runJournaled() returns the id of the
  // entry and not that of the note.
  store_->remove(journal_.entry(created)->undo->get<UndoAction::NotesDelete>()->id);  // deleted by hand
  sql("UPDATE note SET locked = 1");        // "Kept", locked since
  EXPECT_EQ(errorOf([&] { journal_.undo(created, registry_, clock_->wallNow()); }), VerbError(Why::notFound));
  EXPECT_EQ(errorOf([&] { journal_.undo(appended, registry_, clock_->wallNow()); }), VerbError(Why::locked));
  // A failed undo does not use up the entry, so it can be tried again, for instance once the note
  // is unlocked.
  EXPECT_TRUE(journal_.entry(created)->undoable());
  EXPECT_TRUE(journal_.entry(appended)->undoable());
}

TEST_F(NotesVerbsTest, LeavesOtherSourcesActionsAlone) {
  const NoteRecord note = store_->create("Same id", "", std::nullopt);
  // Two of these actions carry the id of an existing note, so an undoer that went by the id
  // without looking at the kind of action could change that note.
  const UndoAction others[] = {UndoAction::remindersDelete(note.id), UndoAction::filesMove("/a", "/b"),
                               UndoAction::remindersComplete(note.id, true)};
  for (const auto& action : others) {
    // Returning false tells the registry that the action is not one for notes. With no other
    // undoer registered, perform() then fails.
    EXPECT_FALSE(verbs_.undo(action));
    EXPECT_EQ(errorOf([&] { registry_.perform(action); }), VerbError(Why::failed, "no way to undo that"));
  }
  EXPECT_EQ(store_->ids(), std::vector<std::string>{note.id});
}

}  // namespace
}  // namespace vesk
