/*
 * Turns a verb's JSON arguments into checked Action and Target values, or throws a VerbError whose
 * text names the first check that failed. Action::parse settles that there is an object with a
 * kind, and parseKind then reads the members that kind needs. Key texts are checked through
 * Keys::split and addresses to navigate to through WebURL::read. Nothing is kept between calls but
 * the constant key tables.
 */
#include "VeskDrive/Action.hpp"

#include <array>

#include "Base/Text.hpp"
#include "VeskDrive/ServiceMedia.hpp"

namespace vesk {
namespace {

// Being noreturn, it lets the parsers use a pointer right after the check that refuses null, and
// end without a return value.
[[noreturn]] void fail(std::string detail) { throw VerbError(Why::failed, std::move(detail)); }

// At most `limit` user-perceived characters. A text of at most `limit` bytes always is.
bool withinCharacters(std::string_view text, size_t limit) {
  // A grapheme cluster takes at least one byte, so only longer texts need counting: 80 two-byte
  // letters are 160 bytes, yet pass a limit of 80.
  return text.size() <= limit || text::graphemeCount(text) <= limit;
}

Action parseScroll(const JSONValue& object) {
  const std::string* given = object.stringAt("direction");
  std::string direction = given ? *given : "down";
  if (direction != "up" && direction != "down" && direction != "left" && direction != "right") {
    fail("bad direction");
  }
  double px = 400;
  if (const JSONValue* member = object["px"]) px = member->asDouble().value_or(400);
  // Distances out of range are clamped, not refused: 0.2 and -50 both become 1, and 9000 becomes
  // 5000, so a negative distance never reverses the direction.
  if (px < 1) px = 1;
  if (px > 5000) px = 5000;
  return {Action::Scroll{std::move(direction), px}};
}

Action parseSelect(const JSONValue& object) {
  const std::string* option = object.stringAt("option");
  // Trimming serves only the test for a blank label; the label is stored untrimmed, and its outer
  // spaces count towards the limit.
  if (!option || text::trimWhitespace(*option).empty() || !withinCharacters(*option, Action::maxOptionCharacters)) {
    fail("bad option");
  }
  return {Action::Select{*option}};
}

Action parseUpload(const JSONValue& object) {
  const std::string* url = object.stringAt("url");
  // The address is checked before the name, so when both are bad the error is "bad upload url".
  if (!url || !ServiceMedia::allowed(*url)) fail("bad upload url");
  const std::string* name = object.stringAt("name");
  if (!name || name->empty() || !withinCharacters(*name, Action::maxNameCharacters)) fail("bad name");
  return {Action::Upload{*url, *name}};
}

// The action of a kind that is already known to be a string.
Action parseKind(const std::string& kind, const JSONValue& object) {
  if (kind == "press") return {Action::Press{}};
  if (kind == "hover") return {Action::Hover{}};
  if (kind == "type") {
    const std::string* text = object.stringAt("text");
    // An empty text passes; only a missing or overlong one is refused.
    if (!text || !withinCharacters(*text, Action::maxTextCharacters)) fail("bad text");
    return {Action::Type{*text}};
  }
  if (kind == "key") {
    const std::string* key = object.stringAt("key");
    // The text is stored as written, so whoever presses the key must split it again; this check
    // ensures that split then gives a chord.
    if (!key || !Keys::valid(*key)) fail("bad key");
    return {Action::Key{*key}};
  }
  if (kind == "scroll") return parseScroll(object);
  if (kind == "select") return parseSelect(object);
  if (kind == "navigate") {
    const std::string* url = object.stringAt("url");
    const std::optional<url::Record> address = url ? WebURL::read(*url) : std::nullopt;
    if (!address) fail("bad url");
    return {Action::Navigate{address->href()}};
  }
  if (kind == "upload") return parseUpload(object);
  fail("bad action");
}

}  // namespace

std::string_view Action::kind() const {
  // Indexed by the variant's position, so the order must be that of Action::Case: a Scroll has
  // index 2 and gives "scroll". A case added there needs its name at the same place here.
  static constexpr std::array<std::string_view, std::variant_size_v<Case>> kinds{
      "type", "key", "scroll", "navigate", "select", "upload", "press", "hover"};
  return kinds[value.index()];
}

Action Action::parse(const JSONValue* argument) {
  if (!argument || !argument->asObject()) fail("missing action");
  const std::string* kind = argument->stringAt("kind");
  if (!kind) fail("missing action");
  return parseKind(*kind, *argument);
}

std::string_view Target::kind() const { return as<Id>() ? "id" : "point"; }

std::optional<Target> Target::parse(const JSONValue* argument) {
  if (!argument || argument->isNull()) return std::nullopt;
  // An empty string is no id; it is no object either, so it falls through to the error.
  if (const std::string* id = argument->asString(); id && !id->empty()) return Target{Id{*id}};
  if (argument->asObject()) {
    const JSONValue* x = (*argument)["x"];
    const JSONValue* y = (*argument)["y"];
    // These test that a number is there, not its value, so a coordinate of 0 is accepted.
    if (x && y && x->asDouble() && y->asDouble()) return Target{Point{*x->asDouble(), *y->asDouble()}};
  }
  fail("bad target");
}

namespace Keys {

const std::map<std::string, Named, std::less<>>& named() {
  // The transparent comparator std::less<> lets split look up a string_view without building a
  // string.
  static const std::map<std::string, Named, std::less<>> table{
      {"Enter", {36, "Enter", 13}},         {"Tab", {48, "Tab", 9}},
      {"Escape", {53, "Escape", 27}},       {"Backspace", {51, "Backspace", 8}},
      {"Delete", {117, "Delete", 46}},      {"ArrowUp", {126, "ArrowUp", 38}},
      {"ArrowDown", {125, "ArrowDown", 40}}, {"ArrowLeft", {123, "ArrowLeft", 37}},
      {"ArrowRight", {124, "ArrowRight", 39}}, {"PageUp", {116, "PageUp", 33}},
      {"PageDown", {121, "PageDown", 34}},  {"Home", {115, "Home", 36}},
      {"End", {119, "End", 35}},            {"Space", {49, " ", 32}},
  };
  return table;
}

const std::map<std::string, uint16_t, std::less<>>& letters() {
  // The codes follow key positions, not the alphabet, so none can be computed from its letter.
  static const std::map<std::string, uint16_t, std::less<>> table{
      {"a", 0},  {"s", 1},  {"d", 2},  {"f", 3},  {"h", 4},  {"g", 5},  {"z", 6},  {"x", 7},  {"c", 8},
      {"v", 9},  {"b", 11}, {"q", 12}, {"w", 13}, {"e", 14}, {"r", 15}, {"y", 16}, {"t", 17}, {"o", 31},
      {"u", 32}, {"i", 34}, {"p", 35}, {"l", 37}, {"j", 38}, {"k", 40}, {"n", 45}, {"m", 46},
  };
  return table;
}

bool isModifier(std::string_view name) { return name == "Control" || name == "Meta" || name == "Shift"; }

std::optional<Chord> split(std::string_view text) {
  // Named keys are taken only whole and come first; beyond here a chord must end in a single
  // letter.
  if (named().contains(text)) return Chord{std::nullopt, std::string(text)};
  std::vector<std::string_view> pieces;
  size_t start = 0;
  // For "Control++a" (10 bytes) the pluses at 7 and 8 give "Control" and a dropped empty piece,
  // then "a" runs to the end and start becomes 11, which ends the loop. An empty text gives no
  // pieces.
  while (start <= text.size()) {
    size_t plus = text.find('+', start);
    if (plus == std::string_view::npos) plus = text.size();
    if (plus > start) pieces.push_back(text.substr(start, plus - start));
    start = plus + 1;
  }
  if (pieces.size() != 2 || !isModifier(pieces[0])) return std::nullopt;
  if (text::graphemeCount(pieces[1]) != 1) return std::nullopt;
  std::string key = text::lowercase(pieces[1]);
  if (!letters().contains(key)) return std::nullopt;
  // The pieces are views into the caller's text, so the chord takes copies that can outlive it.
  return Chord{std::string(pieces[0]), std::move(key)};
}

bool valid(std::string_view text) { return split(text).has_value(); }

}  // namespace Keys

namespace WebURL {

std::optional<url::Record> read(std::string_view url) {
  std::optional<url::Record> record = url::parseWHATWG(url);
  if (!record || (record->scheme != "http" && record->scheme != "https")) return std::nullopt;
  return record;
}

bool allowed(std::string_view url) { return read(url).has_value(); }

std::string host(std::string_view url) {
  const std::optional<url::Record> record = read(url);
  // A refused address comes back whole, so a result is no proof that the text had a host.
  return record ? record->host.value_or("") : std::string(url);
}

std::string withoutCredentials(std::string_view url) {
  std::optional<url::Record> record = url::parseWHATWG(url);
  if (!record || (record->username.empty() && record->password.empty())) return std::string(url);
  record->username.clear();
  record->password.clear();
  return record->href();
}

}  // namespace WebURL

}  // namespace vesk
