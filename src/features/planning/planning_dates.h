// Calendar dates of the resource plan: the one date form the planning
// commands accept, and the month arithmetic of the matrix columns.
#pragma once

#include <string>
#include <string_view>

#include "util/result.h"
#include "util/time.h"

namespace tovemar::planning {

inline constexpr std::string_view kInvalidDatePrefix = "Invalid date: ";
inline constexpr std::string_view kMonthBoundaryFailed = "Failed to calculate month boundary.";

// Trims white space, then reads "%Y-%m-%d": a year of one to four digits, a
// month and a day of one or two digits, a real calendar day, nothing after.
// Failure: "Invalid date: " and the trimmed text.
Result<time::CivilDate> parse_planning_date(std::string_view text);

// Day 1 of the month that lies `months` (0 or more) after the date's month.
// Failure, when that day is beyond the representable calendar:
// "Failed to calculate month boundary.".
Result<time::CivilDate> month_start_after(const time::CivilDate& date, int months);

// English three-letter month abbreviation, independent of the locale.
std::string_view month_abbreviation(int month);

}  // namespace tovemar::planning
