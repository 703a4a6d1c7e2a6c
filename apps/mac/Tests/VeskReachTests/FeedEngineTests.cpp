// The feed engine against in-memory stores, a recording sink and real folders: full and
// incremental passes of every source, what is saved when, coalescing of requests during a pass,
// and requests that must survive a running pass.

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>

#include "Platform/Faults.hpp"
#include "VeskReach/Connection/Connection.hpp"
#include "VeskReach/Feeds/ChangeItems.hpp"
#include "VeskReach/Feeds/FeedEngine.hpp"
#include "TestSupport/TempHome.hpp"

namespace vesk {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A whole second, because the cursors these tests compare are ISO text without fractions:
// engineStart + 60s must read back as 2024-05-01T10:01:00Z.
const WallTime engineStart = WallTime(std::chrono::seconds(1'714'557'600));  // 2024-05-01T10:00:00Z

// Holds every caller of arrive() until open() is called.
class CountingGate {
 public:
  // Counts the caller before blocking it, so waitForArrivals() can see a thread that is already
  // held. Both kinds of waiter share one condition variable, hence notify_all: a single wake-up
  // could go to a waiter whose condition is still false.
  void arrive() {
    std::unique_lock lock(mutex_);
    ++arrived_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return open_; });
  }
  // When this returns, the pass on the other thread is known to be at the gate, so what the test
  // does next happens during that pass and not before it.
  void waitForArrivals(int count) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return arrived_ >= count; });
  }
  // The gate does not close again. A follow-up pass that reaches arrive() later goes straight
  // through, which is why one open() is enough for tests that expect two passes.
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int arrived_ = 0;
  bool open_ = false;
};

// Keeps every batch it takes. Can fail on its n-th send (counting from 1), as the live session
// does when its link is down, and run a hook first.
class ScriptedSink final : public FeedSink {
 public:
  // Counts the attempt, runs the hook, then either fails or records the batch. The future is
  // already settled on return, so any delay seen by the engine comes from the hook.
  Future<void> send(const Changes& changes) override {
    size_t attempt = 0;
    {
      std::lock_guard lock(mutex_);
      attempt = ++attempts_;
    }
    // Called without the lock, because a hook may block on a gate while the test uses the sink
    // from its own thread. The batch is not recorded yet, so a send held here does not show in
    // taken().
    if (beforeSend) beforeSend(attempt);
    Promise<void> promise;
    // Attempts start at 1, so the default failOn of 0 matches none. A failed send leaves no batch
    // behind but still uses up its number.
    if (attempt == failOn) {
      promise.setException(std::make_exception_ptr(ConnectionError(ConnectionError::Kind::notConnected)));
      return promise.future();
    }
    {
      std::lock_guard lock(mutex_);
      batches_.push_back(changes);
    }
    promise.set();
    return promise.future();
  }

  // Empties the record, so a call gives just the batches since the previous one. The attempt
  // counter is not reset: failOn and the hook's argument count over the sink's whole life, earlier
  // passes included.
  std::vector<Changes> taken() {
    std::lock_guard lock(mutex_);
    return std::exchange(batches_, {});
  }

  size_t failOn = 0;
  // Read without the lock, so set it only while no pass is running. A hook that captures locals by
  // reference must be removed before they go out of scope if the sink is used again.
  std::function<void(size_t attempt)> beforeSend;

 private:
  std::mutex mutex_;
  size_t attempts_ = 0;
  std::vector<Changes> batches_;
};

class FakeReminders final : public RemindersStore {
 public:
  Permission permission() override { return Permission::granted; }
  // The call is counted before the gate, so listCalls includes a pass that is still held. The
  // records are copied after the gate, so a held pass sees them as they are when it opens.
  std::vector<ReminderListRecord> lists() override {
    ++listCalls;
    if (gate) gate->arrive();
    // The two failures take different paths in the engine: a VerbError just ends the pass, while
    // the unexpected exception below is also recorded as a fault.
    if (fail) throw VerbError(Why::failed, "database gone");
    if (bug) throw std::out_of_range("a bug in the store");
    return listRecords;
  }
  std::vector<ReminderRecord> all() override { return records; }
  // This and the other methods that throw logic_error are no part of a feed pass. Throwing makes a
  // stray call visible instead of feeding made-up data into a test.
  std::optional<ReminderRecord> get(const std::string&) override { throw std::logic_error("unused"); }
  ReminderRecord add(const std::string&, const std::string&, const std::optional<std::string>&,
                     const std::optional<std::string>&) override {
    throw std::logic_error("unused");
  }
  ReminderRecord update(const std::string&, const ReminderPatch&) override { throw std::logic_error("unused"); }
  ReminderRecord setDone(const std::string&, bool) override { throw std::logic_error("unused"); }
  void remove(const std::string&) override { throw std::logic_error("unused"); }
  std::unique_ptr<ChangeSignals> changes() override { throw std::logic_error("unused"); }

  std::vector<ReminderListRecord> listRecords;
  std::vector<ReminderRecord> records;
  bool fail = false;
  bool bug = false;  // throws what no caller expects
  // Not owned: it points to a gate on the test's stack, which must outlive any pass that can still
  // reach lists().
  CountingGate* gate = nullptr;
  std::atomic<int> listCalls = 0;
};

class FakeNotes final : public NotesStore {
 public:
  std::vector<NoteRecord> all() override { return notes; }
  // Notes when it was asked from, then filters strictly: a note modified exactly at `since` is
  // left out, and so is one without a modification time. Such a note reaches the engine only
  // through all() and ids().
  std::vector<NoteRecord> changed(WallTime since) override {
    changedSince.push_back(since);
    std::vector<NoteRecord> result;
    for (const NoteRecord& note : notes) {
      if (note.modified && *note.modified > since) result.push_back(note);
    }
    return result;
  }
  std::vector<std::string> ids() override {
    ++idsCalls;
    std::vector<std::string> result;
    for (const NoteRecord& note : notes) result.push_back(note.id);
    return result;
  }
  NoteRecord create(const std::string&, const std::string&, const std::optional<std::string>&) override {
    throw std::logic_error("unused");
  }
  NoteAppend append(const std::string&, const std::string&) override { throw std::logic_error("unused"); }
  void setBody(const std::string&, const std::string&) override { throw std::logic_error("unused"); }
  void remove(const std::string&) override { throw std::logic_error("unused"); }
  NoteRecord get(const std::string&) override { throw std::logic_error("unused"); }

  std::vector<NoteRecord> notes;
  std::vector<WallTime> changedSince;
  int idsCalls = 0;
};

// Ids run from r0 to r(count - 1) whatever the title, so a second call with another title stands
// for an edit of the same reminders, not for new ones.
std::vector<ReminderRecord> someReminders(int count, const std::string& title = "Buy milk") {
  std::vector<ReminderRecord> records;
  for (int i = 0; i < count; ++i) {
    records.push_back(ReminderRecord{.id = "r" + std::to_string(i), .list = "Home", .title = title + " " + std::to_string(i)});
  }
  return records;
}

// "p_" and 8 lowercase hex digits.
bool isPassId(std::string_view text) {
  return text.size() == 10 && text.starts_with("p_") &&
         text.find_first_not_of("0123456789abcdef", 2) == std::string_view::npos;
}

// Keeps the order of the batch, so a test can compare it directly where order matters and goes
// through a set where it does not.
std::vector<std::string> idsOf(const Changes& changes) {
  std::vector<std::string> ids;
  for (const ChangeItem& item : changes.items) ids.push_back(item.id);
  return ids;
}

class FeedEngineTest : public ::testing::Test {
 protected:
  FeedEngineTest() {
    // Links are resolved first, since the temporary folder on macOS can be reached through a
    // symbolic link. File ids are full paths and are compared as text, so both sides must spell
    // them alike.
    root = fs::canonical(dir.path()) / "Chosen";
    fs::create_directories(root);
    folders = {root.string()};
  }

  // A new engine shares the state store and sink of the one before it but has no memory of its
  // passes. The two lambdas capture the fixture and read `folders` and `share` when called, so
  // later changes reach a running engine, which must not outlive the fixture.
  std::unique_ptr<FeedEngine> makeEngine(bool withStores = true) {
    return std::make_unique<FeedEngine>(FeedEngine::Parts{
        .states = states,
        .sink = sink,
        .reminders = withStores ? reminders : nullptr,
        .notes = withStores ? notes : nullptr,
        .policy = [this] { return FolderPolicy(folders); },
        .builder = {},
        .shareAgentMessages = [this] { return share.load(); },
    });
  }

  // Writes `content` to the file at `relative` below the chosen folder; gives its full path.
  std::string write(const std::string& relative, const std::string& content = "text") {
    fs::path file = root / relative;
    fs::create_directories(file.parent_path());
    // The temporary stream is closed at the end of this statement, so the content is on disk
    // before the path is returned. An existing file is replaced, not added to.
    std::ofstream(file) << content;
    return file.string();
  }

  std::string at(const std::string& relative) const { return (root / relative).string(); }

  testing::TempDir dir;
  fs::path root;
  std::vector<std::string> folders;
  // The state files sit next to the chosen folder, not in it, so a files pass does not pick them
  // up as items.
  std::shared_ptr<FeedStateStore> states = std::make_shared<FeedStateStore>(dir.path() / "feeds");
  std::shared_ptr<ScriptedSink> sink = std::make_shared<ScriptedSink>();
  std::shared_ptr<FakeReminders> reminders = std::make_shared<FakeReminders>();
  std::shared_ptr<FakeNotes> notes = std::make_shared<FakeNotes>();
  // Atomic because the engine reads it through a callback, possibly on a thread other than the one
  // that sets it.
  std::atomic<bool> share = false;
  // Must stay the last member. Initializers run in order of declaration, and makeEngine() copies
  // the shared pointers above; destruction runs in reverse, so the engine goes before what its
  // lambdas refer to. `folders` is filled later, in the constructor body, which works because the
  // policy is built on demand.
  std::unique_ptr<FeedEngine> engine = makeEngine();
};

// An empty source still sends a batch marked full and last, so the receiver can tell "nothing
// there" from "not sent yet". The passes are not forced; they are full because no earlier one is
// stored.
TEST_F(FeedEngineTest, FullPassOfAnEmptySourceSendsOneEmptyLastBatch) {
  struct Case {
    Source source;
    std::function<void()> run;
    std::string cursor;
  };
  const Case cases[] = {
      {Source::reminders, [&] { engine->runReminders(false, engineStart); }, "2024-05-01T10:00:00Z"},
      {Source::notes, [&] { engine->runNotes(false, engineStart, 600s); }, "2024-05-01T10:00:00Z"},
      {Source::files, [&] { engine->runFiles(false, 42); }, "42"},
      {Source::agents, [&] { engine->runAgents(engineStart); }, "2024-05-01T10:00:00Z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(toWire(c.source));
    c.run();
    const std::vector<Changes> sent = sink->taken();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].source, c.source);
    EXPECT_TRUE(sent[0].items.empty());
    EXPECT_EQ(sent[0].full, true);
    EXPECT_EQ(sent[0].last, true);
    EXPECT_EQ(sent[0].cursor, c.cursor);
    ASSERT_TRUE(sent[0].pass);
    EXPECT_TRUE(isPassId(*sent[0].pass)) << *sent[0].pass;

    const FeedState stored = states->load(c.source);
    EXPECT_TRUE(stored.fullDone);
    EXPECT_TRUE(stored.hashes.empty());
    EXPECT_TRUE(stored.stats.empty());
    EXPECT_EQ(stored.cursor, c.cursor);
    // A full pass has seen the whole set of notes, so it also counts as a check for deleted ones
    // and starts the interval to the next.
    if (c.source == Source::notes) {
      EXPECT_EQ(stored.idsCheckedAt, engineStart);
    }
  }
}

// Follows one source through its states: first full pass, everything edited, nothing changed,
// deletions, forced full pass. Each step builds on the hashes the previous one saved, so the order
// of the steps matters.
TEST_F(FeedEngineTest, RemindersGoOutInBatchesThenOnlyWhatChanged) {
  reminders->listRecords = {{.id = "L1", .title = "Home"}, {.id = "L2", .title = "Work"}};
  reminders->records = someReminders(248);
  engine->runReminders(false, engineStart);

  std::vector<Changes> sent = sink->taken();
  // 2 lists and 248 reminders make 250 items, cut at 100 into 100, 100 and 50. The assertion also
  // guards the loop below, which indexes `sizes` by batch.
  ASSERT_EQ(sent.size(), 3u);
  const std::vector<size_t> sizes = {100, 100, 50};
  for (size_t i = 0; i < sent.size(); ++i) {
    EXPECT_EQ(sent[i].items.size(), sizes[i]);
    EXPECT_EQ(sent[i].full, true);
    EXPECT_EQ(sent[i].pass, sent[0].pass);
    EXPECT_EQ(sent[i].last, i == 2);
    EXPECT_EQ(sent[i].cursor, "2024-05-01T10:00:00Z");
  }
  EXPECT_EQ(idsOf(sent[0])[0], "list:L1");  // lists before reminders
  EXPECT_EQ(idsOf(sent[0])[2], "r0");
  const std::string firstPass = *sent[0].pass;
  EXPECT_EQ(states->load(Source::reminders).hashes.size(), 250u);

  // Every reminder changed: the same cut, without full, pass or last.
  reminders->records = someReminders(248, "Buy bread");
  engine->runReminders(false, engineStart + 60s);
  sent = sink->taken();
  ASSERT_EQ(sent.size(), 3u);
  for (const Changes& changes : sent) {
    EXPECT_EQ(changes.full, std::nullopt);
    EXPECT_EQ(changes.pass, std::nullopt);
    EXPECT_EQ(changes.last, std::nullopt);
    EXPECT_EQ(changes.cursor, "2024-05-01T10:01:00Z");
  }
  // 248 and not 250: the two lists kept their hashes, so they are left out of the incremental
  // pass.
  EXPECT_EQ(sent[0].items.size() + sent[1].items.size() + sent[2].items.size(), 248u);

  // Nothing changed: nothing sent, and the cursor stays.
  engine->runReminders(false, engineStart + 120s);
  EXPECT_TRUE(sink->taken().empty());
  EXPECT_EQ(states->load(Source::reminders).cursor, "2024-05-01T10:01:00Z");

  // A gone list and a gone reminder both become tombstones of kind reminder.
  reminders->listRecords.pop_back();
  reminders->records.pop_back();
  engine->runReminders(false, engineStart + 180s);
  sent = sink->taken();
  ASSERT_EQ(sent.size(), 1u);
  ASSERT_EQ(sent[0].items.size(), 2u);
  for (const ChangeItem& item : sent[0].items) {
    EXPECT_EQ(item.gone, true);
    EXPECT_EQ(item.kind, "reminder");
  }
  EXPECT_EQ(idsOf(sent[0]), (std::vector<std::string>{"list:L2", "r247"}));
  EXPECT_FALSE(states->load(Source::reminders).hashes.contains("r247"));

  // A forced full pass sends everything again under a new pass id.
  engine->runReminders(true, engineStart + 240s);
  sent = sink->taken();
  // One list and 247 reminders are left, 248 items in batches of 100, 100 and 48.
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_NE(sent[0].pass, firstPass);
}

// Both passes are forced, so doing nothing cannot be put down to a lack of changes. No state file
// may appear either: a stored fullDone would keep a later engine that has the stores from sending
// its first full pass.
TEST_F(FeedEngineTest, WithoutStoresRemindersAndNotesDoNothing) {
  engine = makeEngine(false);
  engine->runReminders(true, engineStart);
  engine->runNotes(true, engineStart, 600s);
  EXPECT_TRUE(sink->taken().empty());
  EXPECT_FALSE(fs::exists(states->file(Source::reminders)));
  EXPECT_FALSE(fs::exists(states->file(Source::notes)));
}

// The store throws before the sink is reached, so neither a batch nor a state file is left, and
// the source still counts as never sent.
TEST_F(FeedEngineTest, AFailingStoreEndsThePassSilently) {
  reminders->fail = true;
  engine->runReminders(true, engineStart);
  EXPECT_TRUE(sink->taken().empty());
  EXPECT_FALSE(fs::exists(states->file(Source::reminders)));
}

// The exception must not leave runReminders(), and the failed pass must give up its hold on the
// source. If the source still counted as busy, the second call would only be noted as a request
// and nothing would be sent.
TEST_F(FeedEngineTest, AFaultInAPassIsRecordedAndLeavesTheFeedToTheNextPass) {
  reminders->bug = true;
  engine->runReminders(true, engineStart);
  EXPECT_TRUE(sink->taken().empty());
  EXPECT_EQ(faults::take(), std::vector<std::string>{"a feed pass: a bug in the store"});
  reminders->bug = false;
  engine->runReminders(true, engineStart);
  EXPECT_FALSE(sink->taken().empty());
  EXPECT_TRUE(fs::exists(states->file(Source::reminders)));
}

TEST_F(FeedEngineTest, ASinkFailingMidPassLeavesTheOldStateForTheNextPass) {
  reminders->records = someReminders(250);
  // 250 reminders need three sends. The first is taken, the second fails and the third is not
  // tried. State is saved only after the last batch, so none exists here and the next pass is full
  // again.
  sink->failOn = 2;
  engine->runReminders(false, engineStart);
  std::vector<Changes> sent = sink->taken();
  ASSERT_EQ(sent.size(), 1u);  // the first batch went out, the rest did not
  const std::optional<std::string> failedPass = sent[0].pass;
  EXPECT_FALSE(fs::exists(states->file(Source::reminders)));

  sink->failOn = 0;
  engine->runReminders(false, engineStart + 1s);
  sent = sink->taken();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].full, true);
  // The retry needs its own pass id, or the receiver could count the batch from the broken pass as
  // part of the new one.
  EXPECT_NE(sent[0].pass, failedPass);
  const FeedState saved = states->load(Source::reminders);
  EXPECT_TRUE(saved.fullDone);

  // An incremental pass that fails is sent again in whole by the next one.
  reminders->records = someReminders(250, "Call");
  sink->failOn = 7;  // the second batch of this pass (sends 1-2 failed pass, 3-5 full pass)
  engine->runReminders(false, engineStart + 2s);
  EXPECT_EQ(sink->taken().size(), 1u);
  // The stored hashes are still those of the old titles, although 100 of the new items went out.
  // That is why the next pass finds all 250 changed and repeats those 100 instead of losing track
  // of the rest.
  EXPECT_EQ(states->load(Source::reminders), saved);
  sink->failOn = 0;
  engine->runReminders(false, engineStart + 3s);
  sent = sink->taken();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].items.size() + sent[1].items.size() + sent[2].items.size(), 250u);
}

// Requests made while a source is busy are merged into one follow-up pass: it is full if any of
// them asked for that, and it takes the latest time among them, not that of the last call.
TEST_F(FeedEngineTest, RequestsDuringAPassMakeExactlyOneMoreWithTheirArguments) {
  reminders->records = someReminders(3);
  engine->runReminders(false, engineStart);
  ASSERT_EQ(sink->taken().size(), 1u);

  CountingGate gate;
  reminders->gate = &gate;
  // The setup pass above already counted one call.
  reminders->listCalls = 0;
  std::thread running([&] { engine->runReminders(false, engineStart + 10s); });
  // From here the pass is inside lists(), so the calls below are sure to find the source busy. If
  // they waited for it instead of returning, the test would hang, as the gate opens only after
  // them.
  gate.waitForArrivals(1);
  // Each returns at once; the last asks for a full pass.
  engine->runReminders(false, engineStart + 20s);
  engine->runReminders(true, engineStart + 40s);
  engine->runReminders(false, engineStart + 30s);
  gate.open();
  // The running call does the follow-up pass itself before it returns, so joining this one thread
  // is enough to see the results of both.
  running.join();

  EXPECT_EQ(reminders->listCalls.load(), 2);
  // The first pass found nothing changed; the extra one is full, at the latest time asked.
  const std::vector<Changes> sent = sink->taken();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].full, true);
  EXPECT_EQ(sent[0].cursor, "2024-05-01T10:00:40Z");
}

// The query reaches back 5 seconds behind the cursor, so a cursor of 10:00:00 asks from 09:59:55;
// repeats caused by the overlap are dropped by their hashes. A missing or unreadable cursor asks
// from the earliest time there is, which means everything.
TEST_F(FeedEngineTest, NotesAskForChangesSinceFiveSecondsBeforeTheCursor) {
  struct Case {
    std::optional<std::string> cursor;
    WallTime since;
  };
  const Case cases[] = {
      {"2024-05-01T10:00:00Z", engineStart - 5s},
      {std::nullopt, WallTime::min()},
      {"yesterday", WallTime::min()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cursor.value_or("(none)"));
    // fullDone must be set, or the pass would be full and not ask for changes. With idsCheckedAt
    // only 60 seconds back, the check for deleted notes is not due either.
    states->save(Source::notes, FeedState{.cursor = c.cursor, .fullDone = true, .idsCheckedAt = engineStart});
    notes->changedSince.clear();
    engine->runNotes(false, engineStart + 60s, 600s);
    ASSERT_EQ(notes->changedSince.size(), 1u);
    EXPECT_EQ(notes->changedSince[0], c.since);
    // Nothing changed: nothing sent, but the new cursor is kept.
    EXPECT_TRUE(sink->taken().empty());
    // Unlike reminders, notes move their cursor on even when nothing is sent, because the next
    // query starts from it.
    EXPECT_EQ(states->load(Source::notes).cursor, "2024-05-01T10:01:00Z");
  }
}

// The interval is inclusive: a check is due at exactly 600 seconds and not at 599.
TEST_F(FeedEngineTest, NotesLookForDeletedNotesOncePerInterval) {
  struct Case {
    Duration sinceCheck;
    bool checks;
  };
  const Case cases[] = {{599s, false}, {600s, true}};
  const NoteRecord kept{.id = "n1", .title = "Plans", .body = "<div>x</div>", .folder = "Notes"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sinceCheck.count());
    notes->notes = {kept};
    notes->idsCalls = 0;
    const WallTime now = engineStart + 3600s;
    // n1 is stored with its present hash and has no modification time, so it yields nothing. n2 is
    // known to the state but gone from the store, which a query for changed notes cannot reveal;
    // only comparing the stored ids with ids() can.
    states->save(Source::notes, FeedState{.hashes = {{"n1", ItemMaker::note(kept).hash}, {"n2", "old"}},
                                          .cursor = Wire::iso(engineStart),
                                          .fullDone = true,
                                          .idsCheckedAt = now - c.sinceCheck});
    engine->runNotes(false, now, 600s);

    const std::vector<Changes> sent = sink->taken();
    const FeedState stored = states->load(Source::notes);
    EXPECT_EQ(notes->idsCalls, c.checks ? 1 : 0);
    if (c.checks) {
      ASSERT_EQ(sent.size(), 1u);
      ASSERT_EQ(sent[0].items.size(), 1u);
      EXPECT_EQ(sent[0].items[0], ItemMaker::tombstone("n2", "note"));
      EXPECT_EQ(stored.idsCheckedAt, now);
      EXPECT_FALSE(stored.hashes.contains("n2"));
    } else {
      EXPECT_TRUE(sent.empty());
      // The time must stay as it was when no check is made. If it moved with each pass, passes
      // closer together than the interval would put the check off for ever.
      EXPECT_EQ(stored.idsCheckedAt, now - c.sinceCheck);
      EXPECT_TRUE(stored.hashes.contains("n2"));
    }
  }
}

TEST_F(FeedEngineTest, NotesSendChangedNotesOnly) {
  NoteRecord plans{.id = "n1", .title = "Plans", .body = "<div>a</div>", .folder = "Notes", .modified = engineStart - 60s};
  NoteRecord list{.id = "n2", .title = "List", .body = "<div>b</div>", .folder = "Notes", .modified = engineStart - 60s};
  notes->notes = {plans, list};
  engine->runNotes(false, engineStart, 600s);
  ASSERT_EQ(sink->taken().size(), 1u);

  notes->notes[1].body = "<div>b, c</div>";
  // Both edits are needed: the new time makes the store report the note, and the new body gives it
  // another hash. n1, last modified 60 seconds before the cursor, falls outside the query.
  notes->notes[1].modified = engineStart + 30s;
  engine->runNotes(false, engineStart + 60s, 600s);
  const std::vector<Changes> sent = sink->taken();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(idsOf(sent[0]), std::vector<std::string>{"n2"});
  EXPECT_EQ(sent[0].full, std::nullopt);
}

// Hidden files, files in hidden folders and node_modules are left out. The ids are compared as a
// set, since the order of a folder walk is not fixed.
TEST_F(FeedEngineTest, FullFilesPassSendsEveryVisibleFile) {
  const std::string a = write("a.txt", "alpha");
  const std::string b = write("sub/b.md", "beta");
  write(".hidden/c.txt");
  write(".d.txt");
  write("node_modules/x.js");
  engine->runFiles(false, 42);

  std::vector<Changes> sent = sink->taken();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].cursor, "42");
  EXPECT_EQ(sent[0].full, true);
  const std::vector<std::string> ids = idsOf(sent[0]);
  EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()), (std::set<std::string>{a, b}));
  const FeedState stored = states->load(Source::files);
  EXPECT_EQ(stored.stats.at(a), FileItemBuilder::statKey(a));
  EXPECT_EQ(stored.stats.at(b), FileItemBuilder::statKey(b));
  EXPECT_EQ(stored.hashes.size(), 2u);
  EXPECT_EQ(engine->filesCursor(), 42u);

  // Once a full pass is stored, an unforced one has no work to do: later edits come in through
  // filesChanged().
  engine->runFiles(false, 50);  // already sent in full
  EXPECT_TRUE(sink->taken().empty());
  engine->runFiles(true, 51);
  EXPECT_EQ(sink->taken().size(), 1u);
}

// Reports name files or whole folders, and may hold repeats, unchanged files and paths the policy
// does not allow. The engine compares each with the disk and the stored state, and sends only real
// differences.
TEST_F(FeedEngineTest, FilesChangedSendsNewChangedAndGoneFiles) {
  const std::string keep = write("keep.txt");
  const std::string edit = write("edit.txt", "one");
  const std::string gone = write("gone.txt");
  const std::string oldX = write("old/x.txt");
  const std::string oldY = write("old/y.txt");
  write("dir/stay.txt");
  const std::string vanish = write("dir/vanish.txt");
  engine->runFiles(false, 10);
  ASSERT_EQ(sink->taken().size(), 1u);

  write("edit.txt", "one, two");
  const std::string added = write("new.txt");
  fs::remove(gone);
  fs::remove_all(root / "old");
  const std::string fresh = write("dir/fresh.txt");
  fs::remove(vanish);
  const std::string hidden = write(".secret.txt");
  const fs::path elsewhere = fs::canonical(dir.path()) / "Elsewhere" / "o.txt";
  fs::create_directories(elsewhere.parent_path());
  std::ofstream(elsewhere) << "outside";
  // "old" is gone, so the files known below it are buried. "dir" still exists and is compared with
  // the state, which is how vanish.txt is found missing without being named. fresh.txt comes up
  // three times, through "dir" and twice by itself, yet is sent once. The hidden file, the one
  // outside the chosen folder and the unchanged keep.txt yield nothing.
  const std::vector<std::string> reported = {edit, added, gone, at("old"), at("dir"), fresh, hidden,
                                             elsewhere.string(), keep, fresh};
  engine->filesChanged(reported, 20);

  std::vector<Changes> sent = sink->taken();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].cursor, "20");
  EXPECT_EQ(sent[0].full, std::nullopt);
  EXPECT_EQ(sent[0].pass, std::nullopt);
  // Multisets, so that an item sent twice fails the comparison instead of merging into one.
  std::multiset<std::string> present, buried;
  for (const ChangeItem& item : sent[0].items) {
    if (item.gone == true) {
      EXPECT_EQ(item, ItemMaker::tombstone(item.id, "file"));
      buried.insert(item.id);
    } else {
      present.insert(item.id);
    }
  }
  EXPECT_EQ(present, (std::multiset<std::string>{added, edit, fresh}));
  EXPECT_EQ(buried, (std::multiset<std::string>{gone, oldX, oldY, vanish}));
  const FeedState stored = states->load(Source::files);
  EXPECT_EQ(stored.cursor, "20");
  EXPECT_EQ(stored.stats.at(edit), FileItemBuilder::statKey(edit));
  for (const std::string& id : buried) {
    EXPECT_FALSE(stored.hashes.contains(id)) << id;
    EXPECT_FALSE(stored.stats.contains(id)) << id;
  }
  // The full pass stored seven files; four were buried and two added, which leaves five.
  EXPECT_EQ(stored.hashes.size(), 5u);  // keep, edit, stay, new, fresh

  // Reported again with nothing changed: nothing sent, and the event id stays.
  engine->filesChanged(reported, 30);
  EXPECT_TRUE(sink->taken().empty());
  EXPECT_EQ(engine->filesCursor(), 20u);
}

// Nothing is lost by dropping the report: the first full pass walks the folder and finds the file
// anyway. A state saved here would give a cursor to a source that was never sent.
TEST_F(FeedEngineTest, FilesChangedBeforeTheFirstFullPassIsIgnored) {
  const std::string added = write("new.txt");
  engine->filesChanged({added}, 5);
  EXPECT_TRUE(sink->taken().empty());
  EXPECT_FALSE(fs::exists(states->file(Source::files)));
}

TEST_F(FeedEngineTest, FileChangesReportedDuringAFilesPassAreAllSentAfterIt) {
  engine->runFiles(false, 10);
  ASSERT_EQ(sink->taken().size(), 1u);

  CountingGate gate;
  sink->beforeSend = [&](size_t attempt) {
    // Send 1 was the empty full pass above, so send 2 is the batch holding first.txt.
    if (attempt == 2) gate.arrive();
  };
  const std::string first = write("first.txt");
  std::thread running([&] { engine->filesChanged({first}, 11); });
  gate.waitForArrivals(1);
  const std::string second = write("second.txt");
  const std::string third = write("third.txt");
  engine->filesChanged({second}, 13);
  // Reported after event 13 but with a lower id. The merged follow-up keeps the highest id, 13, so
  // the cursor does not step back.
  engine->filesChanged({third}, 12);
  gate.open();
  running.join();

  const std::vector<Changes> sent = sink->taken();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(idsOf(sent[0]), std::vector<std::string>{first});
  EXPECT_EQ(sent[0].cursor, "11");
  const std::vector<std::string> later = idsOf(sent[1]);
  EXPECT_EQ(std::set<std::string>(later.begin(), later.end()), (std::set<std::string>{second, third}));
  EXPECT_EQ(sent[1].cursor, "13");
  EXPECT_EQ(engine->filesCursor(), 13u);
}

TEST_F(FeedEngineTest, AFullFilesPassAskedForDuringAPassRunsBeforeTheKeptChanges) {
  engine->runFiles(false, 10);
  ASSERT_EQ(sink->taken().size(), 1u);

  CountingGate gate;
  sink->beforeSend = [&](size_t attempt) {
    if (attempt == 2) gate.arrive();
  };
  const std::string first = write("first.txt");
  std::thread running([&] { engine->filesChanged({first}, 11); });
  gate.waitForArrivals(1);
  const std::string second = write("second.txt");
  engine->filesChanged({second}, 13);
  // Asked for after the change at 13, yet it runs first. In the other order second.txt would go
  // out by itself and then again in the full pass, making three batches instead of two.
  engine->runFiles(true, 12);
  gate.open();
  running.join();

  // The full pass covers the kept change, which then finds nothing left to send.
  const std::vector<Changes> sent = sink->taken();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].full, true);
  EXPECT_EQ(sent[1].cursor, "12");
  const std::vector<std::string> all = idsOf(sent[1]);
  EXPECT_EQ(std::set<std::string>(all.begin(), all.end()), (std::set<std::string>{first, second}));
  // The kept change sent nothing, so its event id 13 was not stored. A cursor that lags like this
  // costs only another look, as an unchanged file reported again sends nothing.
  EXPECT_EQ(engine->filesCursor(), 12u);
}

// A pass that saved its state at the end would overwrite a clear or a request for a full pass made
// meanwhile. It has to notice the call, stop before its next batch and save nothing.
TEST_F(FeedEngineTest, ClearOrNeedsFullDuringAPassIsNotUndoneByIt) {
  struct Case {
    const char* name;
    void (FeedEngine::*call)(Source);
  };
  const Case cases[] = {{"clear", &FeedEngine::clear}, {"needsFull", &FeedEngine::needsFull}};
  reminders->records = someReminders(150);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    engine = makeEngine();
    states->clear(Source::reminders);
    CountingGate gate;
    sink->beforeSend = [&](size_t) { gate.arrive(); };
    std::thread running([&] { engine->runReminders(false, engineStart); });
    // The first of two batches (150 reminders, so 100 and 50) is now held in the sink, and the
    // call below lands between them.
    gate.waitForArrivals(1);
    ((*engine).*c.call)(Source::reminders);
    gate.open();
    running.join();
    // The hook refers to this round's gate, which is destroyed at the end of the loop body, while
    // the sink lives on into the next round.
    sink->beforeSend = nullptr;

    // The batch in flight went out; the pass then stopped and saved nothing.
    EXPECT_EQ(sink->taken().size(), 1u);
    EXPECT_EQ(states->load(Source::reminders), FeedState{});
    engine->runReminders(false, engineStart + 1s);
    const std::vector<Changes> sent = sink->taken();
    // All 150 reminders again, as 100 and 50: the batch that got out before the stop does not
    // count as sent.
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].full, true);
  }
}

TEST_F(FeedEngineTest, AFileWrittenWhileItsItemIsBeingSentIsSentAgain) {
  const std::string file = write("draft.txt", "v1");
  engine->runFiles(false, 1);
  ASSERT_EQ(sink->taken().size(), 1u);

  write("draft.txt", "v2 longer");
  // Rewrites the file after its item was built from v2 but before the send is done. The engine
  // must store the stat key that belongs to the item; one read after the send would describe v3,
  // and the next report would be skipped as unchanged.
  sink->beforeSend = [&](size_t attempt) {
    if (attempt == 2) write("draft.txt", "v3 longer still");
  };
  engine->filesChanged({file}, 2);
  ASSERT_EQ(sink->taken().size(), 1u);

  // The write during the send is reported next; it must not pass for what was sent.
  engine->filesChanged({file}, 3);
  const std::vector<Changes> sent = sink->taken();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(idsOf(sent[0]), std::vector<std::string>{file});
  // "v3 longer still" is 15 bytes, against 9 for "v2 longer", so this shows that the newest
  // content was read.
  EXPECT_EQ(sent[0].items[0].meta["size"]->asInt(), 15);
}

// The whole text has to be a decimal number that fits 64 bits: "12a" is refused rather than read
// as 12, and one above the maximum gives no value instead of wrapping to 0.
TEST_F(FeedEngineTest, FilesCursorReadsTheStoredEventId) {
  struct Case {
    std::optional<std::string> cursor;
    std::optional<uint64_t> expected;
  };
  const Case cases[] = {
      {"123", 123u},
      {std::nullopt, std::nullopt},
      {"abc", std::nullopt},
      {"12a", std::nullopt},
      {"", std::nullopt},
      {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cursor.value_or("(none)"));
    states->save(Source::files, FeedState{.cursor = c.cursor, .fullDone = true});
    EXPECT_EQ(engine->filesCursor(), c.expected);
  }
}

// The agent is always claude, so a session "s1" appears in the feed under the id "claude:s1".
SpoolEvent spool(std::string event, std::string session, WallTime at, std::optional<std::string> message = std::nullopt) {
  return SpoolEvent{.agent = AgentKind::claude,
                    .at = at,
                    .event = std::move(event),
                    .session = std::move(session),
                    .cwd = "/Users/me/code/vesk",
                    .message = std::move(message),
                    .status = std::nullopt};
}

// agentsApply() only updates the sessions the engine holds in memory; nothing is sent until
// runAgents() compares them with the stored hashes.
TEST_F(FeedEngineTest, AgentSessionsAreSentAsTheyChangeAndClearedWithTheSource) {
  engine->agentsApply({spool("SessionStart", "s1", engineStart), spool("Notification", "s2", engineStart + 1s, "May I run make?")});
  engine->runAgents(engineStart + 2s);
  std::vector<Changes> sent = sink->taken();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].full, true);
  EXPECT_EQ(idsOf(sent[0]), (std::vector<std::string>{"claude:s2", "claude:s1"}));  // newest first
  // s2 has a message, but sharing is off, so the item must go out without it.
  EXPECT_EQ(sent[0].items[0].body, std::nullopt);

  // Sharing messages changes only the session that has one.
  share = true;
  engine->runAgents(engineStart + 3s);
  sent = sink->taken();
  ASSERT_EQ(sent.size(), 1u);
  // The flag takes effect through the item's hash: the body now holds the message, so s2 differs
  // from what was sent, while s1 has no message and stays the same.
  EXPECT_EQ(idsOf(sent[0]), std::vector<std::string>{"claude:s2"});
  EXPECT_EQ(sent[0].items[0].body, "May I run make?");

  // An ended session becomes a tombstone.
  engine->agentsApply({spool("SessionEnd", "s1", engineStart + 4s)});
  engine->runAgents(engineStart + 5s);
  sent = sink->taken();
  ASSERT_EQ(sent.size(), 1u);
  ASSERT_EQ(sent[0].items.size(), 1u);
  EXPECT_EQ(sent[0].items[0], ItemMaker::tombstone("claude:s1", "session"));

  engine->clear(Source::agents);
  // Clearing must drop the sessions in memory along with the file, or the next pass would send
  // them again. The engine stays usable: a later event starts a new list with s3 alone.
  EXPECT_TRUE(engine->sessions(engineStart + 6s).empty());
  EXPECT_FALSE(fs::exists(states->file(Source::agents)));
  engine->agentsApply({spool("SessionStart", "s3", engineStart + 7s)});
  ASSERT_EQ(engine->sessions(engineStart + 8s).size(), 1u);
  EXPECT_EQ(engine->sessions(engineStart + 8s)[0].id, "claude:s3");
}

}  // namespace
}  // namespace vesk
