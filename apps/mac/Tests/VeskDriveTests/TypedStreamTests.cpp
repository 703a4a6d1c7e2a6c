#include "VeskDrive/Messages/TypedStream.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "Base/Text.hpp"
#include "TestSupport/ChatDatabase.hpp"

namespace vesk {
namespace {

using testing::typedStreamBody;
using namespace std::string_literals;

// The decoder run on a heap block of exactly the body's size, so that the address sanitizer
// catches a read of even one byte past it (a std::string would have room for its terminator).
std::optional<std::string> decodeExactly(std::string_view body) {
  auto block = std::make_unique<char[]>(body.size());
  std::copy(body.begin(), body.end(), block.get());
  return attributedBodyText(std::string_view(block.get(), body.size()));
}

TEST(TypedStream, ReadsTheStringOfBodiesOfEveryLength) {
  struct Case {
    const char* name;
    std::string text;
  };
  const Case cases[] = {
      {"plain", "See you at 6"},
      {"emoji and accents", "Caf\u00e9 \U0001F600 \U0001F468\u200D\U0001F469\u200D\U0001F467 na\u00efve"},
      {"one-byte length at its largest", std::string(127, 'x')},
      {"16-bit length", std::string(300, 'y')},
      {"16-bit length at its largest", std::string(0x7FFF, 'z')},
      {"32-bit length", std::string(70'000, 'w')},
      {"line breaks inside", "line one\nline two\r\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(decodeExactly(typedStreamBody(c.text)), c.text) << c.name;
  }
}

TEST(TypedStream, ASixteenBitLengthOf300Gives300Bytes) {
  const std::string text(300, 'q');
  const std::string body = typedStreamBody(text, "\x81\x2c\x01"s);  // 0x012c = 300
  EXPECT_EQ(decodeExactly(body), text);
}

TEST(TypedStream, ALengthByteOf0x83IsTakenAsTheLength131) {
  const std::string text(131, 'a');
  EXPECT_EQ(decodeExactly(typedStreamBody(text, "\x83"s)), text);
}

TEST(TypedStream, GivesNothingForBrokenBodies) {
  const std::string plain = typedStreamBody("hello");
  const size_t plus = plain.find('+', plain.find("NSString"));
  struct Case {
    const char* name;
    std::string body;
  };
  const Case cases[] = {
      {"empty", ""},
      {"garbage", "\x13\x37 not a stream at all \xff\xfe"s},
      {"no NSString", "streamtyped NSAttributedString +\x05hello"s},
      {"NSString at the very end", "\x04\x0bstreamtypedNSString"s},
      {"no plus after NSString", "NSString\x01\x94\x84\x01\x05hello"s},
      {"plus at the very end", plain.substr(0, plus + 1)},
      {"length 0", typedStreamBody("", "\x00"s)},
      {"truncated text", plain.substr(0, plus + 4)},
      {"one-byte length past the end", typedStreamBody("hi", "\x7f"s).substr(0, plus + 2 + 2)},
      {"0x81 without its two bytes", plain.substr(0, plus + 1) + "\x81"s},
      {"0x81 with one byte", plain.substr(0, plus + 1) + "\x81\x05"s},
      {"0x81 length past the end", plain.substr(0, plus + 1) + "\x81\xff\xff" + "abc"},
      {"0x82 with three bytes", plain.substr(0, plus + 1) + "\x82\x01\x00\x00"s},
      {"0x82 length past the end", plain.substr(0, plus + 1) + "\x82\xff\xff\xff\xff" + "abc"},
      {"invalid UTF-8", typedStreamBody("ab\xc3(cd"s)},
      {"a lone surrogate", typedStreamBody("\xed\xa0\x80"s)},
      {"an overlong form", typedStreamBody("\xc0\xaf"s)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(decodeExactly(c.body), std::nullopt) << c.name;
  }
}

TEST(TypedStream, TakesTheFirstNSStringAndTheFirstPlusAfterIt) {
  // A "+" inside a class name after NSString counts; a string before NSString does not.
  const std::string body = "+\x03no NSString\x01+\x03yes NSString+\x02no"s;
  EXPECT_EQ(decodeExactly(body), "yes");
}

// Randomized: whatever the bytes, the decoder stays inside them, and what it gives is valid
// UTF-8 found in the body. Run under the address sanitizer by `scripts/test asan`.
TEST(TypedStream, FuzzedBodiesNeverReadPastTheBuffer) {
  std::mt19937 random(20240523);
  const std::vector<std::string> seeds = {
      typedStreamBody("hello"),
      typedStreamBody(std::string(300, 'x')),
      typedStreamBody(std::string(70'000, 'y')),
      typedStreamBody("\U0001F600 emoji"),
      "NSString+"s,
      "NSString+\x81"s,
      "NSString+\x82\x01\x02\x03"s,
  };
  const std::string interesting = "NSString+\x81\x82\x83\x00\xff\x7f"s;
  auto byte = [&] { return static_cast<char>(random() & 0xFF); };
  auto below = [&](size_t n) { return n == 0 ? size_t{0} : static_cast<size_t>(random() % n); };

  size_t decoded = 0;
  for (int round = 0; round < 100'000; ++round) {
    std::string body;
    if (round % 4 == 0) {
      // Random bytes, sometimes with the markers the decoder looks for planted in them.
      body.resize(below(64));
      for (char& c : body) c = byte();
      if (round % 8 == 0) body.insert(below(body.size() + 1), "NSString");
      if (round % 16 == 0) body.insert(below(body.size() + 1), "+");
    } else {
      // A mutated body: flipped, inserted, removed bytes and a cut anywhere.
      body = seeds[below(seeds.size())];
      const size_t edits = 1 + below(4);
      for (size_t e = 0; e < edits && !body.empty(); ++e) {
        switch (random() % 4) {
          case 0: body[below(body.size())] = byte(); break;
          case 1: body.insert(below(body.size() + 1), 1, interesting[below(interesting.size())]); break;
          case 2: body.erase(below(body.size()), 1); break;
          default: body.resize(below(body.size() + 1)); break;
        }
      }
    }
    const auto text = decodeExactly(body);
    if (!text) continue;
    ++decoded;
    ASSERT_FALSE(text->empty());
    ASSERT_TRUE(text::isValidUTF8(*text));
    ASSERT_NE(body.find(*text), std::string::npos);
  }
  EXPECT_GT(decoded, 1000u);  // the mutations reach the decoding path, not only the early outs
}

}  // namespace
}  // namespace vesk
