// Time helpers; see time.h for the rules callers rely on.
#include "util/time.h"

#include <algorithm>
#include <chrono>
#include <ctime>

#include <fmt/format.h>

#include "util/text.h"

namespace tovemar::time {

namespace {

// Converts between instants counted in milliseconds, calendar dates and their text forms, in UTC
// and in the process time zone. UTC conversions split an instant by floor division into a day
// number and a time within that day, then turn the day number into a date by integer arithmetic.
// Local conversions go through localtime_r and mktime, so their results depend on the zone the
// process runs in. The parsers move a position past accepted text, and the public parse functions
// then require that nothing is left over. The date arithmetic takes its fields as given, so
// is_valid_date has to come first for outside input.
constexpr std::int64_t kMillisPerDay = 86'400'000;
// The calendar range within which instants are represented.
constexpr std::int64_t kMinYear = -262144;
constexpr std::int64_t kMaxYear = 262143;

// Division in C++ rounds toward zero, which would put instants before 1970 on the wrong day. Here
// -1 ms over a day's milliseconds gives day -1, leaving 86399999 ms within that day.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// Years outside 0..9999 carry a sign, so -5 becomes "-0005" and 10000 becomes "+10000"; parse_date
// reads both forms back.
std::string format_year(std::int64_t year) {
  if (year >= 0 && year <= 9999) return fmt::format("{:04}", year);
  if (year < 0) return fmt::format("-{:04}", -year);
  return fmt::format("+{}", year);
}

// Reads greedily up to max_len digits. When fewer than min_len are found, pos and out stay
// untouched. The callers ask for at most 9 digits, which keeps v far from overflow.
bool parse_digits(std::string_view s, std::size_t& pos, std::size_t min_len, std::size_t max_len,
                  std::int64_t& out) {
  std::size_t n = 0;
  std::int64_t v = 0;
  while (pos + n < s.size() && n < max_len && s[pos + n] >= '0' && s[pos + n] <= '9') {
    v = v * 10 + (s[pos + n] - '0');
    ++n;
  }
  if (n < min_len) return false;
  pos += n;
  out = v;
  return true;
}

bool expect_char(std::string_view s, std::size_t& pos, char c) {
  if (pos < s.size() && s[pos] == c) {
    ++pos;
    return true;
  }
  return false;
}

// "%Y-%m-%d" at pos; advances pos.
std::optional<CivilDate> parse_date_at(std::string_view s, std::size_t& pos) {
  std::int64_t y, m, d;
  // Work on a copy, so that pos moves only once the whole date, calendar included, has been
  // accepted.
  std::size_t p = pos;
  bool negative = false;
  if (p < s.size() && (s[p] == '+' || s[p] == '-')) {
    negative = s[p] == '-';
    ++p;
  }
  if (!parse_digits(s, p, 1, 9, y)) return std::nullopt;
  if (!expect_char(s, p, '-') || !parse_digits(s, p, 1, 2, m)) return std::nullopt;
  if (!expect_char(s, p, '-') || !parse_digits(s, p, 1, 2, d)) return std::nullopt;
  CivilDate date{negative ? -y : y, static_cast<int>(m), static_cast<int>(d)};
  if (!is_valid_date(date)) return std::nullopt;
  pos = p;
  return date;
}

// The full-date of RFC 3339 at pos: four-digit year, two-digit month and
// day, no sign; the calendar checked.
std::optional<CivilDate> parse_full_date_at(std::string_view s, std::size_t& pos) {
  std::int64_t y, m, d;
  std::size_t p = pos;
  if (!parse_digits(s, p, 4, 4, y) || !expect_char(s, p, '-')) return std::nullopt;
  if (!parse_digits(s, p, 2, 2, m) || !expect_char(s, p, '-')) return std::nullopt;
  if (!parse_digits(s, p, 2, 2, d)) return std::nullopt;
  const CivilDate date{y, static_cast<int>(m), static_cast<int>(d)};
  if (!is_valid_date(date)) return std::nullopt;
  pos = p;
  return date;
}

// "HH:MM:SS" at pos.
bool parse_time_at(std::string_view s, std::size_t& pos, int& h, int& mi, int& se) {
  std::int64_t a, b, c;
  if (!parse_digits(s, pos, 2, 2, a) || !expect_char(s, pos, ':')) return false;
  if (!parse_digits(s, pos, 2, 2, b) || !expect_char(s, pos, ':')) return false;
  if (!parse_digits(s, pos, 2, 2, c)) return false;
  // Second 60 is let through for leap seconds; a caller that doesn't want it must refuse it
  // itself. Unlike the date parsers, this one may leave pos advanced on failure, so callers give
  // up at once.
  if (a > 23 || b > 59 || c > 60) return false;
  h = static_cast<int>(a);
  mi = static_cast<int>(b);
  se = static_cast<int>(c);
  return true;
}

}  // namespace

std::int64_t days_from_civil(const CivilDate& d) {
  // The year is counted from March, so January and February belong to the year before and a leap
  // day falls at the very end. 1970-01-01 is thus handled as month 10 of year 1969.
  const std::int64_t y = d.year - (d.month <= 2 ? 1 : 0);
  const std::int64_t era = floor_div(y, 400);
  const std::int64_t yoe = y - era * 400;
  const std::int64_t mp = (d.month + 9) % 12;
  // The fraction yields the days before each month counted from March: 0, 31, 61 and so on. For
  // 1970-01-01, mp is 10 and doy is 306.
  const std::int64_t doy = (153 * mp + 2) / 5 + d.day - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // A 400-year era has 146097 days, and 719468 days lie between 0000-03-01 and 1970-01-01. For
  // 2000-03-01 the era is 5 and doe is 0, which gives 730485 - 719468 = 11017.
  return era * 146097 + doe - 719468;
}

// The inverse of days_from_civil, using the same March-based years and 400-year eras. Day 11016
// gives era 4 and doe 146096, the last day of the era, and comes out as 2000-02-29.
CivilDate civil_from_days(std::int64_t z) {
  z += 719468;
  const std::int64_t era = floor_div(z, 146097);
  const std::int64_t doe = z - era * 146097;
  // The divisions take out the leap days before dividing by 365. Without the last term, the final
  // day of an era would count as year 400 instead of 399.
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const int day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  const int month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  // January and February were counted with the previous year, so the calendar year is one higher
  // for them.
  return {yoe + era * 400 + (month <= 2 ? 1 : 0), month, day};
}

// The month must be 1..12, since it indexes the table unchecked. 2000 is a leap year through the
// 400 rule, while 1900 is not.
int days_in_month(std::int64_t year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2) {
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return leap ? 29 : 28;
  }
  return kDays[month - 1];
}

bool is_valid_date(const CivilDate& d) {
  // The month is tested before days_in_month is called; the short circuit keeps a month such as 13
  // from indexing past its table.
  return d.month >= 1 && d.month <= 12 && d.day >= 1 && d.day <= days_in_month(d.year, d.month) &&
         d.year >= kMinYear && d.year <= kMaxYear;
}

// The remainder of a negative day is negative, so 7 is added before the shift: day -1 gives (-1 +
// 7 + 3) % 7 = 2, a Wednesday.
int weekday_from_days(std::int64_t days) {
  // 1970-01-01 was a Thursday (3 when Monday is 0).
  return static_cast<int>(((days % 7) + 7 + 3) % 7);
}

// Read from the system clock, which can be set back, so a later call may return a smaller value.
// Don't measure durations with it.
std::int64_t now_nanos() {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  return ns < 0 ? 0 : ns;
}

std::int64_t now_millis() {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  return ms < 0 ? 0 : ms;
}

namespace {
// Writes v as exactly n digits ending before `end`.
void put_digits(char* end, std::int64_t v, int n) {
  // Digits are written from the right, and anything above the n-th is dropped. v must not be
  // negative, or the characters would fall outside '0'..'9'.
  for (int k = 0; k < n; ++k) {
    *--end = static_cast<char>('0' + v % 10);
    v /= 10;
  }
}
}  // namespace

std::string millis_to_rfc3339(std::int64_t millis) {
  const std::int64_t days = floor_div(millis, kMillisPerDay);
  const CivilDate date = civil_from_days(days);
  // A 64-bit millisecond count reaches far beyond the supported years. The second call starts from
  // the current clock, whose year is inside the range, so the recursion goes one level deep.
  if (date.year < kMinYear || date.year > kMaxYear) return millis_to_rfc3339(now_millis());
  // Because days was rounded down, this is 0..86399999 for negative instants too, as the digit
  // writing below requires.
  const std::int64_t in_day = millis - days * kMillisPerDay;
  if (date.year >= 0 && date.year <= 9999) {
    // The usual four-digit year, written by hand: lists of many rows convert
    // two instants each.
    char b[] = "0000-00-00T00:00:00.000Z";
    // Each pointer is one past the end of its field, so the separators in the template stay as
    // they are: the year fills bytes 0 to 3 and ends at 4, the milliseconds end at 23, just before
    // the Z.
    put_digits(b + 4, date.year, 4);
    put_digits(b + 7, date.month, 2);
    put_digits(b + 10, date.day, 2);
    put_digits(b + 13, in_day / 3'600'000, 2);
    put_digits(b + 16, in_day / 60'000 % 60, 2);
    put_digits(b + 19, in_day / 1000 % 60, 2);
    put_digits(b + 23, in_day % 1000, 3);
    // The size leaves out the terminating null, giving 24 characters.
    return std::string(b, sizeof b - 1);
  }
  return fmt::format("{}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", format_year(date.year), date.month,
                     date.day, in_day / 3'600'000, in_day / 60'000 % 60, in_day / 1000 % 60,
                     in_day % 1000);
}

std::string millis_to_rfc3339_seconds(std::int64_t millis) {
  const std::int64_t days = floor_div(millis, kMillisPerDay);
  const CivilDate date = civil_from_days(days);
  if (date.year < kMinYear || date.year > kMaxYear) return millis_to_rfc3339_seconds(now_millis());
  const std::int64_t in_day = millis - days * kMillisPerDay;
  // Dividing the non-negative in_day drops the fraction toward the past: -1 ms is written as
  // 1969-12-31T23:59:59Z.
  return fmt::format("{}-{:02}-{:02}T{:02}:{:02}:{:02}Z", format_year(date.year), date.month,
                     date.day, in_day / 3'600'000, in_day / 60'000 % 60, in_day / 1000 % 60);
}

std::string now_rfc3339() { return millis_to_rfc3339_seconds(now_millis()); }

namespace {
bool local_tm(std::int64_t millis, std::tm& out) {
  // Rounded down so that -1 ms belongs to second -1. Plain division would give second 0 and show a
  // moment that is still to come.
  const std::time_t secs = static_cast<std::time_t>(floor_div(millis, 1000));
  return localtime_r(&secs, &out) != nullptr;
}
}  // namespace

std::string local_date_of_millis(std::int64_t millis) {
  std::tm tm{};
  // When the C library can't convert the instant, the UTC date stands in, so a caller still gets a
  // date. local_datetime_of_millis returns an empty string in that case.
  if (!local_tm(millis, tm)) return format_date(civil_from_days(floor_div(millis, kMillisPerDay)));
  return format_date({tm.tm_year + 1900LL, tm.tm_mon + 1, tm.tm_mday});
}

std::string local_datetime_of_millis(std::int64_t millis) {
  std::tm tm{};
  if (!local_tm(millis, tm)) return {};
  return fmt::format("{} {:02}:{:02}:{:02}", format_date({tm.tm_year + 1900LL, tm.tm_mon + 1, tm.tm_mday}),
                     tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::string local_today() { return local_date_of_millis(now_millis()); }

std::optional<std::int64_t> local_midnight_millis(const CivilDate& d) {
  std::tm tm{};
  tm.tm_year = static_cast<int>(d.year - 1900);
  tm.tm_mon = d.month - 1;
  tm.tm_mday = d.day;
  // A negative value makes mktime work out whether daylight saving applies on that date. A fixed 0
  // or 1 could move the result by an hour for part of the year.
  tm.tm_isdst = -1;
  const std::time_t t = mktime(&tm);
  if (t == static_cast<std::time_t>(-1)) return std::nullopt;
  return static_cast<std::int64_t>(t) * 1000;
}

// For 2000-03-01 this is 11017 * 86400000 = 951868800000.
std::int64_t utc_midnight_millis(const CivilDate& d) { return days_from_civil(d) * kMillisPerDay; }

std::string format_date(const CivilDate& d) {
  return fmt::format("{}-{:02}-{:02}", format_year(d.year), d.month, d.day);
}

std::optional<CivilDate> parse_date(std::string_view s) {
  std::size_t pos = 0;
  auto d = parse_date_at(s, pos);
  if (!d || pos != s.size()) return std::nullopt;
  return d;
}

std::optional<std::int64_t> parse_rfc3339(std::string_view s) {
  std::size_t pos = 0;
  const auto date = parse_full_date_at(s, pos);
  if (!date) return std::nullopt;
  if (pos >= s.size() || (s[pos] != 'T' && s[pos] != 't' && s[pos] != ' ')) return std::nullopt;
  ++pos;
  int h, mi, se;
  if (!parse_time_at(s, pos, h, mi, se)) return std::nullopt;
  std::int64_t millis = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    std::size_t digits = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Digits past the third are consumed but not stored, so ".1239" gives 123 and a long
      // fraction can't overflow.
      if (digits < 3) millis = millis * 10 + (s[pos] - '0');
      ++digits;
      ++pos;
    }
    if (digits == 0) return std::nullopt;
    // Short fractions are scaled up to milliseconds: ".5" is stored as 5 and becomes 500.
    for (std::size_t i = digits; i < 3; ++i) millis *= 10;
  }
  std::int64_t offset_minutes = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    const bool negative = s[pos] == '-';
    ++pos;
    std::int64_t oh, om;
    if (!parse_digits(s, pos, 2, 2, oh) || !expect_char(s, pos, ':') || !parse_digits(s, pos, 2, 2, om))
      return std::nullopt;
    if (oh > 23 || om > 59) return std::nullopt;
    // Minutes east of UTC: "+01:30" is 90 and "-01:30" is -90. The offset is subtracted below, so
    // 12:00 at +01:30 is 10:30 UTC.
    offset_minutes = (oh * 60 + om) * (negative ? -1 : 1);
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;
  // Second 60 counts as the first second of the next minute, so 23:59:60 equals 00:00:00 on the
  // following day.
  const std::int64_t secs = days_from_civil(*date) * 86400 + h * 3600 + mi * 60 + std::min(se, 59) +
                            (se == 60 ? 1 : 0) - offset_minutes * 60;
  // The fraction is added after the signed seconds, which is right before 1970 as well:
  // 1969-12-31T23:59:59.999Z is -1 * 1000 + 999 = -1.
  return secs * 1000 + millis;
}

namespace {

// A small cursor over an RFC 2822 date-time.
struct Rfc2822Reader {
  // Only a view, so the parsed text must outlive the reader.
  std::string_view s;
  std::size_t pos = 0;

  bool at_end() const { return pos >= s.size(); }
  // Folding white space; true when at least one blank was skipped.
  bool blanks() {
    const std::size_t start = pos;
    while (pos < s.size() && (s[pos] == ' ' || s[pos] == '\t' || s[pos] == '\r' || s[pos] == '\n')) ++pos;
    return pos > start;
  }
  std::string_view word() {
    const std::size_t start = pos;
    while (pos < s.size() && ((s[pos] >= 'A' && s[pos] <= 'Z') || (s[pos] >= 'a' && s[pos] <= 'z'))) ++pos;
    return s.substr(start, pos - start);
  }
  // Between min and max decimal digits.
  std::optional<std::int64_t> digits(std::size_t min, std::size_t max, std::size_t* count = nullptr) {
    // On failure pos stays behind the digits already read; parse_rfc2822 therefore stops at the
    // first empty result instead of trying another form.
    const std::size_t start = pos;
    std::int64_t v = 0;
    while (pos < s.size() && pos - start < max && s[pos] >= '0' && s[pos] <= '9') v = v * 10 + (s[pos++] - '0');
    if (pos - start < min) return std::nullopt;
    if (count) *count = pos - start;
    return v;
  }
  bool take(char c) {
    if (pos < s.size() && s[pos] == c) {
      ++pos;
      return true;
    }
    return false;
  }
};

// The position in this table is the weekday number of weekday_from_days, Monday being 0. Entries
// are lower case because input words are lowered before the comparison.
constexpr std::string_view kDayNames[] = {"mon", "tue", "wed", "thu", "fri", "sat", "sun"};
constexpr std::string_view kMonthNames[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                            "jul", "aug", "sep", "oct", "nov", "dec"};

// Minutes east of UTC for a named zone.
std::optional<int> named_zone_offset(std::string_view name) {
  const std::string n = text::ascii_lower(name);
  if (n == "ut" || n == "utc" || n == "gmt" || n == "z") return 0;
  if (n == "edt") return -4 * 60;
  if (n == "est" || n == "cdt") return -5 * 60;
  if (n == "cst" || n == "mdt") return -6 * 60;
  if (n == "mst" || n == "pdt") return -7 * 60;
  if (n == "pst") return -8 * 60;
  // Military zones were defined with the wrong sign; they count as UTC.
  if (n.size() == 1 && n != "j") return 0;
  // A missing zone arrives as an empty name and is refused here too.
  return std::nullopt;
}

}  // namespace

std::optional<std::int64_t> parse_rfc2822(std::string_view input) {
  Rfc2822Reader r{input};
  r.blanks();
  std::optional<int> weekday;
  const std::size_t before_name = r.pos;
  if (const auto name = r.word(); !name.empty()) {
    const std::string lower = text::ascii_lower(name);
    for (int i = 0; i < 7; ++i) {
      if (lower == kDayNames[i]) weekday = i;
    }
    // A leading word has to be one of the three-letter day names; anything else fails the parse
    // instead of being skipped.
    if (!weekday) return std::nullopt;
    r.blanks();
    if (!r.take(',')) return std::nullopt;
    r.blanks();
  } else {
    r.pos = before_name;
  }
  const auto day = r.digits(1, 2);
  if (!day || !r.blanks()) return std::nullopt;
  const std::string month_name = text::ascii_lower(r.word());
  int month = 0;
  for (int i = 0; i < 12; ++i) {
    // The match is on the whole word, so "Jun" gives 6 while "June" leaves month at 0 and is
    // refused below.
    if (month_name == kMonthNames[i]) month = i + 1;
  }
  if (month == 0 || !r.blanks()) return std::nullopt;
  std::size_t year_digits = 0;
  auto year = r.digits(2, 9, &year_digits);
  if (!year || !r.blanks()) return std::nullopt;
  // Obsolete two- and three-digit years.
  if (year_digits == 2) *year += *year < 50 ? 2000 : 1900;
  if (year_digits == 3) *year += 1900;
  const auto hour = r.digits(2, 2);
  if (!hour || !r.take(':')) return std::nullopt;
  const auto minute = r.digits(2, 2);
  if (!minute) return std::nullopt;
  std::int64_t second = 0;
  if (r.take(':')) {
    const auto sec = r.digits(2, 2);
    if (!sec) return std::nullopt;
    second = *sec;
  }
  if (!r.blanks()) return std::nullopt;
  int offset_minutes = 0;
  // The plus sign is consumed here, but a minus is only looked at, so that the next line can take
  // it and record the sign.
  if (r.take('+') || (r.pos < input.size() && input[r.pos] == '-')) {
    const bool negative = r.take('-');
    std::size_t n = 0;
    const auto hhmm = r.digits(4, 4, &n);
    if (!hhmm || *hhmm % 100 > 59) return std::nullopt;
    // The four digits are read as one number and split: "-0530" gives 530, then 5 * 60 + 30 = 330,
    // then -330.
    offset_minutes = static_cast<int>(*hhmm / 100 * 60 + *hhmm % 100) * (negative ? -1 : 1);
  } else {
    const auto zone = named_zone_offset(r.word());
    if (!zone) return std::nullopt;
    offset_minutes = *zone;
  }
  r.blanks();
  if (!r.at_end()) return std::nullopt;

  const CivilDate date{*year, month, static_cast<int>(*day)};
  // The readers above limit only the number of digits, so ranges are checked here, before the date
  // arithmetic.
  if (!is_valid_date(date) || *hour > 23 || *minute > 59 || second > 60) return std::nullopt;
  const std::int64_t days = days_from_civil(date);
  if (weekday && weekday_from_days(days) != *weekday) return std::nullopt;
  // "Thu, 01 Jan 1970 02:00:00 +0200" gives 7200 - 120 * 60 = 0.
  const std::int64_t secs = days * 86400 + *hour * 3600 + *minute * 60 + second - offset_minutes * 60;
  return secs * 1000;
}

std::optional<CivilDateTime> parse_local_datetime(std::string_view s) {
  std::size_t pos = 0;
  const auto date = parse_date_at(s, pos);
  if (!date || !expect_char(s, pos, ' ')) return std::nullopt;
  CivilDateTime out{*date};
  if (!parse_time_at(s, pos, out.hour, out.minute, out.second) || pos != s.size()) return std::nullopt;
  // parse_time_at accepts second 60, but this form stops at 59.
  if (out.second > 59) return std::nullopt;
  return out;
}

std::optional<std::string> normalize_date_text(const std::optional<std::string>& input) {
  if (!input) return std::nullopt;
  const std::string_view t = text::trim(*input);
  if (t.empty()) return std::nullopt;
  if (const auto d = parse_date(t)) return format_date(*d);
  // This has to come before the ten-byte fallback, because the local date can differ from the
  // written one: 2024-01-01T23:30:00Z is 2024-01-02 in a zone one hour ahead.
  if (const auto ms = parse_rfc3339(t)) return local_date_of_millis(*ms);
  // Also covers one-digit months and days, as in "2024-1-5 10:00:00", whose first ten bytes are
  // not a date.
  if (const auto dt = parse_local_datetime(t)) return format_date(dt->date);
  // The last resort takes the date from text whose remainder fits none of the forms, such as
  // "2024-03-05 10:15" without seconds.
  if (t.size() >= 10) {
    // Byte 10 must begin a character for the first ten bytes to be text.
    if (t.size() > 10 && (static_cast<unsigned char>(t[10]) & 0xC0) == 0x80) return std::nullopt;
    if (const auto d = parse_date(t.substr(0, 10))) return format_date(*d);
  }
  return std::nullopt;
}

std::optional<CivilDate> parse_date_strict(std::string_view s) {
  std::size_t pos = 0;
  // Requires the padded form, so "2024-1-5", which parse_date accepts, is refused here.
  auto date = parse_full_date_at(s, pos);
  if (!date || pos != s.size()) return std::nullopt;
  return date;
}

std::optional<HourMinute> parse_hour_minute_strict(std::string_view s) {
  std::size_t pos = 0;
  std::int64_t h = 0, m = 0;
  if (!parse_digits(s, pos, 2, 2, h) || !expect_char(s, pos, ':') || !parse_digits(s, pos, 2, 2, m)) {
    return std::nullopt;
  }
  if (pos != s.size() || h > 23 || m > 59) return std::nullopt;
  return HourMinute{static_cast<int>(h), static_cast<int>(m)};
}

std::vector<std::int64_t> local_instants(const CivilDate& d, int hour, int minute) {
  // The wall time read as UTC, then each offset the zone uses within a day
  // of it tried back: a candidate counts when the zone shows exactly that
  // wall time at the instant it gives. Offsets change at most a few times a
  // year, so the offsets a day before, at and a day after cover every gap
  // and overlap.
  const std::int64_t naive = days_from_civil(d) * 86400 + hour * 3600 + minute * 60;
  std::vector<std::int64_t> found;
  for (const std::int64_t probe : {naive - 86400, naive, naive + 86400}) {
    std::tm at{};
    const std::time_t probe_t = static_cast<std::time_t>(probe);
    if (!localtime_r(&probe_t, &at)) continue;
    // tm_gmtoff is seconds east of UTC. Say the zone jumps from +1 to +2 at 01:00 UTC: wall time
    // 02:30 gives candidates 01:30 and 00:30 UTC, which show as 03:30 and 01:30, so neither
    // counts. In the change back at 01:00 UTC, both show 02:30 and both count.
    const std::int64_t candidate = naive - at.tm_gmtoff;
    std::tm shown{};
    const std::time_t candidate_t = static_cast<std::time_t>(candidate);
    if (!localtime_r(&candidate_t, &shown)) continue;
    // Comparing every field also turns away impossible input: hour 24 or 30 February is never
    // shown by a clock, so the result is empty.
    const bool same = shown.tm_year + 1900LL == d.year && shown.tm_mon + 1 == d.month && shown.tm_mday == d.day &&
                      shown.tm_hour == hour && shown.tm_min == minute && shown.tm_sec == 0;
    // On an ordinary day all three probes lead to the same instant, which must be listed once.
    if (same && std::find(found.begin(), found.end(), candidate * 1000) == found.end()) {
      found.push_back(candidate * 1000);
    }
  }
  std::sort(found.begin(), found.end());
  return found;
}

std::optional<std::string> format_local_rfc3339(std::int64_t millis) {
  std::tm tm{};
  if (!local_tm(millis, tm)) return std::nullopt;
  const long offset = tm.tm_gmtoff;
  // The sign is written separately: for -1800 seconds the hour part is 0 and would lose the minus,
  // whereas this gives "-00:30".
  const long magnitude = offset < 0 ? -offset : offset;
  return fmt::format("{}T{:02}:{:02}:{:02}{}{:02}:{:02}", format_date({tm.tm_year + 1900LL, tm.tm_mon + 1, tm.tm_mday}),
                     tm.tm_hour, tm.tm_min, tm.tm_sec, offset < 0 ? '-' : '+', magnitude / 3600,
                     (magnitude % 3600) / 60);
}

}  // namespace tovemar::time
