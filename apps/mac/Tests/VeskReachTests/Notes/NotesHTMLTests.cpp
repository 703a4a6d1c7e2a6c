/*
 * Checks against tables of exact output how plain text becomes the HTML of a note: escaping, one
 * paragraph per line, and the heading in front.
 */
#include "VeskReach/Notes/NotesHTML.hpp"

#include <gtest/gtest.h>

namespace vesk {
namespace {

TEST(NotesHTML, EscapesOnlyAmpersandsAndAngleBrackets) {
  // An ampersand is escaped even where it already starts an entity, so typed text such as "&lt;"
  // is displayed as it was typed.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"a < b > c & d", "a &lt; b &gt; c &amp; d"},
      {"&lt; stays text", "&amp;lt; stays text"},
      {"\"quotes\" and 'apostrophes'", "\"quotes\" and 'apostrophes'"},
      {"<<&&>>", "&lt;&lt;&amp;&amp;&gt;&gt;"},
      {"caf\u00e9 \U0001F600", "caf\u00e9 \U0001F600"},
  };
  for (const auto& [text, html] : cases) EXPECT_EQ(NotesHTML::escape(text), html) << text;
}

TEST(NotesHTML, MakesOneParagraphPerLine) {
  // Text with n newlines gives n + 1 paragraphs, so "\n" gives two empty ones. A carriage return
  // does not split and stays in its line.
  const std::pair<std::string, std::string> cases[] = {
      {"", "<div><br></div>"},
      {"one", "<div>one</div>"},
      {"one\n\ntwo", "<div>one</div><div><br></div><div>two</div>"},
      {"end\n", "<div>end</div><div><br></div>"},
      {"\n", "<div><br></div><div><br></div>"},
      {"a\r\nb", "<div>a\r</div><div>b</div>"},
      {"x<y\ny&z", "<div>x&lt;y</div><div>y&amp;z</div>"},
  };
  for (const auto& [text, html] : cases) EXPECT_EQ(NotesHTML::paragraphs(text), html) << text;
}

TEST(NotesHTML, NewNoteIsTheHeadingThenTheParagraphs) {
  EXPECT_EQ(NotesHTML::newNote("a<b", ""), "<div><h1>a&lt;b</h1></div><div><br></div>");
  EXPECT_EQ(NotesHTML::newNote("Trip", "pack\nleave"),
            "<div><h1>Trip</h1></div><div>pack</div><div>leave</div>");
}

}  // namespace
}  // namespace vesk
