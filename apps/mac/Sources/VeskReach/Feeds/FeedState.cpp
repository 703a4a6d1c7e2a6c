#include "VeskReach/Feeds/FeedState.hpp"

#include <chrono>
#include <cmath>
#include <sys/stat.h>
#include <system_error>

#include "Platform/Memory.hpp"
#include "Platform/Paths.hpp"

namespace vesk {
namespace {

namespace fs = std::filesystem;
using Map = std::map<std::string, std::string, std::less<>>;

// Dates are stored as the platform encodes them by default: seconds since 2001-01-01T00:00:00Z.
constexpr std::chrono::seconds referenceDate{978'307'200};
// Well inside what a WallTime holds (the years 1678 to 2262) on either side of 2001.
constexpr double farthestSeconds = 8.0e9;

double secondsSince2001(WallTime date) {
  const auto since = std::chrono::duration_cast<std::chrono::nanoseconds>(date.time_since_epoch()) -
                     referenceDate;
  return static_cast<double>(since.count()) / 1e9;
}

std::optional<WallTime> dateFrom(double secondsSince2001) {
  if (!(std::abs(secondsSince2001) < farthestSeconds)) return std::nullopt;  // NaN too
  const std::chrono::nanoseconds since{std::llround(secondsSince2001 * 1e9)};
  return WallTime(std::chrono::duration_cast<WallTime::duration>(referenceDate + since));
}

JSONValue objectOf(const Map& map) {
  JSONObject object;
  for (const auto& [key, value] : map) object.set(key, value);
  return object;
}

// None unless `json` is an object whose every value is a string.
std::optional<Map> mapOf(const JSONValue* json) {
  const JSONObject* object = json ? json->asObject() : nullptr;
  if (!object) return std::nullopt;
  Map map;
  for (const auto& [key, value] : *object) {
    const std::string* text = value.asString();
    if (!text) return std::nullopt;
    map.emplace_hint(map.end(), key, *text);
  }
  return map;
}

// Absent and null are both "none"; any other value must be of the expected kind.
bool isNone(const JSONValue* json) { return !json || json->isNull(); }

}  // namespace

JSONValue FeedState::toJSON() const {
  JSONObject object;
  object.set("hashes", objectOf(hashes));
  object.set("stats", objectOf(stats));
  if (cursor) object.set("cursor", *cursor);
  object.set("fullDone", fullDone);
  if (idsCheckedAt) object.set("idsCheckedAt", secondsSince2001(*idsCheckedAt));
  return object;
}

std::string FeedState::encoded() const {
  const JSONWriteOptions options = JSONWriteOptions::defaultEncoding();
  // Sized up front, as plain text needs it ("/" is written as two bytes): the file of a large
  // tree is tens of megabytes, which growing by doubling would copy and fault in again and again.
  size_t estimate = 128 + (cursor ? cursor->size() : 0);
  for (const Map* map : {&hashes, &stats}) {
    for (const auto& [key, value] : *map) estimate += key.size() + value.size() + 6;
  }
  std::string out;
  out.reserve(estimate + estimate / 8);
  platform::preferLargePages(out.data(), out.capacity());
  auto writeMap = [&](std::string_view key, const Map& map) {
    JSONValue::writeString(out, key, options);
    out += ':';
    if (map.empty()) out += "{}";
    for (auto it = map.begin(); it != map.end(); ++it) {
      out += it == map.begin() ? '{' : ',';
      JSONValue::writeString(out, it->first, options);
      out += ':';
      JSONValue::writeString(out, it->second, options);
    }
    if (!map.empty()) out += '}';
  };
  out += '{';
  writeMap("hashes", hashes);
  out += ',';
  writeMap("stats", stats);
  if (cursor) {
    out += ",\"cursor\":";
    JSONValue::writeString(out, *cursor, options);
  }
  out += fullDone ? ",\"fullDone\":true" : ",\"fullDone\":false";
  if (idsCheckedAt) {
    out += ",\"idsCheckedAt\":";
    JSONValue(secondsSince2001(*idsCheckedAt)).writeTo(out, options);
  }
  out += '}';
  return out;
}

std::optional<FeedState> FeedState::fromJSON(const JSONValue& json) {
  if (!json.asObject()) return std::nullopt;
  FeedState state;

  auto hashes = mapOf(json["hashes"]);
  auto stats = mapOf(json["stats"]);
  const JSONValue* fullDone = json["fullDone"];
  if (!hashes || !stats || !fullDone || !fullDone->asBool()) return std::nullopt;
  state.hashes = std::move(*hashes);
  state.stats = std::move(*stats);
  state.fullDone = *fullDone->asBool();

  if (const JSONValue* cursor = json["cursor"]; !isNone(cursor)) {
    if (!cursor->asString()) return std::nullopt;
    state.cursor = *cursor->asString();
  }
  if (const JSONValue* checked = json["idsCheckedAt"]; !isNone(checked)) {
    const std::optional<double> seconds = checked->asDouble();
    if (!seconds) return std::nullopt;
    state.idsCheckedAt = dateFrom(*seconds);
    if (!state.idsCheckedAt) return std::nullopt;
  }
  return state;
}

FeedStateStore::FeedStateStore(std::filesystem::path dir) : dir_(std::move(dir)) {}

std::filesystem::path FeedStateStore::file(Source source) const {
  return dir_ / (std::string(toWire(source)) + ".json");
}

namespace {

std::optional<FeedStateStore::FileStamp> stampOf(const fs::path& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return std::nullopt;
  auto nanoseconds = [](const timespec& t) { return int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec; };
  return FeedStateStore::FileStamp{.device = st.st_dev,
                                   .inode = st.st_ino,
                                   .size = static_cast<uint64_t>(st.st_size),
                                   .modified = nanoseconds(st.st_mtim),
                                   .changed = nanoseconds(st.st_ctim)};
}

}  // namespace

FeedState FeedStateStore::load(Source source) const {
  std::lock_guard guard(lock_);
  const std::optional<Saved>& saved = saved_[static_cast<size_t>(source)];
  if (saved && stampOf(file(source)) == saved->stamp) return saved->state;
  return read(source);
}

FeedState FeedStateStore::loadWithoutItems(Source source) const {
  std::lock_guard guard(lock_);
  const std::optional<Saved>& saved = saved_[static_cast<size_t>(source)];
  FeedState state;
  if (saved && stampOf(file(source)) == saved->stamp) {
    state.cursor = saved->state.cursor;
    state.fullDone = saved->state.fullDone;
    state.idsCheckedAt = saved->state.idsCheckedAt;
  } else {
    state = read(source);
    state.hashes.clear();
    state.stats.clear();
  }
  return state;
}

FeedState FeedStateStore::read(Source source) const {
  std::error_code ignored;
  const std::optional<std::string> bytes = paths::readFile(file(source), ignored);
  if (!bytes) return {};
  try {
    return FeedState::fromJSON(JSONValue::parse(*bytes)).value_or(FeedState{});
  } catch (const JSONError&) {
    return {};
  }
}

void FeedStateStore::save(Source source, FeedState state) {
  std::lock_guard guard(lock_);
  std::optional<Saved>& saved = saved_[static_cast<size_t>(source)];
  // The cursor, which most passes move on, is compared before the hundreds of thousands of hashes.
  const bool same = saved && saved->state.cursor == state.cursor && saved->state == state;
  if (same && stampOf(file(source)) == saved->stamp) return;  // on disk already
  saved.reset();
  paths::makeMissingFolders(dir_, 0700);  // a failure shows in the write below
  try {
    paths::writeFileAtomically(file(source), state.encoded(), 0600);
  } catch (const std::system_error&) {
    // Left as it was: the pass that wanted this save is repeated by a later one.
    return;
  }
  // Each save writes a new file, so its stamp names this state's file alone.
  if (std::optional<FileStamp> stamp = stampOf(file(source))) saved = Saved{std::move(state), *stamp};
}

void FeedStateStore::clear(Source source) {
  std::lock_guard guard(lock_);
  saved_[static_cast<size_t>(source)].reset();
  std::error_code ignored;
  fs::remove(file(source), ignored);
}

}  // namespace vesk
