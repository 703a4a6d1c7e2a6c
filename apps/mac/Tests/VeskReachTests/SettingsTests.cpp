/*
 * Checks the settings object and the source status built on it through their public calls, mostly
 * against an in-memory store and twice against a real file. A setter writes its value to the store
 * at once, while the announcement travels separately over the main queue. Tests therefore change
 * something, drain that queue, and only then count or compare what the callbacks recorded. Those
 * that change settings also drain before they return, so that no queued announcement is left to
 * run during a later test. Times are passed in as values or come from a virtual clock, so nothing
 * here waits for a pause to end.
 */
#include "VeskReach/Settings.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include "Platform/Defaults.hpp"
#include "Platform/FolderBookmarks.hpp"
#include "Platform/Queues.hpp"
#include "TestSupport/TempHome.hpp"
#include "VeskReach/Verbs/SourceStatus.hpp"
#include "TestSupport/TestTimes.hpp"

namespace vesk {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

using testing::t0;

// Lets every announcement already under way reach its callbacks: a change hops to the main
// queue once for the notice and once more for the callbacks.
void drainMainQueue() {
  MainQueue::shared().runSync([] {});
  MainQueue::shared().runSync([] {});
}

// Resolves symbolic links, and throws when the path does not exist. For a missing folder the tests
// therefore resolve its parent and append the last name themselves.
std::string realPath(const fs::path& p) { return fs::canonical(p).string(); }

struct Fixture {
  std::shared_ptr<platform::MemoryDefaultsStore> store = std::make_shared<platform::MemoryDefaultsStore>();
  Settings settings{store};
  std::shared_ptr<std::atomic<int>> notices = std::make_shared<std::atomic<int>>(0);

  Fixture() {
    // The callback holds its own share of the counter, so a call that arrives late never touches a
    // counter that is gone.
    settings.observe([n = notices] { ++*n; });
  }
  // Counts the callbacks that one change causes. The queue has to be drained before the counter is
  // read, or the result would depend on timing. The exchange also sets the counter back to zero
  // for the next call.
  int noticesAfter(const std::function<void(Settings&)>& change) {
    change(settings);
    drainMainQueue();
    return notices->exchange(0);
  }
};

TEST(SettingsTest, AFreshStoreHasEverythingOff) {
  Fixture f;
  for (Source source : allSources) EXPECT_FALSE(f.settings.isOn(source));
  EXPECT_FALSE(f.settings.agentsShareMessages());
  EXPECT_TRUE(f.settings.folders().empty());
  EXPECT_TRUE(f.settings.allowedPaths().empty());
  EXPECT_EQ(f.settings.pausedUntil(), std::nullopt);
  EXPECT_FALSE(f.settings.isPaused(t0));
}

TEST(SettingsTest, WhichChangesAreAnnounced) {
  testing::TempDir dir;
  const fs::path docs = dir.path() / "Docs";
  fs::create_directory(docs);
  struct Case {
    const char* name;
    std::function<void(Settings&)> change;
    int notices;
  };
  // The counts show which setters compare before they announce. A source switch does, so setting
  // it twice gives 1 and setting it as it was gives 0. Sharing, replacing folders, removing a
  // folder and resuming announce even when nothing changes, so one pause and two resumes give 3.
  // Adding a folder is silent when the resolved path is already stored, as with the second
  // spelling of Docs. Announcements are not merged either: on then off gives 2.
  const Case cases[] = {
      {"a switch set twice", [](Settings& s) { s.setOn(Source::files, true); s.setOn(Source::files, true); }, 1},
      {"a switch on then off", [](Settings& s) { s.setOn(Source::files, true); s.setOn(Source::files, false); }, 2},
      {"a switch set as it was", [](Settings& s) { s.setOn(Source::notes, false); }, 0},
      {"sharing set as it was", [](Settings& s) { s.setAgentsShareMessages(false); }, 1},
      {"folders replaced", [](Settings& s) { s.setFolders({}); }, 1},
      {"a folder added twice", [&](Settings& s) { s.addFolder(docs); s.addFolder(docs / ".." / "Docs"); }, 1},
      {"removing a folder that is not stored", [](Settings& s) { s.removeFolder("/nowhere"); }, 1},
      {"pause, and resume without a pause", [](Settings& s) { s.pause(-10s, t0); s.resume(); s.resume(); }, 3},
      {"reading and opening access", [](Settings& s) { s.folders(); s.isOn(Source::agents); s.startAccessingFolders(); }, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new fixture for each case, so that a value stored by one case cannot turn a change in the
    // next one into no change.
    Fixture f;
    EXPECT_EQ(f.noticesAfter(c.change), c.notices);
  }
}

TEST(SettingsTest, ObserversRunOnTheMainQueueAfterTheSetterReturned) {
  Fixture f;
  std::mutex mutex;
  std::vector<std::string> events;
  auto log = [&](std::string e) {
    std::lock_guard lock(mutex);
    events.push_back(std::move(e));
  };
  auto sub = f.settings.subscribeWillChange([&] {
    log(std::string("will change, on main: ") + (MainQueue::shared().isCurrent() ? "yes" : "no") +
        ", new value stored: " + (f.settings.isOn(Source::notes) ? "yes" : "no"));
  });
  f.settings.observe([&] { log(std::string("first, on main: ") + (MainQueue::shared().isCurrent() ? "yes" : "no")); });
  f.settings.observe([&] { log("second"); });

  // From the main queue itself: the callbacks still come after the setter returned.
  MainQueue::shared().runSync([&] {
    f.settings.setOn(Source::notes, true);
    log("setter returned");
  });
  drainMainQueue();
  // And from another thread.
  f.settings.setAgentsShareMessages(true);
  // The callbacks hold references to the local log and its mutex, so this drain must also come
  // before the test returns.
  drainMainQueue();

  // On the main queue the notice runs inside the setter, before "setter returned", and already
  // sees the new value in the store. The observers follow in the order they were added. The second
  // round shows the same order for a setter called off the main queue.
  EXPECT_EQ(events, (std::vector<std::string>{
                        "will change, on main: yes, new value stored: yes",
                        "setter returned",
                        "first, on main: yes",
                        "second",
                        "will change, on main: yes, new value stored: yes",
                        "first, on main: yes",
                        "second",
                    }));
}

TEST(SettingsTest, TheSettingsFileIsReadAgainAfterAReopen) {
  // Has to exist before the standard path is asked for, because that path is derived from the home
  // folder. Otherwise the test would write to the user's own preferences.
  testing::TempHome home;
  testing::TempDir dir;
  const fs::path file = platform::FileDefaultsStore::standardPath();
  EXPECT_EQ(file.parent_path(), home.path() / "Library" / "Preferences");
  {
    // The first object lives only in this block, so what the second one reports can only have come
    // from the file.
    Settings settings(std::make_shared<platform::FileDefaultsStore>(file));
    settings.setOn(Source::notes, true);
    settings.setAgentsShareMessages(true);
    settings.addFolder(dir.path());
    settings.pause(1h, t0);
  }
  Settings reopened(std::make_shared<platform::FileDefaultsStore>(file));
  EXPECT_TRUE(reopened.isOn(Source::notes));
  EXPECT_FALSE(reopened.isOn(Source::files));
  EXPECT_TRUE(reopened.agentsShareMessages());
  // The temporary folder may itself lie behind a symbolic link, as /var does on macOS, so the
  // expected path is resolved too.
  EXPECT_EQ(reopened.allowedPaths(), std::vector<std::string>{realPath(dir.path())});
  EXPECT_EQ(reopened.pausedUntil(), t0 + 1h);
  drainMainQueue();
}

TEST(SettingsTest, AddFolderStoresTheResolvedPathAndABookmarkOfWhatWasGiven) {
  testing::TempDir dir;
  const fs::path real = dir.path() / "Real";
  fs::create_directory(real);
  fs::create_directory_symlink(real, dir.path() / "Link");
  Fixture f;

  f.settings.addFolder(dir.path() / "Link");
  // Resolves to the same folder as Link, so no second entry appears and the first one keeps its
  // bookmark. Three calls leave two entries.
  f.settings.addFolder(dir.path() / "Real" / "." / ".." / "Real" / "");
  f.settings.addFolder(dir.path() / "Missing");

  auto folders = f.settings.folders();
  ASSERT_EQ(folders.size(), 2u);
  EXPECT_EQ(folders[0].path, realPath(real));
  ASSERT_TRUE(folders[0].bookmark.has_value());
  // The path is stored resolved, but the bookmark still leads to the link that was passed in.
  EXPECT_EQ(platform::FolderBookmarks::resolve(*folders[0].bookmark), dir.path() / "Link");
  EXPECT_EQ(folders[1].path, realPath(dir.path()) + "/Missing");
  EXPECT_EQ(folders[1].bookmark, std::nullopt);
  // Stored with the platform's default encoding: "/" escaped, no member for a missing bookmark.
  std::string stored = f.store->data("orbly.mac.folders").value();
  EXPECT_NE(stored.find("Missing\"}"), std::string::npos) << stored;
  EXPECT_NE(stored.find("\\/"), std::string::npos) << stored;

  // Removal compares the path as text: with a slash at the end it matches nothing and both entries
  // stay.
  f.settings.removeFolder(realPath(real) + "/");
  EXPECT_EQ(f.settings.folders().size(), 2u);
  f.settings.removeFolder(realPath(real));
  EXPECT_EQ(f.settings.allowedPaths(), std::vector<std::string>{realPath(dir.path()) + "/Missing"});
  drainMainQueue();
}

TEST(SettingsTest, AFolderListThatCannotBeReadIsEmpty) {
  // One bad element empties the whole list. The third case holds a valid "/a", yet nothing of it
  // is kept, because the second element has no path.
  const std::string cases[] = {
      "not json",
      R"({"path":"/a"})",
      R"([{"path":"/a"},{"bookmark":"AAAA"}])",
      R"([{"path":5}])",
      R"([{"path":"/a","bookmark":"@@@"}])",
      R"([{"path":"/a","bookmark":7}])",
  };
  for (const auto& data : cases) {
    SCOPED_TRACE(data);
    Fixture f;
    f.store->set("orbly.mac.folders", platform::DefaultsData{data});
    EXPECT_TRUE(f.settings.folders().empty());
  }
  Fixture f;
  // An escaped slash, a null bookmark and an unknown member are all accepted. Null counts as no
  // bookmark.
  f.store->set("orbly.mac.folders", platform::DefaultsData{R"([{"path":"\/a","bookmark":null,"x":1}])"});
  EXPECT_EQ(f.settings.folders(), (std::vector<AllowedFolder>{{"/a", std::nullopt}}));
  // Text in place of data is not a folder list.
  f.store->set("orbly.mac.folders", R"([{"path":"/a"}])");
  EXPECT_TRUE(f.settings.folders().empty());
}

TEST(SettingsTest, FolderChangesAtTheSameTimeAreAllKept) {
  testing::TempDir dir;
  Settings settings(std::make_shared<platform::FileDefaultsStore>(dir.path() / "prefs.json"));
  constexpr int threads = 8, each = 4;
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      for (int i = 0; i < each; ++i) {
        // Adding a folder reads the list, extends it and writes it back. If two threads did this
        // without exclusion, one would overwrite the other's entry and fewer than 8 * 4 = 32
        // folders would remain.
        settings.addFolder(dir.path() / ("f" + std::to_string(t) + "-" + std::to_string(i)));
      }
    });
  }
  for (auto& w : workers) w.join();
  EXPECT_EQ(settings.folders().size(), static_cast<size_t>(threads * each));
  drainMainQueue();
}

TEST(SettingsTest, PauseEndsStrictlyAfterItsTime) {
  Fixture f;
  f.settings.pause(1h, t0);
  EXPECT_EQ(f.settings.pausedUntil(), t0 + 1h);
  EXPECT_TRUE(f.settings.isPaused(t0));
  // The end itself is no longer part of the pause: at exactly t0 + 1h it is over.
  EXPECT_FALSE(f.settings.isPaused(t0 + 1h));

  // An end in the past is stored and reported as it is, but does not count as paused.
  f.settings.pause(-10s, t0);
  EXPECT_EQ(f.settings.pausedUntil(), t0 - 10s);
  EXPECT_FALSE(f.settings.isPaused(t0));

  // 1800 s less 3600 s gives -1800 s, which is before 1970. The pause stored just above is cleared
  // as well.
  f.settings.pause(-1h, WallTime(std::chrono::seconds(1800)));  // at or before 1970: no pause
  EXPECT_EQ(f.settings.pausedUntil(), std::nullopt);

  f.settings.pause(1h, t0);
  f.settings.resume();
  EXPECT_EQ(f.settings.pausedUntil(), std::nullopt);
  // Resuming removes the key from the store instead of writing a zero.
  EXPECT_EQ(f.store->value("orbly.mac.pausedUntil"), std::nullopt);
  drainMainQueue();
}

TEST(LiveSourceStatusTest, TheSwitchComesBeforeTheRefusal) {
  auto store = std::make_shared<platform::MemoryDefaultsStore>();
  auto settings = std::make_shared<Settings>(store);
  settings->setOn(Source::reminders, true);
  settings->setOn(Source::notes, true);
  auto clock = std::make_shared<VirtualClock>(t0);
  // The callback refuses notes and files. Notes is switched on and so shows as denied, while files
  // is off and stays off although it is refused too. Reminders is on and not refused.
  LiveSourceStatus status(
      settings, [](Source s) { return s == Source::notes || s == Source::files; }, clock);
  EXPECT_EQ(status.states(), (std::map<Source, SourceState>{{Source::reminders, SourceState::on},
                                                           {Source::notes, SourceState::denied},
                                                           {Source::files, SourceState::off},
                                                           {Source::agents, SourceState::off}}));

  settings->pause(1h, t0);
  EXPECT_EQ(status.pausedUntil(), t0 + 1h);
  EXPECT_TRUE(status.isPaused(t0));
  clock->advance(1h);
  // The status compares the end with its clock, which now stands at t0 + 1h, and hides a pause
  // that has run out. The settings object itself would still report the stored time.
  EXPECT_EQ(status.pausedUntil(), std::nullopt);
  drainMainQueue();
}

}  // namespace
}  // namespace vesk
