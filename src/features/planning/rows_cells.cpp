// Planning rows and allocation cells.
#include "features/planning/rows_cells.h"

#include <algorithm>

#include "db/active_database.h"
#include "features/planning/departments_resources.h"
#include "features/planning/planning_dates.h"
#include "features/planning/planning_statements.h"
#include "features/planning/planning_store.h"
#include "util/ids.h"
#include "util/text.h"
#include "util/time.h"

namespace tovemar::planning {

namespace {

using detail::find_written;
using detail::kDeleteRowCellsSql;
using detail::run_write;

// Creates, moves and deletes planning rows and writes allocation cells in bulk, for the local user
// in the default workspace. Each command opens its own connection from the shared database state
// and returns at the first failure. Create and update write first, then reload the ordered list
// and pick their record by id, so the answer is what the table holds. Delete and the bulk upsert
// run in a transaction that takes effect only at commit. Row creation relies on this helper to
// treat a missing id and a blank one alike.
bool blank(const std::optional<std::string>& id) { return !id || text::is_blank(*id); }

// MAX over no rows gives NULL, which COALESCE turns into -1. The query therefore yields a row even
// for an empty workspace, and the first planning row gets order 0.
constexpr std::string_view kMaxRowOrderSql = R"(
SELECT COALESCE(MAX(display_order), -1) FROM planning_rows WHERE user_id = ?1 AND workspace_id = ?2)";

constexpr std::string_view kInsertRowSql = R"(
INSERT INTO planning_rows (id, user_id, workspace_id, kind, department_id, resource_id, display_order,
                           created_at, updated_at)
VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9))";

// Changes the one row only. Its neighbours are not renumbered, so moving a row to an order already
// in use leaves two rows sharing it.
constexpr std::string_view kMoveRowSql = R"(
UPDATE planning_rows SET display_order = ?1, updated_at = ?2
WHERE user_id = ?3 AND workspace_id = ?4 AND id = ?5)";

// Removes the row alone; its cells are deleted by kDeleteRowCellsSql in the same transaction.
constexpr std::string_view kDeleteRowSql = R"(
DELETE FROM planning_rows WHERE user_id = ?1 AND workspace_id = ?2 AND id = ?3)";

constexpr std::string_view kRowExistsSql = R"(
SELECT 1 FROM planning_rows WHERE user_id = ?1 AND workspace_id = ?2 AND id = ?3 LIMIT 1)";

// A cell is identified by its row, bucket type and start (the unique index
// idx_planning_cells_bucket); a later write keeps the first id and created_at.
constexpr std::string_view kUpsertCellSql = R"(
INSERT INTO planning_cells (id, user_id, workspace_id, planning_row_id, bucket_type, bucket_start_date,
                            bucket_end_date, estimation_pct, actual_allocation_pct, created_at, updated_at)
VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)
ON CONFLICT(user_id, planning_row_id, bucket_type, bucket_start_date) DO UPDATE SET
  bucket_end_date = excluded.bucket_end_date,
  estimation_pct = excluded.estimation_pct,
  actual_allocation_pct = excluded.actual_allocation_pct,
  updated_at = excluded.updated_at)";

// Whether the workspace has the row; "Planning row not found." when not.
Status require_row(db::Connection& conn, std::string_view row_id) {
  constexpr std::string_view kContext = "DB planning cell row lookup failed";
  auto stmt = conn.prepare(kRowExistsSql);
  if (!stmt) return fail(db::db_error_with_context(stmt.error(), kContext));
  if (auto bound = stmt->bind_all(kLocalUserId, kDefaultWorkspaceId, row_id); !bound) {
    return fail(db::db_error_with_context(bound.error(), kContext));
  }
  // Holds two answers: the outer result says whether stepping worked, the inner bool whether a row
  // came back. Testing only the outer one would accept an unknown row id.
  const auto has_row = stmt->step();
  if (!has_row) return fail(db::db_error_with_context(has_row.error(), kContext));
  if (!*has_row) return fail(std::string(kPlanningRowNotFound));
  return {};
}

// Writes one cell inside the caller's transaction. The checks that need no database come first,
// then the row lookup, then the upsert; a failure at any point is returned and leaves it to the
// caller to drop the transaction.
Status write_cell(db::Connection& conn, const PlanningCellUpsertInput& cell) {
  if (cell.estimation_pct < 0 || cell.actual_allocation_pct < 0) return fail(std::string(kAllocationNegative));
  // Validated trimmed, stored as they arrive.
  TRY(parse_planning_date(cell.bucket_start_date));
  TRY(parse_planning_date(cell.bucket_end_date));
  // Looked up under the transaction's write lock, so the row can't be deleted by another
  // connection between this check and the upsert.
  TRY_VOID(require_row(conn, cell.planning_row_id));
  const std::int64_t now = time::now_millis();
  // A new id is made for each write, but it is stored only if the cell is new. On a conflict the
  // existing id stays, so this value must not be reported as the cell's id.
  const std::string id = ids::generate_entity_id("planning-cell");
  // The time is bound twice, as created_at and updated_at; when the cell already exists only the
  // second is taken over.
  TRY(run_write(conn, kUpsertCellSql, "DB planning cell upsert failed", id, kLocalUserId, kDefaultWorkspaceId,
                cell.planning_row_id, json::enum_text(cell.bucket_type), cell.bucket_start_date,
                cell.bucket_end_date, cell.estimation_pct, cell.actual_allocation_pct, now, now));
  return {};
}

}  // namespace

Result<PlanningRowRecord> resource_planning_local_create_row(db::DatabaseState& db_state,
                                                             const PlanningRowCreateInput& input) {
  const bool department_row = input.kind == PlanningRowKind::Department;
  // A row names exactly one subject, matching its kind. A department row with department "d1" and
  // a blank resource id passes; adding resource "r1" or leaving out "d1" fails. This runs before
  // the database is opened.
  if (department_row && (blank(input.department_id) || !blank(input.resource_id))) {
    return fail(std::string(kDepartmentRowNeedsDepartment));
  }
  if (!department_row && (blank(input.resource_id) || !blank(input.department_id))) {
    return fail(std::string(kResourceRowNeedsResource));
  }
  auto conn = TRY(db::open_active_database(db_state));
  if (department_row) {
    const auto departments = TRY(planning_departments_load(conn, kDefaultWorkspaceId));
    // The dereference relies on the check above, which has refused a missing id. The comparison is
    // exact, so an id with surrounding spaces isn't blank but is still not found.
    if (!std::ranges::any_of(departments, [&](const auto& d) { return d.id == *input.department_id; })) {
      return fail(std::string(kDepartmentNotFound));
    }
  } else {
    const auto resources = TRY(planning_resources_load(conn, kDefaultWorkspaceId));
    if (!std::ranges::any_of(resources, [&](const auto& r) { return r.id == *input.resource_id; })) {
      return fail(std::string(kResourceNotFound));
    }
  }
  const std::int64_t largest =
      TRY(db::query_one(conn, kMaxRowOrderSql, "DB planning row max order failed", db::no_rows_error{}, db::first_i64,
                        kLocalUserId, kDefaultWorkspaceId));
  // An order given by the caller is stored as it is, even if another row has it. Without one the
  // row goes last: a largest order of 4 gives 5.
  const std::int64_t display_order = input.display_order.value_or(detail::next_display_order(largest));
  const std::int64_t now = time::now_millis();
  const std::string id = ids::generate_entity_id("planning-row");
  TRY(run_write(conn, kInsertRowSql, "DB planning row create failed", id, kLocalUserId, kDefaultWorkspaceId,
                json::enum_text(input.kind), input.department_id, input.resource_id, display_order, now, now));
  // The whole list is reloaded because the loader also converts the stored times to the text form
  // the record carries.
  return find_written(TRY(planning_rows_load(conn, kDefaultWorkspaceId)), id, "Planning row not found after create.");
}

Result<PlanningRowRecord> resource_planning_local_update_row(db::DatabaseState& db_state,
                                                             const PlanningRowUpdateInput& input) {
  auto conn = TRY(db::open_active_database(db_state));
  const auto changed = TRY(run_write(conn, kMoveRowSql, "DB planning row update failed", input.display_order,
                                     time::now_millis(), kLocalUserId, kDefaultWorkspaceId, input.row_id));
  // The count is of rows matched, not of values that differ, so setting a row to the order it
  // already has still succeeds. Zero means that no row has this id.
  if (changed == 0) return fail(std::string(kPlanningRowNotFound));
  return find_written(TRY(planning_rows_load(conn, kDefaultWorkspaceId)), input.row_id,
                      "Planning row not found after update.");
}

Result<OkResult> resource_planning_local_delete_row(db::DatabaseState& db_state, const PlanningRowDeleteInput& input) {
  auto conn = TRY(db::open_active_database(db_state));
  // Immediate, so a writer in another process is waited for under the busy
  // time-out; any failure leaves it open and dropping it rolls back, so a
  // missing row keeps the cells that name its id.
  auto tx = db::Transaction::begin(conn, "BEGIN IMMEDIATE");
  if (!tx) return fail(db::db_error_with_context(tx.error(), "DB planning row delete transaction failed"));
  TRY(run_write(conn, kDeleteRowCellsSql, "DB planning row cell cleanup failed", kLocalUserId, kDefaultWorkspaceId,
                input.row_id));
  // Only this count tells whether the row existed. The cell delete before it may remove nothing
  // for a perfectly valid row that has no cells yet.
  const auto deleted = TRY(run_write(conn, kDeleteRowSql, "DB planning row delete failed", kLocalUserId,
                                     kDefaultWorkspaceId, input.row_id));
  if (deleted == 0) return fail(std::string(kPlanningRowNotFound));
  if (auto committed = tx->commit(); !committed) {
    return fail(db::db_error_with_context(committed.error(), "DB planning row delete commit failed"));
  }
  return OkResult{};
}

Result<OkResult> resource_planning_local_upsert_cells(db::DatabaseState& db_state,
                                                      const PlanningCellsBulkUpsertInput& input) {
  auto conn = TRY(db::open_active_database(db_state));
  // Immediate: each cell is read before it is written, and a read
  // transaction is refused its write lock at once while another connection
  // holds one, where taking it first waits under the busy time-out.
  auto tx = db::Transaction::begin(conn, "BEGIN IMMEDIATE");
  if (!tx) return fail(db::db_error_with_context(tx.error(), "DB planning cell upsert transaction failed"));
  // Cells are written in the order given, so if two updates name the same row, bucket type and
  // start, the later one wins. One refused cell returns before the commit and undoes those already
  // written. An empty list writes nothing and still succeeds.
  for (const auto& cell : input.updates) TRY_VOID(write_cell(conn, cell));
  if (auto committed = tx->commit(); !committed) {
    return fail(db::db_error_with_context(committed.error(), "DB planning cell upsert commit failed"));
  }
  return OkResult{};
}

}  // namespace tovemar::planning
