// The schema step: the fixed order of statement groups, guarded column
// additions, data repairs and the other features' schema steps.
#include "db_setup/schema.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <system_error>

#include "db/connection.h"
#include "db/default_workspace.h"
#include "db_setup/sample_content.h"
#include "db_setup/schema_tables.h"
#include "features/notes/store/note_fts.h"
#include "features/notes/store/note_links.h"
#include "features/notes/store/system_templates.h"
#include "features/ocr/store/ocr_schema.h"
#include "features/transcription/store/transcription_schema.h"
#include "util/os_error.h"
#include "util/time.h"

namespace tovemar::db_setup {

namespace {

// Brings a database file to the current table layout inside one write transaction. Each
// ColumnAddition pairs a table and column with the ALTER statement that adds it, and add_columns
// walks such a list in order. run_batch executes a group of statements and run_repair a single
// prepared one; both put a prefix naming the step before the database's error text. migrate_schema
// fixes the order: a table comes before its column additions, those before the indexes and repairs
// that use the columns, and the follow-up comes last. An error returned by a checked step ends the
// run before the commit.
struct ColumnAddition {
  std::string_view table;
  std::string_view column;
  std::string_view alter_sql;
};

// Columns of tasks and notes that files of the first releases lack.
constexpr ColumnAddition kTaskNoteColumns[] = {
    {"tasks", "work_item_key", "ALTER TABLE tasks ADD COLUMN work_item_key TEXT NULL"},
    {"tasks", "body_md", "ALTER TABLE tasks ADD COLUMN body_md TEXT NOT NULL DEFAULT ''"},
    {"tasks", "author_user_id", "ALTER TABLE tasks ADD COLUMN author_user_id TEXT NOT NULL DEFAULT ''"},
    {"tasks", "item_type", "ALTER TABLE tasks ADD COLUMN item_type TEXT NOT NULL DEFAULT 'task'"},
    {"tasks", "visibility", "ALTER TABLE tasks ADD COLUMN visibility TEXT NOT NULL DEFAULT 'shared'"},
    {"tasks", "start_date", "ALTER TABLE tasks ADD COLUMN start_date TEXT NULL"},
    {"tasks", "epic_id", "ALTER TABLE tasks ADD COLUMN epic_id TEXT NULL"},
    {"tasks", "priority", "ALTER TABLE tasks ADD COLUMN priority TEXT NOT NULL DEFAULT 'medium'"},
    {"tasks", "is_recurring", "ALTER TABLE tasks ADD COLUMN is_recurring INTEGER NOT NULL DEFAULT 0"},
    {"tasks", "recur_rule", "ALTER TABLE tasks ADD COLUMN recur_rule TEXT NULL"},
    {"tasks", "recur_interval", "ALTER TABLE tasks ADD COLUMN recur_interval INTEGER NOT NULL DEFAULT 1"},
    {"tasks", "recur_weekdays", "ALTER TABLE tasks ADD COLUMN recur_weekdays TEXT NULL"},
    {"tasks", "recur_anchor_date", "ALTER TABLE tasks ADD COLUMN recur_anchor_date TEXT NULL"},
    {"tasks", "recur_parent_id", "ALTER TABLE tasks ADD COLUMN recur_parent_id TEXT NULL"},
    {"tasks", "recur_instance_key", "ALTER TABLE tasks ADD COLUMN recur_instance_key TEXT NULL"},
    {"tasks", "tag_ids", "ALTER TABLE tasks ADD COLUMN tag_ids TEXT NOT NULL DEFAULT '[]'"},
    {"tasks", "assignee_ids", "ALTER TABLE tasks ADD COLUMN assignee_ids TEXT NOT NULL DEFAULT '[]'"},
    {"tasks", "mention_user_ids", "ALTER TABLE tasks ADD COLUMN mention_user_ids TEXT NOT NULL DEFAULT '[]'"},
    {"tasks", "in_inbox", "ALTER TABLE tasks ADD COLUMN in_inbox INTEGER NOT NULL DEFAULT 1"},
    {"tasks", "focus_rank", "ALTER TABLE tasks ADD COLUMN focus_rank INTEGER NULL"},
    {"tasks", "last_touched_at", "ALTER TABLE tasks ADD COLUMN last_touched_at INTEGER NOT NULL DEFAULT 0"},
    {"tasks", "stuck_at", "ALTER TABLE tasks ADD COLUMN stuck_at INTEGER NULL"},
    {"tasks", "archived_at", "ALTER TABLE tasks ADD COLUMN archived_at INTEGER NULL"},
    {"tasks", "status", "ALTER TABLE tasks ADD COLUMN status TEXT NOT NULL DEFAULT 'new'"},
    {"tasks", "is_missed", "ALTER TABLE tasks ADD COLUMN is_missed INTEGER NOT NULL DEFAULT 0"},
    {"tasks", "missed_marked_on", "ALTER TABLE tasks ADD COLUMN missed_marked_on TEXT NULL"},
    {"tasks", "workspace_id", "ALTER TABLE tasks ADD COLUMN workspace_id TEXT NOT NULL DEFAULT ''"},
    {"notes", "is_pinned", "ALTER TABLE notes ADD COLUMN is_pinned INTEGER NOT NULL DEFAULT 0"},
    {"notes", "tag_ids", "ALTER TABLE notes ADD COLUMN tag_ids TEXT NOT NULL DEFAULT '[]'"},
    {"notes", "shared_with_user_ids", "ALTER TABLE notes ADD COLUMN shared_with_user_ids TEXT NOT NULL DEFAULT '[]'"},
    {"notes", "author_user_id", "ALTER TABLE notes ADD COLUMN author_user_id TEXT NOT NULL DEFAULT ''"},
    {"notes", "is_private", "ALTER TABLE notes ADD COLUMN is_private INTEGER NOT NULL DEFAULT 0"},
    {"notes", "note_kind", "ALTER TABLE notes ADD COLUMN note_kind TEXT NULL"},
    {"notes", "note_date", "ALTER TABLE notes ADD COLUMN note_date TEXT NULL"},
    {"notes", "archived_at", "ALTER TABLE notes ADD COLUMN archived_at INTEGER NULL"},
    {"notes", "workspace_id", "ALTER TABLE notes ADD COLUMN workspace_id TEXT NOT NULL DEFAULT ''"},
};

// Kept apart from the other note columns because it is applied directly before kNoteSections,
// whose index on notes names section_id. Existing notes get NULL.
constexpr ColumnAddition kNoteSectionColumn[] = {
    {"notes", "section_id", "ALTER TABLE notes ADD COLUMN section_id TEXT NULL"},
};

// candidate_records is created by kHiringTables, so this list can't run any earlier; ALTER TABLE
// on a missing table is an error.
constexpr ColumnAddition kCandidateResumeColumn[] = {
    {"candidate_records", "resume_file_id", "ALTER TABLE candidate_records ADD COLUMN resume_file_id TEXT NULL"},
};

// These columns are nullable and have no default, so invoices already in a file read as NULL
// throughout. The partial index in kInvoiceApprovalIndex then leaves those invoices out.
constexpr ColumnAddition kInvoiceApprovalColumns[] = {
    {"workspace_invoices", "outgoing_approval_status",
     "ALTER TABLE workspace_invoices ADD COLUMN outgoing_approval_status TEXT NULL"},
    {"workspace_invoices", "submitted_for_approval_at",
     "ALTER TABLE workspace_invoices ADD COLUMN submitted_for_approval_at INTEGER NULL"},
    {"workspace_invoices", "approved_by_user_id",
     "ALTER TABLE workspace_invoices ADD COLUMN approved_by_user_id TEXT NULL"},
    {"workspace_invoices", "approved_at", "ALTER TABLE workspace_invoices ADD COLUMN approved_at INTEGER NULL"},
    {"workspace_invoices", "rejected_by_user_id",
     "ALTER TABLE workspace_invoices ADD COLUMN rejected_by_user_id TEXT NULL"},
    {"workspace_invoices", "rejected_at", "ALTER TABLE workspace_invoices ADD COLUMN rejected_at INTEGER NULL"},
    {"workspace_invoices", "rejection_reason",
     "ALTER TABLE workspace_invoices ADD COLUMN rejection_reason TEXT NULL"},
    {"workspace_invoices", "outgoing_template_json",
     "ALTER TABLE workspace_invoices ADD COLUMN outgoing_template_json TEXT NULL"},
};

// Touches tables from two groups, kBookingTables and kProviderTables, and so must run after both.
// Existing slots become visible in the shared calendar (1), and existing accounts get the
// authority 'local_desktop_oauth'. SQLite accepts a NOT NULL column in ADD COLUMN only with a
// non-null default, which is why the NOT NULL entries here carry one.
constexpr ColumnAddition kBookingBrokerColumns[] = {
    {"workspace_booking_availability_slots", "show_in_shared_calendar",
     "ALTER TABLE workspace_booking_availability_slots ADD COLUMN show_in_shared_calendar INTEGER NOT NULL DEFAULT 1"},
    {"connected_provider_accounts", "token_authority",
     "ALTER TABLE connected_provider_accounts ADD COLUMN token_authority TEXT NOT NULL DEFAULT 'local_desktop_oauth'"},
    {"connected_provider_accounts", "backend_provider_account_id",
     "ALTER TABLE connected_provider_accounts ADD COLUMN backend_provider_account_id TEXT NULL"},
    {"connected_provider_accounts", "last_broker_status",
     "ALTER TABLE connected_provider_accounts ADD COLUMN last_broker_status TEXT NULL"},
    {"connected_provider_accounts", "last_broker_scope_status",
     "ALTER TABLE connected_provider_accounts ADD COLUMN last_broker_scope_status TEXT NULL"},
    {"connected_provider_accounts", "last_broker_checked_at",
     "ALTER TABLE connected_provider_accounts ADD COLUMN last_broker_checked_at INTEGER NULL"},
    {"connected_provider_accounts", "broker_reauth_required",
     "ALTER TABLE connected_provider_accounts ADD COLUMN broker_reauth_required INTEGER NOT NULL DEFAULT 0"},
    {"connected_provider_accounts", "broker_lease_enabled",
     "ALTER TABLE connected_provider_accounts ADD COLUMN broker_lease_enabled INTEGER NULL"},
    {"connected_provider_accounts", "broker_lease_verified_at",
     "ALTER TABLE connected_provider_accounts ADD COLUMN broker_lease_verified_at INTEGER NULL"},
    {"connected_provider_accounts", "broker_lease_verified_purposes_json",
     "ALTER TABLE connected_provider_accounts ADD COLUMN broker_lease_verified_purposes_json TEXT NOT NULL DEFAULT "
     "'[]'"},
};

// Existing sync_state rows start at 'none', the same default the CREATE statement gives new files.
// bootstrap_status has to exist before kSyncBootstrapIndex is run.
constexpr ColumnAddition kSyncBootstrapColumns[] = {
    {"sync_state", "bootstrap_status", "ALTER TABLE sync_state ADD COLUMN bootstrap_status TEXT NOT NULL DEFAULT 'none'"},
    {"sync_state", "bootstrap_cursor", "ALTER TABLE sync_state ADD COLUMN bootstrap_cursor TEXT NULL"},
    {"sync_state", "bootstrap_started_at", "ALTER TABLE sync_state ADD COLUMN bootstrap_started_at TEXT NULL"},
    {"sync_state", "bootstrap_completed_at", "ALTER TABLE sync_state ADD COLUMN bootstrap_completed_at TEXT NULL"},
    {"sync_state", "bootstrap_error_code", "ALTER TABLE sync_state ADD COLUMN bootstrap_error_code TEXT NULL"},
};

// Spans tables from several earlier groups: workspaces_local and sync_state, the provider tables
// and daily_state. A default here must equal the one in the matching CREATE, such as 25 for
// push_batch_limit, or new and existing files would start with different values. The default
// 'null' is the JSON text, not SQL NULL, so it satisfies NOT NULL.
constexpr ColumnAddition kLaterStateColumns[] = {
    {"workspaces_local", "shortcut", "ALTER TABLE workspaces_local ADD COLUMN shortcut TEXT NULL"},
    {"sync_state", "push_batch_limit", "ALTER TABLE sync_state ADD COLUMN push_batch_limit INTEGER NOT NULL DEFAULT 25"},
    {"sync_state", "transaction_budget_streak",
     "ALTER TABLE sync_state ADD COLUMN transaction_budget_streak INTEGER NOT NULL DEFAULT 0"},
    {"sync_state", "budget_head_outbox_id", "ALTER TABLE sync_state ADD COLUMN budget_head_outbox_id TEXT NULL"},
    {"sync_state", "budget_blocked_at", "ALTER TABLE sync_state ADD COLUMN budget_blocked_at INTEGER NULL"},
    {"sync_state", "budget_policy_version",
     "ALTER TABLE sync_state ADD COLUMN budget_policy_version INTEGER NOT NULL DEFAULT 1"},
    {"provider_email_items", "body_links_json",
     "ALTER TABLE provider_email_items ADD COLUMN body_links_json TEXT NOT NULL DEFAULT '[]'"},
    {"provider_email_items", "reply_context_json",
     "ALTER TABLE provider_email_items ADD COLUMN reply_context_json TEXT NOT NULL DEFAULT 'null'"},
    {"provider_calendar_events", "edit_context_json",
     "ALTER TABLE provider_calendar_events ADD COLUMN edit_context_json TEXT NOT NULL DEFAULT 'null'"},
    {"daily_state", "daily_start_shown", "ALTER TABLE daily_state ADD COLUMN daily_start_shown INTEGER NOT NULL DEFAULT 0"},
};

// Must run before backfill_server_versions, which reads version and writes server_version, and
// before kTemplateIndexes, which names workspace_id, deleted_at and archived_at of templates. A
// task with version 7 in a file without server_version gets 0 here and 7 in the backfill.
constexpr ColumnAddition kVersionColumns[] = {
    {"tasks", "version", "ALTER TABLE tasks ADD COLUMN version INTEGER NOT NULL DEFAULT 0"},
    {"tasks", "deleted_at", "ALTER TABLE tasks ADD COLUMN deleted_at INTEGER NULL"},
    {"notes", "version", "ALTER TABLE notes ADD COLUMN version INTEGER NOT NULL DEFAULT 0"},
    {"notes", "deleted_at", "ALTER TABLE notes ADD COLUMN deleted_at INTEGER NULL"},
    {"templates", "version", "ALTER TABLE templates ADD COLUMN version INTEGER NOT NULL DEFAULT 0"},
    {"templates", "deleted_at", "ALTER TABLE templates ADD COLUMN deleted_at INTEGER NULL"},
    {"templates", "workspace_id", "ALTER TABLE templates ADD COLUMN workspace_id TEXT NOT NULL DEFAULT ''"},
    {"tasks", "server_version", "ALTER TABLE tasks ADD COLUMN server_version INTEGER NOT NULL DEFAULT 0"},
    {"notes", "server_version", "ALTER TABLE notes ADD COLUMN server_version INTEGER NOT NULL DEFAULT 0"},
    {"templates", "server_version", "ALTER TABLE templates ADD COLUMN server_version INTEGER NOT NULL DEFAULT 0"},
    {"templates", "created_by_user_id", "ALTER TABLE templates ADD COLUMN created_by_user_id TEXT NULL"},
    {"templates", "archived_at", "ALTER TABLE templates ADD COLUMN archived_at INTEGER NULL"},
    {"templates", "archived_by_user_id", "ALTER TABLE templates ADD COLUMN archived_by_user_id TEXT NULL"},
};

// Both are nullable, so a workspace that synced before the columns existed shows NULL rather than
// an invented time.
constexpr ColumnAddition kSyncOutcomeColumns[] = {
    {"sync_state", "last_success_at", "ALTER TABLE sync_state ADD COLUMN last_success_at TEXT NULL"},
    {"sync_state", "last_error_at", "ALTER TABLE sync_state ADD COLUMN last_error_at TEXT NULL"},
};

// Task repairs of data written by earlier builds. They run on every schema
// run and only touch rows whose value changes, so a second run writes nothing
// (and does not wake the full-text triggers for every row).
constexpr std::string_view kTouchBackfillSql = R"sql(
UPDATE tasks SET last_touched_at = COALESCE(updated_at, created_at, ?1)
WHERE (last_touched_at IS NULL OR last_touched_at <= 0)
  AND last_touched_at IS NOT COALESCE(updated_at, created_at, ?1)
)sql";

// The inbox flag follows from the other columns on every run.
constexpr std::string_view kInboxBackfillSql = R"sql(
UPDATE tasks SET in_inbox = CASE
    WHEN is_done = 1 OR archived_at IS NOT NULL THEN 0
    WHEN due_date IS NULL THEN 1
    ELSE 0 END
WHERE in_inbox IS NOT (CASE
    WHEN is_done = 1 OR archived_at IS NOT NULL THEN 0
    WHEN due_date IS NULL THEN 1
    ELSE 0 END)
)sql";

// Dates are "YYYY-MM-DD"; longer texts of that shape (date-times) keep their
// date, anything else is dropped.
constexpr std::string_view kDueDateNormalizeSql = R"sql(
UPDATE tasks SET due_date = CASE
    WHEN trim(due_date, ' ') = '' THEN NULL
    WHEN length(due_date) >= 10 AND substr(due_date, 5, 1) = '-' AND substr(due_date, 8, 1) = '-'
      THEN substr(due_date, 1, 10)
    ELSE NULL END
WHERE due_date IS NOT NULL
  AND due_date IS NOT (CASE
    WHEN trim(due_date, ' ') = '' THEN NULL
    WHEN length(due_date) >= 10 AND substr(due_date, 5, 1) = '-' AND substr(due_date, 8, 1) = '-'
      THEN substr(due_date, 1, 10)
    ELSE NULL END)
)sql";

// Completion outranks the stored text: a task with is_done = 1 or a completed_at becomes 'done'
// whatever its status says. Otherwise ' On Hold ' is trimmed and lowered to 'on hold' and stored
// as 'on_hold', while NULL, an unknown word, or 'done' on an open task becomes 'new'. The CASE in
// WHERE has to stay identical to the one in SET; if they drift apart, rows are rewritten on each
// run or wrongly skipped.
constexpr std::string_view kStatusNormalizeSql = R"sql(
UPDATE tasks SET status = CASE
    WHEN is_done = 1 OR completed_at IS NOT NULL THEN 'done'
    ELSE CASE lower(trim(COALESCE(status, ''), ' '))
      WHEN 'ongoing' THEN 'ongoing'
      WHEN 'waiting' THEN 'waiting'
      WHEN 'blocked' THEN 'blocked'
      WHEN 'on_hold' THEN 'on_hold'
      WHEN 'on hold' THEN 'on_hold'
      ELSE 'new' END
    END
WHERE status IS NOT (CASE
    WHEN is_done = 1 OR completed_at IS NOT NULL THEN 'done'
    ELSE CASE lower(trim(COALESCE(status, ''), ' '))
      WHEN 'ongoing' THEN 'ongoing'
      WHEN 'waiting' THEN 'waiting'
      WHEN 'blocked' THEN 'blocked'
      WHEN 'on_hold' THEN 'on_hold'
      WHEN 'on hold' THEN 'on_hold'
      ELSE 'new' END
    END)
)sql";

// A server_version of 0 takes the older version column.
constexpr std::string_view kTaskServerVersionSql =
    "UPDATE tasks SET server_version = COALESCE(version, 0) WHERE server_version = 0 AND COALESCE(version, 0) <> 0";
// The WHERE terms match the partial index idx_notes_server_version_backfill. SQLite uses a partial
// index only when the query's conditions imply the index's own, so change the two together.
constexpr std::string_view kNoteServerVersionSql =
    "UPDATE notes SET server_version = COALESCE(version, 0) WHERE server_version = 0 AND COALESCE(version, 0) <> 0";
// A template with server_version 0 and version 7 gets 7; one with server_version 3 and version 7
// keeps 3. Where version is 0 or NULL nothing is written.
constexpr std::string_view kTemplateServerVersionSql =
    "UPDATE templates SET server_version = COALESCE(version, 0) WHERE server_version = 0 AND COALESCE(version, 0) <> 0";

// General prefix, used for opening the transaction, for the first table group and for the commit;
// the other steps name themselves.
constexpr std::string_view kSchemaInitFailed = "DB schema initialization failed: ";

// Runs a whole group as one text. The prefix tells which group failed, which the database's
// message alone may not show.
Status run_batch(db::Connection& conn, std::string_view sql, std::string_view failure_prefix) {
  if (auto r = conn.exec(sql); !r) return fail(std::string(failure_prefix) + r.error().message);
  return {};
}

// Goes through the list in order and stops at the first failure. SQLite appends an added column at
// the end of the table, so list order decides column order in a migrated file.
Status add_columns(db::Connection& conn, std::span<const ColumnAddition> columns) {
  for (const auto& c : columns) TRY_VOID(ensure_column_exists(conn, c.table, c.column, c.alter_sql));
  return {};
}

// Runs one repair statement whose only parameter (when it has one) is now.
Status run_repair(db::Connection& conn, std::string_view sql, std::string_view failure_prefix,
                  std::optional<std::int64_t> now = std::nullopt) {
  auto stmt = conn.prepare(sql);
  if (!stmt) return fail(std::string(failure_prefix) + stmt.error().message);
  // Binds only when a time was passed. Of the repairs here, the touch backfill alone contains ?1;
  // binding index 1 on a statement without parameters is a range error in SQLite.
  if (now) {
    if (auto r = stmt->bind(1, *now); !r) return fail(std::string(failure_prefix) + r.error().message);
  }
  if (auto r = stmt->run(); !r) return fail(std::string(failure_prefix) + r.error().message);
  return {};
}

// Needs the columns of kTaskNoteColumns and must run before kTaskStatusIndex. The order of the due
// date and inbox steps matters; the status step reads only is_done, completed_at and status, which
// the other three leave alone.
Status repair_task_rows(db::Connection& conn) {
  // Last resort of the COALESCE in the touch backfill, reached when a row has neither updated_at
  // nor created_at.
  const std::int64_t now = time::now_millis();
  TRY_VOID(run_repair(conn, kTouchBackfillSql, "DB touch backfill migration failed: ", now));
  // Due dates are cleaned before the inbox flag is derived from them, so a
  // task whose unreadable due date is dropped lands in the inbox in the same
  // run rather than one run later.
  TRY_VOID(run_repair(conn, kDueDateNormalizeSql, "DB due_date normalization migration failed: "));
  // An open, unarchived task whose due date 'soon' was just set to NULL gets in_inbox = 1 here; a
  // done or archived one gets 0 even without a date.
  TRY_VOID(run_repair(conn, kInboxBackfillSql, "DB inbox backfill migration failed: "));
  TRY_VOID(run_repair(conn, kStatusNormalizeSql, "DB task status normalization migration failed: "));
  return {};
}

// Exactly the notes the backfill below would change. Finding them otherwise
// reads every note to its last column, past the body: with large bodies that
// was most of a start. The index holds no row once the backfill has run, and
// keeps itself current whatever writes the notes.
constexpr std::string_view kNoteServerVersionBackfillIndexSql =
    "CREATE INDEX IF NOT EXISTS idx_notes_server_version_backfill ON notes(id) "
    "WHERE server_version = 0 AND COALESCE(version, 0) <> 0";

// Carries the older version numbers into server_version for tasks, notes and templates. A second
// run finds no row left to change, because an updated row no longer has server_version 0.
Status backfill_server_versions(db::Connection& conn) {
  TRY_VOID(run_repair(conn, kTaskServerVersionSql, "DB task server_version backfill failed: "));
  // The index must exist before the note update below is prepared, or that update has to scan the
  // notes table.
  TRY_VOID(run_batch(conn, kNoteServerVersionBackfillIndexSql, "DB note server_version backfill failed: "));
  TRY_VOID(run_repair(conn, kNoteServerVersionSql, "DB note server_version backfill failed: "));
  TRY_VOID(run_repair(conn, kTemplateServerVersionSql, "DB template server_version backfill failed: "));
  return {};
}

// SQLite creates a missing database file but not a missing directory, so this has to come before
// the connection is opened.
Status create_parent_directory(const std::filesystem::path& path) {
  const auto parent = path.parent_path();
  // A bare file name such as "data.db" has an empty parent, meaning the current directory; there
  // is nothing to create.
  if (parent.empty()) return {};
  std::error_code ec;
  // An existing directory is no error. The error_code overload reports file system failures
  // through ec instead of throwing, which keeps them in the Status path.
  std::filesystem::create_directories(parent, ec);
  if (ec) return fail("Failed to create DB directory: " + os_error_text(ec));
  return {};
}

}  // namespace

// conn is declared before tx, so on an early return tx is destroyed first and rolls back while the
// connection is still open. Keep that order of declarations. Each TRY_VOID below is such an early
// return.
Status migrate_schema(const std::filesystem::path& path, bool seed_sample_content,
                      const db_setup::SchemaStepFollowUp& follow_up) {
  namespace sql = schema_sql;
  TRY_VOID(create_parent_directory(path));
  auto conn = TRY(db::open_database_connection(path));

  // The whole step is one write transaction: a start waits under the busy
  // time-out for another process's write instead of failing at whichever
  // statement meets it, a step failing partway leaves the file as it was (the
  // transaction rolls back when dropped), and a new file costs one commit
  // instead of dozens. Every statement below can run inside it; the steps
  // that keep transactions of their own (the full-text refill, the link
  // rebuild) join the caller's when there is one.
  auto tx = db::Transaction::begin(conn, "BEGIN IMMEDIATE");
  // BEGIN IMMEDIATE takes the write lock here, so a lock that can't be had within the time-out is
  // reported before anything has been changed.
  if (!tx) return fail(std::string(kSchemaInitFailed) + tx.error().message);

  TRY_VOID(run_batch(conn, sql::kTasksNotes, kSchemaInitFailed));
  // CREATE TABLE IF NOT EXISTS leaves an existing table as it is, so its missing columns must be
  // added before the index groups name them.
  TRY_VOID(add_columns(conn, kTaskNoteColumns));
  TRY_VOID(run_batch(conn, sql::kTaskNoteIndexes, "DB index migration failed: "));
  TRY_VOID(run_batch(conn, sql::kNoteLinksRecurrence, "DB phase 2 migration failed: "));
  TRY_VOID(run_batch(conn, sql::kTaskNoteLinksExtracted, "DB phase 2.1 migration failed: "));
  // Creates settings, into which the daily start and device groups below insert their defaults;
  // those can't move above this line.
  TRY_VOID(run_batch(conn, sql::kDailyStateSettings, "DB phase 5 migration failed: "));
  TRY_VOID(run_batch(conn, sql::kNotesArchivedIndex, "DB phase 6 migration failed: "));
  // Also indexes extracted_tasks, made two groups earlier by kTaskNoteLinksExtracted.
  TRY_VOID(run_batch(conn, sql::kDailyStartDefault, "DB phase 7 migration failed: "));
  TRY_VOID(run_batch(conn, sql::kTemplates, "DB phase 8 migration failed: "));
  TRY_VOID(run_batch(conn, sql::kDeviceSessionOutbox, "DB phase 9 migration failed: "));
  TRY_VOID(add_columns(conn, kNoteSectionColumn));
  TRY_VOID(run_batch(conn, sql::kNoteSections, "DB phase 10 migration failed: "));
  TRY_VOID(run_batch(conn, sql::kProviderTables, "DB phase 11 migration failed: "));
  TRY_VOID(run_batch(conn, sql::kProviderEntityLinks, "DB phase 12 migration failed: "));
  TRY_VOID(run_batch(conn, sql::kHiringTables, "DB phase 15 migration failed: "));
  TRY_VOID(run_batch(conn, sql::kIntakeTables, "DB phase 16 migration failed: "));
  // Sits between the group that creates candidate_records and the index on the added column.
  TRY_VOID(add_columns(conn, kCandidateResumeColumn));
  TRY_VOID(run_batch(conn, sql::kCandidateResumeIndex, "DB phase 17 migration failed: "));
  TRY_VOID(transcription::transcription_schema_migrate(conn));
  TRY_VOID(ocr::migrate_ocr_tables(conn));
  TRY_VOID(run_batch(conn, sql::kWorkspaceInvoices, "DB phase 19 migration failed: "));
  TRY_VOID(run_batch(conn, sql::kLocalPrivateInvoices, "DB phase 20 migration failed: "));
  TRY_VOID(add_columns(conn, kInvoiceApprovalColumns));
  TRY_VOID(run_batch(conn, sql::kInvoiceApprovalIndex, "DB phase 21 migration failed: "));
  TRY_VOID(run_batch(conn, sql::kBookingTables, "DB phase 22 migration failed: "));
  // Comes after the booking tables although most of its columns belong to the provider accounts,
  // because the list also alters the availability slots.
  TRY_VOID(add_columns(conn, kBookingBrokerColumns));
  TRY_VOID(run_batch(conn, sql::kProviderTokenAuthorityIndex, "DB communications broker metadata migration failed: "));
  TRY_VOID(run_batch(conn, sql::kWorkspaceChatCache, "DB workspace chat cache migration failed: "));
  TRY_VOID(add_columns(conn, kSyncBootstrapColumns));
  TRY_VOID(run_batch(conn, sql::kSyncBootstrapIndex, "DB workspace bootstrap hydration migration failed: "));
  // Besides its own tables this group indexes outbox, so kDeviceSessionOutbox must have run.
  TRY_VOID(run_batch(conn, sql::kSyncRecovery, "DB sync recovery migration failed: "));
  TRY_VOID(run_batch(conn, sql::kWorkspaceAccess, "DB workspace access state migration failed: "));
  TRY_VOID(run_batch(conn, sql::kEmailDrafts, "DB email drafts migration failed: "));
  TRY_VOID(add_columns(conn, kLaterStateColumns));
  TRY_VOID(repair_task_rows(conn));
  // Built after the status repair: on a file without the index it is filled once from the
  // corrected values instead of being updated row by row.
  TRY_VOID(run_batch(conn, sql::kTaskStatusIndex, "DB status index migration failed: "));
  TRY_VOID(add_columns(conn, kVersionColumns));
  // Replaces the uniqueness rule for template names, which needs the three template columns added
  // on the line above.
  TRY_VOID(run_batch(conn, sql::kTemplateIndexes, "DB template workspace index migration failed: "));
  TRY_VOID(backfill_server_versions(conn));
  TRY_VOID(run_batch(conn, sql::kTagsPlanning, "DB tags migration failed: "));
  TRY_VOID(add_columns(conn, kSyncOutcomeColumns));
  TRY_VOID(run_batch(conn, sql::kSyncMetadata, "DB sync metadata migration failed: "));

  // Placed after the template columns, index and server versions are settled, so the seeding meets
  // the table in its final shape.
  TRY_VOID(notes::system_templates_seed(conn));
  // Without full-text tables the searches fall back to substring matching.
  notes::fts_tables_ensure(conn);
  // Comes after the repairs and column additions, so the inserts find the columns they name. A
  // failure here undoes the schema work as well.
  if (seed_sample_content) TRY_VOID(insert_first_run_samples(conn));
  TRY_VOID(prepare_database_file(conn));
  TRY_VOID(rewrite_legacy_note_section_ids(conn));
  // Reading every body takes most of a start on a large file; the rebuild
  // runs only when a write since the last one left the table behind.
  TRY_VOID(notes::note_links_refresh(conn));
  // The parameter defaults to an empty function, and calling an empty std::function throws, hence
  // the test. If the follow-up fails, the whole schema step is rolled back with it.
  if (follow_up) TRY_VOID(follow_up(conn));

  // Nothing done above is kept until this succeeds.
  if (auto c = tx->commit(); !c) return fail(std::string(kSchemaInitFailed) + c.error().message);
  // The connection served this step alone; the caller receives only a Status and has to open its
  // own.
  conn.close();
  return {};
}

Status prepare_database_file(db::Connection& conn) {
  TRY_VOID(ensure_default_workspace(conn));
  TRY_VOID(notes::system_templates_normalize(conn));
  return {};
}

}  // namespace tovemar::db_setup
