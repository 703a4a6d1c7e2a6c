/*
 * Extracts plain UTF-8 text from the bytes of a rich document, choosing the format by the leading
 * bytes. RTF runs through a single-pass parser that tolerates damage and yields whatever text it
 * finds. A zip archive is opened in memory, its main XML entry is unpacked under a size limit, and
 * a streaming XML reader collects text and line breaks from it. On that path a failure gives none
 * instead of partial text.
 */
#include "VeskReach/Files/RichTextReader.hpp"

#include <algorithm>
#include <array>
#include <climits>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <unordered_set>
#include <vector>
#include <libxml/xmlreader.h>
#include <zip.h>

#include "Base/Text.hpp"

namespace vesk::RichTextReader {

namespace {

// ---- RTF ----

// Windows-1252 for the bytes 0x80 to 0x9F; the five it leaves open keep their Latin-1 value.
constexpr std::array<char16_t, 32> windows1252High = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

// Bytes outside 0x80 to 0x9F equal their code point: 0xE9 stays U+00E9, while 0x80 becomes U+20AC.
char32_t fromWindows1252(unsigned char byte) {
  return byte >= 0x80 && byte < 0xA0 ? windows1252High[byte - 0x80] : byte;
}

// Groups whose content is never text.
const std::unordered_set<std::string_view>& skippedDestinations() {
  // The word need not open its group: word() marks the current group as skipped wherever one of
  // these turns up.
  static const std::unordered_set<std::string_view> names = {
      "fonttbl", "colortbl", "stylesheet", "info",    "pict",    "listtable", "listoverridetable",
      "header",  "headerl",  "headerr",    "headerf", "footer",  "footerl",   "footerr",
      "footerf"};
  return names;
}

// Control words that stand for one character.
const std::unordered_map<std::string_view, char32_t>& characterWords() {
  static const std::unordered_map<std::string_view, char32_t> words = {
      {"par", U'\n'},       {"line", U'\n'},      {"sect", U'\n'},     {"page", U'\n'},
      {"row", U'\n'},       {"tab", U'\t'},       {"cell", U'\t'},     {"emdash", U'\u2014'},
      {"endash", U'\u2013'}, {"bullet", U'\u2022'}, {"lquote", U'\u2018'}, {"rquote", U'\u2019'},
      {"ldblquote", U'\u201C'}, {"rdblquote", U'\u201D'}};
  return words;
}

// Reads RTF in one pass, with at_ standing just past what was consumed. Text from plain bytes,
// escapes and control words alike goes through character(), which decides whether it is kept. The
// input is only viewed, so it must outlive the parser, and run() moves the result out, so a parser
// serves once.
class RTFParser {
 public:
  explicit RTFParser(std::string_view rtf) : in_(rtf) {}

  std::string run() {
    while (at_ < in_.size()) {
      char c = in_[at_++];
      switch (c) {
        case '{':
          // The inner group starts with a copy of the outer state, so a group inside a skipped one
          // is skipped too, and the closing brace restores what held before.
          groups_.push_back(group_);
          fallbackLeft_ = 0;
          break;
        case '}':
          // A surplus closing brace is ignored and the current state stays.
          if (!groups_.empty()) {
            group_ = groups_.back();
            groups_.pop_back();
          }
          fallbackLeft_ = 0;
          break;
        case '\\':
          control();
          break;
        case '\r':
        // Raw line breaks only wrap the RTF source; breaks in the text come from control words or
        // an escaped line break.
        case '\n':
          break;
        default:
          character(fromWindows1252(static_cast<unsigned char>(c)));
      }
    }
    // A high surrogate still waiting at the end has no partner left to come.
    flushSurrogate();
    return std::move(out_);
  }

 private:
  struct Group {
    bool skip = false;
    long unicodeFallback = 1;  // characters that follow each \uN for readers without Unicode
  };

  static bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
  static bool isDigit(char c) { return c >= '0' && c <= '9'; }
  static int hexValue(char c) {
    if (isDigit(c)) return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  void control() {
    if (at_ >= in_.size()) return;
    char c = in_[at_];
    if (isLetter(c)) {
      size_t start = at_;
      while (at_ < in_.size() && isLetter(in_[at_]) && at_ - start < 32) ++at_;
      std::string_view name = in_.substr(start, at_ - start);
      // A minus sign belongs to the word only when a digit follows; otherwise it is left in place
      // and read as text.
      bool negative = at_ + 1 < in_.size() && in_[at_] == '-' && isDigit(in_[at_ + 1]);
      if (negative) ++at_;
      size_t digits = at_;
      // Ten digits at most give 9,999,999,999, which a 64-bit long holds without overflow.
      long parameter = 0;
      while (at_ < in_.size() && isDigit(in_[at_]) && at_ - digits < 10) parameter = parameter * 10 + (in_[at_++] - '0');
      bool hasParameter = at_ > digits;
      if (at_ < in_.size() && in_[at_] == ' ') ++at_;  // the delimiter belongs to the word
      word(name, hasParameter, negative ? -parameter : parameter);
      return;
    }
    ++at_;
    switch (c) {
      case '\'': {
        // Two hex digits name one Windows-1252 byte: \'e9 gives 14 * 16 + 9 = 233, an e with acute
        // accent. Without two valid digits only the backslash and quote are consumed, and what
        // follows is read as ordinary text.
        int high = at_ < in_.size() ? hexValue(in_[at_]) : -1;
        int low = at_ + 1 < in_.size() ? hexValue(in_[at_ + 1]) : -1;
        if (high < 0 || low < 0) return;
        at_ += 2;
        character(fromWindows1252(static_cast<unsigned char>(high * 16 + low)));
        return;
      }
      case '*':
        group_.skip = true;  // an optional destination: its group is left out
        return;
      case '\\':
      case '{':
      case '}':
        character(static_cast<unsigned char>(c));
        return;
      case '~':
        character(U'\u00A0');
        return;
      case '_':
        character(U'\u2011');
        return;
      case '\r':
      case '\n':
        character(U'\n');
        return;
      default:
        return;  // optional hyphen and the rest: no text
    }
  }

  void word(std::string_view name, bool hasParameter, long parameter) {
    if (skippedDestinations().contains(name)) {
      group_.skip = true;
    } else if (name == "u" && hasParameter) {
      // Parameters are signed 16-bit numbers, so units above 32767 are written as negatives:
      // -10179 + 65536 = 55357, which is 0xD83D.
      character(static_cast<char32_t>(parameter < 0 ? parameter + 65536 : parameter) & 0xFFFF);
      fallbackLeft_ = group_.unicodeFallback;
    } else if (name == "uc") {
      // Belongs to the group, so the closing brace brings the former count back. The clamp keeps a
      // wild number from swallowing long stretches of text.
      group_.unicodeFallback = hasParameter ? std::clamp(parameter, 0L, 16L) : 1;
    } else if (name == "bin" && hasParameter && parameter > 0) {
      // Raw binary may hold braces and backslashes that would upset the group stack, so it is
      // jumped over, at most to the end of the input.
      at_ += std::min(static_cast<size_t>(parameter), in_.size() - at_);
    } else if (auto found = characterWords().find(name); found != characterWords().end()) {
      character(found->second);
    }
  }

  // One character of text, in UTF-16 units for \uN; the fallback of a \uN is dropped.
  void character(char32_t c) {
    // Counted before the skip test, so fallback characters are used up in skipped groups as well.
    if (fallbackLeft_ > 0) {
      --fallbackLeft_;
      return;
    }
    if (group_.skip) return;
    // The first half of a surrogate pair waits for the second. If another half was already
    // waiting, it is written as U+FFFD first.
    if (c >= 0xD800 && c < 0xDC00) {
      flushSurrogate();
      highSurrogate_ = c;
      return;
    }
    if (c >= 0xDC00 && c < 0xE000) {
      char32_t high = highSurrogate_;
      highSurrogate_ = 0;
      // With 0xD83D waiting and 0xDE00 arriving: 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. A low
      // half with nothing waiting becomes U+FFFD.
      text::appendUTF8(out_, high ? 0x10000 + ((high - 0xD800) << 10) + (c - 0xDC00) : U'\uFFFD');
      return;
    }
    flushSurrogate();
    text::appendUTF8(out_, c);
  }

  void flushSurrogate() {
    if (highSurrogate_) text::appendUTF8(out_, U'\uFFFD');
    highSurrogate_ = 0;
  }

  std::string_view in_;
  size_t at_ = 0;
  std::string out_;
  Group group_;
  std::vector<Group> groups_;
  long fallbackLeft_ = 0;
  // The high half waiting for its low half; 0 when there is none.
  char32_t highSurrogate_ = 0;
};

// ---- docx and odt ----

// An entry larger than this is not read: a small zip can hold a huge inflated document.
constexpr zip_uint64_t maxEntryBytes = 128u << 20;

struct ZipDiscard {
  void operator()(zip_t* archive) const { zip_discard(archive); }
};
struct ZipFileClose {
  void operator()(zip_file_t* file) const { zip_fclose(file); }
};
struct XMLReaderFree {
  void operator()(xmlTextReaderPtr reader) const { xmlFreeTextReader(reader); }
};

// Unpacks one entry into memory; none when it is absent, unreadable or above the limit.
std::optional<std::string> readEntry(zip_t* archive, const char* name) {
  zip_stat_t stat;
  zip_stat_init(&stat);
  if (zip_stat(archive, name, 0, &stat) != 0) return std::nullopt;
  // The declared size allows an early refusal before anything is inflated; it may be absent or
  // wrong, so the loop below also checks the bytes really produced.
  if ((stat.valid & ZIP_STAT_SIZE) && stat.size > maxEntryBytes) return std::nullopt;
  std::unique_ptr<zip_file_t, ZipFileClose> file(zip_fopen(archive, name, 0));
  if (!file) return std::nullopt;
  std::string bytes;
  char buffer[1 << 16];
  for (;;) {
    zip_int64_t n = zip_fread(file.get(), buffer, sizeof buffer);
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    bytes.append(buffer, static_cast<size_t>(n));
    if (bytes.size() > maxEntryBytes) return std::nullopt;
  }
  return bytes;
}

const xmlChar* xmlName(const char* text) { return reinterpret_cast<const xmlChar*>(text); }

// Compares the namespace URI, not the prefix, since a document may bind any prefix to it.
bool named(xmlTextReaderPtr reader, const char* ns, const char* local) {
  const xmlChar* uri = xmlTextReaderConstNamespaceUri(reader);
  const xmlChar* name = xmlTextReaderConstLocalName(reader);
  return uri && name && xmlStrEqual(uri, xmlName(ns)) && xmlStrEqual(name, xmlName(local));
}

// Walks the XML, handing each node to `visit`; none when the XML is not well formed.
template <typename Visit>
bool walkXML(const std::string& xml, Visit visit) {
  static std::once_flag initialised;
  std::call_once(initialised, [] { xmlInitParser(); });
  // The reader works on the caller's string, which outlives it here. The cast to int holds because
  // readEntry() lets through at most 128 MiB. NONET keeps the parser from fetching anything over
  // the network.
  std::unique_ptr<xmlTextReader, XMLReaderFree> reader(xmlReaderForMemory(
      xml.data(), static_cast<int>(xml.size()), nullptr, nullptr,
      XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING));
  if (!reader) return false;
  int status;
  while ((status = xmlTextReaderRead(reader.get())) == 1) visit(reader.get());
  // Zero means the end was reached cleanly, a negative status a parse error. By then `visit` may
  // have seen part of the document, so callers discard what they gathered on false.
  return status == 0;
}

std::string nodeText(xmlTextReaderPtr reader) {
  const xmlChar* value = xmlTextReaderConstValue(reader);
  return value ? std::string(reinterpret_cast<const char*>(value)) : std::string();
}

std::optional<std::string> wordText(const std::string& xml) {
  static constexpr const char* w = "http://schemas.openxmlformats.org/wordprocessingml/2006/main";
  std::string out;
  bool inText = false;
  bool ok = walkXML(xml, [&](xmlTextReaderPtr reader) {
    switch (xmlTextReaderNodeType(reader)) {
      case XML_READER_TYPE_ELEMENT:
        if (named(reader, w, "t")) {
          // An empty element sends no end event; setting the flag for it would let in stray text
          // until the next closing t.
          inText = !xmlTextReaderIsEmptyElement(reader);
        } else if (named(reader, w, "tab")) {
          out += '\t';
        } else if (named(reader, w, "br") || named(reader, w, "cr") ||
                   (named(reader, w, "p") && xmlTextReaderIsEmptyElement(reader))) {
          out += '\n';
        }
        break;
      case XML_READER_TYPE_END_ELEMENT:
        if (named(reader, w, "t")) inText = false;
        // A paragraph ends its line here; an empty one has no end event and got its line break
        // above.
        if (named(reader, w, "p")) out += '\n';
        break;
      case XML_READER_TYPE_TEXT:
      // A run made only of blanks is reported under this type; without it the space between two
      // words could vanish.
      case XML_READER_TYPE_SIGNIFICANT_WHITESPACE:
      case XML_READER_TYPE_CDATA:
        if (inText) out += nodeText(reader);
        break;
      default:
        break;
    }
  });
  if (!ok) return std::nullopt;
  return out;
}

std::optional<std::string> openDocumentText(const std::string& xml) {
  static constexpr const char* t = "urn:oasis:names:tc:opendocument:xmlns:text:1.0";
  std::string out;
  // A count, not a flag, because a paragraph can hold another, as in a note: closing the inner one
  // must not end the outer one's text.
  int paragraphDepth = 0;
  bool ok = walkXML(xml, [&](xmlTextReaderPtr reader) {
    switch (xmlTextReaderNodeType(reader)) {
      case XML_READER_TYPE_ELEMENT:
        if (named(reader, t, "p") || named(reader, t, "h")) {
          if (xmlTextReaderIsEmptyElement(reader)) {
            out += '\n';
          } else {
            ++paragraphDepth;
          }
        } else if (named(reader, t, "s")) {
          long count = 1;
          if (xmlChar* c = xmlTextReaderGetAttributeNs(reader, xmlName("c"), xmlName(t))) {
            // A missing count means one space. "3" gives three, "0" or unreadable text gives one,
            // and 5000 is cut to 1000 so that a tiny attribute cannot swell the output.
            count = std::clamp(std::strtol(reinterpret_cast<const char*>(c), nullptr, 10), 1L, 1000L);
            // libxml2 hands over a fresh copy of the attribute, which the caller must free.
            xmlFree(c);
          }
          out.append(static_cast<size_t>(count), ' ');
        } else if (named(reader, t, "tab")) {
          out += '\t';
        } else if (named(reader, t, "line-break")) {
          out += '\n';
        }
        break;
      case XML_READER_TYPE_END_ELEMENT:
        if ((named(reader, t, "p") || named(reader, t, "h")) && paragraphDepth > 0) {
          --paragraphDepth;
          out += '\n';
        }
        break;
      case XML_READER_TYPE_TEXT:
      case XML_READER_TYPE_CDATA:
        if (paragraphDepth > 0) {
          // White space in paragraph text collapses to single spaces; <text:s> spells out more.
          bool space = false;
          for (char c : nodeText(reader)) {
            bool blank = c == ' ' || c == '\t' || c == '\n' || c == '\r';
            if (blank && space) continue;
            out += blank ? ' ' : c;
            space = blank;
          }
        }
        break;
      default:
        break;
    }
  });
  if (!ok) return std::nullopt;
  return out;
}

std::optional<std::string> zippedText(std::string_view bytes) {
  zip_error_t error;
  zip_error_init(&error);
  // The 0 leaves ownership of the buffer with the caller: libzip reads `bytes` in place, so they
  // must stay alive as long as the archive.
  zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
  if (!source) {
    zip_error_fini(&error);
    return std::nullopt;
  }
  std::unique_ptr<zip_t, ZipDiscard> archive(zip_open_from_source(source, ZIP_RDONLY, &error));
  zip_error_fini(&error);
  if (!archive) {
    // A successful open takes over the source and frees it with the archive; after a failed one it
    // is still ours to free.
    zip_source_free(source);
    return std::nullopt;
  }
  // The first entry that can be read decides: if its XML is broken the result is none, and
  // content.xml is not tried.
  if (std::optional<std::string> xml = readEntry(archive.get(), "word/document.xml")) return wordText(*xml);
  if (std::optional<std::string> xml = readEntry(archive.get(), "content.xml")) return openDocumentText(*xml);
  return std::nullopt;
}

}  // namespace

// Does not check for the RTF signature; text() does that before calling it.
std::string rtfText(std::string_view rtf) { return RTFParser(rtf).run(); }

std::optional<std::string> text(std::string_view bytes) {
  if (bytes.starts_with("{\\rtf")) return rtfText(bytes);
  // The signature of a zip's first entry. An archive without entries starts differently and gives
  // none.
  if (bytes.starts_with("PK\x03\x04")) return zippedText(bytes);
  return std::nullopt;
}

}  // namespace vesk::RichTextReader
