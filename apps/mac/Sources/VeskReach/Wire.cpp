#include "VeskReach/Wire.hpp"

#include <algorithm>
#include <cstdio>
#include <utility>

namespace vesk {

// ---------------------------------------------------------------------------------------------
// Vocabulary

namespace {

constexpr std::array<std::string_view, 4> sourceTexts{"reminders", "notes", "files", "agents"};
constexpr std::array<std::string_view, 3> sourceStateTexts{"on", "off", "denied"};
constexpr std::array<std::string_view, 8> whyTexts{"off",    "denied",  "paused",       "not_found",
                                                   "locked", "too_big", "unknown_verb", "failed"};
constexpr std::array<std::string_view, 5> closeReasonTexts{"revoked", "plan", "old_app",
                                                           "bad_signature", "bad_hello"};

template <class E, size_t N>
std::optional<E> lookUp(const std::array<std::string_view, N>& texts, std::string_view text) {
  for (size_t i = 0; i < N; ++i) {
    if (texts[i] == text) return static_cast<E>(i);
  }
  return std::nullopt;
}

}  // namespace

std::string_view toWire(Source value) { return sourceTexts.at(static_cast<size_t>(value)); }
std::string_view toWire(SourceState value) {
  return sourceStateTexts.at(static_cast<size_t>(value));
}
std::string_view toWire(Why value) { return whyTexts.at(static_cast<size_t>(value)); }
std::string_view toWire(CloseReason value) {
  return closeReasonTexts.at(static_cast<size_t>(value));
}

template <>
std::optional<Source> fromWire<Source>(std::string_view text) {
  return lookUp<Source>(sourceTexts, text);
}
template <>
std::optional<SourceState> fromWire<SourceState>(std::string_view text) {
  return lookUp<SourceState>(sourceStateTexts, text);
}
template <>
std::optional<Why> fromWire<Why>(std::string_view text) {
  return lookUp<Why>(whyTexts, text);
}
template <>
std::optional<CloseReason> fromWire<CloseReason>(std::string_view text) {
  return lookUp<CloseReason>(closeReasonTexts, text);
}

VerbError::VerbError(Why why, std::optional<std::string> detail)
    : why_(why), detail_(std::move(detail)), message_(toWire(why)) {
  if (detail_) message_ += ": " + *detail_;
}

// ---------------------------------------------------------------------------------------------
// Dates

namespace Wire {

std::string iso(WallTime date) {
  // The earliest dates' second began before a WallTime's range: they are written as the first
  // whole second it holds, so that every written date reads back.
  namespace chrono = std::chrono;
  constexpr auto firstWhole = chrono::ceil<chrono::seconds>(WallTime::min());
  return iso(std::max(chrono::floor<chrono::seconds>(date), firstWhole));
}

std::string iso(std::chrono::sys_seconds date) {
  namespace chrono = std::chrono;
  // The text has four digits of year: the first and last second it can show.
  constexpr chrono::sys_seconds first = chrono::sys_days(chrono::year(0) / 1 / 1);
  constexpr chrono::sys_seconds last = chrono::sys_days(chrono::year(9999) / 12 / 31) + chrono::seconds(86'399);
  const auto secs = std::clamp(date, first, last);
  const auto day = chrono::floor<chrono::days>(secs);
  const chrono::year_month_day ymd{day};
  const chrono::hh_mm_ss<chrono::seconds> time{secs - day};
  char text[32];
  std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02lldZ", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                static_cast<long long>(time.seconds().count()));
  return text;
}

namespace {

// Reads exactly `count` decimal digits at `pos`, moving past them.
std::optional<int> digits(std::string_view text, size_t& pos, size_t count) {
  if (pos + count > text.size()) return std::nullopt;
  int value = 0;
  for (size_t i = 0; i < count; ++i) {
    const char c = text[pos + i];
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  pos += count;
  return value;
}

bool literal(std::string_view text, size_t& pos, char c) {
  if (pos >= text.size() || text[pos] != c) return false;
  ++pos;
  return true;
}

// The WallTime of whole seconds since 1970 and a fraction of nanoseconds (0 to 999,999,999);
// absent outside its range, 1677-09-21T00:12:43.145224192Z to 2262-04-11T23:47:16.854775807Z.
std::optional<WallTime> wallTime(int64_t seconds, int64_t fraction) {
  namespace chrono = std::chrono;
  constexpr int64_t perSecond = 1'000'000'000;
  constexpr int64_t most = WallTime::duration::max().count();
  const std::pair value{seconds, fraction};
  const std::pair last{most / perSecond, most % perSecond};
  const std::pair first{-(most / perSecond) - 1, perSecond - most % perSecond - 1};
  if (value > last || value < first) return std::nullopt;
  // Counted from the next second below 1970, so the first second does not overflow on the way.
  if (seconds < 0 && fraction > 0) {
    return WallTime{chrono::seconds{seconds + 1} - chrono::nanoseconds{perSecond - fraction}};
  }
  return WallTime{chrono::seconds{seconds} + chrono::nanoseconds{fraction}};
}

}  // namespace

std::optional<WallTime> date(std::string_view text) {
  namespace chrono = std::chrono;
  size_t pos = 0;
  const auto y = digits(text, pos, 4);
  if (!y || !literal(text, pos, '-')) return std::nullopt;
  const auto mo = digits(text, pos, 2);
  if (!mo || !literal(text, pos, '-')) return std::nullopt;
  const auto d = digits(text, pos, 2);
  if (!d || !literal(text, pos, 'T')) return std::nullopt;
  const auto h = digits(text, pos, 2);
  if (!h || !literal(text, pos, ':')) return std::nullopt;
  const auto mi = digits(text, pos, 2);
  if (!mi || !literal(text, pos, ':')) return std::nullopt;
  const auto s = digits(text, pos, 2);
  if (!s) return std::nullopt;

  // A fraction of a second: at least one digit; digits past nanoseconds are dropped.
  int64_t fractionNanos = 0;
  if (literal(text, pos, '.')) {
    const size_t start = pos;
    int64_t scale = 100'000'000;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      fractionNanos += (text[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == start) return std::nullopt;
  }

  int offsetMinutes = 0;
  if (!literal(text, pos, 'Z')) {
    if (pos >= text.size() || (text[pos] != '+' && text[pos] != '-')) return std::nullopt;
    const int sign = text[pos] == '-' ? -1 : 1;
    ++pos;
    const auto oh = digits(text, pos, 2);
    if (!oh || !literal(text, pos, ':')) return std::nullopt;
    const auto om = digits(text, pos, 2);
    if (!om || *oh > 23 || *om > 59) return std::nullopt;
    offsetMinutes = sign * (*oh * 60 + *om);
  }
  if (pos != text.size()) return std::nullopt;

  const chrono::year_month_day ymd{chrono::year{*y}, chrono::month{static_cast<unsigned>(*mo)},
                                   chrono::day{static_cast<unsigned>(*d)}};
  if (!ymd.ok() || *h > 23 || *mi > 59 || *s > 59) return std::nullopt;

  // Whole seconds since 1970 fit 64 bits for any four-digit year; the nanosecond count of a
  // WallTime does not, so dates it cannot hold are absent rather than wrapped.
  const int64_t epochSeconds = int64_t{chrono::sys_days{ymd}.time_since_epoch().count()} * 86'400 +
                               int64_t{*h} * 3600 + int64_t{*mi} * 60 + *s -
                               int64_t{offsetMinutes} * 60;
  return wallTime(epochSeconds, fractionNanos);
}

}  // namespace Wire

}  // namespace vesk
