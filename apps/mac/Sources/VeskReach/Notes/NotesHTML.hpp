// Plain text from the service turned into the HTML that Notes keeps as a note's body.
#pragma once

#include <string>
#include <string_view>

namespace vesk::NotesHTML {

// "&", "<" and ">" as entities ("&" first, so the entities made are not escaped again); quotes
// stay. Entities already in the text are not recognised: "&lt;" becomes "&amp;lt;".
std::string escape(std::string_view text);

// One "<div>…</div>" per line (split at line feeds only), "<div><br></div>" for an empty line.
// The empty text is one empty line; a final line feed adds an empty paragraph.
std::string paragraphs(std::string_view text);

// A heading holding the title, then the body's paragraphs.
std::string newNote(std::string_view title, std::string_view body);

}  // namespace vesk::NotesHTML
