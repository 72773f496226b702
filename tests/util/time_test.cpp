/*
 * Checks conversion between milliseconds, calendar dates and text, and then the making and
 * recognising of ids. Instants are signed milliseconds since 1970 in UTC, so many cases sit just
 * before zero or at the edge of a year range. The date normalising test depends on the process
 * time zone and sets it itself.
 */
#include <gtest/gtest.h>

#include <regex>

#include "support/temp_dir.h"
#include "util/ids.h"
#include "util/time.h"

namespace tovemar::time {
namespace {

TEST(UtilTime, MillisToRfc3339FloorsNegativeInstants) {
  EXPECT_EQ(millis_to_rfc3339(0), "1970-01-01T00:00:00.000Z");
  // One millisecond before zero is second -1 plus 999 ms. Rounding toward zero would give second 0
  // with a negative fraction.
  EXPECT_EQ(millis_to_rfc3339(-1), "1969-12-31T23:59:59.999Z");
  EXPECT_EQ(millis_to_rfc3339(1'700'000'000'123), "2023-11-14T22:13:20.123Z");
  // The seconds form drops the 999 ms and does not round up to 21.
  EXPECT_EQ(millis_to_rfc3339_seconds(1'700'000'000'999), "2023-11-14T22:13:20Z");
  // Out of the representable calendar: the current time instead.
  const auto far = millis_to_rfc3339(INT64_MAX);
  // 24 characters is the length of the form with a four-digit year. The exact time cannot be
  // known, so the century is compared, which holds through 2099.
  EXPECT_EQ(far.size(), 24u);
  EXPECT_EQ(far.substr(0, 2), "20");
}

// Four-digit years are written by hand; the edges of that range and the years
// beyond it must read the same as every other instant.
TEST(UtilTime, MillisToRfc3339AroundFourDigitYears) {
  // The first two rows are one millisecond apart across the start of year 0, the next two across
  // the end of 9999. Outside that range the year carries a sign.
  const struct {
    std::int64_t millis;
    const char* text;
  } cases[] = {
      {-62'167'219'200'000, "0000-01-01T00:00:00.000Z"},
      {-62'167'219'200'001, "-0001-12-31T23:59:59.999Z"},
      {253'402'300'799'999, "9999-12-31T23:59:59.999Z"},
      {253'402'300'800'000, "+10000-01-01T00:00:00.000Z"},
      {951'782'400'007, "2000-02-29T00:00:00.007Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(millis_to_rfc3339(c.millis), c.text) << c.millis;
}

TEST(UtilTime, ParseRfc3339) {
  EXPECT_EQ(parse_rfc3339("1970-01-01T00:00:01Z"), 1000);
  EXPECT_EQ(parse_rfc3339("1970-01-01t00:00:01.5z"), 1500);
  // 01:00 at an offset of +01:00 is midnight UTC. A space may stand in for the T.
  EXPECT_EQ(parse_rfc3339("1970-01-01 01:00:00+01:00"), 0);
  // The instant is 0.1 ms before zero, and flooring gives -1 where truncation would give 0.
  EXPECT_EQ(parse_rfc3339("1969-12-31T23:59:59.9999Z"), -1);  // sub-millisecond dropped toward the past
  EXPECT_EQ(parse_rfc3339("2025-03-04T10:00:00"), std::nullopt);
  EXPECT_EQ(parse_rfc3339("2025-02-30T10:00:00Z"), std::nullopt);
  // The date is exactly four, two and two digits: other date forms are not
  // RFC 3339 and must not slip through as instants.
  for (const char* not_rfc3339 : {"2025-3-4T10:00:00Z", "2025-03-4T10:00:00Z", "+2025-03-04T10:00:00Z",
                                  "02025-03-04T10:00:00Z", "-0001-03-04T10:00:00Z", "99-03-04T10:00:00Z"}) {
    EXPECT_EQ(parse_rfc3339(not_rfc3339), std::nullopt) << not_rfc3339;
  }
}

TEST(UtilTime, NormalizeDateText) {
  testing::ScopedEnv tz("TZ", "Europe/Stockholm");
  // Makes the C library read TZ again; changing the variable alone need not affect local time.
  tzset();
  struct Case {
    std::optional<std::string> in;
    std::optional<std::string> out;
  };
  // Text with a zone is an instant and turns into the local date: 23:30Z is 00:30 the next day in
  // Stockholm. Without a zone, the written date is kept. Otherwise the first ten bytes must be a
  // date, and in the last row that cut falls inside a two-byte character, which must give nothing
  // rather than broken text.
  const Case cases[] = {
      {std::nullopt, std::nullopt},
      {"   ", std::nullopt},
      {" 2025-03-04 ", "2025-03-04"},
      {"2025-3-4", "2025-03-04"},
      {"2025-02-30", std::nullopt},
      {"2025-13-01", std::nullopt},
      {"2025-03-04T23:30:00Z", "2025-03-05"},  // local date in UTC+01:00
      {"2025-03-04T23:30:00", "2025-03-04"},
      {"2025-3-4T23:30:00Z", std::nullopt},  // not RFC 3339, and its first ten bytes are no date
      {"2025-03-04 23:30:00", "2025-03-04"},
      {"2025-03-04 and some words", "2025-03-04"},
      {"2025-03", std::nullopt},
      {"2025-03-04\xc3\xa5", "2025-03-04"},
      {"2025-03-0\xc3\xa5x", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_date_text(c.in), c.out) << c.in.value_or("<absent>");
  testing::ScopedEnv utc("TZ", "UTC");
  tzset();
  // The same instant as in the table now stays on the 4th, so the zone made the difference.
  EXPECT_EQ(normalize_date_text(std::string("2025-03-04T23:30:00Z")), "2025-03-04");
}

TEST(UtilTime, CivilDays) {
  EXPECT_EQ(days_from_civil({1970, 1, 1}), 0);
  EXPECT_EQ(civil_from_days(-1), (CivilDate{1969, 12, 31}));
  // Monday counts as 0, which makes Thursday 3.
  EXPECT_EQ(weekday_from_days(0), 3);  // a Thursday
  EXPECT_EQ(days_in_month(2024, 2), 29);
  // 1900 divides by 100 but not by 400, so it is no leap year.
  EXPECT_EQ(days_in_month(1900, 2), 28);
}

TEST(UtilIds, EntityIds) {
  // The fixed 4 is the UUID version, and [89ab] holds the variant bits.
  const std::regex uuid("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  for (const char* kind : {"task", "note", "tag", "template"}) {
    EXPECT_TRUE(std::regex_match(ids::generate_entity_id(kind), uuid)) << kind;
  }
  // With a capital T the kind is not among those given a UUID, and the id is the kind followed by
  // two numbers.
  const auto a = ids::generate_entity_id("Task");
  const auto b = ids::generate_entity_id("Task");
  const std::regex three("^Task-[0-9]+-([0-9]+)$");
  std::smatch ma, mb;
  ASSERT_TRUE(std::regex_match(a, ma, three)) << a;
  ASSERT_TRUE(std::regex_match(b, mb, three)) << b;
  // The last number is a counter, so the two calls above must follow each other with no other such
  // id made between them.
  EXPECT_EQ(std::stoull(mb[1]), std::stoull(ma[1]) + 1);
  EXPECT_TRUE(ids::is_uuid_text(ids::new_uuid_v4()));
  // Stricter than parses_as_uuid, which accepts the braced spelling.
  EXPECT_FALSE(ids::is_uuid_text("{00000000-0000-0000-0000-000000000000}"));
}

TEST(UtilIds, UuidSpellings) {
  // Braces and the urn prefix are accepted around the hyphenated form but not around 32 bare
  // digits. The row ending in a hyphen has the right length and number of hyphens, so it fails on
  // their positions alone.
  const std::pair<const char*, bool> cases[] = {
      {"0f8fad5b-d9cb-469f-a165-70867728950e", true},
      {"0F8FAD5B-D9CB-469F-A165-70867728950E", true},
      {"0f8fad5bd9cb469fa16570867728950e", true},
      {"{0f8fad5b-d9cb-469f-a165-70867728950e}", true},
      {"urn:uuid:0f8fad5b-d9cb-469f-a165-70867728950e", true},
      {"sec-1", false},
      {"", false},
      {"0f8fad5bd9cb469fa16570867728950", false},
      {"0f8fad5bd9cb469fa16570867728950g", false},
      {"{0f8fad5b-d9cb-469f-a165-70867728950e", false},
      {"(0f8fad5b-d9cb-469f-a165-70867728950e)", false},
      {"{0f8fad5bd9cb469fa16570867728950e}", false},
      {"0f8fad5b-d9cb-469fa165-70867728950e-", false},
      {"urn:uuid:0f8fad5bd9cb469fa16570867728950e", false},
  };
  for (const auto& [text, ok] : cases) EXPECT_EQ(ids::parses_as_uuid(text), ok) << text;
}

}  // namespace
}  // namespace tovemar::time
