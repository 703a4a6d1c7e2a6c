// The screen model: one look at an app window or a web page as a `Screen` of
// `Element`s with `Rect` frames, its JSON form (the result of every look and act verb), its look id
// and its plain text. All three are plain values; every operation here is pure, never blocks and
// may run on any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "Base/JSONValue.hpp"

namespace vesk {

// A point in a look's coordinates (origin top-left, y growing downwards).
struct Point {
  double x = 0;
  double y = 0;
  bool operator==(const Point&) const = default;
};

// A frame in the look's coordinate space, origin at the top-left corner, y growing downwards.
struct Rect {
  double x = 0;
  double y = 0;
  double w = 0;
  double h = 0;

  bool operator==(const Rect&) const = default;

  // (x + w * 0.5, y + h * 0.5).
  Point center() const;
  // x <= p.x <= x + w and y <= p.y <= y + h: all four edges count as inside.
  bool contains(Point p) const;
  // Strict overlap: rects that only touch along an edge do not intersect.
  bool intersects(const Rect& b) const;
  // w * h.
  double area() const;
};

// One element of a look. Made by the builders (the app element map, the page look) with every
// field given, for example with designated initializers.
struct Element {
  std::string id;     // "a" + 8 hex digits (apps), "n" + DOM backend node id (pages)
  std::string role;   // as the platform names it: "AXButton", "button", ...
  std::string label;  // may be empty
  std::optional<std::string> value;  // absent when none; the password guard may blank it
  Rect frame;
  bool enabled = true;
  bool secure = false;  // a password field whose content the platform hides
  bool focused = false;
  std::optional<std::vector<std::string>> options;  // choices of a drop-down or combo box
  std::optional<std::string> checked;               // "true", "false" or "mixed" on pages

  bool operator==(const Element&) const = default;

  // The roles that count as text fields, compared exactly: "AXTextField", "AXTextArea",
  // "AXComboBox", "AXSearchField", "textbox", "searchbox", "combobox", and "spinbutton" (a page's
  // number field, where a PIN is typed). Made once; never changes.
  static const std::set<std::string, std::less<>>& fieldRoles();
  static bool isFieldRole(std::string_view role);

  // `secure`, or the role is one of `fieldRoles()`.
  bool isField() const;

  // {"id", "role", "label", "frame": [x, y, w, h] each rounded half away from zero (see
  // `jsonCoordinate`), "enabled", "secure", "focused"} plus "value" when present (also ""),
  // "options" when present and not empty, "checked" when present.
  JSONValue json() const;
};

// A page's JavaScript dialog that the driver answered itself, where no person could (the private
// browser): its kind ("alert", "confirm", "prompt", "beforeunload") and message as the page gave
// them, and whether it was accepted.
struct PageDialog {
  std::string type;
  std::string message;
  bool accepted = false;

  bool operator==(const PageDialog&) const = default;

  // {"type", "message", "answer": "accepted" or "dismissed"}.
  JSONValue json() const;
};

// One look. Made by the builders with image, imageType, width, height, elements, url, title and
// app; `withheld`, `tab`, `effect` and `selected` start absent and are set afterwards by the
// password guard, the browser verbs and the page driver.
struct Screen {
  std::optional<std::string> image;  // screenshot bytes, encoded as imageType says
  std::string imageType = "jpeg";    // "jpeg" or "png"; set also when there is no image
  int64_t width = 0;                 // size of the coordinate space of the frames
  int64_t height = 0;
  std::vector<Element> elements;     // builder's order (document or tree order)
  std::optional<std::string> url;    // pages only
  std::optional<std::string> title;
  std::optional<std::string> app;    // apps only
  std::optional<std::string> withheld;  // only "password_showing" is used
  std::optional<std::string> tab;       // "c:<id>" or "k:<target id>"
  std::optional<std::string> effect;    // what the last page action did
  std::optional<std::string> selected;  // the option a select action chose
  std::vector<PageDialog> dialogs;      // pages: answered since the tab's last answer
  size_t dialogsMore = 0;               // pages: answered meanwhile beyond those in `dialogs`
  // Pages: the states of the listed elements that neither the look id nor the text shows
  // (checked, selected, expanded, pressed), so that an action's effect sees a box being ticked.
  // Not part of the JSON form.
  std::string states;

  bool operator==(const Screen&) const = default;

  // Most user-perceived characters in `text()`.
  static constexpr size_t maxTextCharacters = 20000;

  // The JSON object: "width", "height", "elements", "text", "look", "withheld"
  // (null when unset), "focused" and "focused_secure" (null when nothing is focused) always;
  // "image" (standard base64) and "image_type" together when there is an image; "url", "title",
  // "app", "tab", "effect", "selected" when set; "dialogs" when there are any, and "dialogs_more"
  // (how many more were answered than "dialogs" holds) when that is not 0. Never throws for
  // any frame values.
  JSONValue json() const;

  // "l" + the lowercase hex of the 64-bit FNV-1a hash of, for each element,
  // id + "|" + role + "|" + X + "," + Y + "," + W + "," + H + ";" with the frame's numbers cut
  // toward zero (`lookCoordinate`). No elements gives "lcbf29ce484222325".
  std::string lookID() const;

  // Labels and values (absent counts as empty) in element order, each non-empty one added unless
  // it equals the line just before; joined by "\n"; cut to `maxTextCharacters` grapheme clusters.
  std::string text() const;

  // The first element whose `focused` is set; nullptr when none. Points into `elements`.
  const Element* focused() const;
};

// A frame number as the look id writes it: cut toward zero. A NaN gives 0; +infinity and numbers
// at or above 2^63 give INT64_MAX; -infinity and numbers below -2^63 give INT64_MIN.
int64_t lookCoordinate(double v);

// A frame number as the JSON form writes it: rounded to the nearest whole number, halves away
// from zero (2.5 -> 3, -2.5 -> -3), never -0 (-0.4 -> 0); NaN gives 0; infinities and magnitudes
// of 2^63 or more saturate as in `lookCoordinate`.
double jsonCoordinate(double v);

}  // namespace vesk
