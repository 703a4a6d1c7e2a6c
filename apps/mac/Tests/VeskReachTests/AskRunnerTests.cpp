#include "VeskReach/Verbs/AskRunner.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <limits>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "Platform/Faults.hpp"
#include "VeskReach/Verbs/Journal.hpp"
#include "TestSupport/Eventually.hpp"
#include "TestSupport/TempHome.hpp"
#include "TestSupport/TestTimes.hpp"

namespace vesk {
namespace {

using namespace std::chrono_literals;

// A door that verbs wait at until the test opens it.
class Gate {
 public:
  void open() {
    {
      std::lock_guard lock(mutex_);
      open_ = true;
    }
    changed_.notify_all();
  }
  void wait() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
};

// Counts arrivals; waiters block until a given number have arrived (or a generous limit passed).
class Counter {
 public:
  int arrive() {
    std::lock_guard lock(mutex_);
    changed_.notify_all();
    return ++count_;
  }
  bool waitFor(int n, std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return count_ >= n; });
  }
  int count() {
    std::lock_guard lock(mutex_);
    return count_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int count_ = 0;
};

class FakeStatus final : public SourceStatus {
 public:
  SourceState state(Source source) const override {
    auto it = states.find(source);
    return it == states.end() ? SourceState::on : it->second;
  }
  std::optional<WallTime> pausedUntil() const override { return until; }

  std::map<Source, SourceState> states;
  std::optional<WallTime> until;
};

using testing::t0;

std::shared_ptr<VirtualClock> clockAtNow() { return std::make_shared<VirtualClock>(t0); }

Ask ask(std::string id, std::string verb, JSONValue args = JSONValue::object()) {
  return Ask{std::move(id), std::move(verb), std::move(args), std::nullopt};
}

// --- The outcome of one run ---

struct ExpectedEntry {
  bool ok;
  std::string summary;
  std::optional<UndoAction> undo;
  Done stored;
};

struct OutcomeCase {
  const char* name;
  std::string verb;
  bool registered;
  std::optional<Source> source;
  bool paused;
  SourceState sourceState;
  VerbFunction run;
  bool runs;                            // whether the verb is called
  Done answer;                          // without its journal reference
  std::optional<bool> refUndoable;      // the answer's journal reference, when it has one
  std::optional<ExpectedEntry> entry;   // the journal's one entry, when one is written
};

VerbFunction returns(JSONValue result, std::optional<UndoAction> undo = std::nullopt) {
  return [=](const JSONValue&) { return VerbOutput{result, "Did the thing", undo}; };
}

VerbFunction throws(VerbError error) {
  return [=](const JSONValue&) -> VerbOutput { throw error; };
}

VerbFunction throwsText(std::string text) {
  return [=](const JSONValue&) -> VerbOutput { throw std::runtime_error(text); };
}

std::string repeated(std::string_view piece, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += piece;
  return s;
}

TEST(AskRunnerTest, OutcomeOfOneRun) {
  const auto removeIt = UndoAction::remindersDelete("r1");
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const OutcomeCase cases[] = {
      {"unknown verb, also while paused", "notes.nope", false, std::nullopt, true, SourceState::on,
       nullptr, false, Done("a", Why::unknownVerb), std::nullopt, std::nullopt},
      {"paused refuses and journals", "notes.create", true, Source::notes, true, SourceState::on,
       returns(1), false, Done("a", Why::paused), std::nullopt,
       ExpectedEntry{false, "Did not run notes.create (paused)", std::nullopt, Done("a", Why::paused)}},
      {"paused still runs device.status", "device.status", true, std::nullopt, true,
       SourceState::on, returns(JSONValue::object({{"paused", true}})), true,
       Done("a", JSONValue::object({{"paused", true}})), std::nullopt, std::nullopt},
      {"paused quiet verb is not journaled", "files.read", true, Source::files, true,
       SourceState::on, returns(1), false, Done("a", Why::paused), std::nullopt, std::nullopt},
      {"source off", "reminders.add", true, Source::reminders, false, SourceState::off, returns(1),
       false, Done("a", Why::off), std::nullopt,
       ExpectedEntry{false, "Did not run reminders.add (off)", std::nullopt, Done("a", Why::off)}},
      {"source refused by the system", "reminders.add", true, Source::reminders, false,
       SourceState::denied, returns(1), false, Done("a", Why::denied), std::nullopt,
       ExpectedEntry{false, "Did not run reminders.add (denied)", std::nullopt,
                     Done("a", Why::denied)}},
      {"a verb without source is not gated", "notes.list", true, std::nullopt, false,
       SourceState::off, returns(1), true, Done("a", 1), false,
       ExpectedEntry{true, "Did the thing", std::nullopt, Done("a", 1)}},
      {"verb error passes unchanged", "notes.append", true, Source::notes, false, SourceState::on,
       throws(VerbError(Why::notFound, "no such note")), true,
       Done("a", Why::notFound, "no such note"), std::nullopt,
       ExpectedEntry{false, "Did not run notes.append (not_found)", std::nullopt,
                     Done("a", Why::notFound, "no such note")}},
      {"other error is failed, cut to 200 characters", "notes.append", true, Source::notes, false,
       SourceState::on, throwsText(repeated("\xC3\xA9", 250)), true,
       Done("a", Why::failed, repeated("\xC3\xA9", 200)), std::nullopt,
       ExpectedEntry{false, "Did not run notes.append (failed)", std::nullopt,
                     Done("a", Why::failed, repeated("\xC3\xA9", 200))}},
      {"quiet verb error is not journaled", "files.search", true, Source::files, false,
       SourceState::on, throws(VerbError(Why::denied, "outside the folders you chose")), true,
       Done("a", Why::denied, "outside the folders you chose"), std::nullopt, std::nullopt},
      {"success with undo", "reminders.add", true, Source::reminders, false, SourceState::on,
       returns(JSONValue::object({{"id", "r1"}}), removeIt), true,
       Done("a", JSONValue::object({{"id", "r1"}})), true,
       ExpectedEntry{true, "Did the thing", removeIt, Done("a", JSONValue::object({{"id", "r1"}}))}},
      {"unkept answer stores the empty object", "shell.run", true, std::nullopt, false,
       SourceState::on, returns(JSONValue::object({{"out", "/tmp/x"}})), true,
       Done("a", JSONValue::object({{"out", "/tmp/x"}})), false,
       ExpectedEntry{true, "Did the thing", std::nullopt, Done("a", JSONValue::object())}},
      {"quiet success has no journal reference", "files.search", true, Source::files, false,
       SourceState::on, returns(JSONValue::array()), true, Done("a", JSONValue::array()),
       std::nullopt, std::nullopt},
      {"result that cannot be sent becomes failed", "notes.create", true, Source::notes, false,
       SourceState::on, returns(JSONValue::object({{"n", nan}})), true,
       Done("a", Why::failed, "result cannot be sent"), std::nullopt,
       ExpectedEntry{false, "Did not run notes.create (failed)", std::nullopt,
                     Done("a", Why::failed, "result cannot be sent")}},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    auto journal = std::make_shared<Journal>(dir.path() / "journal.jsonl");
    auto registry = std::make_shared<VerbRegistry>();
    std::atomic<int> calls{0};
    if (c.registered) {
      registry->registerVerbs({Verb{c.verb, c.source, [&](const JSONValue& args) {
                                      ++calls;
                                      return c.run(args);
                                    }}});
    }
    auto status = std::make_shared<FakeStatus>();
    if (c.paused) status->until = t0 + 1h;
    if (c.source) status->states[*c.source] = c.sourceState;
    AskRunner runner(registry, status, journal, 500, clockAtNow());

    Done answer = runner.handle(ask("a", c.verb)).get();

    EXPECT_EQ(calls.load(), c.runs ? 1 : 0);
    std::optional<JournalRef> ref = answer.journal;
    answer.journal.reset();
    EXPECT_EQ(answer, c.answer);
    auto entries = journal->entries();
    ASSERT_EQ(entries.size(), c.entry ? 1u : 0u);
    if (c.entry) {
      const JournalEntry& e = entries[0];
      EXPECT_EQ(e.askId, "a");
      EXPECT_EQ(e.verb, c.verb);
      EXPECT_EQ(e.ok, c.entry->ok);
      EXPECT_EQ(e.summary, c.entry->summary);
      EXPECT_EQ(e.undo, c.entry->undo);
      EXPECT_EQ(e.answer, c.entry->stored);
      EXPECT_EQ(e.at, t0);
    }
    ASSERT_EQ(ref.has_value(), c.refUndoable.has_value());
    if (ref) {
      EXPECT_EQ(ref->undoable, *c.refUndoable);
      EXPECT_EQ(ref->summary, "Did the thing");
      EXPECT_EQ(ref->id, entries.at(0).id);
    }
  }
}

TEST(AskRunnerTest, WithoutJournalAnswersCarryNoReference) {
  auto registry = std::make_shared<VerbRegistry>();
  registry->registerVerbs(
      {Verb{"reminders.add", Source::reminders, returns(1, UndoAction::remindersDelete("r"))}});
  AskRunner runner(registry, std::make_shared<FakeStatus>(), nullptr, 500, clockAtNow());
  EXPECT_EQ(runner.handle(ask("a", "reminders.add")).get(), Done("a", 1));
}

TEST(AskRunnerTest, AFaultOfTheVerbItselfIsAnsweredAsFailedAndRecorded) {
  auto registry = std::make_shared<VerbRegistry>();
  registry->registerVerbs({Verb{"notes.list", std::nullopt,
                                [](const JSONValue&) -> VerbOutput { throw std::out_of_range("index 3 of 2"); }}});
  AskRunner runner(registry, std::make_shared<FakeStatus>(), nullptr, 500, clockAtNow());
  EXPECT_EQ(runner.handle(ask("a", "notes.list")).get(), Done("a", Why::failed, "index 3 of 2"));
  EXPECT_EQ(faults::take(), std::vector<std::string>{"the verb notes.list: index 3 of 2"});
}

// --- Concurrency: asks run side by side; a repeated id joins the first run ---

TEST(AskRunnerTest, RepeatedIdJoinsTheRunningVerb) {
  testing::TempDir dir;
  auto journal = std::make_shared<Journal>(dir.path() / "journal.jsonl");
  auto registry = std::make_shared<VerbRegistry>();
  Gate gate;
  Counter started;
  registry->registerVerbs({Verb{"notes.create", std::nullopt, [&](const JSONValue&) {
                                  started.arrive();
                                  gate.wait();
                                  return VerbOutput{JSONValue::object({{"id", "n1"}}), "Made a note",
                                                    UndoAction::notesDelete("n1")};
                                }}});
  AskRunner runner(registry, std::make_shared<FakeStatus>(), journal, 500, clockAtNow());

  Future<Done> first = runner.handle(ask("a", "notes.create"));
  ASSERT_TRUE(started.waitFor(1));
  Future<Done> second = runner.handle(ask("a", "notes.create"));
  EXPECT_FALSE(second.isReady());
  gate.open();

  Done answer = first.get();
  EXPECT_EQ(second.get(), answer);
  EXPECT_TRUE(answer.journal && answer.journal->undoable);
  EXPECT_EQ(started.count(), 1);
  EXPECT_EQ(journal->entries().size(), 1u);
}

TEST(AskRunnerTest, AsksRunSideBySide) {
  constexpr int n = 6;
  auto registry = std::make_shared<VerbRegistry>();
  Counter started;
  // Each run waits until every run has started: only runs that overlap can all finish.
  registry->registerVerbs({Verb{"sync.full", std::nullopt, [&](const JSONValue&) {
                                  started.arrive();
                                  return VerbOutput{started.waitFor(n), "Synced"};
                                }}});
  AskRunner runner(registry, std::make_shared<FakeStatus>(), nullptr, 500, clockAtNow());
  std::vector<Future<Done>> answers;
  for (int i = 0; i < n; ++i) answers.push_back(runner.handle(ask("a" + std::to_string(i), "sync.full")));
  for (int i = 0; i < n; ++i) EXPECT_EQ(answers[i].get(), Done("a" + std::to_string(i), true));
}

// However many verbs wait (on a person, a page, a command), another ask is answered at once,
// and the shared pool's work (source switches, undo, disconnect) still runs.
TEST(AskRunnerTest, SlowVerbsHoldBackNoOtherAsk) {
  constexpr int slow = 200;
  auto registry = std::make_shared<VerbRegistry>();
  Gate gate;
  Counter waiting;
  registry->registerVerbs({Verb{"sync.full", std::nullopt,
                                [&](const JSONValue&) {
                                  waiting.arrive();
                                  gate.wait();
                                  return VerbOutput{JSONValue::object(), "Waited"};
                                }},
                           Verb{"device.status", std::nullopt, returns(JSONValue("fast"))}});
  AskRunner runner(registry, std::make_shared<FakeStatus>(), nullptr, 500, clockAtNow());
  std::vector<Future<Done>> answers;
  for (int i = 0; i < slow; ++i) answers.push_back(runner.handle(ask("s" + std::to_string(i), "sync.full")));
  EXPECT_TRUE(waiting.waitFor(slow));

  auto fast = runner.handle(ask("f", "device.status"));
  auto shared = async(WorkerPool::shared(), [] { return 1; });
  const bool answeredAtOnce = testing::eventually([&] { return fast.isReady() && shared.isReady(); }, 5s);
  gate.open();
  ASSERT_TRUE(answeredAtOnce);
  EXPECT_EQ(fast.get(), Done("f", JSONValue("fast")));
  for (int i = 0; i < slow; ++i) EXPECT_EQ(answers[i].get(), Done("s" + std::to_string(i), JSONValue::object()));
}

// --- Memory of ask ids ---

struct CountingVerb {
  std::shared_ptr<VerbRegistry> registry = std::make_shared<VerbRegistry>();
  std::shared_ptr<std::atomic<int>> runs = std::make_shared<std::atomic<int>>(0);

  explicit CountingVerb(std::string name) {
    registry->registerVerbs({Verb{std::move(name), std::nullopt, [runs = runs](const JSONValue& args) {
                                    int n = ++*runs;
                                    return VerbOutput{JSONValue::object({{"run", n}, {"args", args}}),
                                                      "Counted"};
                                  }}});
  }
};

// Which run of the counting verb gave this answer.
int64_t runOf(const Done& done) { return done.result.value()["run"]->asInt().value(); }

TEST(AskRunnerTest, ForgetsTheOldestIdsPastCapacity) {
  CountingVerb verb("notes.create");
  AskRunner runner(verb.registry, std::make_shared<FakeStatus>(), nullptr, 2, clockAtNow());
  for (const char* id : {"a", "b", "c"}) runner.handle(ask(id, "notes.create")).get();
  EXPECT_EQ(runOf(runner.handle(ask("c", "notes.create")).get()), 3);
  EXPECT_EQ(*verb.runs, 3);
  // "a" was pushed out by "c" and runs again; a repeat never renews an id's place.
  EXPECT_EQ(runOf(runner.handle(ask("a", "notes.create")).get()), 4);
  EXPECT_EQ(runOf(runner.handle(ask("b", "notes.create")).get()), 5);
}

TEST(AskRunnerTest, CapacityZeroRunsEveryRepeat) {
  auto registry = std::make_shared<VerbRegistry>();
  Gate gate;
  Counter started;
  registry->registerVerbs({Verb{"notes.create", std::nullopt, [&](const JSONValue&) {
                                  started.arrive();
                                  gate.wait();
                                  return VerbOutput{1, "Made"};
                                }}});
  AskRunner runner(registry, std::make_shared<FakeStatus>(), nullptr, 0, clockAtNow());
  Future<Done> first = runner.handle(ask("a", "notes.create"));
  Future<Done> second = runner.handle(ask("a", "notes.create"));
  EXPECT_TRUE(started.waitFor(2));
  gate.open();
  first.get();
  second.get();
}

// --- A restart reloads the journaled answers ---

TEST(AskRunnerTest, RestartAnswersJournaledAsksFromTheJournal) {
  testing::TempDir dir;
  const auto path = dir.path() / "Vesk" / "journal.jsonl";
  auto status = std::make_shared<FakeStatus>();
  const JSONValue big(std::string(70'000, 'x'));

  auto makeRegistry = [&](std::atomic<int>& runs) {
    auto registry = std::make_shared<VerbRegistry>();
    auto counted = [&runs](JSONValue result) {
      return [&runs, result](const JSONValue&) {
        ++runs;
        return VerbOutput{result, "Ran"};
      };
    };
    registry->registerVerbs({
        Verb{"notes.create", std::nullopt, counted(JSONValue::object({{"id", "n1"}}))},
        Verb{"browser.act", std::nullopt, counted(JSONValue::object({{"look", "page"}}))},
        Verb{"notes.big", std::nullopt, counted(big)},
        Verb{"files.read", std::nullopt, counted(JSONValue::object({{"text", "hi"}}))},
        Verb{"notes.fail", std::nullopt, [&runs](const JSONValue&) -> VerbOutput {
               ++runs;
               throw VerbError(Why::locked);
             }},
    });
    return registry;
  };

  std::atomic<int> firstRuns{0};
  {
    AskRunner runner(makeRegistry(firstRuns), status, std::make_shared<Journal>(path), 500,
                     clockAtNow());
    for (auto [id, verb] : {std::pair{"1", "notes.create"}, {"2", "browser.act"}, {"3", "notes.big"},
                            {"4", "files.read"}, {"5", "notes.fail"}, {"6", "notes.nope"}}) {
      runner.handle(ask(id, verb)).get();
    }
  }
  EXPECT_EQ(firstRuns, 5);

  std::atomic<int> secondRuns{0};
  AskRunner restarted(makeRegistry(secondRuns), status, std::make_shared<Journal>(path), 500,
                      clockAtNow());
  EXPECT_EQ(restarted.handle(ask("1", "notes.create")).get(),
            Done("1", JSONValue::object({{"id", "n1"}})));
  EXPECT_EQ(restarted.handle(ask("2", "browser.act")).get(), Done("2", JSONValue::object()));
  EXPECT_EQ(restarted.handle(ask("3", "notes.big")).get(),
            Done("3", JSONValue::object({{"truncated", true}})));
  EXPECT_EQ(restarted.handle(ask("5", "notes.fail")).get(), Done("5", Why::locked));
  EXPECT_EQ(secondRuns, 0);
  // Quiet verbs and unknown names were never journaled, so they are forgotten.
  EXPECT_EQ(restarted.handle(ask("4", "files.read")).get(),
            Done("4", JSONValue::object({{"text", "hi"}})));
  EXPECT_EQ(secondRuns, 1);
}

}  // namespace
}  // namespace vesk
