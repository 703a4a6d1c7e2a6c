// AppleScript through Apple events: a script is compiled once, then its handlers are called one
// by one with subroutine events whose handler name and arguments travel as descriptors, never
// as source text. Each system's engine is in its own folder (linux/LocalAppleScript.hpp).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "Platform/Clock.hpp"

namespace vesk::platform {

using FourCharCode = uint32_t;

constexpr FourCharCode fourCharCode(const char (&code)[5]) {
  return static_cast<FourCharCode>(static_cast<unsigned char>(code[0])) << 24 |
         static_cast<FourCharCode>(static_cast<unsigned char>(code[1])) << 16 |
         static_cast<FourCharCode>(static_cast<unsigned char>(code[2])) << 8 |
         static_cast<FourCharCode>(static_cast<unsigned char>(code[3]));
}

namespace ae {
inline constexpr FourCharCode appleScriptSuite = fourCharCode("ascr");  // event class
inline constexpr FourCharCode subroutineEvent = fourCharCode("psbr");   // event id
inline constexpr FourCharCode subroutineName = fourCharCode("snam");    // keyword: handler name
inline constexpr FourCharCode directObject = fourCharCode("----");      // keyword: argument list
}  // namespace ae

// One Apple event descriptor of the kinds the system's scripts exchange.
class AEDesc {
 public:
  enum class Type { text, date, boolean, integer, list };

  static AEDesc text(std::string utf8);
  // Apple event dates hold whole seconds: the time is cut down to its second, and the distant
  // past to the earliest whole second a time can hold.
  static AEDesc date(WallTime time);
  static AEDesc boolean(bool value);
  static AEDesc integer(int64_t value);
  static AEDesc list(std::vector<AEDesc> items = {});

  Type type() const { return static_cast<Type>(value_.index()); }

  // The value when the descriptor is of that type; absent for any other type.
  std::optional<std::string> stringValue() const;
  std::optional<WallTime> dateValue() const;
  std::optional<bool> booleanValue() const;
  std::optional<int64_t> integerValue() const;

  // Lists: the number of items (0 for a descriptor that is not a list) and the item at a
  // 1-based index (nullptr outside 1 ... numberOfItems()).
  size_t numberOfItems() const;
  const AEDesc* item(size_t index) const;

  bool operator==(const AEDesc&) const = default;

  // Out of line: inlined into callers, g++ 12 warns falsely about std::variant's copy and move.
  AEDesc(const AEDesc&);
  AEDesc(AEDesc&&) noexcept;
  AEDesc& operator=(const AEDesc&);
  AEDesc& operator=(AEDesc&&) noexcept;
  ~AEDesc();

 private:
  template <size_t I, class V>
  AEDesc(std::in_place_index_t<I> type, V&& value) : value_(type, std::forward<V>(value)) {}

  std::variant<std::string, WallTime, bool, int64_t, std::vector<AEDesc>> value_;
};

// An Apple event addressed to the current process (the only target the system uses).
struct AppleEvent {
  FourCharCode eventClass = 0;
  FourCharCode eventID = 0;
  std::map<FourCharCode, AEDesc> parameters;

  const AEDesc* parameter(FourCharCode keyword) const;
};

// The error information of a compile or a run that failed.
struct ScriptError {
  std::optional<int64_t> number;  // absent when the error carries none
  std::optional<std::string> message;
  bool operator==(const ScriptError&) const = default;
};

// The outcome of running an event: the handler's result (absent when it gives nothing) or the
// error information.
using ScriptOutcome = std::variant<std::optional<AEDesc>, ScriptError>;

// A compiled script. Not safe for two threads at once: callers serialize their events.
class CompiledScript {
 public:
  virtual ~CompiledScript() = default;
  virtual ScriptOutcome execute(const AppleEvent& event) = 0;
};

class AppleScriptEngine {
 public:
  virtual ~AppleScriptEngine() = default;
  // The compiled script, or the compiler's error information.
  virtual std::variant<std::shared_ptr<CompiledScript>, ScriptError> compile(
      const std::string& source) = 0;

  // The platform's engine (on Linux, LocalAppleScriptEngine serving the local Notes app).
  static std::shared_ptr<AppleScriptEngine> system();
};

// An AppleScript error raised by an application model, as `error "text" number n` would.
class ScriptFailure : public std::runtime_error {
 public:
  ScriptFailure(std::optional<int64_t> number, const std::string& message)
      : std::runtime_error(message), number_(number) {}
  const std::optional<int64_t>& number() const { return number_; }

 private:
  std::optional<int64_t> number_;
};

// AppleScript error numbers the engine and the application models raise.
namespace errors {
inline constexpr int64_t coercionFailed = -1700;   // "Can't make ... into type ..."
inline constexpr int64_t notHandled = -1708;       // "... doesn't understand the ... message"
inline constexpr int64_t noSuchObject = -1728;     // "Can't get ..."
inline constexpr int64_t wrongArgumentCount = -1721;
inline constexpr int64_t appNotRunning = -600;
inline constexpr int64_t notAllowed = -1743;       // the user has not let this program control the app
inline constexpr int64_t handlerFailed = -10000;   // the application could not do it
inline constexpr int64_t syntax = -2741;           // compile error: "Expected ..."
}  // namespace errors

}  // namespace vesk::platform
