// The element map: an AXNode tree flattened into the Elements of a look, with ids
// that stay put from look to look ("a" + the FNV-1a hash of the element's role path), frames in
// the look's units, and the table from id to live element that later actions address. Pure
// functions (apart from the wasSecure set handed in); any thread.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Platform/Desktop/Accessibility.hpp"
#include "Platform/Encoding.hpp"
#include "VeskDrive/AppDriver/AXNode.hpp"
#include "VeskDrive/PasswordGuard.hpp"
#include "VeskDrive/Screen.hpp"

namespace vesk::AXMap {

// An element and the live element it was made from (null when the node had none).
using Pair = std::pair<Element, platform::AXElementRef>;
// Element id to live element.
using Handles = std::map<std::string, platform::AXElementRef, std::less<>>;

// Roles never emitted as elements: "AXUnknown".
bool skipRole(std::string_view role);
// The 11 roles emitted even without label or value: "AXButton", "AXCheckBox", "AXRadioButton",
// "AXPopUpButton", "AXMenuItem", "AXLink", "AXTab", "AXSlider", "AXRow", "AXCell", "AXMenuButton".
bool actionableRole(std::string_view role);

// Nodes at this depth and below are never visited.
inline constexpr int maxDepth = 40;
// Elements of one look; labels and values are cut to these many user-perceived characters.
inline constexpr size_t lookLimit = 600;
inline constexpr size_t labelCharacters = 300;
inline constexpr size_t valueCharacters = 500;

// "a" + the 32-bit FNV-1a hash of the path's UTF-8 bytes as 8 lowercase hex digits.
// id("AXWindow/AXButton[0]") == "a1a63317a".
std::string id(std::string_view path);

// The elements of the tree in depth-first document order, at most `limit`: every node below the
// root (depth 1 to 39) whose role is not skipped and that has a label, a non-empty value, a field
// role, a secure subrole or an actionable role; those whose frame shows on the root's frame come
// first, then the others (empty frames, frames outside the window), so that the limit cuts those. Frames become ((x - origin.x) * scale,
// (y - origin.y) * scale, w * scale, h * scale).
std::vector<Pair> flatten(const AXNode& root, Point origin, double scale, size_t limit);

// The same elements as `flatten`, without pairs: the elements, and, when `handles` is given, the
// live element of each (null when none) at the same index. Nodes inside a password field (a
// secure one, or a text field whose id or object is in `wasSecure` or whose label names a
// password) carry no label and no value, and are listed only for their role. When `unlisted` is
// given, it gets the fields (secure or text fields) the limit left out.
std::vector<Element> elements(const AXNode& root, Point origin, double scale, size_t limit,
                              std::vector<platform::AXElementRef>* handles = nullptr,
                              const ElementIDs* wasSecure = nullptr, std::vector<Pair>* unlisted = nullptr);

// The values of password fields once seen shown, kept only as hashes salted with this object's
// own salt: a label, cell, name or value that is one of them (spaces at either end aside) is as
// secret as the field. Values shorter than `shortest` are not kept.
class SecretValues {
 public:
  static constexpr size_t shortest = 4;
  void remember(std::string_view value);
  bool holds(std::string_view text) const;

 private:
  std::string mark(std::string_view text) const;
  std::string salt_ = encoding::randomHex(32);
  ElementIDs marks_;
};

// One look at a window: the flattened elements (limit 600) in a Screen with the image (absent:
// none), imageType "jpeg", the size, the root's label as title and the app name; adds the ids of
// secure elements, and their accessibility objects (as "object:" + the platform's identity), to
// `wasSecure`, with the id of any field whose object is there; applies the password guard, also to
// the window's fields the look leaves out (past the limit, and the root's `outside`), withholds the
// image of a root marked `unsearched`, and gives the screen with the table from id to live element
// (a later duplicate id wins). When `unlisted` is given, it gets those fields the look leaves out,
// each with its value removed. With `secrets`, the values of password fields that show them are
// remembered there, and every label and value (and the title) that is a remembered one is
// dropped and the image withheld. Cells of a table's column headed by a password word carry no label and no value.
std::pair<Screen, Handles> screen(const AXNode& root, Point origin, double scale,
                                  std::optional<std::string> image, int64_t width, int64_t height,
                                  const std::string& app, ElementIDs& wasSecure,
                                  std::vector<Element>* unlisted = nullptr, SecretValues* secrets = nullptr);

// Whether a picture taken between two reads of one window, `first` and `second`, may show a
// secret the guard did not judge: `second` shows a password or is `unsearched`, or the window's
// password fields differ between them (one more or fewer, or one whose role, secureness or box
// changed). What else changes (a clock, a log, a progress bar) does not count: the pictured
// boxes of the password fields of both reads are covered (secretBoxes). `second` showing a
// remembered secret value (`secrets`, when given) counts as showing a password. Remembers the
// secure fields of both in `wasSecure`, and shown values in `secrets`, as `screen` does.
bool changedForGuard(const AXNode& first, const AXNode& second, ElementIDs& wasSecure,
                     SecretValues* secrets = nullptr);

// The boxes, in screen points, of the window's password fields (PasswordGuard::passwordFields,
// also among the fields the look leaves out) and of the cells of columns headed by a password
// word, with the secure fields of this read counted as
// `screen` counts them: what a picture of the window must not show.
std::vector<Rect> secretBoxes(const AXNode& root, ElementIDs wasSecure);

}  // namespace vesk::AXMap
