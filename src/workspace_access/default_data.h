// The data of the local workspace "default" (rows whose workspace_id is
// "default" or ''): how much there is, and its one-way move into another
// local workspace with a rebuilt outbox, so that the next sync creates the
// moved rows on the server.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/database_state.h"
#include "db/sqlite.h"
#include "json/traits.h"
#include "util/result.h"
#include "workspace_access/local_workspaces.h"
#include "workspace_access/store_manifest.h"

namespace tovemar::workspace_access {

struct DefaultWorkspaceLocalDataSummary {
  std::int64_t tasks = 0;
  std::int64_t notes = 0;
  std::int64_t note_sections = 0;
  std::int64_t templates = 0;
  std::int64_t tags = 0;
  std::int64_t outbox = 0;
  bool has_data = false;
  friend bool operator==(const DefaultWorkspaceLocalDataSummary&, const DefaultWorkspaceLocalDataSummary&) = default;
};
TOVEMAR_RECORD(DefaultWorkspaceLocalDataSummary, field("tasks", &DefaultWorkspaceLocalDataSummary::tasks),
               field("notes", &DefaultWorkspaceLocalDataSummary::notes),
               field("noteSections", &DefaultWorkspaceLocalDataSummary::note_sections),
               field("templates", &DefaultWorkspaceLocalDataSummary::templates),
               field("tags", &DefaultWorkspaceLocalDataSummary::tags),
               field("outbox", &DefaultWorkspaceLocalDataSummary::outbox),
               field("hasData", &DefaultWorkspaceLocalDataSummary::has_data))

struct DefaultWorkspaceMigrationResult {
  std::uint64_t moved_tasks = 0;
  std::uint64_t moved_notes = 0;
  std::uint64_t moved_note_sections = 0;
  std::uint64_t moved_templates = 0;
  std::uint64_t moved_tags = 0;
  std::uint64_t rebuilt_outbox = 0;
  friend bool operator==(const DefaultWorkspaceMigrationResult&, const DefaultWorkspaceMigrationResult&) = default;
};
TOVEMAR_RECORD(DefaultWorkspaceMigrationResult, field("movedTasks", &DefaultWorkspaceMigrationResult::moved_tasks),
               field("movedNotes", &DefaultWorkspaceMigrationResult::moved_notes),
               field("movedNoteSections", &DefaultWorkspaceMigrationResult::moved_note_sections),
               field("movedTemplates", &DefaultWorkspaceMigrationResult::moved_templates),
               field("movedTags", &DefaultWorkspaceMigrationResult::moved_tags),
               field("rebuiltOutbox", &DefaultWorkspaceMigrationResult::rebuilt_outbox))

// The device id of the file, created inside the caller's transaction when
// there is none yet; the entries pass the session layer's routine.
using DeviceIdSource = Result<std::string> (*)(db::Connection&);

// Counts the default workspace's tasks, notes, note sections, custom
// templates of the local owner, tags and outbox rows (any status), one
// statement each in autocommit: a best-effort picture, not a snapshot.
// The stores counted are those the manifest has the migration move; one
// without a table name fails with "DB default migration manifest table
// missing".
Result<DefaultWorkspaceLocalDataSummary> default_workspace_local_data_summary(db::DatabaseState& state,
                                                                            ActiveDatabaseOpener open_active,
                                                                            Manifest manifest = kStoreManifest);

// Moves the default workspace's tasks, notes, note sections, custom
// templates and tags into `target_workspace_id` (trimmed; it must exist in
// workspaces_local, no access check), drops the default workspace's outbox,
// sync_state and notifications_local rows, and queues one create (or, for an
// archived or deleted row, delete) mutation per moved row of the local owner
// in the target. All or nothing, in one transaction. The counts are those of
// the rows read, not of the rows the moves changed (rows of other owners
// move too, uncounted and without a mutation). Before the first write the
// manifest must agree with the stores moved and cleared here
// ("workspace_manifest_default_migration_handlers_mismatch").
Result<DefaultWorkspaceMigrationResult> migrate_default_workspace_data(db::DatabaseState& state,
                                                                      std::string_view target_workspace_id,
                                                                      ActiveDatabaseOpener open_active,
                                                                      DeviceIdSource device_id,
                                                                      Manifest manifest = kStoreManifest);

// ---------------------------------------------------------------------------
// The rows a migration reads and the mutations it rebuilds from them.

struct MigrationTaskRow {
  std::string id, title;
  std::optional<std::string> due_date;
  std::string priority, status;
  bool is_done = false;
  std::optional<std::int64_t> archived_at, deleted_at;
  std::vector<std::string> tag_ids;
  std::int64_t created_at = 0, updated_at = 0, base_version = 0;
};
struct MigrationNoteRow {
  std::string id, title, body;
  std::optional<std::int64_t> archived_at, deleted_at;
  std::vector<std::string> tag_ids;
  std::optional<std::string> section_id;
  std::int64_t created_at = 0, updated_at = 0, base_version = 0;
};
struct MigrationNoteSectionRow {
  std::string id, name;
  std::int64_t created_at = 0, updated_at = 0;
  std::optional<std::int64_t> deleted_at;
  std::int64_t base_version = 0;
};
struct MigrationTemplateRow {
  std::string id, name;
  bool is_system = false;
  std::string title_format, body;
  std::vector<std::string> auto_tags;
  std::int64_t created_at = 0, updated_at = 0;
  std::optional<std::int64_t> deleted_at;
  std::int64_t base_version = 0;
};
struct MigrationTagRow {
  std::string id, name;
  std::optional<std::string> color;
  std::int64_t created_at = 0, updated_at = 0;
  std::optional<std::int64_t> deleted_at;
  std::int64_t base_version = 0;
};

// Rows of the default workspace in the database's order; tasks, notes and
// templates of the owner "local" only, custom templates only.
Result<std::vector<MigrationTaskRow>> load_migration_tasks(db::Connection& conn);
Result<std::vector<MigrationNoteRow>> load_migration_notes(db::Connection& conn);
Result<std::vector<MigrationNoteSectionRow>> load_migration_note_sections(db::Connection& conn);
Result<std::vector<MigrationTemplateRow>> load_migration_templates(db::Connection& conn);
Result<std::vector<MigrationTagRow>> load_migration_tags(db::Connection& conn);

// One rebuilt mutation: its op ("create" or "delete") and payload text
// ("{}" for a delete; for a create the row's fields as compact JSON with
// keys in byte order and times in UTC with milliseconds).
struct MigrationMutation {
  std::string entity, op, entity_id;
  std::int64_t base_version = 0;
  std::string payload_json;
};
MigrationMutation migration_mutation(const MigrationTaskRow& row);
MigrationMutation migration_mutation(const MigrationNoteRow& row);
MigrationMutation migration_mutation(const MigrationNoteSectionRow& row);
MigrationMutation migration_mutation(const MigrationTemplateRow& row);
MigrationMutation migration_mutation(const MigrationTagRow& row);

// Inserts one 'pending' outbox row with a new random mutation id; client_ts
// is the clock reading in whole seconds (0 when negative), created_at and
// updated_at the reading itself. A plain insert, never an upsert.
Status enqueue_migration_mutation(db::Connection& conn, std::string_view device_id, std::string_view workspace_id,
                                  const MigrationMutation& mutation, std::int64_t now_millis);

}  // namespace tovemar::workspace_access
