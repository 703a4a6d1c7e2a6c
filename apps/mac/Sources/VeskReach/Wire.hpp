// The vocabulary of the wire between the agent and the service: the sources, failure codes and
// close reasons with their wire texts, the one error verbs throw, dates as the wire writes them,
// the protocol's limits, and the error of a record that cannot be read. The session messages and
// the records that read and write their members are built on it.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "Platform/Clock.hpp"

namespace vesk {

// ---------------------------------------------------------------------------------------------
// Vocabulary

// The four data sources, in the order every list of them follows.
enum class Source { reminders, notes, files, agents };
inline constexpr std::array<Source, 4> allSources{Source::reminders, Source::notes, Source::files,
                                                  Source::agents};

// The state of one source as the service sees it.
enum class SourceState { on, off, denied };

// Why a verb failed.
enum class Why { off, denied, paused, notFound, locked, tooBig, unknownVerb, failed };

// The text of the close frame with which the service ends a session.
enum class CloseReason { revoked, plan, oldApp, badSignature, badHello };

// The wire text of each value ("not_found", "old_app", ...).
std::string_view toWire(Source value);
std::string_view toWire(SourceState value);
std::string_view toWire(Why value);
std::string_view toWire(CloseReason value);

// The value with exactly this text (case-sensitive); absent for any other text.
// fromWire<Why>("not_found") == Why::notFound.
template <class E>
std::optional<E> fromWire(std::string_view text);
template <>
std::optional<Source> fromWire<Source>(std::string_view text);
template <>
std::optional<SourceState> fromWire<SourceState>(std::string_view text);
template <>
std::optional<Why> fromWire<Why>(std::string_view text);
template <>
std::optional<CloseReason> fromWire<CloseReason>(std::string_view text);

// The one error that verbs and the drivers they call throw: a failure code and an optional short
// detail ("outside the folders you chose", "chrome_not_connected") that reaches the service as is.
class VerbError : public std::exception {
 public:
  explicit VerbError(Why why, std::optional<std::string> detail = std::nullopt);

  Why why() const { return why_; }
  const std::optional<std::string>& detail() const { return detail_; }
  // "not_found" or "not_found: no such entry".
  const char* what() const noexcept override { return message_.c_str(); }

  bool operator==(const VerbError& other) const {
    return why_ == other.why_ && detail_ == other.detail_;
  }

 private:
  Why why_;
  std::optional<std::string> detail_;
  std::string message_;
};

// The verb failed, for the reason `detail` gives ("chrome did not start").
inline VerbError failed(std::string_view detail) { return VerbError(Why::failed, std::string(detail)); }

// Dates on the wire: ISO 8601 internet date-time (RFC 3339).
namespace Wire {
// UTC with whole seconds, the fraction dropped: "2026-03-01T09:05:07Z". Reads back with `date`:
// the dates before the first whole second a WallTime holds give that second.
std::string iso(WallTime date);
// The same for a count of seconds, which holds any date a file system can (a WallTime counts
// nanoseconds and ends in 2262). Years before 0 and after 9999 have no such text: those dates
// give the first or last second of that range.
std::string iso(std::chrono::sys_seconds date);
// Reads "2026-03-01T09:05:07Z", "2026-03-01T11:05:07+02:00" or with a fraction of a second
// ("2026-03-01T09:05:07.250Z"); absent for anything else, and for dates a WallTime cannot hold.
std::optional<WallTime> date(std::string_view text);
}  // namespace Wire

// The "protocol" of the hello.
inline constexpr int64_t macProtocolVersion = 0;
// Period between the session's pings.
inline constexpr std::chrono::seconds pingEverySeconds{30};
// Most items, and most bytes, in one change batch.
inline constexpr size_t maxChangeItems = 100;
inline constexpr size_t maxChangeBytes = 1'000'000;
// Largest file the files verbs read or send.
inline constexpr uint64_t maxFileBytes = 25'000'000;
// How many recent asks the ask runner remembers.
inline constexpr size_t rememberedAsks = 500;
// The signing-context label in front of the challenge nonce that the hello signature covers.
inline constexpr std::string_view helloSigns = "orbly.mac.hello.1";
static_assert(helloSigns.size() == 17);

// A JSON record or message that lacks a required member, has a member of the wrong type or an
// unknown code, or (for a frame) is not JSON at all.
class RecordError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace vesk
