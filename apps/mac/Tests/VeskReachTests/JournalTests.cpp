/*
 * Checks the journal, an append-only text file with one JSON line per run and a further line when
 * a run is undone. Tests write through record or put lines in the file by hand, then read back
 * through entries, entry, since and recentAnswers, which skip lines that can't be read. Undo looks
 * an entry up, hands its action to an executor and adds the mark after the executor has returned
 * without an error. Several tests open more than one journal on the same path, so what is in the
 * file counts, not just what one object remembers.
 */
#include "VeskReach/Verbs/Journal.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <future>
#include <sys/stat.h>
#include <thread>

#include "TestSupport/TempHome.hpp"
#include "TestSupport/TestFiles.hpp"
#include "TestSupport/TestTimes.hpp"
#include "VeskReach/Record.hpp"

namespace vesk {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

using testing::t0;

using testing::readFile;
using testing::modeOf;
using testing::writeFile;

// Candidate ids handed out in order, for forcing collisions.
Journal::IdSource idsFrom(std::deque<std::string> ids) {
  // The queue is shared so that copies of the returned function go on from the same place and
  // don't each start again at the first id.
  auto queue = std::make_shared<std::deque<std::string>>(std::move(ids));
  return [queue] {
    // An empty queue is not checked for, so a test must supply an id for each try, counting those
    // that collide.
    std::string id = queue->front();
    queue->pop_front();
    return id;
  };
}

// An executor that records what it performed and fails when told to.
class RecordingExecutor final : public UndoExecutor {
 public:
  void perform(const UndoAction& action) override {
    // Noted before the throw, so the list counts attempts that failed as well.
    performed.push_back(action);
    if (error) throw *error;
  }
  std::vector<UndoAction> performed;
  // While this is set, each call throws it; a test resets it to let the next undo succeed.
  std::optional<VerbError> error;
};

TEST(JournalTest, RecordsOneLinePerRunAndReadsItBack) {
  testing::TempDir dir;
  // Neither Support nor Vesk exists yet, so the first record has to make both.
  const fs::path path = dir.path() / "Support" / "Vesk" / "journal.jsonl";
  Journal journal(path);
  const auto move = UndoAction::filesMove("/Users/me/b.txt", "/Users/me/a.txt");

  // The extra 999 milliseconds show what happens to fractions of a second in the file.
  JournalEntry entry = journal.record("a1", "files.move", true, "Moved /Users/me/a.txt", move,
                                      Done("a1", JSONValue::object({{"path", "/Users/me/b.txt"}})),
                                      t0 + 999ms);

  // Two characters of prefix and eight lower-case hex digits make ten.
  EXPECT_EQ(entry.id.size(), 10u);
  EXPECT_EQ(entry.id.substr(0, 2), "j_");
  EXPECT_EQ(entry.id.find_first_not_of("0123456789abcdef", 2), std::string::npos) << entry.id;
  EXPECT_TRUE(entry.undoable());
  EXPECT_EQ(entry.ref(), (JournalRef{entry.id, "Moved /Users/me/a.txt", true}));
  std::string text = readFile(path);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1);
  EXPECT_EQ(text.back(), '\n');
  // Looks for plain slashes, so this would fail if the writer escaped them as \/.
  EXPECT_NE(text.find("\"summary\":\"Moved /Users/me/a.txt\""), std::string::npos) << text;
  // The fraction is cut off and not rounded: 09:05:07.999 would round to 09:05:08.
  EXPECT_NE(text.find("\"at\":\"2026-03-01T09:05:07Z\""), std::string::npos) << text;
  // What the journal makes itself is open to its owner alone, including both of the folders it had
  // to add.
  EXPECT_EQ(modeOf(path), 0600);
  EXPECT_EQ(modeOf(path.parent_path()), 0700);
  EXPECT_EQ(modeOf(path.parent_path().parent_path()), 0700);

  // Read back, the time has whole seconds.
  JournalEntry expected = entry;
  expected.at = t0;
  EXPECT_EQ(journal.entries(), std::vector<JournalEntry>{expected});
  EXPECT_EQ(journal.entry(entry.id), expected);
  // A lookup of an unknown id gives no entry, whereas an undo of one throws.
  EXPECT_EQ(journal.entry("j_00000000"), std::nullopt);
}

TEST(JournalTest, KeepsTheModesOfAFolderAndFileThatExist) {
  testing::TempDir dir;
  // The modes are set by separate calls because a mode given at creation is narrowed by the
  // process's umask.
  fs::create_directory(dir.path() / "Vesk");
  ::chmod((dir.path() / "Vesk").c_str(), 0755);
  writeFile(dir.path() / "Vesk" / "journal.jsonl", "");
  ::chmod((dir.path() / "Vesk" / "journal.jsonl").c_str(), 0644);
  Journal(dir.path() / "Vesk" / "journal.jsonl").record(std::nullopt, "notes.create", true, "Made", std::nullopt, std::nullopt, t0);
  // The modes from before the write remain, so the stricter ones apply just to what the journal
  // creates.
  EXPECT_EQ(modeOf(dir.path() / "Vesk"), 0755);
  EXPECT_EQ(modeOf(dir.path() / "Vesk" / "journal.jsonl"), 0644);
}

TEST(JournalTest, AnEmptyJournalHasNothing) {
  testing::TempDir dir;
  Journal journal(dir.path() / "journal.jsonl");
  // Must stay unused: with no entry there is no action to give it.
  RecordingExecutor executor;
  EXPECT_TRUE(journal.entries().empty());
  EXPECT_TRUE(journal.since(t0).empty());
  EXPECT_TRUE(journal.recentAnswers(500).empty());
  try {
    journal.undo("j_12345678", executor, t0);
    FAIL() << "undo of a missing entry succeeded";
  } catch (const VerbError& e) {
    EXPECT_EQ(e, VerbError(Why::notFound, "no such entry"));
  }
  // Reading and a failed undo leave no file behind; it appears with the first record.
  EXPECT_FALSE(fs::exists(dir.path() / "journal.jsonl"));
}

TEST(JournalTest, ReadingSkipsLinesItCannotRead) {
  testing::TempDir dir;
  const fs::path path = dir.path() / "journal.jsonl";
  auto entryLine = [](const std::string& id, std::optional<UndoAction> undo,
                      void (*edit)(JSONObject&) = nullptr) {
    // Starts from a valid entry and lets the edit spoil one member, so that this member is the
    // sole reason for the line being skipped.
    JSONValue json = JournalEntry(id, t0, std::nullopt, "notes.create", "Made " + id, undo).toJSON();
    if (edit) edit(*json.asObject());
    return JSONValue::object({{"k", "entry"}, {"entry", json}}).write() + "\n";
  };
  auto undoneLine = [](const std::string& id, const std::string& at) {
    return R"({"k":"undone","id":")" + id + R"(","at":")" + at + "\"}\n";
  };
  const auto del = UndoAction::notesDelete("n");
  std::string text;
  text += entryLine("j_00000001", del);
  // Blank lines, text that isn't JSON and JSON that isn't an object are passed over without ending
  // the reading.
  text += "\n\n";
  text += "not json\n";
  text += "[1,2]\n";
  // This line and the next hold valid entries, but with an unknown kind and with no kind at all,
  // so the kind alone keeps them out.
  text += R"({"k":"note","entry":)" + JournalEntry("j_0000000a", t0, {}, "v", "s", {}).toJSON().write() + "}\n";
  text += R"({"entry":)" + JournalEntry("j_0000000b", t0, {}, "v", "s", {}).toJSON().write() + "}\n";
  text += undoneLine("j_00000002", "2026-03-01T10:00:00Z");  // before its entry: no effect
  text += entryLine("j_00000002", del);
  // An undo that names two actions is ambiguous, and the entry is dropped whole rather than kept
  // without its undo.
  text += entryLine("j_00000003", std::nullopt, [](JSONObject& o) {
    o.set("undo", JSONValue::object({{"notesDelete", JSONValue::object({{"id", "n"}})},
                                     {"remindersDelete", JSONValue::object({{"id", "n"}})}}));
  });
  text += entryLine("j_00000004", std::nullopt, [](JSONObject& o) { o.set("at", "yesterday"); });
  // An unknown reason inside the answer makes the entire entry unreadable, although the entry's
  // own members are right.
  text += entryLine("j_00000005", std::nullopt, [](JSONObject& o) {
    o.set("answer", JSONValue::object({{"id", "a"}, {"ok", false}, {"why", "nope"}}));
  });
  text += entryLine("j_00000006", std::nullopt, [](JSONObject& o) { o.erase("verb"); });
  text += entryLine("j_00000007", std::nullopt, [](JSONObject& o) { o.set("ok", "yes"); });
  // Two marks for one entry, an hour apart, to show which time is kept.
  text += undoneLine("j_00000001", "2026-03-01T10:00:00Z");
  text += undoneLine("j_00000001", "2026-03-01T11:00:00Z");
  // An older file may hold one id twice: both are listed, a later mark hits the later one.
  text += entryLine("j_00000008", del);
  text += entryLine("j_00000008", del);
  text += undoneLine("j_00000008", "2026-03-01T12:00:00Z");
  text += R"({"k":"entry","entry":{"id":"j_00000009")";  // cut short, no line feed
  writeFile(path, text);

  auto entries = Journal(path).entries();
  std::vector<std::string> ids;
  for (const auto& e : entries) ids.push_back(e.id);
  // Four survive, in the order of the file, and the repeated id keeps both places.
  EXPECT_EQ(ids, (std::vector<std::string>{"j_00000001", "j_00000002", "j_00000008", "j_00000008"}));
  ASSERT_EQ(entries.size(), 4u);
  // 09:05:07 plus two hours is 11:05:07; less five minutes and seven seconds it is 11:00:00. So of
  // two marks with a time the later line counts.
  EXPECT_EQ(entries[0].undoneAt, t0 + 2h - 5min - 7s);
  EXPECT_FALSE(entries[0].undoable());
  // Its mark stood before it in the file, so it has none.
  EXPECT_TRUE(entries[1].undoable());
  // The mark for the repeated id went to the second of the pair, and the first stays undoable.
  EXPECT_TRUE(entries[2].undoable());
  EXPECT_FALSE(entries[3].undoable());
}

// The entry a line holds when it is read as one JSON value, member by member; none when it is
// not an entry line that the journal can read.
std::optional<JournalEntry> entryOfParsedLine(const std::string& line) {
  try {
    const JSONValue json = JSONValue::parse(line);
    const RecordReader r(json, "line");
    // The values of these two are thrown away. They are read because a wrong type must reject the
    // line, as "id":7 or "at":"yesterday" beside the entry do in the cases below; absent ones
    // pass.
    r.optionalText("id");
    r.optionalDate("at");
    const std::string kind = r.text("k");
    // An absent entry and a null one both count as none.
    const JSONValue* entry = r.optional("entry");
    if (!entry) return std::nullopt;
    JournalEntry read = JournalEntry::fromJSON(*entry);
    if (kind != "entry") return std::nullopt;
    return read;
  } catch (const JSONError&) {
    // Text that is not valid JSON, or is nested too deeply, gives no entry.
    return std::nullopt;
  } catch (const RecordError&) {
    // Valid JSON of the wrong shape, such as a missing or mistyped member, gives no entry either.
    return std::nullopt;
  }
}

// The journal reads its lines straight from the text; it must read each exactly as the line's
// JSON value reads: repeated keys, nulls, members it does not know, nesting.
TEST(JournalTest, ReadsEachLineAsItsJSONValueReads) {
  testing::TempDir dir;
  // Holds what an entry needs except ok, which each case supplies, and uses escapes in its text so
  // that these must be decoded alike by both readers.
  const std::string head = R"("id":"j_00000001","at":"2026-03-01T10:00:00Z","askId":"a1","verb":"files.move",)"
                           R"("summary":"Moved \u201Ca.txt\u201D","undo":{"filesMove":{"from":"\/b","to":"/a"}},)";
  const std::string answer = R"("answer":{"id":"a1","ok":true,"result":{"id":"/a","n":[1,2.5,null]}})";
  auto line = [&](const std::string& entryMembers, const std::string& outer = "") {
    // Members of a case come after the fixed ones in the entry, and so override them. The outer
    // ones stand between "k" and "entry": a second "k" there overrides the first, while an "entry"
    // there is overridden by the real one.
    return R"({"k":"entry",)" + outer + R"("entry":{)" + head + entryMembers + "}}";
  };
  auto nestedResult = [&](int depth) {
    // Puts that many arrays inside each other as the result. They sit within three objects: the
    // line, the entry and the answer.
    return line(R"("ok":true,"answer":{"id":"a","ok":true,"result":)" + std::string(depth, '[') +
                std::string(depth, ']') + "}");
  };
  struct Case {
    std::string line;
    bool readable;
  };
  // The later of two equal keys counts: "ok":"yes" followed by true reads, while true followed by
  // "yes" does not. Unknown members are passed over, and null stands for absence where a member is
  // optional. With 509 arrays the nesting is 509 + 3 = 512 levels and reads; 510 makes 513 and
  // does not.
  const std::vector<Case> cases = {
      {line(R"("ok":true,)" + answer), true},
      {" { \"k\" : \"entry\" , \"entry\" : { " + head + "\"ok\" : false } } ", true},
      {line(R"("ok":"yes","ok":true)"), true},
      {line(R"("ok":true,"ok":"yes")"), false},
      {line(R"("ok":true,"askId":null,"undo":null,"undoneAt":null,"answer":null)"), true},
      {line(R"("ok":true,"undoneAt":"2026-03-01T11:00:00Z")"), true},
      {line(R"("ok":true,"verb":null)"), false},
      {line(R"("ok":true,"extra":{"deep":[true,{"x":"\u00e9"}]})", R"("x":[1,{"y":null}],)"), true},
      {line(R"("ok":true)", R"("entry":5,)"), true},
      {line(R"("ok":true)").substr(0, line(R"("ok":true)").size() - 1) + R"(,"entry":null})", false},
      {line(R"("ok":true)", R"("at":"yesterday",)"), false},
      {line(R"("ok":true)", R"("id":7,)"), false},
      {line(R"("ok":true)", R"("k":"note",)"), false},
      {R"({"k":"note",)" + line(R"("ok":true)").substr(1), true},  // the later "k" is "entry"
      {line(R"("ok":false,"answer":{"id":"a1","ok":false,"why":"not_found","detail":"gone",)"
            R"("journal":{"id":"j_2","summary":"s","undoable":true},"result":null,"more":1})"),
       true},
      {line(R"("ok":false,"answer":{"id":"a1","ok":false,"why":"nope"})"), false},
      {line(R"("ok":false,"answer":{"id":"a1","ok":false,"detail":5})"), false},
      {line(R"("ok":false,"answer":{"id":"a1"})"), false},
      {line(R"("ok":false,"answer":"done")"), false},
      {line(R"("ok":false,"answer":{"id":"a1","ok":true,"journal":{"id":"j_2"}})"), false},
      {line(R"("ok":true)") + " x", false},
      {line(R"("ok":true,"at":"2026-03-01T10:00:00.5+01:00")"), true},
      {nestedResult(509), true},
      {nestedResult(510), false},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    // Shortened because the deeply nested lines run to over a thousand characters.
    SCOPED_TRACE(cases[i].line.substr(0, 200));
    // A file of its own for each case keeps the entries of one out of the next.
    const fs::path path = dir.path() / ("journal-" + std::to_string(i) + ".jsonl");
    writeFile(path, cases[i].line + "\n");
    const std::optional<JournalEntry> expected = entryOfParsedLine(cases[i].line);
    // Holds the comparison reader to the written expectation, so that the two readers can't both
    // be wrong in the same way unnoticed.
    EXPECT_EQ(expected.has_value(), cases[i].readable);
    const std::vector<JournalEntry> entries = Journal(path).entries();
    ASSERT_EQ(entries.size(), expected ? 1u : 0u);
    if (expected) {
      EXPECT_EQ(entries[0], *expected);
    }
  }
}

TEST(JournalTest, SinceAndRecentAnswers) {
  testing::TempDir dir;
  Journal journal(dir.path() / "journal.jsonl");
  // Each turn writes three entries: one with ask and answer, one without an ask and one without an
  // answer. Just the first kind can be given as a recent answer, which makes 5 out of 15.
  for (int i = 1; i <= 5; ++i) {
    std::string id = "a" + std::to_string(i);
    journal.record(id, "notes.create", i % 2 == 0, "Made", std::nullopt, Done(id, i), t0 + std::chrono::seconds(i));
    journal.record(std::nullopt, "notes.create", true, "No ask", std::nullopt, Done("x", i), t0);
    journal.record("b" + std::to_string(i), "notes.create", true, "No answer", std::nullopt, std::nullopt, t0);
  }

  auto recent = journal.recentAnswers(2);
  // The last two, older one first. The entry for a5 is recorded as not ok and is still given, so
  // failed runs are remembered too.
  EXPECT_EQ(recent, (std::vector<JournalAnswer>{{"a4", Done("a4", 4)}, {"a5", Done("a5", 5)}}));
  EXPECT_TRUE(journal.recentAnswers(0).empty());
  EXPECT_EQ(journal.recentAnswers(500).size(), 5u);

  // The times in the file don't rise steadily: two entries at t0 follow a5. A search from the end
  // that stopped at the first older entry would find nothing here.
  auto since = journal.since(t0 + 4s);
  ASSERT_EQ(since.size(), 2u);
  EXPECT_EQ(since[0].askId, "a4");  // at exactly the given time
  EXPECT_EQ(since[1].askId, "a5");
}

TEST(JournalTest, StoresAResultOfAtMost64000Bytes) {
  testing::TempDir dir;
  Journal journal(dir.path() / "journal.jsonl");
  // A JSON string is its text plus two quotes.
  const JSONValue whole(std::string(63'998, 'x'));
  // One character more than above: 63,999 plus two quotes is 64,001 bytes, one over the limit,
  // while 63,998 gives exactly 64,000.
  const JSONValue over(std::string(63'999, 'x'));
  journal.record("a", "notes.read", true, "Read", std::nullopt, Done("a", whole), t0);
  JournalEntry cut = journal.record("b", "notes.read", true, "Read", std::nullopt, Done("b", over), t0);

  // The entry that record returns is already cut, the same as what the file holds, and the answer
  // keeps its id and stays a success.
  EXPECT_EQ(cut.answer, Done("b", JSONValue::object({{"truncated", true}})));
  auto entries = journal.entries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].answer, Done("a", whole));
  EXPECT_EQ(entries[1].answer, Done("b", JSONValue::object({{"truncated", true}})));
}

TEST(JournalTest, RecordGivesTheEntryWhenTheFileCannotBeWritten) {
  testing::TempDir dir;
  // Two ways to make writing fail: a plain file where the journal's folder should be, and a folder
  // where the journal itself should be.
  writeFile(dir.path() / "file", "x");
  fs::create_directory(dir.path() / "folder.jsonl");
  for (const fs::path& path : {dir.path() / "file" / "journal.jsonl", dir.path() / "folder.jsonl"}) {
    SCOPED_TRACE(path);
    Journal journal(path);
    // A failed write does not throw, so a run that has already happened can still be answered.
    JournalEntry entry = journal.record("a", "notes.create", true, "Made", std::nullopt, Done("a", 1), t0);
    EXPECT_EQ(entry.askId, "a");
    EXPECT_TRUE(journal.entries().empty());
  }
}

TEST(JournalTest, NewIdsNeverRepeatAnIdInTheFile) {
  testing::TempDir dir;
  const fs::path path = dir.path() / "journal.jsonl";
  Journal(path, idsFrom({"j_aaaaaaaa"})).record("1", "v", true, "s", std::nullopt, std::nullopt, t0);

  // The candidates are used up exactly: one collision and one new id for each of the three records
  // made through this journal.
  Journal journal(path, idsFrom({"j_aaaaaaaa", "j_bbbbbbbb", "j_bbbbbbbb", "j_cccccccc",
                                 "j_dddddddd", "j_eeeeeeee"}));
  // The first candidate was written by the earlier journal, so ids already in the file must be
  // known before the first record.
  EXPECT_EQ(journal.record("2", "v", true, "s", std::nullopt, std::nullopt, t0).id, "j_bbbbbbbb");
  EXPECT_EQ(journal.record("3", "v", true, "s", std::nullopt, std::nullopt, t0).id, "j_cccccccc");
  // Another writer on the same file, after this journal has read it.
  Journal(path, idsFrom({"j_dddddddd"})).record("4", "v", true, "s", std::nullopt, std::nullopt, t0);
  // The other journal's id is refused although this one had read the file before it was written,
  // so a set of ids remembered from the first reading would not do.
  EXPECT_EQ(journal.record("5", "v", true, "s", std::nullopt, std::nullopt, t0).id, "j_eeeeeeee");
}

TEST(JournalTest, UndoRunsTheActionOnceAndMarksTheEntry) {
  testing::TempDir dir;
  Journal journal(dir.path() / "journal.jsonl");
  const auto action = UndoAction::remindersComplete("r1", false);
  JournalEntry entry = journal.record("a", "reminders.complete", true, "Ticked", action, std::nullopt, t0);
  JournalEntry plain = journal.record("b", "notes.list", true, "Listed", std::nullopt, std::nullopt, t0);
  RecordingExecutor executor;

  // Expects an undo to throw just this error; an undo that succeeds is reported as a failure, and
  // the test goes on.
  auto undoFails = [&](const std::string& id, const VerbError& expected) {
    try {
      journal.undo(id, executor, t0 + 1h);
      ADD_FAILURE() << "undo of " << id << " succeeded";
    } catch (const VerbError& e) {
      EXPECT_EQ(e, expected);
    }
  };
  // An entry without an action is turned down before the executor is asked.
  undoFails(plain.id, VerbError(Why::failed, "nothing to undo"));
  EXPECT_TRUE(executor.performed.empty());

  // A failing executor leaves no mark: the entry may be undone later.
  executor.error = VerbError(Why::notFound, "no such reminder");
  undoFails(entry.id, VerbError(Why::notFound, "no such reminder"));
  EXPECT_TRUE(journal.entry(entry.id)->undoable());

  executor.error.reset();
  journal.undo(entry.id, executor, t0 + 1h);
  // Two attempts: the one that threw and the one that worked. The mark belongs to the second.
  EXPECT_EQ(executor.performed, (std::vector<UndoAction>{action, action}));
  EXPECT_EQ(journal.entry(entry.id)->undoneAt, t0 + 1h);
  EXPECT_FALSE(journal.entry(entry.id)->undoable());

  undoFails(entry.id, VerbError(Why::failed, "already undone"));
  // Still two, so an entry already undone does not reach the executor again.
  EXPECT_EQ(executor.performed.size(), 2u);
}

// A file that ends mid-line (a crash during a write): the next entry starts a line of its own.
TEST(JournalTest, ATornLastLineDoesNotTakeTheNextEntry) {
  testing::TempDir dir;
  const fs::path path = dir.path() / "journal.jsonl";
  // Starts like an entry but breaks off without a line feed.
  writeFile(path, R"({"k":"entry","entry":{"id":"j_00000009")");
  Journal journal(path);
  JournalEntry entry = journal.record("a", "notes.create", true, "Made", std::nullopt, std::nullopt, t0);
  auto entries = journal.entries();
  // The fragment is skipped and the new entry is read. Appended straight after the fragment, it
  // would share its line and both would be lost.
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].id, entry.id);
  EXPECT_EQ(readFile(path).back(), '\n');
}

// An entry once undone stays undone: with two entries under one id (two journals on one path),
// and after an undone line that carries no time.
TEST(JournalTest, AnUndoneEntryStaysUndone) {
  struct Case {
    const char* name;
    std::string before;  // lines written before the journal's own
  };
  const auto action = UndoAction::notesDelete("n");
  // A ready line for an undoable entry; written twice, it gives two entries under one id.
  const std::string twin =
      JSONValue::object({{"k", "entry"}, {"entry", JournalEntry("j_00000001", t0, std::nullopt, "notes.create", "Made", action).toJSON()}})
          .write() + "\n";
  for (const Case& c : {Case{"one id twice", twin + twin}, Case{"a mark without a time", twin}}) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    const fs::path path = dir.path() / "journal.jsonl";
    writeFile(path, c.before);
    Journal journal(path);
    RecordingExecutor executor;
    // Undoes the entry properly and writes a mark with its time, before the line without one is
    // added.
    journal.undo("j_00000001", executor, t0 + 1h);
    // The temporary stream closes at the end of this statement, so the line is in the file before
    // the next undo reads it.
    std::ofstream(path, std::ios::app) << R"({"k":"undone","id":"j_00000001"})" << "\n";
    // With twins, the second undo must not turn to the one that carries no mark and run the action
    // again.
    EXPECT_THROW(journal.undo("j_00000001", executor, t0 + 2h), VerbError);
    EXPECT_EQ(executor.performed.size(), 1u);
    // The later mark has no time and must neither clear nor replace the one that has.
    EXPECT_EQ(journal.entry("j_00000001")->undoneAt, t0 + 1h);
  }
}

// Two undos of one entry at once: the second waits for the first and then sees its outcome.
TEST(JournalTest, OverlappingUndosOfOneEntryRunOneAtATime) {
  struct Case {
    const char* name;
    bool firstFails;
    std::optional<VerbError> secondError;
    int performed;
  };
  // The last number is how often the executor is called: once if the first undo succeeds, as the
  // second then finds the entry undone, and twice if it fails, as the second then tries for
  // itself.
  const Case cases[] = {
      {"first succeeds", false, VerbError(Why::failed, "already undone"), 1},
      {"first fails", true, std::nullopt, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    Journal journal(dir.path() / "journal.jsonl");
    JournalEntry entry = journal.record("a", "notes.create", true, "Made", UndoAction::notesDelete("n"), std::nullopt, t0);

    // The first call blocks until released; every call is counted.
    class BlockingExecutor final : public UndoExecutor {
     public:
      explicit BlockingExecutor(bool firstFails) : firstFails_(firstFails) {}
      void perform(const UndoAction&) override {
        std::unique_lock lock(mutex);
        // Kept in a local because the shared count may rise while this call waits with the mutex
        // released.
        int call = ++calls;
        // Wakes the test, which waits for the first call to arrive before it starts the second
        // undo.
        changed.notify_all();
        if (call == 1) {
          // The condition is checked before waiting and after each wake-up, so neither an early
          // release nor a spurious wake-up matters.
          changed.wait(lock, [&] { return released; });
          if (firstFails_) throw VerbError(Why::failed, "could not");
        }
      }
      std::mutex mutex;
      std::condition_variable changed;
      int calls = 0;
      bool released = false;

     private:
      bool firstFails_;
    } executor(c.firstFails);

    // The async policy forces a thread of its own. A deferred call would not start before get, and
    // the wait below would run out.
    auto first = std::async(std::launch::async, [&] { journal.undo(entry.id, executor, t0); });
    {
      std::unique_lock lock(executor.mutex);
      // Makes sure that the first undo is inside the executor, so that it is known which of the
      // two is first. The ten seconds are an upper bound; the wait ends as soon as the call
      // arrives.
      ASSERT_TRUE(executor.changed.wait_for(lock, 10s, [&] { return executor.calls == 1; }));
    }
    auto second = std::async(std::launch::async, [&] { journal.undo(entry.id, executor, t0); });
    {
      // Without the serialisation the second undo reaches the executor at once.
      std::unique_lock lock(executor.mutex);
      // Waiting releases the mutex, so a second call could get in and be counted. False means that
      // 200 milliseconds went by without one.
      EXPECT_FALSE(executor.changed.wait_for(lock, 200ms, [&] { return executor.calls > 1; }));
      // Set under the mutex, so the waiting call can't miss the change between its check and its
      // sleep.
      executor.released = true;
      executor.changed.notify_all();
    }
    if (c.firstFails) {
      // The future passes on what the undo threw on its thread.
      EXPECT_THROW(first.get(), VerbError);
    } else {
      first.get();
    }
    try {
      second.get();
      EXPECT_FALSE(c.secondError.has_value());
    } catch (const VerbError& e) {
      // An empty expected error is unequal to any error, so a throw that was not expected fails
      // here.
      EXPECT_EQ(c.secondError, e);
    }
    // Both undos have finished by now, so the count is read without the mutex.
    EXPECT_EQ(executor.calls, c.performed);
    // Undone in either case: by the first undo, or by the second after the first failed.
    EXPECT_FALSE(journal.entry(entry.id)->undoable());
  }
}

}  // namespace
}  // namespace vesk
