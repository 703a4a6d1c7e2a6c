/*
 * Checks the text forms of bytes (Base64 and hex) against fixed answers, and the random helpers by
 * the shape of what they give. Base64 is tested both ways, and its decoder must turn down anything
 * but the exact padded form. Random output has no fixed answer, so length, alphabet and inequality
 * of two draws stand in for one.
 */
#include "Platform/Encoding.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vesk::encoding {
namespace {

TEST(Base64, MatchesTheStandardVectors) {
  struct Case {
    std::string bytes, text;
  };
  const Case cases[] = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
      {"\xFB\xFF\xBF", "+/+/"},  // the two last letters of the alphabet
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base64Encode(c.bytes), c.text);
    EXPECT_EQ(base64Decode(c.text), c.bytes) << c.text;
  }
}

TEST(Base64, RoundTripsEveryByteWithoutLineBreaks) {
  std::string all;
  // 768 bytes make 256 whole groups of three, so 1024 characters without padding, long enough for
  // an encoder that wraps its lines to show it.
  for (int i = 0; i < 256 * 3; ++i) all.push_back(static_cast<char>(i % 256));
  const std::string text = base64Encode(all);
  EXPECT_EQ(text.find_first_of("\r\n"), std::string::npos);
  EXPECT_EQ(base64Decode(text), all);
}

TEST(Base64, RejectsBadInput) {
  const char* bad[] = {
      "Zg",        // no padding
      "Zg=",       // short padding
      "Z===",      // a lone symbol
      "====",      // padding only
      "Zm=v",      // padding inside a group
      "Zg==Zm8=",  // padding before the end
      "Zm9v====",  // a group of padding
      "Zm9v\n",    // a line break
      "Zm 9",      // a space
      "Zm9-",      // the URL-safe alphabet
      "Zm9\xC3",   // a byte outside ASCII
  };
  for (const char* text : bad) EXPECT_EQ(base64Decode(text), std::nullopt) << text;
}

TEST(Hex, IsLowercaseTwoDigitsPerByte) {
  // The length is passed because the first byte is a NUL; the bytes below 0x10 must keep their
  // leading zero.
  EXPECT_EQ(hexLower(std::string("\x00\x0f\x7f\x80\xab\xff", 6)), "000f7f80abff");
  EXPECT_EQ(hexLower(""), "");
}

TEST(Random, GivesTheAskedLengthAndDiffersEachTime) {
  // 1 and 7 are odd, so they do not come out as whole bytes of two digits each.
  for (size_t digits : {0, 1, 7, 32}) {
    const std::string hex = randomHex(digits);
    EXPECT_EQ(hex.size(), digits);
    EXPECT_EQ(hex.find_first_not_of("0123456789abcdef"), std::string::npos) << hex;
  }
  EXPECT_EQ(randomBytes(0), "");
  EXPECT_EQ(randomBytes(33).size(), 33u);
  EXPECT_NE(randomHex(32), randomHex(32));
}

TEST(Random, UUIDsAreVersion4InLowercase) {
  for (int i = 0; i < 50; ++i) {
    const std::string uuid = randomUUID();
    ASSERT_EQ(uuid.size(), 36u) << uuid;
    for (size_t k : {8, 13, 18, 23}) EXPECT_EQ(uuid[k], '-') << uuid;
    EXPECT_EQ(uuid[14], '4') << uuid;
    // The top two bits of this digit are fixed at 10, which leaves 8, 9, a and b.
    EXPECT_NE(std::string("89ab").find(uuid[19]), std::string::npos) << uuid;
    EXPECT_EQ(uuid.find_first_not_of("0123456789abcdef-"), std::string::npos) << uuid;
  }
  EXPECT_NE(randomUUID(), randomUUID());
}

}  // namespace
}  // namespace vesk::encoding
