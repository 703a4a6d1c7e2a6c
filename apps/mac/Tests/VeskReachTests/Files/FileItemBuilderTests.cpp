/*
 * Runs FileItemBuilder against real files, folders, links and pipes below a temporary folder.
 * enumerate lists the paths worth feeding, item turns one path and its root into a ChangeItem, and
 * statKey gives the short "size|seconds" text. item and statKey are also called on paths that
 * enumerate would never return, so each has to refuse unsuitable files by itself. Modification
 * times are set by hand, because hashes and keys depend on them and a freshly written file would
 * carry the current time.
 */
#include "VeskReach/Files/FileItemBuilder.hpp"

#include <algorithm>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "VeskReach/Files/Hashing.hpp"
#include "TestSupport/TempHome.hpp"
#include "TestSupport/TestFiles.hpp"

namespace vesk {
namespace {

namespace fs = std::filesystem;

// Sets the modification time without following a final link.
void setModified(const fs::path& path, time_t seconds, long nanoseconds) {
  // The first entry is the access time, which UTIME_OMIT leaves as it is; the second is the
  // modification time.
  timespec times[2] = {{0, UTIME_OMIT}, {seconds, nanoseconds}};
  // A failed ASSERT returns from this helper only: the test is marked as failed but runs on with
  // the old time.
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

class FileItemBuilderTest : public ::testing::Test {
 protected:
  // Resolved first, because enumerate returns resolved paths and a temporary folder may itself lie
  // behind a link. Only the temporary folder has to exist for this; "root" is appended afterwards
  // and may still be missing.
  fs::path root() const { return fs::canonical(dir_.path()) / "root"; }
  fs::path outside() const { return fs::canonical(dir_.path()) / "outside"; }

  // A chosen folder holding two files worth feeding and everything that must be passed over.
  void makeTree() {
    testing::placeFile(root() / "a.txt", "a");
    testing::placeFile(root() / "sub" / "deeper" / "b.md", "b");
    testing::placeFile(root() / ".hidden" / "c.txt", "c");
    testing::placeFile(root() / ".profile", "p");
    testing::placeFile(root() / "sub" / "node_modules" / "lib" / "d.js", "d");
    // The upper-case suffix shows that bundle names are matched without regard to case.
    testing::placeFile(root() / "Tool.APP" / "Contents" / "e", "e");
    testing::placeFile(root() / "Trip.photoslibrary" / "database" / "f", "f");
    testing::placeFile(root() / "Essay.rtfd" / "TXT.rtf", "{\\rtf1 g}");
    // A regular file, so its name alone keeps it out of the list.
    testing::placeFile(root() / "file.app", "not entered, not listed");
    testing::placeFile(outside() / "secret.txt", "s");
    // If links were followed, this one would list a.txt a second time, and link-to-folder would do
    // the same for b.md.
    fs::create_symlink(root() / "a.txt", root() / "link-to-file.txt");
    fs::create_directory_symlink(root() / "sub", root() / "link-to-folder");
    fs::create_directory_symlink(outside(), root() / "link-out");
    // The target is never created, so resolving this link fails.
    fs::create_symlink(root() / "nowhere", root() / "dangling.txt");
    // The name looks like a text file; only the file type rules it out. Opening a pipe for reading
    // would block until a writer came.
    ASSERT_EQ(mkfifo((root() / "pipe.txt").c_str(), 0600), 0);
  }

  testing::TempDir dir_;
  FileItemBuilder builder_;
};

TEST_F(FileItemBuilderTest, EnumerateListsRegularFilesWithoutFollowingLinksOrEnteringSkippedFolders) {
  makeTree();
  std::vector<fs::path> files = builder_.enumerate(root());
  // Sorted before comparing, so the test asks for no particular order from enumerate.
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, (std::vector<fs::path>{root() / "a.txt", root() / "sub" / "deeper" / "b.md"}));

  // A chosen folder reached through a link gives the resolved paths.
  fs::create_directory_symlink(root(), dir_.path() / "root-link");
  files = builder_.enumerate(dir_.path() / "root-link");
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, (std::vector<fs::path>{root() / "a.txt", root() / "sub" / "deeper" / "b.md"}));

  // A missing folder and a root that is a regular file both give an empty list, not an exception.
  EXPECT_TRUE(builder_.enumerate(dir_.path() / "missing").empty());
  EXPECT_TRUE(builder_.enumerate(root() / "a.txt").empty());
}

TEST_F(FileItemBuilderTest, EnumeratePassesOverUnreadableFolders) {
  if (geteuid() == 0) GTEST_SKIP() << "permissions do not bind root";
  testing::placeFile(root() / "open" / "kept.txt", "k");
  testing::placeFile(root() / "closed" / "unseen.txt", "u");
  fs::permissions(root() / "closed", fs::perms::none);
  std::vector<fs::path> files = builder_.enumerate(root());
  // Permissions come back before the check, since a folder without them cannot be emptied when the
  // tree is deleted.
  fs::permissions(root() / "closed", fs::perms::owner_all);
  EXPECT_EQ(files, std::vector<fs::path>{root() / "open" / "kept.txt"});
}

TEST_F(FileItemBuilderTest, ItemDescribesTheFileAndHashesPathSizeAndWholeSeconds) {
  fs::path file = root() / "Report.PDF";
  testing::placeFile(file, std::string(1532, 'x'));
  // 0.9 seconds past 100: rounding would give 101, while the hash, the date and the key below all
  // expect 100.
  setModified(file, 100, 900'000'000);

  std::optional<ChangeItem> item = builder_.item(file, root().string());
  ASSERT_TRUE(item);
  EXPECT_EQ(item->id, file.string());
  // The hash covers the text path|size|seconds and not the bytes of the file, so the path is part
  // of it and two files of equal size and time still differ.
  EXPECT_EQ(item->hash, Hashing::sha256(file.string() + "|1532|100"));
  EXPECT_EQ(item->kind, "file");
  EXPECT_EQ(item->title, "Report.PDF");
  EXPECT_EQ(item->body, std::nullopt);
  EXPECT_EQ(item->gone, std::nullopt);

  // The creation date is there only when the file system keeps one.
  JSONObject meta = *item->meta.asObject();
  if (const JSONValue* created = meta.find("created")) {
    ASSERT_NE(created->asString(), nullptr);
    EXPECT_TRUE(Wire::date(*created->asString()));
    // Taken out of the copy so that the comparison below can be exact: a further or missing key in
    // the metadata fails it.
    meta.erase("created");
  }
  // 100 seconds after the epoch is one minute and 40 seconds past midnight. The extension is
  // lower-cased here, while the title above keeps "Report.PDF".
  EXPECT_EQ(JSONValue(meta), JSONValue::object({{"path", file.string()},
                                                {"size", 1532},
                                                {"modified", "1970-01-01T00:01:40Z"},
                                                {"ext", "pdf"},
                                                {"folder", root().string()},
                                                {"document", true}}));
  EXPECT_EQ(FileItemBuilder::statKey(file), "1532|100");
}

TEST_F(FileItemBuilderTest, ItemOfAFileWithoutExtension) {
  testing::placeFile(root() / "README", "");
  std::optional<ChangeItem> item = builder_.item(root() / "README", root().string());
  ASSERT_TRUE(item);
  // An empty file is still an item, and a missing extension is given as an empty string, not left
  // out of the metadata.
  EXPECT_EQ(*(*item->meta["ext"]).asString(), "");
  EXPECT_EQ((*item->meta["document"]).asBool(), false);
  EXPECT_EQ((*item->meta["size"]).asInt(), 0);
}

TEST_F(FileItemBuilderTest, ItemAndStatKeyRefuseWhatIsNotAFeedableRegularFile) {
  makeTree();
  const std::string r = root().string();
  // The first four are regular files refused for a folder name between root and file, the last is
  // a regular file outside the root. The others are links, a pipe, a folder and a missing path.
  for (const fs::path& path : {root() / ".hidden" / "c.txt", root() / "sub" / "node_modules" / "lib" / "d.js",
                               root() / "Tool.APP" / "Contents" / "e", root() / "Trip.photoslibrary" / "database" / "f",
                               root() / "link-to-file.txt", root() / "dangling.txt", root() / "pipe.txt",
                               root() / "sub", root() / "missing.txt", outside() / "secret.txt"}) {
    EXPECT_EQ(builder_.item(path, r), std::nullopt) << path;
  }
  // statKey gets no root, so it cannot judge hidden folders or bundles; this list holds only paths
  // refused for their type or absence.
  for (const fs::path& path : {root() / "sub", root() / "link-to-file.txt", root() / "dangling.txt",
                               root() / "pipe.txt", root() / "missing.txt"}) {
    EXPECT_EQ(FileItemBuilder::statKey(path), std::nullopt) << path;
  }
}

TEST_F(FileItemBuilderTest, StatKeyFollowsSizeAndWholeSecondsOnly) {
  fs::path file = root() / "notes.txt";
  testing::placeFile(file, "four");
  struct Case {
    time_t seconds;
    long nanoseconds;
    std::string key;
  };
  // Nanoseconds count forward from the seconds, also before 1970: -2 s plus 0.5 s is -1.5 s, which
  // truncates to -1, where flooring would give -2.
  const Case cases[] = {
      {100, 0, "4|100"},
      {100, 999'999'999, "4|100"},
      {1'700'000'000, 500'000'000, "4|1700000000"},
      // Before 1970 the seconds are truncated toward zero, not floored.
      {-2, 500'000'000, "4|-1"},
      {-3, 0, "4|-3"},
  };
  for (const Case& c : cases) {
    setModified(file, c.seconds, c.nanoseconds);
    EXPECT_EQ(FileItemBuilder::statKey(file), c.key) << c.seconds << "." << c.nanoseconds;
  }

  // Touching changes the key and the hash; new content of the same size in the same second
  // changes neither.
  setModified(file, 200, 0);
  std::string before = builder_.item(file, root().string())->hash;
  testing::placeFile(file, "FOUR");
  // Writing the file moved its time to now, so it is put back into second 200, this time with a
  // fraction that must not count.
  setModified(file, 200, 700'000'000);
  EXPECT_EQ(FileItemBuilder::statKey(file), "4|200");
  EXPECT_EQ(builder_.item(file, root().string())->hash, before);
  setModified(file, 201, 0);
  EXPECT_NE(builder_.item(file, root().string())->hash, before);
}

}  // namespace
}  // namespace vesk
