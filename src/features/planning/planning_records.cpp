// The planning inputs and stored records, read and written by the commands,
// the store and the matrix: compiled here once.
#include "features/planning/planning_inputs.h"
#include "features/planning/planning_records.h"

namespace tovemar::planning {

TOVEMAR_RECORD_DEFINE(PlanningMatrixInput)
TOVEMAR_RECORD_DEFINE(PlanningDepartmentCreateInput)
TOVEMAR_RECORD_DEFINE(PlanningDepartmentUpdateInput)
TOVEMAR_RECORD_DEFINE(PlanningResourceCreateInput)
TOVEMAR_RECORD_DEFINE(PlanningResourceUpdateInput)
TOVEMAR_RECORD_DEFINE(PlanningResourceDeleteInput)
TOVEMAR_RECORD_DEFINE(PlanningRowCreateInput)
TOVEMAR_RECORD_DEFINE(PlanningRowUpdateInput)
TOVEMAR_RECORD_DEFINE(PlanningRowDeleteInput)
TOVEMAR_RECORD_DEFINE(PlanningMilestoneCreateInput)
TOVEMAR_RECORD_DEFINE(PlanningMilestoneUpdateInput)
TOVEMAR_RECORD_DEFINE(PlanningMilestoneDeleteInput)
TOVEMAR_RECORD_DEFINE(PlanningCellUpsertInput)
TOVEMAR_RECORD_DEFINE(PlanningCellsBulkUpsertInput)

TOVEMAR_RECORD_DEFINE(PlanningDepartmentRecord)
TOVEMAR_RECORD_DEFINE(PlanningResourceRecord)
TOVEMAR_RECORD_DEFINE(PlanningRowRecord)
TOVEMAR_RECORD_DEFINE(PlanningCellRecord)
TOVEMAR_RECORD_DEFINE(PlanningMilestoneRecord)

}  // namespace tovemar::planning
