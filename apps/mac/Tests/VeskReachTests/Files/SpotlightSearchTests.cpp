/*
 * Tests the search with two kinds of query: one scripted by hand, which pins when a search ends
 * and what it hands back, and ScanQuery over a real directory tree, which pins what matches. A
 * search gets its query from a factory and ends on the query's finish report or on the time limit,
 * whichever comes first. Limits run on a virtual clock that moves only when a test advances it, so
 * a test waits for the timer to be set before moving time. Once a search has started, the scripted
 * query is touched through the main queue.
 */
#include "VeskReach/Files/SpotlightSearch.hpp"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <set>
#include <thread>

#include "Platform/Queues.hpp"
#include "VeskReach/Files/linux/ScanQuery.hpp"
#include "TestSupport/Eventually.hpp"
#include "TestSupport/TempHome.hpp"
#include "TestSupport/TestFiles.hpp"

namespace vesk {
namespace {

namespace fs = std::filesystem;
using Paths = std::vector<fs::path>;

// A query whose gathering the test ends by hand.
class ScriptedQuery final : public MetadataQuery {
 public:
  std::vector<std::optional<std::string>> items;
  std::function<void()> onFinish;
  int stops = 0;

  // Keeps the callback instead of calling it, so a test decides when gathering ends, and can
  // report the end a second time.
  void start(std::function<void()> fn) override { onFinish = std::move(fn); }
  void stop() override { ++stops; }
  // An empty optional stands for an item that has no path. The count is capped at the items there
  // are, as a larger one would run past the end.
  std::vector<std::optional<std::string>> results(size_t maxCount) const override {
    return {items.begin(), items.begin() + static_cast<std::ptrdiff_t>(std::min(maxCount, items.size()))};
  }
};

// Runs `fn` on the main queue and waits, so the test reads query state the main queue owns.
void onMain(const std::function<void()>& fn) { MainQueue::shared().runSync(fn); }

using testing::readyWithin;

class SpotlightSearchTest : public ::testing::Test {
 protected:
  std::shared_ptr<VirtualClock> clock = std::make_shared<VirtualClock>();
  std::shared_ptr<ScriptedQuery> query = std::make_shared<ScriptedQuery>();
  std::string askedQuery;
  std::vector<std::string> askedScopes;
  int made = 0;

  // Declared after the clock and the query because members are built in that order and the clock
  // is passed in here. The factory hands out the same query each time and records what it was
  // asked for.
  SpotlightSearch searcher{[this](const std::string& q, const std::vector<std::string>& scopes) {
                             ++made;
                             askedQuery = q;
                             askedScopes = scopes;
                             return query;
                           },
                           clock};

  Future<Paths> started(size_t limit = 100) {
    auto f = searcher.search("report \"50%\" OR x", {"/a", "/b"}, limit, {});
    // Tests move the clock or finish the query right after this returns, so the search must have
    // got as far as setting its timer.
    EXPECT_TRUE(clock->waitForTimers(1));
    return f;
  }
};

TEST_F(SpotlightSearchTest, EmptyScopesGiveNothingWithoutAQuery) {
  auto f = searcher.search("x", {}, 100, {});
  // Checked without waiting: with no scopes the future is ready on return, and the factory is not
  // called.
  ASSERT_TRUE(f.isReady());
  EXPECT_TRUE(f.get().empty());
  EXPECT_EQ(made, 0);
}

TEST_F(SpotlightSearchTest, GatheringFinishedGivesResultsOnceAndTheTimerChangesNothing) {
  query->items = {"/a/one", "/b/two"};
  auto f = started();
  EXPECT_EQ(askedQuery, "report \"50%\" OR x");  // handed over as a value, untouched
  EXPECT_EQ(askedScopes, (std::vector<std::string>{"/a", "/b"}));
  onMain([&] { query->onFinish(); });
  ASSERT_TRUE(readyWithin(f, std::chrono::seconds(5)));
  EXPECT_EQ(f.get(), (Paths{"/a/one", "/b/two"}));

  // A late gathering report and the timer both find the search done.
  onMain([&] {
    // This item would show up in the last comparison if the results were read a second time.
    query->items.push_back("/a/late");
    query->onFinish();
  });
  clock->advance(seconds(8.0));
  // An empty task run on the main queue and waited for, so that work queued there before it is
  // done before the checks.
  onMain([] {});
  EXPECT_EQ(clock->pendingTimers(), 0u);
  onMain([&] { EXPECT_EQ(query->stops, 1); });
  EXPECT_EQ(f.get(), (Paths{"/a/one", "/b/two"}));
}

TEST_F(SpotlightSearchTest, NeverFinishingQueryIsStoppedAtTheLimitWithWhatItGathered) {
  query->items = {"/a/partial"};
  auto f = started();
  // Together with the next step this brackets the default limit: 7.9 seconds leave the search
  // open, and 7.9 + 0.1 = 8.0 end it with the partial items.
  clock->advance(seconds(7.9));
  onMain([] {});
  EXPECT_FALSE(f.isReady());
  clock->advance(seconds(0.1));
  ASSERT_TRUE(readyWithin(f, std::chrono::seconds(5)));
  EXPECT_EQ(f.get(), Paths{"/a/partial"});
  onMain([&] { EXPECT_EQ(query->stops, 1); });
}

TEST_F(SpotlightSearchTest, TimeLimitIsInjectable) {
  // Returns the fixture's query but bypasses its counters, since only the shorter limit matters
  // here.
  SpotlightSearch quick([this](const std::string&, const std::vector<std::string>&) { return query; },
                        clock, seconds(0.5));
  query->items = {"/a/x"};
  auto f = quick.search("x", {"/a"}, 10, {});
  ASSERT_TRUE(clock->waitForTimers(1));
  clock->advance(seconds(0.5));
  ASSERT_TRUE(readyWithin(f, std::chrono::seconds(5)));
  EXPECT_EQ(f.get(), Paths{"/a/x"});
}

TEST_F(SpotlightSearchTest, KeepsThreeTimesTheLimitOfTheFilteredItemsInOrder) {
  for (int i = 0; i < 1000; ++i) query->items.emplace_back("/a/" + std::to_string(i));
  auto f = started(100);
  onMain([&] { query->onFinish(); });
  ASSERT_TRUE(readyWithin(f, std::chrono::seconds(5)));
  auto paths = f.get();
  // 3 times the limit of 100 is 300, so of the 1000 items those numbered 0 to 299 stay.
  ASSERT_EQ(paths.size(), 300u);
  EXPECT_EQ(paths.front(), "/a/0");
  EXPECT_EQ(paths.back(), "/a/299");

  // Pathless items and those the filter drops do not use up the cut: it is taken after them.
  auto second = std::make_shared<ScriptedQuery>();
  SpotlightSearch other([&](const std::string&, const std::vector<std::string>&) { return second; },
                        clock);
  // With a limit of 1, three paths may stay. Dropping the two pathless and the two filtered items
  // leaves 0, 2, 4 and 5, and the cut then gives 0, 2 and 4. Cutting first would leave only 0, as
  // the next two items are pathless and hidden.
  second->items = {"/a/0", std::nullopt, "/a/.hidden/1", "/a/2", std::nullopt, "/a/node_modules/3", "/a/4", "/a/5"};
  auto g = other.search("x", {"/a"}, 1, [](const fs::path& p) { return p.string().find("/a/.") == std::string::npos &&
                                                                       p.string().find("node_modules") == std::string::npos; });
  // The first search used the same clock, so its timer is counted along with this one.
  ASSERT_TRUE(clock->waitForTimers(2));
  onMain([&] { second->onFinish(); });
  ASSERT_TRUE(readyWithin(g, std::chrono::seconds(5)));
  EXPECT_EQ(g.get(), (Paths{"/a/0", "/a/2", "/a/4"}));
  clock->advance(seconds(8.0));
}

// ---- ScanQuery on a real tree

class ScanQueryTest : public ::testing::Test {
 protected:
  // Must stay ahead of the two paths below, whose initialisers use it.
  testing::TempDir dir;
  fs::path root = dir.path() / "chosen";
  fs::path outside = dir.path() / "outside";
  std::shared_ptr<VirtualClock> clock = std::make_shared<VirtualClock>();

  void SetUp() override {
    testing::placeFile(root / "Résumé 2024.txt", "nothing here");
    testing::placeFile(root / "notes" / "plan.md", "The QUARTERLY Report is due");
    testing::placeFile(root / "notes" / "page.html", "<p>Caf&amp;\xC3\xA9 cr\xC3\xA8me</p>");
    testing::placeFile(root / "odd" / "quote \"50%\" OR x.txt", "");
    // Holds a search word in a kind of file whose text is not read, so it must stay out of the
    // results.
    testing::placeFile(root / "binary.bin", "quarterly but no reader");
    testing::placeFile(outside / "quarterly-secret.txt", "quarterly");
    fs::create_directory_symlink(outside, root / "link-to-outside");
    // The link's own name contains the search word, so it is found by name. The directory link
    // beside it must not lead the scan to the file outside.
    fs::create_symlink(outside / "quarterly-secret.txt", root / "quarterly-link.txt");
  }

  // Runs one search to its end and returns the paths relative to the temporary directory, so that
  // cases can be written as fixed strings. The clock is never advanced, so the time limit cannot
  // cut a scan short. Empty scopes mean the chosen folder.
  std::set<std::string> found(const std::string& text, std::vector<fs::path> scopes = {},
                              uintmax_t maxTextBytes = ScanQuery::defaultMaxTextBytes) {
    if (scopes.empty()) scopes = {root};
    SpotlightSearch searcher(
        [&](const std::string& q, const std::vector<std::string>& s) {
          return std::make_shared<ScanQuery>(q, s, maxTextBytes);
        },
        clock);
    auto f = searcher.search(text, scopes, 100, {});
    EXPECT_TRUE(readyWithin(f, std::chrono::seconds(20)));
    std::set<std::string> names;
    for (const auto& p : f.get()) names.insert(p.lexically_relative(dir.path()).string());
    return names;
  }
};

TEST_F(ScanQueryTest, MatchesNameOrTextIgnoringCaseAndDiacritics) {
  struct Case {
    std::string query;
    std::set<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"resume", {"chosen/Résumé 2024.txt"}},
      {"RÉSUMÉ", {"chosen/Résumé 2024.txt"}},
      {"quarterly report", {"chosen/notes/plan.md"}},  // text only; links are never followed
      {"cafe creme", {}},                              // markup is not text: "&amp;" sits between
      {"creme", {"chosen/notes/page.html"}},
      {"notes", {"chosen/notes"}},                     // folders match by name
      {"\"50%\" OR x", {"chosen/odd/quote \"50%\" OR x.txt"}},
      {"*", {}},                                       // no wildcards
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(found(c.query), c.expected) << c.query;
}

TEST_F(ScanQueryTest, LinksAreNotFollowedButMatchByTheirOwnName) {
  EXPECT_EQ(found("quarterly"),
            (std::set<std::string>{"chosen/notes/plan.md", "chosen/quarterly-link.txt"}));
}

// Files are matched by several threads, yet reported in the order of the walk.
TEST_F(ScanQueryTest, ReportsInTheOrderOfTheWalk) {
  fs::path many = dir.path() / "many";
  for (int i = 0; i < 400; ++i) {
    fs::path folder = many / ("f" + std::to_string(i % 7));
    // Of each three files one matches by text, one by name and one not at all. The misses grow to
    // 19,900 bytes (398 * 50), so the files take unequal time to match and threads can finish out
    // of order.
    if (i % 3 == 0) testing::placeFile(folder / ("n" + std::to_string(i) + ".txt"), "x Needle x");
    else if (i % 3 == 1) testing::placeFile(folder / ("needle " + std::to_string(i) + ".bin"), "");
    else testing::placeFile(folder / ("hay" + std::to_string(i) + ".md"), std::string(i * 50, 'h'));
  }
  // Directory order is unspecified, so the expected order comes from walking the same tree.
  // Matching files all begin with "n", the others with "hay" and the folders with "f", so the
  // first letter is enough to pick them.
  std::vector<fs::path> walk;
  for (const auto& entry : fs::recursive_directory_iterator(many)) {
    std::string name = entry.path().filename().string();
    if (name.starts_with("n")) walk.push_back(entry.path());
  }
  // Uses the stock factory instead of building a ScanQuery. The limit of 1000 leaves room for all
  // 267 matches, so nothing is cut.
  SpotlightSearch searcher(MetadataQuery::make, clock);
  auto f = searcher.search("NEEDLE", {many}, 1000, {});
  ASSERT_TRUE(readyWithin(f, std::chrono::seconds(20)));
  EXPECT_EQ(f.get(), walk);
}

TEST_F(ScanQueryTest, LargeDocumentsMatchByNameOnlyAndOverlappingScopesReportOnce) {
  // The text of plan.md is 27 bytes, over the limit of 10, so it is not read, and no file name
  // contains the word.
  EXPECT_EQ(found("report", {root}, 10), std::set<std::string>{});
  EXPECT_EQ(found("plan", {root, root / "notes"}), std::set<std::string>{"chosen/notes/plan.md"});
  // A scope that does not exist is passed over and does not end the search of the others.
  EXPECT_EQ(found("plan", {dir.path() / "missing", root}),
            std::set<std::string>{"chosen/notes/plan.md"});
}

}  // namespace
}  // namespace vesk
