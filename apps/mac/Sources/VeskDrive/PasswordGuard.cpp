#include "VeskDrive/PasswordGuard.hpp"

#include <algorithm>

#include "Base/Text.hpp"
#include "Platform/Desktop/NeverDriven.hpp"

namespace vesk {

namespace PasswordGuard {
namespace {

// The words in composed form, so that a label in any canonically equivalent form matches.
const std::vector<std::string>& composedWords() {
  static const std::vector<std::string> composed = [] {
    std::vector<std::string> out;
    for (const std::string_view word : words) out.push_back(text::nfc(word));
    return out;
  }();
  return composed;
}

// A text field whose id was once secure or whose label names a password.
bool guardedField(const Element& element, const ElementIDs& wasSecure) {
  return Element::isFieldRole(element.role) && (wasSecure.contains(element.id) || namesPassword(element.label));
}

bool inAnyEyeZone(Point point, const std::vector<Element>& fields) {
  return std::any_of(fields.begin(), fields.end(),
                     [&](const Element& field) { return eyeZone(field.frame).contains(point); });
}

}  // namespace

Rect eyeZone(const Rect& field) {
  const double left = field.x + std::max(field.w - 44, 0.0);
  return {left, field.y, std::min(field.w, 44.0) + 48, field.h};
}

bool namesPassword(std::string_view label) {
  const std::string lower = text::nfc(text::lowercase(label));
  for (const std::string& word : composedWords()) {
    if (lower.find(word) != std::string::npos) return true;
  }
  const auto runs = text::letterRuns(lower);
  return std::find(runs.begin(), runs.end(), "pin") != runs.end();
}

std::vector<Element> passwordFields(const std::vector<Element>& elements, const ElementIDs& wasSecure) {
  std::vector<Element> fields;
  for (const Element& element : elements) {
    if (element.secure || guardedField(element, wasSecure)) fields.push_back(element);
  }
  return fields;
}

std::vector<Element> showing(const std::vector<Element>& elements, const ElementIDs& wasSecure) {
  std::vector<Element> fields;
  for (const Element& element : elements) {
    if (!element.secure && element.value && !element.value->empty() && guardedField(element, wasSecure)) {
      fields.push_back(element);
    }
  }
  return fields;
}

void apply(Screen& screen, const ElementIDs& wasSecure) {
  ElementIDs shown;
  for (const Element& field : showing(screen.elements, wasSecure)) shown.insert(field.id);
  for (Element& element : screen.elements) {
    if (element.secure) element.value.reset();
  }
  if (shown.empty()) return;
  withhold(screen);
  for (Element& element : screen.elements) {
    if (shown.contains(element.id)) element.value.reset();
  }
}

void withhold(Screen& screen) {
  screen.image.reset();
  screen.withheld = "password_showing";
}

bool reveals(const Element* target, std::optional<Point> point, const std::vector<Element>& elements,
             const ElementIDs& wasSecure) {
  const std::vector<Element> fields = passwordFields(elements, wasSecure);
  if (target) {
    if (target->secure || Element::isFieldRole(target->role)) return false;
    if (namesPassword(target->label) && text::lowercase(target->role).find("statictext") == std::string::npos) {
      return true;
    }
    return inAnyEyeZone(target->frame.center(), fields);
  }
  if (point) return inAnyEyeZone(*point, fields);
  return false;
}

}  // namespace PasswordGuard

namespace NeverList {

bool refuses(std::optional<std::string_view> bundleID, std::optional<std::string_view> name,
             const std::vector<std::string>& added) {
  // Each user entry is tried both as an identifier and as a name, lowercased and not trimmed.
  const auto inAdded = [&](const std::string& lower) {
    return std::any_of(added.begin(), added.end(), [&](const std::string& entry) { return text::lowercase(entry) == lower; });
  };
  // This desktop's own equivalents of the built-in entries.
  const auto desktop = platform::neverDrivenApps();
  if (bundleID) {
    const std::string id = text::lowercase(*bundleID);
    const bool builtInID = std::any_of(builtIn.begin(), builtIn.end(),
                                       [&](std::string_view entry) { return text::lowercase(entry) == id; });
    const bool desktopID = std::any_of(desktop.begin(), desktop.end(),
                                       [&](const auto& app) { return text::lowercase(app.bundleID) == id; });
    if (builtInID || desktopID || inAdded(id)) return true;
  }
  if (!name) return false;
  const std::string n(text::trimWhitespace(text::lowercase(*name)));
  if (n.starts_with("1password")) return true;
  const bool desktopName =
      std::any_of(desktop.begin(), desktop.end(), [&](const auto& app) { return text::lowercase(app.name) == n; });
  return std::find(builtInNames.begin(), builtInNames.end(), n) != builtInNames.end() || desktopName || inAdded(n);
}

}  // namespace NeverList

}  // namespace vesk
