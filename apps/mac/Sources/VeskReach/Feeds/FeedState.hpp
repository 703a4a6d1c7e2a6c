// What each change feed remembers between passes and across restarts: the hashes the service
// was last sent, the files' stat keys, the cursor of the last saved pass, whether a full pass was
// delivered and, for notes, when the deleted-notes check last ran. One JSON file per source.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "Platform/Clock.hpp"
#include "Base/JSONValue.hpp"
#include "VeskReach/Protocol.hpp"

namespace vesk {

struct FeedState {
  // Ordered by bytes, which for UTF-8 is the order of code points.
  std::map<std::string, std::string, std::less<>> hashes;  // item id -> hash last sent
  std::map<std::string, std::string, std::less<>> stats;   // files only: path -> stat key when sent
  std::optional<std::string> cursor;
  bool fullDone = false;
  std::optional<WallTime> idsCheckedAt;  // notes only

  bool operator==(const FeedState&) const = default;

  JSONValue toJSON() const;
  // The text of toJSON().write(JSONWriteOptions::defaultEncoding()), written without building
  // the JSON value.
  std::string encoded() const;
  // None when a required key is missing or a value has the wrong type.
  static std::optional<FeedState> fromJSON(const JSONValue& json);
};

// The only reader and writer of the state files; every call holds one lock for its whole run.
// No call reports an error: an unreadable file reads as the default state.
class FeedStateStore {
 public:
  explicit FeedStateStore(std::filesystem::path dir);
  FeedStateStore(const FeedStateStore&) = delete;
  FeedStateStore& operator=(const FeedStateStore&) = delete;

  const std::filesystem::path& dir() const { return dir_; }
  std::filesystem::path file(Source source) const;  // <dir>/<source>.json

  FeedState load(Source source) const;
  // What load gives, without the hashes and stat keys: for a pass that replaces them all, which
  // then need not be copied.
  FeedState loadWithoutItems(Source source) const;
  // Taken by value: a caller done with its state moves it in, and the store keeps it.
  void save(Source source, FeedState state);
  void clear(Source source);

  // What stat tells of a file: which one it is and when it last changed.
  struct FileStamp {
    uint64_t device = 0, inode = 0, size = 0;
    int64_t modified = 0, changed = 0;  // nanoseconds since 1970
    bool operator==(const FileStamp&) const = default;
  };

 private:
  // The state in the source's file, or the default state; with the lock held.
  FeedState read(Source source) const;

  // The state a source's file was last saved with, and the file as it stood then. While that
  // file stands unchanged, a load gives the state without reading it and a save of the same
  // state writes nothing: a pass over a large source neither reads nor rewrites what it holds.
  struct Saved {
    FeedState state;
    FileStamp stamp;
  };

  const std::filesystem::path dir_;
  mutable std::mutex lock_;
  std::array<std::optional<Saved>, allSources.size()> saved_;  // guarded by lock_
};

}  // namespace vesk
