/*
 * Builds the verbs through which the service asks about the agent itself, each a name, an optional
 * source and a function returning a result and a summary. The ask runner checks the source of a
 * verb that declares one. journal.undo and sync.full find out their source only from the entry or
 * the arguments, so they declare none and call requireOn() themselves. Failures leave as
 * VerbError, which the runner turns into the answer. For an undo, control passes from the journal
 * through SourceGatedUndo to the registry, which performs the action.
 */
#include "VeskReach/Verbs/Housekeeping.hpp"

#include <algorithm>
#include <span>
#include <variant>

#include "VeskReach/Verbs/AskRunner.hpp"

namespace vesk::Housekeeping {

namespace {

// The most entries journal.since gives, the newest kept.
constexpr size_t maxListedEntries = 200;
// The most sessions agents.list gives, the first kept.
constexpr size_t maxListedSessions = 100;

// The source whose data each kind of undo changes.
constexpr Source ownerOf(const UndoAction::RemindersDelete&) { return Source::reminders; }
constexpr Source ownerOf(const UndoAction::RemindersRestore&) { return Source::reminders; }
constexpr Source ownerOf(const UndoAction::RemindersComplete&) { return Source::reminders; }
constexpr Source ownerOf(const UndoAction::NotesDelete&) { return Source::notes; }
constexpr Source ownerOf(const UndoAction::NotesSetBody&) { return Source::notes; }
constexpr Source ownerOf(const UndoAction::FilesMove&) { return Source::files; }
constexpr Source ownerOf(const UndoAction::FilesUntrash&) { return Source::files; }

Source sourceOf(const UndoAction& action) {
  // The overload is picked at compile time for each kind of action, so a new kind without an
  // ownerOf does not compile until its source is decided.
  return std::visit([](const auto& fields) { return ownerOf(fields); }, action.value());
}

// Fails with off or denied, as the ask runner does, unless the source is on.
void requireOn(const SourceStatus& status, Source source) {
  switch (status.state(source)) {
    case SourceState::off: throw VerbError(Why::off);
    case SourceState::denied: throw VerbError(Why::denied);
    case SourceState::on: break;
  }
}

// Refuses, as the ask runner refuses that source's verbs, an undo that would touch a source the
// user switched off or the operating system refused; passes every other undo on.
class SourceGatedUndo final : public UndoExecutor {
 public:
  // Keeps references only, so both objects must outlive it; journalUndo makes one on the stack for
  // a single undo.
  SourceGatedUndo(UndoExecutor& inner, const SourceStatus& status) : inner_(inner), status_(status) {}

  void perform(const UndoAction& action) override {
    // Checked before anything is touched. A throw here also keeps Journal::undo from appending its
    // undone line, so the entry can still be undone once the source is on again.
    requireOn(status_, sourceOf(action));
    inner_.perform(action);
  }

 private:
  UndoExecutor& inner_;
  const SourceStatus& status_;
};

Verb deviceStatus(DeviceInfo info, std::shared_ptr<SourceStatus> status) {
  // The device info is fixed when the verb is made, while the source states and the pause are read
  // anew at each run.
  return Verb{"device.status", std::nullopt, [info = std::move(info), status](const JSONValue&) {
                JSONObject sources;
                for (const auto& [source, state] : status->states()) {
                  sources.set(std::string(toWire(source)), toWire(state));
                }
                JSONObject result;
                result.set("name", info.name);
                result.set("os", info.os);
                result.set("app", info.app);
                result.set("sources", std::move(sources));
                // The member is left out when no pause is given.
                if (auto until = status->pausedUntil()) result.set("paused_until", Wire::iso(*until));
                return VerbOutput{std::move(result), "Status"};
              }};
}

// Holds the registry weakly: the registry keeps this verb, and must not be kept alive by it.
Verb journalUndo(std::shared_ptr<SourceStatus> status, std::shared_ptr<Journal> journal,
                 std::weak_ptr<VerbRegistry> registry, std::shared_ptr<Clock> clock) {
  return Verb{"journal.undo", std::nullopt, [=](const JSONValue& args) {
                std::string id = require(args, "id");
                // The locked pointer keeps the registry alive until the undo has ended; a registry
                // already gone is answered as a failure.
                auto undoers = registry.lock();
                if (!undoers) throw VerbError(Why::failed, "no way to undo that");
                SourceGatedUndo executor(*undoers, *status);
                // Throws a VerbError when the id is unknown, the entry has nothing to undo or it
                // was undone before, so the success below is reached only after the action was
                // performed.
                journal->undo(id, executor, clock->wallNow());
                return VerbOutput{JSONValue::object({{"undone", true}}), "Undid " + id};
              }};
}

Verb journalSince(std::shared_ptr<Journal> journal) {
  return Verb{"journal.since", std::nullopt, [journal](const JSONValue& args) {
                const std::string* text = args.stringAt("at");
                std::optional<WallTime> from = text ? Wire::date(*text) : std::nullopt;
                // A missing time and one that does not parse get the same answer.
                if (!from) throw VerbError(Why::failed, "bad at");

                std::vector<JournalEntry> entries = journal->since(*from);
                // Dropped before the limit is applied, so that quiet entries take no places among
                // the 200.
                std::erase_if(entries, [](const JournalEntry& entry) {
                  return quietVerbs.contains(entry.verb);
                });
                JSONArray listed;
                // Of 250 entries, those at index 50 to 249 are listed, still in file order; of 3,
                // all 3. The min is needed because asking a span for more elements than it has is
                // undefined behaviour.
                for (const JournalEntry& entry :
                     std::span(entries).last(std::min(entries.size(), maxListedEntries))) {
                  listed.push_back(JSONValue::object({{"id", entry.id},
                                                      {"at", Wire::iso(entry.at)},
                                                      {"verb", entry.verb},
                                                      {"summary", entry.summary},
                                                      {"undoable", entry.undoable()}}));
                }
                return VerbOutput{JSONValue::object({{"entries", std::move(listed)}}), "Read the journal"};
              }};
}

Verb agentsList(AgentsList agents) {
  // Declaring the source leaves the switch and permission check to the ask runner, before this
  // function is called.
  return Verb{"agents.list", Source::agents, [agents = std::move(agents)](const JSONValue&) {
                std::vector<AgentSession> sessions = agents();
                JSONArray listed;
                // Of 130 sessions the first 100 are listed, in the order the callback gave them;
                // the min keeps the count within the span, as in journal.since.
                for (const AgentSession& session :
                     std::span(sessions).first(std::min(sessions.size(), maxListedSessions))) {
                  JSONObject item;
                  item.set("id", session.id);
                  item.set("agent", toWire(session.agent));
                  item.set("project", session.project);
                  item.set("state", toWire(session.state));
                  item.set("at", Wire::iso(session.at));
                  // Present only for a session that carries a message.
                  if (session.message) item.set("message", *session.message);
                  listed.push_back(std::move(item));
                }
                return VerbOutput{JSONValue::object({{"sessions", std::move(listed)}}),
                                  "Listed coding agents"};
              }};
}

Verb syncFullVerb(std::shared_ptr<SourceStatus> status, SyncFull syncFull) {
  return Verb{"sync.full", std::nullopt, [status, syncFull = std::move(syncFull)](const JSONValue& args) {
                const std::string* text = args.stringAt("source");
                std::optional<Source> source = text ? fromWire<Source>(*text) : std::nullopt;
                // Covers both a missing name and one that is no known source.
                if (!source) throw VerbError(Why::failed, "bad source");
                // Must come before the sync, or data of a source that is switched off would be
                // sent.
                requireOn(*status, *source);
                // Blocks this worker thread until the callback returns; an exception from it goes
                // to the ask runner, which answers with a failure.
                syncFull(*source);
                return VerbOutput{JSONValue::object(),
                                  "Sent a full copy of " + std::string(toWire(*source))};
              }};
}

}  // namespace

std::vector<Verb> verbs(DeviceInfo info, std::shared_ptr<SourceStatus> status, std::shared_ptr<Journal> journal,
                        std::shared_ptr<VerbRegistry> registry, AgentsList agents, SyncFull syncFull,
                        std::shared_ptr<Clock> clock) {
  std::vector<Verb> verbs;
  // `status` and `journal` are copied for the earlier verbs and moved only into the last one that
  // takes them; an earlier move would leave a later verb with a null pointer.
  verbs.push_back(deviceStatus(std::move(info), status));
  // The shared pointer becomes a weak one in this call, so the finished verb does not own the
  // registry it is added to.
  verbs.push_back(journalUndo(status, journal, std::move(registry), std::move(clock)));
  verbs.push_back(journalSince(std::move(journal)));
  verbs.push_back(agentsList(std::move(agents)));
  verbs.push_back(syncFullVerb(std::move(status), std::move(syncFull)));
  return verbs;
}

}  // namespace vesk::Housekeeping
