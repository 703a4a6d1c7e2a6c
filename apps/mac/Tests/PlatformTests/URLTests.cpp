/*
 * Feeds literal addresses to the URL parser and the percent decoder and checks each part or the
 * refusal. The parser leaves escapes in the path alone; decoding is a separate step, which refuses
 * malformed escapes and an encoded NUL.
 */
#include "Platform/URL.hpp"

#include <gtest/gtest.h>

namespace vesk::url {
namespace {

TEST(URLParse, TakesAnAbsoluteURLApart) {
  // Only the scheme is lowercased. The user name is left out of the host, and dot segments stay in
  // the path, escaped or not.
  const auto parts = parse("HTTPS://User@Example.COM:8443/a/../%2e%2e/b%20c?q=1#frag");
  ASSERT_TRUE(parts);
  EXPECT_EQ(parts->scheme, "https");
  EXPECT_EQ(parts->host, "Example.COM");
  EXPECT_EQ(parts->port, "8443");
  EXPECT_EQ(parts->path, "/a/../%2e%2e/b%20c");  // as written
  EXPECT_EQ(parts->query, "q=1");
  EXPECT_EQ(parts->fragment, "frag");
}

TEST(URLParse, OtherSchemesAndMissingParts) {
  const auto plain = parse("https://example.com");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->path, "/");
  EXPECT_EQ(plain->port, std::nullopt);
  EXPECT_EQ(plain->query, std::nullopt);
  ASSERT_TRUE(parse("ftp://example.com/x"));
  EXPECT_EQ(parse("ftp://example.com/x")->scheme, "ftp");
  for (const char* bad : {"", "example.com", "/just/a/path", "http ://x", "https://exa mple.com/", "http://a.com/\n",
                          "://x.com"}) {
    EXPECT_FALSE(parse(bad)) << bad;
  }
  // The length counts 14 characters of address, the NUL and the "x", so the parser sees past the
  // NUL and must refuse it.
  EXPECT_FALSE(parse(std::string_view("https://a.com/\0x", 16)));
}

TEST(PercentDecode, DecodesEscapesAndRefusesBrokenOnes) {
  EXPECT_EQ(percentDecode("/a%20b/%2E%2e/%C3%A9"), "/a b/../\xC3\xA9");
  EXPECT_EQ(percentDecode("plain"), "plain");
  EXPECT_EQ(percentDecode(""), "");
  EXPECT_EQ(percentDecode("%"), std::nullopt);
  EXPECT_EQ(percentDecode("%2"), std::nullopt);
  EXPECT_EQ(percentDecode("a%zz"), std::nullopt);
  EXPECT_EQ(percentDecode("a%00"), std::nullopt);
}

}  // namespace
}  // namespace vesk::url

namespace vesk::url {
namespace {

TEST(URLParse, AHostNeedsAnAuthority) {
  EXPECT_EQ(parse("https:///path")->host, std::nullopt);  // curl alone would read the host "path"
  // An empty authority merely gives no host, but a user or port without a host fails the whole
  // parse.
  EXPECT_EQ(parse("https://user@:8080/x"), std::nullopt);
  EXPECT_EQ(parse("file:///etc/passwd")->host, std::nullopt);
  EXPECT_EQ(parse("https://[::1]:8080/x")->host, "[::1]");
  EXPECT_EQ(parse("https://u:p@example.com/x")->host, "example.com");
}

}  // namespace
}  // namespace vesk::url
