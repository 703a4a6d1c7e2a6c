/*
 * Checks that settings keep their value and type through a file, that writers in separate
 * processes keep each other's writes, and that a folder bookmark stops resolving once its folder
 * has left the path. One table of typed values feeds both the file store and the memory store. The
 * file tests write through one store and read through another on the same path, so the file is the
 * only link between them. The two-process test forks its writers and holds them at a pipe until
 * both exist.
 */
#include "Platform/Defaults.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <string>
#include <vector>

#include "Platform/FolderBookmarks.hpp"
#include "TestSupport/TempHome.hpp"
#include "TestSupport/TestFiles.hpp"

namespace vesk::platform {
namespace {

namespace fs = std::filesystem;

using testing::readFile;

// The bytes hold a NUL and 0xFF, which is not valid UTF-8, so a store that kept them as plain JSON
// text would lose them. The length 4 is given because a bare literal would end at the NUL, and the
// slash ends the hex escape, which would otherwise take in the "a".
const std::pair<const char*, DefaultsValue> typedValues[] = {
    {"on", true},
    {"one", 1.0},
    {"half", 0.5},
    {"text", "YES"},
    {"bytes", DefaultsData{std::string("\0\xff/a", 4)}},
    {"list", DefaultsValue::Array{"a", 2.0, false, DefaultsData{"d"}}},
};

TEST(FileDefaultsStoreTest, ValuesKeepTheirTypesAcrossAReopen) {
  testing::TempDir dir;
  const fs::path file = dir.path() / "Preferences" / "Vesk.json";
  {
    FileDefaultsStore store(file);
    for (const auto& [key, value] : typedValues) store.set(key, value);
    // Set and then removed, so the reopened store must find the key gone from the file too.
    store.set("gone", true);
    store.remove("gone");
  }
  FileDefaultsStore reopened(file);
  for (const auto& [key, value] : typedValues) {
    SCOPED_TRACE(key);
    EXPECT_EQ(reopened.value(key), value);
  }
  EXPECT_EQ(reopened.value("gone"), std::nullopt);
  // A boolean is not a number, and bytes are not text.
  EXPECT_NE(reopened.value("on"), DefaultsValue(1.0));
  EXPECT_EQ(reopened.data("text"), std::nullopt);
  EXPECT_EQ(reopened.data("bytes"), std::string("\0\xff/a", 4));

  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // Read and write for the owner, nothing for group or others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(file.parent_path())) names.push_back(entry.path().filename());
  // A directory is listed in no set order, so the names are sorted before they are compared.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"Vesk.json", "Vesk.json.lock"})) << "a temporary file was left behind";
}

TEST(FileDefaultsStoreTest, AnUnreadableFileHoldsNothingAndIsReplacedOnWrite) {
  testing::TempDir dir;
  const fs::path file = dir.path() / "Vesk.json";
  std::ofstream(file) << "{not json";
  FileDefaultsStore store(file);
  EXPECT_EQ(store.value("on"), std::nullopt);
  store.set("on", true);
  // A fresh store on the same path has to read the value from the file, not from the first store's
  // memory.
  EXPECT_EQ(FileDefaultsStore(file).value("on"), DefaultsValue(true));
  EXPECT_NE(readFile(file).find("true"), std::string::npos);
}

// Forks a writer that waits for the pipe `gate` to be closed, then sets `count` keys of its own,
// one by one, in its own store on `file`.
pid_t forkDefaultsWriter(const fs::path& file, const std::string& prefix, int count, const int gate[2]) {
  // The parent gets the child's pid, or -1 when the fork failed, which the caller has to check;
  // only the child goes on past the next line.
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  ::close(gate[1]);
  char byte;
  // The read returns 0 once the write end is closed in the parent and in both children, which is
  // why each child closes its own copy first. A signal gives EINTR and the wait goes on.
  while (::read(gate[0], &byte, 1) < 0 && errno == EINTR) {
  }
  // Opened after the gate, so both processes load and write the file over the same stretch of
  // time.
  FileDefaultsStore store(file);
  for (int i = 0; i < count; ++i) store.set(prefix + std::to_string(i), static_cast<double>(i));
  ::_exit(0);
}

// Two processes, each with its own store on one file, write at the same time: every write of both
// is in the file afterwards.
TEST(FileDefaultsStoreTest, TwoProcessesWritingOneStoreLoseNoWrite) {
  testing::TempDir dir;
  const fs::path file = dir.path() / "Preferences" / "Vesk.json";
  constexpr int writes = 60;
  int gate[2];
  ASSERT_EQ(::pipe(gate), 0);
  const pid_t first = forkDefaultsWriter(file, "first.", writes, gate);
  const pid_t second = forkDefaultsWriter(file, "second.", writes, gate);
  ASSERT_GT(first, 0);
  ASSERT_GT(second, 0);
  ::close(gate[0]);
  ::close(gate[1]);  // both start now
  for (const pid_t child : {first, second}) {
    int status = 0;
    // The children must be finished before the file is read; a crash or a nonzero exit fails here,
    // not as a puzzling missing key below.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  FileDefaultsStore store(file);
  for (const char* prefix : {"first.", "second."}) {
    for (int i = 0; i < writes; ++i) {
      const std::string key = prefix + std::to_string(i);
      EXPECT_EQ(store.value(key), DefaultsValue(static_cast<double>(i))) << key;
    }
  }
}

TEST(DefaultsStoreTest, ConvenienceReadings) {
  MemoryDefaultsStore store;
  for (const auto& [key, value] : typedValues) store.set(key, value);
  struct Case {
    const char* key;
    bool asBool;
    double asDouble;
  };
  // A number is true when it is not zero, so 0.5 reads as true. Text, bytes and a missing key read
  // as false and 0, even the text "YES".
  const Case cases[] = {{"on", true, 1}, {"one", true, 1}, {"half", true, 0.5},
                        {"text", false, 0}, {"bytes", false, 0}, {"missing", false, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(store.boolValue(c.key), c.asBool);
    EXPECT_EQ(store.doubleValue(c.key), c.asDouble);
  }
  store.set("off", 0.0);
  EXPECT_FALSE(store.boolValue("off"));
}

TEST(FolderBookmarksTest, ResolvesOnlyWhileTheSameFolderStandsAtThePath) {
  testing::TempDir dir;
  const fs::path folder = dir.path() / "Docs";
  fs::create_directory(folder);
  auto bookmark = FolderBookmarks::make(folder);
  ASSERT_TRUE(bookmark.has_value());
  EXPECT_EQ(FolderBookmarks::resolve(*bookmark), folder);
  EXPECT_TRUE(FolderBookmarks::startAccessing(folder));

  // The folder still exists under its new name, but the bookmark does not follow it there.
  fs::rename(folder, dir.path() / "Old");
  EXPECT_EQ(FolderBookmarks::resolve(*bookmark), std::nullopt);
  fs::create_directory(folder);  // another folder under the same name
  EXPECT_EQ(FolderBookmarks::resolve(*bookmark), std::nullopt);

  EXPECT_EQ(FolderBookmarks::make(dir.path() / "Missing"), std::nullopt);
  // Malformed text gives no folder: empty, a field short, a letter in either of the first two
  // fields, or an empty path.
  for (const char* bad : {"", "1:2", "x:2:/tmp", "1:y:/tmp", "1:2:"}) {
    EXPECT_EQ(FolderBookmarks::resolve(bad), std::nullopt) << bad;
  }
}

}  // namespace
}  // namespace vesk::platform
