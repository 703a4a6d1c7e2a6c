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

// Whether the extension of `name` has a reader; a file without one need not be read at all.
bool hasReader(const std::filesystem::path& name);
// The same text, of a document's bytes read already; the extension of `name` picks the reader.
// Never throws.
std::optional<std::string> text(const std::filesystem::path& name, std::string bytes, size_t maxChars);

// Drops script and style elements and every tag, decodes five entities and folds runs of
// spaces and tabs; line breaks stay.
std::string stripHTML(std::string_view html);

}  // namespace vesk::TextExtractor
