// Plain text of a document file for reading: PDF, the plain-text formats, HTML with its markup
// stripped, RTF, and word-processor files (docx, odt).
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vesk::TextExtractor {

// The file's text, trimmed of white space and line breaks at both ends and cut to its first
// `maxChars` user-perceived characters. None when the extension has no reader, the file is not
// a readable regular file, or there is no text. Never throws.
std::optional<std::string> text(const std::filesystem::path& file, size_t maxChars);

// Drops script and style elements and every tag, decodes five entities and folds runs of
// spaces and tabs; line breaks stay.
std::string stripHTML(std::string_view html);

}  // namespace vesk::TextExtractor
