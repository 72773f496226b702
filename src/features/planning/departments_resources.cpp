// Departments and resources of the resource plan.
#include "features/planning/departments_resources.h"

#include <algorithm>

#include "db/active_database.h"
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

// Both ends are included, so 0 and 100 are accepted. Create and update share this check.
bool capacity_in_range(std::int64_t pct) { return pct >= 0 && pct <= 100; }

// Department ids are compared exactly as given: no trimming, no case folding.
Status require_department(db::Connection& conn, std::string_view department_id) {
  // Searches the departments loaded for the default workspace, so an id from elsewhere counts as
  // not found. Callers run this before their write, so a bad id leaves the resource untouched.
  const auto departments = TRY(planning_departments_load(conn, kDefaultWorkspaceId));
  const bool found = std::ranges::any_of(departments, [&](const auto& d) { return d.id == department_id; });
  if (!found) return fail(std::string(kDepartmentNotFound));
  return {};
}

// The placeholders are numbered, so the arguments of `run_write` must follow this order; the same
// holds for the statements below.
constexpr std::string_view kInsertDepartmentSql = R"(
INSERT INTO planning_departments (id, user_id, workspace_id, name, created_by_user_id, created_at, updated_at)
VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7))";

constexpr std::string_view kRenameDepartmentSql = R"(
UPDATE planning_departments SET name = ?1, updated_at = ?2
WHERE user_id = ?3 AND workspace_id = ?4 AND id = ?5)";

constexpr std::string_view kInsertResourceSql = R"(
INSERT INTO planning_resources (id, user_id, workspace_id, resource_type, name, department_id, capacity_pct,
                                created_by_user_id, created_at, updated_at)
VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10))";

// Sets all four editable columns at once, so the caller must supply a complete record, not just
// the changed fields.
constexpr std::string_view kUpdateResourceSql = R"(
UPDATE planning_resources
SET resource_type = ?1, name = ?2, department_id = ?3, capacity_pct = ?4, updated_at = ?5
WHERE user_id = ?6 AND workspace_id = ?7 AND id = ?8)";

// The condition must stay the same as in `kDeleteResourceRowsSql`; otherwise cells would be
// removed for a different set of rows than the one deleted.
constexpr std::string_view kResourceRowIdsSql = R"(
SELECT id FROM planning_rows WHERE user_id = ?1 AND workspace_id = ?2 AND resource_id = ?3)";

constexpr std::string_view kDeleteResourceRowsSql = R"(
DELETE FROM planning_rows WHERE user_id = ?1 AND workspace_id = ?2 AND resource_id = ?3)";

constexpr std::string_view kDeleteResourceSql = R"(
DELETE FROM planning_resources WHERE user_id = ?1 AND workspace_id = ?2 AND id = ?3)";

// The ids of the resource's planning rows, all read before anything is deleted.
Result<std::vector<std::string>> resource_row_ids(db::Connection& conn, std::string_view resource_id) {
  // Uses the caller's connection, so the read takes part in the transaction open on it. A resource
  // without rows gives an empty list, not an error.
  auto stmt = conn.prepare(kResourceRowIdsSql);
  if (!stmt) return fail(db::db_error_with_context(stmt.error(), "DB planning resource row select prepare failed"));
  if (auto bound = stmt->bind_all(kLocalUserId, kDefaultWorkspaceId, resource_id); !bound) {
    return fail(db::db_error_with_context(bound.error(), "DB planning resource row select failed"));
  }
  std::vector<std::string> ids;
  while (true) {
    const auto has_row = stmt->step();
    if (!has_row) return fail(db::db_error_with_context(has_row.error(), "DB planning resource row parse failed"));
    if (!*has_row) break;
    auto id = stmt->get_text(0);
    if (!id) return fail(db::db_error_with_context(id.error(), "DB planning resource row parse failed"));
    ids.push_back(std::move(*id));
  }
  return ids;
}

}  // namespace

Result<PlanningDepartmentRecord> resource_planning_local_create_department(
    db::DatabaseState& db_state, const PlanningDepartmentCreateInput& input) {
  auto conn = TRY(db::open_active_database(db_state));
  // Trimmed before the emptiness test, so a name of spaces is rejected and " Bygg " is stored as
  // "Bygg".
  const std::string name = text::trimmed(input.name);
  if (name.empty()) return fail(std::string(kDepartmentNameRequired));
  const std::string id = ids::generate_entity_id("department");
  // Read once, so `created_at` and `updated_at` are equal on a new row.
  const std::int64_t now = time::now_millis();
  TRY(run_write(conn, kInsertDepartmentSql, "DB planning department create failed", id, kLocalUserId,
                kDefaultWorkspaceId, name, kLocalUserId, now, now));
  // The record is loaded back rather than built from the input, so the caller gets what the
  // database holds.
  return find_written(TRY(planning_departments_load(conn, kDefaultWorkspaceId)), id,
                      "Department not found after create.");
}

// The name is checked before the id is looked at, so a blank name for an unknown department
// reports the name error.
Result<PlanningDepartmentRecord> resource_planning_local_update_department(
    db::DatabaseState& db_state, const PlanningDepartmentUpdateInput& input) {
  auto conn = TRY(db::open_active_database(db_state));
  const std::string name = text::trimmed(input.name);
  if (name.empty()) return fail(std::string(kDepartmentNameRequired));
  const auto changed = TRY(run_write(conn, kRenameDepartmentSql, "DB planning department update failed", name,
                                     time::now_millis(), kLocalUserId, kDefaultWorkspaceId, input.department_id));
  // There is no lookup beforehand: an update that touches no row is how an unknown id shows.
  if (changed == 0) return fail(std::string(kDepartmentNotFound));
  return find_written(TRY(planning_departments_load(conn, kDefaultWorkspaceId)), input.department_id,
                      "Department not found after update.");
}

// Name, capacity and department are checked in that order, and the first failure is the one
// reported. The insert runs only when all three pass.
Result<PlanningResourceRecord> resource_planning_local_create_resource(db::DatabaseState& db_state,
                                                                       const PlanningResourceCreateInput& input) {
  auto conn = TRY(db::open_active_database(db_state));
  const std::string name = text::trimmed(input.name);
  if (name.empty()) return fail(std::string(kResourceNameRequired));
  if (!capacity_in_range(input.capacity_pct)) return fail(std::string(kResourceCapacityRange));
  // A resource may have no department; the lookup is made only when one is given.
  if (input.department_id) TRY_VOID(require_department(conn, *input.department_id));
  const std::int64_t now = time::now_millis();
  const std::string id = ids::generate_entity_id("resource");
  TRY(run_write(conn, kInsertResourceSql, "DB planning resource create failed", id, kLocalUserId,
                kDefaultWorkspaceId, json::enum_text(input.resource_type), name, input.department_id,
                input.capacity_pct, kLocalUserId, now, now));
  return find_written(TRY(planning_resources_load(conn, kDefaultWorkspaceId)), id, "Resource not found after create.");
}

// A partial update: the stored record is loaded, the given fields are laid over it, and the whole
// result is written back. With only `capacity_pct` set to 50, the stored name, type and department
// are written again unchanged.
Result<PlanningResourceRecord> resource_planning_local_update_resource(db::DatabaseState& db_state,
                                                                       const PlanningResourceUpdateInput& input) {
  auto conn = TRY(db::open_active_database(db_state));
  // An unknown resource ends here, before any of the new values are checked.
  PlanningResourceRecord merged =
      TRY(find_written(TRY(planning_resources_load(conn, kDefaultWorkspaceId)), input.resource_id, kResourceNotFound));
  // A blank name is not an error here: the stored name stays.
  if (input.name && !text::is_blank(*input.name)) merged.name = text::trimmed(*input.name);
  if (input.resource_type) merged.resource_type = *input.resource_type;
  if (input.department_id) merged.department_id = *input.department_id;
  if (input.capacity_pct) merged.capacity_pct = *input.capacity_pct;
  // Checks the merged value, so a stored capacity outside the range also stops an update that does
  // not mention it.
  if (!capacity_in_range(merged.capacity_pct)) return fail(std::string(kResourceCapacityRange));
  // Checked also when kept from the stored resource.
  if (merged.department_id) TRY_VOID(require_department(conn, *merged.department_id));
  // The row is addressed by the id from the input, and `updated_at` moves on even when no field
  // differs from before.
  TRY(run_write(conn, kUpdateResourceSql, "DB planning resource update failed", json::enum_text(merged.resource_type),
                merged.name, merged.department_id, merged.capacity_pct, time::now_millis(), kLocalUserId,
                kDefaultWorkspaceId, input.resource_id));
  return find_written(TRY(planning_resources_load(conn, kDefaultWorkspaceId)), input.resource_id,
                      "Resource not found after update.");
}

// Deletes from the bottom up: the cells of each planning row, then the rows, then the resource
// itself. The steps share one transaction, so a failure halfway cannot leave a resource that has
// lost part of its plan.
Result<OkResult> resource_planning_local_delete_resource(db::DatabaseState& db_state,
                                                         const PlanningResourceDeleteInput& input) {
  auto conn = TRY(db::open_active_database(db_state));
  // Immediate: the rows are read before the deletes, and the write lock is
  // taken first so another writer is waited for. Any failure below leaves
  // the transaction open, and dropping it rolls everything back.
  auto tx = db::Transaction::begin(conn, "BEGIN IMMEDIATE");
  if (!tx) return fail(db::db_error_with_context(tx.error(), "DB planning resource delete transaction failed"));
  // Read inside the transaction, so no other writer can add a row between this list and the
  // deletes that rely on it.
  const auto row_ids = TRY(resource_row_ids(conn, input.resource_id));
  // Cells are deleted by row id, one statement run per row; with no rows the loop does nothing.
  for (const auto& row_id : row_ids) {
    TRY(run_write(conn, kDeleteRowCellsSql, "DB planning cell cascade delete failed", kLocalUserId,
                  kDefaultWorkspaceId, row_id));
  }
  TRY(run_write(conn, kDeleteResourceRowsSql, "DB planning row cascade delete failed", kLocalUserId,
                kDefaultWorkspaceId, input.resource_id));
  const auto deleted = TRY(run_write(conn, kDeleteResourceSql, "DB planning resource delete failed", kLocalUserId,
                                     kDefaultWorkspaceId, input.resource_id));
  // An unknown resource is noticed only here, by a count of zero. Returning without a commit also
  // undoes the cell and row deletes above.
  if (deleted == 0) return fail(std::string(kResourceNotFound));
  // Success is reported only after the commit has gone through, since until then the deletes can
  // still be rolled back.
  if (auto committed = tx->commit(); !committed) {
    return fail(db::db_error_with_context(committed.error(), "DB planning resource delete commit failed"));
  }
  return OkResult{};
}

}  // namespace tovemar::planning
