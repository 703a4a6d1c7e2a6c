// The fixed vocabulary of the files source: which path components are never looked at
// (hidden names, node_modules, application and media-library bundles), which extensions
// count as documents, and the media type of an extension.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace vesk::FileRules {

// The 20 lower-case extensions that count as documents.
const std::unordered_set<std::string>& documentExtensions();
// Lower-case extension to media type, 19 entries.
const std::unordered_map<std::string, std::string>& mimes();

// True for a hidden name, "node_modules", or a name ending (in any case) with a bundle suffix.
bool excludedName(std::string_view component);
// True as soon as one component is excluded; an empty list gives false.
bool excluded(const std::vector<std::string>& components);
// True when `path` does not begin with `root`, or one of its components below `root` is
// excluded. The root's own components are not judged. The prefix is compared as the file system
// compares names: by the bytes on Linux.
bool excluded(std::string_view path, std::string_view root);

// The text after the last "." of the last path component, lower-cased and in canonical
// composition; empty when there is none.
std::string lowerExtension(const std::filesystem::path& file);
// The same for a path held as text, which need not be split into a path object.
std::string lowerExtensionOf(std::string_view path);
bool isDocument(const std::filesystem::path& file);
// The media type of the extension, else "application/octet-stream".
std::string mime(const std::filesystem::path& file);

}  // namespace vesk::FileRules
