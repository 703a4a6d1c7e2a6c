/*
 * Runs the path and file helpers against real temporary folders, then inspects modes, names and
 * contents on disk. Modes are compared exactly, often under a umask that would spoil them, since
 * asking the system for a mode at creation is not enough. Failure cases also check that what stood
 * there before is untouched. HOME and the umask belong to the whole process, so small scope
 * objects hold the changes made to them.
 */
#include "Platform/Paths.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "TestSupport/TempHome.hpp"
#include "TestSupport/TestFiles.hpp"

namespace vesk::paths {
namespace {

using vesk::testing::TempDir;
using vesk::testing::TempHome;

using testing::readFile;
using testing::modeOf;

// A directory iterator gives entries in no set order, so the names are sorted before being
// compared with a fixed list.
std::vector<std::string> namesIn(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Sets the process's umask for one test.
class Umask {
 public:
  // umask() returns the mask it replaces, which is the only way to learn it; the destructor puts
  // that one back.
  explicit Umask(mode_t mask) : old_(::umask(mask)) {}
  ~Umask() { ::umask(old_); }

 private:
  mode_t old_;
};

TEST(Home, ComesFromHomeThenThePasswordDatabase) {
  TempHome temp;
  EXPECT_EQ(home(), temp.path());
  EXPECT_EQ(applicationSupport(), temp.path() / "Library/Application Support");
  EXPECT_EQ(logs(), temp.path() / "Library/Logs");

  const passwd* entry = ::getpwuid(::getuid());
  ASSERT_NE(entry, nullptr);
  // An empty HOME counts as no HOME: both this and the unset variable lead to the password
  // database entry.
  setenv("HOME", "", 1);
  EXPECT_EQ(home(), fs::path(entry->pw_dir));
  unsetenv("HOME");
  EXPECT_EQ(home(), fs::path(entry->pw_dir));
}

TEST(EnsureFolder, CreatesParentsAndAppliesTheModeExactly) {
  TempDir dir;
  // Under this mask a plain mkdir with 0755 would yield 0700, so the check below passes only if
  // the mode is set separately.
  Umask mask(0077);
  const fs::path folder = dir.path() / "a" / "b" / "c";
  ensureFolder(folder, 0755);  // wider than the umask allows: set anyway
  EXPECT_EQ(modeOf(folder), 0755u);
  EXPECT_TRUE(fs::is_directory(dir.path() / "a" / "b"));

  ensureFolder(folder, 0700);  // an existing folder is narrowed too
  EXPECT_EQ(modeOf(folder), 0700u);
  ensureFolder(folder / "", 0750);  // a trailing separator names the same folder
  EXPECT_EQ(modeOf(folder), 0750u);
}

TEST(EnsureFolder, FailsWhereAFileStands) {
  TempDir dir;
  std::ofstream(dir.path() / "file") << "x";
  EXPECT_THROW(ensureFolder(dir.path() / "file", 0700), fs::filesystem_error);
  EXPECT_THROW(ensureFolder(dir.path() / "file" / "sub", 0700), fs::filesystem_error);
  EXPECT_EQ(readFile(dir.path() / "file"), "x");
}

TEST(RemoveTree, TakesClosedFoldersAndTreesDeeperThanAPathButNoLinksTarget) {
  TempDir base;
  const fs::path tree = base.path() / "tree", outside = base.path() / "outside";
  fs::create_directories(tree / "closed/inner");
  testing::writeFile(tree / "closed/inner/file", "x");
  testing::placeFile(outside / "kept", "x");
  fs::create_directory_symlink(outside, tree / "link");
  // A chain of folders whose full path is longer than any one path may be.
  int fd = ::open(tree.c_str(), O_RDONLY | O_DIRECTORY);
  // Each level adds the five bytes of "/deep", about 7500 in all, beyond Linux's limit of 4096 for
  // one path. So every folder is made and opened relative to its parent's descriptor, and only one
  // descriptor stays open at a time.
  for (int depth = 0; depth < 1500 && fd >= 0; ++depth) {
    ASSERT_EQ(::mkdirat(fd, "deep", 0700), 0);
    const int next = ::openat(fd, "deep", O_RDONLY | O_DIRECTORY);
    ::close(fd);
    fd = next;
  }
  ASSERT_GE(fd, 0);
  ::fchmod(fd, 0);
  ::close(fd);
  fs::permissions(tree / "closed/inner", fs::perms::none);
  // Without write permission here an ordinary user cannot delete `inner`, and `inner` itself
  // cannot be listed, so removal has to open folders up as it goes.
  fs::permissions(tree / "closed", fs::perms::owner_read | fs::perms::owner_exec);
  EXPECT_TRUE(removeTree(tree));
  EXPECT_FALSE(fs::exists(fs::symlink_status(tree)));
  EXPECT_EQ(readFile(outside / "kept"), "x");
  EXPECT_TRUE(removeTree(tree));  // nothing there: nothing left to remove
}

TEST(EnsurePrivateFolder, MakesItOrTakesOnlyAFolderOfThisUsersOwn) {
  TempDir base;
  const fs::path made = base.path() / "a/private";
  ensurePrivateFolder(made);
  EXPECT_EQ(modeOf(made), 0700u);
  fs::permissions(made, fs::perms::all);
  ensurePrivateFolder(made);  // this user's own: taken, and closed again
  EXPECT_EQ(modeOf(made), 0700u);
  fs::create_directory_symlink(made, base.path() / "link");
  EXPECT_THROW(ensurePrivateFolder(base.path() / "link"), fs::filesystem_error);
}

TEST(WriteFileAtomically, WritesTheBytesWithExactlyTheModeAndLeavesNoTemporary) {
  struct Case {
    mode_t umask, mode;
  };
  // With umask 077 a plain create would turn 0644 into 0600, and with 0777 it would leave no
  // permissions at all.
  const Case cases[] = {{022, 0644}, {077, 0644}, {0, 0600}, {0, 0640}, {0777, 0600}};
  for (const auto& c : cases) {
    TempDir dir;
    Umask mask(c.umask);
    const fs::path file = dir.path() / "data.json";
    // Puts a file with another mode in place first, so the second write must replace both its
    // bytes and its mode.
    writeFileAtomically(file, "first", 0666);
    // The explicit length of 7 keeps the NUL in the middle; without it the string would end at
    // "sec".
    writeFileAtomically(file, std::string("sec\0ond", 7), c.mode);
    EXPECT_EQ(readFile(file), std::string("sec\0ond", 7));
    EXPECT_EQ(modeOf(file), c.mode) << std::oct << c.umask << " " << c.mode;
    EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"data.json"});
  }
}

TEST(WriteFileAtomically, WritesEmptyAndLargeFiles) {
  TempDir dir;
  writeFileAtomically(dir.path() / "empty", "");
  EXPECT_EQ(fs::file_size(dir.path() / "empty"), 0u);
  const std::string big(3 << 20, 'z');
  writeFileAtomically(dir.path() / "big", big);
  EXPECT_EQ(readFile(dir.path() / "big"), big);
}

TEST(WriteFileAtomically, FailsCleanly) {
  TempDir dir;
  // No such folder.
  EXPECT_THROW(writeFileAtomically(dir.path() / "missing" / "f", "x"), fs::filesystem_error);
  // The rename fails: a non-empty folder stands at the path. The temporary must go.
  fs::create_directory(dir.path() / "taken");
  std::ofstream(dir.path() / "taken" / "inside") << "keep";
  EXPECT_THROW(writeFileAtomically(dir.path() / "taken", "x"), fs::filesystem_error);
  EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"taken"});
  EXPECT_EQ(readFile(dir.path() / "taken" / "inside"), "keep");
}

}  // namespace
}  // namespace vesk::paths
