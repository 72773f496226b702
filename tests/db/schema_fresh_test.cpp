// The schema step on a new file and on a file it already prepared.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <set>
#include <string>
#include <vector>

#include "db_setup/schema.h"
#include "support/sqlite_helpers.h"
#include "support/temp_dir.h"
#include "util/os_error.h"

namespace tovemar {
namespace {

using testing::open_test_db;
using testing::query_rows;
using testing::query_value;

// Tables that must exist after the schema step. They are checked for presence only, so further
// tables, such as the helper tables SQLite adds for full-text search, do not fail the test. The
// test also checks the length of this list, so a new entry means raising the number there.
const std::vector<std::string> kCoreTables = {
    "tasks", "notes", "note_links", "task_note_links", "extracted_tasks", "note_sections", "tags", "templates",
    "daily_state", "personal_work_item_focus_ranks", "settings", "device", "auth_session", "workspaces_local",
    "outbox", "sync_state", "notifications_local", "sync_recovery_items", "sync_recovery_resolution_attempts",
    "sync_recovery_progress", "workspace_server_catalog", "workspace_access_snapshot_state",
    "workspace_access_retirements", "workspace_retirement_external_actions", "connected_provider_accounts",
    "provider_account_secrets", "provider_email_items", "provider_calendar_events", "provider_sync_state",
    "provider_entity_links", "workspace_chat_messages_cache", "workspace_chat_read_state_cache",
    "communications_email_drafts", "hiring_sessions", "hiring_workflow_steps", "job_postings", "candidate_records",
    "match_evaluations", "match_criterion_scores", "clarification_questions", "clarification_answers",
    "intake_form_templates", "intake_submissions", "workspace_invoices", "local_private_invoices",
    "workspace_booking_settings", "workspace_booking_questions", "workspace_booking_links",
    "workspace_booking_availability_slots", "workspace_confirmed_bookings", "workspace_booking_answers",
    "planning_departments", "planning_resources", "planning_rows", "planning_cells", "planning_milestones"};

// Kept apart from the core tables so that the count of 56 covers the core alone. These are checked
// for presence in the same way.
const std::vector<std::string> kFeatureTables = {
    "transcription_sessions", "transcription_recordings", "transcription_segments", "transcription_speakers",
    "transcription_replacement_cleanup", "ocr_sessions", "ocr_pending_extractions", "notes_fts", "tasks_fts"};

// Together with kFeatureIndexes this is the full set of named indexes, compared for equality. An
// index added to or removed from the schema therefore needs the same change here, and a change to
// this list needs a new count in the test.
const std::vector<std::string> kCoreIndexes = {
    // tasks, notes and what hangs on them
    "idx_tasks_user_done_due_priority", "idx_tasks_workspace_work_item_key", "idx_tasks_recurring",
    "uq_task_recur_instance", "idx_tasks_inbox", "idx_tasks_focus", "idx_tasks_touched", "idx_tasks_archived",
    "idx_tasks_status", "idx_notes_user_pinned_updated", "idx_notes_workspace_visibility", "idx_notes_kind_date",
    "uq_notes_daily_workspace_unique", "idx_notes_user_archived_updated", "idx_notes_workspace_section",
    "idx_notes_server_version_backfill",
    "idx_note_links_from", "idx_note_links_to", "idx_task_note_links_task", "idx_task_note_links_note",
    "idx_extracted_tasks_note", "idx_extracted_tasks_task", "idx_note_sections_workspace_name",
    "idx_note_sections_workspace_updated", "uq_note_sections_workspace_name_live", "idx_tags_workspace_updated",
    "idx_templates_workspace_name_active", "idx_personal_work_item_focus_ranks_rank",
    "idx_personal_work_item_focus_ranks_task",
    // program state
    "idx_outbox_workspace_status_created", "idx_outbox_workspace_created", "idx_outbox_workspace_mutation",
    "idx_outbox_terminal_recovery_scan", "idx_sync_state_bootstrap_status", "idx_notifications_local_workspace_created",
    // sync recovery and workspace access
    "idx_sync_recovery_source_mutation", "idx_sync_recovery_workspace_lifecycle_created",
    "idx_sync_recovery_workspace_content_lifecycle", "idx_sync_recovery_resolution_mutation",
    "idx_sync_recovery_snapshot_pending",
    "idx_sync_recovery_one_active_attempt", "idx_workspace_server_catalog_account_state_workspace",
    "idx_workspace_access_retirements_account_phase_workspace", "idx_workspace_retirement_external_actions_pending",
    // communications
    "uq_connected_provider_accounts_kind_account", "idx_connected_provider_accounts_status",
    "idx_connected_provider_accounts_token_authority", "uq_provider_email_items_message",
    "idx_provider_email_items_folder_received", "uq_provider_calendar_events_instance",
    "idx_provider_calendar_events_week", "uq_provider_sync_state_scope", "idx_provider_sync_state_updated",
    "uq_provider_entity_links_source_target", "idx_provider_entity_links_source_counts",
    "idx_workspace_chat_messages_cache_scope_created", "idx_workspace_chat_messages_cache_scope_updated",
    "communications_email_drafts_scope",
    // hiring
    "idx_hiring_sessions_workspace_updated", "idx_hiring_workflow_steps_session_step",
    "idx_hiring_workflow_steps_session_order", "idx_hiring_workflow_steps_workspace_updated",
    "idx_job_postings_workspace_updated", "idx_candidate_records_workspace_updated",
    "idx_candidate_records_resume_file", "idx_match_evaluations_candidate_job_version",
    "idx_match_evaluations_workspace_updated", "idx_match_criterion_scores_evaluation_criterion",
    "idx_match_criterion_scores_workspace_evaluation", "idx_clarification_questions_workspace_evaluation",
    "idx_clarification_answers_workspace_question", "idx_intake_form_templates_submission_token",
    "idx_intake_form_templates_workspace_updated", "idx_intake_submissions_workspace_updated",
    "idx_intake_submissions_template_submitted", "idx_job_postings_workspace_session",
    "idx_candidate_records_workspace_session", "idx_match_evaluations_workspace_candidate",
    "idx_match_evaluations_workspace_posting", "idx_intake_form_templates_workspace_posting",
    // invoices and booking
    "idx_workspace_invoices_workspace_updated", "idx_workspace_invoices_workspace_active",
    "idx_workspace_invoices_workspace_outgoing_approval", "idx_local_private_invoices_user_workspace_updated",
    "idx_local_private_invoices_user_workspace_active", "idx_workspace_booking_questions_workspace_order",
    "idx_workspace_booking_links_workspace_updated", "idx_workspace_booking_links_workspace_public_id",
    "idx_workspace_booking_slots_workspace_link", "idx_workspace_booking_slots_workspace_time",
    "idx_workspace_confirmed_bookings_workspace_start", "idx_workspace_confirmed_bookings_workspace_public_id",
    "idx_workspace_booking_answers_workspace_booking",
    // resource planning
    "idx_planning_departments_workspace", "idx_planning_resources_workspace", "idx_planning_rows_workspace",
    "idx_planning_cells_bucket", "idx_planning_cells_workspace", "idx_planning_milestones_workspace"};

const std::vector<std::string> kFeatureIndexes = {"idx_transcription_sessions_workspace_updated",
                                                  "idx_transcription_segments_session_position",
                                                  "idx_ocr_sessions_workspace_updated"};

// Collects the names of one kind of schema object as a set, so the order in the file does not
// matter. The indexes SQLite makes by itself for PRIMARY KEY and UNIQUE constraints have a NULL
// sql column. The last condition leaves them out; otherwise the exact comparison of indexes would
// also have to list those generated names.
std::set<std::string> names_of(db::Connection& conn, const std::string& type) {
  auto rows = query_rows(conn, "SELECT name FROM sqlite_master WHERE type = '" + type + "' AND sql IS NOT NULL");
  return {rows.begin(), rows.end()};
}

TEST(DbSchemaFresh, CreatesDirectoryTablesIndexesAndDefaults) {
  testing::TempDir dir;
  // Neither "a" nor "b" exists yet, so the step has to create more than one level of directories.
  const auto path = dir.path() / "a" / "b" / "tovemar.sqlite3";
  ASSERT_TRUE(db_setup::migrate_schema(path, true));
  ASSERT_TRUE(std::filesystem::is_regular_file(path));

  auto conn = open_test_db(path);
  const auto tables = names_of(conn, "table");
  EXPECT_EQ(kCoreTables.size(), 56u);
  for (const auto& t : kCoreTables) EXPECT_TRUE(tables.contains(t)) << t;
  for (const auto& t : kFeatureTables) EXPECT_TRUE(tables.contains(t)) << t;

  // Exactly the listed indexes: nothing missing, nothing left over (such as
  // the unique template name index of earlier builds).
  std::set<std::string> expected_indexes(kCoreIndexes.begin(), kCoreIndexes.end());
  // Counted on the set rather than on the list, so a name entered twice would lower the number and
  // fail here.
  EXPECT_EQ(expected_indexes.size(), 99u);
  expected_indexes.insert(kFeatureIndexes.begin(), kFeatureIndexes.end());
  EXPECT_EQ(names_of(conn, "index"), expected_indexes);

  // Triggers are compared as a whole set too, so one that is missing and one too many both fail.
  EXPECT_EQ(names_of(conn, "trigger"),
            (std::set<std::string>{"notes_ai", "notes_ad", "notes_au", "tasks_ai", "tasks_ad", "tasks_au",
                                   "note_links_body_ai", "note_links_body_au", "note_links_place_au",
                                   "note_links_target_ad", "note_links_row_ad"}));

  // Each row comes back as one text with its columns joined by "|". An empty value shows as
  // nothing after the bar, as in "backend_url|", while NULL shows as "<null>", as in the workspace
  // row below. The two cannot be confused.
  EXPECT_EQ(query_rows(conn, "SELECT key, value FROM settings ORDER BY key"),
            (std::vector<std::string>{"active_workspace_id|default", "backend_url|", "daily_start_prompt_enabled|true",
                                      "eod_reminder_enabled|false", "eod_time|17:00", "fts_index_version|1",
                                      "note_links_version|1", "reminders_enabled|true",
                                      "stuck_days_threshold|7", "sync_enabled|false",
                                      "triage_on_first_open_daily|true"}));
  EXPECT_EQ(query_rows(conn, "SELECT id, name, shortcut, role FROM workspaces_local"),
            (std::vector<std::string>{"default|Default|<null>|LOCAL"}));
  // These are the sample rows, which the step writes because its second argument is true.
  EXPECT_EQ(testing::query_int(conn, "SELECT COUNT(*) FROM tasks"), 5);
  EXPECT_EQ(testing::query_int(conn, "SELECT COUNT(*) FROM notes"), 2);
}

// A new file ends with the columns in the documented order: created columns
// first, then those added by column additions.
TEST(DbSchemaFresh, ColumnOrderOfMigratedTables) {
  testing::TempDir dir;
  testing::copy_prepared_database(dir / "db.sqlite3");
  auto conn = open_test_db(dir / "db.sqlite3");
  // One table with its full list of columns, in the order the file must have.
  struct Case {
    std::string table;
    std::vector<std::string> columns;
  };
  // SQLite puts an added column at the end of a table, so the order shows how each table came
  // about. In workspaces_local, for example, "shortcut" comes after "updated_at". Moving such a
  // column into the original CREATE TABLE would change the order in new files and fail here.
  const Case cases[] = {
      {"tasks",
       {"id", "user_id", "workspace_id", "work_item_key", "title", "body_md", "author_user_id", "item_type",
        "visibility", "start_date", "due_date", "epic_id", "is_done", "priority", "status", "is_recurring",
        "recur_rule", "recur_interval", "recur_weekdays", "recur_anchor_date", "recur_parent_id",
        "recur_instance_key", "tag_ids", "assignee_ids", "mention_user_ids", "created_at", "updated_at",
        "completed_at", "in_inbox", "focus_rank", "last_touched_at", "stuck_at", "archived_at", "is_missed",
        "missed_marked_on", "version", "deleted_at", "server_version"}},
      {"notes",
       {"id", "user_id", "workspace_id", "title", "body_md", "is_pinned", "note_kind", "note_date", "archived_at",
        "tag_ids", "shared_with_user_ids", "author_user_id", "is_private", "created_at", "updated_at", "section_id",
        "version", "deleted_at", "server_version"}},
      {"templates",
       {"id", "user_id", "name", "is_system", "title_format", "body_md", "auto_tags", "created_at", "updated_at",
        "version", "deleted_at", "workspace_id", "server_version", "created_by_user_id", "archived_at",
        "archived_by_user_id"}},
      {"sync_state",
       {"workspace_id", "cursor", "last_sync_at", "last_success_at", "last_error", "last_error_at",
        "bootstrap_status", "bootstrap_cursor", "bootstrap_started_at", "bootstrap_completed_at",
        "bootstrap_error_code", "push_batch_limit", "transaction_budget_streak", "budget_head_outbox_id",
        "budget_blocked_at", "budget_policy_version"}},
      {"workspaces_local", {"id", "name", "role", "updated_at", "shortcut"}},
      {"daily_state",
       {"user_id", "day", "due_nudge_sent", "eod_nudge_sent", "last_review_opened_at", "daily_start_shown"}},
      {"connected_provider_accounts",
       {"id", "provider_kind", "provider_account_id", "display_label", "email", "status", "capabilities_json",
        "last_synced_at", "last_email_synced_at", "last_calendar_synced_at", "last_error_code",
        "last_error_message", "last_error_at", "created_at", "updated_at", "token_authority",
        "backend_provider_account_id", "last_broker_status", "last_broker_scope_status", "last_broker_checked_at",
        "broker_reauth_required", "broker_lease_enabled", "broker_lease_verified_at",
        "broker_lease_verified_purposes_json"}},
  };
  // The lists are compared element by element, so a swapped pair fails just as a missing column
  // does.
  for (const auto& c : cases) EXPECT_EQ(testing::table_columns(conn, c.table), c.columns) << c.table;
  // For these wider tables only the end is checked: the last column must be the one named here,
  // and for invoices the total must fit as well. A further column added at the end therefore needs
  // an update here.
  EXPECT_EQ(testing::table_columns(conn, "workspace_invoices").size(), 32u);
  EXPECT_EQ(testing::table_columns(conn, "workspace_invoices").back(), "outgoing_template_json");
  EXPECT_EQ(testing::table_columns(conn, "candidate_records").back(), "resume_file_id");
  EXPECT_EQ(testing::table_columns(conn, "workspace_booking_availability_slots").back(), "show_in_shared_calendar");
}

// Files here start as copies of one prepared file: its first run is done.
TEST(DbSchemaRerun, SecondRunChangesNothing) {
  testing::TempDir dir;
  const auto path = dir / "db.sqlite3";
  testing::copy_prepared_database(path);
  // Declared outside the block so that the snapshots outlive the connection, which is closed
  // before the step opens the file again.
  std::vector<std::string> schema1, rows1;
  {
    auto conn = open_test_db(path);
    // Some content of the kinds the step repairs or rebuilds.
    testing::exec_sql(conn, R"sql(
INSERT INTO tasks (id, title, due_date, in_inbox, created_at, updated_at, last_touched_at)
  VALUES ('t1', 'A', '2024-05-06', 0, 1, 2, 3);
INSERT INTO tasks (id, title, is_done, in_inbox, status, created_at, updated_at, last_touched_at)
  VALUES ('t2', 'B', 1, 0, 'done', 1, 2, 3);
INSERT INTO notes (id, workspace_id, title, created_at, updated_at) VALUES ('n1', 'default', 'N', 1, 2);
INSERT INTO note_sections (id, workspace_id, name, created_at, updated_at)
  VALUES ('0f8fad5b-d9cb-469f-a165-70867728950e', 'default', 'S', 1, 2);
INSERT INTO sync_state (workspace_id, cursor) VALUES ('w', '12');
)sql");
    schema1 = testing::schema_snapshot(conn);
    rows1 = testing::rows_snapshot(conn);
  }
  // Passing false leaves out the sample rows, which would otherwise count as a change.
  ASSERT_TRUE(db_setup::migrate_schema(path, false));
  auto conn = open_test_db(path);
  EXPECT_EQ(testing::schema_snapshot(conn), schema1);
  // Comparing the rows as well as the schema catches a repair that writes to consistent data,
  // which the schema alone would not show.
  EXPECT_EQ(testing::rows_snapshot(conn), rows1);
}

// The sample tasks leave the done sample's stored status at its default; the
// next run's repair writes "done", and from then on nothing changes.
TEST(DbSchemaRerun, SampleSeedSettlesAfterOneRepair) {
  testing::TempDir dir;
  const auto path = dir / "db.sqlite3";
  testing::copy_prepared_database(path);
  // The prepared copy has no sample tasks; this run adds them.
  ASSERT_TRUE(db_setup::migrate_schema(path, true));
  {
    auto conn = open_test_db(path);
    // Still "new" after the run that wrote it, which shows that within a run the repair comes
    // before the samples. The done sample is therefore first repaired by the run that follows.
    EXPECT_EQ(query_value(conn, "SELECT status FROM tasks WHERE title = 'Draft onboarding flow'"), "new");
  }
  ASSERT_TRUE(db_setup::migrate_schema(path, true));
  std::vector<std::string> schema2, rows2;
  {
    auto conn = open_test_db(path);
    EXPECT_EQ(query_value(conn, "SELECT status FROM tasks WHERE title = 'Draft onboarding flow'"), "done");
    // The second run was also asked for samples, yet the counts stay at 5 and 2: existing samples
    // are not added again.
    EXPECT_EQ(testing::query_int(conn, "SELECT COUNT(*) FROM tasks"), 5);
    EXPECT_EQ(testing::query_int(conn, "SELECT COUNT(*) FROM notes"), 2);
    // The reference is taken after the second run, not the first, because the second still had a
    // status to repair. Only from here on must a run leave everything alone.
    schema2 = testing::schema_snapshot(conn);
    rows2 = testing::rows_snapshot(conn);
  }
  ASSERT_TRUE(db_setup::migrate_schema(path, true));
  auto conn = open_test_db(path);
  EXPECT_EQ(testing::schema_snapshot(conn), schema2);
  EXPECT_EQ(testing::rows_snapshot(conn), rows2);
}

// The step writes default settings, and this checks that it does so only where a key has no value
// yet. A default written over a stored value would undo a user's choice at the next start.
TEST(DbSchemaRerun, StoredSettingsSurvive) {
  testing::TempDir dir;
  const auto path = dir / "db.sqlite3";
  testing::copy_prepared_database(path);
  {
    auto conn = open_test_db(path);
    // Each value differs from its default, which is '17:00', 'false' and 'default' in this order.
    // An overwritten setting would therefore show up below.
    testing::exec_sql(conn, R"sql(
UPDATE settings SET value = '18:30' WHERE key = 'eod_time';
UPDATE settings SET value = 'true' WHERE key = 'sync_enabled';
UPDATE settings SET value = 'ws-1' WHERE key = 'active_workspace_id';
)sql");
  }
  ASSERT_TRUE(db_setup::migrate_schema(path, false));
  auto conn = open_test_db(path);
  EXPECT_EQ(query_value(conn, "SELECT value FROM settings WHERE key = 'eod_time'"), "18:30");
  EXPECT_EQ(query_value(conn, "SELECT value FROM settings WHERE key = 'sync_enabled'"), "true");
  EXPECT_EQ(query_value(conn, "SELECT value FROM settings WHERE key = 'active_workspace_id'"), "ws-1");
}

// A prepared file with one table replaced by one the step cannot work with.
TEST(DbSchemaFailure, StepFailuresCarryTheirPrefix) {
  // The fixture is SQL run on a prepared file to damage it. Only the start of the error is
  // compared, so a case can leave the database's own wording open, as the first one does after the
  // colon.
  struct Case {
    std::string name;
    std::string fixture;
    std::string expected_prefix;
  };
  // In most cases the damaged table keeps its name but lacks a column. The step does not replace
  // such a table, so it fails at the first statement that needs the column. The prefix tells which
  // part of the step that was: without "value" in settings it is phase 5, without "workspace_id"
  // in outbox it is phase 9.
  const Case cases[] = {
      {"tasks as a view", "DROP TABLE tasks; CREATE VIEW tasks AS SELECT 1 AS id;",
       "DB migration failed for 'tasks.work_item_key': "},
      {"tasks without their first columns", "DROP TABLE tasks; CREATE TABLE tasks (id TEXT, title TEXT, user_id TEXT);",
       "DB index migration failed: no such column: is_done"},
      {"note links without their columns", "DROP TABLE note_links; CREATE TABLE note_links (x TEXT);",
       "DB phase 2 migration failed: no such column: from_note_id"},
      {"settings without a value column", "DROP TABLE settings; CREATE TABLE settings (key TEXT PRIMARY KEY);",
       "DB phase 5 migration failed: table settings has no column named value"},
      {"outbox without workspace", "DROP TABLE outbox; CREATE TABLE outbox (mutation_id TEXT PRIMARY KEY);",
       "DB phase 9 migration failed: no such column: workspace_id"},
      {"sync recovery items without workspace",
       "DROP TABLE sync_recovery_resolution_attempts; DROP TABLE sync_recovery_items; "
       "CREATE TABLE sync_recovery_items (recovery_id TEXT);",
       "DB sync recovery migration failed: no such column: workspace_id"},
      {"ocr sessions without workspace", "DROP TABLE ocr_sessions; CREATE TABLE ocr_sessions (id TEXT PRIMARY KEY);",
       "DB OCR migration failed: no such column: workspace_id"},
  };
  for (const auto& c : cases) {
    // A new directory for each case, so that the damage of one does not reach the next.
    testing::TempDir dir;
    const auto path = dir / "db.sqlite3";
    testing::copy_prepared_database(path);
    {
      // The connection lives only in this block and is closed before the step runs on the file.
      auto conn = open_test_db(path);
      testing::exec_sql(conn, c.fixture);
    }
    auto r = db_setup::migrate_schema(path, false);
    // An error is required before its text can be read. The case name is added because all cases
    // share this line.
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(r.error().starts_with(c.expected_prefix)) << c.name << ": " << r.error();
  }
}

// The step runs in one transaction: a step failing partway leaves the file
// exactly as it was, the tables and columns of the steps before it included.
TEST(DbSchemaFailure, AFailingStepLeavesTheFileAsItWas) {
  testing::TempDir dir;
  const auto path = dir / "db.sqlite3";
  testing::copy_prepared_database(path);
  // Joins the whole schema into one text, one "name:sql" entry per line, so a single comparison
  // covers tables, indexes and triggers. Entries without SQL turn into NULL, which group_concat
  // skips.
  const std::string schema_sql = "SELECT group_concat(name || ':' || sql, char(10)) FROM sqlite_master";
  std::optional<std::string> before;
  {
    auto conn = open_test_db(path);
    // Two changes with different roles. The missing note_links is something an early part of the
    // step creates again, so there is work to undo. The settings table without its value column
    // then makes phase 5 fail.
    testing::exec_sql(conn, "DROP TABLE note_links; DROP TABLE settings; CREATE TABLE settings (key TEXT PRIMARY KEY);");
    before = testing::query_value(conn, schema_sql);
  }
  const auto r = db_setup::migrate_schema(path, false);
  ASSERT_FALSE(r);
  // Failing in phase 5 and not before shows that the earlier phases had run, so the comparison
  // below tests a real rollback.
  EXPECT_TRUE(r.error().starts_with("DB phase 5 migration failed: ")) << r.error();
  auto conn = open_test_db(path);
  // Read through a new connection, so this is the state stored in the file and not that of an open
  // transaction.
  EXPECT_EQ(testing::query_value(conn, schema_sql), before);
  // The comparison above already covers this; the separate check names the table that would be
  // left behind if the rollback did not work.
  EXPECT_EQ(testing::query_int(conn, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'note_links'"), 0);
}

TEST(DbSchemaFailure, DirectoryThatCannotBeMade) {
  testing::TempDir dir;
  // A regular file where a directory is needed. Creating "sub" beneath it fails with ENOTDIR,
  // which does not depend on the permissions of the user who runs the test.
  testing::write_file(dir / "plain-file", "x");
  auto r = db_setup::migrate_schema(dir / "plain-file" / "sub" / "db.sqlite3", false);
  ASSERT_FALSE(r);
  // The system's error text in the wording of every other OS error.
  EXPECT_EQ(r.error(), "Failed to create DB directory: " + os_error_text(ENOTDIR));
}

}  // namespace
}  // namespace tovemar
