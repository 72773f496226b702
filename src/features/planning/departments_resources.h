// Commands that keep the plan's departments (create, rename) and resources
// (create, change, delete with their rows and cells). Everything is written
// for the user "local" in the workspace "default".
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

inline constexpr std::string_view kDepartmentNameRequired = "Department name is required.";
inline constexpr std::string_view kDepartmentNotFound = "Department not found.";
inline constexpr std::string_view kResourceNameRequired = "Resource name is required.";
inline constexpr std::string_view kResourceCapacityRange = "Resource capacity must be an integer from 0 to 100.";
inline constexpr std::string_view kResourceNotFound = "Resource not found.";

Result<PlanningDepartmentRecord> resource_planning_local_create_department(
    db::DatabaseState& db_state, const PlanningDepartmentCreateInput& input);
Result<PlanningDepartmentRecord> resource_planning_local_update_department(
    db::DatabaseState& db_state, const PlanningDepartmentUpdateInput& input);

Result<PlanningResourceRecord> resource_planning_local_create_resource(db::DatabaseState& db_state,
                                                                       const PlanningResourceCreateInput& input);
// Merges the given members into the stored resource and writes it whole.
Result<PlanningResourceRecord> resource_planning_local_update_resource(db::DatabaseState& db_state,
                                                                       const PlanningResourceUpdateInput& input);
// Removes the resource, its planning rows and their cells in one transaction.
Result<OkResult> resource_planning_local_delete_resource(db::DatabaseState& db_state,
                                                         const PlanningResourceDeleteInput& input);

}  // namespace tovemar::planning
