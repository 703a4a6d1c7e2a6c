// Due dates of reminders as text: "yyyy-MM-dd" for a day, or an internet date-time with the
// zone's offset ("2025-03-04T10:30:00+01:00") for a time on a day.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "Platform/ReminderDatabase.hpp"

namespace vesk::Due {

using platform::Calendar;
using platform::DateComponents;

// A day gives year, month and day only. A date-time gives the wall-clock year, month, day, hour
// and minute in the calendar's zone, without seconds or zone. Absent for anything else.
std::optional<DateComponents> components(std::string_view text, const Calendar& calendar);

// Absent without year, month and day. Without an hour: the day. With one: the date-time in the
// components' own zone, or else the calendar's, with that zone's offset ("Z" for zero).
std::optional<std::string> string(const DateComponents& components, const Calendar& calendar);

}  // namespace vesk::Due
