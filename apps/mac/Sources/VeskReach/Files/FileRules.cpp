/*
 * Decides from the spelling of a path whether it is passed over, whether it counts as a document
 * and which media type it has. Both forms of excluded() apply excludedName() to one component
 * after another, while isDocument() and mime() look up what lowerExtensionOf() returns. The tables
 * are built on first use and shared from then on, and their keys are lower case because the
 * lookups are exact.
 */
#include "VeskReach/Files/FileRules.hpp"

#include <algorithm>
#include <array>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "Base/Text.hpp"
#include "Platform/ConfinedFolder.hpp"

namespace vesk::FileRules {

namespace {

// Must stay lower case: the comparison folds only the name's side.
constexpr std::array<std::string_view, 5> bundleSuffixes = {
    ".app", ".photoslibrary", ".photolibrary", ".fcpbundle", ".imovielibrary"};

// Collects the bits of all bytes; the top bit ends up set exactly when some byte is 0x80 or
// higher. Empty text counts as ASCII.
bool isAscii(std::string_view s) {
  unsigned char bits = 0;
  for (char c : s) bits |= static_cast<unsigned char>(c);  // no early exit, so it vectorises
  return bits < 0x80;
}

char asciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// No character outside ASCII lower-cases to the ASCII letters of the bundle suffixes, so the
// suffix test can lower-case byte by byte.
bool endsWithIgnoringCase(std::string_view name, std::string_view lowerSuffix) {
  // Also keeps the subtraction below from wrapping around. "My.APP" against ".app" compares the
  // tail from 6 - 4 = 2, which is ".APP", and matches.
  if (name.size() < lowerSuffix.size()) return false;
  std::string_view tail = name.substr(name.size() - lowerSuffix.size());
  return std::equal(tail.begin(), tail.end(), lowerSuffix.begin(),
                    [](char a, char b) { return asciiLower(a) == b; });
}

// "/a/b/" gives "b". The root "/" stays "/", because the trimming stops at one character.
std::string_view lastComponent(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos || path.size() == 1 ? path : path.substr(slash + 1);
}

}  // namespace

const std::unordered_set<std::string>& documentExtensions() {
  static const std::unordered_set<std::string> extensions = {
      "pdf", "doc", "docx", "rtf", "rtfd", "odt", "txt", "md", "markdown", "csv",
      "tsv", "html", "htm", "pages", "numbers", "key", "xls", "xlsx", "ppt", "pptx"};
  return extensions;
}

const std::unordered_map<std::string, std::string>& mimes() {
  static const std::unordered_map<std::string, std::string> table = {
      {"pdf", "application/pdf"},
      {"txt", "text/plain"},
      {"md", "text/markdown"},
      {"markdown", "text/markdown"},
      {"csv", "text/csv"},
      {"html", "text/html"},
      {"htm", "text/html"},
      {"rtf", "application/rtf"},
      {"doc", "application/msword"},
      {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
      {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
      {"pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"heic", "image/heic"},
      {"gif", "image/gif"},
      {"zip", "application/zip"},
      {"json", "application/json"},
  };
  return table;
}

// The leading dot also catches "." and "..". Unlike the bundle suffixes, "node_modules" is matched
// in this exact case only.
bool excludedName(std::string_view component) {
  if (component.starts_with('.') || component == "node_modules") return true;
  return std::any_of(bundleSuffixes.begin(), bundleSuffixes.end(),
                     [&](std::string_view suffix) { return endsWithIgnoringCase(component, suffix); });
}

bool excluded(const std::vector<std::string>& components) {
  return std::any_of(components.begin(), components.end(),
                     [](const std::string& c) { return excludedName(c); });
}

bool excluded(std::string_view path, std::string_view root) {
  // Compared as the file system compares names: by their bytes on Linux, under canonical
  // equivalence where the file system does so (ASCII text is its own canonical form).
  std::string normalPath, normalRoot;
  // Both sides are normalised as soon as either has a non-ASCII byte; composing just one could
  // make a prefix differ that the file system holds to be equal.
  if (platform::ConfinedFolder::namesCompareCanonically() && (!isAscii(path) || !isAscii(root))) {
    normalPath = text::nfc(path);
    normalRoot = text::nfc(root);
    // The views now point into the two local strings, which are declared outside this block so
    // that they outlive the loop below.
    path = normalPath;
    root = normalRoot;
  }
  if (!path.starts_with(root)) return true;
  std::string_view rest = path.substr(root.size());
  while (!rest.empty()) {
    size_t slash = rest.find('/');
    std::string_view piece = rest.substr(0, slash);
    // With the root "/u/docs", the path "/u/docs/x/.git/c" leaves "/x/.git/c". Its pieces are an
    // empty one before the first slash, then "x", then ".git", which ends the loop with true.
    if (!piece.empty() && excludedName(piece)) return true;
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return false;
}

std::string lowerExtension(const std::filesystem::path& file) { return lowerExtensionOf(file.native()); }

// "a.tar.GZ" gives "gz", ".profile" gives "profile", and "name." gives an empty string. A dot in a
// parent folder does not count, since only the last component is searched.
std::string lowerExtensionOf(std::string_view path) {
  std::string_view name = lastComponent(path);
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return {};
  std::string_view extension = name.substr(dot + 1);
  if (isAscii(extension)) {
    std::string lower(extension);
    std::transform(lower.begin(), lower.end(), lower.begin(), asciiLower);
    return lower;
  }
  std::string lower;
  // The root locale keeps the result independent of the user's language; under Turkish rules "I"
  // would not become "i".
  icu::UnicodeString::fromUTF8(icu::StringPiece(extension.data(), static_cast<int32_t>(extension.size())))
      .toLower(icu::Locale::getRoot())
      .toUTF8String(lower);
  // Composed last, so that composed and decomposed spellings of one extension come out alike.
  return text::nfc(lower);
}

bool isDocument(const std::filesystem::path& file) {
  return documentExtensions().contains(lowerExtension(file));
}

std::string mime(const std::filesystem::path& file) {
  auto found = mimes().find(lowerExtension(file));
  // Some document extensions, such as "pages" and "odt", have no entry in the table and get the
  // general type.
  return found == mimes().end() ? "application/octet-stream" : found->second;
}

}  // namespace vesk::FileRules
