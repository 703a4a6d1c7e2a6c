// Safe names and the sweep of the uploads folder.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "Platform/FileDates.hpp"
#include "TestSupport/TempHome.hpp"
#include "VeskDrive/Browser/Uploads.hpp"

namespace vesk {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(UploadsSafeName, KeepsOneNameInOneFolder) {
  EXPECT_EQ(Uploads::safeName("report.pdf"), "report.pdf");
  EXPECT_EQ(Uploads::safeName(""), "file");
  EXPECT_EQ(Uploads::safeName("..."), "file");
  EXPECT_EQ(Uploads::safeName("/\\:/:\\"), "file");
  EXPECT_EQ(Uploads::safeName("../../etc/passwd"), "etcpasswd");
  EXPECT_EQ(Uploads::safeName("..\\..\\boot.ini"), "boot.ini");
  EXPECT_EQ(Uploads::safeName(std::string(200, 'a')), std::string(120, 'a'));
  EXPECT_EQ(Uploads::safeName("line\nbreak.txt"), "linebreak.txt");
  EXPECT_EQ(Uploads::safeName(" \t .hidden \t"), "hidden");
  EXPECT_EQ(Uploads::safeName("a\u202Egpj.exe"), "agpj.exe");  // no right-to-left override
  EXPECT_EQ(Uploads::safeName(std::string("nul\0l.txt", 9)), "null.txt");
  EXPECT_EQ(Uploads::safeName("C:report.pdf"), "Creport.pdf");
}

// At most 120 characters and at most 255 bytes, cut between characters, so that the name can be
// written on the file system.
TEST(UploadsSafeName, FitsTheFileSystemsLimitWithoutSplittingACharacter) {
  const auto repeat = [](std::string_view unit, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += unit;
    return out;
  };
  const std::string wave = "\U0001F44B\U0001F3FD";  // one character of two code points, 8 bytes
  const std::string han = "\u6F22";                   // 3 bytes
  const std::string zalgo = "a" + repeat("\u0301", 200);  // one character of 401 bytes
  struct {
    std::string name;
    std::string expected;
  } const cases[] = {
      {repeat("a", 255), repeat("a", 120)},
      {repeat(han, 120), repeat(han, 85)},
      {repeat(han, 84) + wave, repeat(han, 84)},
      {repeat(wave, 130), repeat(wave, 31)},
      {zalgo, "file"},
      {zalgo + "b", "file"},
  };
  testing::TempDir dir;
  for (const auto& c : cases) {
    const std::string name = Uploads::safeName(c.name);
    EXPECT_EQ(name, c.expected) << c.name.size() << " bytes";
    EXPECT_TRUE(std::ofstream(dir.path() / name).good()) << name;
  }
}

TEST(UploadsFolder, IsInTheAgentsSupportFolder) {
  testing::TempHome home;
  EXPECT_EQ(Uploads::dir(), home.path() / "Library/Application Support/Vesk/Uploads");
}

TEST(UploadsSweep, RemovesWhatIsOlderThanTwoHours) {
  testing::TempDir dir;
  const fs::path folder = dir.path() / "Uploads";
  Uploads::sweep(WallTime::clock::now(), folder);  // no folder yet: nothing happens
  fs::create_directories(folder / "old");
  std::ofstream(folder / "old/a.pdf") << "a";
  std::this_thread::sleep_for(20ms);
  fs::create_directories(folder / "new");
  std::ofstream(folder / "new/b.pdf") << "b";
  // The dates the sweep reads: birth times, or modification times where there are none.
  const WallTime old = *platform::createdOrModified(folder / "old");
  const WallTime young = *platform::createdOrModified(folder / "new");
  ASSERT_LT(old, young);

  Uploads::sweep(old + Uploads::keptFor, folder);  // exactly two hours: kept
  EXPECT_TRUE(fs::exists(folder / "old/a.pdf"));
  const WallTime between = old + Uploads::keptFor + (young - old) / 2;
  Uploads::sweep(between, folder);
  EXPECT_FALSE(fs::exists(folder / "old"));
  EXPECT_TRUE(fs::exists(folder / "new/b.pdf"));
  Uploads::sweep(young + Uploads::keptFor + 1s, folder);
  EXPECT_FALSE(fs::exists(folder / "new"));
  EXPECT_TRUE(fs::exists(folder));
}

}  // namespace
}  // namespace vesk
