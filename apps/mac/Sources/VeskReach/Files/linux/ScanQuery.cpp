#include "VeskReach/Files/linux/ScanQuery.hpp"

#include <algorithm>
#include <cstdint>
#include <system_error>
#include <thread>
#include <utility>

#include "VeskReach/Files/TextExtractor.hpp"
#include "Platform/FolderWalk.hpp"
#include "Platform/Queues.hpp"
#include "Platform/RegularFile.hpp"
#include "Base/Text.hpp"

namespace vesk {

namespace fs = std::filesystem;

namespace {
// Enough of a document's text for matching; the rest is not searched.
constexpr size_t kMaxTextChars = 4'000'000;
// Items matched together, and the pool threads that help the walking thread with them.
constexpr size_t kBatchSize = 64;
// One helper for each other processor, up to seven.
const size_t kHelpers = std::clamp<size_t>(std::thread::hardware_concurrency(), 2, 8) - 1;
}  // namespace

ScanQuery::ScanQuery(std::string query, std::vector<std::string> scopes, uintmax_t maxTextBytes)
    : folded_(text::fold(query)), scopes_(std::move(scopes)), maxTextBytes_(maxTextBytes) {}

std::shared_ptr<MetadataQuery> MetadataQuery::make(const std::string& query,
                                                   const std::vector<std::string>& scopes) {
  return std::make_shared<ScanQuery>(query, scopes);
}

void ScanQuery::start(std::function<void()> onFinishGathering) {
  WorkerPool::shared().post(
      [self = shared_from_this(), fn = std::move(onFinishGathering)]() mutable {
        self->scan(std::move(fn));
      });
}

void ScanQuery::stop() { stopped_ = true; }

std::vector<std::optional<std::string>> ScanQuery::results(size_t maxCount) const {
  std::lock_guard lock(mutex_);
  auto end = found_.begin() + static_cast<std::ptrdiff_t>(std::min(maxCount, found_.size()));
  return {found_.begin(), end};
}

void ScanQuery::scan(std::function<void()> onFinishGathering) {
  std::vector<Candidate> batch;
  for (const auto& scope : scopes_) {
    if (stopped_) return;
    std::shared_ptr<const platform::ConfinedFolder> folder;
    try {
      folder = platform::ConfinedFolder::open(scope);
    } catch (const std::exception&) {
      continue;  // missing, or reached through a link now: nothing of it is searched
    }
    platform::walkFolder(*folder, [&](const std::string& relative, bool regular) {
      if (stopped_) return false;
      batch.push_back({folder, relative, regular});
      if (batch.size() == kBatchSize) matchInOrder(std::exchange(batch, {}));
      return true;
    });
    if (stopped_) return;
  }
  matchInOrder(std::move(batch));
  if (stopped_) return;
  MainQueue::shared().post([self = shared_from_this(), fn = std::move(onFinishGathering)] {
    if (!self->stopped_) fn();
  });
}

void ScanQuery::matchInOrder(std::vector<Candidate> batch) {
  if (batch.empty()) return;
  std::vector<char> hits(batch.size(), 0);
  parallelFor(batch.size(), kHelpers, [&](size_t i) {
    try {
      hits[i] = !stopped_ && matches(batch[i]);
    } catch (const std::exception&) {
      // Counts as no match: a file that cannot be read is not found.
    }
  });
  for (size_t i = 0; i < batch.size(); ++i) {
    if (hits[i]) add(platform::ConfinedPath{batch[i].scope, batch[i].relative}.path().string());
  }
}

bool ScanQuery::matches(const Candidate& item) const {
  if (folded_.empty()) return false;
  const std::string_view relative = item.relative;
  const std::string_view name = relative.substr(relative.rfind('/') + 1);  // all of it without a "/"
  if (text::fold(name).find(folded_) != std::string::npos) return true;
  if (!item.regularFile || !TextExtractor::hasReader(fs::path(name))) return false;
  // Beneath the scope, never through a link; read no further than the limit, however the file
  // grows meanwhile.
  platform::RegularFile file = item.scope->openFile(item.relative);
  if (file.size() > maxTextBytes_) return false;
  std::optional<std::string> bytes = file.readAll(maxTextBytes_);
  if (!bytes) return false;
  auto content = TextExtractor::text(fs::path(name), std::move(*bytes), kMaxTextChars);
  return content && text::fold(*content).find(folded_) != std::string::npos;
}

void ScanQuery::add(const std::string& path) {
  std::lock_guard lock(mutex_);
  // Overlapping scopes reach a file twice; the index reports it once.
  if (seen_.insert(path).second) found_.emplace_back(path);
}

}  // namespace vesk
