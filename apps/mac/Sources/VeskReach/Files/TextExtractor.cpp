#include "VeskReach/Files/TextExtractor.hpp"

#include <climits>
#include <memory>
#include <mutex>
#include <poppler/cpp/poppler-document.h>
#include <poppler/cpp/poppler-global.h>
#include <poppler/cpp/poppler-page.h>
#include <unordered_set>

#include "VeskReach/Files/FileRules.hpp"
#include "VeskReach/Files/RichTextReader.hpp"
#include "Base/Text.hpp"
#include "Platform/RegularFile.hpp"

namespace vesk::TextExtractor {

namespace {

constexpr size_t npos = std::string_view::npos;

char asciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The length of the lower-case ASCII `word` at `at`, matched the way a case-insensitive
// regular expression matches it: ASCII letters in either case, and the characters that fold
// to ASCII letters of tag names (the long s, and the "st" ligatures); npos when it does not
// match there.
size_t foldedMatch(std::string_view text, size_t at, std::string_view word) {
  size_t i = at;
  for (size_t k = 0; k < word.size();) {
    if (i < text.size() && asciiLower(text[i]) == word[k]) {
      ++i, ++k;
    } else if (word[k] == 's' && text.substr(i, 2) == "\u017F") {
      i += 2, ++k;
    } else if (word.substr(k, 2) == "st" && (text.substr(i, 3) == "\uFB05" || text.substr(i, 3) == "\uFB06")) {
      i += 3, k += 2;
    } else {
      return npos;
    }
  }
  return i - at;
}

// Replaces each element "<name ... </name>" (the shortest such run, across lines, in any case)
// with one space.
std::string removeElements(std::string_view html, std::string_view name) {
  const std::string open = "<" + std::string(name);
  const std::string close = "</" + std::string(name) + ">";
  std::string out;
  size_t copied = 0;
  size_t at = 0;
  while ((at = html.find('<', at)) != npos) {
    size_t openLength = foldedMatch(html, at, open);
    if (openLength == npos) {
      ++at;
      continue;
    }
    size_t end = npos;
    for (size_t c = at + openLength; (c = html.find('<', c)) != npos; ++c) {
      if (size_t closeLength = foldedMatch(html, c, close); closeLength != npos) {
        end = c + closeLength;
        break;
      }
    }
    if (end == npos) break;  // no closing tag follows, so no later element closes either
    out.append(html, copied, at - copied);
    out += ' ';
    copied = at = end;
  }
  out.append(html, copied);
  return out;
}

// Replaces every "<", at least one character other than ">", and ">" with one space.
std::string removeTags(std::string_view html) {
  std::string out;
  size_t copied = 0;
  size_t at = 0;
  while ((at = html.find('<', at)) != npos) {
    size_t end = html.find('>', at + 1);
    if (end == npos) break;
    if (end == at + 1) {
      ++at;
      continue;
    }
    out.append(html, copied, at - copied);
    out += ' ';
    copied = at = end + 1;
  }
  out.append(html, copied);
  return out;
}

std::string replaceAll(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  size_t copied = 0;
  for (size_t at; (at = text.find(from, copied)) != npos; copied = at + from.size()) {
    out.append(text, copied, at - copied);
    out += to;
  }
  out.append(text, copied);
  return out;
}

std::string foldSpacesAndTabs(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == ' ' || text[i] == '\t') {
      out += ' ';
      while (i + 1 < text.size() && (text[i + 1] == ' ' || text[i + 1] == '\t')) ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::string latin1ToUTF8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (char c : bytes) text::appendUTF8(out, static_cast<unsigned char>(c));
  return out;
}

std::string plainText(std::string bytes) {
  std::string_view content = bytes;
  if (content.starts_with("\xEF\xBB\xBF")) content.remove_prefix(3);
  if (text::isValidUTF8(content)) return std::string(content);
  return latin1ToUTF8(bytes);
}

// The smallest document poppler opens: one empty page.
constexpr std::string_view kEmptyPDF =
    "%PDF-1.1\n1 0 obj<</Type/Catalog/Pages 2 0 R>>endobj\n"
    "2 0 obj<</Type/Pages/Kids[3 0 R]/Count 1>>endobj\n"
    "3 0 obj<</Type/Page/Parent 2 0 R/MediaBox[0 0 1 1]>>endobj\n"
    "trailer<</Root 1 0 R>>\n%%EOF\n";

// Poppler builds its global parameters (a scan of the system's fonts among them) when a first
// document opens and drops them when the last one closes: far more than reading a small PDF
// costs. One document held open for the process keeps them.
void keepPopplerReady() {
  static std::once_flag ready;
  std::call_once(ready, [] {
    poppler::set_debug_error_function([](const std::string&, void*) {}, nullptr);
    // Lives for the process, never closed: nothing tears poppler down under a reader at exit.
    // Volatile, so that the pointer is stored and the leak checker sees the document held.
    static const std::string* bytes = new std::string(kEmptyPDF);
    static const poppler::document* volatile kept =
        poppler::document::load_from_raw_data(bytes->data(), static_cast<int>(bytes->size()));
    static_cast<void>(kept);
  });
}

std::optional<std::string> pdfText(const std::string& bytes) {
  keepPopplerReady();
  if (bytes.size() > INT_MAX) return std::nullopt;
  std::unique_ptr<poppler::document> document(
      poppler::document::load_from_raw_data(bytes.data(), static_cast<int>(bytes.size())));
  if (!document || document->is_locked()) return std::nullopt;
  std::string out;
  for (int i = 0; i < document->pages(); ++i) {
    if (i > 0) out += '\n';
    std::unique_ptr<poppler::page> page(document->create_page(i));
    if (!page) continue;
    poppler::byte_array utf8 =
        page->text(poppler::rectf(), poppler::page::non_raw_non_physical_layout).to_utf8();
    out.append(utf8.begin(), utf8.end());
  }
  return out;
}

const std::unordered_set<std::string> plainExtensions = {"txt", "md", "markdown", "csv", "tsv"};
const std::unordered_set<std::string> htmlExtensions = {"html", "htm"};
const std::unordered_set<std::string> richExtensions = {"rtf", "rtfd", "doc", "docx", "odt"};

bool known(const std::string& extension) {
  return extension == "pdf" || plainExtensions.contains(extension) || htmlExtensions.contains(extension) ||
         richExtensions.contains(extension);
}

std::optional<std::string> extract(const std::string& extension, std::string bytes) {
  if (extension == "pdf") return pdfText(bytes);
  if (plainExtensions.contains(extension)) return plainText(std::move(bytes));
  if (htmlExtensions.contains(extension)) {
    if (!text::isValidUTF8(bytes)) return std::nullopt;
    return stripHTML(bytes);
  }
  return RichTextReader::text(bytes);
}

// Trimmed, and cut to its first `maxChars` characters; none when nothing is left.
std::optional<std::string> trimmedAndCut(const std::string& whole, size_t maxChars) {
  std::string_view trimmed = text::trimWhitespaceAndNewlines(whole);
  if (trimmed.empty()) return std::nullopt;
  // A character is at least one byte, so a text of at most `maxChars` bytes needs no cut.
  if (trimmed.size() <= maxChars) return std::string(trimmed);
  return text::graphemePrefix(trimmed, maxChars);
}

}  // namespace

std::string stripHTML(std::string_view html) {
  std::string text = removeElements(html, "script");
  text = removeElements(text, "style");
  text = removeTags(text);
  // "&amp;" last, so an escaped entity is decoded once only.
  text = replaceAll(text, "&nbsp;", " ");
  text = replaceAll(text, "&lt;", "<");
  text = replaceAll(text, "&gt;", ">");
  text = replaceAll(text, "&quot;", "\"");
  text = replaceAll(text, "&amp;", "&");
  return foldSpacesAndTabs(text);
}

bool hasReader(const std::filesystem::path& name) { return known(FileRules::lowerExtension(name)); }

std::optional<std::string> text(const std::filesystem::path& file, size_t maxChars) {
  std::string extension = FileRules::lowerExtension(file);
  if (!known(extension)) return std::nullopt;
  try {
    std::optional<std::string> whole = extract(extension, platform::RegularFile(file).readAll());
    return whole ? trimmedAndCut(*whole, maxChars) : std::nullopt;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<std::string> text(const std::filesystem::path& name, std::string bytes, size_t maxChars) {
  std::string extension = FileRules::lowerExtension(name);
  if (!known(extension)) return std::nullopt;
  try {
    std::optional<std::string> whole = extract(extension, std::move(bytes));
    return whole ? trimmedAndCut(*whole, maxChars) : std::nullopt;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace vesk::TextExtractor
