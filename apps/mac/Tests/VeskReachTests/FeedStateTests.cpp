/*
 * Saves feed states to temporary folders and loads them back, to pin down the JSON text, the file
 * modes and what a store does when its file is missing, malformed or changed. A state goes through
 * save into one JSON file per source and must come back equal from load. The store also keeps what
 * it last saved in memory, so several tests open a second FeedStateStore on the same folder:
 * having no memory of its own, it shows what is really on disk. No test depends on another, as
 * each makes its own temporary folder.
 */
#include "VeskReach/Feeds/FeedState.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sys/stat.h>

#include "TestSupport/TempHome.hpp"
#include "TestSupport/TestFiles.hpp"
#include "TestSupport/TestTimes.hpp"

namespace vesk {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

using testing::t0;
// The moment t0 counted from 1 January 2001 UTC, the form idsCheckedAt has in the file: Unix time
// 1,772,355,907 minus 978,307,200 gives 794,048,707.
constexpr double t0Since2001 = 794'048'707;

using testing::readFile;
using testing::modeOf;
using testing::writeFile;

// Gives all five fields a value other than the default, so one lost on the way to disk and back
// makes the comparison fail.
FeedState fullState() {
  FeedState state;
  // The keys cover a path with slashes, a colon and a character outside ASCII.
  state.hashes = {{"/Users/me/a.txt", "h1"}, {"list:L7", "h2"}, {"é", "h3"}};
  state.stats = {{"/Users/me/a.txt", "12:1700000000:4242"}};
  state.cursor = "2026-03-01T09:05:07Z";
  state.fullDone = true;
  // A quarter of a second is exact in binary, so the time survives being stored as a
  // floating-point number of seconds and can be compared for equality.
  state.idsCheckedAt = t0 + 250ms;
  return state;
}

TEST(FeedStateStore, LoadWithoutAFileGivesTheDefaultAndCreatesNothing) {
  testing::TempDir dir;
  FeedStateStore store(dir.path() / "Vesk" / "feeds");
  for (Source source : allSources) EXPECT_EQ(store.load(source), FeedState());
  // Looks at the parent of the store's folder, so neither of the two levels may have been made by
  // loading.
  EXPECT_FALSE(fs::exists(dir.path() / "Vesk"));
}

TEST(FeedStateStore, SaveMakesPrivateFoldersAndLoadGivesTheStateBack) {
  testing::TempDir dir;
  const fs::path folder = dir.path() / "Vesk" / "feeds";
  FeedStateStore store(folder);
  const FeedState state = fullState();

  store.save(Source::files, state);

  EXPECT_EQ(store.file(Source::files), folder / "files.json");
  EXPECT_EQ(modeOf(folder), 0700);
  // Both levels were missing before the save, and the outer one must be as private as the inner
  // one.
  EXPECT_EQ(modeOf(folder.parent_path()), 0700);
  EXPECT_EQ(store.load(Source::files), state);
  EXPECT_EQ(store.load(Source::notes), FeedState());  // one file per source
  // A second store over the same folder reads the same.
  EXPECT_EQ(FeedStateStore(folder).load(Source::files), state);
  EXPECT_EQ(fs::directory_iterator(folder)->path().filename(), "files.json");  // no temporary left
}

TEST(FeedStateStore, AnExistingFolderKeepsItsMode) {
  testing::TempDir dir;
  ::chmod(dir.path().c_str(), 0755);
  // The mode 0755 differs from the 0700 the store gives folders it makes, so a store that
  // tightened a folder it found would show here.
  FeedStateStore(dir.path()).save(Source::agents, fullState());
  EXPECT_EQ(modeOf(dir.path()), 0755);
  EXPECT_TRUE(fs::exists(dir.path() / "agents.json"));
}

TEST(FeedStateStore, WritesCompactJSONWithEscapedSlashesAndDatesSince2001) {
  testing::TempDir dir;
  FeedStateStore store(dir.path());
  FeedState state;
  state.hashes = {{"/a/b", "h"}};
  state.cursor = "42";
  state.idsCheckedAt = t0;
  store.save(Source::notes, state);

  const std::string text = readFile(dir.path() / "notes.json");
  // In the raw string the backslashes are literal: the file must hold a backslash before each
  // slash of the key.
  EXPECT_NE(text.find(R"({"\/a\/b":"h"})"), std::string::npos) << text;
  // No value of this state contains a space, so one found here could only be layout.
  EXPECT_EQ(text.find(' '), std::string::npos) << text;
  EXPECT_EQ(text.find('\n'), std::string::npos) << text;
  const JSONValue json = JSONValue::parse(text);
  EXPECT_EQ(json["idsCheckedAt"]->asDouble(), t0Since2001);
  EXPECT_EQ(*json["cursor"], JSONValue("42"));
  // Default values are written out too. A file without fullDone loads as the default state, so
  // leaving out a false flag would lose the hashes with it.
  EXPECT_EQ(*json["fullDone"], JSONValue(false));
  EXPECT_EQ(*json["stats"], JSONValue::object());
  EXPECT_EQ(store.load(Source::notes), state);
}

// The state is streamed to its file: the text must be the one the JSON value writes.
TEST(FeedState, EncodedIsTheTextOfItsJSON) {
  FeedState empty;
  FeedState escaped;
  // The length 5 keeps the null character and the x after it; built from the bare literal, the
  // string would end at "nul". The other entries bring quotes, a backslash, a newline, a delete
  // character, a four-byte emoji and an empty value.
  escaped.hashes = {{"a\"b\\c", "\u00e9/\n"}, {std::string("nul\0x", 5), "\x7f"}, {"\U0001F600", ""}};
  escaped.stats = {{"/x/y", "1|2"}};
  escaped.cursor = "</script>";
  FeedState partial;
  partial.stats = {{"only", "stats"}};
  // 14,600 days before t0 falls in March 1986, which is stored as the negative number
  // -467,391,293.
  partial.idsCheckedAt = t0 - 24h * 365 * 40;  // before 2001
  for (const FeedState& state : {empty, escaped, partial, fullState()}) {
    EXPECT_EQ(state.encoded(), state.toJSON().write(JSONWriteOptions::defaultEncoding()));
  }
}

TEST(FeedStateStore, LeavesOutACursorAndCheckTimeItDoesNotHave) {
  testing::TempDir dir;
  FeedStateStore store(dir.path());
  FeedState state;
  state.hashes = {{"r1", "h"}};
  state.fullDone = true;
  store.save(Source::reminders, state);

  const JSONValue json = JSONValue::parse(readFile(dir.path() / "reminders.json"));
  // Looking up a key gives a pointer to its value, and nullptr means the object has no such key.
  EXPECT_EQ(json["cursor"], nullptr);
  EXPECT_EQ(json["idsCheckedAt"], nullptr);
  EXPECT_EQ(store.load(Source::reminders), state);
}

// The rule the table spells out: hashes, stats and fullDone must be there with the right types,
// cursor and idsCheckedAt may be absent or null, and unknown keys are skipped. One bad field gives
// up the whole state, so good hashes beside a bad cursor are not kept.
TEST(FeedStateStore, ReadsWhatItCanAndTheDefaultForAnythingElse) {
  FeedState withHashes;
  withHashes.hashes = {{"a/b", "h"}};
  withHashes.fullDone = true;
  FeedState checked;
  checked.idsCheckedAt = t0 + 500ms;
  FeedState beforeReference;
  // 978,307,200 is the Unix time of 1 January 2001, so one day less must match the -86400 in the
  // file.
  beforeReference.idsCheckedAt = WallTime(std::chrono::seconds(978'307'200 - 86'400));

  struct Case {
    const char* name;
    std::string text;
    FeedState expected;
  };
  // The first four cases are read and the rest give the default. The last one is valid JSON with a
  // number in the right place, yet 1e300 seconds fits no date and has to be turned down before it
  // becomes a time.
  const Case cases[] = {
      {"escaped slash and null optionals", R"({"hashes":{"a\/b":"h"},"stats":{},"fullDone":true,"cursor":null,"idsCheckedAt":null})", withHashes},
      {"unknown keys ignored", R"({"hashes":{"a/b":"h"},"stats":{},"fullDone":true,"extra":[1,2]})", withHashes},
      {"fraction of a second", R"({"hashes":{},"stats":{},"fullDone":false,"idsCheckedAt":794048707.5})", checked},
      {"before 2001", R"({"hashes":{},"stats":{},"fullDone":false,"idsCheckedAt":-86400})", beforeReference},
      {"empty file", "", FeedState()},
      {"not JSON", "hashes", FeedState()},
      {"cut short", R"({"hashes":{},"stats":{},"fullD)", FeedState()},
      {"not an object", "[]", FeedState()},
      {"fullDone missing", R"({"hashes":{"a":"h"},"stats":{}})", FeedState()},
      {"fullDone not a boolean", R"({"hashes":{"a":"h"},"stats":{},"fullDone":1})", FeedState()},
      {"hashes missing", R"({"stats":{},"fullDone":true})", FeedState()},
      {"hashes not of strings", R"({"hashes":{"a":1},"stats":{},"fullDone":true})", FeedState()},
      {"hashes an array", R"({"hashes":["a"],"stats":{},"fullDone":true})", FeedState()},
      {"stats null", R"({"hashes":{},"stats":null,"fullDone":true})", FeedState()},
      {"cursor a number", R"({"hashes":{},"stats":{},"fullDone":true,"cursor":7})", FeedState()},
      {"check time a string", R"({"hashes":{},"stats":{},"fullDone":true,"idsCheckedAt":"x"})", FeedState()},
      {"check time beyond any date", R"({"hashes":{},"stats":{},"fullDone":true,"idsCheckedAt":1e300})", FeedState()},
  };
  testing::TempDir dir;
  FeedStateStore store(dir.path());
  for (const Case& c : cases) {
    // One store serves all the cases while its file is rewritten from outside, so each load has to
    // look at the file again.
    writeFile(store.file(Source::notes), c.text);
    EXPECT_EQ(store.load(Source::notes), c.expected) << c.name;
  }
}

TEST(FeedStateStore, ClearDeletesOnlyThatSourcesFile) {
  testing::TempDir dir;
  FeedStateStore store(dir.path() / "feeds");
  store.clear(Source::files);  // nothing to delete, no folder either
  EXPECT_FALSE(fs::exists(dir.path() / "feeds"));

  store.save(Source::files, fullState());
  store.save(Source::notes, fullState());
  store.clear(Source::files);
  EXPECT_FALSE(fs::exists(store.file(Source::files)));
  // The store saved this state a moment ago, so clear must also make it forget what it remembers.
  EXPECT_EQ(store.load(Source::files), FeedState());
  EXPECT_EQ(store.load(Source::notes), fullState());
}

TEST(FeedStateStore, AFolderThatCannotBeMadeFailsQuietly) {
  testing::TempDir dir;
  // A plain file under the folder's name makes creating the folder impossible, whatever rights the
  // test runs with.
  writeFile(dir.path() / "feeds", "a file where the folder should be");
  FeedStateStore store(dir.path() / "feeds");
  store.save(Source::agents, fullState());
  // A state that could not be written must not be handed back from memory as if it had been
  // stored.
  EXPECT_EQ(store.load(Source::agents), FeedState());
  EXPECT_EQ(readFile(dir.path() / "feeds"), "a file where the folder should be");
}

TEST(FeedStateStore, SaveReplacesTheWholeFile) {
  testing::TempDir dir;
  FeedStateStore store(dir.path());
  store.save(Source::files, fullState());
  // A default state is written like any other, in place of the full one.
  store.save(Source::files, FeedState());
  EXPECT_EQ(store.load(Source::files), FeedState());
  EXPECT_EQ(modeOf(store.file(Source::files)), 0600);
}

// Gives the inode number, or 0 when the file cannot be examined. A save that writes puts a new
// file in place of the old one, so the number tells whether anything was written.
ino_t inodeOf(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// A state saved again unchanged is not written again, yet it is on disk for the next start; a
// changed one is written.
TEST(FeedStateStore, WritesAStateOnlyWhenItChanged) {
  testing::TempDir dir;
  FeedStateStore store(dir.path());
  const fs::path file = store.file(Source::files);
  store.save(Source::files, fullState());
  const ino_t first = inodeOf(file);

  store.save(Source::files, store.load(Source::files));
  EXPECT_EQ(inodeOf(file), first);
  EXPECT_EQ(FeedStateStore(dir.path()).load(Source::files), fullState());  // after a restart

  FeedState moved = fullState();
  // Only the cursor differs, so comparing the hashes and stats alone would miss the change.
  moved.cursor = "8";
  store.save(Source::files, moved);
  EXPECT_NE(inodeOf(file), first);
  // The inode check above would also pass with no file at all, since 0 differs from the first
  // number; reading through a new store shows the file is there.
  EXPECT_EQ(FeedStateStore(dir.path()).load(Source::files), moved);
}

// The store remembers what it saved only while its file stands as it left it: a file changed,
// removed or replaced by anyone else is read, or written, again.
TEST(FeedStateStore, AFileChangedBehindItsBackIsReadAndWrittenAgain) {
  testing::TempDir dir;
  FeedStateStore store(dir.path());
  const fs::path file = store.file(Source::notes);
  FeedState other;
  other.hashes = {{"n1", "h"}};
  other.fullDone = true;

  store.save(Source::notes, fullState());
  writeFile(file, R"({"hashes":{"n1":"h"},"stats":{},"fullDone":true})");  // rewritten in place
  EXPECT_EQ(store.load(Source::notes), other);

  store.save(Source::notes, fullState());
  fs::remove(file);
  EXPECT_EQ(store.load(Source::notes), FeedState());
  store.save(Source::notes, fullState());  // the same state, but its file is gone
  EXPECT_EQ(FeedStateStore(dir.path()).load(Source::notes), fullState());

  // The temporary store knows nothing of the first one, which must notice by itself that the file
  // is no longer the one it wrote.
  FeedStateStore(dir.path()).save(Source::notes, other);  // replaced by another store
  EXPECT_EQ(store.load(Source::notes), other);
  store.clear(Source::notes);
  EXPECT_EQ(store.load(Source::notes), FeedState());
}

// Without its items, a state is the stored one with no hashes and no stat keys: from the state
// the store remembers, from a file changed behind its back, and the default without a file.
TEST(FeedStateStore, LoadWithoutItemsKeepsAllButTheHashesAndStatKeys) {
  testing::TempDir dir;
  FeedStateStore store(dir.path());
  // What is left to compare is the cursor, the flag and the check time.
  FeedState bare = fullState();
  bare.hashes.clear();
  bare.stats.clear();
  EXPECT_EQ(store.loadWithoutItems(Source::files), FeedState());

  store.save(Source::files, fullState());
  EXPECT_EQ(store.loadWithoutItems(Source::files), bare);
  // Stripping the items must work on a copy: were the remembered state itself emptied, this load
  // would come back without hashes.
  EXPECT_EQ(store.load(Source::files), fullState());  // the stored state keeps its items

  // The new text has no idsCheckedAt, so the time from the earlier save must not linger in the
  // answer.
  writeFile(store.file(Source::files), R"({"hashes":{"n1":"h"},"stats":{"n1":"1|2"},"cursor":"9","fullDone":true})");
  FeedState rewritten;
  rewritten.cursor = "9";
  rewritten.fullDone = true;
  EXPECT_EQ(store.loadWithoutItems(Source::files), rewritten);
}

}  // namespace
}  // namespace vesk
