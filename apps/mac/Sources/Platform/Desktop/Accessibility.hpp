// The accessibility API of the desktop (the Accessibility API on a Mac, AT-SPI on Linux): other
// applications' user-interface elements, their attributes and actions, hit-testing, with the
// vocabulary of the Mac API. Roles ("AXButton", "AXTextField", "AXWindow"), subroles
// ("AXSecureTextField"), attributes ("AXRole", "AXSubrole", "AXTitle", "AXDescription", "AXLabel",
// "AXPlaceholderValue", "AXHelp", "AXValue", "AXEnabled", "AXFocused", "AXPosition", "AXSize",
// "AXChildren", "AXParent", "AXWindows", "AXFocusedWindow", "AXMainWindow", "AXFocusedUIElement",
// "AXFrontmost") and
// actions ("AXPress", "AXScrollToVisible") keep their Mac names; a platform that names them
// otherwise maps its own names onto these.
//
// Blocking: every request on an element is a round trip to the application that owns it and
// blocks the caller until the application answers or the element's messaging time-out runs out.
// Threads: any thread, several at once; never the main queue for a request that may block long
// (an unresponsive application holds its caller for the whole time-out).
// Failure: requests never throw; they answer an AXError (a time-out is cannotComplete, an
// application that has quit invalidElement, a missing attribute attributeUnsupported or noValue).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "Platform/Clock.hpp"
#include "Platform/Desktop/Geometry.hpp"

namespace vesk::platform {

// The outcome of one request, as the Mac API reports it.
enum class AXError {
  success,
  failure,               // the request failed for a reason the application does not say
  illegalArgument,
  invalidElement,        // the element no longer exists (its application quit or removed it)
  cannotComplete,        // no answer within the messaging time-out, or the application is busy
  attributeUnsupported,  // the element has no such attribute
  actionUnsupported,     // the element has no such action
  notImplemented,
  apiDisabled,           // this process may not use accessibility
  noValue,               // the attribute exists but has no value now
};

class AXElement;
// An element; holding the reference keeps the element addressable (not the application's widget
// alive). Two references may name the same element.
using AXElementRef = std::shared_ptr<AXElement>;

// A number attribute (an NSNumber on a Mac).
struct AXNumber {
  double value = 0;
  bool operator==(const AXNumber&) const = default;
};

// A value of a kind the driver has no use for (a date, a text range, an array holding more than
// elements, ...): present, but neither text, number, Boolean, point, size nor element.
struct AXOtherValue {
  std::string kind;  // for messages only, such as "AXTextMarker"
  bool operator==(const AXOtherValue&) const = default;
};

// One attribute value. "AXPosition" is a point in the accessibility convention (top-left origin,
// y downward) and "AXSize" a size, both in screen points; "AXChildren" and "AXWindows" are arrays
// of elements; "AXParent", "AXFocusedWindow", "AXMainWindow" and "AXFocusedUIElement" (of an
// application: the element with the keyboard focus) are elements.
using AXValue = std::variant<std::string, AXNumber, bool, ScreenPoint, ScreenSize, AXElementRef,
                             std::vector<AXElementRef>, AXOtherValue>;

// A request's answer: a value on success, the error otherwise.
template <class T>
struct AXResult {
  AXError error = AXError::success;
  std::optional<T> value;

  AXResult(T v) : value(std::move(v)) {}  // NOLINT: a value is a success
  AXResult(AXError e) : error(e) {}        // NOLINT: an error is a failure
  bool ok() const { return error == AXError::success && value.has_value(); }
};

// What a subtree read at once (readTree) reads of every element.
struct AXTreeQuery {
  std::vector<std::string_view> attributes;  // each read, in this order
  // Of `attributes`, those never asked of a secure text field (subrole "AXSecureTextField"), whose
  // value is its secret: they answer noValue there.
  std::vector<std::string_view> notOfSecure;
  // Read in turn until one holds a non-empty text, a number or a Boolean (the naming attributes).
  std::vector<std::string_view> firstOf;
  // Elements are read depth first, in "AXChildren" order, while fewer than `budget` were read;
  // the children of an element at depth `maxDepth` (the root is at 0) are not read.
  int budget = 0;
  int maxDepth = 0;
};

// One element of a subtree read at once.
struct AXTreeNode {
  AXElementRef element;
  std::vector<AXResult<AXValue>> values;  // one per query attribute, in the query's order
  std::optional<AXValue> first;           // the first of the query's `firstOf` that held one
  std::vector<AXTreeNode> children;       // the children read, in order
};

// The fields a search below an element found; `whole` is false when it did not reach every
// descendant (the limit cut it, or the application did not answer in time).
struct AXFieldSearch {
  std::vector<AXElementRef> fields;
  bool whole = true;
};

// One user-interface element of another application, or an application as a whole (the element
// that `Accessibility::application` gives).
class AXElement {
 public:
  virtual ~AXElement() = default;

  // The attribute's current value (AXUIElementCopyAttributeValue).
  virtual AXResult<AXValue> attribute(std::string_view name) = 0;
  // Whether the attribute can be written (AXUIElementIsAttributeSettable).
  virtual AXResult<bool> isSettable(std::string_view name) = 0;
  // Writes the attribute (AXUIElementSetAttributeValue): "AXValue" to a text, "AXFocused" or
  // "AXFrontmost" (on an application) to true.
  virtual AXError setAttribute(std::string_view name, const AXValue& value) = 0;
  // The names of the actions the element offers (AXUIElementCopyActionNames).
  virtual AXResult<std::vector<std::string>> actionNames() = 0;
  // Performs one action (AXUIElementPerformAction); success means the application accepted it.
  virtual AXError performAction(std::string_view action) = 0;
  // The deepest element at a screen point (accessibility convention), asked of an application
  // element (AXUIElementCopyElementAtPosition).
  virtual AXResult<AXElementRef> elementAtPosition(float x, float y) = 0;
  // Bounds every later request made through this reference, each on its own: a request that gets
  // no answer within `timeout` fails with cannotComplete. Zero restores the platform's default
  // (about 6 s on a Mac). Set on an application element, it bounds the requests to the
  // application itself, not those to its windows and their elements.
  virtual void setMessagingTimeout(Duration timeout) = 0;
  // The subtree's reads done at once, when the platform can fetch many elements' attributes in
  // fewer round trips than one per read; the answers are those of readTreeOneByOne. Null when it
  // cannot: the caller then reads one by one. Bounded as the element's other requests.
  virtual std::optional<AXTreeNode> readSubtree(const AXTreeQuery& query) {
    (void)query;
    return std::nullopt;
  }
  // A text that names this element for as long as it lives, the same through every reference to
  // it, and no other element's; null when the platform cannot tell (or the element is gone).
  virtual std::optional<std::string> identity() { return std::nullopt; }
  // The text fields (secure or not) among the element's descendants, in no particular order, at
  // most `limit` elements visited, where the platform finds them faster than a walk through
  // "AXRole" and "AXChildren" would; never inside an element that makes its descendants as they
  // are asked for (a table's cells). Bounded as the element's other requests. Null when it
  // cannot: the caller then walks.
  virtual std::optional<AXFieldSearch> fieldsBelow(int limit) {
    (void)limit;
    return std::nullopt;
  }
};

class Accessibility {
 public:
  virtual ~Accessibility() = default;
  // The application element of a process (AXUIElementCreateApplication). Never null and never
  // blocks: a process that does not exist or has no accessibility gives an element whose
  // requests fail.
  virtual AXElementRef application(int32_t pid) = 0;
  // How many change notices (elements added or removed, names, texts, values or states changed,
  // windows opened or closed) the application of `pid` sent since they began to be followed:
  // equal counts at two moments mean its elements did not change between them. Null while its
  // changes are not followed: then only reading tells. The first call begins following them, and
  // may wait a moment until they are.
  virtual std::optional<uint64_t> changeCount(int32_t pid) {
    (void)pid;
    return std::nullopt;
  }
};

inline constexpr std::string_view secureSubrole = "AXSecureTextField";

// Whether a value can name an element: a non-empty text, a number or a Boolean.
bool isNaming(const AXValue& value);

// Reads `query` of `root` and its descendants: at once where the platform can, else one by one.
AXTreeNode readTree(const AXElementRef& root, const AXTreeQuery& query);
// The same, one request after another through `attribute`.
AXTreeNode readTreeOneByOne(const AXElementRef& root, const AXTreeQuery& query);

// The text of an error, for messages ("cannot_complete").
std::string_view toText(AXError error);

}  // namespace vesk::platform
