// File search on Linux, which has no Spotlight index: a walk of the chosen folders.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "Platform/ConfinedFolder.hpp"
#include "VeskReach/Files/SpotlightSearch.hpp"

namespace vesk {

// The query on Linux: walks the scopes on a worker thread (platform::walkFolder, which never
// follows a link) and matches the file name, or a document's text, as a case- and
// diacritic-insensitive substring. Each document is opened beneath its scope's open folder, and
// read no further than the text size limit. A few pool threads help match the files, which are
// reported in the order of the walk.
class ScanQuery final : public MetadataQuery, public std::enable_shared_from_this<ScanQuery> {
 public:
  // Documents larger than this are matched by name only.
  static constexpr uintmax_t defaultMaxTextBytes = 32u << 20;

  ScanQuery(std::string query, std::vector<std::string> scopes,
            uintmax_t maxTextBytes = defaultMaxTextBytes);

  void start(std::function<void()> onFinishGathering) override;
  void stop() override;
  std::vector<std::optional<std::string>> results(size_t maxCount) const override;

 private:
  // An item of the walk, waiting to be matched.
  struct Candidate {
    std::shared_ptr<const platform::ConfinedFolder> scope;
    std::string relative;
    bool regularFile = false;
  };

  void scan(std::function<void()> onFinishGathering);
  // Matches the items with the help of the pool, then adds the matching ones in order.
  void matchInOrder(std::vector<Candidate> batch);
  bool matches(const Candidate& item) const;
  void add(const std::string& path);

  const std::string folded_;
  const std::vector<std::string> scopes_;
  const uintmax_t maxTextBytes_;
  std::atomic<bool> stopped_{false};
  mutable std::mutex mutex_;
  std::vector<std::optional<std::string>> found_;
  std::unordered_set<std::string> seen_;
};

}  // namespace vesk
