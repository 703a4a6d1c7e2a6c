#include "VeskReach/Files/SpotlightSearch.hpp"

#include <cstdint>
#include <utility>

#include "Platform/Queues.hpp"

namespace vesk {

namespace fs = std::filesystem;

namespace {

// One search in flight. Lives until both its finish paths have run: the gathering callback
// and the timer each hold it. Touched on the main queue only, so `done` needs no lock.
struct PendingSearch {
  std::shared_ptr<MetadataQuery> query;
  size_t maxItems = 0;
  SearchFilter keep;
  bool done = false;
  Promise<std::vector<fs::path>> promise;

  void finish() {
    if (done) return;
    done = true;
    // Let go of the query: its gathering callback holds this search.
    auto finished = std::move(query);
    finished->stop();
    std::vector<fs::path> found;
    // Filtered first, cut after: what the caller drops does not use up the cut.
    for (auto& result : finished->results(SIZE_MAX)) {
      if (found.size() == maxItems) break;
      if (!result) continue;
      fs::path path(std::move(*result));
      if (!keep || keep(path)) found.push_back(std::move(path));
    }
    promise.set(std::move(found));
  }
};

}  // namespace

SpotlightSearch::SpotlightSearch(MetadataQueryFactory makeQuery, std::shared_ptr<Clock> clock,
                                 Duration timeLimit)
    : makeQuery_(std::move(makeQuery)), clock_(std::move(clock)), timeLimit_(timeLimit) {}

Future<std::vector<fs::path>> SpotlightSearch::search(std::string query,
                                                      std::vector<fs::path> scopes,
                                                      size_t limit, SearchFilter keep) {
  if (scopes.empty()) return makeReadyFuture(std::vector<fs::path>{});
  auto pending = std::make_shared<PendingSearch>();
  pending->maxItems = limit > SIZE_MAX / 3 ? SIZE_MAX : 3 * limit;
  pending->keep = std::move(keep);
  auto result = pending->promise.future();
  std::vector<std::string> scopePaths;
  for (const auto& scope : scopes) scopePaths.push_back(scope.string());
  MainQueue::shared().post([makeQuery = makeQuery_, clock = clock_, timeLimit = timeLimit_,
                            pending, query = std::move(query),
                            scopePaths = std::move(scopePaths)] {
    auto started = makeQuery(query, scopePaths);
    pending->query = started;
    started->start([pending] { pending->finish(); });
    // Whether starting worked is not checked: a query that never gathers ends here.
    clock->schedule(timeLimit, MainQueue::shared(), [pending] { pending->finish(); });
  });
  return result;
}

}  // namespace vesk
