// The export snapshot: every list the interface needs to build an export of
// one workspace, read in one pass under the workspace access guard.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "features/notes/store/note_record.h"
#include "features/notes/store/note_sections.h"
#include "features/planning/planning_records.h"
#include "features/tasks/task_record.h"
#include "json/traits.h"
#include "util/result.h"

namespace tovemar::state {
struct AppRuntimeState;
}
namespace tovemar::db {
struct DatabaseState;
}

namespace tovemar::exports {

// A live tag as the export shows it.
struct ExportTagRecord {
  std::string id;
  std::string workspace_id;
  std::string label;
  std::optional<std::string> color_token;
};
TOVEMAR_RECORD_AS(ExportTagRecord, "TagRecord", field("id", &ExportTagRecord::id),
                  field("workspaceId", &ExportTagRecord::workspace_id), field("label", &ExportTagRecord::label),
                  field("colorToken", &ExportTagRecord::color_token))

struct ExportSnapshot {
  std::vector<tasks::TaskRecord> tasks;
  std::vector<notes::NoteRecord> notes;
  std::vector<ExportTagRecord> tags;
  std::vector<notes::NoteSectionRecord> note_sections;
  std::vector<planning::PlanningMilestoneRecord> milestones;
  std::vector<planning::PlanningDepartmentRecord> planning_departments;
  std::vector<planning::PlanningResourceRecord> planning_resources;
  std::vector<planning::PlanningRowRecord> planning_rows;
  std::vector<planning::PlanningCellRecord> planning_cells;
};
TOVEMAR_RECORD(ExportSnapshot, field("tasks", &ExportSnapshot::tasks), field("notes", &ExportSnapshot::notes),
               field("tags", &ExportSnapshot::tags), field("noteSections", &ExportSnapshot::note_sections),
               field("milestones", &ExportSnapshot::milestones),
               field("planningDepartments", &ExportSnapshot::planning_departments),
               field("planningResources", &ExportSnapshot::planning_resources),
               field("planningRows", &ExportSnapshot::planning_rows),
               field("planningCells", &ExportSnapshot::planning_cells))
TOVEMAR_RECORD_DECLARE(ExportSnapshot)

// The local user's live tasks and notes of the workspace (a blank id is
// "default"), its live tags without the hidden archive tag, its note
// sections and its planning tables. The guard's error passes unchanged; a
// failed read ends the whole snapshot with its own text.
Result<ExportSnapshot> export_snapshot_get(state::AppRuntimeState& runtime, db::DatabaseState& db_state,
                                           const std::string& workspace_id);

}  // namespace tovemar::exports
