// The action log: one JSON line per app action, successful or refused, in
// ~/Library/Logs/Vesk/drive-acts.log, moved aside to "drive-acts.log.1" once it grows past
// 1,000,000 bytes. The app driver builds one `Entry` per action and appends it; nothing reads the
// log back. Also measures how long the person has been idle.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "Base/JSONValue.hpp"

namespace vesk::DriveActLog {

// One action-log record; the field names are its JSON keys. Equal when all nine fields are equal.
struct Entry {
  std::string at;           // when the action ended: Wire::iso text (UTC, whole seconds)
  std::string app;          // the app argument of the action
  std::string act;          // the action kind: "press", "type", ... (Action::kind)
  std::string target;       // "id", "point" or "none"
  std::string outcome;      // "ok", "<why>/<detail>" of the refusal, or "error"
  std::string mode;         // "front" or "background"
  std::string frontBefore;  // name of the frontmost app before the action
  std::string frontAfter;   // name of the frontmost app after the action
  int64_t idleSeconds = 0;  // whole seconds since the person's last input, before the action

  bool operator==(const Entry&) const = default;

  // The object with exactly the nine keys.
  JSONValue json() const;
  // Absent unless all nine keys are there with the right types ("idleSeconds" a whole number that
  // fits 64 bits); other keys are ignored.
  static std::optional<Entry> fromJSON(const JSONValue& json);
};

// The file is moved aside when, before a line is written, it holds more than this many bytes.
inline constexpr uint64_t rotateAboveBytes = 1'000'000;

// ~/Library/Logs/Vesk/drive-acts.log, worked out from the home folder at each call. Throws
// std::runtime_error only when the home folder cannot be found.
std::filesystem::path defaultPath();
// The same path with ".1" appended.
std::filesystem::path rotatedPath(const std::filesystem::path& path);

// The entry as one compact JSON object with "/" written as "\/", non-ASCII text as itself and
// control characters escaped; no line feed. Absent when it cannot be encoded.
std::optional<std::string> line(const Entry& entry);

// Appends `line(entry)` and a line feed to the file at `path`: makes the missing folders, moves a
// file of more than `rotateAboveBytes` to `rotatedPath(path)` (replacing the older one), then writes
// the whole line with one append. Blocks on file I/O; never throws; every failure is ignored and
// loses the entry. Safe from any thread: appends and rotations of this process are serialised by
// one lock and the file is opened in append mode, so lines never interleave and no rotated file
// is lost.
void append(const Entry& entry, const std::filesystem::path& path) noexcept;

// Whole seconds since the person's last input, from the platform's reading of it (the app driver's
// `Desktop`): cut toward zero; 0 when the reading is not finite (NaN or infinite); saturated to
// the int64 range.
int64_t wholeIdleSeconds(double seconds);

}  // namespace vesk::DriveActLog
