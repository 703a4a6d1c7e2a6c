/*
 * Exercises five housekeeping verbs against a fixture that is built afresh for each test. Many
 * tests run a verb straight from the registry, which bypasses the ask runner and its gate on a
 * verb's own source; others send an ask through AskRunner to see refusals and what reaches the
 * journal. An undo goes from the verb through the registry to the fixture's handler, which records
 * the action, and the journal entry is then marked as undone. Sources start switched off, so a
 * test must switch one on before it syncs or undoes anything there. Time comes from one virtual
 * clock that moves when a test advances it.
 */
#include "VeskReach/Verbs/Housekeeping.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <set>

#include "Platform/Defaults.hpp"
#include "VeskReach/Settings.hpp"
#include "TestSupport/TempHome.hpp"
#include "TestSupport/VerbErrors.hpp"
#include "VeskReach/Verbs/AskRunner.hpp"

namespace vesk {
namespace {

using namespace std::chrono_literals;
using testing::errorOf;

// Journal times and pause ends are offsets from this second, while the expected dates are written
// out as text, so changing it means changing those strings too.
const WallTime start = WallTime(std::chrono::seconds(1'772'355'907));  // 2026-03-01T09:05:07Z

// The five verbs over a real journal in a temp folder, a real registry whose one undo handler
// records what it is given, and the live source status over settings in memory.
class HousekeepingTest : public ::testing::Test {
 protected:
  // The members below are already built when this body runs, so the lambdas may capture this and
  // reach them later, when a verb is run.
  HousekeepingTest() {
    // The handler takes any kind of action, so one handler serves reminders, notes and files; with
    // true as its answer the tests then find the entry marked as undone.
    registry->addUndoer([this](const UndoAction& action) {
      std::lock_guard lock(mutex);
      undone.push_back(action);
      return true;
    });
    // The registry is handed to verbs that it will itself hold, so the undo verb must not own it
    // in return; TheRegistryIsNotKeptAliveByItsUndoVerb checks that.
    registry->registerVerbs(Housekeeping::verbs(
        DeviceInfo{"Ada's Mac", "macOS 14.5", "1.2.3"}, status, journal, registry,
        [this] {
          // The list is copied out while the lock is held, so the verb works on its own copy.
          std::lock_guard lock(mutex);
          return sessions;
        },
        [this](Source source) {
          std::lock_guard lock(mutex);
          synced.push_back(source);
        },
        clock));
  }

  // Runs the verb on the calling thread without the ask runner. Nothing checks the verb's own
  // source here: agents.list gives sessions this way even while agents are off. The name must be a
  // registered one, as the lookup is dereferenced unchecked.
  VerbOutput run(std::string_view verb, const JSONValue& args = JSONValue::object()) {
    return registry->verb(verb)->run(args);
  }
  // Gives the error that a direct run throws, so that a test can compare its reason and detail as
  // one value.
  VerbError failure(std::string_view verb, const JSONValue& args = JSONValue::object()) {
    return errorOf([&] { run(verb, args); });
  }
  // Through the ask runner, as the service's asks arrive.
  Done ask(AskRunner& runner, std::string id, std::string verb, JSONValue args = JSONValue::object()) {
    // Blocks until the answer is there, so a test can look at the journal and the recorded calls
    // right after it.
    return runner.handle(Ask{std::move(id), std::move(verb), std::move(args), std::nullopt}).get();
  }
  void switchOn(std::initializer_list<Source> sources) {
    // Sources that are not named keep their state, so two calls add up.
    for (Source source : sources) settings->setOn(source, true);
  }
  std::vector<UndoAction> undoneActions() {
    // Gives a copy, so that the caller compares it with the lock already released.
    std::lock_guard lock(mutex);
    return undone;
  }

  // Members are initialised in the order they are declared: status takes settings and clock, and
  // journal takes the path of dir. Moving one of them above what it uses would read a member that
  // is not built yet.
  testing::TempDir dir;
  std::shared_ptr<VirtualClock> clock = std::make_shared<VirtualClock>(start);
  // A new store in memory for each test means that no switch or pause carries over from another
  // test or from the real settings.
  std::shared_ptr<Settings> settings =
      std::make_shared<Settings>(std::make_shared<platform::MemoryDefaultsStore>());
  // Read by the predicate below without the mutex, which is why it may not change while a verb is
  // running.
  std::set<Source> refused;  // set before a verb runs
  // The predicate looks into refused when it is called, so a test can grant or refuse a source
  // after the fixture is built.
  std::shared_ptr<LiveSourceStatus> status = std::make_shared<LiveSourceStatus>(
      settings, [this](Source source) { return refused.contains(source); }, clock);
  // The Vesk folder is not made here; the journal makes it when it first writes.
  std::shared_ptr<Journal> journal = std::make_shared<Journal>(dir.path() / "Vesk" / "journal.jsonl");
  std::shared_ptr<VerbRegistry> registry = std::make_shared<VerbRegistry>();

  std::mutex mutex;  // guards the three below, reached from the worker pool
  std::vector<UndoAction> undone;
  // Tests fill this before they run agents.list, on the same thread, and so without the lock.
  std::vector<AgentSession> sessions;
  std::vector<Source> synced;
};

TEST_F(HousekeepingTest, FiveVerbsOnlyAgentsListGated) {
  // The two empty callbacks are enough because no verb is run here; the test reads their names and
  // sources.
  auto verbs = Housekeeping::verbs(DeviceInfo{}, status, journal, registry, {}, {}, clock);
  std::vector<std::pair<std::string, std::optional<Source>>> seen;
  for (const Verb& verb : verbs) seen.emplace_back(verb.name, verb.source);
  // Compared as an ordered list, so a new, renamed or moved verb fails here. Only agents.list
  // names a source; journal.undo and sync.full find theirs in the arguments and so must check it
  // themselves.
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, std::optional<Source>>>{
                      {"device.status", std::nullopt},
                      {"journal.undo", std::nullopt},
                      {"journal.since", std::nullopt},
                      {"agents.list", Source::agents},
                      {"sync.full", std::nullopt}}));
  // Quiet verbs are left out of what journal.since lists, and a run of these five must leave no
  // entry of its own.
  for (const Verb& verb : verbs) EXPECT_TRUE(quietVerbs.contains(verb.name)) << verb.name;
}

TEST_F(HousekeepingTest, TheRegistryIsNotKeptAliveByItsUndoVerb) {
  // The fixture holds the one owning pointer outside the verbs. If the undo verb kept a shared
  // pointer to the registry that holds it, the two would own each other and the count would not
  // reach zero after the reset.
  std::weak_ptr<VerbRegistry> weak = registry;
  registry.reset();
  EXPECT_TRUE(weak.expired());
}

// --- device.status ---

TEST_F(HousekeepingTest, DeviceStatusShowsEachSourceAndThePauseOnlyWhilePaused) {
  // Everything off: a refused source still shows off.
  refused = {Source::reminders};
  VerbOutput allOff = run("device.status");
  // The whole object is compared, so this also shows that paused_until is absent while nothing is
  // paused.
  EXPECT_EQ(allOff.result, JSONValue::object({{"name", "Ada's Mac"},
                                              {"os", "macOS 14.5"},
                                              {"app", "1.2.3"},
                                              {"sources", JSONValue::object({{"reminders", "off"},
                                                                             {"notes", "off"},
                                                                             {"files", "off"},
                                                                             {"agents", "off"}})}}));
  EXPECT_EQ(allOff.summary, "Status");
  EXPECT_FALSE(allOff.undo);

  // Reminders is still refused from above: the same refusal that showed as off now shows as
  // denied, because off is decided first. A pause leaves these states as they are, so files still
  // shows on.
  switchOn({Source::reminders, Source::files});
  settings->pause(90min, clock->wallNow());
  VerbOutput paused = run("device.status");
  EXPECT_EQ(*paused.result["sources"], JSONValue::object({{"reminders", "denied"},
                                                          {"notes", "off"},
                                                          {"files", "on"},
                                                          {"agents", "off"}}));
  // 09:05:07 plus 90 minutes is 10:35:07.
  EXPECT_EQ(*paused.result["paused_until"], JSONValue("2026-03-01T10:35:07Z"));

  clock->advance(90min);  // the pause is over: the key is gone, not null
  // The clock stands exactly at the pause's end, 10:35:07, so that instant already counts as not
  // paused. The lookup gives a null pointer for an absent key; a key holding JSON null would give
  // a pointer to a value and fail.
  EXPECT_EQ(run("device.status").result["paused_until"], nullptr);
}

TEST_F(HousekeepingTest, WhilePausedOnlyDeviceStatusRunsAndNothingIsJournaled) {
  // With these on, a refusal below can't be put down to a source that is off.
  switchOn({Source::agents, Source::files});
  // Gives journal.undo a real entry with an action to undo, so that the pause is the one thing in
  // its way.
  JournalEntry moved = journal->record("a0", "files.move", true, "Moved a.txt",
                                       UndoAction::filesMove("/w/b.txt", "/w/a.txt"), std::nullopt, start);
  settings->pause(1h, clock->wallNow());
  AskRunner runner(registry, status, journal, rememberedAsks, clock);

  Done statusAnswer = ask(runner, "s", "device.status");
  EXPECT_TRUE(statusAnswer.ok);
  // A pause of one hour from 09:05:07 ends at 10:05:07.
  EXPECT_EQ(*(*statusAnswer.result)["paused_until"], JSONValue("2026-03-01T10:05:07Z"));
  EXPECT_FALSE(statusAnswer.journal);

  // The arguments are valid ones that would succeed without the pause; a malformed one could hide
  // whether the pause was checked at all.
  const std::vector<std::pair<std::string, JSONValue>> others{
      {"journal.undo", JSONValue::object({{"id", moved.id}})},
      {"journal.since", JSONValue::object({{"at", "2026-01-01T00:00:00Z"}})},
      {"agents.list", JSONValue::object()},
      {"sync.full", JSONValue::object({{"source", "files"}})}};
  for (const auto& [verb, args] : others) {
    EXPECT_EQ(ask(runner, "p-" + verb, verb, args), Done("p-" + verb, Why::paused)) << verb;
  }
  EXPECT_TRUE(undoneActions().empty());
  // Equality with the entry as recorded shows both that no line was added for the refused asks and
  // that the move was not marked as undone.
  EXPECT_EQ(journal->entries(), std::vector<JournalEntry>{moved});
}

// --- journal.since ---

TEST_F(HousekeepingTest, JournalSinceListsLoudEntriesFromTheDateOn) {
  // One second before the date asked for below, so it must be missing from the list although its
  // verb is a loud one.
  journal->record("a1", "notes.create", true, "Created \u201cShopping\u201d",
                  UndoAction::notesDelete("n1"), std::nullopt, start - 1s);
  JournalEntry created = journal->record("a2", "notes.create", true, "Created \u201cPlan\u201d",
                                         UndoAction::notesDelete("n2"), std::nullopt, start);
  // This and the next entry are recorded directly, past the ask runner, to show that the listing
  // filters quiet verbs by name even when they are in the journal.
  journal->record("a3", "files.read", true, "Read a.txt", std::nullopt, std::nullopt, start + 1s);
  journal->record("a4", "device.status", true, "Status", std::nullopt, std::nullopt, start + 1s);
  // A run that failed is listed too; without an undo action it shows as not undoable.
  JournalEntry refusedRun = journal->record("a5", "files.move", false, "Did not run files.move (off)",
                                            std::nullopt, std::nullopt, start + 2s);
  JournalEntry moved = journal->record("a6", "files.move", true, "Moved a.txt",
                                       UndoAction::filesMove("/w/b.txt", "/w/a.txt"), std::nullopt, start + 3s);
  // The undo below changes files, and is refused while that source is off.
  switchOn({Source::files});
  run("journal.undo", JSONValue::object({{"id", moved.id}}));

  // The boundary entry is in, the one a second earlier is not; quiet verbs never show.
  VerbOutput listed = run("journal.since", JSONValue::object({{"at", "2026-03-01T09:05:07Z"}}));
  EXPECT_EQ(listed.summary, "Read the journal");
  // Three of the six entries remain, oldest first. The move still holds its action but shows
  // undoable as false, because it was undone just above.
  EXPECT_EQ(listed.result,
            JSONValue::object({{"entries", JSONValue::array({
                                               JSONValue::object({{"id", created.id},
                                                                  {"at", "2026-03-01T09:05:07Z"},
                                                                  {"verb", "notes.create"},
                                                                  {"summary", "Created \u201cPlan\u201d"},
                                                                  {"undoable", true}}),
                                               JSONValue::object({{"id", refusedRun.id},
                                                                  {"at", "2026-03-01T09:05:09Z"},
                                                                  {"verb", "files.move"},
                                                                  {"summary", "Did not run files.move (off)"},
                                                                  {"undoable", false}}),
                                               JSONValue::object({{"id", moved.id},
                                                                  {"at", "2026-03-01T09:05:10Z"},
                                                                  {"verb", "files.move"},
                                                                  {"summary", "Moved a.txt"},
                                                                  {"undoable", false}}),
                                           })}}));

  // Fractions of a second and offsets are read; a date after every entry gives none.
  EXPECT_EQ(run("journal.since", JSONValue::object({{"at", "2026-03-01T09:05:08.500Z"}}))
                .result["entries"]->asArray()->size(),
            2u);
  // 11:05:09+02:00 is 09:05:09Z, which takes in the refused run at exactly that second and the
  // move one second later. If the offset were ignored, 11:05:09 would lie after both and the list
  // would be empty.
  EXPECT_EQ(run("journal.since", JSONValue::object({{"at", "2026-03-01T11:05:09+02:00"}}))
                .result["entries"]->asArray()->size(),
            2u);
  // The entries key stays and holds an empty array, so a caller need not handle its absence.
  EXPECT_EQ(run("journal.since", JSONValue::object({{"at", "2030-01-01T00:00:00Z"}})).result,
            JSONValue::object({{"entries", JSONValue::array()}}));
}

TEST_F(HousekeepingTest, JournalSinceRefusesAnAtItCannotRead) {
  // The number is the fixture's own start time in seconds, and the array holds a readable date: a
  // right value in the wrong shape is still refused. A missing date is an error and does not mean
  // the whole journal.
  const std::vector<std::pair<const char*, JSONValue>> cases{
      {"number", JSONValue::object({{"at", 1772355907}})},
      {"missing", JSONValue::object()},
      {"null", JSONValue::object({{"at", nullptr}})},
      {"not a date", JSONValue::object({{"at", "yesterday"}})},
      {"date without time", JSONValue::object({{"at", "2026-03-01"}})},
      {"arguments not an object", JSONValue::array({"2026-03-01T09:05:07Z"})},
  };
  for (const auto& [name, args] : cases) {
    EXPECT_EQ(failure("journal.since", args), VerbError(Why::failed, "bad at")) << name;
  }
}

TEST_F(HousekeepingTest, JournalSinceGivesTheLastTwoHundredOldestFirst) {
  // Loud and quiet entries alternate, which makes 500 lines. The limit must apply after the quiet
  // ones are dropped: cutting to the last 200 lines first would leave 100 loud entries.
  for (int i = 0; i < 250; ++i) {
    journal->record("a" + std::to_string(i), "notes.create", true, "Created " + std::to_string(i),
                    std::nullopt, std::nullopt, start + std::chrono::seconds(i));
    journal->record("q" + std::to_string(i), "files.search", true, "Searched", std::nullopt, std::nullopt,
                    start + std::chrono::seconds(i));
  }
  // Kept in a variable because the reference below points into it; taken from the temporary
  // output, it would dangle.
  JSONValue result = run("journal.since", JSONValue::object({{"at", "2026-03-01T09:05:07Z"}})).result;
  const JSONArray& entries = *result["entries"]->asArray();
  // Stops the test on a wrong size, before front and back are used on what may be an empty array.
  ASSERT_EQ(entries.size(), 200u);
  // Entries 0 to 249 are 250 in number, so the last 200 begin at 50.
  EXPECT_EQ(*entries.front()["summary"], JSONValue("Created 50"));
  EXPECT_EQ(*entries.back()["summary"], JSONValue("Created 249"));
}

// --- journal.undo ---

TEST_F(HousekeepingTest, JournalUndoUndoesOnceThroughTheRegistry) {
  // Deleting a note is the action to run, so the notes source has to be on.
  switchOn({Source::notes});
  JournalEntry created = journal->record("a1", "notes.create", true, "Created \u201cPlan\u201d",
                                         UndoAction::notesDelete("n2"), std::nullopt, start);
  // Moves the clock away from the entry's own time, so that the undo time checked below can come
  // from nothing but the clock.
  clock->advance(5min);

  VerbOutput output = run("journal.undo", JSONValue::object({{"id", created.id}}));
  EXPECT_EQ(output.result, JSONValue::object({{"undone", true}}));
  EXPECT_EQ(output.summary, "Undid " + created.id);
  // An undo offers no undo of its own, so it can't be reversed by a further journal.undo.
  EXPECT_FALSE(output.undo);
  EXPECT_EQ(undoneActions(), std::vector<UndoAction>{UndoAction::notesDelete("n2")});
  // 09:05:07 plus five minutes, thus 09:10:07, read back from the journal.
  EXPECT_EQ(journal->entry(created.id)->undoneAt, start + 5min);

  EXPECT_EQ(failure("journal.undo", JSONValue::object({{"id", created.id}})),
            VerbError(Why::failed, "already undone"));
  // Still one action: the second attempt failed before it reached the handler.
  EXPECT_EQ(undoneActions().size(), 1u);
}

TEST_F(HousekeepingTest, JournalUndoFailures) {
  JournalEntry plain = journal->record("a1", "files.mkdir", true, "Made a folder", std::nullopt, std::nullopt, start);
  // An absent, an empty and a non-text id share one error, while a well-formed id without an entry
  // is not found. All sources are off here, yet the last case says there is nothing to undo:
  // without an action there is no source to check.
  const std::vector<std::pair<JSONValue, VerbError>> cases{
      {JSONValue::object(), VerbError(Why::failed, "missing id")},
      {JSONValue::object({{"id", ""}}), VerbError(Why::failed, "missing id")},
      {JSONValue::object({{"id", 7}}), VerbError(Why::failed, "missing id")},
      {JSONValue::object({{"id", "j_00000000"}}), VerbError(Why::notFound, "no such entry")},
      {JSONValue::object({{"id", plain.id}}), VerbError(Why::failed, "nothing to undo")},
  };
  for (const auto& [args, error] : cases) EXPECT_EQ(failure("journal.undo", args), error) << args.write();
  EXPECT_TRUE(undoneActions().empty());
}

// An undo changes the data of the action's source, so it is refused while that source is off or
// refused, exactly as that source's verbs are, and the entry stays undoable.
TEST_F(HousekeepingTest, JournalUndoIsRefusedWhileTheActionsSourceIsOffOrDenied) {
  // Pairs each action with the source whose data it changes; an action of a new kind needs a row
  // here.
  const std::vector<std::pair<UndoAction, Source>> actions{
      {UndoAction::remindersDelete("r1"), Source::reminders},
      {UndoAction::remindersRestore("r1", JSONValue::object({{"title", "Call Bo"}})), Source::reminders},
      {UndoAction::remindersComplete("r1", false), Source::reminders},
      {UndoAction::notesDelete("n1"), Source::notes},
      {UndoAction::notesSetBody("n1", "<div>Hi</div>"), Source::notes},
      {UndoAction::filesMove("/w/b.txt", "/w/a.txt"), Source::files},
      {UndoAction::filesUntrash("/t/a.txt", "/w/a.txt"), Source::files},
  };
  for (const auto& [action, source] : actions) {
    SCOPED_TRACE(action.toJSON().write());
    // The verb's name belongs to no source, so the source can be learned from the action alone.
    JournalEntry entry = journal->record(std::nullopt, "some.verb", true, "Changed", action, std::nullopt, start);
    // Every other source on: only the action's own source matters.
    for (Source other : allSources) settings->setOn(other, other != source);
    refused.clear();
    EXPECT_EQ(failure("journal.undo", JSONValue::object({{"id", entry.id}})), VerbError(Why::off));

    // On but refused gives denied; the step before, with the source off, gave off.
    settings->setOn(source, true);
    refused = {source};
    EXPECT_EQ(failure("journal.undo", JSONValue::object({{"id", entry.id}})), VerbError(Why::denied));
    // Checked after both refusals: the handler saw nothing and the entry has no mark, which is
    // what lets the same entry be undone a few lines below.
    EXPECT_TRUE(undoneActions().empty());
    EXPECT_TRUE(journal->entry(entry.id)->undoable());

    refused.clear();
    run("journal.undo", JSONValue::object({{"id", entry.id}}));
    EXPECT_EQ(undoneActions(), std::vector<UndoAction>{action});
    // Locked after undoneActions has returned, since that takes the same mutex and it is not
    // recursive. The list is emptied so that the next turn again expects exactly one action.
    std::lock_guard lock(mutex);
    undone.clear();
  }
}

// --- agents.list ---

TEST_F(HousekeepingTest, AgentsListGivesTheFirstHundredSessionsInOrder) {
  // Each session is one second newer than the one before, so a listing sorted newest first would
  // show in the checks below.
  for (int i = 0; i < 150; ++i) {
    sessions.push_back(AgentSession{"claude:s" + std::to_string(i), AgentKind::claude, "proj", AgentState::working,
                                    start + std::chrono::seconds(i), std::nullopt});
  }
  // Differs from the rest in agent, state and message, to show how those are written.
  sessions[0] = AgentSession{"codex:first", AgentKind::codex, "vesk", AgentState::waitingForYou, start,
                             "May I run make?"};
  // Agents are off at this point; the direct run still lists them, since that gate is the ask
  // runner's.
  VerbOutput output = run("agents.list");
  EXPECT_EQ(output.summary, "Listed coding agents");
  const JSONArray& listed = *output.result["sessions"]->asArray();
  ASSERT_EQ(listed.size(), 100u);
  EXPECT_EQ(listed[0], JSONValue::object({{"id", "codex:first"},
                                          {"agent", "codex"},
                                          {"project", "vesk"},
                                          {"state", "waiting_for_you"},
                                          {"at", "2026-03-01T09:05:07Z"},
                                          {"message", "May I run make?"}}));
  // Index 99 is 99 seconds after 09:05:07, thus 09:06:46. This session has no message, and the key
  // is left out rather than written as null.
  EXPECT_EQ(listed[99], JSONValue::object({{"id", "claude:s99"},
                                           {"agent", "claude"},
                                           {"project", "proj"},
                                           {"state", "working"},
                                           {"at", "2026-03-01T09:06:46Z"}}));
}

TEST_F(HousekeepingTest, AgentsListIsRefusedWhileAgentsAreOffOrDenied) {
  // Asked through the runner because a direct run would not check the source.
  AskRunner runner(registry, status, journal, rememberedAsks, clock);
  EXPECT_EQ(ask(runner, "1", "agents.list"), Done("1", Why::off));
  switchOn({Source::agents});
  refused = {Source::agents};
  EXPECT_EQ(ask(runner, "2", "agents.list"), Done("2", Why::denied));
  refused.clear();
  // With no sessions the answer is a success with an empty array.
  EXPECT_EQ(ask(runner, "3", "agents.list"), Done("3", JSONValue::object({{"sessions", JSONValue::array()}})));
  // Neither the two refusals nor the success left an entry.
  EXPECT_TRUE(journal->entries().empty());
}

// --- sync.full ---

TEST_F(HousekeepingTest, SyncFullResendsOnlyAnEnabledSource) {
  // Sets up three states: notes on, reminders on but refused, files off.
  switchOn({Source::notes, Source::reminders});
  refused = {Source::reminders};
  // No error means that the sync must succeed. Names are matched exactly, so "Notes" is as bad as
  // a source that does not exist, and a bare string is not taken for the argument object.
  const std::vector<std::pair<JSONValue, std::optional<VerbError>>> cases{
      {JSONValue::object({{"source", "notes"}}), std::nullopt},
      {JSONValue::object({{"source", "files"}}), VerbError(Why::off)},
      {JSONValue::object({{"source", "reminders"}}), VerbError(Why::denied)},
      {JSONValue::object({{"source", "Notes"}}), VerbError(Why::failed, "bad source")},
      {JSONValue::object({{"source", "calendar"}}), VerbError(Why::failed, "bad source")},
      {JSONValue::object({{"source", 1}}), VerbError(Why::failed, "bad source")},
      {JSONValue::object(), VerbError(Why::failed, "bad source")},
      {JSONValue("notes"), VerbError(Why::failed, "bad source")},
  };
  for (const auto& [args, error] : cases) {
    SCOPED_TRACE(args.write());
    if (error) {
      // These are direct runs, so off and denied come from the verb itself, which learns the
      // source from its arguments.
      EXPECT_EQ(failure("sync.full", args), *error);
    } else {
      VerbOutput output = run("sync.full", args);
      EXPECT_EQ(output.result, JSONValue::object());
      EXPECT_EQ(output.summary, "Sent a full copy of notes");
    }
  }
  // The callback was reached once in eight cases, so a refusal is decided before any copying
  // starts.
  EXPECT_EQ(synced, std::vector<Source>{Source::notes});
}

// --- through the ask runner ---

TEST_F(HousekeepingTest, NoRunOfTheFiveIsJournaledWhateverItsOutcome) {
  switchOn({Source::agents, Source::files});
  JournalEntry moved = journal->record("a0", "files.move", true, "Moved a.txt",
                                       UndoAction::filesMove("/w/b.txt", "/w/a.txt"), std::nullopt, start);
  AskRunner runner(registry, status, journal, rememberedAsks, clock);
  // The flag is the expected ok. Order matters: the second undo fails because the first one
  // worked. Syncing notes fails as that source is left off.
  const std::vector<std::tuple<std::string, JSONValue, bool>> asks{
      {"device.status", JSONValue::object(), true},
      {"journal.undo", JSONValue::object({{"id", moved.id}}), true},
      {"journal.undo", JSONValue::object({{"id", moved.id}}), false},  // already undone
      {"journal.undo", JSONValue::object(), false},
      {"journal.since", JSONValue::object({{"at", "2026-03-01T09:05:07Z"}}), true},
      {"journal.since", JSONValue::object({{"at", 0}}), false},
      {"agents.list", JSONValue::object(), true},
      {"sync.full", JSONValue::object({{"source", "files"}}), true},
      {"sync.full", JSONValue::object({{"source", "notes"}}), false},
      {"sync.full", JSONValue::object({{"source", "x"}}), false},
  };
  int n = 0;
  for (const auto& [verb, args, ok] : asks) {
    // The counter gives ids ask-0 to ask-9, so the repeated undo is an ask of its own.
    Done answer = ask(runner, "ask-" + std::to_string(n++), verb, args);
    EXPECT_EQ(answer.ok, ok) << verb << " " << args.write();
    EXPECT_FALSE(answer.journal) << verb;
  }
  std::vector<JournalEntry> entries = journal->entries();
  // The journal still holds just the seeded entry; the undo changed that entry's state and did not
  // add another.
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].id, moved.id);
  EXPECT_FALSE(entries[0].undoable());
}

}  // namespace
}  // namespace vesk
