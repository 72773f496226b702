// Planning date parsing and month arithmetic.
#include "features/planning/planning_dates.h"

#include <array>
#include <cstdint>

#include "util/text.h"

namespace tovemar::planning {

Result<time::CivilDate> parse_planning_date(std::string_view text) {
  const std::string_view t = text::trim(text);
  // The shared date reader takes signed and longer years; planning dates
  // have a year of one to four plain digits.
  const std::size_t year_len = t.find('-');
  const bool plain_year = year_len >= 1 && year_len <= 4 &&
                          t.substr(0, year_len).find_first_not_of("0123456789") == std::string_view::npos;
  const auto date = plain_year ? time::parse_date(t) : std::nullopt;
  if (!date) return fail(std::string(kInvalidDatePrefix) + std::string(t));
  return *date;
}

Result<time::CivilDate> month_start_after(const time::CivilDate& date, int months) {
  std::int64_t year = date.year;
  std::int64_t month = static_cast<std::int64_t>(date.month) + months;
  year += (month - 1) / 12;
  month = (month - 1) % 12 + 1;
  const time::CivilDate out{year, static_cast<int>(month), 1};
  if (!time::is_valid_date(out)) return fail(std::string(kMonthBoundaryFailed));
  return out;
}

std::string_view month_abbreviation(int month) {
  static constexpr std::array<std::string_view, 12> kNames{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                           "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  if (month < 1 || month > 12) return {};
  return kNames[static_cast<std::size_t>(month - 1)];
}

}  // namespace tovemar::planning
