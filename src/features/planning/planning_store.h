// Loaders of the planning tables: each reads one table of one workspace (rows
// of the local user only) on a connection the caller owns, and returns the
// whole list or the first failure, never a partial list.
#pragma once

#include <string_view>
#include <vector>

#include "db/sqlite.h"
#include "features/planning/planning_records.h"
#include "util/result.h"

namespace tovemar::planning {

// By name (case-insensitive), then creation.
Result<std::vector<PlanningDepartmentRecord>> planning_departments_load(db::Connection& conn,
                                                                        std::string_view workspace_id);
// By name (case-insensitive), then creation.
Result<std::vector<PlanningResourceRecord>> planning_resources_load(db::Connection& conn,
                                                                    std::string_view workspace_id);
// By display order, then creation.
Result<std::vector<PlanningRowRecord>> planning_rows_load(db::Connection& conn, std::string_view workspace_id);
// Cells of one bucket type whose start lies between the two texts, both
// inclusive and compared as text exactly as given; by start, then creation.
Result<std::vector<PlanningCellRecord>> planning_cells_load(db::Connection& conn, std::string_view workspace_id,
                                                            PlanningBucketType bucket_type,
                                                            std::string_view first_start,
                                                            std::string_view last_start);
// By date, display order, then creation.
Result<std::vector<PlanningMilestoneRecord>> resource_planning_local_list_milestones(
    db::Connection& conn, std::string_view workspace_id);
// Every cell of the workspace, for the export snapshot; by row, bucket type,
// start, then creation.
Result<std::vector<PlanningCellRecord>> planning_cells_export_load(db::Connection& conn,
                                                                   std::string_view workspace_id);

}  // namespace tovemar::planning
