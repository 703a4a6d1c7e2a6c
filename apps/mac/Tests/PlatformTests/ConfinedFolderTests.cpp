// The confined file operations on real folders: what each act refuses, the walk, the move on one
// and across two file systems, and the Trash.
#include "Platform/ConfinedFolder.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <thread>

#include "Platform/FolderWalk.hpp"
#include "Platform/ItemMove.hpp"
#include "Platform/RegularFile.hpp"
#include "Platform/Trash.hpp"
#include "TestSupport/TempHome.hpp"
#include "TestSupport/TestFiles.hpp"

namespace vesk::platform {
namespace {

namespace fs = std::filesystem;
using testing::readFile;

// A chosen folder with a file, a subfolder, and links that lead out of it.
class ConfinedFolderTest : public ::testing::Test {
 protected:
  // The two files are placed first because they bring `root` and `outside` into being; the links
  // need `root` to exist, and `ConfinedFolder::open` comes last for the same reason.
  void SetUp() override {
    testing::placeFile(root / "a.txt", "inside");
    testing::placeFile(root / "sub" / "b.txt", "deeper");
    testing::placeFile(outside / "secret.txt", "OUTSIDE");
    fs::create_symlink(outside / "secret.txt", root / "file-link");
    fs::create_directory_symlink(outside, root / "folder-link");
    // A relative target is resolved from the folder holding the link, so this one leaves `root`
    // through `..` and reaches the same `outside` as the absolute link above.
    fs::create_directory_symlink("../outside", root / "relative-link");
    // This link stays within `root`, yet the tests expect it to be refused on the way like the
    // others: the rule is no link at all, not merely no link that leads out.
    fs::create_directory_symlink("sub", root / "inside-link");
    folder = ConfinedFolder::open(root.string());
  }

  // The order of these members matters: each path is built from the one before it, and `folder` is
  // released before `dir` is destroyed. `base` is canonical because `open` refuses a path with a
  // link in it, and the temporary folder's own path might have one.
  testing::TempDir dir;
  fs::path base = fs::canonical(dir.path());
  fs::path root = base / "root";
  fs::path outside = base / "outside";
  std::shared_ptr<const ConfinedFolder> folder;
};

TEST_F(ConfinedFolderTest, OpensOnlyAFolderWhosePathHasNoLink) {
  EXPECT_EQ(folder->path(), root.string());
  EXPECT_THROW(ConfinedFolder::open((root / "inside-link").string()), ConfinementError);
  EXPECT_THROW(ConfinedFolder::open((root / "folder-link").string()), ConfinementError);
  try {
    ConfinedFolder::open((base / "missing").string());
    ADD_FAILURE() << "opened a missing folder";
  } catch (const std::system_error& error) {
    EXPECT_EQ(error.code().value(), ENOENT);
  }
  EXPECT_THROW(ConfinedFolder::open((root / "a.txt").string()), std::system_error);
  EXPECT_FALSE(ConfinedFolder::namesCompareCanonically());
}

TEST_F(ConfinedFolderTest, FactsTellTheItemItselfAndRefuseLinksOnTheWay) {
  EXPECT_EQ(folder->facts("a.txt")->type, ItemFacts::Type::regular);
  EXPECT_EQ(folder->facts("a.txt")->size, 6u);
  // The empty path names the chosen folder itself.
  EXPECT_EQ(folder->facts("")->type, ItemFacts::Type::folder);
  // Doubled and trailing slashes are ignored, even after a regular file, where a plain `stat`
  // would fail with ENOTDIR.
  EXPECT_EQ(folder->facts("sub//b.txt/")->type, ItemFacts::Type::regular);
  // A link at the end is reported as a link, not followed.
  EXPECT_EQ(folder->facts("file-link")->type, ItemFacts::Type::link);
  EXPECT_EQ(folder->facts("folder-link")->type, ItemFacts::Type::link);
  // An absent item is an empty answer, not an error, whether the last name is missing, a folder on
  // the way is missing, or a file stands where a folder would have to be.
  EXPECT_EQ(folder->facts("missing"), std::nullopt);
  EXPECT_EQ(folder->facts("missing/deeper"), std::nullopt);
  EXPECT_EQ(folder->facts("a.txt/under-a-file"), std::nullopt);
  // The spelling alone can be enough for a refusal: `sub/../a.txt` and `./a.txt` both name a file
  // inside, but `.` and `..` are not accepted as steps, nor is an absolute path.
  for (const char* way : {"folder-link/secret.txt", "relative-link/secret.txt", "inside-link/b.txt", "../outside/secret.txt",
                          "sub/../a.txt", "./a.txt", "/etc/hosts"}) {
    EXPECT_THROW(folder->facts(way), ConfinementError) << way;
  }
}

TEST_F(ConfinedFolderTest, OpensRegularFilesOnlyAndNeverThroughALink) {
  EXPECT_EQ(folder->openFile("sub/b.txt").readAll(), "deeper");
  for (const char* way : {"file-link", "folder-link/secret.txt", "relative-link/secret.txt", "../outside/secret.txt"}) {
    EXPECT_THROW(folder->openFile(way), ConfinementError) << way;
  }
  EXPECT_THROW(folder->openFile("sub"), std::system_error);
  EXPECT_THROW(folder->openFile("missing"), std::system_error);
  ASSERT_EQ(::mkfifo((root / "pipe").c_str(), 0600), 0);
  EXPECT_THROW(folder->openFile("pipe"), std::system_error);  // refused at once, never waiting for a writer
  // An opened subfolder is a confined folder in its own right, so `b.txt` is counted from `sub`,
  // not from `root`.
  EXPECT_EQ(folder->openFolder("sub")->openFile("b.txt").readAll(), "deeper");
  EXPECT_THROW(folder->openFolder("inside-link"), ConfinementError);
}

TEST_F(ConfinedFolderTest, MakesFoldersOneAtATimeBeneath) {
  folder->makeFolders("new/deeper/deepest");
  EXPECT_TRUE(fs::is_directory(root / "new" / "deeper" / "deepest"));
  folder->makeFolders("new/deeper");  // there already
  folder->makeFolders("");
  EXPECT_THROW(folder->makeFolders("folder-link/made"), ConfinementError);
  EXPECT_THROW(folder->makeFolders("inside-link/made"), ConfinementError);
  EXPECT_THROW(folder->makeFolders("a.txt/made"), std::system_error);
  // These are the places where `made` would have appeared had either link been followed, so a
  // refusal that came after the folder was made would show here.
  EXPECT_FALSE(fs::exists(outside / "made"));
  EXPECT_FALSE(fs::exists(root / "sub" / "made"));
}

TEST_F(ConfinedFolderTest, RenamesWithoutReplacingAndRemovesOnlyBeneath) {
  folder->rename("a.txt", *folder, "sub/c.txt");
  EXPECT_EQ(readFile(root / "sub" / "c.txt"), "inside");
  try {
    // Both items exist by now. A plain POSIX rename would silently replace `sub/b.txt`; here it
    // must fail with EEXIST and leave the target's content alone.
    folder->rename("sub/c.txt", *folder, "sub/b.txt");
    ADD_FAILURE() << "replaced an item";
  } catch (const std::system_error& error) {
    EXPECT_EQ(error.code().value(), EEXIST);
  }
  EXPECT_EQ(readFile(root / "sub" / "b.txt"), "deeper");
  EXPECT_THROW(folder->rename("sub/c.txt", *folder, "folder-link/c.txt"), ConfinementError);
  EXPECT_THROW(folder->rename("", *folder, "elsewhere"), ConfinementError);
  EXPECT_THROW(folder->remove(""), ConfinementError);
  EXPECT_THROW(folder->remove("folder-link/secret.txt"), ConfinementError);
  folder->remove("file-link");  // the link itself, not what it points at
  EXPECT_EQ(readFile(outside / "secret.txt"), "OUTSIDE");
  // `symlink_status` looks at the link itself; `fs::exists` on the path would follow it and also
  // report a link with a missing target as gone.
  EXPECT_FALSE(fs::exists(fs::symlink_status(root / "file-link")));
  EXPECT_THROW(folder->remove("sub"), std::system_error);  // not empty
}

TEST_F(ConfinedFolderTest, ReadsAreCappedAsTheyRead) {
  RegularFile file = folder->openFile("a.txt");
  // It grows after it was opened (and checked): the read stops one byte past the limit.
  testing::placeFile(root / "a.txt", std::string(1 << 20, 'x'));
  // `size()` keeps the value from the opening, 6 bytes, while the file now holds 1,048,576. A
  // limit checked against that size alone would let the read through.
  EXPECT_EQ(file.size(), 6u);
  EXPECT_EQ(file.readAll(1000), std::nullopt);
  // The limit is inclusive: a file of exactly 1,048,576 bytes is read whole, and a limit one byte
  // lower gives nothing rather than a shortened text.
  EXPECT_EQ(folder->openFile("a.txt").readAll(1 << 20)->size(), 1u << 20);
  EXPECT_EQ(folder->openFile("a.txt").readAll((1 << 20) - 1), std::nullopt);
}

TEST_F(ConfinedFolderTest, PathsOfItemsBeneath) {
  ConfinedPath item{folder, "sub/b.txt"};
  EXPECT_EQ(item.path(), root / "sub" / "b.txt");
  EXPECT_EQ(item.name(), "b.txt");
  EXPECT_EQ(item.parent().relative, "sub");
  EXPECT_EQ(item.parent().parent().relative, "");
  // No slash is added for the empty path: `root/` and `root` compare as different paths.
  EXPECT_EQ(ConfinedPath({folder, ""}).path(), root);
}

TEST_F(ConfinedFolderTest, TheWalkVisitsEachItemOnceWithoutFollowingLinks) {
  std::vector<std::pair<std::string, bool>> seen;
  walkFolder(*folder, [&](const std::string& relative, bool regular) {
    seen.emplace_back(relative, regular);
    return true;
  });
  // A set, since the order of items within a folder is not fixed. It would also swallow repeats,
  // so the size check below is what proves that no item was visited twice.
  std::set<std::pair<std::string, bool>> expected = {
      {"a.txt", true},          {"sub", false},          {"sub/b.txt", true}, {"file-link", false},
      {"folder-link", false},   {"relative-link", false}, {"inside-link", false}};
  EXPECT_EQ(std::set(seen.begin(), seen.end()), expected);
  EXPECT_EQ(seen.size(), expected.size());
  // A folder's items come right after it.
  auto at = std::find(seen.begin(), seen.end(), std::pair<std::string, bool>{"sub", false});
  ASSERT_NE(at, seen.end());
  EXPECT_EQ(*(at + 1), (std::pair<std::string, bool>{"sub/b.txt", true}));

  size_t visits = 0;
  // Returning false stops the walk: the first visit gives 1 < 2 and goes on, the second gives 2 <
  // 2 and ends it, though seven items are there.
  walkFolder(*folder, [&](const std::string&, bool) { return ++visits < 2; });
  EXPECT_EQ(visits, 2u);
}

TEST_F(ConfinedFolderTest, MovesOnOneFileSystemByRenameNeverReplacing) {
  moveItem({folder, "sub"}, {folder, "moved"});
  EXPECT_EQ(readFile(root / "moved" / "b.txt"), "deeper");
  // The target is the item's exact new path, so an existing folder there is a conflict, not a
  // place to move into.
  EXPECT_THROW(moveItem({folder, "a.txt"}, {folder, "moved"}), std::system_error);
  EXPECT_THROW(moveItem({folder, "a.txt"}, {folder, "folder-link/a.txt"}), ConfinementError);
  EXPECT_THROW(moveItem({folder, ""}, {folder, "x"}), ConfinementError);
  EXPECT_EQ(readFile(root / "a.txt"), "inside");
  EXPECT_EQ(std::distance(fs::directory_iterator(outside), {}), 1);
}

// A folder on the memory file system of /dev/shm, where a move from the disk must copy.
class MemoryFolder {
 public:
  // `mkdtemp` writes the final name over the X's, hence the mutable string. On failure `path_`
  // stays empty, which the test takes as a reason to skip.
  MemoryFolder() {
    std::string pattern = "/dev/shm/vesk-test-XXXXXX";
    if (::mkdtemp(pattern.data())) path_ = pattern;
  }
  ~MemoryFolder() {
    std::error_code ignored;
    if (!path_.empty()) fs::remove_all(path_, ignored);
  }
  MemoryFolder(const MemoryFolder&) = delete;
  MemoryFolder& operator=(const MemoryFolder&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// False also when either `stat` fails, so the caller rules out an empty path first.
bool onOneFileSystem(const fs::path& a, const fs::path& b) {
  struct stat sa {}, sb {};
  return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev;
}

TEST_F(ConfinedFolderTest, MovesAcrossFileSystemsByACopyThatLeavesNothingBehind) {
  MemoryFolder memory;
  if (memory.path().empty() || onOneFileSystem(memory.path(), root)) GTEST_SKIP() << "no second file system";
  auto ram = ConfinedFolder::open(fs::canonical(memory.path()).string());
  testing::placeFile(root / "sub" / "deep" / "c.txt", "c");
  fs::create_symlink("deep/c.txt", root / "sub" / "latest");
  moveItem({folder, "sub"}, {ram, "sub"});
  EXPECT_FALSE(fs::exists(root / "sub"));
  EXPECT_EQ(readFile(memory.path() / "sub" / "b.txt"), "deeper");
  // The link arrives as a link with its text unchanged, not as a copy of `c.txt`.
  EXPECT_EQ(fs::read_symlink(memory.path() / "sub" / "latest"), "deep/c.txt");
  EXPECT_EQ(std::distance(fs::directory_iterator(memory.path()), {}), 1);  // no private folder left

  // Never onto an item that is there, nor through a link at the target.
  testing::placeFile(root / "sub" / "b.txt", "again");
  EXPECT_THROW(moveItem({folder, "sub"}, {ram, "sub"}), std::system_error);
  fs::create_directory_symlink(outside, memory.path() / "out");
  EXPECT_THROW(moveItem({folder, "a.txt"}, {ram, "out/a.txt"}), ConfinementError);
  EXPECT_EQ(readFile(root / "a.txt"), "inside");
  EXPECT_FALSE(fs::exists(outside / "a.txt"));
}

TEST(FreedesktopTrash, PutsLocatesAndForgets) {
  testing::TempHome home;
  testing::TempDir dir;
  const fs::path root = fs::canonical(dir.path());
  testing::placeFile(root / "box" / "in.txt", "in");
  auto folder = ConfinedFolder::open(root.string());
  auto trash = Trash::user();

  fs::path trashed = trash->put({folder, "box"});
  const fs::path bin = fs::canonical(home.path()) / ".local/share/Trash";
  EXPECT_EQ(trashed, bin / "files" / "box");
  EXPECT_EQ(readFile(trashed / "in.txt"), "in");
  EXPECT_EQ(readFile(bin / "info" / "box.trashinfo").rfind("[Trash Info]\nPath=" + (root / "box").string() + "\n", 0), 0u);
  EXPECT_FALSE(fs::exists(root / "box"));

  std::optional<ConfinedPath> found = trash->locate(trashed);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->path(), trashed);
  // Restoring takes two steps: the item is moved back first, then `forget` drops its record, so an
  // item in the bin is not left without one.
  moveItem(*found, {folder, "box"});
  trash->forget(trashed);
  EXPECT_FALSE(fs::exists(bin / "info" / "box.trashinfo"));
  EXPECT_EQ(readFile(root / "box" / "in.txt"), "in");

  // A name that is not UTF-8 is recorded as its bytes, percent-encoded.
  testing::placeFile(root / "caf\xE9", "x");
  EXPECT_EQ(trash->put({folder, "caf\xE9"}), bin / "files" / "caf\xE9");
  // Only the recorded path is encoded; the names in `files` and `info` keep the raw byte.
  EXPECT_NE(readFile(bin / "info" / "caf\xE9.trashinfo").find("/caf%E9\n"), std::string::npos);
  EXPECT_EQ(trash->locate(root / "gone" / "x"), std::nullopt);
}

}  // namespace
}  // namespace vesk::platform
