#include "Platform/Defaults.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sys/stat.h>

#include "Platform/FolderBookmarks.hpp"
#include "TestSupport/TempHome.hpp"
#include "TestSupport/TestFiles.hpp"

namespace vesk::platform {
namespace {

namespace fs = std::filesystem;

using testing::readFile;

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
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(std::distance(fs::directory_iterator(file.parent_path()), fs::directory_iterator()), 1)
      << "a temporary file was left behind";
}

TEST(FileDefaultsStoreTest, AnUnreadableFileHoldsNothingAndIsReplacedOnWrite) {
  testing::TempDir dir;
  const fs::path file = dir.path() / "Vesk.json";
  std::ofstream(file) << "{not json";
  FileDefaultsStore store(file);
  EXPECT_EQ(store.value("on"), std::nullopt);
  store.set("on", true);
  EXPECT_EQ(FileDefaultsStore(file).value("on"), DefaultsValue(true));
  EXPECT_NE(readFile(file).find("true"), std::string::npos);
}

TEST(DefaultsStoreTest, ConvenienceReadings) {
  MemoryDefaultsStore store;
  for (const auto& [key, value] : typedValues) store.set(key, value);
  struct Case {
    const char* key;
    bool asBool;
    double asDouble;
  };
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

  fs::rename(folder, dir.path() / "Old");
  EXPECT_EQ(FolderBookmarks::resolve(*bookmark), std::nullopt);
  fs::create_directory(folder);  // another folder under the same name
  EXPECT_EQ(FolderBookmarks::resolve(*bookmark), std::nullopt);

  EXPECT_EQ(FolderBookmarks::make(dir.path() / "Missing"), std::nullopt);
  for (const char* bad : {"", "1:2", "x:2:/tmp", "1:y:/tmp", "1:2:"}) {
    EXPECT_EQ(FolderBookmarks::resolve(bad), std::nullopt) << bad;
  }
}

}  // namespace
}  // namespace vesk::platform
