/*
 * Checks how a file becomes plain text: its extension picks a reader, the text is trimmed and cut
 * to a number of characters, and a file that yields no text gives an empty optional. The fixture
 * writes real files and zip archives to a temporary directory and reads them back through
 * TextExtractor::text. The RTF and HTML converters are also called directly on strings, which lets
 * many small cases pin their rules, and shows the spaces that trimming would hide.
 */
#include "VeskReach/Files/TextExtractor.hpp"

#include <climits>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zip.h>

#include "VeskReach/Files/RichTextReader.hpp"
#include "TestSupport/OnePagePDF.hpp"
#include "TestSupport/TempHome.hpp"

namespace vesk {
namespace {

namespace fs = std::filesystem;

// A character limit that no text reaches, for cases that are not about cutting.
constexpr size_t all = SIZE_MAX;

class TextExtractorTest : public ::testing::Test {
 protected:
  fs::path write(const std::string& name, const std::string& bytes) {
    fs::path path = dir_.path() / name;
    // The unnamed stream is destroyed at the end of the statement, so the bytes are on file before
    // the path is returned.
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }

  // A zip archive of the given entries, as a docx or odt file holds them.
  fs::path writeZip(const std::string& name, const std::vector<std::pair<std::string, std::string>>& entries) {
    fs::path path = dir_.path() / name;
    int error = 0;
    zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    EXPECT_NE(archive, nullptr);
    for (const auto& [entry, content] : entries) {
      // The last argument, 0, tells libzip not to free the data. It does not copy it either, so
      // the entries must outlive zip_close.
      zip_source_t* source = zip_source_buffer(archive, content.data(), content.size(), 0);
      EXPECT_GE(zip_file_add(archive, entry.c_str(), source, ZIP_FL_ENC_UTF_8), 0);
    }
    EXPECT_EQ(zip_close(archive), 0);  // reads the buffers, which are still alive here
    return path;
  }

  testing::TempDir dir_;
};

TEST_F(TextExtractorTest, PlainTextIsUTF8ElseLatin1AndHTMLIsUTF8Only) {
  // Not valid UTF-8: the byte E9 opens a three-byte sequence, but a space follows. Plain text and
  // CSV then fall back to Latin-1, where E9 is "é", while HTML gives nothing.
  const std::string latin1 = "caf\xe9 cr\xe8me";
  struct Case {
    std::string name;
    std::string bytes;
    std::optional<std::string> text;
  };
  const Case cases[] = {
      {"a.txt", "  Gr\u00fc\u00dfe\n", "Gr\u00fc\u00dfe"},
      {"bom.txt", "\xEF\xBB\xBFwith mark", "with mark"},
      {"b.txt", latin1, "caf\u00e9 cr\u00e8me"},
      {"b.csv", latin1, "caf\u00e9 cr\u00e8me"},
      {"b.html", latin1, std::nullopt},
      {"c.md", "  \n\t\n   \r\n", std::nullopt},
      {"empty.tsv", "", std::nullopt},
      {"NOTES.TXT", "capitals", "capitals"},
      {"d.HTM", "<p>Hi &amp; <b>bye</b></p>", "Hi & bye"},
      // Extensions without a reader give nothing, whatever the content.
      {"e.pages", "text", std::nullopt},
      {"e.xlsx", "text", std::nullopt},
      {"e.key", "text", std::nullopt},
      {"README", "text", std::nullopt},
      {"e.json", "{\"text\": 1}", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TextExtractor::text(write(c.name, c.bytes), all), c.text) << c.name;
  }
}

TEST_F(TextExtractorTest, CutsToCharactersAfterTrimming) {
  fs::path hello = write("hello.txt", "\n   Hello, world\n\n");
  // Cutting before trimming would spend four of the five characters on the leading white space and
  // leave "H".
  EXPECT_EQ(TextExtractor::text(hello, 5), "Hello");
  EXPECT_EQ(TextExtractor::text(hello, 12), "Hello, world");
  EXPECT_EQ(TextExtractor::text(hello, all), "Hello, world");
  // A character as a person sees it: a letter with its combining accent, a flag.
  fs::path accents = write("accents.txt", "e\u0301e\u0301e\u0301 \U0001F1EB\U0001F1F7");
  // Two characters here are four code points, as each letter carries a combining accent. Cutting
  // by code points would return a single letter with its accent. The limit of 5 below covers three
  // letters, a space and the flag, which is itself two code points.
  EXPECT_EQ(TextExtractor::text(accents, 2), "e\u0301e\u0301");
  EXPECT_EQ(TextExtractor::text(accents, 5), "e\u0301e\u0301e\u0301 \U0001F1EB\U0001F1F7");
}

TEST_F(TextExtractorTest, AnythingButAReadableRegularFileGivesNothing) {
  // Opening a FIFO for reading normally blocks until a writer comes, so the type must be known
  // before the file is read.
  ASSERT_EQ(mkfifo((dir_.path() / "pipe.txt").c_str(), 0600), 0);
  fs::create_directory(dir_.path() / "folder.md");
  fs::path target = write("target.txt", "through the link");
  fs::create_symlink(target, dir_.path() / "link.txt");
  for (const char* name : {"pipe.txt", "folder.md", "missing.txt"}) {
    EXPECT_EQ(TextExtractor::text(dir_.path() / name, all), std::nullopt) << name;
  }
  EXPECT_EQ(TextExtractor::text(dir_.path() / "link.txt", all), "through the link");
}

TEST_F(TextExtractorTest, ReadsPDFText) {
  fs::path pdf = write("Report.PDF", testing::onePagePDF("Hello PDF"));
  EXPECT_EQ(TextExtractor::text(pdf, all), "Hello PDF");
  // A damaged PDF, and below it an intact page without text, both give an empty optional and not
  // an empty string.
  EXPECT_EQ(TextExtractor::text(write("broken.pdf", "%PDF-1.4\nnot really"), all), std::nullopt);
  EXPECT_EQ(TextExtractor::text(write("blank.pdf", testing::onePagePDF("")), all), std::nullopt);
}

TEST_F(TextExtractorTest, ReadsRTFAndTellsTheFormatFromTheBytes) {
  // The font table, colour table, generator and info groups hold text that is not part of the
  // document, so "Secret title" must not appear. In code page 1252 the escape e9 is "é"; \par
  // becomes a line break and \tab a tab.
  const std::string rtf =
      "{\\rtf1\\ansi\\ansicpg1252{\\fonttbl{\\f0\\fswiss Helvetica;}}"
      "{\\colortbl;\\red255\\green0\\blue0;}{\\*\\generator Writer 1.0;}"
      "{\\info{\\title Secret title}}\\f0 Caf\\'e9\\par Second\\tab line}";
  EXPECT_EQ(TextExtractor::text(write("a.rtf", rtf), all), "Caf\u00e9\nSecond\tline");
  // A .doc file is judged by its bytes: RTF inside is read as RTF, other content gives nothing.
  EXPECT_EQ(TextExtractor::text(write("rtf-inside.doc", rtf), all), "Caf\u00e9\nSecond\tline");
  EXPECT_EQ(TextExtractor::text(write("word97.doc", "\xD0\xCF\x11\xE0 binary"), all), std::nullopt);
}

TEST(RichTextReader, RTFControlWordsGroupsAndUnicode) {
  struct Case {
    std::string rtf;
    std::string text;
  };
  // RTF writes code units above 32767 as negative numbers: -4064 + 65536 = 61472, which is F020.
  // The pair -10179 and -8704 gives D83D and DE00, the two surrogates of U+1F600, which must be
  // joined. After \bin3 the three raw bytes are "{", "}" and a backslash, so the "x" behind them
  // is plain text. Surplus closing braces do no harm, and raw line breaks do not count as text.
  const Case cases[] = {
      {"{\\rtf1 one\\line two\\par three}", "one\ntwo\nthree"},
      {"{\\rtf1 a\\tab b}", "a\tb"},
      {"{\\rtf1 \\'93quoted\\'94 \\'80}", "\u201Cquoted\u201D \u20AC"},
      // \uN with its one-character fallback dropped; \uc2 drops two.
      {"{\\rtf1 \\u8364?\\u233 e}", "\u20AC\u00e9"},
      {"{\\rtf1\\uc2 \\u8364\\'80\\'80 euro}", "\u20AC euro"},
      {"{\\rtf1 \\u-4064?}", "\uF020"},
      {"{\\rtf1 \\u-10179?\\u-8704?}", "\U0001F600"},
      {"{\\rtf1 {\\*\\unknowndest hidden}{\\stylesheet{\\s0 Normal;}}{\\pict 89504e47}shown}", "shown"},
      {"{\\rtf1 \\{braces\\} and \\\\}", "{braces} and \\"},
      {"{\\rtf1 bin\\bin3 {}\\x}", "binx"},
      {"{\\rtf1 {\\b bold} plain}", "bold plain"},
      {"{\\rtf1 unbalanced}}}", "unbalanced"},
      {"{\\rtf1 line\nbreaks\r\nignored}", "linebreaksignored"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RichTextReader::rtfText(c.rtf), c.text) << c.rtf;
  }
}

TEST_F(TextExtractorTest, ReadsWordAndOpenDocumentFiles) {
  // Runs in one paragraph join without a gap, a paragraph end and w:br each give a line break, and
  // deleted text is left out. The space after "line" stays, because trimming touches only the ends
  // of the whole text.
  const std::string document =
      "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>"
      "<w:document xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\"><w:body>"
      "<w:p><w:r><w:t>First</w:t></w:r><w:r><w:tab/><w:t xml:space=\"preserve\">line </w:t></w:r>"
      "<w:r><w:delText>deleted</w:delText></w:r></w:p>"
      "<w:p><w:r><w:t>Fish &amp; chips</w:t><w:br/><w:t>\u00e9t\u00e9</w:t></w:r></w:p>"
      "</w:body></w:document>";
  fs::path docx = writeZip("Letter.DOCX", {{"[Content_Types].xml", "<Types/>"}, {"word/document.xml", document}});
  EXPECT_EQ(TextExtractor::text(docx, all), "First\tline \nFish & chips\n\u00e9t\u00e9");

  // White space between elements is layout and vanishes, and the three spaces inside the span
  // shrink to one. Spaces that count are written as text:s, whose count of 3 gives the three after
  // "Two".
  const std::string content =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
      "<office:document-content xmlns:office=\"urn:oasis:names:tc:opendocument:xmlns:office:1.0\" "
      "xmlns:text=\"urn:oasis:names:tc:opendocument:xmlns:text:1.0\"><office:body><office:text>\n"
      "  <text:h>Title</text:h>\n"
      "  <text:p>Two<text:s text:c=\"3\"/>spaces and <text:span>a   span</text:span><text:tab/>x"
      "<text:line-break/>y</text:p>\n"
      "</office:text></office:body></office:document-content>";
  fs::path odt = writeZip("notes.odt", {{"mimetype", "application/vnd.oasis.opendocument.text"},
                                         {"content.xml", content}});
  EXPECT_EQ(TextExtractor::text(odt, all), "Title\nTwo   spaces and a span\tx\ny");

  // Damaged archives and documents give nothing.
  std::string zipBytes(fs::file_size(docx), '\0');
  std::ifstream(docx, std::ios::binary).read(zipBytes.data(), static_cast<std::streamsize>(zipBytes.size()));
  // A zip archive keeps its central directory at the end, so the first half of the file has lost
  // it.
  EXPECT_EQ(TextExtractor::text(write("cut.docx", zipBytes.substr(0, zipBytes.size() / 2)), all), std::nullopt);
  // Here the archive is sound but the XML is never closed; in the next one the document entry is
  // absent.
  EXPECT_EQ(TextExtractor::text(writeZip("bad.docx", {{"word/document.xml", "<w:document><w:p>"}}), all),
            std::nullopt);
  EXPECT_EQ(TextExtractor::text(writeZip("other.docx", {{"readme.txt", "hello"}}), all), std::nullopt);
}

TEST(StripHTML, RemovesScriptsStylesAndTagsThenDecodesFiveEntities) {
  struct Case {
    std::string html;
    std::string text;
  };
  // Entities are decoded after tags are removed, so an escaped "<b>" survives as text, and only
  // once, so "&amp;lt;" ends as "&lt;". Runs of spaces and tabs shrink to one space while line
  // breaks stay. In "1 < 2 and 3 > 2" everything from "<" to ">" counts as a tag, but "<>" does
  // not. An unclosed script loses only its tag. The last two names match script and style by case
  // folding: long s folds to "s", and the ligature to "st".
  const Case cases[] = {
      {"a<script>var x = '<b>';</script>b", "a b"},
      {"a<SCRIPT type=\"x\">\nline\n</Script>b", "a b"},
      {"a<style>p { color: red }</style>b<style>\n</STYLE>c", "a b c"},
      {"<script>one</script>mid<script>two</script>", " mid "},
      {"a<script>never closed", "a never closed"},
      {"<p>one</p>\n<p>two</p>", " one \n two "},
      {"x<a\nhref=\"y\">link</a>", "x link "},
      {"&lt;b&gt;bold&lt;/b&gt;", "<b>bold</b>"},
      {"&amp;lt; &amp;amp;", "&lt; &amp;"},
      {"a&nbsp;&nbsp;b &quot;q&quot; &#39;s&apos;", "a b \"q\" &#39;s&apos;"},
      {"a \t  b\t\tc\n\n  d", "a b c\n\n d"},
      {"1 < 2 and 3 > 2", "1 2"},
      {"empty <> tag", "empty <> tag"},
      {"<<nested>>", " >"},
      {"a<\u017Fcript>hidden</script>b", "a b"},
      {"a<\uFB06yle>hidden</style>b", "a b"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TextExtractor::stripHTML(c.html), c.text) << c.html;
  }
}

TEST(StripHTML, StaysLinearOnUnclosedMarkup) {
  // Each of these would make a backtracking matcher rescan the rest of the text at every "<".
  for (const std::string& unit : {std::string("<"), std::string("<script"), std::string("<style ")}) {
    // At four million characters a rescan from every "<" would take on the order of 10^13 steps,
    // so quadratic work shows as a test that hardly ends.
    std::string html;
    while (html.size() < 4'000'000) html += unit;
    // Without a ">" nothing is a tag, and the single spaces have nothing to shrink with, so the
    // length must not change.
    EXPECT_EQ(TextExtractor::stripHTML(html).size(), html.size()) << unit;
  }
}

}  // namespace
}  // namespace vesk
