/*
 * Checks the conversion between the text of a reminder's due date and calendar components, in both
 * directions. The rows pair an input with a time zone, because text with an offset is moved to the
 * wall clock of the calendar's zone, while components are written with the offset that applies in
 * that zone on that date. Input that is no full day or date-time gives an absent value, not an
 * exception. The last test chains both directions in one calendar.
 */
#include "VeskReach/Reminders/Due.hpp"

#include <gtest/gtest.h>

namespace vesk {
namespace {

using platform::Calendar;
using platform::DateComponents;

DateComponents day(int y, int m, int d) { return DateComponents{.year = y, .month = m, .day = d}; }
DateComponents time(int y, int m, int d, int h, int mi) {
  return DateComponents{.year = y, .month = m, .day = d, .hour = h, .minute = mi};
}

TEST(DueTest, ReadsTextIntoComponents) {
  struct Case {
    std::string text;
    std::string zone;
    std::optional<DateComponents> expected;
  };
  // The offset is applied before the zone: 23:30 at -02:00 is 01:30 UTC on the next day, which is
  // 02:30 in Berlin in winter, so the day changes too.
  const Case cases[] = {
      {"2025-03-04", "GMT+01:00", day(2025, 3, 4)},
      {"2025-03-04", "Pacific/Kiritimati", day(2025, 3, 4)},  // the day never shifts with the zone
      {"2025-03-04T09:30:00Z", "GMT+01:00", time(2025, 3, 4, 10, 30)},
      {"2025-03-04T09:30:59.750Z", "UTC", time(2025, 3, 4, 9, 30)},  // fractions read, seconds dropped
      {"2025-03-04T23:30:00-02:00", "Europe/Berlin", time(2025, 3, 5, 2, 30)},
      // Berlin is on summer time after the last Sunday of March.
      {"2025-03-30T01:30:00Z", "Europe/Berlin", time(2025, 3, 30, 3, 30)},
      {"2025-03-30T00:30:00Z", "Europe/Berlin", time(2025, 3, 30, 1, 30)},
      {"2025/03/04", "UTC", std::nullopt},  // ten characters, not a day, and not a date-time
      {"2025-02-30", "UTC", std::nullopt},
      {"2025-3-4", "UTC", std::nullopt},
      {"tomorrow", "UTC", std::nullopt},
      {"2025-03-04T09:30Z", "UTC", std::nullopt},
      {"", "UTC", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Due::components(c.text, Calendar{c.zone}), c.expected) << c.text << " in " << c.zone;
  }
}

TEST(DueTest, WritesComponentsAsText) {
  struct Case {
    DateComponents components;
    std::string zone;
    std::optional<std::string> expected;
  };
  // Components with a zone of their own are written in it, not in the calendar's: New York is at
  // -04:00 in July, although the row passes Berlin.
  DateComponents ownZone = time(2025, 7, 1, 9, 0);
  ownZone.timeZone = "America/New_York";
  DateComponents minuteOnly = day(2025, 3, 4);
  minuteOnly.minute = 15;
  const Case cases[] = {
      {day(2025, 3, 4), "GMT+01:00", "2025-03-04"},
      {day(12, 1, 2), "UTC", "0012-01-02"},
      {minuteOnly, "UTC", "2025-03-04"},  // a minute without an hour is ignored
      {time(2025, 3, 4, 10, 30), "GMT+01:00", "2025-03-04T10:30:00+01:00"},
      {time(2025, 3, 4, 10, 30), "UTC", "2025-03-04T10:30:00Z"},
      {time(2025, 1, 15, 8, 5), "Europe/Berlin", "2025-01-15T08:05:00+01:00"},
      {time(2025, 7, 15, 8, 5), "Europe/Berlin", "2025-07-15T08:05:00+02:00"},
      {time(2025, 3, 30, 2, 30), "Europe/Berlin", "2025-03-30T03:30:00+02:00"},  // skipped hour
      {ownZone, "Europe/Berlin", "2025-07-01T09:00:00-04:00"},
      {time(2025, 3, 4, 10, 30), "Asia/Kolkata", "2025-03-04T10:30:00+05:30"},
      {DateComponents{.year = 2025, .month = 3}, "UTC", std::nullopt},
      {DateComponents{.month = 3, .day = 4, .hour = 9}, "UTC", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Due::string(c.components, Calendar{c.zone}), c.expected) << c.expected.value_or("absent");
  }
}

// The timed text already has the calendar's offset. Components keep the local time but not the
// offset read, so 09:30:00Z would come back as 10:30:00+01:00.
TEST(DueTest, RoundTripsInTheSameCalendar) {
  const Calendar calendar{"GMT+01:00"};
  for (const std::string text : {"2025-03-04", "2025-03-04T10:30:00+01:00"}) {
    const auto components = Due::components(text, calendar);
    ASSERT_TRUE(components) << text;
    EXPECT_EQ(Due::string(*components, calendar), text);
  }
}

}  // namespace
}  // namespace vesk
