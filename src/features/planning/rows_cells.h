// Commands that add, reorder and remove the plan's rows and write allocation
// cells in bulk. Everything is written for the user "local" in the workspace
// "default".
#pragma once

#include <string_view>

#include "features/planning/planning_inputs.h"
#include "features/planning/planning_records.h"
#include "json/ok_result.h"
#include "util/result.h"

namespace tovemar::db {
struct DatabaseState;
}

namespace tovemar::planning {

inline constexpr std::string_view kDepartmentRowNeedsDepartment =
    "Department planning rows must reference exactly one department.";
inline constexpr std::string_view kResourceRowNeedsResource =
    "Resource planning rows must reference exactly one resource.";
inline constexpr std::string_view kPlanningRowNotFound = "Planning row not found.";
inline constexpr std::string_view kAllocationNegative = "Allocation values must be non-negative integers.";

// The kind and id check comes before the database is opened.
Result<PlanningRowRecord> resource_planning_local_create_row(db::DatabaseState& db_state,
                                                             const PlanningRowCreateInput& input);
Result<PlanningRowRecord> resource_planning_local_update_row(db::DatabaseState& db_state,
                                                             const PlanningRowUpdateInput& input);
// Removes the row and its cells in one transaction.
Result<OkResult> resource_planning_local_delete_row(db::DatabaseState& db_state, const PlanningRowDeleteInput& input);
// Writes every cell or none: one transaction, stopping at the first failing item.
Result<OkResult> resource_planning_local_upsert_cells(db::DatabaseState& db_state,
                                                      const PlanningCellsBulkUpsertInput& input);

}  // namespace tovemar::planning
