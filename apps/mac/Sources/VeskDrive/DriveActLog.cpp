#include "VeskDrive/DriveActLog.hpp"

#include <cmath>
#include <limits>
#include <mutex>
#include <system_error>

#include "Platform/Paths.hpp"

namespace vesk::DriveActLog {
namespace fs = std::filesystem;
namespace {

// Serialises the steps of every append of this process, so that two appends never interleave and
// a rotation never moves aside (or deletes) a file another append is about to rotate.
std::mutex& appendMutex() {
  static std::mutex mutex;
  return mutex;
}

// Moves a file of more than `rotateAboveBytes` to the rotated path; every failure is ignored (the
// file then stays and the line is appended to it).
void rotateIfLarge(const fs::path& path) {
  std::error_code error;
  const uintmax_t size = fs::file_size(path, error);
  if (error || size <= rotateAboveBytes) return;
  const fs::path rotated = rotatedPath(path);
  fs::remove(rotated, error);  // absent is fine; a failure shows in the rename
  fs::rename(path, rotated, error);
}

}  // namespace

JSONValue Entry::json() const {
  return JSONValue::object({{"at", at},
                            {"app", app},
                            {"act", act},
                            {"target", target},
                            {"outcome", outcome},
                            {"mode", mode},
                            {"frontBefore", frontBefore},
                            {"frontAfter", frontAfter},
                            {"idleSeconds", idleSeconds}});
}

std::optional<Entry> Entry::fromJSON(const JSONValue& json) {
  const JSONObject* object = json.asObject();
  if (!object) return std::nullopt;
  Entry entry;
  const std::pair<std::string_view, std::string*> texts[] = {
      {"at", &entry.at},           {"app", &entry.app},
      {"act", &entry.act},         {"target", &entry.target},
      {"outcome", &entry.outcome}, {"mode", &entry.mode},
      {"frontBefore", &entry.frontBefore}, {"frontAfter", &entry.frontAfter}};
  for (const auto& [key, field] : texts) {
    const std::string* value = object->stringAt(key);
    if (!value) return std::nullopt;
    *field = *value;
  }
  const JSONValue* idle = object->find("idleSeconds");
  const auto whole = idle ? idle->asInt() : std::nullopt;
  if (!whole || static_cast<double>(*whole) != *idle->asDouble()) return std::nullopt;
  entry.idleSeconds = *whole;
  return entry;
}

fs::path defaultPath() { return paths::logs() / "Vesk" / "drive-acts.log"; }

fs::path rotatedPath(const fs::path& path) {
  fs::path rotated = path;
  rotated += ".1";
  return rotated;
}

std::optional<std::string> line(const Entry& entry) {
  try {
    return entry.json().write(JSONWriteOptions::defaultEncoding());
  } catch (const JSONError&) {
    return std::nullopt;  // the log never reports a failure: the entry is lost
  }
}

void append(const Entry& entry, const fs::path& path) noexcept {
  try {
    auto bytes = line(entry);
    if (!bytes) return;
    *bytes += '\n';
    std::lock_guard lock(appendMutex());
    paths::makeMissingFoldersWithDefaultMode(path.parent_path());  // a failure shows when the file is opened
    rotateIfLarge(path);
    paths::appendToFile(path, *bytes);  // a failed write loses the entry, which the Part accepts
  } catch (const std::exception&) {
    // Out of memory while building the line: the log never affects the action it records.
  }
}

int64_t wholeIdleSeconds(double seconds) {
  if (!std::isfinite(seconds)) return 0;
  constexpr double twoPow63 = 9223372036854775808.0;
  if (seconds >= twoPow63) return std::numeric_limits<int64_t>::max();
  if (seconds < -twoPow63) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(seconds);
}

}  // namespace vesk::DriveActLog
