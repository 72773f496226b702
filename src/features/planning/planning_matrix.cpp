// The planning matrix: columns, warnings, summary, the matrix command and the
// review snapshot's counts.
#include "features/planning/planning_matrix.h"

#include <limits>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "db/active_database.h"
#include "features/planning/planning_dates.h"
#include "features/planning/planning_store.h"

namespace tovemar::planning {

namespace {

using time::CivilDate;

// "%b %-d": "Jan 6".
std::string month_day(const CivilDate& d) { return fmt::format("{} {}", month_abbreviation(d.month), d.day); }

// "%Y": at least four digits (month columns only meet years 0 to 9999).
std::string year_text(std::int64_t year) { return fmt::format("{:04}", year); }

// Goes through the running day number, so month ends and leap years need no special care: the day
// before 2024-03-01 comes out as 2024-02-29.
CivilDate day_before(const CivilDate& d) { return time::civil_from_days(time::days_from_civil(d) - 1); }

CivilDate days_after(const CivilDate& d, std::int64_t n) { return time::civil_from_days(time::days_from_civil(d) + n); }

// The first day of the bucket that holds the date.
CivilDate align_start(PlanningBucketType bucket, const CivilDate& d) {
  switch (bucket) {
    case PlanningBucketType::Day: return d;
    case PlanningBucketType::Week: {
      const std::int64_t days = time::days_from_civil(d);
      // Steps back by the weekday's number to the day numbered 0, which opens the week. A date
      // whose weekday number is 3 moves back three days, and one numbered 0 stays where it is.
      return time::civil_from_days(days - time::weekday_from_days(days));
    }
    case PlanningBucketType::Month: return {d.year, d.month, 1};
    // Integer division drops the position within the quarter: August gives (8 - 1) / 3 = 2, then 2
    // * 3 + 1 = 7, so its quarter starts in July.
    case PlanningBucketType::Quarter: return {d.year, (d.month - 1) / 3 * 3 + 1, 1};
  }
  return d;
}

// How many columns start..end makes, counted without making them.
std::int64_t column_count(PlanningBucketType bucket, const CivilDate& start, const CivilDate& end) {
  // Numbers the months in one unbroken line, so a difference works across years: November 2023 is
  // 24286 and February 2024 is 24289, which makes 3 + 1 = 4 columns.
  const auto months = [](const CivilDate& d) { return d.year * 12 + (d.month - 1); };
  const auto quarters = [](const CivilDate& d) { return d.year * 4 + (d.month - 1) / 3; };
  switch (bucket) {
    case PlanningBucketType::Day: return time::days_from_civil(end) - time::days_from_civil(start) + 1;
    case PlanningBucketType::Week:
      // Only the start is aligned; the division drops the days by which the end reaches into its
      // week. If the start lies 2 days into its week and the end 10 days later, 12 / 7 + 1 gives 2
      // columns. This has to agree with the steps of the loop in planning_columns_build.
      return (time::days_from_civil(end) - time::days_from_civil(align_start(bucket, start))) / 7 + 1;
    case PlanningBucketType::Month: return months(end) - months(start) + 1;
    case PlanningBucketType::Quarter: return quarters(end) - quarters(start) + 1;
  }
  return 0;
}

std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (!__builtin_add_overflow(a, b, &out)) return out;
  // A sum can only overflow when both operands have the same sign, so the sign of b alone tells
  // which limit was passed.
  return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
}

}  // namespace

Result<std::vector<PlanningColumn>> planning_columns_build(PlanningBucketType bucket_type,
                                                           std::string_view start_text,
                                                           std::string_view end_text) {
  const CivilDate start = TRY(parse_planning_date(start_text));
  const CivilDate end = TRY(parse_planning_date(end_text));
  const std::int64_t end_days = time::days_from_civil(end);
  // Equal dates pass and give one column. The check also comes before column_count, which relies
  // on an end that is not before the start.
  if (end_days < time::days_from_civil(start)) return fail(std::string(kRangeEndBeforeStart));
  // Counting first refuses a huge range before any column is built. The caller sees the same
  // message as for a reversed range.
  if (column_count(bucket_type, start, end) > kMaxPlanningColumns) return fail(std::string(kRangeEndBeforeStart));

  std::vector<PlanningColumn> columns;
  // The first column starts at its bucket's first day, which may lie before the requested start: a
  // month range from the 15th begins on the 1st.
  CivilDate cursor = align_start(bucket_type, start);
  // Compares with the end as requested, not aligned, so the bucket holding the end is still
  // included and may run past it.
  while (time::days_from_civil(cursor) <= end_days) {
    PlanningColumn column;
    column.bucket_type = bucket_type;
    column.start_date = time::format_date(cursor);
    // Each case has to move this beyond the cursor; otherwise the loop would not end.
    CivilDate next;
    switch (bucket_type) {
      case PlanningBucketType::Day:
        column.end_date = column.start_date;
        column.label = month_day(cursor);
        column.short_label = std::to_string(cursor.day);
        next = days_after(cursor, 1);
        break;
      case PlanningBucketType::Week: {
        // End dates are inclusive, so a week ends 6 days after its start while the next one begins
        // after 7.
        const CivilDate last = days_after(cursor, 6);
        column.end_date = time::format_date(last);
        column.label = fmt::format("{} - {}", month_day(cursor), month_day(last));
        column.short_label = month_day(cursor);
        next = days_after(cursor, 7);
        break;
      }
      case PlanningBucketType::Month:
        // The start of the next month also gives this month's end, one day earlier. That is why a
        // range ending in the last representable month fails here, although its own dates are
        // valid.
        next = TRY(month_start_after(cursor, 1));
        column.end_date = time::format_date(day_before(next));
        column.label = fmt::format("{} {}", month_abbreviation(cursor.month), year_text(cursor.year));
        column.short_label = std::string(month_abbreviation(cursor.month));
        break;
      case PlanningBucketType::Quarter:
        next = TRY(month_start_after(cursor, 3));
        column.end_date = time::format_date(day_before(next));
        // July gives (7 - 1) / 3 + 1 = 3, so "Q3". The year is printed without padding here, while
        // month labels fill it up to four digits.
        column.label = fmt::format("Q{} {}", (cursor.month - 1) / 3 + 1, cursor.year);
        column.short_label = column.label;
        break;
    }
    columns.push_back(std::move(column));
    cursor = next;
  }
  return columns;
}

std::vector<PlanningWarning> planning_warnings_build(const std::vector<PlanningResourceRecord>& resources,
                                                     const std::vector<PlanningRowRecord>& rows,
                                                     const std::vector<PlanningCellRecord>& cells,
                                                     const std::vector<PlanningColumn>& columns) {
  // The set holds views into the columns' strings, and the maps below do the same with resources
  // and cells. The vectors must stay unchanged while these lookups are in use.
  std::unordered_set<std::string_view> column_starts;
  for (const auto& c : columns) column_starts.insert(c.start_date);

  std::unordered_map<std::string_view, std::int64_t> resource_capacity;
  std::unordered_map<std::string_view, std::int64_t> department_capacity;
  for (const auto& r : resources) {
    // emplace keeps the first entry if an id occurs twice, whereas the department sum below adds
    // every resource that names a department.
    resource_capacity.emplace(r.id, r.capacity_pct);
    if (r.department_id) {
      auto& sum = department_capacity[*r.department_id];
      // Stored capacities are not bounded by the table; a sum never wraps.
      sum = saturating_add(sum, r.capacity_pct);
    }
  }

  // The cells of each row in cell order, so that each row visits only its own.
  std::unordered_map<std::string_view, std::vector<const PlanningCellRecord*>> cells_by_row;
  for (const auto& cell : cells) {
    // Cells that match no column start are dropped here, so they can never raise a warning. The
    // comparison is on the text, not on the parsed date.
    if (column_starts.contains(cell.bucket_start_date)) cells_by_row[cell.planning_row_id].push_back(&cell);
  }

  std::vector<PlanningWarning> warnings;
  for (const auto& row : rows) {
    const auto row_cells = cells_by_row.find(row.id);
    if (row_cells == cells_by_row.end()) continue;
    for (const PlanningCellRecord* cell_ptr : row_cells->second) {
      const auto& cell = *cell_ptr;
      std::int64_t capacity = 0;
      // A resource row needs a resource that is in the list; without one its cells are skipped. A
      // department row only needs an id: if no resource belongs to that department, the capacity
      // is 0 and the warning still appears.
      if (row.kind == PlanningRowKind::Resource) {
        if (!row.resource_id) continue;
        const auto it = resource_capacity.find(*row.resource_id);
        if (it == resource_capacity.end()) continue;
        capacity = it->second;
      } else {
        if (!row.department_id) continue;
        const auto it = department_capacity.find(*row.department_id);
        capacity = it == department_capacity.end() ? 0 : it->second;
      }
      // Capacity plays no part in this decision; it is only reported with the warning. An actual
      // share of 120 against an estimation of 120 stays silent whatever the capacity is.
      if (cell.actual_allocation_pct == cell.estimation_pct) continue;
      const bool over = cell.actual_allocation_pct > cell.estimation_pct;
      warnings.push_back(PlanningWarning{
          .row_id = row.id,
          .bucket_start_date = cell.bucket_start_date,
          .estimation_pct = cell.estimation_pct,
          .actual_allocation_pct = cell.actual_allocation_pct,
          .capacity_pct = capacity,
          .kind = std::string(json::enum_text(row.kind)),
          .tone = over ? "over" : "under",
          .message = over ? fmt::format("Actual {}% is above estimation {}%.", cell.actual_allocation_pct,
                                        cell.estimation_pct)
                          : fmt::format("Actual {}% is below estimation {}%.", cell.actual_allocation_pct,
                                        cell.estimation_pct),
      });
    }
  }
  return warnings;
}

PlanningSummary planning_summary_build(std::size_t departments_count,
                                       const std::vector<PlanningResourceRecord>& resources,
                                       const std::vector<PlanningColumn>& columns,
                                       const std::vector<PlanningWarning>& warnings) {
  PlanningSummary s;
  for (const auto& r : resources) {
    switch (r.resource_type) {
      case PlanningResourceType::Person: ++s.people_count; break;
      case PlanningResourceType::Machine: ++s.machines_count; break;
      case PlanningResourceType::Place: ++s.places_count; break;
    }
  }
  s.departments_count = departments_count;
  // Without columns the label stays empty, and front() and back() must not be called on an empty
  // vector.
  if (!columns.empty()) {
    const auto& first = columns.front();
    const auto& last = columns.back();
    // A single column shows its own label; several are joined from first to last, as in "Jan 2024
    // - Mar 2024".
    s.visible_period_label =
        first.start_date == last.start_date ? first.label : fmt::format("{} - {}", first.label, last.label);
  }
  std::unordered_set<std::string_view> rows;
  // Counts each row once however many of its cells have warnings, and takes both tones: a row with
  // two "under" warnings and one "over" adds 1.
  for (const auto& w : warnings) rows.insert(w.row_id);
  s.over_allocated_row_count = rows.size();
  return s;
}

Result<PlanningMatrix> resource_planning_local_matrix(db::DatabaseState& db_state, const PlanningMatrixInput& input) {
  auto conn = TRY(db::open_active_database(db_state));
  PlanningMatrix m;
  // Columns come before the loads, so an invalid range fails without reading the plan's records.
  m.columns = TRY(planning_columns_build(input.bucket_type, input.start_date, input.end_date));
  m.departments = TRY(planning_departments_load(conn, kDefaultWorkspaceId));
  m.resources = TRY(planning_resources_load(conn, kDefaultWorkspaceId));
  m.rows = TRY(planning_rows_load(conn, kDefaultWorkspaceId));
  // Gets the raw texts, not the aligned column dates, so the cells are bounded by the requested
  // range even where the first or last column reaches beyond it.
  m.cells = TRY(planning_cells_load(conn, kDefaultWorkspaceId, input.bucket_type, input.start_date, input.end_date));
  m.milestones = TRY(resource_planning_local_list_milestones(conn, kDefaultWorkspaceId));
  // Needs rows, cells and columns already loaded, and the summary on the next line needs these
  // warnings in turn.
  m.warnings = planning_warnings_build(m.resources, m.rows, m.cells, m.columns);
  m.summary = planning_summary_build(m.departments.size(), m.resources, m.columns, m.warnings);
  return m;
}

Result<std::optional<PlanningCounts>> planning_matrix_for_range(db::Connection& conn, std::string_view workspace_id,
                                                                std::string_view first_day,
                                                                std::string_view last_day) {
  const auto departments = TRY(planning_departments_load(conn, workspace_id));
  const auto resources = TRY(planning_resources_load(conn, workspace_id));
  const auto rows = TRY(planning_rows_load(conn, workspace_id));
  // Builds the same week columns as the matrix command would, so both count warnings by the same
  // rules. Milestones are not loaded, because no count depends on them.
  const auto columns = TRY(planning_columns_build(PlanningBucketType::Week, first_day, last_day));
  const auto cells = TRY(planning_cells_load(conn, workspace_id, PlanningBucketType::Week, first_day, last_day));
  const auto warnings = planning_warnings_build(resources, rows, cells, columns);
  const auto summary = planning_summary_build(departments.size(), resources, columns, warnings);
  // Filled by position, and the five members share one type, so a swapped pair would compile
  // without complaint. The order has to follow the declaration of PlanningCounts.
  const PlanningCounts counts{summary.people_count, summary.machines_count, summary.places_count,
                              summary.departments_count, summary.over_allocated_row_count};
  // A default PlanningCounts is all zeros, so this catches a plan with nothing to count. A single
  // department without resources is enough to return counts.
  if (counts == PlanningCounts{}) return std::optional<PlanningCounts>();
  return std::optional<PlanningCounts>(counts);
}

// The records of this area, compiled here once for every file that reads or
// writes them.
TOVEMAR_RECORD_DEFINE(PlanningColumn)
TOVEMAR_RECORD_DEFINE(PlanningWarning)
TOVEMAR_RECORD_DEFINE(PlanningSummary)
TOVEMAR_RECORD_DEFINE(PlanningMatrix)

}  // namespace tovemar::planning
