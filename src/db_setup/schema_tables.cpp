// The statement groups of the schema. A table's CREATE statement holds every
// column it has today, so a new file is made in its final shape at once
// (each column addition on a new file would rewrite and re-read the whole
// schema). Files written by earlier builds keep their tables and gain the
// later columns through the guarded column additions (schema.cpp); a CREATE
// lists those columns last, in the order of the additions, so new and
// migrated files end with the same columns in the same places. Every
// statement here is part of the storage format.
#include "db_setup/schema_tables.h"

namespace tovemar::db_setup::schema_sql {

// Holds the SQL text of the tables, indexes and default settings, cut into groups that
// migrate_schema runs one after another. The cuts matter: where an existing table gains a column
// later, the index on that column sits in a separate group so that the addition can run in
// between. Later groups also index tables or fill settings made by earlier ones. IF NOT EXISTS
// compares names alone, so editing a CREATE here changes new files only. A new column also needs a
// ColumnAddition, and a changed index needs a new name or a DROP.
const std::string_view kTasksNotes = R"sql(
CREATE TABLE IF NOT EXISTS tasks (
  id TEXT PRIMARY KEY,
  user_id TEXT NOT NULL DEFAULT 'local',
  workspace_id TEXT NOT NULL DEFAULT '',
  work_item_key TEXT NULL,
  title TEXT NOT NULL,
  body_md TEXT NOT NULL DEFAULT '',
  author_user_id TEXT NOT NULL DEFAULT '',
  item_type TEXT NOT NULL DEFAULT 'task',
  visibility TEXT NOT NULL DEFAULT 'shared',
  start_date TEXT NULL,
  due_date TEXT NULL,
  epic_id TEXT NULL,
  is_done INTEGER NOT NULL DEFAULT 0,
  priority TEXT NOT NULL DEFAULT 'medium',
  status TEXT NOT NULL DEFAULT 'new',
  is_recurring INTEGER NOT NULL DEFAULT 0,
  recur_rule TEXT NULL,
  recur_interval INTEGER NOT NULL DEFAULT 1,
  recur_weekdays TEXT NULL,
  recur_anchor_date TEXT NULL,
  recur_parent_id TEXT NULL,
  recur_instance_key TEXT NULL,
  tag_ids TEXT NOT NULL DEFAULT '[]',
  assignee_ids TEXT NOT NULL DEFAULT '[]',
  mention_user_ids TEXT NOT NULL DEFAULT '[]',
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  completed_at INTEGER NULL,
  in_inbox INTEGER NOT NULL DEFAULT 1,
  focus_rank INTEGER NULL,
  last_touched_at INTEGER NOT NULL DEFAULT 0,
  stuck_at INTEGER NULL,
  archived_at INTEGER NULL,
  is_missed INTEGER NOT NULL DEFAULT 0,
  missed_marked_on TEXT NULL,
  version INTEGER NOT NULL DEFAULT 0,
  deleted_at INTEGER NULL,
  server_version INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS notes (
  id TEXT PRIMARY KEY,
  user_id TEXT NOT NULL DEFAULT 'local',
  workspace_id TEXT NOT NULL DEFAULT '',
  title TEXT NOT NULL,
  body_md TEXT NOT NULL DEFAULT '',
  is_pinned INTEGER NOT NULL DEFAULT 0,
  note_kind TEXT NULL,
  note_date TEXT NULL,
  archived_at INTEGER NULL,
  tag_ids TEXT NOT NULL DEFAULT '[]',
  shared_with_user_ids TEXT NOT NULL DEFAULT '[]',
  author_user_id TEXT NOT NULL DEFAULT '',
  is_private INTEGER NOT NULL DEFAULT 0,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  section_id TEXT NULL,
  version INTEGER NOT NULL DEFAULT 0,
  deleted_at INTEGER NULL,
  server_version INTEGER NOT NULL DEFAULT 0
);
)sql";

// These indexes name columns that an existing file may have gained only a moment before, such as
// work_item_key, is_pinned and is_private, so the group can't be merged into kTasksNotes. The
// work_item_key index is not unique: the database accepts two tasks with the same key in one
// workspace, and many with NULL. In the first index, priority is text and sorts alphabetically,
// 'high', 'low', 'medium', so reading in index order doesn't give an order of urgency. The
// equality columns, user_id first, lead the indexes on user data because SQLite can seek only on a
// leftmost run of columns.
const std::string_view kTaskNoteIndexes = R"sql(
CREATE INDEX IF NOT EXISTS idx_tasks_user_done_due_priority ON tasks(user_id, is_done, due_date, priority);
CREATE INDEX IF NOT EXISTS idx_tasks_workspace_work_item_key ON tasks(workspace_id, work_item_key);
CREATE INDEX IF NOT EXISTS idx_notes_user_pinned_updated ON notes(user_id, is_pinned, updated_at);
CREATE INDEX IF NOT EXISTS idx_notes_workspace_visibility
  ON notes(user_id, workspace_id, is_private, author_user_id, updated_at);
)sql";

// The primary key of note_links includes the link text, so one note may point to another as "plan"
// and as "roadmap" in two rows, while the same text twice is refused. Finding the notes that point
// to a given note needs idx_note_links_to, because to_note_id isn't the first key column.
// uq_task_recur_instance allows one task per user, recurrence parent and instance key, so
// generating the same occurrence twice fails. Tasks with a NULL parent or key are outside it.
// Building it over a file that already holds such duplicates is an error and ends the schema step.
const std::string_view kNoteLinksRecurrence = R"sql(
CREATE TABLE IF NOT EXISTS note_links (
  from_note_id TEXT NOT NULL,
  to_note_id TEXT NOT NULL,
  link_text TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  PRIMARY KEY (from_note_id, to_note_id, link_text)
);
CREATE INDEX IF NOT EXISTS idx_note_links_from ON note_links(from_note_id);
CREATE INDEX IF NOT EXISTS idx_note_links_to ON note_links(to_note_id);
CREATE INDEX IF NOT EXISTS idx_tasks_recurring ON tasks(user_id, is_recurring, recur_parent_id);
CREATE UNIQUE INDEX IF NOT EXISTS uq_task_recur_instance
  ON tasks(user_id, recur_parent_id, recur_instance_key)
  WHERE recur_parent_id IS NOT NULL AND recur_instance_key IS NOT NULL;
)sql";

// One daily note per workspace and date. Earlier builds keyed the daily note
// without the workspace, so a second workspace could never have that day's
// note; their index is replaced here under a new name.
const std::string_view kTaskNoteLinksExtracted = R"sql(
CREATE TABLE IF NOT EXISTS task_note_links (
  user_id TEXT NOT NULL,
  task_id TEXT NOT NULL,
  note_id TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  UNIQUE (user_id, task_id),
  UNIQUE (user_id, note_id)
);
CREATE INDEX IF NOT EXISTS idx_task_note_links_task ON task_note_links(task_id);
CREATE INDEX IF NOT EXISTS idx_task_note_links_note ON task_note_links(note_id);
CREATE TABLE IF NOT EXISTS extracted_tasks (
  user_id TEXT NOT NULL,
  note_id TEXT NOT NULL,
  checkbox_key TEXT NOT NULL,
  task_id TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  UNIQUE (user_id, note_id, checkbox_key)
);
CREATE INDEX IF NOT EXISTS idx_extracted_tasks_note ON extracted_tasks(note_id);
CREATE INDEX IF NOT EXISTS idx_notes_kind_date ON notes(user_id, note_kind, note_date);
DROP INDEX IF EXISTS uq_notes_daily_unique;
CREATE UNIQUE INDEX IF NOT EXISTS uq_notes_daily_workspace_unique
  ON notes(user_id, workspace_id, note_kind, note_date)
  WHERE note_kind = 'daily' AND note_date IS NOT NULL;
)sql";

// daily_state has one row per user and day, so its flags start again at 0 with a new day's row and
// need no reset. Setting values are text whatever they mean: 'true', '7', '17:00'; readers have to
// parse them. INSERT OR IGNORE writes a default only while the key is missing: if eod_time was
// changed to '18:30', later runs leave that value alone. For the same reason, editing a default
// here has no effect on files that already have the key. This group creates settings, so groups
// that add further defaults must run after it.
const std::string_view kDailyStateSettings = R"sql(
CREATE TABLE IF NOT EXISTS daily_state (
  user_id TEXT NOT NULL,
  day TEXT NOT NULL,
  due_nudge_sent INTEGER NOT NULL DEFAULT 0,
  eod_nudge_sent INTEGER NOT NULL DEFAULT 0,
  last_review_opened_at INTEGER NULL,
  daily_start_shown INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (user_id, day)
);
CREATE TABLE IF NOT EXISTS settings (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_tasks_inbox ON tasks(user_id, in_inbox, is_done);
CREATE INDEX IF NOT EXISTS idx_tasks_focus ON tasks(user_id, focus_rank);
CREATE INDEX IF NOT EXISTS idx_tasks_touched ON tasks(user_id, last_touched_at);
CREATE INDEX IF NOT EXISTS idx_tasks_archived ON tasks(user_id, archived_at);
INSERT OR IGNORE INTO settings(key, value) VALUES ('reminders_enabled', 'true');
INSERT OR IGNORE INTO settings(key, value) VALUES ('eod_reminder_enabled', 'false');
INSERT OR IGNORE INTO settings(key, value) VALUES ('eod_time', '17:00');
INSERT OR IGNORE INTO settings(key, value) VALUES ('stuck_days_threshold', '7');
INSERT OR IGNORE INTO settings(key, value) VALUES ('triage_on_first_open_daily', 'true');
)sql";

// Live notes have archived_at NULL, and SQLite can use IS NULL as an equality on an index column.
// A query for one user's live notes can therefore seek to that user and the NULL entries and read
// them already ordered by updated_at. The index needs archived_at, which kTaskNoteColumns adds to
// existing files, so that list has to run first.
const std::string_view kNotesArchivedIndex = R"sql(
CREATE INDEX IF NOT EXISTS idx_notes_user_archived_updated ON notes(user_id, archived_at, updated_at);
)sql";

// Depends on two earlier groups: settings comes from kDailyStateSettings and extracted_tasks from
// kTaskNoteLinksExtracted. The unique constraint of extracted_tasks starts with user_id and
// note_id and so is no help in finding the note behind a given task; the index on task_id serves
// that direction. It isn't unique, so the database itself doesn't stop two checkboxes from naming
// the same task. The prompt setting is written only when the key is absent, which keeps a choice
// already stored.
const std::string_view kDailyStartDefault = R"sql(
INSERT OR IGNORE INTO settings(key, value) VALUES ('daily_start_prompt_enabled', 'true');
CREATE INDEX IF NOT EXISTS idx_extracted_tasks_task ON extracted_tasks(task_id);
)sql";

// Earlier builds also made templates unique by (user_id, name) here. Every
// template has the user "local", and the same name is allowed in two
// workspaces, so that index could not be built over valid data and stopped the
// schema step for good; it is only ever dropped (kTemplateIndexes).
const std::string_view kTemplates = R"sql(
CREATE TABLE IF NOT EXISTS templates (
  id TEXT PRIMARY KEY,
  user_id TEXT NOT NULL DEFAULT 'local',
  name TEXT NOT NULL,
  is_system INTEGER NOT NULL DEFAULT 0,
  title_format TEXT NOT NULL,
  body_md TEXT NOT NULL,
  auto_tags TEXT NOT NULL DEFAULT '[]',
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  version INTEGER NOT NULL DEFAULT 0,
  deleted_at INTEGER NULL,
  workspace_id TEXT NOT NULL DEFAULT '',
  server_version INTEGER NOT NULL DEFAULT 0,
  created_by_user_id TEXT NULL,
  archived_at INTEGER NULL,
  archived_by_user_id TEXT NULL
);
)sql";

// An outbox row describes one queued change: the entity, the operation, the version it was based
// on and the payload as JSON text, starting as 'pending'. mutation_id is the primary key, so
// queueing the same mutation twice is refused. The status index serves reading one workspace's
// rows of a given status in order of creation. sync_state has a single row per workspace, and its
// cursor is text that starts at '0', not a number. Its later columns repeat the defaults of
// kSyncBootstrapColumns and kLaterStateColumns, such as 25 for push_batch_limit; change such a
// pair together. The settings inserts need the table from kDailyStateSettings.
const std::string_view kDeviceSessionOutbox = R"sql(
CREATE TABLE IF NOT EXISTS device (
  id TEXT PRIMARY KEY,
  created_at INTEGER NOT NULL,
  name TEXT NULL
);
CREATE TABLE IF NOT EXISTS auth_session (
  id TEXT PRIMARY KEY,
  user_id TEXT NULL,
  access_token TEXT NULL,
  refresh_token TEXT NULL,
  expires_at INTEGER NULL,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS workspaces_local (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  role TEXT NOT NULL,
  updated_at INTEGER NOT NULL,
  shortcut TEXT NULL
);
CREATE TABLE IF NOT EXISTS outbox (
  mutation_id TEXT PRIMARY KEY,
  device_id TEXT NOT NULL,
  workspace_id TEXT NOT NULL,
  entity TEXT NOT NULL,
  op TEXT NOT NULL,
  entity_id TEXT NOT NULL,
  base_version INTEGER NULL,
  payload_json TEXT NOT NULL,
  client_ts INTEGER NOT NULL,
  status TEXT NOT NULL DEFAULT 'pending',
  last_error TEXT NULL,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_outbox_workspace_status_created ON outbox(workspace_id, status, created_at);
CREATE TABLE IF NOT EXISTS sync_state (
  workspace_id TEXT PRIMARY KEY,
  cursor TEXT NOT NULL DEFAULT '0',
  last_sync_at INTEGER NULL,
  last_success_at TEXT NULL,
  last_error TEXT NULL,
  last_error_at TEXT NULL,
  bootstrap_status TEXT NOT NULL DEFAULT 'none',
  bootstrap_cursor TEXT NULL,
  bootstrap_started_at TEXT NULL,
  bootstrap_completed_at TEXT NULL,
  bootstrap_error_code TEXT NULL,
  push_batch_limit INTEGER NOT NULL DEFAULT 25,
  transaction_budget_streak INTEGER NOT NULL DEFAULT 0,
  budget_head_outbox_id TEXT NULL,
  budget_blocked_at INTEGER NULL,
  budget_policy_version INTEGER NOT NULL DEFAULT 1
);
CREATE TABLE IF NOT EXISTS notifications_local (
  id TEXT PRIMARY KEY,
  workspace_id TEXT NOT NULL,
  type TEXT NOT NULL,
  title TEXT NOT NULL,
  body TEXT NOT NULL,
  entity_type TEXT NULL,
  entity_id TEXT NULL,
  created_at INTEGER NOT NULL,
  read_at INTEGER NULL
);
CREATE INDEX IF NOT EXISTS idx_notifications_local_workspace_created
  ON notifications_local(workspace_id, created_at DESC);
CREATE INDEX IF NOT EXISTS idx_outbox_workspace_created ON outbox(workspace_id, created_at);
CREATE UNIQUE INDEX IF NOT EXISTS idx_outbox_workspace_mutation ON outbox(workspace_id, mutation_id);
INSERT OR IGNORE INTO settings(key, value) VALUES ('sync_enabled', 'false');
INSERT OR IGNORE INTO settings(key, value) VALUES ('backend_url', '');
INSERT OR IGNORE INTO settings(key, value) VALUES ('active_workspace_id', '');
)sql";

// Live section names are unique per workspace without regard to case: "Work" and "work" can't both
// be live in one workspace. Once one of them has a deleted_at, it leaves the partial index and the
// name is free again; restoring it while the other is live then fails. SQLite's built-in LOWER
// folds ASCII letters only, so "É" and "é" count as different names. The last index belongs to
// notes, not to this table, and names section_id; kNoteSectionColumn therefore has to run just
// before this group.
const std::string_view kNoteSections = R"sql(
CREATE TABLE IF NOT EXISTS note_sections (
  id TEXT PRIMARY KEY,
  workspace_id TEXT NOT NULL DEFAULT '',
  name TEXT NOT NULL,
  server_version INTEGER NOT NULL DEFAULT 0,
  deleted_at INTEGER NULL,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_note_sections_workspace_name ON note_sections(workspace_id, name);
CREATE INDEX IF NOT EXISTS idx_note_sections_workspace_updated ON note_sections(workspace_id, updated_at DESC);
CREATE UNIQUE INDEX IF NOT EXISTS uq_note_sections_workspace_name_live
  ON note_sections(workspace_id, LOWER(name))
  WHERE deleted_at IS NULL;
CREATE INDEX IF NOT EXISTS idx_notes_workspace_section
  ON notes(user_id, workspace_id, section_id, archived_at, created_at);
)sql";

// No foreign keys tie these tables together, so deleting an account row leaves its secret, emails,
// events and sync state behind unless the caller deletes them too. The unique indexes define what
// counts as the same item: a message is identified by account and message id, but an event also by
// starts_at. Two occurrences sharing one event id are thus two rows, and a moved occurrence has a
// new key, so the row under the old start must be removed separately. received_at and starts_at
// are text and sort by characters, which matches time order only while the stored texts share one
// format.
const std::string_view kProviderTables = R"sql(
CREATE TABLE IF NOT EXISTS connected_provider_accounts (
  id TEXT PRIMARY KEY,
  provider_kind TEXT NOT NULL,
  provider_account_id TEXT NOT NULL,
  display_label TEXT NOT NULL DEFAULT '',
  email TEXT NOT NULL DEFAULT '',
  status TEXT NOT NULL DEFAULT 'connected',
  capabilities_json TEXT NOT NULL DEFAULT '{"emailReadonly":true,"calendarReadonly":true}',
  last_synced_at INTEGER NULL,
  last_email_synced_at INTEGER NULL,
  last_calendar_synced_at INTEGER NULL,
  last_error_code TEXT NULL,
  last_error_message TEXT NULL,
  last_error_at INTEGER NULL,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  token_authority TEXT NOT NULL DEFAULT 'local_desktop_oauth',
  backend_provider_account_id TEXT NULL,
  last_broker_status TEXT NULL,
  last_broker_scope_status TEXT NULL,
  last_broker_checked_at INTEGER NULL,
  broker_reauth_required INTEGER NOT NULL DEFAULT 0,
  broker_lease_enabled INTEGER NULL,
  broker_lease_verified_at INTEGER NULL,
  broker_lease_verified_purposes_json TEXT NOT NULL DEFAULT '[]'
);
CREATE UNIQUE INDEX IF NOT EXISTS uq_connected_provider_accounts_kind_account
  ON connected_provider_accounts(provider_kind, provider_account_id);
CREATE INDEX IF NOT EXISTS idx_connected_provider_accounts_status
  ON connected_provider_accounts(status, updated_at DESC);
CREATE TABLE IF NOT EXISTS provider_account_secrets (
  provider_account_id TEXT PRIMARY KEY,
  encrypted_payload BLOB NOT NULL,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS provider_email_items (
  id TEXT PRIMARY KEY,
  provider_account_id TEXT NOT NULL,
  provider_kind TEXT NOT NULL,
  provider_message_id TEXT NOT NULL,
  provider_thread_id TEXT NOT NULL,
  folder TEXT NOT NULL,
  sender_display TEXT NOT NULL DEFAULT '',
  sender_address TEXT NOT NULL DEFAULT '',
  recipients_summary TEXT NOT NULL DEFAULT '',
  subject TEXT NOT NULL DEFAULT '',
  snippet TEXT NOT NULL DEFAULT '',
  body_preview_text TEXT NOT NULL DEFAULT '',
  body_links_json TEXT NOT NULL DEFAULT '[]',
  reply_context_json TEXT NOT NULL DEFAULT 'null',
  received_at TEXT NOT NULL,
  unread INTEGER NOT NULL DEFAULT 0,
  has_attachments INTEGER NOT NULL DEFAULT 0,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
);
CREATE UNIQUE INDEX IF NOT EXISTS uq_provider_email_items_message
  ON provider_email_items(provider_account_id, provider_message_id);
CREATE INDEX IF NOT EXISTS idx_provider_email_items_folder_received
  ON provider_email_items(provider_account_id, folder, received_at DESC, updated_at DESC);
CREATE TABLE IF NOT EXISTS provider_calendar_events (
  id TEXT PRIMARY KEY,
  provider_account_id TEXT NOT NULL,
  provider_kind TEXT NOT NULL,
  provider_event_id TEXT NOT NULL,
  title TEXT NOT NULL DEFAULT '',
  starts_at TEXT NOT NULL,
  ends_at TEXT NOT NULL,
  timezone TEXT NOT NULL DEFAULT '',
  location_summary TEXT NOT NULL DEFAULT '',
  attendee_count INTEGER NOT NULL DEFAULT 0,
  attendees_summary TEXT NOT NULL DEFAULT '',
  notes_preview TEXT NOT NULL DEFAULT '',
  reminder_minutes INTEGER NULL,
  busy_state TEXT NOT NULL DEFAULT 'busy',
  is_all_day INTEGER NOT NULL DEFAULT 0,
  week_start TEXT NOT NULL,
  edit_context_json TEXT NOT NULL DEFAULT 'null',
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
);
CREATE UNIQUE INDEX IF NOT EXISTS uq_provider_calendar_events_instance
  ON provider_calendar_events(provider_account_id, provider_event_id, starts_at);
CREATE INDEX IF NOT EXISTS idx_provider_calendar_events_week
  ON provider_calendar_events(provider_account_id, week_start, starts_at ASC, updated_at DESC);
CREATE TABLE IF NOT EXISTS provider_sync_state (
  id TEXT PRIMARY KEY,
  provider_account_id TEXT NOT NULL,
  scope_kind TEXT NOT NULL,
  scope_value TEXT NOT NULL,
  next_cursor TEXT NULL,
  synced_at INTEGER NULL,
  stale_after INTEGER NULL,
  last_error_code TEXT NULL,
  last_error_message TEXT NULL,
  last_error_at INTEGER NULL,
  updated_at INTEGER NOT NULL
);
CREATE UNIQUE INDEX IF NOT EXISTS uq_provider_sync_state_scope
  ON provider_sync_state(provider_account_id, scope_kind, scope_value);
CREATE INDEX IF NOT EXISTS idx_provider_sync_state_updated
  ON provider_sync_state(provider_account_id, updated_at DESC);
)sql";

// The unique index spans account, source and target, so one email may be linked to a task and to a
// note as two rows, while repeating the same link is refused. target_workspace_id,
// target_visibility and origin are outside the key: the same pair can't be stored a second time
// with another visibility or workspace, and such a change has to update the existing row. The
// second index starts with the same three source columns and adds created_at, so the links of one
// source item can be counted or read newest first without sorting.
const std::string_view kProviderEntityLinks = R"sql(
CREATE TABLE IF NOT EXISTS provider_entity_links (
  id TEXT PRIMARY KEY,
  provider_account_id TEXT NOT NULL,
  provider_kind TEXT NOT NULL,
  source_kind TEXT NOT NULL,
  source_item_id TEXT NOT NULL,
  target_kind TEXT NOT NULL,
  target_id TEXT NOT NULL,
  target_workspace_id TEXT NOT NULL,
  target_visibility TEXT NOT NULL,
  origin TEXT NOT NULL,
  created_at INTEGER NOT NULL
);
CREATE UNIQUE INDEX IF NOT EXISTS uq_provider_entity_links_source_target
  ON provider_entity_links(provider_account_id, source_kind, source_item_id, target_kind, target_id);
CREATE INDEX IF NOT EXISTS idx_provider_entity_links_source_counts
  ON provider_entity_links(provider_account_id, source_kind, source_item_id, created_at DESC);
)sql";

// Workflow steps are unique within a session both by step_key and by order_index. Swapping steps 1
// and 2 therefore can't be done with two plain updates, since setting the first to 2 collides with
// the row still holding 2; move one to an unused number first. Match evaluations include version
// in their unique key, so a repeated evaluation of the same candidate and posting is stored beside
// the earlier one under a new version. A criterion score may be NULL while its weight may not, so
// readers must handle unscored criteria. resume_file_id stands last in candidate_records because
// existing files get it appended.
const std::string_view kHiringTables = R"sql(
CREATE TABLE IF NOT EXISTS hiring_sessions (
  id TEXT PRIMARY KEY,
  workspace_id TEXT NOT NULL,
  created_by_user_id TEXT NOT NULL,
  title TEXT NOT NULL,
  status TEXT NOT NULL,
  current_step_key TEXT NOT NULL,
  source_tool_key TEXT NOT NULL,
  archived_at INTEGER NULL,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  version INTEGER NOT NULL DEFAULT 0,
  server_version INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX IF NOT EXISTS idx_hiring_sessions_workspace_updated
  ON hiring_sessions(workspace_id, updated_at DESC, id);
CREATE TABLE IF NOT EXISTS hiring_workflow_steps (
  id TEXT PRIMARY KEY,
  session_id TEXT NOT NULL,
  workspace_id TEXT NOT NULL,
  created_by_user_id TEXT NOT NULL,
  step_key TEXT NOT NULL,
  order_index INTEGER NOT NULL,
  status TEXT NOT NULL,
  notes_md TEXT NULL,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  version INTEGER NOT NULL DEFAULT 0,
  server_version INTEGER NOT NULL DEFAULT 0
);
CREATE UNIQUE INDEX IF NOT EXISTS idx_hiring_workflow_steps_session_step
  ON hiring_workflow_steps(session_id, step_key);
CREATE UNIQUE INDEX IF NOT EXISTS idx_hiring_workflow_steps_session_order
  ON hiring_workflow_steps(session_id, order_index);
CREATE INDEX IF NOT EXISTS idx_hiring_workflow_steps_workspace_updated
  ON hiring_workflow_steps(workspace_id, updated_at DESC, id);
CREATE TABLE IF NOT EXISTS job_postings (
  id TEXT PRIMARY KEY,
  session_id TEXT NOT NULL,
  workspace_id TEXT NOT NULL,
  created_by_user_id TEXT NOT NULL,
  role_title TEXT NOT NULL,
  summary_md TEXT NULL,
  structured_fields_json TEXT NOT NULL DEFAULT 'null',
  free_text_md TEXT NULL,
  example_announcements_json TEXT NOT NULL DEFAULT 'null',
  draft_body_md TEXT NULL,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  version INTEGER NOT NULL DEFAULT 0,
  server_version INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX IF NOT EXISTS idx_job_postings_workspace_updated
  ON job_postings(workspace_id, updated_at DESC, id);
CREATE INDEX IF NOT EXISTS idx_job_postings_workspace_session
  ON job_postings(workspace_id, session_id);
CREATE TABLE IF NOT EXISTS candidate_records (
  id TEXT PRIMARY KEY,
  session_id TEXT NOT NULL,
  workspace_id TEXT NOT NULL,
  created_by_user_id TEXT NOT NULL,
  display_name TEXT NOT NULL,
  contact_json TEXT NOT NULL DEFAULT 'null',
  resume_text_md TEXT NULL,
  source_kind TEXT NOT NULL DEFAULT 'manual',
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  version INTEGER NOT NULL DEFAULT 0,
  server_version INTEGER NOT NULL DEFAULT 0,
  resume_file_id TEXT NULL
);
CREATE INDEX IF NOT EXISTS idx_candidate_records_workspace_updated
  ON candidate_records(workspace_id, updated_at DESC, id);
CREATE INDEX IF NOT EXISTS idx_candidate_records_workspace_session
  ON candidate_records(workspace_id, session_id);
CREATE TABLE IF NOT EXISTS match_evaluations (
  id TEXT PRIMARY KEY,
  candidate_id TEXT NOT NULL,
  job_posting_id TEXT NOT NULL,
  workspace_id TEXT NOT NULL,
  created_by_user_id TEXT NOT NULL,
  version INTEGER NOT NULL DEFAULT 0,
  overall_score REAL NOT NULL,
  rubric_version TEXT NOT NULL,
  generated_at INTEGER NOT NULL,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  server_version INTEGER NOT NULL DEFAULT 0
);
CREATE UNIQUE INDEX IF NOT EXISTS idx_match_evaluations_candidate_job_version
  ON match_evaluations(candidate_id, job_posting_id, version);
CREATE INDEX IF NOT EXISTS idx_match_evaluations_workspace_updated
  ON match_evaluations(workspace_id, updated_at DESC, id);
CREATE INDEX IF NOT EXISTS idx_match_evaluations_workspace_candidate
  ON match_evaluations(workspace_id, candidate_id);
CREATE INDEX IF NOT EXISTS idx_match_evaluations_workspace_posting
  ON match_evaluations(workspace_id, job_posting_id);
CREATE TABLE IF NOT EXISTS match_criterion_scores (
  id TEXT PRIMARY KEY,
  evaluation_id TEXT NOT NULL,
  workspace_id TEXT NOT NULL,
  created_by_user_id TEXT NOT NULL,
  criterion_key TEXT NOT NULL,
  score REAL NULL,
  weight REAL NOT NULL,
  explanation_md TEXT NULL,
  evidence_refs_json TEXT NOT NULL DEFAULT 'null',
  confidence REAL NULL,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  server_version INTEGER NOT NULL DEFAULT 0
);
CREATE UNIQUE INDEX IF NOT EXISTS idx_match_criterion_scores_evaluation_criterion
  ON match_criterion_scores(evaluation_id, criterion_key);
CREATE INDEX IF NOT EXISTS idx_match_criterion_scores_workspace_evaluation
  ON match_criterion_scores(workspace_id, evaluation_id, created_at, id);
CREATE TABLE IF NOT EXISTS clarification_questions (
  id TEXT PRIMARY KEY,
  evaluation_id TEXT NOT NULL,
  workspace_id TEXT NOT NULL,
  created_by_user_id TEXT NOT NULL,
  question_md TEXT NOT NULL,
  criterion_key TEXT NULL,
  suggested_follow_up TEXT NULL,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  server_version INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX IF NOT EXISTS idx_clarification_questions_workspace_evaluation
  ON clarification_questions(workspace_id, evaluation_id, created_at, id);
CREATE TABLE IF NOT EXISTS clarification_answers (
  id TEXT PRIMARY KEY,
  question_id TEXT NOT NULL,
  workspace_id TEXT NOT NULL,
  created_by_user_id TEXT NOT NULL,
  answered_by_user_id TEXT NOT NULL,
  answer_md TEXT NOT NULL,
  answered_at INTEGER NOT NULL,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  version INTEGER NOT NULL DEFAULT 0,
  server_version INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX IF NOT EXISTS idx_clarification_answers_workspace_question
  ON clarification_answers(workspace_id, question_id, answered_at, id);
)sql";

// submission_token is unique over the whole table and not per workspace, so a token alone
// identifies one form template. A submission repeats the job posting and workspace ids next to its
// template id, so it can be filtered by them without a join, and nothing in the database checks
// that the copies agree. candidate_record_id is nullable: a submission can be stored before or
// without a candidate. submission_limit_per_day is just a number here, with no constraint
// enforcing it; the index on template and submission time lets one template's recent submissions
// be found or counted quickly.
const std::string_view kIntakeTables = R"sql(
CREATE TABLE IF NOT EXISTS intake_form_templates (
  id TEXT PRIMARY KEY,
  job_posting_id TEXT NOT NULL,
  workspace_id TEXT NOT NULL,
  created_by_user_id TEXT NOT NULL,
  fields_json TEXT NOT NULL DEFAULT 'null',
  submission_limit_per_day INTEGER NOT NULL DEFAULT 25,
  active INTEGER NOT NULL DEFAULT 1,
  submission_token TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  version INTEGER NOT NULL DEFAULT 0,
  server_version INTEGER NOT NULL DEFAULT 0
);
CREATE UNIQUE INDEX IF NOT EXISTS idx_intake_form_templates_submission_token
  ON intake_form_templates(submission_token);
CREATE INDEX IF NOT EXISTS idx_intake_form_templates_workspace_updated
  ON intake_form_templates(workspace_id, updated_at DESC, id);
CREATE INDEX IF NOT EXISTS idx_intake_form_templates_workspace_posting
  ON intake_form_templates(workspace_id, job_posting_id);
CREATE TABLE IF NOT EXISTS intake_submissions (
  id TEXT PRIMARY KEY,
  template_id TEXT NOT NULL,
  job_posting_id TEXT NOT NULL,
  workspace_id TEXT NOT NULL,
  created_by_user_id TEXT NOT NULL,
  raw_payload_json TEXT NOT NULL DEFAULT 'null',
  status TEXT NOT NULL DEFAULT 'new',
  candidate_record_id TEXT NULL,
  submitted_at INTEGER NOT NULL,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  version INTEGER NOT NULL DEFAULT 0,
  server_version INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX IF NOT EXISTS idx_intake_submissions_workspace_updated
  ON intake_submissions(workspace_id, updated_at DESC, id);
CREATE INDEX IF NOT EXISTS idx_intake_submissions_template_submitted
  ON intake_submissions(template_id, submitted_at DESC, id);
)sql";

// A separate group because an existing candidate_records gets resume_file_id only from
// kCandidateResumeColumn. Inside kHiringTables this statement would fail on such a file with an
// unknown column, and the whole schema step would roll back. The index isn't unique, so several
// candidates may name the same file, and those with NULL don't conflict.
const std::string_view kCandidateResumeIndex = R"sql(
CREATE INDEX IF NOT EXISTS idx_candidate_records_resume_file ON candidate_records(resume_file_id);
)sql";

// The amounts are INTEGER columns, so adding them up brings no floating-point rounding. No
// constraint ties total_minor to subtotal_minor plus tax_minor, and direction and status accept
// any text, so those rules rest with the code that writes. The last eight columns stand in the
// order of kInvoiceApprovalColumns, which appends them to existing files. The active index covers
// rows with deleted_at NULL only; a query must state deleted_at IS NULL itself, or SQLite can't
// use it. Currency comes before due_date in that index, which suits reading one currency at a
// time, as totals in different currencies can't be added.
const std::string_view kWorkspaceInvoices = R"sql(
CREATE TABLE IF NOT EXISTS workspace_invoices (
  id TEXT PRIMARY KEY,
  workspace_id TEXT NOT NULL,
  created_by_user_id TEXT NOT NULL,
  updated_by_user_id TEXT NULL,
  direction TEXT NOT NULL,
  status TEXT NOT NULL,
  vendor_name TEXT NULL,
  customer_name TEXT NULL,
  invoice_number TEXT NULL,
  invoice_date TEXT NULL,
  due_date TEXT NULL,
  currency TEXT NOT NULL,
  subtotal_minor INTEGER NOT NULL DEFAULT 0,
  tax_minor INTEGER NOT NULL DEFAULT 0,
  total_minor INTEGER NOT NULL DEFAULT 0,
  category TEXT NULL,
  notes TEXT NULL,
  line_items_json TEXT NOT NULL DEFAULT 'null',
  paid_at INTEGER NULL,
  deleted_at INTEGER NULL,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  version INTEGER NOT NULL DEFAULT 0,
  server_version INTEGER NOT NULL DEFAULT 0,
  outgoing_approval_status TEXT NULL,
  submitted_for_approval_at INTEGER NULL,
  approved_by_user_id TEXT NULL,
  approved_at INTEGER NULL,
  rejected_by_user_id TEXT NULL,
  rejected_at INTEGER NULL,
  rejection_reason TEXT NULL,
  outgoing_template_json TEXT NULL
);
CREATE INDEX IF NOT EXISTS idx_workspace_invoices_workspace_updated
  ON workspace_invoices(workspace_id, updated_at DESC, id);
CREATE INDEX IF NOT EXISTS idx_workspace_invoices_workspace_active
  ON workspace_invoices(workspace_id, status, currency, due_date, updated_at DESC)
  WHERE deleted_at IS NULL;
)sql";

// Carries the same invoice fields as workspace_invoices but belongs to one user: user_id is
// required and leads both indexes, so lookups should give the user as well as the workspace. There
// are no version, server_version or approval columns, so code written for workspace invoices can't
// be pointed at this table unchanged. The two definitions are separate texts; a field meant for
// both kinds of invoice has to be added in both places, each with its own column addition for
// existing files. Deletion is again a timestamp, and deleted rows drop out of the active index.
const std::string_view kLocalPrivateInvoices = R"sql(
CREATE TABLE IF NOT EXISTS local_private_invoices (
  id TEXT PRIMARY KEY,
  user_id TEXT NOT NULL,
  workspace_id TEXT NOT NULL,
  direction TEXT NOT NULL,
  status TEXT NOT NULL,
  vendor_name TEXT NULL,
  customer_name TEXT NULL,
  invoice_number TEXT NULL,
  invoice_date TEXT NULL,
  due_date TEXT NULL,
  currency TEXT NOT NULL,
  subtotal_minor INTEGER NOT NULL DEFAULT 0,
  tax_minor INTEGER NOT NULL DEFAULT 0,
  total_minor INTEGER NOT NULL DEFAULT 0,
  category TEXT NULL,
  notes TEXT NULL,
  line_items_json TEXT NOT NULL DEFAULT 'null',
  paid_at INTEGER NULL,
  deleted_at INTEGER NULL,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_local_private_invoices_user_workspace_updated
  ON local_private_invoices(user_id, workspace_id, updated_at DESC, id);
CREATE INDEX IF NOT EXISTS idx_local_private_invoices_user_workspace_active
  ON local_private_invoices(user_id, workspace_id, status, currency, due_date, updated_at DESC)
  WHERE deleted_at IS NULL;
)sql";

// Invoices that never entered approval have NULL in outgoing_approval_status and take no space in
// this index. A query comparing the column with a value, such as = 'pending', already implies that
// it isn't NULL, so SQLite can use the index without an extra condition; a search for the NULL
// rows can't use it. The column is added to existing files by kInvoiceApprovalColumns, which must
// run before this statement.
const std::string_view kInvoiceApprovalIndex = R"sql(
CREATE INDEX IF NOT EXISTS idx_workspace_invoices_workspace_outgoing_approval
  ON workspace_invoices(workspace_id, outgoing_approval_status, updated_at DESC, id)
  WHERE outgoing_approval_status IS NOT NULL;
)sql";

// public_id is unique within a workspace, not across them, so a lookup needs the workspace id too.
// That index has no deleted_at condition, so a deleted link keeps its public_id reserved. A slot
// can hold fixed times (starts_at, ends_at) or a weekday with local times; the columns for both
// are nullable and the table doesn't check that they fit recurrence_kind. The snapshot columns of
// bookings and answers are copies: renaming a question or link later leaves existing bookings as
// they were. question_id may be NULL, and the answer can still be shown from its snapshot.
const std::string_view kBookingTables = R"sql(
CREATE TABLE IF NOT EXISTS workspace_booking_settings (
  workspace_id TEXT PRIMARY KEY,
  display_name TEXT NOT NULL,
  cancellation_mode TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  server_version INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS workspace_booking_questions (
  id TEXT PRIMARY KEY,
  workspace_id TEXT NOT NULL,
  label TEXT NOT NULL,
  description TEXT NULL,
  question_type TEXT NOT NULL,
  required INTEGER NOT NULL DEFAULT 0,
  active INTEGER NOT NULL DEFAULT 1,
  order_index INTEGER NOT NULL DEFAULT 0,
  created_by_user_id TEXT NOT NULL,
  updated_by_user_id TEXT NULL,
  deleted_at INTEGER NULL,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  server_version INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX IF NOT EXISTS idx_workspace_booking_questions_workspace_order
  ON workspace_booking_questions(workspace_id, deleted_at, order_index, id);
CREATE TABLE IF NOT EXISTS workspace_booking_links (
  id TEXT PRIMARY KEY,
  workspace_id TEXT NOT NULL,
  public_id TEXT NOT NULL,
  title TEXT NOT NULL,
  description TEXT NULL,
  duration_minutes INTEGER NOT NULL,
  status TEXT NOT NULL,
  timezone TEXT NOT NULL,
  created_by_user_id TEXT NOT NULL,
  published_at INTEGER NULL,
  disabled_at INTEGER NULL,
  deleted_at INTEGER NULL,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  server_version INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX IF NOT EXISTS idx_workspace_booking_links_workspace_updated
  ON workspace_booking_links(workspace_id, deleted_at, updated_at DESC, id);
CREATE UNIQUE INDEX IF NOT EXISTS idx_workspace_booking_links_workspace_public_id
  ON workspace_booking_links(workspace_id, public_id);
CREATE TABLE IF NOT EXISTS workspace_booking_availability_slots (
  id TEXT PRIMARY KEY,
  workspace_id TEXT NOT NULL,
  booking_link_id TEXT NOT NULL,
  created_by_user_id TEXT NOT NULL,
  status TEXT NOT NULL,
  recurrence_kind TEXT NOT NULL,
  timezone TEXT NOT NULL,
  starts_at INTEGER NULL,
  ends_at INTEGER NULL,
  weekday INTEGER NULL,
  local_start_time TEXT NULL,
  local_end_time TEXT NULL,
  recurrence_starts_on TEXT NULL,
  recurrence_ends_on TEXT NULL,
  deleted_at INTEGER NULL,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  server_version INTEGER NOT NULL DEFAULT 0,
  show_in_shared_calendar INTEGER NOT NULL DEFAULT 1
);
CREATE INDEX IF NOT EXISTS idx_workspace_booking_slots_workspace_link
  ON workspace_booking_availability_slots(workspace_id, booking_link_id, deleted_at, updated_at DESC, id);
CREATE INDEX IF NOT EXISTS idx_workspace_booking_slots_workspace_time
  ON workspace_booking_availability_slots(workspace_id, recurrence_kind, starts_at, recurrence_starts_on, deleted_at);
CREATE TABLE IF NOT EXISTS workspace_confirmed_bookings (
  id TEXT PRIMARY KEY,
  workspace_id TEXT NOT NULL,
  booking_link_id TEXT NOT NULL,
  availability_slot_id TEXT NOT NULL,
  public_id TEXT NOT NULL,
  status TEXT NOT NULL,
  starts_at INTEGER NOT NULL,
  ends_at INTEGER NOT NULL,
  timezone TEXT NOT NULL,
  customer_name TEXT NOT NULL,
  customer_email TEXT NOT NULL,
  customer_phone TEXT NOT NULL,
  customer_company TEXT NOT NULL,
  customer_email_normalized TEXT NOT NULL,
  booking_link_title_snapshot TEXT NOT NULL,
  booking_link_duration_minutes_snapshot INTEGER NOT NULL,
  slot_created_by_user_id TEXT NULL,
  link_created_by_user_id TEXT NOT NULL,
  cancelled_at INTEGER NULL,
  deleted_at INTEGER NULL,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  server_version INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX IF NOT EXISTS idx_workspace_confirmed_bookings_workspace_start
  ON workspace_confirmed_bookings(workspace_id, deleted_at, starts_at, id);
CREATE UNIQUE INDEX IF NOT EXISTS idx_workspace_confirmed_bookings_workspace_public_id
  ON workspace_confirmed_bookings(workspace_id, public_id);
CREATE TABLE IF NOT EXISTS workspace_booking_answers (
  id TEXT PRIMARY KEY,
  workspace_id TEXT NOT NULL,
  booking_id TEXT NOT NULL,
  question_id TEXT NULL,
  question_label_snapshot TEXT NOT NULL,
  question_type_snapshot TEXT NOT NULL,
  required_snapshot INTEGER NOT NULL DEFAULT 0,
  answer_text TEXT NOT NULL,
  order_index_snapshot INTEGER NOT NULL DEFAULT 0,
  created_at INTEGER NOT NULL,
  server_version INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX IF NOT EXISTS idx_workspace_booking_answers_workspace_booking
  ON workspace_booking_answers(workspace_id, booking_id, order_index_snapshot, id);
)sql";

// Split from kProviderTables because token_authority reaches existing account tables through
// kBookingBrokerColumns, which runs much later. With updated_at descending as the second column,
// the accounts of one authority can be read newest first straight from the index. Unlike the
// unique index on kind and account id, this one restricts nothing.
const std::string_view kProviderTokenAuthorityIndex = R"sql(
CREATE INDEX IF NOT EXISTS idx_connected_provider_accounts_token_authority
  ON connected_provider_accounts(token_authority, updated_at DESC);
)sql";

// Messages are stored whole as JSON, with the creation, update and deletion times repeated in
// columns because SQLite can filter and sort on those without parsing the JSON. Whoever writes
// message_json has to set the columns to match. user_scope_key leads both primary keys, so two
// users sharing one database file have separate copies of the same message and separate read
// states; a query that omits it mixes them. A message fetched again has the same key, so the write
// must replace or update the row, as a plain INSERT would fail. Deleted messages may remain as
// rows with deleted_at_ms set.
const std::string_view kWorkspaceChatCache = R"sql(
CREATE TABLE IF NOT EXISTS workspace_chat_messages_cache (
  user_scope_key TEXT NOT NULL,
  workspace_id TEXT NOT NULL,
  message_id TEXT NOT NULL,
  created_at_ms INTEGER NOT NULL,
  updated_at_ms INTEGER NOT NULL,
  deleted_at_ms INTEGER NULL,
  message_json TEXT NOT NULL,
  cached_at_ms INTEGER NOT NULL,
  PRIMARY KEY (user_scope_key, workspace_id, message_id)
);
CREATE INDEX IF NOT EXISTS idx_workspace_chat_messages_cache_scope_created
  ON workspace_chat_messages_cache(user_scope_key, workspace_id, created_at_ms);
CREATE INDEX IF NOT EXISTS idx_workspace_chat_messages_cache_scope_updated
  ON workspace_chat_messages_cache(user_scope_key, workspace_id, updated_at_ms);
CREATE TABLE IF NOT EXISTS workspace_chat_read_state_cache (
  user_scope_key TEXT NOT NULL,
  workspace_id TEXT NOT NULL,
  read_state_json TEXT NOT NULL,
  last_read_at_ms INTEGER NULL,
  cached_at_ms INTEGER NOT NULL,
  PRIMARY KEY (user_scope_key, workspace_id)
);
)sql";

// Finds workspaces by bootstrap state without reading all of sync_state. It can't be part of
// kDeviceSessionOutbox, where the table is created, because an existing table has no
// bootstrap_status until kSyncBootstrapColumns has run.
const std::string_view kSyncBootstrapIndex = R"sql(
CREATE INDEX IF NOT EXISTS idx_sync_state_bootstrap_status ON sync_state(bootstrap_status);
)sql";

// The CHECK constraints let a recovery item exist only in one of its
// consistent states. Comparisons on nullable columns use IS, so that a NULL
// never turns a branch into "unknown", which a CHECK would let pass.
const std::string_view kSyncRecovery = R"sql(
CREATE TABLE IF NOT EXISTS sync_recovery_items (
  recovery_id TEXT PRIMARY KEY,
  workspace_id TEXT NOT NULL,
  source_mutation_id TEXT NULL,
  entity_type TEXT NULL,
  operation TEXT NULL,
  entity_id TEXT NULL,
  base_version INTEGER NULL,
  client_ts INTEGER NULL,
  source_created_at INTEGER NULL,
  source_updated_at INTEGER NULL,
  source_status_code TEXT NOT NULL
    CHECK (source_status_code IN ('pending', 'sent', 'acked', 'duplicate', 'conflict', 'rejected', 'unknown', 'corrupt')),
  source_status_storage_class TEXT NOT NULL
    CHECK (source_status_storage_class IN ('null', 'integer', 'real', 'text', 'blob')),
  payload_json TEXT NULL,
  source_last_error TEXT NULL,
  source_status_raw BLOB NULL,
  source_record_raw_json TEXT NULL,
  classification TEXT NOT NULL
    CHECK (classification IN ('legacy_note_pin', 'legacy_task_focus', 'terminal_outbox_mutation', 'corrupt_outbox_row')),
  classification_version INTEGER NOT NULL,
  safe_reason_code TEXT NOT NULL
    CHECK (safe_reason_code IN ('legacy_note_pin', 'legacy_task_focus', 'conflict', 'rejected', 'unknown_status',
                                'local_storage_integrity')),
  requires_user_review INTEGER NOT NULL CHECK (requires_user_review IN (0, 1)),
  lifecycle_state TEXT NOT NULL
    CHECK (lifecycle_state IN ('open', 'resolving', 'resolved', 'discarded', 'auto_retired')),
  detected_at INTEGER NOT NULL,
  resolved_at INTEGER NULL,
  discarded_at INTEGER NULL,
  content_state TEXT NOT NULL CHECK (content_state IN ('retained', 'erased')),
  content_erased_at INTEGER NULL,
  content_erasure_reason TEXT NULL
    CHECK (content_erasure_reason IS NULL OR content_erasure_reason IN ('resolved', 'discarded', 'auto_retired')),
  resolution_mutation_id TEXT NULL,
  resolution_outcome TEXT NULL
    CHECK (resolution_outcome IS NULL OR resolution_outcome IN ('applied', 'duplicate')),
  local_entity_snapshot_json TEXT NULL,
  entity_snapshot_state TEXT NULL
    CHECK (entity_snapshot_state IS NULL
           OR entity_snapshot_state IN ('captured', 'entity_absent', 'unsupported_entity', 'not_required')),
  entity_snapshot_schema_version INTEGER NULL,
  entity_snapshot_captured_at INTEGER NULL,
  CHECK (classification = 'corrupt_outbox_row' OR source_mutation_id IS NOT NULL),
  CHECK (source_mutation_id IS NULL OR resolution_mutation_id IS NULL
         OR source_mutation_id <> resolution_mutation_id),
  CHECK (
    (entity_snapshot_state IS NULL AND local_entity_snapshot_json IS NULL
     AND entity_snapshot_schema_version IS NULL AND entity_snapshot_captured_at IS NULL)
    OR (entity_snapshot_state IS 'captured'
        AND entity_snapshot_schema_version IS NOT NULL AND entity_snapshot_captured_at IS NOT NULL
        AND ((content_state = 'retained' AND local_entity_snapshot_json IS NOT NULL)
             OR (content_state = 'erased' AND local_entity_snapshot_json IS NULL)))
    OR ((entity_snapshot_state IS 'entity_absent' OR entity_snapshot_state IS 'unsupported_entity')
        AND local_entity_snapshot_json IS NULL
        AND entity_snapshot_schema_version IS NOT NULL AND entity_snapshot_captured_at IS NOT NULL)
    OR (entity_snapshot_state IS 'not_required' AND local_entity_snapshot_json IS NULL
        AND entity_snapshot_schema_version IS NULL AND entity_snapshot_captured_at IS NOT NULL)
  ),
  CHECK (
    (lifecycle_state = 'open' AND content_state = 'retained'
     AND resolution_mutation_id IS NULL AND resolution_outcome IS NULL AND resolved_at IS NULL
     AND discarded_at IS NULL AND content_erased_at IS NULL AND content_erasure_reason IS NULL)
    OR (lifecycle_state = 'resolving' AND content_state = 'retained'
        AND resolution_mutation_id IS NOT NULL AND resolution_outcome IS NULL AND resolved_at IS NULL
        AND discarded_at IS NULL AND content_erased_at IS NULL AND content_erasure_reason IS NULL)
    OR (lifecycle_state = 'resolved' AND content_state = 'erased'
        AND resolution_mutation_id IS NOT NULL
        AND (resolution_outcome IS 'applied' OR resolution_outcome IS 'duplicate')
        AND resolved_at IS NOT NULL AND discarded_at IS NULL
        AND content_erased_at IS NOT NULL AND content_erasure_reason IS 'resolved')
    OR (lifecycle_state = 'discarded' AND content_state = 'erased'
        AND resolution_mutation_id IS NULL AND resolution_outcome IS NULL AND resolved_at IS NULL
        AND discarded_at IS NOT NULL
        AND content_erased_at IS NOT NULL AND content_erasure_reason IS 'discarded')
    OR (lifecycle_state = 'auto_retired' AND content_state = 'erased'
        AND resolution_mutation_id IS NULL AND resolution_outcome IS NULL AND resolved_at IS NULL
        AND discarded_at IS NULL
        AND content_erased_at IS NOT NULL AND content_erasure_reason IS 'auto_retired'
        AND requires_user_review = 0 AND entity_snapshot_state IS 'not_required')
  ),
  CHECK (lifecycle_state IN ('open', 'resolving')
         OR (payload_json IS NULL AND source_last_error IS NULL AND source_status_raw IS NULL
             AND source_record_raw_json IS NULL AND local_entity_snapshot_json IS NULL)),
  CHECK (classification <> 'corrupt_outbox_row' OR lifecycle_state NOT IN ('open', 'resolving')
         OR source_record_raw_json IS NOT NULL)
);
CREATE UNIQUE INDEX IF NOT EXISTS idx_sync_recovery_source_mutation
  ON sync_recovery_items(workspace_id, source_mutation_id)
  WHERE source_mutation_id IS NOT NULL;
CREATE INDEX IF NOT EXISTS idx_sync_recovery_workspace_lifecycle_created
  ON sync_recovery_items(workspace_id, lifecycle_state, source_created_at DESC, source_mutation_id);
CREATE INDEX IF NOT EXISTS idx_sync_recovery_workspace_content_lifecycle
  ON sync_recovery_items(workspace_id, content_state, lifecycle_state);
CREATE UNIQUE INDEX IF NOT EXISTS idx_sync_recovery_resolution_mutation
  ON sync_recovery_items(workspace_id, resolution_mutation_id)
  WHERE resolution_mutation_id IS NOT NULL;
CREATE INDEX IF NOT EXISTS idx_sync_recovery_snapshot_pending
  ON sync_recovery_items(workspace_id, detected_at, recovery_id)
  WHERE entity_snapshot_state IS NULL;
CREATE TABLE IF NOT EXISTS sync_recovery_resolution_attempts (
  attempt_id TEXT PRIMARY KEY,
  workspace_id TEXT NOT NULL,
  recovery_id TEXT NOT NULL,
  mutation_id TEXT NOT NULL,
  started_at INTEGER NOT NULL,
  completed_at INTEGER NULL,
  late_ack_at INTEGER NULL,
  attempt_state TEXT NOT NULL
    CHECK (attempt_state IN ('active', 'applied', 'duplicate', 'rejected', 'conflict', 'invalid',
                             'template_version_conflict', 'invoice_transition_rejected',
                             'deterministic_terminal', 'orphaned')),
  safe_reason_code TEXT NULL
    CHECK (safe_reason_code IS NULL
           OR safe_reason_code IN ('conflict', 'rejected', 'invalid', 'template_version_conflict',
                                   'invoice_transition_rejected', 'deterministic_terminal', 'orphaned')),
  late_ack_outcome TEXT NULL
    CHECK (late_ack_outcome IS NULL OR late_ack_outcome IN ('applied', 'duplicate')),
  FOREIGN KEY (recovery_id) REFERENCES sync_recovery_items(recovery_id),
  UNIQUE (workspace_id, mutation_id),
  CHECK ((attempt_state = 'active' AND completed_at IS NULL AND safe_reason_code IS NULL)
         OR (attempt_state <> 'active' AND completed_at IS NOT NULL)),
  CHECK ((late_ack_at IS NULL AND late_ack_outcome IS NULL)
         OR (late_ack_at IS NOT NULL AND late_ack_outcome IS NOT NULL))
);
CREATE UNIQUE INDEX IF NOT EXISTS idx_sync_recovery_one_active_attempt
  ON sync_recovery_resolution_attempts(workspace_id, recovery_id)
  WHERE attempt_state = 'active';
CREATE TABLE IF NOT EXISTS sync_recovery_progress (
  workspace_id TEXT PRIMARY KEY,
  classifier_version INTEGER NOT NULL,
  completed_sweep_at INTEGER NULL,
  updated_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_outbox_terminal_recovery_scan
  ON outbox(workspace_id, created_at, mutation_id)
  WHERE status IS NULL OR status NOT IN ('pending', 'sent', 'acked', 'duplicate');
)sql";

// The snapshot table holds what was last observed beside what was last applied; the applied
// columns are NULL until a first snapshot has been applied, and differing generations show that
// work is outstanding. A retirement has one row per account and workspace, with retirement_cycle
// outside the key, so a second cycle must reuse that row. External actions do have the cycle in
// their key: cycles 1 and 2 for the same store and locator are two rows. The CHECK lists fix the
// allowed states, and a state added here won't reach files that already have the table, where
// writing it would still be refused.
const std::string_view kWorkspaceAccess = R"sql(
CREATE TABLE IF NOT EXISTS workspace_server_catalog (
  account_user_id TEXT NOT NULL,
  workspace_id TEXT NOT NULL,
  last_name TEXT NULL,
  last_shortcut TEXT NULL,
  last_role TEXT NULL,
  access_state TEXT NOT NULL
    CHECK (access_state IN ('unknown', 'accessible', 'retiring', 'retired', 'rejoining')),
  first_seen_at INTEGER NOT NULL,
  last_seen_accessible_at INTEGER NULL,
  transition_generation INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (account_user_id, workspace_id)
);
CREATE INDEX IF NOT EXISTS idx_workspace_server_catalog_account_state_workspace
  ON workspace_server_catalog(account_user_id, access_state, workspace_id);
CREATE TABLE IF NOT EXISTS workspace_access_snapshot_state (
  account_user_id TEXT PRIMARY KEY,
  observed_signature TEXT NOT NULL,
  observed_snapshot_json TEXT NOT NULL,
  observed_generation INTEGER NOT NULL,
  observed_at INTEGER NOT NULL,
  applied_signature TEXT NULL,
  applied_generation INTEGER NULL,
  applied_at INTEGER NULL
);
CREATE TABLE IF NOT EXISTS workspace_access_retirements (
  account_user_id TEXT NOT NULL,
  workspace_id TEXT NOT NULL,
  retirement_cycle INTEGER NOT NULL,
  phase TEXT NOT NULL
    CHECK (phase IN ('discovered', 'external_cleanup_pending', 'retired', 'rejoin_bootstrap_required', 'rejoined')),
  cause_observed_generation INTEGER NOT NULL,
  cause_observed_signature TEXT NOT NULL,
  workspace_name TEXT NULL,
  retired_at INTEGER NULL,
  sqlite_retired_at INTEGER NULL,
  cleanup_completed_at INTEGER NULL,
  rejoined_at INTEGER NULL,
  acknowledged_at INTEGER NULL,
  original_outbox_total INTEGER NULL,
  original_outbox_executable INTEGER NULL,
  original_recovery_total INTEGER NULL,
  store_counts_json TEXT NULL,
  attempt_count INTEGER NOT NULL DEFAULT 0,
  last_safe_error_code TEXT NULL,
  PRIMARY KEY (account_user_id, workspace_id)
);
CREATE INDEX IF NOT EXISTS idx_workspace_access_retirements_account_phase_workspace
  ON workspace_access_retirements(account_user_id, phase, workspace_id);
CREATE TABLE IF NOT EXISTS workspace_retirement_external_actions (
  account_user_id TEXT NOT NULL,
  workspace_id TEXT NOT NULL,
  retirement_cycle INTEGER NOT NULL,
  store_id TEXT NOT NULL,
  locator_token TEXT NOT NULL,
  state TEXT NOT NULL CHECK (state IN ('pending', 'complete')),
  attempt_count INTEGER NOT NULL DEFAULT 0,
  last_safe_error_code TEXT NULL,
  completed_at INTEGER NULL,
  PRIMARY KEY (account_user_id, workspace_id, retirement_cycle, store_id, locator_token)
);
CREATE INDEX IF NOT EXISTS idx_workspace_retirement_external_actions_pending
  ON workspace_retirement_external_actions(account_user_id, state, workspace_id, retirement_cycle, store_id,
                                           locator_token);
)sql";

// NOT NULL is spelled out on id because SQLite otherwise permits NULL in a TEXT primary key. Both
// revisions must be at least 1, so a draft saved with an unset 0 is refused rather than stored.
// The scope index isn't unique, so several drafts can exist for one account. It lists
// account_revision before updated_at: drafts of a single revision come back in time order, but a
// query across revisions has to sort. snapshot_json is required while pending_json may be NULL, so
// readers have to allow for its absence.
const std::string_view kEmailDrafts = R"sql(
CREATE TABLE IF NOT EXISTS communications_email_drafts (
  id TEXT PRIMARY KEY NOT NULL,
  owner_id TEXT NOT NULL,
  backend_origin TEXT NOT NULL,
  workspace_id TEXT NOT NULL,
  account_id TEXT NOT NULL,
  account_revision INTEGER NOT NULL CHECK (account_revision > 0),
  local_revision INTEGER NOT NULL CHECK (local_revision > 0),
  snapshot_json TEXT NOT NULL,
  pending_json TEXT,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS communications_email_drafts_scope
  ON communications_email_drafts(owner_id, backend_origin, workspace_id, account_id, account_revision, updated_at);
)sql";

// Runs after repair_task_rows has brought status to its fixed set of lower-case words. Comparison
// in the index is by exact text, so a stored 'Blocked' wouldn't be found by a search for
// 'blocked'; the repair and this index rely on the same spelling.
const std::string_view kTaskStatusIndex = R"sql(
CREATE INDEX IF NOT EXISTS idx_tasks_status ON tasks(user_id, status, is_done);
)sql";

// A template name is unique per workspace among templates neither deleted nor archived. An
// archived "Daily" doesn't stop a new "Daily" in the same workspace, but bringing the old one back
// while the new one is active fails on this index. Unlike section names, the comparison respects
// case, so "Daily" and "daily" can coexist. The two drops come first because an index still
// present under those names would go on enforcing its own rule. If the condition ever changes,
// choose another name again: IF NOT EXISTS would keep the existing index as it is.
const std::string_view kTemplateIndexes = R"sql(
DROP INDEX IF EXISTS idx_templates_user_name;
DROP INDEX IF EXISTS idx_templates_workspace_name_live;
CREATE UNIQUE INDEX IF NOT EXISTS idx_templates_workspace_name_active
  ON templates(workspace_id, name)
  WHERE deleted_at IS NULL AND archived_at IS NULL;
)sql";

// Tags have no unique index on name, so the database accepts two tags of the same name in a
// workspace; their id tells them apart. A planning cell is unique per user, row, bucket type and
// start date. The end date isn't part of that key, so a second cell with the same start but
// another end is refused, and changing a bucket's length means updating the row. Rows and
// milestones may share a display_order, and created_at follows it in their indexes as a
// tie-breaker. The percentages have no range check. The planning tables have no deleted_at column,
// so removing a planning entry means deleting its row.
const std::string_view kTagsPlanning = R"sql(
CREATE TABLE IF NOT EXISTS tags (
  id TEXT PRIMARY KEY,
  workspace_id TEXT NOT NULL DEFAULT '',
  name TEXT NOT NULL DEFAULT '',
  color TEXT NULL,
  server_version INTEGER NOT NULL DEFAULT 0,
  deleted_at INTEGER NULL,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_tags_workspace_updated ON tags(workspace_id, updated_at DESC);
CREATE TABLE IF NOT EXISTS planning_departments (
  id TEXT PRIMARY KEY,
  user_id TEXT NOT NULL,
  workspace_id TEXT NOT NULL,
  name TEXT NOT NULL,
  created_by_user_id TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_planning_departments_workspace ON planning_departments(user_id, workspace_id, name);
CREATE TABLE IF NOT EXISTS planning_resources (
  id TEXT PRIMARY KEY,
  user_id TEXT NOT NULL,
  workspace_id TEXT NOT NULL,
  resource_type TEXT NOT NULL,
  name TEXT NOT NULL,
  department_id TEXT NULL,
  capacity_pct INTEGER NOT NULL,
  created_by_user_id TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_planning_resources_workspace
  ON planning_resources(user_id, workspace_id, resource_type, name);
CREATE TABLE IF NOT EXISTS planning_rows (
  id TEXT PRIMARY KEY,
  user_id TEXT NOT NULL,
  workspace_id TEXT NOT NULL,
  kind TEXT NOT NULL,
  department_id TEXT NULL,
  resource_id TEXT NULL,
  display_order INTEGER NOT NULL DEFAULT 0,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_planning_rows_workspace
  ON planning_rows(user_id, workspace_id, display_order, created_at);
CREATE TABLE IF NOT EXISTS planning_cells (
  id TEXT PRIMARY KEY,
  user_id TEXT NOT NULL,
  workspace_id TEXT NOT NULL,
  planning_row_id TEXT NOT NULL,
  bucket_type TEXT NOT NULL,
  bucket_start_date TEXT NOT NULL,
  bucket_end_date TEXT NOT NULL,
  estimation_pct INTEGER NOT NULL DEFAULT 0,
  actual_allocation_pct INTEGER NOT NULL DEFAULT 0,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
);
CREATE UNIQUE INDEX IF NOT EXISTS idx_planning_cells_bucket
  ON planning_cells(user_id, planning_row_id, bucket_type, bucket_start_date);
CREATE INDEX IF NOT EXISTS idx_planning_cells_workspace
  ON planning_cells(user_id, workspace_id, bucket_type, bucket_start_date);
CREATE TABLE IF NOT EXISTS planning_milestones (
  id TEXT PRIMARY KEY,
  user_id TEXT NOT NULL,
  workspace_id TEXT NOT NULL,
  name TEXT NOT NULL,
  milestone_date TEXT NOT NULL,
  color_token TEXT NOT NULL,
  display_order INTEGER NOT NULL DEFAULT 0,
  created_by_user_id TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_planning_milestones_workspace
  ON planning_milestones(user_id, workspace_id, milestone_date, display_order, created_at);
)sql";

// The update brings an empty or NULL cursor to '0', the starting value for new rows; afterwards no
// row matches, so further runs write nothing. The rank table lets a user have at most three focus
// tasks per workspace: ranks run from 1 to 3 and each can be taken once. With all three in use, a
// fourth task fails either way, rank 4 on the CHECK and rank 2 on the unique index. Exchanging two
// ranks needs one row deleted first, since updating 1 to 2 collides with the holder of 2. The
// outbox indexes repeat kDeviceSessionOutbox and do nothing when they exist.
const std::string_view kSyncMetadata = R"sql(
UPDATE sync_state SET cursor = '0' WHERE cursor IS NULL OR cursor = '';
CREATE TABLE IF NOT EXISTS personal_work_item_focus_ranks (
  workspace_id TEXT NOT NULL,
  user_id TEXT NOT NULL,
  task_id TEXT NOT NULL,
  rank INTEGER NOT NULL CHECK(rank BETWEEN 1 AND 3),
  updated_at INTEGER NOT NULL,
  PRIMARY KEY (workspace_id, user_id, task_id)
);
CREATE UNIQUE INDEX IF NOT EXISTS idx_personal_work_item_focus_ranks_rank
  ON personal_work_item_focus_ranks(workspace_id, user_id, rank);
CREATE INDEX IF NOT EXISTS idx_personal_work_item_focus_ranks_task
  ON personal_work_item_focus_ranks(workspace_id, task_id);
CREATE INDEX IF NOT EXISTS idx_outbox_workspace_created ON outbox(workspace_id, created_at);
CREATE UNIQUE INDEX IF NOT EXISTS idx_outbox_workspace_mutation ON outbox(workspace_id, mutation_id);
)sql";

}  // namespace tovemar::db_setup::schema_sql
