/*
 * Small helpers that move whole files in and out of strings, in binary mode so that bytes pass
 * unchanged.
 */
#include "TestSupport/TestFiles.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace vesk::testing {

std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

void writeFile(const std::filesystem::path& path, std::string_view bytes) {
  // The temporary stream closes at the end of the statement, so the content is flushed before the
  // function returns.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

void placeFile(const std::filesystem::path& path, std::string_view bytes) {
  std::filesystem::create_directories(path.parent_path());
  writeFile(path, bytes);
}

mode_t modeOf(const std::filesystem::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  // The mask drops the file type but keeps the setuid, setgid and sticky bits: 0100644 becomes
  // 0644. After a failed stat the zeroed info gives 0.
  return info.st_mode & 07777;
}

}  // namespace vesk::testing
