// The agent's lasting record of what it did for the service: an append-only file of JSON lines,
// one per journaled run, plus a line for each undo. The file is the journal's whole state, so
// several journal objects on one path see the same entries.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <unordered_set>
#include <vector>

#include "Platform/Clock.hpp"
#include "VeskReach/Protocol.hpp"
#include "VeskReach/Verbs/UndoAction.hpp"
#include "VeskReach/Verbs/VerbRegistry.hpp"

namespace vesk {

// One journaled run.
struct JournalEntry {
  // An entry of a successful run, not undone, without a stored answer.
  JournalEntry(std::string id, WallTime at, std::optional<std::string> askId, std::string verb,
               std::string summary, std::optional<UndoAction> undo);

  std::string id;  // "j_" and 8 lowercase hex digits
  WallTime at;     // when the run was recorded
  std::optional<std::string> askId;
  std::string verb;
  bool ok = true;
  std::string summary;
  std::optional<UndoAction> undo;
  std::optional<WallTime> undoneAt;
  std::optional<Done> answer;  // as stored: a result over 64,000 bytes of JSON is cut

  // It has an undo action and has not been undone.
  bool undoable() const;
  JournalRef ref() const;

  bool operator==(const JournalEntry&) const = default;

  // Dates as whole-second UTC ISO 8601 text; absent members left out. fromJSON throws RecordError.
  JSONValue toJSON() const;
  static JournalEntry fromJSON(const JSONValue& json);
};

// The answer stored for an ask.
struct JournalAnswer {
  std::string askId;
  Done done;
  bool operator==(const JournalAnswer&) const = default;
};

class Journal final {
 public:
  // Gives a candidate entry id; tests replace it to force collisions.
  using IdSource = std::function<std::string()>;
  // "j_" and 8 random lowercase hex digits.
  static std::string randomEntryId();

  // ~/Library/Application Support/Vesk/journal.jsonl
  static std::filesystem::path defaultPath();

  // Keeps the location; touches no file.
  explicit Journal(std::filesystem::path path, IdSource makeId = randomEntryId);
  Journal(const Journal&) = delete;
  Journal& operator=(const Journal&) = delete;
  ~Journal();

  const std::filesystem::path& path() const { return path_; }

  // Appends an entry line and gives the entry, also when the line could not be written (the
  // folder is made with mode 0700 and the file with 0600 when missing). Its id never repeats an
  // id already in the file. A stored result over 64,000 bytes of JSON becomes {"truncated": true}.
  JournalEntry record(std::optional<std::string> askId, std::string verb, bool ok,
                      std::string summary, std::optional<UndoAction> undo,
                      std::optional<Done> answer, WallTime at);

  // Every readable entry in file order, with the undo marks applied; lines that cannot be read
  // are skipped, and a missing or unreadable file has no entries.
  std::vector<JournalEntry> entries() const;
  // The last entry with this id (the one an undo marks).
  std::optional<JournalEntry> entry(std::string_view id) const;
  // The entries recorded at or after `time`, in file order.
  std::vector<JournalEntry> since(WallTime time) const;
  // The (ask id, stored answer) pairs of the last `limit` entries that carry both, oldest first.
  std::vector<JournalAnswer> recentAnswers(size_t limit) const;

  // Undoes the entry through `executor` and marks it undone at `at`. Throws VerbError not_found
  // "no such entry", failed "nothing to undo" or failed "already undone", or the executor's own
  // error (the entry then stays undoable). Undos of one entry run one at a time: a second one
  // waits for the first and then sees its outcome. Blocks while the executor runs.
  void undo(std::string_view id, UndoExecutor& executor, WallTime at);

 private:
  // The whole file, read under the lock; empty when it is missing or cannot be read.
  std::string content() const;
  // All with `mutex_` held. learnIds opens the file and scans what was added since; false when
  // the file cannot be opened. appendLine follows a learnIds that succeeded.
  bool appendLine(const JSONValue& line);
  bool openFile(bool exists, ino_t inode, dev_t device);
  bool learnIds();
  std::string freshId();

  const std::filesystem::path path_;
  const IdSource makeId_;

  mutable std::mutex mutex_;  // guards the file and everything below
  // The file at the path, held open for appending; known by its inode, so a replaced file is
  // opened anew. `fileBytes_` is its size as last seen.
  int fd_ = -1;
  ino_t fdInode_ = 0;
  dev_t fdDevice_ = 0;
  uintmax_t fileBytes_ = 0;
  // Every entry id in the file (and a few more), as far as it has been scanned (always to the end
  // of a line).
  std::unordered_set<std::string> knownIds_;
  ino_t scannedInode_ = 0;
  dev_t scannedDevice_ = 0;
  uintmax_t scannedBytes_ = 0;
  // Entries whose undo is running.
  std::set<std::string, std::less<>> undoing_;
  std::condition_variable undoEnded_;
};

}  // namespace vesk
