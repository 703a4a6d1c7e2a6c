/*
 * Answers asks by running their verbs on the worker pool and remembering the answers by ask id.
 * handle() looks the id up in the ring and, when it is new, starts a Run, which checks the pause
 * and the verb's source, calls the verb and turns an exception into a refusal. Refusals and
 * successes go through refuse() and succeed(), which also write the journal. At construction the
 * ring is filled from that journal, so a repeated ask is recognised across restarts.
 */
#include "VeskReach/Verbs/AskRunner.hpp"

#include "VeskReach/Verbs/Journal.hpp"
#include "Base/Text.hpp"
#include "Platform/Faults.hpp"

namespace vesk {

const std::unordered_set<std::string_view> quietVerbs{
    "files.search", "files.read",     "files.send",  "agents.list",     "sync.full",
    "device.status", "journal.undo",  "journal.since", "browser.list",  "browser.look",
    "app.look",     "messages.search", "power.ask",  "browser.wait"};

// The full result still goes to the service and stays in the ring; a repeat of the ask after a
// restart gets the empty object from the journal.
const std::unordered_set<std::string_view> unkeptAnswers{"browser.act", "app.act", "browser.open",
                                                         "messages.send", "shell.run"};

namespace {

// Everything one run needs; no state of the runner.
struct Run {
  Ask ask;
  std::shared_ptr<VerbRegistry> registry;
  std::shared_ptr<SourceStatus> status;
  std::shared_ptr<Journal> journal;
  std::shared_ptr<Clock> clock;

  bool journaled() const { return journal && !quietVerbs.contains(ask.verb); }

  Done refuse(const VerbError& error) const {
    Done answer(ask.id, error.why(), error.detail());
    if (journaled()) {
      journal->record(ask.id, ask.verb, false,
                      "Did not run " + ask.verb + " (" + std::string(toWire(error.why())) + ")",
                      std::nullopt, answer, clock->wallNow());
    }
    return answer;
  }

  Done succeed(VerbOutput output) const {
    Done answer(ask.id, std::move(output.result));
    if (!journaled()) return answer;
    Done stored = unkeptAnswers.contains(ask.verb) ? Done(ask.id, JSONValue::object()) : answer;
    JournalEntry entry = journal->record(ask.id, ask.verb, true, std::move(output.summary),
                                         std::move(output.undo), std::move(stored),
                                         clock->wallNow());
    // The reference exists only once the entry is recorded, so the stored copy of the answer does
    // not carry it.
    answer.journal = entry.ref();
    return answer;
  }

  Done execute() const {
    auto verb = registry->verb(ask.verb);
    // Answered before the pause is checked and without a journal entry.
    if (!verb) return Done(ask.id, Why::unknownVerb);
    // Status stays available during a pause, so the service can still learn when it ends.
    if (status->isPaused(clock->wallNow()) && ask.verb != "device.status") {
      return refuse(VerbError(Why::paused));
    }
    // A verb without a source passes here; journal.undo and sync.full learn their source only
    // while running and check it themselves.
    if (verb->source) {
      switch (status->state(*verb->source)) {
        case SourceState::off: return refuse(VerbError(Why::off));
        case SourceState::denied: return refuse(VerbError(Why::denied));
        case SourceState::on: break;
      }
    }
    VerbOutput output;
    try {
      output = verb->run(ask.args);
    } catch (const VerbError& error) {
      // A VerbError brings its own why and detail; the handlers below answer with Why::failed.
      return refuse(error);
    } catch (const std::runtime_error& error) {
      // The world failed the verb (a file, the network, a database): the service hears why.
      return refuse(VerbError(Why::failed, text::graphemePrefix(error.what(), 200)));
    } catch (const std::exception& error) {
      // A fault of the verb itself; the ask is still answered, as a failure.
      faults::record("the verb " + ask.verb);
      return refuse(VerbError(Why::failed, text::graphemePrefix(error.what(), 200)));
    } catch (...) {  // not even an exception type: a fault as well, answered the same way
      faults::record("the verb " + ask.verb);
      return refuse(VerbError(Why::failed, "unknown error"));
    }
    try {
      // A trial write whose text is dropped: it must come before succeed(), which would journal
      // the run as a success.
      output.result.write();
    } catch (const JSONError&) {
      // A result that cannot be written (a number that is not finite) could never be sent.
      return refuse(VerbError(Why::failed, "result cannot be sent"));
    }
    return succeed(std::move(output));
  }
};

}  // namespace

AskRunner::AskRunner(std::shared_ptr<VerbRegistry> registry, std::shared_ptr<SourceStatus> status,
                     std::shared_ptr<Journal> journal, size_t capacity,
                     std::shared_ptr<Clock> clock)
    : registry_(std::move(registry)),
      status_(std::move(status)),
      journal_(std::move(journal)),
      capacity_(capacity),
      clock_(std::move(clock)) {
  if (!journal_) return;
  // The answers come oldest first, the order in which order_ must hold them for eviction.
  for (auto& remembered : journal_->recentAnswers(capacity_)) {
    // Has to precede the push below, which moves the ask id away.
    ring_.insert_or_assign(remembered.askId, makeReadyFuture(std::move(remembered.done)));
    order_.push_back(std::move(remembered.askId));
  }
}

Future<Done> AskRunner::handle(const Ask& ask) {
  // Held from the lookup to the insertion, so two asks with the same id cannot both start the
  // verb.
  std::lock_guard lock(mutex_);
  if (auto it = ring_.find(ask.id); it != ring_.end()) return it->second;
  // The run takes shared pointers and a copy of the ask, not `this`, so it can finish after the
  // runner is gone.
  Future<Done> done = async(WorkerPool::verbs(), [run = Run{ask, registry_, status_, journal_, clock_}] {
    return run.execute();
  });
  ring_.insert_or_assign(ask.id, done);
  order_.push_back(ask.id);
  // With a capacity of 2, asks a, b and c leave b and c; a repeat of a then runs its verb again.
  // Evicting an id does not stop a run in progress, whose future its callers still hold.
  while (order_.size() > capacity_) {
    ring_.erase(order_.front());
    order_.pop_front();
  }
  return done;
}

}  // namespace vesk
