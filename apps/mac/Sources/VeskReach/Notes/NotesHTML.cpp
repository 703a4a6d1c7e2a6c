/*
 * Builds note HTML in memory from plain text, escaping the title and each line of the body before
 * wrapping them.
 */
#include "VeskReach/Notes/NotesHTML.hpp"

namespace vesk::NotesHTML {

std::string escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out;
}

// Works on views into the text, so a line is copied only by escape(). For "a\n" the second pass
// starts at 2, the text's size, where substr still gives an empty line.
std::string paragraphs(std::string_view text) {
  std::string out;
  size_t start = 0;
  for (;;) {
    const size_t stop = text.find('\n', start);
    const std::string_view line = text.substr(start, stop == std::string_view::npos ? std::string_view::npos : stop - start);
    out += "<div>";
    out += line.empty() ? "<br>" : escape(line);
    out += "</div>";
    if (stop == std::string_view::npos) return out;
    start = stop + 1;
  }
}

std::string newNote(std::string_view title, std::string_view body) {
  return "<div><h1>" + escape(title) + "</h1></div>" + paragraphs(body);
}

}  // namespace vesk::NotesHTML
