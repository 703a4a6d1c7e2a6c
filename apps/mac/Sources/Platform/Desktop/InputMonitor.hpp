// The person's own input, seen from outside the application that receives it (a global NSEvent
// monitor on a Mac, XInput2 raw events on Linux), with where the pointer is and how high the
// primary screen is.
//
// Threads: `install` and `remove` on the main queue; the handler is called on the main queue, one
// event at a time. Blocking: none of them waits. Failure: a monitor the platform refuses to
// install gives no token; nothing throws.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>

#include "Platform/Desktop/Geometry.hpp"

namespace vesk::platform {

// The kinds of input a monitor can watch, numbered as the Mac's event types.
enum class InputKind : uint8_t {
  leftMouseDown = 1,
  rightMouseDown = 3,
  keyDown = 10,
  scrollWheel = 22,
  otherMouseDown = 25,
};

// A set of kinds as a mask: bit n stands for the kind numbered n.
constexpr uint64_t maskOf(InputKind kind) { return uint64_t{1} << static_cast<uint8_t>(kind); }

struct MonitoredEvent {
  InputKind kind = InputKind::leftMouseDown;
  // The user-data tag of input that this process posted (InputPoster::post); absent for the
  // person's input and for input posted by other programs.
  std::optional<uint32_t> tag;
  bool operator==(const MonitoredEvent&) const = default;
};

using MonitorToken = uint64_t;

class InputMonitor {
 public:
  virtual ~InputMonitor() = default;
  // Calls `handler` with every event of the kinds in `mask` that goes to another application
  // (never with the input this process's own windows receive), until the token is removed.
  virtual std::optional<MonitorToken> install(uint64_t mask,
                                              std::function<void(const MonitoredEvent&)> handler) = 0;
  // Stops the monitor; a token already removed does nothing.
  virtual void remove(MonitorToken token) = 0;
  // The pointer now, in the window-system convention (origin at the bottom-left of the primary
  // screen, y upward), as NSEvent.mouseLocation gives it. Any thread.
  virtual ScreenPoint mouseLocation() = 0;
  // The height of the primary screen's frame in points; absent when there is no screen. Any
  // thread. With it, a point (px, py) of mouseLocation is (px, height - py) in the
  // accessibility convention.
  virtual std::optional<double> primaryScreenHeight() = 0;
};

}  // namespace vesk::platform
