// The planning matrix: the read model of the resource plan for one bucket
// type and date range (time columns, the plan's records, the cells of the
// range, warnings where actual departs from estimation, and a summary), and
// the week-bucket counts the review snapshot asks for. Nothing here writes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/sqlite.h"
#include "features/planning/planning_inputs.h"
#include "features/planning/planning_records.h"
#include "json/traits.h"
#include "util/result.h"

namespace tovemar::db {
struct DatabaseState;
}

namespace tovemar::planning {

inline constexpr std::string_view kRangeEndBeforeStart = "Range end must be on or after range start.";

// The most columns a matrix has, whatever the bucket type: twenty years of
// day columns (the longest twenty-year range, both ends counted). No grid
// shows more (at a few pixels a column it is already a screen many hundred
// times wide), and the time to build and send the answer grows with the
// columns alone, so coarser buckets reach further for the same cost: 140
// years of weeks, 608 of months, 1,826 of quarters. A longer range is
// refused as an invalid range before anything is built.
inline constexpr std::int64_t kMaxPlanningColumns = 7'306;

struct PlanningColumn {
  PlanningBucketType bucket_type = PlanningBucketType::Month;
  std::string start_date;
  std::string end_date;
  std::string label;
  std::string short_label;
};
TOVEMAR_RECORD(PlanningColumn, field("bucketType", &PlanningColumn::bucket_type),
               field("startDate", &PlanningColumn::start_date), field("endDate", &PlanningColumn::end_date),
               field("label", &PlanningColumn::label), field("shortLabel", &PlanningColumn::short_label))
TOVEMAR_RECORD_DECLARE(PlanningColumn)

struct PlanningWarning {
  std::string row_id;
  std::string bucket_start_date;
  std::int64_t estimation_pct = 0;
  std::int64_t actual_allocation_pct = 0;
  std::int64_t capacity_pct = 0;
  std::string kind;
  std::string tone;
  std::string message;
  friend bool operator==(const PlanningWarning&, const PlanningWarning&) = default;
};
TOVEMAR_RECORD(PlanningWarning, field("rowId", &PlanningWarning::row_id),
               field("bucketStartDate", &PlanningWarning::bucket_start_date),
               field("estimationPct", &PlanningWarning::estimation_pct),
               field("actualAllocationPct", &PlanningWarning::actual_allocation_pct),
               field("capacityPct", &PlanningWarning::capacity_pct), field("kind", &PlanningWarning::kind),
               field("tone", &PlanningWarning::tone), field("message", &PlanningWarning::message))
TOVEMAR_RECORD_DECLARE(PlanningWarning)

struct PlanningSummary {
  std::uint64_t people_count = 0;
  std::uint64_t machines_count = 0;
  std::uint64_t places_count = 0;
  std::uint64_t departments_count = 0;
  std::string visible_period_label;
  std::uint64_t over_allocated_row_count = 0;
};
TOVEMAR_RECORD(PlanningSummary, field("peopleCount", &PlanningSummary::people_count),
               field("machinesCount", &PlanningSummary::machines_count),
               field("placesCount", &PlanningSummary::places_count),
               field("departmentsCount", &PlanningSummary::departments_count),
               field("visiblePeriodLabel", &PlanningSummary::visible_period_label),
               field("overAllocatedRowCount", &PlanningSummary::over_allocated_row_count))
TOVEMAR_RECORD_DECLARE(PlanningSummary)

struct PlanningMatrix {
  std::vector<PlanningDepartmentRecord> departments;
  std::vector<PlanningResourceRecord> resources;
  std::vector<PlanningRowRecord> rows;
  std::vector<PlanningColumn> columns;
  std::vector<PlanningCellRecord> cells;
  std::vector<PlanningMilestoneRecord> milestones;
  std::vector<PlanningWarning> warnings;
  PlanningSummary summary;
};
TOVEMAR_RECORD(PlanningMatrix, field("departments", &PlanningMatrix::departments),
               field("resources", &PlanningMatrix::resources), field("rows", &PlanningMatrix::rows),
               field("columns", &PlanningMatrix::columns), field("cells", &PlanningMatrix::cells),
               field("milestones", &PlanningMatrix::milestones), field("warnings", &PlanningMatrix::warnings),
               field("summary", &PlanningMatrix::summary))
TOVEMAR_RECORD_DECLARE(PlanningMatrix)

// The summary's counts without the period label, for the review snapshot.
struct PlanningCounts {
  std::uint64_t people_count = 0;
  std::uint64_t machines_count = 0;
  std::uint64_t places_count = 0;
  std::uint64_t departments_count = 0;
  std::uint64_t over_allocated_row_count = 0;
  friend bool operator==(const PlanningCounts&, const PlanningCounts&) = default;
};

// The columns covering start..end (texts trimmed and read as dates; the first
// column may begin before the start and the last end after the end). Fails
// with "Invalid date: ...", "Range end must be on or after range start." (also
// for a range of more than kMaxPlanningColumns columns) or "Failed to
// calculate month boundary.".
Result<std::vector<PlanningColumn>> planning_columns_build(PlanningBucketType bucket_type,
                                                           std::string_view start_text,
                                                           std::string_view end_text);

// One warning per cell, of a known row, starting exactly on a column start,
// whose actual allocation differs from its estimation; grouped by row in row
// order, then in cell order.
std::vector<PlanningWarning> planning_warnings_build(const std::vector<PlanningResourceRecord>& resources,
                                                     const std::vector<PlanningRowRecord>& rows,
                                                     const std::vector<PlanningCellRecord>& cells,
                                                     const std::vector<PlanningColumn>& columns);

PlanningSummary planning_summary_build(std::size_t departments_count,
                                       const std::vector<PlanningResourceRecord>& resources,
                                       const std::vector<PlanningColumn>& columns,
                                       const std::vector<PlanningWarning>& warnings);

// The matrix of the workspace "default". The cells are bounded by the input's
// start and end texts exactly as received (not trimmed, not aligned).
Result<PlanningMatrix> resource_planning_local_matrix(db::DatabaseState& db_state, const PlanningMatrixInput& input);

// The week-bucket plan of a workspace between two day texts, reduced to its
// counts; none when every count is 0.
Result<std::optional<PlanningCounts>> planning_matrix_for_range(db::Connection& conn, std::string_view workspace_id,
                                                                std::string_view first_day,
                                                                std::string_view last_day);

}  // namespace tovemar::planning
