// Entries of the resource planning commands. Each binds the database state,
// then reads its record from the payload key `input`.
#include "db/active_database.h"
#include "features/planning/departments_resources.h"
#include "features/planning/milestones.h"
#include "features/planning/planning_matrix.h"
#include "features/planning/planning_store.h"
#include "features/planning/rows_cells.h"
#include "ipc/entries.h"

namespace tovemar::ipc {

namespace {

using namespace tovemar::planning;

// Reads no payload key; the connection is closed before the answer.
Result<std::vector<PlanningMilestoneRecord>> list_milestones(db::DatabaseState& db_state) {
  // A failed open leaves the function here with the error, so the query below runs only on an open
  // connection.
  auto conn = TRY(db::open_active_database(db_state));
  // The workspace is the fixed default, not a value from the caller. The connection is a local, so
  // it lives until the list has been built and is released on return.
  return resource_planning_local_list_milestones(conn, kDefaultWorkspaceId);
}

}  // namespace

// Apart from the milestone list, each command here hands its function one typed record. A new
// field therefore belongs in that record, and the binder list stays as it is.
void register_planning_entries(Dispatcher& d) {
  using Db = State<db::DatabaseState>;
  d.sync("resource_planning_local_matrix", resource_planning_local_matrix, Db("dbState"),
         Arg<PlanningMatrixInput>("input"));
  // The wrapper is registered under the operation's name because the operation itself wants an
  // open connection and a workspace id, neither of which a binder here supplies.
  d.sync("resource_planning_local_list_milestones", list_milestones, Db("dbState"));

  // Departments get a create and an update command but no delete, unlike the resources, rows and
  // milestones below.
  d.sync("resource_planning_local_create_department", resource_planning_local_create_department, Db("dbState"),
         Arg<PlanningDepartmentCreateInput>("input"));
  d.sync("resource_planning_local_update_department", resource_planning_local_update_department, Db("dbState"),
         Arg<PlanningDepartmentUpdateInput>("input"));
  d.sync("resource_planning_local_create_resource", resource_planning_local_create_resource, Db("dbState"),
         Arg<PlanningResourceCreateInput>("input"));
  d.sync("resource_planning_local_update_resource", resource_planning_local_update_resource, Db("dbState"),
         Arg<PlanningResourceUpdateInput>("input"));
  d.sync("resource_planning_local_delete_resource", resource_planning_local_delete_resource, Db("dbState"),
         Arg<PlanningResourceDeleteInput>("input"));

  d.sync("resource_planning_local_create_row", resource_planning_local_create_row, Db("dbState"),
         Arg<PlanningRowCreateInput>("input"));
  d.sync("resource_planning_local_update_row", resource_planning_local_update_row, Db("dbState"),
         Arg<PlanningRowUpdateInput>("input"));
  d.sync("resource_planning_local_delete_row", resource_planning_local_delete_row, Db("dbState"),
         Arg<PlanningRowDeleteInput>("input"));
  // Cells go through a single bulk upsert instead of separate create, update and delete commands,
  // so one input carries the whole batch.
  d.sync("resource_planning_local_upsert_cells", resource_planning_local_upsert_cells, Db("dbState"),
         Arg<PlanningCellsBulkUpsertInput>("input"));

  // These three use the operations directly, unlike the milestone list, since they accept the
  // database state and an input record.
  d.sync("resource_planning_local_create_milestone", resource_planning_local_create_milestone, Db("dbState"),
         Arg<PlanningMilestoneCreateInput>("input"));
  d.sync("resource_planning_local_update_milestone", resource_planning_local_update_milestone, Db("dbState"),
         Arg<PlanningMilestoneUpdateInput>("input"));
  d.sync("resource_planning_local_delete_milestone", resource_planning_local_delete_milestone, Db("dbState"),
         Arg<PlanningMilestoneDeleteInput>("input"));
}

}  // namespace tovemar::ipc
