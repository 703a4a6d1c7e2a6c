// The input steps of an app action: typing, key chords, scrolling, pressing, hovering
// and clicking, through accessibility where it can act on an element and tagged events otherwise.
#include <algorithm>
#include <array>
#include <cmath>

#include "VeskDrive/AppDriver/AppDriver.hpp"

namespace vesk {

using platform::AXElementRef;
using platform::KeyEvent;
using platform::MouseEvent;
using platform::ScreenPoint;

namespace {

// The roles typing accepts as a field when it searches by position, in this order.
constexpr std::array<std::string_view, 4> textRoles{"AXTextField", "AXTextArea", "AXSearchField", "AXComboBox"};

constexpr uint16_t pageDownKey = 121;
constexpr uint16_t pageUpKey = 116;
// At most this many UTF-16 units go out in one key event.
constexpr size_t unitsPerEvent = 20;

// The length in bytes of the UTF-8 sequence that starts with `lead` (1 for a stray byte).
size_t sequenceLength(unsigned char lead) {
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  if (lead >= 0xE0) return lead <= 0xEF ? 3 : 1;
  if (lead >= 0xC2) return 2;
  return 1;
}

// Whether `chunk` holds the character `next` (whole UTF-8 sequences match only whole ones).
bool repeats(std::string_view chunk, std::string_view next) {
  for (size_t at = chunk.find(next); at != std::string_view::npos; at = chunk.find(next, at + 1)) {
    const bool whole = (at + next.size() == chunk.size() ||
                        (static_cast<unsigned char>(chunk[at + next.size()]) & 0xC0) != 0x80);
    if (whole && (static_cast<unsigned char>(chunk[at]) & 0xC0) != 0x80) return true;
  }
  return false;
}

// Whether any character of `chunk` is one `before` holds: a key event cut at its length may hold
// a key typed just before anywhere in it, not only first.
bool repeatsAny(std::string_view before, std::string_view chunk) {
  for (size_t i = 0; i < chunk.size();) {
    const size_t length = std::min(sequenceLength(static_cast<unsigned char>(chunk[i])), chunk.size() - i);
    if (repeats(before, chunk.substr(i, length))) return true;
    i += length;
  }
  return false;
}

}  // namespace

std::vector<std::string> AppDriver::typingChunks(std::string_view text) {
  // Cut at code points only: a character outside the basic plane (two UTF-16 units) never has
  // its halves in two events, and no UTF-8 sequence is split.
  std::vector<std::string> chunks;
  size_t start = 0;
  size_t units = 0;
  size_t i = 0;
  while (i < text.size()) {
    const size_t length = std::min(sequenceLength(static_cast<unsigned char>(text[i])), text.size() - i);
    const size_t need = length == 4 ? 2 : 1;
    const std::string_view held = text.substr(start, i - start), next = text.substr(i, length);
    if (units + need > unitsPerEvent || repeats(held, next)) {
      chunks.emplace_back(text.substr(start, i - start));
      start = i;
      units = 0;
    }
    units += need;
    i += length;
  }
  if (i > start) chunks.emplace_back(text.substr(start));
  return chunks;
}

bool AppDriver::canPress(const AXElementRef& element) {
  auto names = element->actionNames();
  if (!names.ok()) return false;
  return std::find(names.value->begin(), names.value->end(), "AXPress") != names.value->end();
}

bool AppDriver::post(Step& step, const platform::InputEvent& event) {
  const bool posted = desktop_->input().post(step.pid, event, eventTag, step.source);
  step.posted = step.posted || posted;
  return posted;
}

void AppDriver::postOrFail(Step& step, const platform::InputEvent& event) {
  // Input that does not reach the app did not happen: the action must not answer as if it had.
  if (post(step, event)) return;
  if (std::holds_alternative<KeyEvent>(event)) throw VerbError(Why::failed, "keys_not_delivered");
  throw VerbError(Why::failed, "covered");  // another window takes the pointer's input there
}

void AppDriver::click(Step& step, ScreenPoint at) {
  postOrFail(step, MouseEvent{MouseEvent::Kind::leftDown, at});
  (void)post(step, MouseEvent{MouseEvent::Kind::leftUp, at});  // the press is made; the release always goes
}

// A key typed again waits for the app to have handled the keys before it and for `retypeWait`,
// then for the app once more, so that what it did on a timer after the key has been done too.
void AppDriver::typeKeys(Step& step, const std::string& text) {
  std::string previous;
  for (std::string& chunk : typingChunks(text)) {
    if (repeatsAny(previous, chunk)) {
      (void)desktop_->input().awaitHandled(step.pid, handledWithin);
      wait(retypeWait, *step.token);
      (void)desktop_->input().awaitHandled(step.pid, handledWithin);
    }
    previous = chunk;
    postOrFail(step, KeyEvent{true, 0, chunk, 0});
    postOrFail(step, KeyEvent{false, 0, std::move(chunk), 0});
  }
}

AXElementRef AppDriver::hitTestWalk(const Step& step, const std::function<bool(const AXElementRef&)>& accept) {
  AXElementRef app = desktop_->accessibility().application(step.pid);
  auto hit = app->elementAtPosition(static_cast<float>(step.point.x), static_cast<float>(step.point.y));
  if (!hit.ok() || !*hit.value) return nullptr;
  AXElementRef element = *hit.value;
  // The hit element and at most five of its ancestors.
  for (int i = 0; i < 6 && element; ++i) {
    if (accept(element)) return element;
    if (i == 5) break;
    auto parent = element->attribute("AXParent");
    auto* next = parent.ok() ? std::get_if<AXElementRef>(&*parent.value) : nullptr;
    element = next ? *next : nullptr;
  }
  return nullptr;
}

bool AppDriver::append(const std::string& text, const AXElementRef& element, const CancelToken& token) {
  if (string(element, "AXSubrole") == AXNode::secureSubrole) return false;
  auto settable = element->isSettable("AXValue");
  if (!settable.ok() || !*settable.value) return false;
  auto current = element->attribute("AXValue");
  auto* old = current.ok() ? std::get_if<std::string>(&*current.value) : nullptr;
  if (!old) return false;
  const std::string wanted = *old + text;
  if (canPress(element)) {
    (void)element->performAction("AXPress");
    wait(std::chrono::milliseconds(100), token);
  }
  if (element->setAttribute("AXValue", wanted) != platform::AXError::success) return false;
  for (int read = 0; read < 16; ++read) {
    if (string(element, "AXValue") == wanted) return true;
    wait(std::chrono::milliseconds(50), token);
  }
  return false;
}

void AppDriver::typing(Step& step, const std::string& text) {
  auto focusAndType = [&] {
    (void)step.handle->setAttribute("AXFocused", true);
    typeKeys(step, text);
  };
  if (!step.handle) {
    if (!step.target) {
      typeKeys(step, text);  // to whatever has the keyboard focus in the app
      return;
    }
    step.handle = hitTestWalk(step, [](const AXElementRef& e) {
      const std::string role = string(e, "AXRole").value_or("");
      return std::find(textRoles.begin(), textRoles.end(), role) != textRoles.end();
    });
    if (!step.handle) {
      click(step, step.point);
      typeKeys(step, text);
      return;
    }
  }
  if (step.element && step.element->secure) {
    if (step.mode == DriveMode::background) throw VerbError(Why::locked, "needs_front");
    focusAndType();
    return;
  }
  if (append(text, step.handle, *step.token)) return;
  if (step.mode == DriveMode::background) throw VerbError(Why::locked, "needs_front");
  focusAndType();
}

void AppDriver::keyChord(Step& step, const std::string& key) {
  const std::optional<Keys::Chord> chord = Keys::split(key);
  if (!chord) throw VerbError(Why::failed, "bad key");
  uint16_t code = 0;
  if (auto named = Keys::named().find(chord->key); named != Keys::named().end()) {
    code = named->second.code;
  } else if (auto letter = Keys::letters().find(chord->key); letter != Keys::letters().end()) {
    code = letter->second;
  } else {
    throw VerbError(Why::failed, "bad key");
  }
  uint64_t flags = 0;
  if (chord->modifier == "Meta") flags = platform::modifierCommand;
  if (chord->modifier == "Control") flags = platform::modifierControl;
  if (chord->modifier == "Shift") flags = platform::modifierShift;
  if (step.mode == DriveMode::background && (chord->modifier == "Meta" || chord->modifier == "Control"))
    throw VerbError(Why::locked, "needs_front");
  postOrFail(step, KeyEvent{true, code, "", flags});
  postOrFail(step, KeyEvent{false, code, "", flags});
}

void AppDriver::scroll(Step& step, const std::string& direction, double px) {
  const double scale = step.look->scale;
  const double left = step.look->origin.x;
  const double top = step.look->origin.y;
  const double width = static_cast<double>(step.look->screen.width) / scale;
  const double height = static_cast<double>(step.look->screen.height) / scale;
  // The left and top edges are inside the window, the right and bottom ones outside.
  const bool inside = step.point.x >= left && step.point.x < left + width && step.point.y >= top &&
                      step.point.y < top + height;
  if (step.handle && step.target && !inside &&
      step.handle->performAction("AXScrollToVisible") == platform::AXError::success)
    return;

  const auto amount = static_cast<int32_t>(px);  // px is 1 to 5000: truncation toward zero fits
  platform::ScrollEvent wheel;
  if (direction == "down") {
    wheel.vertical = -amount;
  } else if (direction == "up") {
    wheel.vertical = amount;
  } else if (direction == "right") {
    wheel.horizontal = -amount;
  } else {
    wheel.horizontal = amount;
  }
  wheel.at = step.target ? step.point : ScreenPoint{left + width / 2, top + height / 2};
  const bool vertical = direction == "up" || direction == "down";
  std::optional<uint64_t> before;
  if (vertical) before = signature(step.pid);
  postOrFail(step, wheel);
  if (!vertical) return;

  wait(scrollWait, *step.token);
  if (signature(step.pid) != before) return;
  // The wheel did nothing: page through instead, one page per window height, 1 to 10 pages.
  const double pages = std::round(px / std::max(1.0, height));
  const int n = static_cast<int>(std::clamp(pages, 1.0, 10.0));
  const uint16_t code = direction == "down" ? pageDownKey : pageUpKey;
  for (int i = 0; i < n; ++i) {
    postOrFail(step, KeyEvent{true, code, "", 0});
    postOrFail(step, KeyEvent{false, code, "", 0});
  }
}

void AppDriver::press(Step& step) {
  std::optional<Point> lookPoint;
  if (step.target) {
    if (auto* p = step.target->as<Point>()) lookPoint = *p;
  }
  // The fields the look leaves out have their eye zones too.
  std::vector<Element> judged = step.look->screen.elements;
  judged.insert(judged.end(), step.look->unlisted.begin(), step.look->unlisted.end());
  if (PasswordGuard::reveals(step.element ? &*step.element : nullptr, lookPoint, judged, step.wasSecure))
    throw VerbError(Why::locked, "reveals_password");
  // A menu item's command may run a modal dialog's loop; an app that runs it inside an
  // accessibility press handles nothing from the bus until the dialog closes, so counts and
  // looks meanwhile get no answer. Clicked as a person would, the app keeps answering; an item
  // the pointer cannot reach (its menu not open) is pressed as any other element.
  if (step.element && step.element->role == "AXMenuItem" &&
      post(step, MouseEvent{MouseEvent::Kind::leftDown, step.point})) {
    (void)post(step, MouseEvent{MouseEvent::Kind::leftUp, step.point});  // the release always goes
    return;
  }
  if (step.handle) {
    if (step.handle->performAction("AXPress") == platform::AXError::success) return;
    // A person presses a field into its text, which takes the focus; the centre of its frame may
    // be a control of its own (a spin button's arrows, which would change the value).
    if (step.element && Element::isFieldRole(step.element->role) &&
        step.handle->setAttribute("AXFocused", true) == platform::AXError::success)
      return;
    click(step, step.point);
    return;
  }
  if (!step.target) throw VerbError(Why::failed, "press needs a target");
  AXElementRef pressable = hitTestWalk(step, [](const AXElementRef& e) { return canPress(e); });
  if (!pressable || pressable->performAction("AXPress") != platform::AXError::success) click(step, step.point);
}

void AppDriver::hover(Step& step) {
  if (!step.target) throw VerbError(Why::failed, "hover needs a target");
  postOrFail(step, MouseEvent{MouseEvent::Kind::moved, step.point});
}

}  // namespace vesk
