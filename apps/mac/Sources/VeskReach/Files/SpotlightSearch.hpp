// Finding files by name and by content in the chosen folders. The verbs see only
// `FileSearcher`; `SpotlightSearch` runs one metadata query per search and gives back the paths
// it reported, ending at the first completed gathering or after a time limit.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Clock.hpp"
#include "Platform/Future.hpp"

namespace vesk {

// Which of the paths found a search keeps; the others do not count towards its cut.
using SearchFilter = std::function<bool(const std::filesystem::path&)>;

class FileSearcher {
 public:
  virtual ~FileSearcher() = default;
  // Paths matching `query` under `scopes` that `keep` accepts, in the order found. Never fails:
  // a problem gives fewer or no results.
  virtual Future<std::vector<std::filesystem::path>> search(
      std::string query, std::vector<std::filesystem::path> scopes, size_t limit, SearchFilter keep) = 0;
};

// A metadata query: files under the scopes whose name or text contains the query text,
// ignoring case and diacritics. Used from the main queue only.
class MetadataQuery {
 public:
  virtual ~MetadataQuery() = default;
  // Starts gathering; `onFinishGathering` runs on the main queue when the first gathering ends,
  // unless the query was stopped before.
  virtual void start(std::function<void()> onFinishGathering) = 0;
  // Ends gathering for good; no callback runs afterwards.
  virtual void stop() = 0;
  // The path attribute of each of the first `maxCount` items gathered so far, in order; none
  // for an item without a path.
  virtual std::vector<std::optional<std::string>> results(size_t maxCount) const = 0;

  // This system's query (on Linux, ScanQuery in linux/ScanQuery.hpp).
  static std::shared_ptr<MetadataQuery> make(const std::string& query, const std::vector<std::string>& scopes);
};

using MetadataQueryFactory = std::function<std::shared_ptr<MetadataQuery>(
    const std::string& query, const std::vector<std::string>& scopes)>;

class SpotlightSearch final : public FileSearcher {
 public:
  explicit SpotlightSearch(MetadataQueryFactory makeQuery = MetadataQuery::make,
                           std::shared_ptr<Clock> clock = Clock::system(),
                           Duration timeLimit = seconds(8.0));

  // Keeps at most 3 x `limit` of the items the query reports with a path that `keep` accepts
  // (none drops nothing): the cut comes after the filter, so items the caller would drop (hidden
  // folders, node_modules) cannot crowd out the others.
  Future<std::vector<std::filesystem::path>> search(std::string query,
                                                    std::vector<std::filesystem::path> scopes,
                                                    size_t limit, SearchFilter keep) override;

 private:
  MetadataQueryFactory makeQuery_;
  std::shared_ptr<Clock> clock_;
  Duration timeLimit_;
};

}  // namespace vesk
