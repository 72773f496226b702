// Commands that create, change and delete the plan's dated, coloured
// milestones (listing them is the loader of the planning store).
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

inline constexpr std::string_view kMilestoneNameRequired = "Milestone name is required.";
inline constexpr std::string_view kMilestoneColorRequired = "Milestone color is required.";
inline constexpr std::string_view kMilestoneNotFound = "Planning milestone not found.";

Result<PlanningMilestoneRecord> resource_planning_local_create_milestone(db::DatabaseState& db_state,
                                                                         const PlanningMilestoneCreateInput& input);
// Replaces name, date, colour and display order at once.
Result<PlanningMilestoneRecord> resource_planning_local_update_milestone(db::DatabaseState& db_state,
                                                                         const PlanningMilestoneUpdateInput& input);
Result<OkResult> resource_planning_local_delete_milestone(db::DatabaseState& db_state,
                                                          const PlanningMilestoneDeleteInput& input);

}  // namespace tovemar::planning
