// Safe names and the sweep of the uploads folder.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "Platform/FileDates.hpp"
#include "TestSupport/TempHome.hpp"
#include "VeskDrive/Uploads.hpp"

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
  // Characters, not bytes: 120 emoji made of several code points each are kept whole.
  std::string emoji;
  for (int i = 0; i < 130; ++i) emoji += "\U0001F44B\U0001F3FD";
  EXPECT_EQ(Uploads::safeName(emoji), emoji.substr(0, 120 * std::string("\U0001F44B\U0001F3FD").size()));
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
