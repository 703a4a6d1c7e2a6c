// The protocol with the browser extension in the user's Chrome: one JSON object per frame. The
// library sends commands ({"cmd": ..., "id": n, ...}); the extension sends messages ({"t": ...}):
// replies to commands by id, and the events "hello", "download", "done", "detached" and "event"
// (a DevTools event of a tab the extension drives, such as a JavaScript dialog opening). The two
// validators say whether a value is well formed; every DevTools call of a page, in the user's
// Chrome or the private browser, is one of `allowedCDP`.
#pragma once

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "Base/JSONValue.hpp"

namespace vesk {

// The DevTools methods a page may send, and no others.
inline constexpr std::array<std::string_view, 16> allowedCDP{
    "Page.getLayoutMetrics",       "Page.captureScreenshot", "Page.navigate",
    "Page.getNavigationHistory",   "Accessibility.getFullAXTree",
    "DOMSnapshot.captureSnapshot", "DOM.getContentQuads",    "DOM.scrollIntoViewIfNeeded",
    "DOM.focus",                   "Input.dispatchMouseEvent", "Input.dispatchKeyEvent",
    "Input.insertText",            "DOM.getNodeForLocation", "DOM.setFileInputFiles",
    "Page.handleJavaScriptDialog", "Page.bringToFront",
};

// Whether `method` is one of `allowedCDP` (exact, case-sensitive).
constexpr bool isAllowedCDP(std::string_view method) {
  return std::find(allowedCDP.begin(), allowedCDP.end(), method) != allowedCDP.end();
}

// Both validators are pure, never throw and may run on any thread. Members they do not name are
// ignored. An id or a tab is a whole number from 1 to 2^31 - 1; character counts are of
// characters as a person sees them.
namespace ExtSchema {

// Commands and what each needs besides "cmd" and "id":
//   "open"    "url" (an http or https address with a host); optional "job" (1 to 40 characters,
//             no control character below U+0020) and "readOnly" (a Boolean)
//   "list"    nothing
//   "wait"    "tab" and "text" (1 to 160 characters)
//   "resume"  "tab"
//   "close"   "tab"
//   "cdp"     "tab", "method" (one of allowedCDP), "params" (an object; for "Page.navigate" one
//             whose "url" is an http or https address with a host)
// Nothing for a well-formed command; otherwise the first failure, in this order:
//   "not an object", "bad id", "bad cmd" (no string or an unknown command), then per command:
//   open: "bad url", "bad job", "bad readOnly"; wait: "bad wait"; resume, close: "bad tab";
//   cdp: "bad tab", "method not allowed", "bad params", "bad url".
std::optional<std::string> commandError(const JSONValue& command);

// Messages and what each needs besides "t":
//   "hello"     "v" (a number)
//   "download"  "tab"
//   "done"      "tab"
//   "detached"  "tab" and "reason" (a string)
//   "event"     "tab", "method" (a string: the DevTools event's name) and, when present, "params"
//               (an object: the event's parameters)
//   "reply"     "id" (a whole number of 0 or more, no upper bound), "ok" (a Boolean), "error"
//               (a string) when "ok" is false; "result" (any value) is read only when "ok" is true
// Nothing for a well-formed message; otherwise the first failure, in this order:
//   "not an object", "bad t" (no string or an unknown kind), then "bad hello", "bad download",
//   "bad done", "bad detached", "bad event", or for a reply "bad reply" and then "reply without
//   error".
std::optional<std::string> messageError(const JSONValue& message);

}  // namespace ExtSchema

}  // namespace vesk
