#include "Platform/Paths.hpp"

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

std::vector<std::string> namesIn(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Sets the process's umask for one test.
class Umask {
 public:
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
  setenv("HOME", "", 1);
  EXPECT_EQ(home(), fs::path(entry->pw_dir));
  unsetenv("HOME");
  EXPECT_EQ(home(), fs::path(entry->pw_dir));
}

TEST(EnsureFolder, CreatesParentsAndAppliesTheModeExactly) {
  TempDir dir;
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

TEST(WriteFileAtomically, WritesTheBytesWithExactlyTheModeAndLeavesNoTemporary) {
  struct Case {
    mode_t umask, mode;
  };
  const Case cases[] = {{022, 0644}, {077, 0644}, {0, 0600}, {0, 0640}, {0777, 0600}};
  for (const auto& c : cases) {
    TempDir dir;
    Umask mask(c.umask);
    const fs::path file = dir.path() / "data.json";
    writeFileAtomically(file, "first", 0666);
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
