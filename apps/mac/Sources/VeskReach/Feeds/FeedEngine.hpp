// Turns the contents of one source into change batches for the service and remembers, per
// source, what the service was last told. Also owns the table of coding-agent sessions.
//
// Every operation blocks its caller until it is done and may be called from any thread but the
// main queue (the sink answers there). One internal lock guards the engine's own fields; it is
// never held across a store call, a send or a folder walk. Passes of one source never overlap: a
// pass asked for while its source is busy returns at once and is run afterwards, with its own
// arguments, by the caller of the running pass.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "VeskReach/Agents/AgentSession.hpp"
#include "VeskReach/Agents/SessionTracker.hpp"
#include "VeskReach/Agents/SpoolReader.hpp"
#include "Platform/Clock.hpp"
#include "VeskReach/Feeds/FeedSink.hpp"
#include "VeskReach/Feeds/FeedState.hpp"
#include "VeskReach/Files/FileItemBuilder.hpp"
#include "VeskReach/Files/FolderPolicy.hpp"
#include "VeskReach/Notes/NotesStore.hpp"
#include "VeskReach/Protocol.hpp"
#include "VeskReach/Reminders/RemindersStore.hpp"

namespace vesk {

class FeedEngine final {
 public:
  struct Parts {
    std::shared_ptr<FeedStateStore> states;
    std::shared_ptr<FeedSink> sink;
    std::shared_ptr<RemindersStore> reminders;  // null: the reminders feed never runs
    std::shared_ptr<NotesStore> notes;          // null: the notes feed never runs
    std::function<FolderPolicy()> policy;       // asked once at the start of every files pass
    FileItemBuilder builder{};
    std::function<bool()> shareAgentMessages;   // asked once per agents pass
  };

  explicit FeedEngine(Parts parts);
  FeedEngine(const FeedEngine&) = delete;
  FeedEngine& operator=(const FeedEngine&) = delete;

  // Deletes the source's state; for agents also empties the session table.
  void clear(Source source);
  // Makes the source's next pass a full pass.
  void needsFull(Source source);

  void runReminders(bool full, WallTime now);
  void runNotes(bool full, WallTime now, Duration idsEvery);
  // A full files pass when `full` or when files were never fully sent; otherwise nothing.
  void runFiles(bool full, std::optional<uint64_t> eventId);
  // An incremental files pass over paths the file-system watcher reported.
  void filesChanged(std::vector<std::string> paths, std::optional<uint64_t> eventId);

  void agentsApply(const std::vector<SpoolEvent>& events);
  void runAgents(WallTime now);
  // The live sessions at `now`, newest first.
  std::vector<AgentSession> sessions(WallTime now) const;
  // The stored files cursor as a file-system event id; none when absent or not a number.
  std::optional<uint64_t> filesCursor() const;

  void setShareAgentMessages(std::function<bool()> share);

 private:
  // The arguments of a pass that reads its whole source (reminders, notes, agents, a full files
  // pass). Requests made while the source is busy merge into one: full if any asked for it, the
  // latest time, the highest event id.
  struct Run {
    bool full = false;
    WallTime now{};
    Duration idsEvery{};
    std::optional<uint64_t> eventId;
  };
  // Paths the file-system watcher reported; requests merge into the union and the highest id.
  struct Change {
    std::set<std::string> paths;
    std::optional<uint64_t> eventId;
  };
  // What a source still has to do: a run, then (files only) a change.
  struct Work {
    std::optional<Run> run;
    std::optional<Change> change;
    bool empty() const { return !run && !change; }
  };
  // Path -> stat key taken before the file's item was built.
  using StatKeys = std::unordered_map<std::string, std::string>;

  // Runs `work` unless the source is busy, in which case it is kept for the running pass's
  // caller, who runs it (and whatever else arrives meanwhile) before returning. Swallows failures.
  void guarded(Source source, Work work);
  void perform(Source source, const Work& work);
  // Runs one pass; a failure of the world leaves it for a later pass, a fault of the program is
  // recorded as such (faults::record).
  template <class Pass>
  void guarded(const char* what, Pass&& pass);

  void remindersPass(const Run& run);
  void notesPass(const Run& run);
  void filesPass(const Run& run);
  void agentsPass(const Run& run);
  void changePass(const Change& change);

  // Sends the items as one pass and, when all went out, hands the state to the store (it is left
  // moved from). Throws when the sink fails.
  void deliver(Source source, std::vector<ChangeItem> items, bool full, std::optional<std::string> cursor,
               FeedState& state, uint64_t generation, const StatKeys* statKeys = nullptr);

  // Sends one batch through the sink; throws std::runtime_error when it could not be sent.
  void sendOrThrow(const Changes& changes);
  // The source's generation, read before its state is loaded; clear and needsFull move it on.
  uint64_t generation(Source source);
  // Saves unless a clear or needsFull came since the pass read `generation`.
  void saveIfCurrent(Source source, FeedState state, uint64_t generation);

  Parts parts_;

  mutable std::mutex mutex_;  // guards busy_, pending_, tracker_ and parts_.shareAgentMessages
  std::array<bool, allSources.size()> busy_{};
  std::array<Work, allSources.size()> pending_{};
  SessionTracker tracker_;

  // Serialises a pass's final save against clear and needsFull, so that neither is undone by a
  // pass that loaded its state before them. Held only across a state-file call; mutex_ may be taken
  // inside it, never the other way round.
  std::mutex commitMutex_;
  std::array<uint64_t, allSources.size()> generations_{};  // guarded by commitMutex_
};

}  // namespace vesk
