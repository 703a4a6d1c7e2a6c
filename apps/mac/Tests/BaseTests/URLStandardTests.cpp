#include "Base/URLStandard.hpp"

#include "Base/JSONValue.hpp"
#include "TestSupport/TestFiles.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vesk::url {
namespace {

std::string member(const JSONValue& entry, std::string_view key) {
  const JSONValue* value = entry[key];
  return value && value->asString() ? *value->asString() : "";
}

JSONValue standardTestData() {
  const std::string text = testing::readFile(std::string(VESK_TEST_FIXTURES_DIR) + "/url/urltestdata.json");
  return JSONValue::parse(text, JSONValue::LoneSurrogate::replace);
}

// Every entry of the web-platform-tests URL data: an input, maybe a base, and either failure or
// the parts the standard gives.
TEST(URLStandard, ReadsEveryEntryOfTheStandardsOwnTestData) {
  const JSONValue data = standardTestData();
  ASSERT_TRUE(data.asArray());
  int entries = 0;
  for (const JSONValue& entry : *data.asArray()) {
    if (!entry.asObject()) continue;  // the comments between the entries
    ++entries;
    const std::string input = member(entry, "input");
    SCOPED_TRACE("input: " + input + "  base: " + member(entry, "base"));
    std::optional<Record> base;
    if (entry["base"] && entry["base"]->asString()) {
      base = parseWHATWG(member(entry, "base"));
      ASSERT_TRUE(base);
    }
    const std::optional<Record> url = parseWHATWG(input, base ? &*base : nullptr);
    const JSONValue* failure = entry["failure"];
    if (failure && failure->asBool() && *failure->asBool()) {
      EXPECT_FALSE(url) << "read as " << url->href();
      continue;
    }
    if (!url) {
      ADD_FAILURE() << "failed to read";
      continue;
    }
    EXPECT_EQ(url->href(), member(entry, "href"));
    EXPECT_EQ(url->scheme + ":", member(entry, "protocol"));
    EXPECT_EQ(url->username, member(entry, "username"));
    EXPECT_EQ(url->password, member(entry, "password"));
    EXPECT_EQ(url->host.value_or(""), member(entry, "hostname"));
    EXPECT_EQ(url->hostAndPort(), member(entry, "host"));
    EXPECT_EQ(url->port ? std::to_string(*url->port) : "", member(entry, "port"));
    EXPECT_EQ(url->pathname(), member(entry, "pathname"));
    EXPECT_EQ(url->query && !url->query->empty() ? "?" + *url->query : "", member(entry, "search"));
    EXPECT_EQ(url->fragment && !url->fragment->empty() ? "#" + *url->fragment : "", member(entry, "hash"));
  }
  EXPECT_GT(entries, 800);  // the data was found and read
}

// The addresses an attacker writes to be checked as one host and opened as another: each read
// as chromium reads it, or refused where the standard cannot read it.
TEST(URLStandard, ReadsHostileAddressesAsTheBrowserDoes) {
  struct Case {
    const char* input;
    const char* href;  // nullptr: the standard cannot read it
    const char* host;
  };
  const Case cases[] = {
      // A backslash ends the authority of an http(s) address: what follows is the path.
      {"http://127.0.0.1:8719\\@media.vesk.app/", "http://127.0.0.1:8719/@media.vesk.app/", "127.0.0.1"},
      {"https://evil.example\\@media.vesk.app/w/media/photo.png", "https://evil.example/@media.vesk.app/w/media/photo.png",
       "evil.example"},
      // ... but not of another scheme's, whose host is opaque.
      {"foo://evil.example\\@media.vesk.app/", "foo://evil.example%5C@media.vesk.app/", "media.vesk.app"},
      // The last "@" before the authority ends starts the host.
      {"https://a@b@media.vesk.app/x", "https://a%40b@media.vesk.app/x", "media.vesk.app"},
      {"https://MEDIA.Vesk.App./w/media/a", "https://media.vesk.app./w/media/a", "media.vesk.app."},
      {"https://0x7f.1/", "https://127.0.0.1/", "127.0.0.1"},
      {"https://m\xC3\xBCnchen.example/", "https://xn--mnchen-3ya.example/", "xn--mnchen-3ya.example"},
      {"https://media%2evesk.app/", "https://media.vesk.app/", "media.vesk.app"},
      {"https://[::ffff:127.0.0.1]:443/", "https://[::ffff:7f00:1]/", "[::ffff:7f00:1]"},
      {"https://media.vesk.app/w/media/%2e%2e/../x", "https://media.vesk.app/x", "media.vesk.app"},
      // What libcurl reads and the standard refuses.
      {"http://192.168.0.257/", nullptr, nullptr},
      {"http://[fe80::1%25eth0]/", nullptr, nullptr},
      {"https://exa<mple.com/", nullptr, nullptr},
      {"https://exa%00mple.com/", nullptr, nullptr},
      {"https://xn--a.\xCE\xB2/", nullptr, nullptr},
      {"https://\xE2\x92\x88.com/", nullptr, nullptr},
      {"https://example.com:65536/", nullptr, nullptr},
      {"https://@/", nullptr, nullptr},
      {"media.vesk.app/w/media/a", nullptr, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    const std::optional<Record> url = parseWHATWG(c.input);
    if (!c.href) {
      EXPECT_FALSE(url) << url->href();
      continue;
    }
    ASSERT_TRUE(url);
    EXPECT_EQ(url->href(), c.href);
    EXPECT_EQ(url->host, c.host);
    EXPECT_EQ(parseWHATWG(url->href()), url) << "the written form reads back the same";
  }
}

}  // namespace
}  // namespace vesk::url
