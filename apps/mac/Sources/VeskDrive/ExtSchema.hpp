// The protocol with the browser extension: what the library may ask of a browser tab. Every
// DevTools call of a page, in the user's Chrome or the private browser, is one of `allowedCDP`.
#pragma once

#include <algorithm>
#include <array>
#include <string_view>

namespace vesk {

// The DevTools methods a page may send, and no others.
inline constexpr std::array<std::string_view, 14> allowedCDP{
    "Page.getLayoutMetrics",       "Page.captureScreenshot", "Page.navigate",
    "Page.getNavigationHistory",   "Accessibility.getFullAXTree",
    "DOMSnapshot.captureSnapshot", "DOM.getContentQuads",    "DOM.scrollIntoViewIfNeeded",
    "DOM.focus",                   "Input.dispatchMouseEvent", "Input.dispatchKeyEvent",
    "Input.insertText",            "DOM.getNodeForLocation", "DOM.setFileInputFiles",
};

// Whether `method` is one of `allowedCDP` (exact, case-sensitive).
constexpr bool isAllowedCDP(std::string_view method) {
  return std::find(allowedCDP.begin(), allowedCDP.end(), method) != allowedCDP.end();
}

}  // namespace vesk
