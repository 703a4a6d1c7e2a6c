#include "Base/Numbers.hpp"

#include <cmath>
#include <limits>
#include <string_view>

#include <gtest/gtest.h>

namespace vesk {
namespace {

struct Read {
  std::errc ec;
  size_t length;
  double value;
};

Read read(std::string_view text) {
  double value = -1;
  const auto [end, ec] = readDouble(text.data(), text.data() + text.size(), value);
  return {ec, static_cast<size_t>(end - text.data()), value};
}

TEST(ReadDoubleTest, ReadsTheGeneralFormAndStopsAfterIt) {
  EXPECT_EQ(read("1.5").value, 1.5);
  EXPECT_EQ(read("-2.5e3").value, -2500);
  EXPECT_EQ(read("0.1").value, 0.1);
  const Read partial = read("12x");
  EXPECT_EQ(partial.ec, std::errc());
  EXPECT_EQ(partial.length, 2u);
  EXPECT_EQ(partial.value, 12);
}

TEST(ReadDoubleTest, NoNumberLeavesTheValue) {
  for (std::string_view text : {"", "x", "+1", "-"}) {
    const Read r = read(text);
    EXPECT_EQ(r.ec, std::errc::invalid_argument) << text;
    EXPECT_EQ(r.value, -1) << text;
  }
}

TEST(ReadDoubleTest, OverflowAndUnderflowAreOutOfRange) {
  for (std::string_view text : {"1e400", "-1e400", "1e-400", "-0.1e-330"}) {
    const Read r = read(text);
    EXPECT_EQ(r.ec, std::errc::result_out_of_range) << text;
    EXPECT_EQ(r.length, text.size()) << text;
    EXPECT_EQ(r.value, -1) << text;
  }
}

TEST(ReadDoubleTest, ZeroSubnormalsAndInfinityWrittenOutAreInRange) {
  EXPECT_EQ(read("0e400").value, 0);
  EXPECT_TRUE(std::signbit(read("-0.0").value));
  EXPECT_EQ(read("5e-324").value, std::numeric_limits<double>::denorm_min());
  EXPECT_EQ(read("inf").value, std::numeric_limits<double>::infinity());
  EXPECT_EQ(read("1.7976931348623157e308").value, std::numeric_limits<double>::max());
}

}  // namespace
}  // namespace vesk
