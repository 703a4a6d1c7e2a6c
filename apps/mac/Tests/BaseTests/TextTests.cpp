#include "Base/Text.hpp"

#include <gtest/gtest.h>
#include <unicode/unistr.h>

#include <random>

#include <string>
#include <thread>
#include <vector>

namespace vesk::text {
namespace {

// Bytes from a list of values, for ill-formed input that string literals make hard to read.
std::string bytes(std::initializer_list<unsigned> values) {
  std::string s;
  for (unsigned v : values) s.push_back(static_cast<char>(v));
  return s;
}

const std::string kFFFD = "\xEF\xBF\xBD";

TEST(Graphemes, CountsCharactersAsAPersonSeesThem) {
  struct Case {
    const char* name;
    std::string text;
    size_t count;
  };
  const Case cases[] = {
      {"empty", "", 0},
      {"ascii", "abc", 3},
      {"CR LF is one", "a\r\nb", 3},
      {"LF CR is two", "\n\r", 2},
      {"combining mark", "e\u0301x", 2},
      {"several marks", "a\u0308\u0301\u0323", 1},
      {"family joined by ZWJ", "\U0001F468\u200D\U0001F469\u200D\U0001F467", 1},
      {"rainbow flag (ZWJ + variation selector)", "\U0001F3F3\uFE0F\u200D\U0001F308", 1},
      {"skin tone modifier", "\U0001F44D\U0001F3FD", 1},
      {"two flags", "\U0001F1E9\U0001F1EA\U0001F1EB\U0001F1F7", 2},
      {"odd regional indicator", "\U0001F1E9\U0001F1EA\U0001F1EB", 2},
      {"hangul jamo syllable", "\u1100\u1161\u11A8", 1},
      {"mixed", "h\u00E9llo \U0001F44B\U0001F3FB!", 8},
      {"ill-formed bytes", "a\xFF" "b", 3},
  };
  for (const auto& c : cases) EXPECT_EQ(graphemeCount(c.text), c.count) << c.name;
}

TEST(Graphemes, PrefixNeverSplitsACluster) {
  const std::string family = "\U0001F468\u200D\U0001F469\u200D\U0001F467";
  const std::string de = "\U0001F1E9\U0001F1EA", fr = "\U0001F1EB\U0001F1F7";
  struct Case {
    std::string text;
    size_t n;
    std::string prefix;
  };
  const Case cases[] = {
      {"hello", 0, ""},
      {"hello", 2, "he"},
      {"hello", 5, "hello"},
      {"hello", 99, "hello"},
      {"a\r\nb", 2, "a\r\n"},
      {"e\u0301e\u0301", 1, "e\u0301"},
      {family + "x", 1, family},
      {de + fr, 1, de},
      {"", 3, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(graphemePrefix(c.text, c.n), c.prefix) << c.text << " " << c.n;
}

TEST(Text, WorksOnManyThreadsAtOnce) {
  std::vector<std::thread> threads;
  std::vector<int> correct(8);
  for (size_t t = 0; t < correct.size(); ++t) {
    threads.emplace_back([&correct, t] {
      for (int i = 0; i < 100; ++i) {
        const bool ok = graphemeCount("\U0001F1E9\U0001F1EA e\u0301") == 3 && fold("\u00C4pfel") == "apfel" &&
                        canonicallyEqual("e\u0301", "\u00E9");
        correct[t] += ok ? 1 : 0;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(correct, std::vector<int>(8, 100));
}

TEST(Normalization, ComparesUnderCanonicalEquivalence) {
  EXPECT_EQ(nfc("e\u0301"), "\u00E9");
  EXPECT_EQ(nfc("\u212B"), "\u00C5");  // ANGSTROM SIGN composes to A WITH RING
  EXPECT_EQ(nfc("plain"), "plain");
  struct Case {
    std::string a, b;
    bool equal;
  };
  const Case cases[] = {
      {"caf\u00E9", "cafe\u0301", true},
      {"q\u0307\u0323", "q\u0323\u0307", true},  // marks of different classes reorder
      {"\u1100\u1161", "\uAC00", true},          // hangul composes
      {"caf\u00E9", "cafe", false},
      {"\uFB01", "fi", false},  // a compatibility ligature is not canonically equal
      {"", "", true},
  };
  for (const auto& c : cases) EXPECT_EQ(canonicallyEqual(c.a, c.b), c.equal) << c.a << " / " << c.b;
}

TEST(Folding, IgnoresCaseAndDiacritics) {
  struct Case {
    std::string text, folded;
  };
  const Case cases[] = {
      {"\u00C4pfel", "apfel"},
      {"A\u0308pfel", "apfel"},  // decomposed input folds alike
      {"\u00C9", "e"},
      {"na\u00EFve CAF\u00C9", "naive cafe"},
      {"Stra\u00DFe", "strasse"},
      {"\u00C7A VA", "ca va"},
      {"\u039F\u0394\u03A5\u03A3\u03A3\u0395\u03A5\u03A3", "\u03BF\u03B4\u03C5\u03C3\u03C3\u03B5\u03C5\u03C3"},
      {"\u1F48\u03B4\u03C5\u03C3\u03C3\u03B5\u03CD\u03C2", "\u03BF\u03B4\u03C5\u03C3\u03C3\u03B5\u03C5\u03C3"},
      {"ABC xyz 123", "abc xyz 123"},
      {"", ""},
      // ASCII words around other characters, and marks at the edges of words.
      {"WORD \u00C9T\u00C9 \u00DCBER NEXT", "word ete uber next"},
      {"e\u0301t\u00E9\tSTRA\u00DFE\nX", "ete\tstrasse\nx"},
      {"\u212A  K\uFB01", "k  kfi"},
      {"ab \xff CD", "ab \uFFFD cd"},
  };
  for (const auto& c : cases) EXPECT_EQ(fold(c.text), c.folded) << c.text;
}

TEST(UTF8, ReplacesEachMaximalSubpartByOneReplacementCharacter) {
  const std::string r = kFFFD;
  struct Case {
    const char* name;
    std::string input, decoded;
  };
  const Case cases[] = {
      {"well-formed", "a\u00E9\u20AC\U0001D11E", "a\u00E9\u20AC\U0001D11E"},
      {"empty", "", ""},
      {"standard example",
       bytes({0x61, 0xF1, 0x80, 0x80, 0xE1, 0x80, 0xC2, 0x62, 0x80, 0x63, 0x80, 0xBF, 0x64}),
       "a" + r + r + r + "b" + r + "c" + r + r + "d"},
      {"surrogate encoded", bytes({0xED, 0xA0, 0x80}), r + r + r},
      {"last surrogate", bytes({0xED, 0xBF, 0xBF}), r + r + r},
      {"overlong two bytes", bytes({0xC0, 0xAF}), r + r},
      {"overlong three bytes", bytes({0xE0, 0x80, 0xAF}), r + r + r},
      {"overlong four bytes", bytes({0xF0, 0x80, 0x80, 0xAF}), r + r + r + r},
      {"past U+10FFFF", bytes({0xF4, 0x90, 0x80, 0x80}), r + r + r + r},
      {"F5 lead", bytes({0xF5, 0x80}), r + r},
      {"lone continuation", bytes({0x80}), r},
      {"truncated at end", "x" + bytes({0xE2, 0x82}), "x" + r},
      {"truncated four-byte then ascii", bytes({0xF0, 0x9F, 0x98, 0x41}), r + "A"},
      {"FF FE", bytes({0xFF, 0xFE}), r + r},
      {"highest scalar", bytes({0xF4, 0x8F, 0xBF, 0xBF}), "\U0010FFFF"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decodeUTF8Lossy(c.input), c.decoded) << c.name;
    EXPECT_EQ(isValidUTF8(c.input), c.input == c.decoded) << c.name;
  }
}

// ICU's converter follows the same practice; random bytes rich in lead and continuation
// bytes reach every branch of the decoder.
TEST(UTF8, AgreesWithICUOnRandomBytes) {
  std::mt19937 random(20240601);
  const unsigned char interesting[] = {0x00, 0x41, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0, 0xC1,
                                       0xC2, 0xDF, 0xE0, 0xE1, 0xEC, 0xED, 0xEE, 0xEF, 0xF0, 0xF1, 0xF3,
                                       0xF4, 0xF5, 0xFF};
  std::uniform_int_distribution<size_t> pick(0, sizeof interesting - 1), length(0, 12);
  for (int round = 0; round < 20000; ++round) {
    std::string input;
    for (size_t n = length(random); n > 0; --n) input.push_back(static_cast<char>(interesting[pick(random)]));
    std::string expected;
    icu::UnicodeString::fromUTF8(icu::StringPiece(input.data(), static_cast<int32_t>(input.size())))
        .toUTF8String(expected);
    ASSERT_EQ(decodeUTF8Lossy(input), expected) << ::testing::PrintToString(input);
    ASSERT_EQ(isValidUTF8(input), input == expected) << ::testing::PrintToString(input);
  }
}

TEST(Whitespace, TrimsThePlatformSets) {
  struct Case {
    std::string text, trimmed, trimmedWithNewlines;
  };
  const Case cases[] = {
      {" \t a b \t ", "a b", "a b"},
      {"\n a \n", "\n a \n", "a"},
      {"\r\nline\r\n", "\r\nline\r\n", "line"},
      {"\u00A0\u3000x\u2003\u202F", "x", "x"},  // no-break, ideographic, em and narrow spaces
      {"\u2028x\u0085\u2029", "\u2028x\u0085\u2029", "x"},
      {"\u000B\u000Cx", "\u000B\u000Cx", "x"},  // vertical tab and form feed are line breaks
      {"\u200Bx\u200B", "\u200Bx\u200B", "\u200Bx\u200B"},  // zero-width space is no space
      {" \t ", "", ""},
      {"", "", ""},
      {bytes({0xA0}) + " x " + bytes({0xC2}), bytes({0xA0}) + " x " + bytes({0xC2}),
       bytes({0xA0}) + " x " + bytes({0xC2})},  // ill-formed bytes are kept
      {" " + bytes({0xC2, 0xA0}) + "x" + bytes({0xC2, 0xA0}), "x", "x"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(trimWhitespace(c.text), c.trimmed) << c.text;
    EXPECT_EQ(trimWhitespaceAndNewlines(c.text), c.trimmedWithNewlines) << c.text;
  }
}

TEST(UTF8, AppendsCodePoints) {
  struct Case {
    char32_t codePoint;
    std::string encoded;
  };
  const Case cases[] = {
      {0x0, std::string(1, '\0')},
      {0x41, "A"},
      {0x7F, "\x7F"},
      {0x80, "\u0080"},
      {0x7FF, "\u07FF"},
      {0x800, "\u0800"},
      {0xFFFF, bytes({0xEF, 0xBF, 0xBF})},
      {0x10000, "\U00010000"},
      {0x10FFFF, "\U0010FFFF"},
      {0xD800, kFFFD},
      {0xDFFF, kFFFD},
      {0x110000, kFFFD},
  };
  for (const auto& c : cases) {
    std::string out = "x";
    appendUTF8(out, c.codePoint);
    EXPECT_EQ(out, "x" + c.encoded) << std::hex << static_cast<uint32_t>(c.codePoint);
  }
}

TEST(CaseInsensitive, FoldsCaseButKeepsDiacritics) {
  EXPECT_TRUE(equalIgnoringCase("Bob@Example.COM", "bob@example.com"));
  EXPECT_TRUE(equalIgnoringCase("FAMILY", "family"));
  EXPECT_TRUE(equalIgnoringCase("Straße", "STRASSE"));
  EXPECT_TRUE(equalIgnoringCase("Ärzte", "äRZTE"));
  EXPECT_FALSE(equalIgnoringCase("Ärzte", "Arzte"));
  EXPECT_FALSE(equalIgnoringCase("family", "famil"));
  EXPECT_TRUE(equalIgnoringCase("", ""));
}

TEST(NumberCharacters, KeepsEveryKindOfNumberInOrder) {
  EXPECT_EQ(numberCharacters("+1 (555) 123-4567"), "15551234567");
  EXPECT_EQ(numberCharacters("bob@example.com"), "");
  EXPECT_EQ(numberCharacters("x²½Ⅷ٣y"), "²½Ⅷ٣");  // ², ½, Ⅷ, Arabic-Indic 3
  EXPECT_EQ(numberCharacters(bytes({'1', 0xFF, '2', 0xC3})), "12");
}

TEST(Graphemes, SplitsTextIntoClusters) {
  EXPECT_EQ(graphemes("ab\r\nc"), (std::vector<std::string_view>{"a", "b", "\r\n", "c"}));
  EXPECT_EQ(graphemes("e\xCC\x81\t\U0001F44B\U0001F3FD"),
            (std::vector<std::string_view>{"e\xCC\x81", "\t", "\U0001F44B\U0001F3FD"}));
  EXPECT_EQ(graphemes("\U0001F468\u200D\U0001F469\u200D\U0001F467!"),
            (std::vector<std::string_view>{"\U0001F468\u200D\U0001F469\u200D\U0001F467", "!"}));
  EXPECT_TRUE(graphemes("").empty());
}

TEST(Text, DropsControlAndFormatCharacters) {
  EXPECT_EQ(withoutControlOrFormat("a\tb\nc\r\x7F"), "abc");
  EXPECT_EQ(withoutControlOrFormat("x\u200Dy\u202Ez\uFEFF"), "xyz");
  EXPECT_EQ(withoutControlOrFormat(std::string("n\0l", 3)), "nl");
  EXPECT_EQ(withoutControlOrFormat("\u00E9t\u00E9 \U0001F44B"), "\u00E9t\u00E9 \U0001F44B");
  EXPECT_EQ(withoutControlOrFormat(std::string("a\xFF", 2)), std::string("a\xFF", 2));
}

TEST(Whitespace, CollapsesRunsBetweenWords) {
  EXPECT_EQ(collapseWhitespace("  United \n\t Kingdom  "), "United Kingdom");
  EXPECT_EQ(collapseWhitespace("a\u00A0\u2028b\u3000c"), "a b c");
  EXPECT_EQ(collapseWhitespace(" \n "), "");
  EXPECT_EQ(collapseWhitespace("one"), "one");
  EXPECT_EQ(collapseWhitespace(std::string("x\xFF y", 4)), std::string("x\xFF y", 4));
}

}  // namespace
}  // namespace vesk::text

namespace vesk::text {
namespace {

TEST(Lowercase, FullUnicodeMapping) {
  EXPECT_EQ(lowercase("Mot de PASSE"), "mot de passe");
  EXPECT_EQ(lowercase("Пароль"), "пароль");
  EXPECT_EQ(lowercase("HASŁO"), "hasło");
  EXPECT_EQ(lowercase("\xE2\x84\xAA"), "k");  // KELVIN SIGN
  EXPECT_EQ(lowercase(""), "");
}

TEST(Lowercase, AsciiOnlyLowersASCIILettersAndKeepsEveryOtherByte) {
  EXPECT_EQ(asciiLowercase("BlockQuote H1 [Z@]"), "blockquote h1 [z@]");
  EXPECT_EQ(asciiLowercase("ÄBC Пароль \xE2\x84\xAA"), "Äbc Пароль \xE2\x84\xAA");
  EXPECT_EQ(asciiLowercase(std::string("A\0\xFFZ", 4)), std::string("a\0\xFFz", 4));
  EXPECT_EQ(asciiLowercase(""), "");
}

TEST(LetterRuns, EveryNonLetterSeparates) {
  EXPECT_EQ(letterRuns("PIN-code 2"), (std::vector<std::string_view>{"PIN", "code"}));
  EXPECT_EQ(letterRuns("pin2"), (std::vector<std::string_view>{"pin"}));
  EXPECT_EQ(letterRuns("  ...  "), (std::vector<std::string_view>{}));
  EXPECT_EQ(letterRuns("Contrasen\xCC\x83" "a:x"), (std::vector<std::string_view>{"Contrasen\xCC\x83" "a", "x"}));
  EXPECT_EQ(letterRuns("日本語 テキスト"), (std::vector<std::string_view>{"日本語", "テキスト"}));
  EXPECT_EQ(letterRuns(std::string("ab\xFF" "cd", 5)), (std::vector<std::string_view>{"ab", "cd"}));
}

}  // namespace
}  // namespace vesk::text
