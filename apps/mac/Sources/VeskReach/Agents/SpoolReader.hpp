// Tails the agents spool file that the hook program appends to: hands back the events of the
// complete lines added since the last read, and shrinks the file when it has grown too large.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "VeskReach/Agents/AgentSession.hpp"
#include "Platform/Clock.hpp"

namespace vesk {

// One spool line: a hook event of one coding-agent session.
struct SpoolEvent {
  AgentKind agent = AgentKind::claude;
  WallTime at;
  std::string event;    // the hook event name as the agent wrote it; may be empty
  std::string session;  // the agent's session id; never empty
  std::optional<std::string> cwd;
  std::optional<std::string> message;
  std::optional<std::string> status;

  bool operator==(const SpoolEvent&) const = default;
};

class SpoolReader {
 public:
  // Vesk/agents.spool under the user's Application Support folder, where the hook program writes.
  static std::filesystem::path defaultPath();

  explicit SpoolReader(std::filesystem::path path);
  SpoolReader(const SpoolReader&) = delete;
  SpoolReader& operator=(const SpoolReader&) = delete;

  const std::filesystem::path& path() const { return path_; }

  // The events of the complete lines appended since the last call, in file order. A file that
  // shrank or was replaced by another is read from its start.
  std::vector<SpoolEvent> readNew();

  // When the file holds more than `limit` bytes, keeps only its last `keep` lines. No line that
  // the hook program appends meanwhile is lost.
  void compactIfLarge(size_t limit, size_t keep);

  // One line without its line feed; nothing when it is not a valid spool line.
  static std::optional<SpoolEvent> parse(std::string_view line);
  // Lines separated by line feeds; empty and invalid lines are skipped.
  static std::vector<SpoolEvent> parseLines(std::string_view lines);

 private:
  static void appendEvents(std::string_view lines, std::vector<SpoolEvent>& events);

  struct FileID {
    dev_t device = 0;
    ino_t inode = 0;
    bool operator==(const FileID&) const = default;
  };

  const std::filesystem::path path_;
  std::mutex lock_;  // guards the fields below and every file access; held for each whole call
  uint64_t offset_ = 0;
  std::optional<FileID> file_;  // the file the offset counts in
};

}  // namespace vesk
