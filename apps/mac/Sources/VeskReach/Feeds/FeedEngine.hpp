// Turns the contents of one source into change batches for the service and remembers, per
// source, what the service was last told. Also owns the table of coding-agent sessions.
//
// Every operation blocks its caller until it is done and may be called from any thread but the
// main queue (the sink answers there). One internal lock guards the engine's own fields; it is
// never held across a store call, a send or a folder walk. Passes of one source never overlap: a
// pass asked for while its source is busy returns at once and is run afterwards, with its own
// arguments, by the caller of the running pass.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Agents/AgentSession.hpp"
#include "Agents/SessionTracker.hpp"
#include "Agents/SpoolReader.hpp"
#include "Clock.hpp"
#include "Feeds/FeedSink.hpp"
#include "Feeds/FeedState.hpp"
#include "Files/FileItemBuilder.hpp"
#include "Files/FolderPolicy.hpp"
#include "Notes/NotesStore.hpp"
#include "Protocol.hpp"
#include "Reminders/RemindersStore.hpp"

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
  Parts parts_;
  // The implementation adds its lock, busy/pending bookkeeping and the session tracker here.
};

}  // namespace vesk
