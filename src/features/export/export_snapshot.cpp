// Reading the export snapshot: nine lists on the guard's connection.
#include "features/export/export_snapshot.h"

#include "state/runtime_state.h"
#include "db/statements.h"
#include "features/notes/store/note_sql.h"
#include "features/planning/planning_store.h"
#include "features/templates/archive_marker.h"
#include "workspace_access/workspace_guard.h"

namespace tovemar::exports {

// Builds an export of one workspace from a single connection. The guard opens that connection and
// settles the workspace id, and the lists are then read through it one after another. Tasks, notes
// and tags are queried here with their own failure texts, while note sections, milestones and the
// planning tables come from their features' loaders. The first read that fails returns at once, so
// a caller gets a filled snapshot or an error, never some of the lists.
TOVEMAR_RECORD_DEFINE(ExportSnapshot)

namespace {

using db::query_rows;
using notes::detail::QueryTexts;

constexpr QueryTexts kTaskTexts{"DB export tasks prepare failed: ", "DB export tasks query failed: ",
                                "DB export task parse failed: ", "DB export task parse failed: "};
constexpr QueryTexts kNoteTexts{"DB export notes prepare failed: ", "DB export notes query failed: ",
                                "DB export note parse failed: ", "DB export note parse failed: "};
constexpr QueryTexts kTagTexts{"DB export tags prepare failed: ", "DB export tags query failed: ",
                               "DB export tag parse failed: ", "DB export tag parse failed: "};

// The id breaks ties between equal creation times, so the order is the same on every export. The
// column order of SELECT * is not fixed here; TaskColumns works it out from a row.
constexpr std::string_view kTasksSql = R"sql(
SELECT * FROM tasks
WHERE user_id = ?1 AND workspace_id = ?2 AND deleted_at IS NULL
ORDER BY created_at ASC, id ASC
)sql";

// Joined once, on the first call, and kept for the life of the process, so the returned reference
// stays valid.
const std::string& notes_sql() {
  static const std::string sql = std::string("SELECT ") + std::string(notes::kNoteColumnsFull) +
                                 " FROM notes WHERE user_id = ?1 AND workspace_id = ?2 AND deleted_at IS NULL"
                                 " ORDER BY created_at ASC, id ASC";
  return sql;
}

// The archive tag marks an archived workspace and is compared exactly.
constexpr std::string_view kTagsSql = R"sql(
SELECT id, workspace_id, name, color FROM tags
WHERE workspace_id = ?1 AND deleted_at IS NULL AND name <> ?2
ORDER BY name COLLATE NOCASE ASC, id ASC
)sql";

// Columns are read by position, so indexes 0 to 3 must follow the select list of kTagsSql. Only
// the colour may be absent; an error in any column ends the row with that error.
db::DbResult<ExportTagRecord> tag_from_row(const db::Statement& row) {
  ExportTagRecord tag;
  auto id = row.get_text(0);
  if (!id) return std::unexpected(id.error());
  auto workspace = row.get_text(1);
  if (!workspace) return std::unexpected(workspace.error());
  auto name = row.get_text(2);
  if (!name) return std::unexpected(name.error());
  auto color = row.get_optional_text(3);
  if (!color) return std::unexpected(color.error());
  tag.id = std::move(*id);
  tag.workspace_id = std::move(*workspace);
  tag.label = std::move(*name);
  tag.color_token = std::move(*color);
  return tag;
}

}  // namespace

Result<ExportSnapshot> export_snapshot_get(state::AppRuntimeState&, db::DatabaseState& db_state,
                                           const std::string& workspace_id) {
  auto guard = TRY(workspace_access::open_workspace_connection(db_state, workspace_id));
  // Both references come from the guard, which must therefore stay alive until the last list is
  // read.
  auto& conn = guard.connection();
  const std::string& ws = guard.workspace_id();
  const std::string local(notes::detail::kLocalUser);

  ExportSnapshot snapshot;
  std::optional<tasks::TaskColumns> task_columns;
  snapshot.tasks = TRY(query_rows(
      conn, kTasksSql, kTaskTexts,
      [&](const db::Statement& row) {
        // The column lookup is made from the first row and reused for the rest; with no tasks it
        // is never made.
        if (!task_columns) task_columns.emplace(row);
        return tasks::task_record_from_row(row, *task_columns);
      },
      local, ws));
  snapshot.notes = TRY(query_rows(conn, notes_sql(), kNoteTexts, notes::note_row_reader(), local, ws));
  // Tags are not filtered by user, so ?1 is the workspace here, where the task and note queries
  // have the user.
  snapshot.tags = TRY(query_rows(conn, kTagsSql, kTagTexts, tag_from_row, ws,
                                  std::string(templates::kWorkspaceArchiveTagName)));
  snapshot.note_sections = TRY(notes::list_note_sections(conn, ws));
  snapshot.milestones = TRY(planning::resource_planning_local_list_milestones(conn, ws));
  snapshot.planning_departments = TRY(planning::planning_departments_load(conn, ws));
  snapshot.planning_resources = TRY(planning::planning_resources_load(conn, ws));
  snapshot.planning_rows = TRY(planning::planning_rows_load(conn, ws));
  snapshot.planning_cells = TRY(planning::planning_cells_export_load(conn, ws));
  return snapshot;
}

}  // namespace tovemar::exports
