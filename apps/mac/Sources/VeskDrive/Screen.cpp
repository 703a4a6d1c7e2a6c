/*
 * Turns one look at a window or page into the forms its callers read: a JSON object, a short id
 * and plain text. `Screen::json` drives the rest, asking each element and dialog for its own JSON
 * and calling `text`, `lookID` and `focused` afresh on every call, with nothing cached. Frame
 * numbers take two separate routes: truncated to integers for the id, rounded for the JSON. Both
 * clamp NaN and huge values first, so odd frames cannot break either form.
 */
#include "VeskDrive/Screen.hpp"

#include <charconv>
#include <cmath>
#include <limits>

#include "Base/Text.hpp"
#include "Platform/Encoding.hpp"

namespace vesk {
namespace {

// 2^63 as a double: the first value past the int64 range.
constexpr double twoPow63 = 9223372036854775808.0;

constexpr uint64_t fnvOffsetBasis = 0xcbf29ce484222325ULL;
constexpr uint64_t fnvPrime = 0x100000001b3ULL;

// Takes the running hash and returns the next one, so feeding pieces in turn gives the same result
// as hashing their concatenation. `lookID` relies on this to hash element by element.
uint64_t fnv1a(uint64_t hash, std::string_view bytes) {
  for (const char c : bytes) {
    // Without the cast, a byte of 0x80 or more could sign-extend where `char` is signed and flip
    // the upper bits of the hash too.
    hash ^= static_cast<unsigned char>(c);
    hash *= fnvPrime;
  }
  return hash;
}

void appendInt(std::string& out, int64_t value) {
  // The longest int64, "-9223372036854775808", takes 20 characters, so the conversion cannot run
  // out of room. `to_chars` writes no terminating NUL, hence the append by range.
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  out.append(digits, end);
}

// Adds `line` unless it is empty or equals the last line added.
void addLine(std::vector<std::string_view>& lines, std::string_view line) {
  if (line.empty() || (!lines.empty() && lines.back() == line)) return;
  lines.push_back(line);
}

JSONValue optionalText(const std::optional<std::string>& text) {
  return text ? JSONValue(*text) : JSONValue();
}

}  // namespace

int64_t lookCoordinate(double v) {
  // Must come first: NaN fails both comparisons below and would reach the cast, which is undefined
  // for it.
  if (std::isnan(v)) return 0;
  if (v >= twoPow63) return std::numeric_limits<int64_t>::max();
  // Strict, unlike the upper test, because -2^63 itself fits an int64 while 2^63 does not.
  if (v < -twoPow63) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(v);  // in range: cut toward zero
}

double jsonCoordinate(double v) {
  if (std::isnan(v)) return 0;
  // INT64_MAX has no exact double, so this yields 2^63.
  if (v >= twoPow63) return static_cast<double>(std::numeric_limits<int64_t>::max());
  if (v <= -twoPow63) return static_cast<double>(std::numeric_limits<int64_t>::min());
  const double rounded = std::round(v);  // halves away from zero
  return rounded == 0 ? 0.0 : rounded;   // -0.4 rounds to -0, which is written 0
}

Point Rect::center() const { return {x + w * 0.5, y + h * 0.5}; }

bool Rect::contains(Point p) const { return x <= p.x && p.x <= x + w && y <= p.y && p.y <= y + h; }

bool Rect::intersects(const Rect& b) const {
  // A zero-width rect can still intersect: x = 5, w = 0 against 0 to 10 passes, as 5 < 10 and 0 <
  // 5.
  return x < b.x + b.w && b.x < x + w && y < b.y + b.h && b.y < y + h;
}

double Rect::area() const { return w * h; }

// `std::less<>` lets `contains` look up a `string_view` without building a string.
const std::set<std::string, std::less<>>& Element::fieldRoles() {
  static const std::set<std::string, std::less<>> roles{"AXTextField", "AXTextArea", "AXComboBox", "AXSearchField",
                                                        "textbox",     "searchbox",  "combobox",
                                                        "spinbutton"};
  return roles;
}

bool Element::isFieldRole(std::string_view role) { return fieldRoles().contains(role); }

bool Element::isField() const { return secure || isFieldRole(role); }

JSONValue Element::json() const {
  JSONObject object;
  object.set("id", id);
  object.set("role", role);
  object.set("label", label);
  object.set("frame", JSONArray{jsonCoordinate(frame.x), jsonCoordinate(frame.y), jsonCoordinate(frame.w),
                                jsonCoordinate(frame.h)});
  object.set("enabled", enabled);
  object.set("secure", secure);
  object.set("focused", focused);
  if (value) object.set("value", *value);
  if (options && !options->empty()) object.set("options", JSONArray(options->begin(), options->end()));
  if (checked) object.set("checked", *checked);
  return object;
}

// The pointer goes stale once `elements` is reallocated or destroyed.
const Element* Screen::focused() const {
  for (const Element& element : elements) {
    if (element.focused) return &element;
  }
  return nullptr;
}

// Labels, values and flags stay out of the hash, so typing into a field leaves the id alone, while
// reordering elements alters the hashed bytes. An element "n7" with role "button" at (10.9, 20,
// 30, 40) adds "n7|button|10,20,30,40;", and a shift to 10.2 adds the same.
std::string Screen::lookID() const {
  uint64_t hash = fnvOffsetBasis;
  std::string piece;
  for (const Element& element : elements) {
    piece.clear();
    piece += element.id;
    piece += '|';
    piece += element.role;
    piece += '|';
    appendInt(piece, lookCoordinate(element.frame.x));
    piece += ',';
    appendInt(piece, lookCoordinate(element.frame.y));
    piece += ',';
    appendInt(piece, lookCoordinate(element.frame.w));
    piece += ',';
    appendInt(piece, lookCoordinate(element.frame.h));
    piece += ';';
    hash = fnv1a(hash, piece);
  }
  // A 64-bit hash needs at most 16 hex digits. Leading zeros are not padded, so ids vary in
  // length.
  char digits[17];
  const auto end = std::to_chars(digits, digits + sizeof digits, hash, 16).ptr;
  std::string id = "l";
  id.append(digits, end);
  return id;
}

std::string Screen::text() const {
  // The views borrow from `elements`, which must not change until the lines are joined.
  std::vector<std::string_view> lines;
  size_t bytes = 0;
  for (const Element& element : elements) {
    addLine(lines, element.label);
    if (element.value) addLine(lines, *element.value);
  }
  for (const std::string_view line : lines) bytes += line.size() + 1;
  std::string joined;
  joined.reserve(bytes);
  for (const std::string_view line : lines) {
    // `addLine` refuses empty lines, so `joined` is empty just before the first one.
    if (!joined.empty()) joined += '\n';
    joined += line;
  }
  // Cutting after the join makes the line breaks count toward the limit.
  return text::graphemePrefix(joined, maxTextCharacters);
}

JSONValue PageDialog::json() const {
  return JSONValue::object({{"type", type}, {"message", message}, {"answer", accepted ? "accepted" : "dismissed"}});
}

JSONValue Screen::json() const {
  JSONArray elementValues;
  elementValues.reserve(elements.size());
  for (const Element& element : elements) elementValues.push_back(element.json());
  JSONObject object;
  object.set("width", width);
  object.set("height", height);
  object.set("elements", std::move(elementValues));
  object.set("text", text());
  object.set("look", lookID());
  // `imageType` has a default even without an image, so it is written under the image's own
  // condition.
  if (image) {
    object.set("image", encoding::base64Encode(*image));
    object.set("image_type", imageType);
  }
  if (url) object.set("url", *url);
  if (title) object.set("title", *title);
  if (app) object.set("app", *app);
  if (tab) object.set("tab", *tab);
  if (effect) object.set("effect", *effect);
  if (selected) object.set("selected", *selected);
  if (!dialogs.empty()) {
    JSONArray told;
    for (const PageDialog& dialog : dialogs) told.push_back(dialog.json());
    object.set("dialogs", std::move(told));
  }
  if (dialogsMore > 0) object.set("dialogs_more", static_cast<int64_t>(dialogsMore));
  object.set("withheld", optionalText(withheld));
  const Element* focusedElement = focused();
  object.set("focused", focusedElement ? JSONValue(focusedElement->id) : JSONValue());
  object.set("focused_secure", focusedElement ? JSONValue(focusedElement->secure) : JSONValue());
  return object;
}

}  // namespace vesk
