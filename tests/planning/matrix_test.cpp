// The matrix arithmetic on loaded records: dates, columns for every bucket
// type, warnings and the summary.
#include <gtest/gtest.h>

#include <chrono>
#include <limits>

#include "features/planning/planning_dates.h"
#include "features/planning/planning_matrix.h"
#include "support/sqlite_helpers.h"
#include "util/text.h"

namespace tovemar::planning {
namespace {

// Surrounding blanks, the no-break space included, are cut before the text is read as
// year-month-day. Short parts are taken by value, so "25-01-06" is the year 25, not 2025, while a
// fifth year digit, a third month digit or a leading sign is refused. The day must exist in its
// month: 2024-02-29 passes and 2023-02-29 fails.
TEST(PlanningMatrixDates, ParseTrimsAndChecksTheCalendar) {
  struct Case {
    std::string text;
    std::optional<time::CivilDate> expected;  // none: "Invalid date: " + trimmed text
  };
  const Case cases[] = {
      {"2025-01-06", time::CivilDate{2025, 1, 6}},
      {"2025-1-6", time::CivilDate{2025, 1, 6}},
      {" \t2024-02-29\u00a0", time::CivilDate{2024, 2, 29}},
      {"25-01-06", time::CivilDate{25, 1, 6}},
      {"2025-02-30", std::nullopt},
      {"2023-02-29", std::nullopt},
      {"2025-13-01", std::nullopt},
      {"2025-00-10", std::nullopt},
      {"12025-01-01", std::nullopt},
      {"+2025-01-01", std::nullopt},
      {"2025-001-01", std::nullopt},
      {"2025-01-06T00:00", std::nullopt},
      {"06.01.2025", std::nullopt},
      {"2025/01/06", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto r = parse_planning_date(c.text);
    if (c.expected) {
      ASSERT_TRUE(r) << c.text << ": " << r.error();
      EXPECT_EQ(*r, *c.expected) << c.text;
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error(), "Invalid date: " + text::trimmed(c.text)) << c.text;
    }
  }
}

// The result is the first day of the month that lies the given number of months after the date's
// own month; the input day plays no part. January 31 plus one gives February 1, and October 2024
// plus three carries into January 2025.
TEST(PlanningMatrixDates, MonthStartAfter) {
  EXPECT_EQ(*month_start_after({2025, 1, 31}, 1), (time::CivilDate{2025, 2, 1}));
  EXPECT_EQ(*month_start_after({2025, 11, 15}, 1), (time::CivilDate{2025, 12, 1}));
  EXPECT_EQ(*month_start_after({2025, 12, 31}, 1), (time::CivilDate{2026, 1, 1}));
  EXPECT_EQ(*month_start_after({2024, 10, 1}, 3), (time::CivilDate{2025, 1, 1}));
  EXPECT_EQ(*month_start_after({2025, 7, 1}, 3), (time::CivilDate{2025, 10, 1}));
  EXPECT_EQ(*month_start_after({9999, 10, 1}, 3), (time::CivilDate{10000, 1, 1}));
  // December of year 262143 plus one month would fall in 262144, and that comes back as an error
  // rather than a wrapped or clamped date.
  const auto beyond = month_start_after({262143, 12, 1}, 1);
  ASSERT_FALSE(beyond);
  EXPECT_EQ(beyond.error(), "Failed to calculate month boundary.");
}

// "start..end label/short" for each column.
std::vector<std::string> describe(const std::vector<PlanningColumn>& columns) {
  // Each column becomes one string, so a single comparison checks dates, captions, count and order
  // together. The bucket type is not part of the string, which is why columns_of checks it
  // separately.
  std::vector<std::string> out;
  for (const auto& c : columns) out.push_back(c.start_date + ".." + c.end_date + " " + c.label + "/" + c.short_label);
  return out;
}

std::vector<std::string> columns_of(PlanningBucketType bucket, std::string_view start, std::string_view end) {
  auto columns = planning_columns_build(bucket, start, end);
  // EXPECT is used because ASSERT only compiles in functions returning void. The early return then
  // keeps a failed result from being dereferenced, and the caller compares an empty list.
  EXPECT_TRUE(columns) << columns.error();
  if (!columns) return {};
  for (const auto& c : *columns) EXPECT_EQ(c.bucket_type, bucket);
  return describe(*columns);
}

using V = std::vector<std::string>;

TEST(PlanningMatrixColumns, EveryBucketType) {
  EXPECT_EQ(columns_of(PlanningBucketType::Day, "2024-02-28", "2024-03-01"),
            (V{"2024-02-28..2024-02-28 Feb 28/28", "2024-02-29..2024-02-29 Feb 29/29",
               "2024-03-01..2024-03-01 Mar 1/1"}));
  // Across the year end, and a start written without zero padding.
  EXPECT_EQ(columns_of(PlanningBucketType::Day, "2025-12-31", "2026-1-1"),
            (V{"2025-12-31..2025-12-31 Dec 31/31", "2026-01-01..2026-01-01 Jan 1/1"}));
  // A Wednesday: one week, aligned back to Monday.
  EXPECT_EQ(columns_of(PlanningBucketType::Week, "2025-01-08", "2025-01-08"),
            (V{"2025-01-06..2025-01-12 Jan 6 - Jan 12/Jan 6"}));
  // Weeks across a month and a year end.
  EXPECT_EQ(columns_of(PlanningBucketType::Week, "2024-12-25", "2025-01-06"),
            (V{"2024-12-23..2024-12-29 Dec 23 - Dec 29/Dec 23", "2024-12-30..2025-01-05 Dec 30 - Jan 5/Dec 30",
               "2025-01-06..2025-01-12 Jan 6 - Jan 12/Jan 6"}));
  // A Sunday start belongs to the week that began six days earlier.
  EXPECT_EQ(columns_of(PlanningBucketType::Week, "2025-03-02", "2025-03-03"),
            (V{"2025-02-24..2025-03-02 Feb 24 - Mar 2/Feb 24", "2025-03-03..2025-03-09 Mar 3 - Mar 9/Mar 3"}));
  // A column spans its whole month and is not cut to the range. The range holds only 30 days, from
  // January 31 to March 1, yet it touches three months and so gives three full columns.
  EXPECT_EQ(columns_of(PlanningBucketType::Month, "2025-01-31", "2025-03-01"),
            (V{"2025-01-01..2025-01-31 Jan 2025/Jan", "2025-02-01..2025-02-28 Feb 2025/Feb",
               "2025-03-01..2025-03-31 Mar 2025/Mar"}));
  EXPECT_EQ(columns_of(PlanningBucketType::Month, "2024-02-10", "2024-02-10"), (V{"2024-02-01..2024-02-29 Feb 2024/Feb"}));
  EXPECT_EQ(columns_of(PlanningBucketType::Month, "2025-11-30", "2026-01-01"),
            (V{"2025-11-01..2025-11-30 Nov 2025/Nov", "2025-12-01..2025-12-31 Dec 2025/Dec",
               "2026-01-01..2026-01-31 Jan 2026/Jan"}));
  EXPECT_EQ(columns_of(PlanningBucketType::Quarter, "2024-11-15", "2025-02-01"),
            (V{"2024-10-01..2024-12-31 Q4 2024/Q4 2024", "2025-01-01..2025-03-31 Q1 2025/Q1 2025"}));
  EXPECT_EQ(columns_of(PlanningBucketType::Quarter, "2025-06-30", "2025-07-01"),
            (V{"2025-04-01..2025-06-30 Q2 2025/Q2 2025", "2025-07-01..2025-09-30 Q3 2025/Q3 2025"}));
  // Years below 1000: "%Y" pads to four digits, the quarter caption does not.
  EXPECT_EQ(columns_of(PlanningBucketType::Month, "999-5-5", "999-5-5"), (V{"0999-05-01..0999-05-31 May 0999/May"}));
  EXPECT_EQ(columns_of(PlanningBucketType::Quarter, "999-5-5", "999-5-5"), (V{"0999-04-01..0999-06-30 Q2 999/Q2 999"}));
  // The last representable years of the input close their buckets beyond them.
  EXPECT_EQ(columns_of(PlanningBucketType::Quarter, "9999-12-31", "9999-12-31"),
            (V{"9999-10-01..9999-12-31 Q4 9999/Q4 9999"}));
  // The week runs into year 10000, written with a sign and five digits. As text "+10000-01-02"
  // sorts before every four-digit date, so such an end date cannot be ordered by string
  // comparison.
  EXPECT_EQ(columns_of(PlanningBucketType::Week, "9999-12-31", "9999-12-31"),
            (V{"9999-12-27..+10000-01-02 Dec 27 - Jan 2/Dec 27"}));
}

TEST(PlanningMatrixColumns, DaylightSavingChangesNothing) {
  // Columns are calendar days; a local clock change is not a day boundary.
  for (const char* zone : {"Europe/Stockholm", "America/New_York", "UTC"}) {
    testing::ScopedTimeZone tz(zone);
    EXPECT_EQ(columns_of(PlanningBucketType::Day, "2025-03-29", "2025-03-31"),
              (V{"2025-03-29..2025-03-29 Mar 29/29", "2025-03-30..2025-03-30 Mar 30/30",
                 "2025-03-31..2025-03-31 Mar 31/31"}))
        << zone;
    // October 26 lasts 25 hours in Stockholm. Seven times 24 hours from local midnight on Monday
    // October 20 would reach only Sunday 23:00, so counting hours in local time would start the
    // next week a day early.
    EXPECT_EQ(columns_of(PlanningBucketType::Week, "2025-10-26", "2025-11-03"),
              (V{"2025-10-20..2025-10-26 Oct 20 - Oct 26/Oct 20", "2025-10-27..2025-11-02 Oct 27 - Nov 2/Oct 27",
                 "2025-11-03..2025-11-09 Nov 3 - Nov 9/Nov 3"}))
        << zone;
  }
}

TEST(PlanningMatrixColumns, Failures) {
  struct Case {
    std::string start, end, expected;
  };
  // The start is checked before the end: in the second case both are unreadable and only the start
  // is named, without its blanks. The last case ends one day before it starts; a range of a single
  // day is accepted.
  const Case cases[] = {
      {"2025-02-30", "2025-03-01", "Invalid date: 2025-02-30"},
      {" 2025-02-30 ", "nonsense", "Invalid date: 2025-02-30"},
      {"2025-03-01", " 1.2.2025 ", "Invalid date: 1.2.2025"},
      {"2025-01-06", "2025-01-05", "Range end must be on or after range start."},
  };
  for (const auto& c : cases) {
    // January 5 and 6 lie in the same quarter, so the quarter pass shows that the order check
    // compares the given days and not the aligned buckets.
    for (auto bucket : {PlanningBucketType::Day, PlanningBucketType::Quarter}) {
      const auto r = planning_columns_build(bucket, c.start, c.end);
      ASSERT_FALSE(r) << c.start;
      EXPECT_EQ(r.error(), c.expected);
    }
  }
}

// A range of more columns than any grid shows is refused as an invalid range
// before a column is built; one column less than that is built as ever.
TEST(PlanningMatrixColumns, ARangeBeyondTheColumnBoundIsRefused) {
  struct Case {
    PlanningBucketType bucket;
    std::string start, last_accepted_end, first_refused_end;
  };
  // The accepted ranges all hold 7306 columns. Days: twenty years with five leap days make 7305,
  // and the end day adds one. Months: 608 years times 12, plus January to October. Quarters: 1826
  // years times 4, plus two. Each refused end is one day later, and that day opens one more
  // column.
  const Case cases[] = {
      {PlanningBucketType::Day, "2026-01-01", "2046-01-01", "2046-01-02"},
      // A Sunday start: its week began on Monday 2026-01-05.
      {PlanningBucketType::Week, "2026-01-11", "2166-01-12", "2166-01-13"},
      {PlanningBucketType::Month, "2026-01-31", "2634-10-31", "2634-11-01"},
      {PlanningBucketType::Quarter, "2026-03-31", "3852-06-30", "3852-07-01"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.start);
    const auto accepted = planning_columns_build(c.bucket, c.start, c.last_accepted_end);
    ASSERT_TRUE(accepted) << accepted.error();
    EXPECT_EQ(static_cast<std::int64_t>(accepted->size()), kMaxPlanningColumns);
    const auto refused = planning_columns_build(c.bucket, c.start, c.first_refused_end);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), kRangeEndBeforeStart);
  }
  // The whole calendar, in every bucket type, answers at once.
  for (auto bucket : {PlanningBucketType::Day, PlanningBucketType::Week, PlanningBucketType::Month,
                      PlanningBucketType::Quarter}) {
    // A steady clock is used because wall-clock adjustments could distort the measured time. Years
    // 0000 to 9999 hold 3652425 days, and even their 40000 quarters exceed the bound, so every
    // bucket type is refused.
    const auto started = std::chrono::steady_clock::now();
    const auto refused = planning_columns_build(bucket, "0000-01-01", "9999-12-31");
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(50));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), kRangeEndBeforeStart);
  }
}

PlanningResourceRecord resource(std::string id, PlanningResourceType type, std::int64_t capacity,
                                std::optional<std::string> department = std::nullopt) {
  PlanningResourceRecord r;
  r.id = std::move(id);
  r.resource_type = type;
  r.capacity_pct = capacity;
  r.department_id = std::move(department);
  return r;
}

// The target goes into department_id for a department row and into resource_id for any other kind;
// std::nullopt makes a row without a target.
PlanningRowRecord row(std::string id, PlanningRowKind kind, std::optional<std::string> target) {
  PlanningRowRecord r;
  r.id = std::move(id);
  r.kind = kind;
  (kind == PlanningRowKind::Department ? r.department_id : r.resource_id) = std::move(target);
  return r;
}

// Estimation comes before actual, and both have the same integer type, so swapped arguments
// compile silently. Bucket type and end date stay at their defaults.
PlanningCellRecord cell(std::string row_id, std::string start, std::int64_t estimation, std::int64_t actual) {
  PlanningCellRecord c;
  c.planning_row_id = std::move(row_id);
  c.bucket_start_date = std::move(start);
  c.estimation_pct = estimation;
  c.actual_allocation_pct = actual;
  return c;
}

TEST(PlanningMatrixWarnings, PairsRowsWithCellsOnColumnStarts) {
  const auto columns = *planning_columns_build(PlanningBucketType::Week, "2025-01-06", "2025-01-19");
  const std::vector<PlanningResourceRecord> resources{
      resource("ana", PlanningResourceType::Person, 60, "dev"),
      resource("bo", PlanningResourceType::Person, 50, "dev"),
      resource("lathe", PlanningResourceType::Machine, 100),
  };
  // The order of these rows matters, since the warnings come out row by row. The dev row draws its
  // capacity from ana and bo, 60 + 50 = 110. No resource belongs to ops, so that row has capacity
  // 0 and still gets a warning, whereas a row whose resource is unknown or unset gets none.
  const std::vector<PlanningRowRecord> rows{
      row("r-lathe", PlanningRowKind::Resource, "lathe"),
      row("r-dev", PlanningRowKind::Department, "dev"),
      row("r-empty-dept", PlanningRowKind::Department, "ops"),
      row("r-gone", PlanningRowKind::Resource, "gone"),
      row("r-none", PlanningRowKind::Resource, std::nullopt),
  };
  const std::vector<PlanningCellRecord> cells{
      cell("r-dev", "2025-01-13", 50, 20),
      cell("r-lathe", "2025-01-06", 50, 80),
      cell("r-lathe", "2025-01-08", 10, 90),  // no column starts on a Wednesday
      cell("r-lathe", "2025-01-13", 40, 40),  // equal: no warning
      cell("r-dev", "2025-01-06", 0, 250),
      cell("r-empty-dept", "2025-01-06", 10, 0),
      cell("r-gone", "2025-01-06", 10, 0),
      cell("r-none", "2025-01-06", 10, 0),
      cell("r-orphan", "2025-01-06", 10, 0),
  };
  const auto warnings = planning_warnings_build(resources, rows, cells, columns);
  // Within a row the warnings follow the order of the cells, so January 13 precedes January 6 for
  // r-dev. The tone compares actual with estimation and not with capacity: the lathe at 80 is
  // "over" its estimation of 50 although its capacity is 100.
  const std::vector<PlanningWarning> expected{
      {"r-lathe", "2025-01-06", 50, 80, 100, "resource", "over", "Actual 80% is above estimation 50%."},
      {"r-dev", "2025-01-13", 50, 20, 110, "department", "under", "Actual 20% is below estimation 50%."},
      {"r-dev", "2025-01-06", 0, 250, 110, "department", "over", "Actual 250% is above estimation 0%."},
      {"r-empty-dept", "2025-01-06", 10, 0, 0, "department", "under", "Actual 0% is below estimation 10%."},
  };
  EXPECT_EQ(warnings, expected);

  const auto summary = planning_summary_build(3, resources, columns, warnings);
  EXPECT_EQ(summary.people_count, 2u);
  EXPECT_EQ(summary.machines_count, 1u);
  EXPECT_EQ(summary.places_count, 0u);
  EXPECT_EQ(summary.departments_count, 3u);
  EXPECT_EQ(summary.visible_period_label, "Jan 6 - Jan 12 - Jan 13 - Jan 19");
  // Rows with only "under" warnings count as well.
  EXPECT_EQ(summary.over_allocated_row_count, 3u);
}

TEST(PlanningMatrixWarnings, DepartmentSumDoesNotWrap) {
  const auto columns = *planning_columns_build(PlanningBucketType::Day, "2025-01-06", "2025-01-06");
  // Adding 5 to the largest 64-bit value would overflow, which is undefined for signed integers,
  // so the sum has to stop at the maximum. Places add to a department's capacity just as people
  // do.
  const std::int64_t max = std::numeric_limits<std::int64_t>::max();
  const auto warnings = planning_warnings_build(
      {resource("a", PlanningResourceType::Place, max, "d"), resource("b", PlanningResourceType::Place, 5, "d")},
      {row("r", PlanningRowKind::Department, "d")}, {cell("r", "2025-01-06", 1, 2)}, columns);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].capacity_pct, max);
}

// A single column gives its own label alone, instead of one joined to itself as first and last.
TEST(PlanningMatrixSummary, SingleColumnLabel) {
  const auto single = *planning_columns_build(PlanningBucketType::Quarter, "2025-02-01", "2025-03-31");
  const auto summary = planning_summary_build(0, {}, single, {});
  EXPECT_EQ(summary.visible_period_label, "Q1 2025");
  EXPECT_EQ(summary.over_allocated_row_count, 0u);
}

}  // namespace
}  // namespace tovemar::planning
