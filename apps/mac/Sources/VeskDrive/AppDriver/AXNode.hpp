// One node of a native window's accessibility tree, read into a plain value: the
// raw material of every app look (AXMap), of the settle signature and of the take-over check.
// The readers themselves are static functions of AppDriver (AppDriver.hpp).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Desktop/Accessibility.hpp"
#include "VeskDrive/Screen.hpp"

namespace vesk {

struct AXNode {
  std::string role = "AXUnknown";      // "AXRole"; "AXUnknown" when the element gives none
  std::optional<std::string> subrole;  // "AXSubrole"
  std::string label;                   // the first non-empty naming attribute; empty when none
  std::optional<std::string> value;    // "AXValue" as text; never read for a secure text field
  Rect frame;                          // screen points, top-left origin; a missing part is 0
  bool enabled = true;                 // "AXEnabled"; true when not given
  bool focused = false;                // "AXFocused"; false when not given
  std::vector<AXNode> children;        // in the element's order
  platform::AXElementRef handle;       // the element itself; null when absent
  // Of a window's root only: the window's fields that its tree does not hold (past the budget, or
  // the editor a table puts over one of its cells), each without children; for the password
  // guard, never listed in a look.
  std::vector<AXNode> outside;
  // Of a window's root only: part of the window could not be searched for fields (the app did not
  // answer in time), so the guard cannot tell what its picture shows.
  bool unsearched = false;

  // The five naming attributes, tried in this order.
  static constexpr const char* namingAttributes[] = {"AXTitle", "AXDescription", "AXLabel",
                                                     "AXPlaceholderValue", "AXHelp"};
  static constexpr std::string_view secureSubrole = platform::secureSubrole;

  // The subrole is "AXSecureTextField".
  bool isSecure() const { return subrole == secureSubrole; }
};

}  // namespace vesk
