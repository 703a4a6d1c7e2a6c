// Synthetic input (Quartz event services on a Mac, XTest through a private device on Linux):
// mouse, keyboard and scroll-wheel events posted to one process and tagged, so that the input
// monitor (InputMonitor.hpp) tells them from the person's.
//
// Blocking: posting hands the event to the window system and returns at once; nothing waits for
// the application to handle it but `awaitHandled`. Threads: any thread, several at once. Failure:
// nothing throws; an event that cannot be made or delivered is not posted and `post` answers false.
//
// On Linux input cannot be aimed at one process: the live desktop posts an event only while the
// process's window has the keyboard focus and lies under the pointer, and otherwise answers false.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "Platform/Desktop/Geometry.hpp"

namespace vesk::platform {

// Modifier flags of a key event (CGEventFlags).
enum ModifierFlag : uint64_t {
  modifierShift = 0x20000,
  modifierControl = 0x40000,
  modifierCommand = 0x100000,  // the "Meta" of key chords
};

// A mouse event at a screen point (accessibility convention: top-left origin, y downward), with
// the left button.
struct MouseEvent {
  enum class Kind { leftDown, leftUp, moved };
  Kind kind = Kind::moved;
  ScreenPoint at;
  bool operator==(const MouseEvent&) const = default;
};

// A key event. `keyCode` is a Mac virtual key code (ANSI layout; the codes of the key table), `text`
// the UTF-8 text the key stands for (CGEventKeyboardSetUnicodeString): when it is not empty the
// event types that text whatever the key code, as a whole (it may hold up to 20 UTF-16 units).
struct KeyEvent {
  bool down = true;
  uint16_t keyCode = 0;
  std::string text;
  uint64_t flags = 0;  // ModifierFlag bits
  bool operator==(const KeyEvent&) const = default;
};

// A scroll-wheel event in pixel units with two wheels: vertical (positive: content moves down,
// showing what is above) and horizontal (positive: content moves right), at a screen point.
struct ScrollEvent {
  int32_t vertical = 0;
  int32_t horizontal = 0;
  ScreenPoint at;
  bool operator==(const ScrollEvent&) const = default;
};

using InputEvent = std::variant<MouseEvent, KeyEvent, ScrollEvent>;

// A private source of events (CGEventSourceCreate with the private state): the events made from
// one source share their own modifier and button state, apart from the person's.
class EventSource {
 public:
  virtual ~EventSource() = default;
};

class InputPoster {
 public:
  virtual ~InputPoster() = default;
  // A new private source; null when the platform cannot make one (events are then made without).
  virtual std::shared_ptr<EventSource> makeSource() = 0;
  // Makes the event from `source` (may be null), writes `tag` into its user-data field (Quartz
  // field 42) and posts it to process `pid` only (CGEventPostToPid). The input monitor reports
  // the tag back on the events it sees of ours. False when the event was not posted.
  virtual bool post(int32_t pid, const InputEvent& event, uint32_t tag, EventSource* source) = 0;
  // Waits, at most `limit`, until the application of process `pid` has handled the input posted
  // to it so far (on Linux: its window answers a ping sent after that input, which it reads only
  // once it has handled every event before it). True once it has; false when it did not answer
  // in time or cannot be asked (then at once).
  virtual bool awaitHandled(int32_t pid, std::chrono::milliseconds limit) = 0;
};

}  // namespace vesk::platform
