/*
 * Converts due texts to calendar components and back, with ICU doing the zone and calendar
 * arithmetic. Reading tries a ten-character text as a day and otherwise takes an internet
 * date-time, which it moves into the calendar's zone. Writing gives a day when there is no hour;
 * otherwise it resolves the wall time to an instant and adds the offset in force at that instant.
 * ICU counts months from 0 and the components from 1, so the month shifts by one at each crossing.
 */
#include "VeskReach/Reminders/Due.hpp"

#include <unicode/gregocal.h>
#include <unicode/smpdtfmt.h>
#include <unicode/timezone.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "VeskReach/Protocol.hpp"

namespace vesk::Due {

namespace {

std::unique_ptr<icu::TimeZone> zone(const std::string& id) {
  // The caller owns the zone. For an id it does not know, ICU returns its unknown zone, which
  // behaves as GMT, instead of null.
  return std::unique_ptr<icu::TimeZone>(icu::TimeZone::createTimeZone(icu::UnicodeString::fromUTF8(id)));
}

std::unique_ptr<icu::GregorianCalendar> gregorian(const std::string& zoneId) {
  UErrorCode status = U_ZERO_ERROR;
  // The calendar adopts the zone, hence the release. ICU reports failure through status and does
  // not throw.
  auto calendar = std::make_unique<icu::GregorianCalendar>(zone(zoneId).release(), status);
  if (U_FAILURE(status)) return nullptr;
  return calendar;
}

// The day of a "yyyy-MM-dd" text, read strictly (no 2025-02-30) in the calendar's zone.
std::optional<UDate> parseDay(std::string_view text, const std::string& zoneId) {
  UErrorCode status = U_ZERO_ERROR;
  icu::SimpleDateFormat format(icu::UnicodeString("yyyy-MM-dd"), icu::Locale("en_US_POSIX"), status);
  if (U_FAILURE(status)) return std::nullopt;
  // A lenient parse would roll 2025-02-30 over to 2 March.
  format.setLenient(false);
  // The parsed instant is the start of the day in this zone. It must be the zone that components
  // reads the fields in: midnight UTC would read as the day before anywhere west of Greenwich.
  format.adoptTimeZone(zone(zoneId).release());
  const icu::UnicodeString input = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  icu::ParsePosition position(0);
  const UDate date = format.parse(input, position);
  // The parser stops at the first character it cannot use, so the end position is compared with
  // the length to refuse trailing text.
  if (position.getErrorIndex() >= 0 || position.getIndex() != input.length()) return std::nullopt;
  return date;
}

int field(const icu::Calendar& calendar, UCalendarDateFields which) {
  UErrorCode status = U_ZERO_ERROR;
  return calendar.get(which, status);
}

}  // namespace

std::optional<DateComponents> components(std::string_view text, const Calendar& calendar) {
  auto local = gregorian(calendar.timeZone);
  if (!local) return std::nullopt;
  UErrorCode status = U_ZERO_ERROR;
  if (text.size() == 10) {
    if (const auto day = parseDay(text, calendar.timeZone)) {
      local->setTime(*day, status);
      if (U_FAILURE(status)) return std::nullopt;
      // The hour stays absent, and that is what makes string write the day form again.
      return DateComponents{.year = field(*local, UCAL_YEAR),
                            .month = field(*local, UCAL_MONTH) + 1,
                            .day = field(*local, UCAL_DATE)};
    }
  }
  // An internet date-time, with or without fractional seconds; the seconds are dropped.
  const auto instant = Wire::date(text);
  if (!instant) return std::nullopt;
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(instant->time_since_epoch()).count();
  local->setTime(static_cast<UDate>(millis), status);
  if (U_FAILURE(status)) return std::nullopt;
  // With a calendar at +01:00, "2025-03-04T09:30:00Z" gives 4 March, hour 10, minute 30.
  return DateComponents{.year = field(*local, UCAL_YEAR),
                        .month = field(*local, UCAL_MONTH) + 1,
                        .day = field(*local, UCAL_DATE),
                        .hour = field(*local, UCAL_HOUR_OF_DAY),
                        .minute = field(*local, UCAL_MINUTE)};
}

std::optional<std::string> string(const DateComponents& components, const Calendar& calendar) {
  if (!components.year || !components.month || !components.day) return std::nullopt;
  char text[64];
  if (!components.hour) {
    std::snprintf(text, sizeof text, "%04d-%02d-%02d", *components.year, *components.month, *components.day);
    return std::string(text);
  }
  auto local = gregorian(components.timeZone.value_or(calendar.timeZone));
  if (!local) return std::nullopt;
  // Lenient, as a calendar is: a time skipped by a change of offset moves forward.
  local->clear();
  // A new calendar starts at the current time. Without the clear above, its milliseconds would
  // remain, since this call does not set them.
  local->set(*components.year, *components.month - 1, *components.day, *components.hour,
             components.minute.value_or(0), components.second.value_or(0));
  UErrorCode status = U_ZERO_ERROR;
  const UDate instant = local->getTime(status);
  if (U_FAILURE(status)) return std::nullopt;
  // Setting the instant back makes the fields below follow from it. In a one-hour gap that starts
  // at 02:00, a wanted 02:30 is written as 03:30 with the new offset.
  local->setTime(instant, status);
  const int offsetMillis = field(*local, UCAL_ZONE_OFFSET) + field(*local, UCAL_DST_OFFSET);
  int written = std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d", field(*local, UCAL_YEAR),
                              field(*local, UCAL_MONTH) + 1, field(*local, UCAL_DATE),
                              field(*local, UCAL_HOUR_OF_DAY), field(*local, UCAL_MINUTE), field(*local, UCAL_SECOND));
  if (U_FAILURE(status) || written < 0) return std::nullopt;
  std::string out(text);
  if (offsetMillis == 0) return out + "Z";
  // The sign is written apart from the digits: -12600000 ms is 210 minutes, which gives "-03:30".
  const int minutes = std::abs(offsetMillis) / 60000;
  std::snprintf(text, sizeof text, "%c%02d:%02d", offsetMillis < 0 ? '-' : '+', minutes / 60, minutes % 60);
  return out + text;
}

}  // namespace vesk::Due
