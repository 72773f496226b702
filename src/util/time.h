// Time helpers: instants as signed milliseconds, RFC 3339 text in UTC,
// calendar dates in the process's local time zone.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovemar::time {

struct CivilDate {
  std::int64_t year;
  int month;  // 1..12
  int day;    // 1..31
  friend bool operator==(const CivilDate&, const CivilDate&) = default;
};

struct CivilDateTime {
  CivilDate date;
  int hour = 0, minute = 0, second = 0;
  int millis = 0;
};

// Days since 1970-01-01 (may be negative) and back; proleptic Gregorian.
std::int64_t days_from_civil(const CivilDate& d);
CivilDate civil_from_days(std::int64_t days);
bool is_valid_date(const CivilDate& d);
int days_in_month(std::int64_t year, int month);
// Monday is 0 .. Sunday is 6.
int weekday_from_days(std::int64_t days);

// Wall clock in whole milliseconds since the epoch; 0 before 1970.
std::int64_t now_millis();
// Wall clock in nanoseconds since the epoch; 0 before 1970.
std::int64_t now_nanos();
// Current UTC time, whole seconds, "Z".
std::string now_rfc3339();
// UTC, exactly three fraction digits, "Z". Floor division for negative
// instants; an instant whose year cannot be represented becomes "now".
std::string millis_to_rfc3339(std::int64_t millis);
// UTC, whole seconds, "Z" (fraction dropped toward the past).
std::string millis_to_rfc3339_seconds(std::int64_t millis);

// The local date ("%Y-%m-%d") of the process time zone.
std::string local_today();
std::string local_date_of_millis(std::int64_t millis);
// "%Y-%m-%d %H:%M:%S" in local time.
std::string local_datetime_of_millis(std::int64_t millis);
// Local midnight of a date, as milliseconds since the epoch.
std::optional<std::int64_t> local_midnight_millis(const CivilDate& d);
// UTC midnight of a date.
std::int64_t utc_midnight_millis(const CivilDate& d);

std::string format_date(const CivilDate& d);
// Whole-text "%Y-%m-%d" (one- or two-digit month and day accepted, the
// calendar checked).
std::optional<CivilDate> parse_date(std::string_view s);
// RFC 3339 date-time with an offset ("Z", "z" or ±HH:MM): date exactly
// YYYY-MM-DD, time HH:MM:SS; "T", "t" or a space
// between date and time; optional fraction (below a millisecond truncated
// toward the past). Result in milliseconds since the epoch.
std::optional<std::int64_t> parse_rfc3339(std::string_view s);
// An RFC 2822 date-time, the form of HTTP dates: optional day name and
// comma, day, month name, year, hours and minutes with optional seconds, and
// a zone (+HHMM, -HHMM, UT, GMT, UTC, the North American names or a military
// letter, which counts as UTC). Names in any letter case; a day name must
// agree with the date. Result in milliseconds since the epoch.
std::optional<std::int64_t> parse_rfc2822(std::string_view s);
// "%Y-%m-%d %H:%M:%S", whole text, no zone.
std::optional<CivilDateTime> parse_local_datetime(std::string_view s);

// Absent or blank: absent. Otherwise the first of: a date, an RFC 3339
// date-time (its local date), a "%Y-%m-%d %H:%M:%S" text (its date), the first
// ten bytes as a date.
std::optional<std::string> normalize_date_text(const std::optional<std::string>& text);

// Exactly "YYYY-MM-DD": four-digit year, two-digit month and day, nothing
// around it; the calendar checked.
std::optional<CivilDate> parse_date_strict(std::string_view s);
// Exactly "HH:MM", hours 00..23 and minutes 00..59.
struct HourMinute {
  int hour = 0;
  int minute = 0;
};
std::optional<HourMinute> parse_hour_minute_strict(std::string_view s);

// The instants (milliseconds, ascending) at which the process time zone's
// wall clock shows that date and time: none inside a daylight-saving gap,
// two inside an overlap, one otherwise.
std::vector<std::int64_t> local_instants(const CivilDate& d, int hour, int minute);
// RFC 3339 in the process time zone, whole seconds, with the local offset
// ("+01:00", "+00:00" for UTC); none when the instant cannot be converted.
std::optional<std::string> format_local_rfc3339(std::int64_t millis);

}  // namespace tovemar::time
