/*
 * Checks that a file's date comes from the clock when it is made, and that a missing path gives no
 * date.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "Platform/FileDates.hpp"
#include "TestSupport/TempHome.hpp"

namespace vesk::platform {
namespace {

using namespace std::chrono_literals;

TEST(FileDates, AFileJustMadeIsDatedNowAndAMissingOneNot) {
  testing::TempDir dir;
  // Two seconds of slack on either side allow for file timestamps coarser than the clock.
  const WallTime before = std::chrono::system_clock::now() - 2s;
  std::ofstream(dir.path() / "new.txt") << "x";
  const auto made = createdOrModified(dir.path() / "new.txt");
  ASSERT_TRUE(made);
  EXPECT_GE(*made, before);
  EXPECT_LE(*made, std::chrono::system_clock::now() + 2s);
  EXPECT_TRUE(createdOrModified(dir.path()));
  EXPECT_FALSE(createdOrModified(dir.path() / "missing"));
}

}  // namespace
}  // namespace vesk::platform
