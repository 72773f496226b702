// Loaders of the planning tables and the reading of stored enumeration texts.
#include "features/planning/planning_store.h"

#include <utility>

#include "db/connection.h"
#include "db/statements.h"
#include "util/time.h"

namespace tovemar::planning {

// Turns the five planning tables into lists of records. A load function hands db::query_rows a
// SELECT, a set of failure texts, a row converter and the values to bind, with the local user
// first and the workspace second. The converters read columns by position, so a SELECT's column
// list and its converter must change together. Column errors leave a converter through TRY and
// fail the load, while an unknown enumeration text falls back to a default. Nothing is kept
// between calls.
PlanningResourceType resource_type_from_stored(std::string_view text) {
  if (text == "machine") return PlanningResourceType::Machine;
  if (text == "place") return PlanningResourceType::Place;
  return PlanningResourceType::Person;
}

// Only the exact lower-case text gives Department; "Department" or "department " with a trailing
// space gives Resource.
PlanningRowKind row_kind_from_stored(std::string_view text) {
  return text == "department" ? PlanningRowKind::Department : PlanningRowKind::Resource;
}

PlanningBucketType bucket_type_from_stored(std::string_view text) {
  if (text == "day") return PlanningBucketType::Day;
  if (text == "week") return PlanningBucketType::Week;
  if (text == "quarter") return PlanningBucketType::Quarter;
  // Month has no branch of its own, so "month" and an unknown text such as "year" both arrive
  // here.
  return PlanningBucketType::Month;
}

namespace {

// The three failure texts of one loader: preparing, binding, stepping or
// reading a column; each is "<context>: <message>".
struct LoaderTexts {
  std::string_view prepare;
  std::string_view query;
  std::string_view parse;

  // Called with the stage at which a load failed. Only Prepare and Bind are told apart; what
  // remains, stepping included, gets the parse text, so "parse failed" in a message can also mean
  // that fetching the next row failed.
  std::string operator()(db::Stage stage, const db::DbError& e) const {
    if (stage == db::Stage::Prepare) return db::db_error_with_context(e, prepare);
    if (stage == db::Stage::Bind) return db::db_error_with_context(e, query);
    return db::db_error_with_context(e, parse);
  }
};

// Reads a column of integer milliseconds and gives it as text. TRY hands a column error straight
// to the converter, which passes it on in the same way, so a bad timestamp fails the whole load
// rather than leaving an empty text.
db::DbResult<std::string> instant_at(const db::Statement& row, int i) {
  const std::int64_t millis = TRY(row.get_i64(i));
  return time::millis_to_rfc3339(millis);
}

// SQLite's NOCASE folds only the ASCII letters: "alpha" sorts before "Beta", but names that differ
// in the case of an accented letter are still ordered as different texts. Names equal under this
// rule fall back to creation time.
constexpr std::string_view kDepartmentsSql = R"(
SELECT id, workspace_id, name, created_by_user_id, created_at, updated_at
FROM planning_departments
WHERE user_id = ?1 AND workspace_id = ?2
ORDER BY name COLLATE NOCASE ASC, created_at ASC)";

// The positions follow the SELECT, not the struct: created_by_user_id is column 3 here although it
// is the record's last member.
db::DbResult<PlanningDepartmentRecord> department_from_row(const db::Statement& row) {
  PlanningDepartmentRecord r;
  r.id = TRY(row.get_text(0));
  r.workspace_id = TRY(row.get_text(1));
  r.name = TRY(row.get_text(2));
  r.created_by_user_id = TRY(row.get_text(3));
  r.created_at = TRY(instant_at(row, 4));
  r.updated_at = TRY(instant_at(row, 5));
  return r;
}

// department_id is column 4 and the only one of these that resource_from_row reads as optional.
constexpr std::string_view kResourcesSql = R"(
SELECT id, workspace_id, resource_type, name, department_id, capacity_pct, created_by_user_id,
       created_at, updated_at
FROM planning_resources
WHERE user_id = ?1 AND workspace_id = ?2
ORDER BY name COLLATE NOCASE ASC, created_at ASC)";

db::DbResult<PlanningResourceRecord> resource_from_row(const db::Statement& row) {
  PlanningResourceRecord r;
  r.id = TRY(row.get_text(0));
  r.workspace_id = TRY(row.get_text(1));
  // The inner TRY still fails the load when the column can't be read as text; only a readable but
  // unknown text is forgiven and becomes Person.
  r.resource_type = resource_type_from_stored(TRY(row.get_text(2)));
  r.name = TRY(row.get_text(3));
  r.department_id = TRY(row.get_optional_text(4));
  r.capacity_pct = TRY(row.get_i64(5));
  r.created_by_user_id = TRY(row.get_text(6));
  r.created_at = TRY(instant_at(row, 7));
  r.updated_at = TRY(instant_at(row, 8));
  return r;
}

// Display orders may repeat, so created_at decides between equals. Rows that also share the
// creation millisecond have no defined order.
constexpr std::string_view kRowsSql = R"(
SELECT id, workspace_id, kind, department_id, resource_id, display_order, created_at, updated_at
FROM planning_rows
WHERE user_id = ?1 AND workspace_id = ?2
ORDER BY display_order ASC, created_at ASC)";

db::DbResult<PlanningRowRecord> row_from_row(const db::Statement& row) {
  PlanningRowRecord r;
  r.id = TRY(row.get_text(0));
  r.workspace_id = TRY(row.get_text(1));
  r.kind = row_kind_from_stored(TRY(row.get_text(2)));
  r.department_id = TRY(row.get_optional_text(3));
  r.resource_id = TRY(row.get_optional_text(4));
  r.display_order = TRY(row.get_i64(5));
  r.created_at = TRY(instant_at(row, 6));
  r.updated_at = TRY(instant_at(row, 7));
  return r;
}

// Both bounds apply to the start alone. A month cell starting 2024-01-01 is left out of a range
// that begins at 2024-01-15, even though the bucket runs into that range.
constexpr std::string_view kCellsInRangeSql = R"(
SELECT id, workspace_id, planning_row_id, bucket_type, bucket_start_date, bucket_end_date,
       estimation_pct, actual_allocation_pct, created_at, updated_at
FROM planning_cells
WHERE user_id = ?1 AND workspace_id = ?2 AND bucket_type = ?3
  AND bucket_start_date >= ?4 AND bucket_start_date <= ?5
ORDER BY bucket_start_date ASC, created_at ASC)";

// Has no bucket type or date filter. The column list must stay the same as in kCellsInRangeSql
// because cell_from_row reads both results. Bucket types sort by their text, which gives day,
// month, quarter, week rather than order of length.
constexpr std::string_view kExportCellsSql = R"(
SELECT id, workspace_id, planning_row_id, bucket_type, bucket_start_date, bucket_end_date,
       estimation_pct, actual_allocation_pct, created_at, updated_at
FROM planning_cells
WHERE user_id = ?1
  AND workspace_id = ?2
ORDER BY planning_row_id ASC, bucket_type ASC, bucket_start_date ASC, created_at ASC)";

// Shared by the range query and the export query, so moving a column means editing both SELECTs
// along with the positions here.
db::DbResult<PlanningCellRecord> cell_from_row(const db::Statement& row) {
  PlanningCellRecord r;
  r.id = TRY(row.get_text(0));
  r.workspace_id = TRY(row.get_text(1));
  r.planning_row_id = TRY(row.get_text(2));
  r.bucket_type = bucket_type_from_stored(TRY(row.get_text(3)));
  r.bucket_start_date = TRY(row.get_text(4));
  r.bucket_end_date = TRY(row.get_text(5));
  r.estimation_pct = TRY(row.get_i64(6));
  r.actual_allocation_pct = TRY(row.get_i64(7));
  r.created_at = TRY(instant_at(row, 8));
  r.updated_at = TRY(instant_at(row, 9));
  return r;
}

// The date comes first and display_order only ranks milestones within one day; created_at settles
// what is still equal.
constexpr std::string_view kMilestonesSql = R"(
SELECT id, workspace_id, name, milestone_date, color_token, display_order, created_by_user_id,
       created_at, updated_at
FROM planning_milestones
WHERE user_id = ?1 AND workspace_id = ?2
ORDER BY milestone_date ASC, display_order ASC, created_at ASC)";

db::DbResult<PlanningMilestoneRecord> milestone_from_row(const db::Statement& row) {
  PlanningMilestoneRecord r;
  r.id = TRY(row.get_text(0));
  r.workspace_id = TRY(row.get_text(1));
  r.name = TRY(row.get_text(2));
  r.milestone_date = TRY(row.get_text(3));
  r.color_token = TRY(row.get_text(4));
  r.display_order = TRY(row.get_i64(5));
  r.created_by_user_id = TRY(row.get_text(6));
  r.created_at = TRY(instant_at(row, 7));
  r.updated_at = TRY(instant_at(row, 8));
  return r;
}

}  // namespace

Result<std::vector<PlanningDepartmentRecord>> planning_departments_load(db::Connection& conn,
                                                                        std::string_view workspace_id) {
  // The three texts go in the order prepare, query, parse. They are views of string literals,
  // which live as long as the program, so a static constant can hold them.
  static constexpr LoaderTexts kTexts{"DB planning departments prepare failed",
                                      "DB planning departments query failed",
                                      "DB planning department parse failed"};
  return db::query_rows(conn, kDepartmentsSql, kTexts, department_from_row, kLocalUserId, workspace_id);
}

Result<std::vector<PlanningResourceRecord>> planning_resources_load(db::Connection& conn,
                                                                    std::string_view workspace_id) {
  static constexpr LoaderTexts kTexts{"DB planning resources prepare failed",
                                      "DB planning resources query failed", "DB planning resource parse failed"};
  return db::query_rows(conn, kResourcesSql, kTexts, resource_from_row, kLocalUserId, workspace_id);
}

Result<std::vector<PlanningRowRecord>> planning_rows_load(db::Connection& conn, std::string_view workspace_id) {
  static constexpr LoaderTexts kTexts{"DB planning rows prepare failed", "DB planning rows query failed",
                                      "DB planning row parse failed"};
  return db::query_rows(conn, kRowsSql, kTexts, row_from_row, kLocalUserId, workspace_id);
}

// The bounds are bound as given, without parsing them as dates. A first_start that sorts after
// last_start is no error: no start can satisfy both conditions and the list comes back empty.
Result<std::vector<PlanningCellRecord>> planning_cells_load(db::Connection& conn, std::string_view workspace_id,
                                                            PlanningBucketType bucket_type,
                                                            std::string_view first_start,
                                                            std::string_view last_start) {
  static constexpr LoaderTexts kTexts{"DB planning cells prepare failed", "DB planning cells query failed",
                                      "DB planning cell parse failed"};
  // Arguments fill the placeholders in order: ?3 is the bucket type's text, ?4 the lower bound and
  // ?5 the upper. Swapping the last two would still compile, as both are string views.
  return db::query_rows(conn, kCellsInRangeSql, kTexts, cell_from_row, kLocalUserId, workspace_id,
                        json::enum_text(bucket_type), first_start, last_start);
}

Result<std::vector<PlanningMilestoneRecord>> resource_planning_local_list_milestones(
    db::Connection& conn, std::string_view workspace_id) {
  static constexpr LoaderTexts kTexts{"DB planning milestones prepare failed",
                                      "DB planning milestones query failed",
                                      "DB planning milestone parse failed"};
  return db::query_rows(conn, kMilestonesSql, kTexts, milestone_from_row, kLocalUserId, workspace_id);
}

Result<std::vector<PlanningCellRecord>> planning_cells_export_load(db::Connection& conn,
                                                                   std::string_view workspace_id) {
  // The wording differs from planning_cells_load so that a failed export can be told from a failed
  // range load, although both read the same table.
  static constexpr LoaderTexts kTexts{"DB export planning cells prepare failed",
                                      "DB export planning cells query failed",
                                      "DB export planning cell parse failed"};
  return db::query_rows(conn, kExportCellsSql, kTexts, cell_from_row, kLocalUserId, workspace_id);
}

}  // namespace tovemar::planning
