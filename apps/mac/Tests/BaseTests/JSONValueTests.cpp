/*
 * Checks how JSON values are built, compared, parsed and written, mostly through tables of input
 * and expected output. The tests run in sequence from construction and typed reads, through member
 * order and lookup in objects, to parsing, the streaming reader, destruction of very deep values,
 * and writing. Text parsed directly serves as the reference for the streaming reader, and written
 * text is often parsed again to show that nothing was lost. Equality ignores member order and the
 * sign of zero, so tests that care about either check it separately. The tests share no mutable
 * state and can run in any order.
 */
#include "Base/JSONValue.hpp"

#include "Base/Text.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace vesk {
namespace {

using Kind = JSONValue::Kind;

// JSON text has no spelling for NaN or the infinities, so tests that need them must build the
// value from a double.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

TEST(JSONValueTest, ConstructionPicksTheMatchingCase) {
  EXPECT_EQ(JSONValue().kind(), Kind::null);
  EXPECT_EQ(JSONValue(nullptr).kind(), Kind::null);
  EXPECT_EQ(JSONValue(true).kind(), Kind::boolean);
  EXPECT_EQ(JSONValue(3).kind(), Kind::number);
  EXPECT_EQ(JSONValue(int64_t{-7}).kind(), Kind::number);
  EXPECT_EQ(JSONValue(2.5).kind(), Kind::number);
  // A text literal must never become a boolean.
  EXPECT_EQ(JSONValue("yes").kind(), Kind::string);
  // The temporary value lives until the end of the full expression, so the pointer from asString
  // can be dereferenced here but must not be kept.
  EXPECT_EQ(*JSONValue("yes").asString(), "yes");
  EXPECT_EQ(JSONValue(std::string_view("v")).kind(), Kind::string);
  EXPECT_EQ(JSONValue::array().kind(), Kind::array);
  EXPECT_EQ(JSONValue::object().kind(), Kind::object);
  EXPECT_TRUE(JSONValue::object().asObject()->empty());

  // 2^53 + 1 has no double of its own: it becomes 2^53.
  EXPECT_EQ(*JSONValue(int64_t{9007199254740993}).asDouble(), 9007199254740992.0);
  // 2^63 is one past the largest int64_t, yet as a power of two it has an exact double, so nothing
  // is rounded here.
  EXPECT_EQ(*JSONValue(uint64_t{1} << 63).asDouble(), 9223372036854775808.0);
  EXPECT_EQ(*JSONValue(std::numeric_limits<int64_t>::min()).asDouble(), -9223372036854775808.0);
}

TEST(JSONValueTest, ReadsAnswerOnlyForTheirOwnCase) {
  // One value of each kind. The loop then asks every typed read of each value, so a read that
  // answers for a foreign kind fails with that value's text in the trace.
  const JSONValue values[] = {true, 1, "3", JSONValue::array({1}), JSONValue::object({{"a", 1}}), nullptr};
  for (const JSONValue& v : values) {
    SCOPED_TRACE(v.write());
    EXPECT_EQ(v.asBool().has_value(), v.kind() == Kind::boolean);
    EXPECT_EQ(v.asDouble().has_value(), v.kind() == Kind::number);
    // Matching on kind alone works only because the one number here is 1. A number outside the
    // signed 64-bit range is of kind number too but has no integer, as the next test shows.
    EXPECT_EQ(v.asInt().has_value(), v.kind() == Kind::number);
    EXPECT_EQ(v.asString() != nullptr, v.kind() == Kind::string);
    EXPECT_EQ(v.asArray() != nullptr, v.kind() == Kind::array);
    EXPECT_EQ(v.asObject() != nullptr, v.kind() == Kind::object);
    EXPECT_EQ(v.isNull(), v.kind() == Kind::null);
  }
}

// Converting an out-of-range double to an integer is undefined in C++, so asInt has to check the
// range first and answer with nothing instead of a wrapped or clamped number.
TEST(JSONValueTest, IntTruncatesTowardZeroWithinTheSignedRange) {
  struct Case {
    double number;
    std::optional<int64_t> expected;
  };
  // The bounds are not symmetric: -2^63 fits and 2^63 does not. The largest int64_t, 2^63 - 1,
  // rounds up to 2^63 as a double, so a check of "not above the maximum" done in doubles would
  // wrongly let 2^63 through.
  const Case cases[] = {
      {3.0, 3},
      {2.9, 2},
      {-2.9, -2},
      {1e19, std::nullopt},
      {-9223372036854775808.0, std::numeric_limits<int64_t>::min()},
      {9223372036854775808.0, std::nullopt},
      {-9223372036854777856.0, std::nullopt},  // the next double below -2^63
      {kNaN, std::nullopt},
      {kInf, std::nullopt},
      {-kInf, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.number);
    EXPECT_EQ(JSONValue(c.number).asInt(), c.expected);
  }
}

// Lookup by key on something that is not an object gives a null pointer, the same answer as for a
// missing key, so callers can look up without checking the kind first.
TEST(JSONValueTest, MemberLookup) {
  EXPECT_EQ(JSONValue::array({1})["a"], nullptr);
  EXPECT_EQ(JSONValue("a")["a"], nullptr);
  EXPECT_EQ(JSONValue()["a"], nullptr);
  EXPECT_EQ(JSONValue::object()["a"], nullptr);

  const JSONValue v = JSONValue::parse(R"({"a":null,"b":2})");
  // A member whose value is null is present: the pointer is set and the value behind it is null.
  // The fatal ASSERT stops the test before the next line would dereference a null pointer.
  ASSERT_NE(v["a"], nullptr);
  EXPECT_TRUE(v["a"]->isNull());
  EXPECT_EQ(v["b"]->asInt(), 2);
  EXPECT_EQ(v["c"], nullptr);
}

TEST(JSONValueTest, Equality) {
  // Member order does not count in equality, so this comparison cannot prove order. Tests about
  // order walk the keys or compare written text.
  EXPECT_EQ(JSONValue::object({{"a", 1}, {"b", 2}}), JSONValue::object({{"b", 2}, {"a", 1}}));
  EXPECT_NE(JSONValue::object({{"a", 1}}), JSONValue::object({{"a", 1}, {"b", 2}}));
  // Both objects have two members and agree on "a", so comparing sizes or only the shared keys
  // would not tell them apart.
  EXPECT_NE(JSONValue::object({{"a", 1}, {"b", 2}}), JSONValue::object({{"a", 1}, {"c", 2}}));
  EXPECT_NE(JSONValue::array({1, 2}), JSONValue::array({2, 1}));
  EXPECT_NE(JSONValue::array({1}), JSONValue::array({1, 1}));
  // NaN differs from itself, as in IEEE arithmetic, so a value holding NaN is not even equal to
  // its own copy.
  EXPECT_NE(JSONValue(kNaN), JSONValue(kNaN));
  // Zero and minus zero compare equal although they are written differently, which is why the
  // number tests also compare sign bits.
  EXPECT_EQ(JSONValue(0.0), JSONValue(-0.0));
  EXPECT_NE(JSONValue(1), JSONValue(true));
  EXPECT_NE(JSONValue("null"), JSONValue());
  EXPECT_NE(JSONValue(0), JSONValue());
}

TEST(JSONValueTest, CopiesAreIndependent) {
  JSONValue original = JSONValue::object({{"list", JSONValue::array({1})}});
  JSONValue copy = original;
  // Changes the copy both by replacing a member and by adding one. If the two values shared
  // storage, either change would show in the original.
  copy.asObject()->set("list", JSONValue::array({2}));
  copy.asObject()->set("new", true);
  EXPECT_EQ(original, JSONValue::object({{"list", JSONValue::array({1})}}));
}

TEST(JSONObjectTest, KeepsInsertionOrderAndUniqueKeys) {
  JSONObject o;
  o.set("z", 1);
  o.set("a", 2);
  o.set("m", 3);
  o.set("a", 4);  // replaces in place
  std::vector<std::string> keys;
  for (const auto& [key, value] : o) keys.push_back(key);
  // Setting "a" a second time changes its value but not its place, so the order remains that of
  // first insertion.
  EXPECT_EQ(keys, (std::vector<std::string>{"z", "a", "m"}));
  EXPECT_EQ(o.find("a")->asInt(), 4);
  EXPECT_TRUE(o.erase("z"));
  EXPECT_FALSE(o.erase("z"));
  EXPECT_FALSE(o.contains("z"));
  EXPECT_EQ(o.begin()->first, "a");
}

// Large objects switch to an index; lookups, replacement and erasure must agree with the
// member list across that switch and after erasing back below it.
TEST(JSONObjectTest, LargeObjectsStayConsistent) {
  JSONObject o;
  const int n = 2000;
  for (int i = 0; i < n; ++i) o.set("k" + std::to_string(i), i);
  // Replaces the value of each key whose number is a multiple of three: k3 becomes -3 and k6
  // becomes -6. k0 stays 0, because an integer has no negative zero.
  for (int i = 0; i < n; i += 3) o.set("k" + std::to_string(i), -i);
  // Erases the odd-numbered keys, half of the 2000, some of them just replaced (k3, k9). Each
  // erase from the middle shifts the members behind it, so any stored positions must follow.
  for (int i = 1; i < n; i += 2) ASSERT_TRUE(o.erase("k" + std::to_string(i)));
  EXPECT_EQ(o.size(), static_cast<size_t>(n / 2));
  for (int i = 0; i < n; ++i) {
    const JSONValue* v = o.find("k" + std::to_string(i));
    // Odd keys are gone. Among the even ones, k6 must give -6 and k8 must give 8.
    if (i % 2 == 1) {
      EXPECT_EQ(v, nullptr) << i;
    } else {
      ASSERT_NE(v, nullptr) << i;
      EXPECT_EQ(v->asInt(), i % 3 == 0 ? -i : i);
    }
  }
  // The survivors must still come in insertion order: k0, k2, k4 and so on, with no gap or swap
  // left by the erasures.
  int expectedNext = 0;
  for (const auto& [key, value] : o) {
    EXPECT_EQ(key, "k" + std::to_string(expectedNext));
    expectedNext += 2;
  }
  // Leaves only k0, so the object shrinks from 1000 members to one and passes back below the size
  // at which the index is used.
  for (int i = 2; i < n; i += 2) o.erase("k" + std::to_string(i));
  EXPECT_EQ(o.size(), 1u);
  EXPECT_EQ(o.find("k0")->asInt(), 0);
  // Setting the surviving key must find and replace it. If the lookup had gone stale, a second k0
  // would be appended and the size would be 2.
  o.set("k0", 5);
  EXPECT_EQ(o.size(), 1u);
}

TEST(JSONValueParseTest, ReadsEachCase) {
  const JSONValue v = JSONValue::parse(R"([1, true, "1", null, {}])");
  ASSERT_EQ(v.kind(), Kind::array);
  // The reference points into v, so v has to outlive it; binding it to the result of a parse that
  // is not kept would leave it dangling.
  const JSONArray& a = *v.asArray();
  ASSERT_EQ(a.size(), 5u);
  EXPECT_EQ(a[0].kind(), Kind::number);
  EXPECT_EQ(a[1].kind(), Kind::boolean);
  EXPECT_EQ(a[2].kind(), Kind::string);
  EXPECT_EQ(a[3].kind(), Kind::null);
  EXPECT_EQ(a[4].kind(), Kind::object);
  EXPECT_EQ(v.write(), R"([1,true,"1",null,{}])");
}

// Numbers too small for a double read as zero with their sign kept, while numbers too large are
// refused (see RejectsText).
TEST(JSONValueParseTest, Numbers) {
  struct Case {
    const char* text;
    double expected;
  };
  // The written exponent alone decides nothing: 0.00001e313 is an ordinary 1e308, and both
  // 0.001e-321 and 100e-326 are 1e-324, which rounds to zero because it lies below half of the
  // smallest double, about 2.5e-324.
  const Case cases[] = {
      {"0", 0},
      {"-0", -0.0},
      {"42", 42},
      {"-17", -17},
      {"999999999999999", 999999999999999.0},
      {"9007199254740993", 9007199254740992.0},  // 2^53 + 1 reads as 2^53
      {"123456789012345678901234567890", 1.2345678901234568e29},
      {"0.1", 0.1},
      {"-1.5e3", -1500},
      {"1E+2", 100},
      {"2.5e-3", 0.0025},
      {"1e21", 1e21},
      {"1.7976931348623157e308", 1.7976931348623157e308},
      {"4.9e-324", 4.9e-324},
      {"1e-400", 0},  // below the smallest double: reads as zero
      {"-1e-400", -0.0},
      {"0.0000001e-400", 0},
      {"0.001e-321", 0},        // 1e-324: below half the smallest double
      {"100e-326", 0},
      {"-1e-99999999999999999999999", -0.0},
      {"0.00001e313", 1e308},   // large exponent, ordinary value
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const JSONValue v = JSONValue::parse(c.text);
    ASSERT_EQ(v.kind(), Kind::number);
    // Exact equality is intended: parsing must give the nearest double, not merely a close one.
    EXPECT_EQ(*v.asDouble(), c.expected);
    // Equality treats 0 and -0 as the same, so the sign needs its own check; without it "-1e-400"
    // could read as plain zero unnoticed.
    EXPECT_EQ(std::signbit(*v.asDouble()), std::signbit(c.expected));
  }
}

TEST(JSONValueParseTest, Strings) {
  struct Case {
    const char* text;
    // A std::string, not a C string, because one expected text starts with a NUL character, at
    // which a C string would end.
    std::string expected;
  };
  const Case cases[] = {
      {R"("")", ""},
      {R"("plain")", "plain"},
      {R"("a\"b\\c\/d")", "a\"b\\c/d"},
      {R"("\b\f\n\r\t")", "\b\f\n\r\t"},
      {R"("\u0041\u00e9\u20AC")", "A\xC3\xA9\xE2\x82\xAC"},
      {R"("\u0000x")", std::string("\0x", 2)},
      {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
      {"\"caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x98\x80\"", "caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x98\x80"},
      // Long enough to pass through the word-at-a-time scan, with work at every position.
      {"\"0123456789abcdef\\n0123456789\xC3\xA9" "abcdefgh\"", "0123456789abcdef\n0123456789\xC3\xA9" "abcdefgh"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(JSONValue::parse(c.text), JSONValue(c.expected));
  }
}

// A repeated key keeps the place of its first appearance and takes the value of its last, just as
// JSONObject::set does.
TEST(JSONValueParseTest, RepeatedKeyLastWins) {
  const JSONValue v = JSONValue::parse(R"({"a":1,"b":2,"a":[3]})");
  const JSONObject& o = *v.asObject();
  EXPECT_EQ(o.size(), 2u);
  EXPECT_EQ(*v["a"], JSONValue::array({3}));
  EXPECT_EQ(o.begin()->first, "a");
}

// With 100,000 members, a parser that searched the whole member list for each new key would need
// billions of comparisons, so this also guards against quadratic time.
TEST(JSONValueParseTest, LargeObjectWithRepeatedKeys) {
  std::string text = "{";
  const int n = 100000;
  // Each member ends in a comma, which is valid only because the repeated "key5" is added after
  // the loop as the last member.
  for (int i = 0; i < n; ++i) text += "\"key" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  text += "\"key5\":\"again\"}";
  const JSONValue v = JSONValue::parse(text);
  EXPECT_EQ(v.asObject()->size(), static_cast<size_t>(n));
  EXPECT_EQ(*v["key5"], JSONValue("again"));
  EXPECT_EQ(v["key99999"]->asInt(), 99999);
}

TEST(JSONValueParseTest, RejectsText) {
  // The limit applies to the value and not to the exponent: 10e308 and 0.1e310 are both 1e309,
  // past the largest double of about 1.8e308. The elements are std::string so that the case with a
  // NUL inside keeps its full length.
  const std::string cases[] = {
      "",
      "   ",
      "[1,2",
      "[1,2,]",
      "{\"a\":1,}",
      "{\"a\" 1}",
      "{a:1}",
      "{\"a\":}",
      "[1 2]",
      "\"abc",
      "nul",
      "True",
      "1 2",
      "[] x",
      "{}}",
      "01",
      "-01",
      "+1",
      "-",
      "1.",
      ".5",
      "1e",
      "1e+",
      "0x10",
      "NaN",
      "Infinity",
      "-Infinity",
      "1e400",
      "-1e309",
      "10e308",
      "0.1e310",
      "1e99999999999999999999999",
      "\"\\x\"",
      "\"\\u12\"",
      "\"\\u12G4\"",
      "\"\\ud800\"",           // high surrogate alone
      "\"\\ud800x\"",
      "\"\\ud800\\u0041\"",    // high surrogate followed by no low one
      "\"\\udc00\"",           // low surrogate alone
      "\"a\tb\"",              // raw control character
      std::string("\"a\0b\"", 5),
      "\"\x80\"",              // continuation byte alone
      "\"\xC3\"",              // truncated sequence at the end
      "\"\xC3(\"",             // bad continuation
      "\"\xC0\xAF\"",          // overlong "/"
      "\"\xE0\x80\xAF\"",      // overlong
      "\"\xED\xA0\x80\"",      // encoded surrogate
      "\"\xF4\x90\x80\x80\"",  // above U+10FFFF
      "\"\xFF\"",
      "\xEF\xBB\xBF{}",        // byte order mark
      "[1]\x01",
  };
  for (const std::string& text : cases) {
    // PrintToString escapes control characters and bytes that are not UTF-8, so the trace of a
    // failing case stays readable.
    SCOPED_TRACE(::testing::PrintToString(text));
    EXPECT_THROW(JSONValue::parse(text), JSONError);
  }
}

// Asked to, a lone surrogate escape reads as U+FFFD; a pair still reads as its character.
TEST(JSONValueParseTest, LoneSurrogatesReplacedWhenAsked) {
  const std::string fffd = "\xEF\xBF\xBD";
  struct Case {
    std::string text, value;
  };
  for (const Case& c : {Case{R"("\ud800")", fffd}, Case{R"("a\ud800x")", "a" + fffd + "x"},
                        Case{R"("\ud800\u0041")", fffd + "A"}, Case{R"("\udc00\ud83d")", fffd + fffd},
                        Case{R"("\ud83d\ud83d\ude00")", fffd + "\xF0\x9F\x98\x80"}}) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(JSONValue::parse(c.text, JSONValue::LoneSurrogate::replace), JSONValue(c.value));
  }
  // Replacement covers only well-formed escapes that lack their partner; bad hex digits after a
  // high surrogate are still an error.
  EXPECT_THROW(JSONValue::parse(R"("\ud800\u12G4")", JSONValue::LoneSurrogate::replace), JSONError);
}

TEST(JSONValueParseTest, ErrorNamesThePlace) {
  try {
    JSONValue::parse("[1, 2, x]");
    // Reached only when the parse does not throw, in which case the test fails instead of passing
    // without a check.
    FAIL();
  } catch (const JSONError& e) {
    // Offsets count from zero: in "[1, 2, x]" the "x" is at byte 7.
    EXPECT_NE(std::string(e.what()).find("byte 7"), std::string::npos) << e.what();
  }
}

TEST(JSONValueParseTest, NestingLimit) {
  // The parentheses matter: they pick the constructor that repeats a character, whereas braces
  // would make a string of two characters.
  auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_NO_THROW(JSONValue::parse(nested(512)));
  EXPECT_THROW(JSONValue::parse(nested(513)), JSONError);
  std::string objects;
  // Objects count toward the limit of 512 levels as arrays do, so 600 of them must fail although
  // the text is otherwise valid.
  for (int i = 0; i < 600; ++i) objects += "{\"a\":";
  objects += "1" + std::string(600, '}');
  EXPECT_THROW(JSONValue::parse(objects), JSONError);
  // A frame full of openers must fail cleanly, not run out of stack.
  EXPECT_THROW(JSONValue::parse(std::string(4 << 20, '[')), JSONError);
  // 4 << 20 is 4,194,304 openers. The depth check has to act on the way down, because a recursive
  // parser without it would use up the stack before it reached the end of the text.
  EXPECT_THROW(JSONValue::parse(std::string(4 << 20, '{')), JSONError);
}

// Reads a whole value through a JSONReader: objects member by member, strings and booleans by
// their own calls, anything else as a value.
JSONValue readThroughReader(JSONReader& reader) {
  // peek tells the kind of the coming value without consuming it, so each branch can still read
  // that value from its start.
  switch (reader.peek()) {
    case Kind::object: {
      JSONObject object;
      std::string key;
      reader.beginObject();
      while (reader.nextMember(key)) object.set(key, readThroughReader(reader));
      // The key string is reused for each member, and set replaces a repeated key in place, so
      // repeated keys give the same object that parse gives.
      return object;
    }
    case Kind::string: {
      // Starts with text in it to show that readString replaces the content; if it appended, the
      // result would differ from what parse gives.
      std::string text = "left over";
      reader.readString(text);
      return text;
    }
    case Kind::boolean: return reader.readBool();
    // Arrays, numbers and null are read whole, so an object inside an array does not come back
    // through this function.
    default: return reader.readValue();
  }
}

JSONValue readAllThroughReader(std::string_view text) {
  JSONReader reader(text);
  JSONValue value = readThroughReader(reader);
  // Reading one value stops at its end; this call is what refuses text left behind it, such as the
  // "x" in {"a":1} x.
  reader.end();
  return value;
}

// Both ways of reading must agree on what is valid as well as on the result, so each good text is
// compared with parse and each bad one must fail in both.
TEST(JSONReaderTest, ReadsWhatParseReadsAndRefusesWhatItRefuses) {
  std::string deepObjects;
  // 511 levels is just inside the limit of 512, and the 513 levels built further down are just
  // outside it. The reader has to count depth across its nested beginObject calls to agree with
  // parse.
  for (int i = 0; i < 511; ++i) deepObjects += "{\"a\":";
  deepObjects += "1" + std::string(511, '}');
  const std::string good[] = {
      R"({})",
      R"( { "a" : 1 , "b":[true,{"c":null}], "d":{}, "e":"x\u00e9\/y" } )",
      R"({"a":1,"a":"again","b":{"a":false,"a":true}})",
      R"({"k":"entry","entry":{"id":"j_1","at":"2026-03-01T10:00:00Z","ok":true}})",
      R"("text")", R"(false)", R"(-1.5e3)", R"(null)", R"([{"a":{}}])",
      deepObjects,
  };
  for (const std::string& text : good) {
    SCOPED_TRACE(text.substr(0, 80));
    EXPECT_EQ(readAllThroughReader(text), JSONValue::parse(text));
  }
  std::string tooDeep;
  for (int i = 0; i < 513; ++i) tooDeep += "{\"a\":";
  tooDeep += "1" + std::string(513, '}');
  const std::string bad[] = {
      "", "{", "{\"a\":1,}", "{\"a\" 1}", "{a:1}", "{\"a\":}", "{\"a\":1 \"b\":2}", "{,\"a\":1}",
      "{\"a\":1}}", "{\"a\":1} x", "{\"a\":\"\xC3(\"}", "{\"a\xFF\":1}", "{\"a\":tru}", "{\"a\":[1,]}",
      tooDeep,
  };
  for (const std::string& text : bad) {
    SCOPED_TRACE(::testing::PrintToString(text.substr(0, 80)));
    EXPECT_THROW(readAllThroughReader(text), JSONError);
    EXPECT_THROW(JSONValue::parse(text), JSONError);
  }
}

// Members destroyed by plain recursion would need one or more stack frames per level, a million
// deep here, and would crash the test. Values this deep cannot come from parse, which stops at 512
// levels, but code can build them.
TEST(JSONValueTest, DestroyingDeepValuesDoesNotExhaustTheStack) {
  const int depth = 1'000'000;
  JSONValue arrays;
  for (int i = 0; i < depth; ++i) {
    JSONArray a;
    // Moves the value built so far into the new outer array. A copy would walk the whole chain at
    // each step, and the moved-from variable is given a new value before it is used again.
    a.push_back(std::move(arrays));
    a.push_back(i);
    arrays = JSONValue(std::move(a));
  }
  JSONValue objects;
  for (int i = 0; i < depth; ++i) {
    JSONObject o;
    o.set("next", std::move(objects));
    objects = JSONValue(std::move(o));
  }
  // The outermost array was made last, so its second element is 999,999. The check also shows that
  // the chain was really built before it is destroyed.
  EXPECT_EQ((*arrays.asArray())[1].asInt(), depth - 1);
  // Assigning null releases the whole chain at this point, so a stack overflow would happen inside
  // the test body.
  arrays = JSONValue();
  objects = JSONValue();
  EXPECT_TRUE(arrays.isNull());
}

TEST(JSONValueWriteTest, Numbers) {
  struct Case {
    double number;
    const char* expected;
  };
  // Whole numbers are written in plain digits at least up to 2^53 (9007199254740992), while 1e16
  // already takes an exponent. Positive exponents carry a plus sign.
  const Case cases[] = {
      {0, "0"},
      {-0.0, "-0"},
      {3, "3"},
      {-42, "-42"},
      {9007199254740991.0, "9007199254740991"},
      {9007199254740992.0, "9007199254740992"},
      {1e16, "1e+16"},
      {1e21, "1e+21"},
      {0.1, "0.1"},
      {-2.5, "-2.5"},
      {1e-7, "1e-7"},
      {1.5e300, "1.5e+300"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {123.456, "123.456"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    const std::string written = JSONValue(c.number).write();
    EXPECT_EQ(written, c.expected);
    const double back = *JSONValue::parse(written).asDouble();
    // The text must hold enough digits to give back exactly the same double, and the sign check
    // after it covers "-0".
    EXPECT_EQ(back, c.number);
    EXPECT_EQ(std::signbit(back), std::signbit(c.number));
  }
}

TEST(JSONValueWriteTest, NonFiniteNumbersFail) {
  for (double d : {kNaN, kInf, -kInf}) {
    EXPECT_THROW(JSONValue(d).write(), JSONError);
    // The failure must also come out from inside nested containers, after part of the text has
    // already been produced.
    EXPECT_THROW(JSONValue::object({{"a", JSONValue::array({1, d})}}).write(), JSONError);
  }
  // A failed write leaves what was already in the string as it was.
  std::string out = "kept";
  // The long string comes before the NaN, so output exists when the write fails. It has to be
  // taken back without touching "kept".
  EXPECT_THROW(JSONValue::array({"long enough to have been written already", kNaN}).writeTo(out), JSONError);
  EXPECT_EQ(out, "kept");
}

TEST(JSONValueWriteTest, Strings) {
  struct Case {
    std::string text;
    const char* compact;
    const char* defaultEncoding;
  };
  // The two encodings differ only in the slash. A cut-off sequence such as E2 82 becomes one
  // U+FFFD, while the encoded surrogate ED A0 80 becomes three, one for each byte. The byte 7F
  // needs no escape.
  const Case cases[] = {
      {"a/b", R"("a/b")", R"("a\/b")"},
      {"q\"b\\", R"("q\"b\\")", R"("q\"b\\")"},
      {"\n\t\r\b\f", R"("\n\t\r\b\f")", R"("\n\t\r\b\f")"},
      {std::string("\0\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\"", "\"\\u0000\\u0001\\u001f\x7f\""},
      {"caf\xC3\xA9 \xF0\x9F\x98\x80", "\"caf\xC3\xA9 \xF0\x9F\x98\x80\"", "\"caf\xC3\xA9 \xF0\x9F\x98\x80\""},
      {"0123456789/abcdef\"0123456789", R"("0123456789/abcdef\"0123456789")",
       R"("0123456789\/abcdef\"0123456789")"},
      // Bytes that are not UTF-8 cannot appear in JSON text: each ill-formed stretch becomes U+FFFD.
      {"a\xFF" "b\xC3", "\"a\xEF\xBF\xBD" "b\xEF\xBF\xBD\"", "\"a\xEF\xBF\xBD" "b\xEF\xBF\xBD\""},
      {"\xE2\x82x\xF0\x9F\x98\xED\xA0\x80", "\"\xEF\xBF\xBDx\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\"",
       "\"\xEF\xBF\xBDx\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.compact);
    EXPECT_EQ(JSONValue(c.text).write(), c.compact);
    EXPECT_EQ(JSONValue(c.text).write(JSONWriteOptions::defaultEncoding()), c.defaultEncoding);
    // Only valid UTF-8 can be read back unchanged: ill-formed bytes were replaced by U+FFFD while
    // writing, so the original text is lost.
    if (text::isValidUTF8(c.text)) {
      EXPECT_EQ(*JSONValue::parse(c.compact).asString(), c.text);
      EXPECT_EQ(*JSONValue::parse(c.defaultEncoding).asString(), c.text);
    }
  }
  // Keys are strings too.
  EXPECT_EQ(JSONValue::object({{"a/\n", 1}}).write(JSONWriteOptions::defaultEncoding()), R"({"a\/\n":1})");
}

// Strings are scanned a word at a time; whatever needs care must be found at any position of a
// string of any length, also after an earlier one in the same word.
TEST(JSONValueWriteTest, FindsEscapesAtEveryPosition) {
  struct Piece {
    std::string raw;
    std::string written;  // with "/" left as it is
  };
  const Piece pieces[] = {{"\"", "\\\""}, {"\\", "\\\\"}, {"\n", "\\n"}, {"\x01", "\\u0001"},
                          {"/", "/"},       {"\xC3\xA9", "\xC3\xA9"}, {"\xE2\x82\xAC", "\xE2\x82\xAC"},
                          {"\xFF", "\xEF\xBF\xBD"}};
  // Tries each pair of positions in strings of 0 to 24 plain characters with each of the eight
  // pieces in front: 2925 position pairs times 8 gives 23,400 strings. When first equals second,
  // the two pieces stand side by side.
  for (size_t length = 0; length <= 24; ++length) {
    for (size_t first = 0; first <= length; ++first) {
      for (size_t second = first; second <= length; ++second) {
        for (const Piece& a : pieces) {
          // Rotates the second piece with the positions instead of adding another loop. For length
          // 2, first 0 and second 1 the index is 3, the control character.
          const Piece& b = pieces[(first + second + length) % std::size(pieces)];
          std::string raw(length, 'x'), written(length, 'x');
          // The later position is filled first; the other way round, the first piece would shift
          // the place meant for the second.
          raw.insert(second, b.raw);
          raw.insert(first, a.raw);
          written.insert(second, b.written);
          written.insert(first, a.written);
          SCOPED_TRACE(::testing::PrintToString(raw));
          ASSERT_EQ(JSONValue(raw).write(), "\"" + written + "\"");
          if (raw.find('\xFF') == std::string::npos) {
            ASSERT_EQ(*JSONValue::parse("\"" + written + "\"").asString(), raw);
          } else {
            // The same byte that writing replaces must be refused in parsed text, so here the raw
            // string is put between the quotes, not the written one.
            ASSERT_THROW(JSONValue::parse("\"" + raw + "\""), JSONError);
          }
        }
      }
    }
  }
}

TEST(JSONValueWriteTest, Layout) {
  const JSONValue v = JSONValue::object({
      {"type", "stdio"},
      {"allowed_origins", JSONValue::array({"chrome-extension://abc/", "x"})},
      {"nested", JSONValue::object({{"b", JSONValue::array()}, {"a", JSONValue::object()}})},
      {"n", 1},
  });
  EXPECT_EQ(v.write(),
            R"({"type":"stdio","allowed_origins":["chrome-extension://abc/","x"],"nested":{"b":[],"a":{}},"n":1})");
  // Sorting reaches nested objects too: "a" comes before "b" inside "nested". Array elements keep
  // their order.
  EXPECT_EQ(v.write({.sortedKeys = true}),
            R"({"allowed_origins":["chrome-extension://abc/","x"],"n":1,"nested":{"a":{},"b":[]},"type":"stdio"})");
  EXPECT_EQ(v.write({.sortedKeys = true, .pretty = true}),
            "{\n"
            "  \"allowed_origins\" : [\n"
            "    \"chrome-extension://abc/\",\n"
            "    \"x\"\n"
            "  ],\n"
            "  \"n\" : 1,\n"
            "  \"nested\" : {\n"
            "    \"a\" : {},\n"
            "    \"b\" : []\n"
            "  },\n"
            "  \"type\" : \"stdio\"\n"
            "}");
  // An empty container stays on one line even in the pretty layout, as "a" and "b" do above.
  EXPECT_EQ(JSONValue::array().write({.pretty = true}), "[]");
  EXPECT_EQ(JSONValue(1).write({.pretty = true}), "1");

  std::string out = "prefix ";
  // writeTo appends to the string it is given, so a caller can gather several pieces in one
  // buffer.
  JSONValue::array({1}).writeTo(out);
  EXPECT_EQ(out, "prefix [1]");
}

TEST(JSONValueWriteTest, RoundTrip) {
  const char* texts[] = {
      R"({"t":"ask","id":"a_1","verb":"files.search","args":{"query":"caf\u00e9","limit":20,"scopes":["~/Documents"]},"deadline_ms":30000,"ratio":0.25,"flags":[true,false,null]})",
      R"([[],{},[[{"a":[-1.5e-9,1e100]}]],"\u001f\\\"",""])",
  };
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    const JSONValue v = JSONValue::parse(text);
    for (const JSONWriteOptions& options :
         {JSONWriteOptions{}, JSONWriteOptions::defaultEncoding(), JSONWriteOptions{.sortedKeys = true, .pretty = true}}) {
      // This holds for sorted output as well, because equality ignores member order.
      EXPECT_EQ(JSONValue::parse(v.write(options)), v);
    }
  }
}

}  // namespace
}  // namespace vesk
