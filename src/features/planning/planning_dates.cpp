// Planning date parsing and month arithmetic.
#include "features/planning/planning_dates.h"

#include <array>
#include <cstdint>

#include "util/text.h"

namespace tovemar::planning {

namespace {

// Reads between min_len and max_len ASCII digits at pos.
bool read_digits(std::string_view s, std::size_t& pos, std::size_t min_len, std::size_t max_len, int& out) {
  std::size_t n = 0;
  int v = 0;
  while (pos + n < s.size() && n < max_len && s[pos + n] >= '0' && s[pos + n] <= '9') {
    v = v * 10 + (s[pos + n] - '0');
    ++n;
  }
  if (n < min_len) return false;
  pos += n;
  out = v;
  return true;
}

bool read_dash(std::string_view s, std::size_t& pos) {
  if (pos >= s.size() || s[pos] != '-') return false;
  ++pos;
  return true;
}

}  // namespace

Result<time::CivilDate> parse_planning_date(std::string_view text) {
  const std::string_view t = text::trim(text);
  std::size_t pos = 0;
  int year = 0, month = 0, day = 0;
  const bool shaped = read_digits(t, pos, 1, 4, year) && read_dash(t, pos) && read_digits(t, pos, 1, 2, month) &&
                      read_dash(t, pos) && read_digits(t, pos, 1, 2, day) && pos == t.size();
  const time::CivilDate date{year, month, day};
  if (!shaped || !time::is_valid_date(date)) return fail(std::string(kInvalidDatePrefix) + std::string(t));
  return date;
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
