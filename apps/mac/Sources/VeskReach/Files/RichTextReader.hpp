// Plain text of the rich-text and word-processor formats: RTF, and the zipped XML of docx and
// odt. The format is told from the bytes, not from the file's name.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vesk::RichTextReader {

// The text of an RTF, docx or odt document; none for other bytes or a damaged document.
std::optional<std::string> text(std::string_view bytes);

// The text of RTF source: paragraphs and line breaks as "\n", tabs as "\t"; font, colour,
// style, information, picture and "\*" groups left out.
std::string rtfText(std::string_view rtf);

}  // namespace vesk::RichTextReader
