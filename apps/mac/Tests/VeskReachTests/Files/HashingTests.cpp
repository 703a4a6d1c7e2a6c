/*
 * Pins text hashing to known SHA-256 digests, then holds file hashing to the text hash of the same
 * bytes, so the file tests are only as good as the text test before them. The rest settles which
 * paths may be hashed at all: a link to a regular file is, other kinds of file raise an error.
 */
#include "VeskReach/Files/Hashing.hpp"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "TestSupport/TempHome.hpp"
#include "TestSupport/TestFiles.hpp"

namespace vesk {
namespace {

namespace fs = std::filesystem;

TEST(Hashing, TextHashesAreLowercaseHexOfSHA256) {
  EXPECT_EQ(Hashing::sha256(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(Hashing::sha256("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(Hashing::sha256("\u00e9"), Hashing::sha256(std::string("\xc3\xa9")));
  const unsigned char bytes[] = {0x00, 0x0f, 0xa0, 0xff};
  EXPECT_EQ(Hashing::hex(bytes), "000fa0ff");
}

TEST(Hashing, FileHashEqualsTheHashOfItsBytesAcrossChunks) {
  testing::TempDir dir;
  std::string bytes;
  // The pattern repeats every 251 bytes, which does not divide a power of two, so chunks read
  // twice, skipped or swapped would change the digest.
  for (size_t i = 0; i < (1u << 20) + 1; ++i) bytes += static_cast<char>(i * 7 % 251);
  struct Case {
    std::string name;
    std::string content;
  };
  const Case cases[] = {
      {"empty", ""},
      {"one byte over a chunk", bytes},
      {"exactly a chunk", bytes.substr(0, 1u << 20)},
      {"with nul bytes", std::string("a\0b", 3)},
  };
  for (const Case& c : cases) {
    fs::path file = dir.path() / "file";
    testing::placeFile(file, c.content);
    EXPECT_EQ(Hashing::sha256File(file), Hashing::sha256(c.content)) << c.name;
  }
}

TEST(Hashing, OnlyReadableRegularFilesAreHashed) {
  testing::TempDir dir;
  ASSERT_EQ(mkfifo((dir.path() / "pipe.pdf").c_str(), 0600), 0);
  testing::placeFile(dir.path() / "target", "t");
  fs::create_symlink(dir.path() / "target", dir.path() / "link");
  fs::create_directory(dir.path() / "folder.txt");

  // A FIFO must be refused at once, not wait for a writer.
  for (const char* name : {"missing", "pipe.pdf", "folder.txt"}) {
    EXPECT_THROW(Hashing::sha256File(dir.path() / name), fs::filesystem_error) << name;
  }
  // The device is readable but never ends, so it has to be refused by its type before any reading
  // starts.
  EXPECT_THROW(Hashing::sha256File("/dev/zero"), fs::filesystem_error);
  EXPECT_EQ(Hashing::sha256File(dir.path() / "link"), Hashing::sha256("t"));
}

}  // namespace
}  // namespace vesk
