// Files written by earlier builds: column additions, data repairs and the
// indexes that replace earlier ones.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "db_setup/schema.h"
#include "support/sqlite_helpers.h"
#include "support/temp_dir.h"

namespace tovemar {
namespace {

using testing::exec_sql;
using testing::open_test_db;
using testing::query_rows;
using testing::query_value;

// Tables as the first releases wrote them, each with one row. Some columns
// are looser than today's (nullable), as files of that age may hold NULLs.
constexpr const char* kOldShapedFile = R"sql(
CREATE TABLE tasks (id TEXT PRIMARY KEY, user_id TEXT NOT NULL DEFAULT 'local', title TEXT NOT NULL,
  due_date TEXT NULL, is_done INTEGER NOT NULL DEFAULT 0, created_at INTEGER NOT NULL, updated_at INTEGER,
  completed_at INTEGER NULL);
INSERT INTO tasks (id, title, due_date, created_at, updated_at) VALUES ('t-old', 'Old task', NULL, 100, 200);
INSERT INTO tasks (id, title, due_date, created_at, updated_at) VALUES ('t-no-update', 'No update', NULL, 777, NULL);
CREATE TABLE notes (id TEXT PRIMARY KEY, user_id TEXT NOT NULL DEFAULT 'local', title TEXT NOT NULL,
  body_md TEXT NOT NULL DEFAULT '', created_at INTEGER NOT NULL, updated_at INTEGER NOT NULL);
INSERT INTO notes (id, title, created_at, updated_at) VALUES ('n-old', 'Old note', 1, 2);
CREATE TABLE templates (id TEXT PRIMARY KEY, user_id TEXT NOT NULL DEFAULT 'local', name TEXT NOT NULL,
  is_system INTEGER NOT NULL DEFAULT 0, title_format TEXT NOT NULL, body_md TEXT NOT NULL,
  auto_tags TEXT NOT NULL DEFAULT '[]', created_at INTEGER NOT NULL, updated_at INTEGER NOT NULL);
CREATE UNIQUE INDEX idx_templates_user_name ON templates(user_id, name);
INSERT INTO templates (id, name, title_format, body_md, created_at, updated_at) VALUES ('tpl-old', 'Retro', 'R', '', 1, 2);
CREATE TABLE daily_state (user_id TEXT NOT NULL, day TEXT NOT NULL, due_nudge_sent INTEGER NOT NULL DEFAULT 0,
  eod_nudge_sent INTEGER NOT NULL DEFAULT 0, last_review_opened_at INTEGER NULL, PRIMARY KEY (user_id, day));
INSERT INTO daily_state (user_id, day) VALUES ('local', '2024-01-01');
CREATE TABLE workspaces_local (id TEXT PRIMARY KEY, name TEXT NOT NULL, role TEXT NOT NULL, updated_at INTEGER NOT NULL);
INSERT INTO workspaces_local VALUES ('ws-1', 'One', 'OWNER', 5);
CREATE TABLE sync_state (workspace_id TEXT PRIMARY KEY, cursor TEXT, last_sync_at INTEGER NULL, last_error TEXT NULL);
INSERT INTO sync_state (workspace_id, cursor) VALUES ('ws-null', NULL);
INSERT INTO sync_state (workspace_id, cursor) VALUES ('ws-empty', '');
CREATE TABLE candidate_records (id TEXT PRIMARY KEY, session_id TEXT NOT NULL, workspace_id TEXT NOT NULL,
  created_by_user_id TEXT NOT NULL, display_name TEXT NOT NULL, contact_json TEXT NOT NULL DEFAULT 'null',
  resume_text_md TEXT NULL, source_kind TEXT NOT NULL DEFAULT 'manual', created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL, version INTEGER NOT NULL DEFAULT 0, server_version INTEGER NOT NULL DEFAULT 0);
INSERT INTO candidate_records (id, session_id, workspace_id, created_by_user_id, display_name, created_at, updated_at)
  VALUES ('c1', 's', 'w', 'u', 'Ann', 1, 2);
CREATE TABLE workspace_invoices (id TEXT PRIMARY KEY, workspace_id TEXT NOT NULL, created_by_user_id TEXT NOT NULL,
  updated_by_user_id TEXT NULL, direction TEXT NOT NULL, status TEXT NOT NULL, vendor_name TEXT NULL,
  customer_name TEXT NULL, invoice_number TEXT NULL, invoice_date TEXT NULL, due_date TEXT NULL,
  currency TEXT NOT NULL, subtotal_minor INTEGER NOT NULL DEFAULT 0, tax_minor INTEGER NOT NULL DEFAULT 0,
  total_minor INTEGER NOT NULL DEFAULT 0, category TEXT NULL, notes TEXT NULL,
  line_items_json TEXT NOT NULL DEFAULT 'null', paid_at INTEGER NULL, deleted_at INTEGER NULL,
  created_at INTEGER NOT NULL, updated_at INTEGER NOT NULL, version INTEGER NOT NULL DEFAULT 0,
  server_version INTEGER NOT NULL DEFAULT 0);
INSERT INTO workspace_invoices (id, workspace_id, created_by_user_id, direction, status, currency, created_at,
  updated_at) VALUES ('i1', 'w', 'u', 'in', 'draft', 'EUR', 1, 2);
CREATE TABLE workspace_booking_availability_slots (id TEXT PRIMARY KEY, workspace_id TEXT NOT NULL,
  booking_link_id TEXT NOT NULL, created_by_user_id TEXT NOT NULL, status TEXT NOT NULL,
  recurrence_kind TEXT NOT NULL, timezone TEXT NOT NULL, starts_at INTEGER NULL, ends_at INTEGER NULL,
  weekday INTEGER NULL, local_start_time TEXT NULL, local_end_time TEXT NULL, recurrence_starts_on TEXT NULL,
  recurrence_ends_on TEXT NULL, deleted_at INTEGER NULL, created_at INTEGER NOT NULL, updated_at INTEGER NOT NULL,
  server_version INTEGER NOT NULL DEFAULT 0);
INSERT INTO workspace_booking_availability_slots (id, workspace_id, booking_link_id, created_by_user_id, status,
  recurrence_kind, timezone, created_at, updated_at) VALUES ('s1', 'w', 'l', 'u', 'open', 'once', 'UTC', 1, 1);
CREATE TABLE connected_provider_accounts (id TEXT PRIMARY KEY, provider_kind TEXT NOT NULL,
  provider_account_id TEXT NOT NULL, display_label TEXT NOT NULL DEFAULT '', email TEXT NOT NULL DEFAULT '',
  status TEXT NOT NULL DEFAULT 'connected',
  capabilities_json TEXT NOT NULL DEFAULT '{"emailReadonly":true,"calendarReadonly":true}',
  last_synced_at INTEGER NULL, last_email_synced_at INTEGER NULL, last_calendar_synced_at INTEGER NULL,
  last_error_code TEXT NULL, last_error_message TEXT NULL, last_error_at INTEGER NULL, created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL);
INSERT INTO connected_provider_accounts (id, provider_kind, provider_account_id, created_at, updated_at)
  VALUES ('a1', 'google', 'acc', 1, 2);
CREATE TABLE provider_email_items (id TEXT PRIMARY KEY, provider_account_id TEXT NOT NULL,
  provider_kind TEXT NOT NULL, provider_message_id TEXT NOT NULL, provider_thread_id TEXT NOT NULL,
  folder TEXT NOT NULL, sender_display TEXT NOT NULL DEFAULT '', sender_address TEXT NOT NULL DEFAULT '',
  recipients_summary TEXT NOT NULL DEFAULT '', subject TEXT NOT NULL DEFAULT '', snippet TEXT NOT NULL DEFAULT '',
  body_preview_text TEXT NOT NULL DEFAULT '', received_at TEXT NOT NULL, unread INTEGER NOT NULL DEFAULT 0,
  has_attachments INTEGER NOT NULL DEFAULT 0, created_at INTEGER NOT NULL, updated_at INTEGER NOT NULL);
INSERT INTO provider_email_items (id, provider_account_id, provider_kind, provider_message_id, provider_thread_id,
  folder, received_at, created_at, updated_at) VALUES ('e1', 'acc', 'google', 'm1', 'th', 'INBOX', '2024-01-01', 1, 1);
CREATE TABLE provider_calendar_events (id TEXT PRIMARY KEY, provider_account_id TEXT NOT NULL,
  provider_kind TEXT NOT NULL, provider_event_id TEXT NOT NULL, title TEXT NOT NULL DEFAULT '',
  starts_at TEXT NOT NULL, ends_at TEXT NOT NULL, timezone TEXT NOT NULL DEFAULT '',
  location_summary TEXT NOT NULL DEFAULT '', attendee_count INTEGER NOT NULL DEFAULT 0,
  attendees_summary TEXT NOT NULL DEFAULT '', notes_preview TEXT NOT NULL DEFAULT '', reminder_minutes INTEGER NULL,
  busy_state TEXT NOT NULL DEFAULT 'busy', is_all_day INTEGER NOT NULL DEFAULT 0, week_start TEXT NOT NULL,
  created_at INTEGER NOT NULL, updated_at INTEGER NOT NULL);
INSERT INTO provider_calendar_events (id, provider_account_id, provider_kind, provider_event_id, starts_at, ends_at,
  week_start, created_at, updated_at) VALUES ('ev1', 'acc', 'google', 'x', '2024-01-01T10:00', '2024-01-01T11:00',
  '2024-01-01', 1, 1);
)sql";

// One old file, migrated once for the whole suite; the tests only read it.
class DbSchemaOldFile : public ::testing::Test {
 protected:
  // The old file is built and migrated here once, and each test then opens its own connection to
  // the result. Only the outcome is stored at this point; SetUp turns it into an assertion, so a
  // failed migration is reported by every test of the suite together with its error text.
  static void SetUpTestSuite() {
    dir_ = new testing::TempDir();
    auto conn = open_test_db(path());
    exec_sql(conn, kOldShapedFile);
    // migrate_schema takes a path rather than this connection, so the old tables are written and
    // the connection is closed before the step gets the file.
    conn.close();
    migrated_ = db_setup::migrate_schema(path(), false);
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  // dir_ is dereferenced without a check, so this works only between SetUpTestSuite and
  // TearDownTestSuite.
  static std::filesystem::path path() { return dir_->path() / "old.sqlite3"; }

  // A fatal assertion in SetUp makes GoogleTest skip the test body, so the tests below can read
  // from conn_ without first asking whether the migration succeeded.
  void SetUp() override {
    ASSERT_TRUE(migrated_) << migrated_.error();
    conn_ = open_test_db(path());
  }

  // GoogleTest builds a new fixture object for each test. The directory and the migration result
  // are static so that they outlive those objects, while conn_ is a plain member and is opened
  // afresh for each test.
  static inline testing::TempDir* dir_ = nullptr;
  static inline Status migrated_;
  db::Connection conn_;
};

// The old file ends with the same columns as a new one (in its own order).
TEST_F(DbSchemaOldFile, GainsEveryColumnOfANewFile) {
  testing::TempDir fresh_dir;
  testing::copy_prepared_database(fresh_dir / "new.sqlite3");
  auto fresh = open_test_db(fresh_dir / "new.sqlite3");
  // These are the twelve tables that kOldShapedFile creates. A table added to that text needs its
  // name here too, or its columns are not compared.
  const std::string tables[] = {"tasks", "notes", "templates", "daily_state", "workspaces_local", "sync_state",
                                "candidate_records", "workspace_invoices", "workspace_booking_availability_slots",
                                "connected_provider_accounts", "provider_email_items", "provider_calendar_events"};
  for (const auto& t : tables) {
    auto old_cols = testing::table_columns(conn_, t);
    auto new_cols = testing::table_columns(fresh, t);
    // SQLite puts an added column after the existing ones, so the old file can hold the same
    // columns in other places. Sorting both lists leaves only the names to compare; the places are
    // checked by EndWithTheSameStructure, further down.
    std::sort(old_cols.begin(), old_cols.end());
    std::sort(new_cols.begin(), new_cols.end());
    EXPECT_EQ(old_cols, new_cols) << t;
  }
  // The old rows hold each added column's default.
  struct Case {
    std::string sql;
    std::string expected;
  };
  // Each query folds many columns into one string. In SQL, || gives NULL as soon as one operand is
  // NULL, so a column that should have a default but holds NULL spoils the whole value. Nullable
  // columns go through COALESCE instead, whose last text shows only when all of them are NULL. For
  // 'n-old', "0[][]000-" reads as is_pinned 0, two empty lists, an empty author, is_private 0, an
  // empty workspace, version 0, server_version 0, then the fallback dash.
  const Case cases[] = {
      {"SELECT body_md || '|' || author_user_id || '|' || item_type || '|' || visibility || '|' || priority || '|' "
       "|| tag_ids || '|' || assignee_ids || '|' || mention_user_ids || '|' || status || '|' || recur_interval || "
       "'|' || is_recurring || '|' || is_missed || '|' || workspace_id || '|' || version || '|' || server_version "
       "FROM tasks WHERE id = 't-old'",
       "||task|shared|medium|[]|[]|[]|new|1|0|0||0|0"},
      {"SELECT COALESCE(work_item_key, start_date, epic_id, recur_rule, recur_weekdays, recur_anchor_date, "
       "recur_parent_id, recur_instance_key, focus_rank, stuck_at, archived_at, missed_marked_on, deleted_at, 'all "
       "null') FROM tasks WHERE id = 't-old'",
       "all null"},
      {"SELECT is_pinned || tag_ids || shared_with_user_ids || author_user_id || is_private || workspace_id || "
       "version || server_version || COALESCE(note_kind, note_date, archived_at, section_id, deleted_at, '-') "
       "FROM notes WHERE id = 'n-old'",
       "0[][]000-"},
      {"SELECT version || '|' || workspace_id || '|' || server_version || '|' || "
       "COALESCE(deleted_at, created_by_user_id, archived_at, archived_by_user_id, '-') FROM templates WHERE id = "
       "'tpl-old'",
       "0||0|-"},
      {"SELECT daily_start_shown FROM daily_state", "0"},
      {"SELECT COALESCE(shortcut, '-') FROM workspaces_local WHERE id = 'ws-1'", "-"},
      {"SELECT bootstrap_status || push_batch_limit || transaction_budget_streak || budget_policy_version || "
       "COALESCE(last_success_at, last_error_at, bootstrap_cursor, budget_head_outbox_id, '-') FROM sync_state "
       "WHERE workspace_id = 'ws-empty'",
       "none2501-"},
      {"SELECT COALESCE(resume_file_id, '-') FROM candidate_records", "-"},
      {"SELECT COALESCE(outgoing_approval_status, submitted_for_approval_at, approved_by_user_id, approved_at, "
       "rejected_by_user_id, rejected_at, rejection_reason, outgoing_template_json, '-') FROM workspace_invoices",
       "-"},
      {"SELECT show_in_shared_calendar FROM workspace_booking_availability_slots", "1"},
      {"SELECT token_authority || '|' || broker_reauth_required || '|' || broker_lease_verified_purposes_json FROM "
       "connected_provider_accounts",
       "local_desktop_oauth|0|[]"},
      {"SELECT body_links_json || reply_context_json FROM provider_email_items", "[]null"},
      {"SELECT edit_context_json FROM provider_calendar_events", "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(query_value(conn_, c.sql), c.expected) << c.sql;
}

// What a file's structure shows to its statements, sorted: every object by
// type and name, each table's columns in place (name, type, not null,
// default, key), its indexes (origin, uniqueness, partial) with their
// columns, and the text of every index, trigger and view.
std::vector<std::string> structure(db::Connection& conn) {
  // Each entry starts with a word for its kind, so that entries of different kinds cannot be
  // mistaken for one another once everything is sorted into one list.
  std::vector<std::string> out;
  for (auto& row : query_rows(conn, "SELECT type, name, tbl_name FROM sqlite_master")) out.push_back("object " + row);
  for (auto& row : query_rows(conn, "SELECT name, sql FROM sqlite_master WHERE type IN ('index', 'trigger', 'view')")) {
    out.push_back("text " + row);
  }
  // Virtual tables are not taken apart column by column, but they still count, as the first query
  // lists every object by type and name.
  const auto tables = query_rows(
      conn, "SELECT name FROM sqlite_master WHERE type = 'table' AND sql NOT LIKE 'CREATE VIRTUAL TABLE%'");
  for (const auto& table : tables) {
    // cid is the column's position in the table, so two files with the same columns in a different
    // order give different entries. The name notnull is quoted because it is also an SQL keyword,
    // as are unique and desc in the queries below.
    for (auto& row : query_rows(conn, "SELECT cid, name, type, \"notnull\", dflt_value, pk FROM pragma_table_info('" +
                                          table + "')")) {
      out.push_back("column " + table + " " + row);
    }
    // This list also holds the indexes that SQLite makes by itself for PRIMARY KEY and UNIQUE
    // constraints. Their origin, read in the next query, tells them apart from those made by
    // CREATE INDEX.
    for (auto& index : query_rows(conn, "SELECT name FROM pragma_index_list('" + table + "')")) {
      for (auto& row : query_rows(conn, "SELECT \"unique\", origin, partial FROM pragma_index_list('" + table +
                                            "') WHERE name = '" + index + "'")) {
        out.push_back("index " + table + " " + index + " " + row);
      }
      for (auto& row : query_rows(conn, "SELECT seqno, cid, name, \"desc\", coll, key FROM pragma_index_xinfo('" +
                                            index + "')")) {
        out.push_back("index column " + index + " " + row);
      }
    }
  }
  // sqlite_master lists objects in an order that depends on how the file was built. Sorting
  // removes that, so equal structures give equal vectors and a failure shows only real
  // differences.
  std::sort(out.begin(), out.end());
  return out;
}

// A new file is made from the tables' final definitions; an older file gains
// the same columns through the guarded additions. Both end with one
// structure, column places included.
TEST(DbSchemaNewAndMigrated, EndWithTheSameStructure) {
  // The columns that earlier builds made with column additions even on a
  // new file, and that a new file now gets from its CREATE statement, in the
  // order the step adds them.
  const std::map<std::string, std::set<std::string>> added = {
      {"tasks",
       {"in_inbox", "focus_rank", "last_touched_at", "stuck_at", "archived_at", "is_missed", "missed_marked_on",
        "version", "deleted_at", "server_version"}},
      {"notes", {"section_id", "version", "deleted_at", "server_version"}},
      {"candidate_records", {"resume_file_id"}},
      {"workspace_invoices",
       {"outgoing_approval_status", "submitted_for_approval_at", "approved_by_user_id", "approved_at",
        "rejected_by_user_id", "rejected_at", "rejection_reason", "outgoing_template_json"}},
      {"workspace_booking_availability_slots", {"show_in_shared_calendar"}},
      {"connected_provider_accounts",
       {"token_authority", "backend_provider_account_id", "last_broker_status", "last_broker_scope_status",
        "last_broker_checked_at", "broker_reauth_required", "broker_lease_enabled", "broker_lease_verified_at",
        "broker_lease_verified_purposes_json"}},
      {"sync_state",
       {"bootstrap_status", "bootstrap_cursor", "bootstrap_started_at", "bootstrap_completed_at",
        "bootstrap_error_code", "push_batch_limit", "transaction_budget_streak", "budget_head_outbox_id",
        "budget_blocked_at", "budget_policy_version"}},
      {"workspaces_local", {"shortcut"}},
      {"daily_state", {"daily_start_shown"}},
      {"templates",
       {"version", "deleted_at", "workspace_id", "server_version", "created_by_user_id", "archived_at",
        "archived_by_user_id"}},
      {"transcription_sessions",
       {"has_segments", "selected_language", "suggestions_verified_at", "archived_summary_text",
        "archived_action_points_json"}},
  };
  testing::TempDir dir;
  const auto fresh_path = dir / "new.sqlite3";
  // This path has no file yet, so the step builds everything itself. The copy of a prepared
  // database used in other tests would not show what a first run creates.
  ASSERT_TRUE(db_setup::migrate_schema(fresh_path, false));
  auto fresh = open_test_db(fresh_path);

  // Every column of a new file stands on a line of its table's CREATE
  // statement: none was appended by a column addition.
  const auto fresh_tables = query_rows(
      fresh, "SELECT name, sql FROM sqlite_master WHERE type = 'table' AND sql NOT LIKE 'CREATE VIRTUAL TABLE%' "
             "AND name NOT LIKE '%fts%' ORDER BY rowid");
  // With no tables, both loops over this list would do nothing and their checks would pass without
  // having tested anything.
  ASSERT_FALSE(fresh_tables.empty());
  for (const auto& row : fresh_tables) {
    // query_rows joins the fields of a row with '|'. Only the first bar separates name from
    // statement, since the CREATE text that follows may contain bars of its own.
    const std::string table = row.substr(0, row.find('|'));
    const std::string sql = row.substr(row.find('|') + 1);
    for (const auto& column : testing::table_columns(fresh, table)) {
      // Definitions are expected one per line with an indent of two spaces. A column added by
      // ALTER TABLE is written behind the last definition on the same line, so it would not follow
      // a line break. The space after the name keeps a column such as status from matching a
      // longer name that begins with it.
      EXPECT_NE(sql.find("\n  " + column + " "), std::string::npos) << table << "." << column << " in " << sql;
    }
  }

  // An older file's tables: today's definitions without those columns.
  // Indexes, triggers and full-text tables come from the step.
  const auto old_path = dir / "old.sqlite3";
  {
    // The inner block closes this connection before migrate_schema is given the path.
    auto old = open_test_db(old_path);
    std::size_t dropped = 0;
    for (const auto& row : fresh_tables) {
      const std::string table = row.substr(0, row.find('|'));
      std::string sql = row.substr(row.find('|') + 1);
      // A table without an entry in the map is created exactly as in the new file. A column
      // missing from the map therefore stays in the old table, and its guarded addition is not
      // exercised here.
      if (const auto it = added.find(table); it != added.end()) {
        std::vector<std::string> kept;
        std::size_t start = 0;
        // The loop splits the statement at line breaks. The last line has no break after it, so
        // end becomes sql.size() and start moves one past it, which ends the loop. For "a\\nb", of
        // size 3, the lines start at 0 and 2, and start is then 4.
        while (start <= sql.size()) {
          const auto end = std::min(sql.find('\n', start), sql.size());
          const std::string line = sql.substr(start, end - start);
          const auto name_end = line.find(' ', 2);
          // The name is the text between the indent and the next space. In "  version INTEGER NOT
          // NULL DEFAULT 0," the space is found at 9, so substr(2, 7) gives "version". A
          // constraint line such as one beginning with PRIMARY KEY yields "PRIMARY", which is in
          // no set, and is kept. The indent is tested first, so substr(2) cannot start beyond the
          // end of a short line.
          if (line.starts_with("  ") && it->second.contains(line.substr(2, name_end - 2))) {
            ++dropped;
          } else {
            kept.push_back(line);
          }
          start = end + 1;
        }
        // The line before the closing parenthesis loses a trailing comma.
        auto& last = kept[kept.size() - 2];
        // When the dropped columns stood at the end of the table, the definition now last still
        // has its comma, and SQLite would reject the statement. This relies on the closing
        // parenthesis having a line to itself.
        if (last.ends_with(",")) last.pop_back();
        sql.clear();
        for (const auto& line : kept) sql += (sql.empty() ? "" : "\n") + line;
      }
      exec_sql(old, sql);
    }
    std::size_t expected = 0;
    for (const auto& [table, columns] : added) expected += columns.size();
    // Every listed column must have been found and removed, 57 over the eleven tables. A name that
    // is misspelled in the map, or that no longer stands on its own line, would otherwise leave
    // the old file more modern than intended, and the comparison below would prove less than it
    // seems to.
    ASSERT_EQ(dropped, expected);
    // This row is written while the added columns are absent, so the step has to fill them for
    // existing data as well as create them.
    exec_sql(old, "INSERT INTO tasks (id, title, created_at, updated_at) VALUES ('t-first', 'First', 1, 2)");
  }
  auto migrated = db_setup::migrate_schema(old_path, false);
  ASSERT_TRUE(migrated) << migrated.error();
  auto old = open_test_db(old_path);
  // Column positions are part of the comparison. A new column must therefore stand in the CREATE
  // statement where the guarded addition would put it: after the older columns, and in the same
  // order in which the step adds them.
  EXPECT_EQ(structure(old), structure(fresh));
  // The expected "120" is three values run together: in_inbox 1, as the task is open and has no
  // due date, last_touched_at 2, taken from updated_at, and server_version 0.
  EXPECT_EQ(query_value(old, "SELECT in_inbox || last_touched_at || server_version FROM tasks WHERE id = 't-first'"),
            "120");
}

TEST_F(DbSchemaOldFile, RepairsRowsOfEarlierBuilds) {
  // Touch time from updated_at, or created_at when updated_at is missing.
  EXPECT_EQ(query_rows(conn_, "SELECT id, last_touched_at, in_inbox FROM tasks ORDER BY id"),
            (std::vector<std::string>{"t-no-update|777|1", "t-old|200|1"}));
  // The old rows held NULL in one case and an empty string in the other. Both end as "0", so an
  // absent cursor has one form after the step.
  EXPECT_EQ(query_rows(conn_, "SELECT workspace_id, cursor FROM sync_state ORDER BY workspace_id"),
            (std::vector<std::string>{"ws-empty|0", "ws-null|0"}));
}

// kOldShapedFile creates idx_templates_user_name itself, so its absence shows that the step
// dropped it and not merely that it was never made. Its key of user and name takes no account of
// the workspace, unlike the two indexes expected in its place.
TEST_F(DbSchemaOldFile, ReplacesEarlierIndexes) {
  EXPECT_FALSE(query_value(conn_, "SELECT name FROM sqlite_master WHERE name = 'idx_templates_user_name'"));
  EXPECT_TRUE(query_value(conn_, "SELECT name FROM sqlite_master WHERE name = 'uq_notes_daily_workspace_unique'"));
  EXPECT_TRUE(query_value(conn_, "SELECT name FROM sqlite_master WHERE name = 'idx_templates_workspace_name_active'"));
}

// Each repair runs on every schema run, over rows written by anyone.
TEST(DbSchemaRepairs, TaskRowsAfterARun) {
  testing::TempDir dir;
  const auto path = dir / "db.sqlite3";
  // The rows go into a file that already has the current schema, so this covers the repairs of a
  // later run, apart from the column additions that the old file goes through.
  testing::copy_prepared_database(path);
  struct Case {
    std::string id;
    std::string columns;  // column list of the insert, after id and title
    std::string values;
    std::string read;  // expression read back
    std::string expected;
  };
  // Every row gets created_at 10 and updated_at 20, which is why an invalid touch time turns into
  // 20 while 15 is kept. For statuses, case, outer blanks and inner spaces are evened out and
  // unknown words become new. A set is_done or completed_at outweighs the stored status, but the
  // bare word 'Done' with neither of them set gives new.
  const Case cases[] = {
      // due dates
      {"d1", "due_date", "'2024-05-06T10:00:00Z'", "due_date", "2024-05-06"},
      {"d2", "due_date", "'05/06/2024'", "COALESCE(due_date, 'NULL')", "NULL"},
      {"d3", "due_date", "'   '", "COALESCE(due_date, 'NULL')", "NULL"},
      {"d4", "due_date", "''", "COALESCE(due_date, 'NULL')", "NULL"},
      {"d5", "due_date", "'2024-05-06'", "due_date", "2024-05-06"},
      {"d6", "due_date", "'2024-5-6'", "COALESCE(due_date, 'NULL')", "NULL"},
      {"d7", "due_date", "'2024-05-06 08:00:00'", "due_date", "2024-05-06"},
      // statuses
      {"s1", "status", "'  On Hold  '", "status", "on_hold"},
      {"s2", "status", "'on hold'", "status", "on_hold"},
      {"s3", "status", "'Done'", "status", "new"},
      {"s4", "status, is_done", "'waiting', 1", "status", "done"},
      {"s5", "status, completed_at", "'blocked', 5", "status", "done"},
      {"s6", "status", "'WAITING'", "status", "waiting"},
      {"s7", "status", "'Ongoing '", "status", "ongoing"},
      {"s8", "status", "'later'", "status", "new"},
      // inbox, whatever was stored
      {"i1", "in_inbox", "0", "in_inbox", "1"},
      {"i2", "in_inbox, due_date", "1, '2024-01-01'", "in_inbox", "0"},
      {"i3", "in_inbox, is_done", "1, 1", "in_inbox", "0"},
      {"i4", "in_inbox, archived_at", "1, 9", "in_inbox", "0"},
      // an unreadable due date is dropped and the task joins the inbox at once
      {"i5", "in_inbox, due_date", "0, '05/06/2024'", "in_inbox || COALESCE(due_date, '-')", "1-"},
      // touch time
      {"l1", "last_touched_at", "0", "last_touched_at", "20"},
      {"l2", "last_touched_at", "-5", "last_touched_at", "20"},
      {"l3", "last_touched_at", "15", "last_touched_at", "15"},
      // server version
      {"v1", "version, server_version", "4, 0", "server_version", "4"},
      {"v2", "version, server_version", "3, 7", "server_version", "7"},
  };
  {
    auto conn = open_test_db(path);
    for (const auto& c : cases) {
      // The case's columns and values are appended to the fixed ones, so both lists need the same
      // length and order. Case s4 becomes (id, title, created_at, updated_at, status, is_done)
      // with ('s4', 'T', 10, 20, 'waiting', 1).
      exec_sql(conn, "INSERT INTO tasks (id, title, created_at, updated_at, " + c.columns + ") VALUES ('" + c.id +
                         "', 'T', 10, 20, " + c.values + ")");
    }
    // Notes and templates get the same server_version repair as tasks: a 0 beside a higher version
    // is raised to that version, here 6 and 8. The empty cursor checks that sync_state is repaired
    // on a later run as well.
    exec_sql(conn, R"sql(
INSERT INTO notes (id, title, created_at, updated_at, version, server_version) VALUES ('n1', 'N', 1, 2, 6, 0);
INSERT INTO templates (id, name, title_format, body_md, created_at, updated_at, version, server_version)
  VALUES ('tp1', 'X', 'X', '', 1, 2, 8, 0);
INSERT INTO sync_state (workspace_id, cursor) VALUES ('w', '');
)sql");
  }
  ASSERT_TRUE(db_setup::migrate_schema(path, false));
  auto conn = open_test_db(path);
  for (const auto& c : cases) {
    // The id is printed on failure and leads back to the line in the table above, as all cases
    // share this one check.
    EXPECT_EQ(query_value(conn, "SELECT " + c.read + " FROM tasks WHERE id = '" + c.id + "'"), c.expected) << c.id;
  }
  EXPECT_EQ(query_value(conn, "SELECT server_version FROM notes WHERE id = 'n1'"), "6");
  EXPECT_EQ(query_value(conn, "SELECT server_version FROM templates WHERE id = 'tp1'"), "8");
  EXPECT_EQ(query_value(conn, "SELECT cursor FROM sync_state WHERE workspace_id = 'w'"), "0");
}

// A user template named like a system template, the same name in two
// workspaces, and an archived one beside an active one: all valid, and the
// step must keep starting.
TEST(DbSchemaIndexFaults, TemplatesSharingANameDoNotStopTheStep) {
  testing::TempDir dir;
  const auto path = dir / "db.sqlite3";
  testing::copy_prepared_database(path);
  {
    auto conn = open_test_db(path);
    // u2 and u3 share user and name but not workspace, so the earlier unique index on (user_id,
    // name) could not be built over them. u4 has the same workspace and name as u2 and is allowed
    // only because it is archived.
    exec_sql(conn, R"sql(
INSERT INTO templates (id, user_id, workspace_id, name, title_format, body_md, created_at, updated_at)
  VALUES ('u1', 'local', 'default', 'Daily', 'D', '', 1, 2),
         ('u2', 'local', 'ws-a', 'Retro', 'R', '', 1, 2),
         ('u3', 'local', 'ws-b', 'Retro', 'R', '', 1, 2);
INSERT INTO templates (id, user_id, workspace_id, name, title_format, body_md, created_at, updated_at, archived_at)
  VALUES ('u4', 'local', 'ws-a', 'Retro', 'R', '', 1, 2, 3);
)sql");
  }
  auto r = db_setup::migrate_schema(path, false);
  ASSERT_TRUE(r) << r.error();
  auto conn = open_test_db(path);
  // Four of the seven rows are those inserted above; the other three are not from this test. The
  // exact count shows that the step neither removed a user's template to satisfy an index nor
  // added a second set of its own.
  EXPECT_EQ(testing::query_int(conn, "SELECT COUNT(*) FROM templates"), 7);
  EXPECT_FALSE(query_value(conn, "SELECT name FROM sqlite_master WHERE name = 'idx_templates_user_name'"));
  // Two active templates of one name in one workspace stay refused.
  EXPECT_FALSE(conn.exec("INSERT INTO templates (id, workspace_id, name, title_format, body_md, created_at, "
                         "updated_at) VALUES ('u5', 'ws-b', 'Retro', 'R', '', 1, 2)"));
}

// Earlier builds keyed the daily note without the workspace; a file that
// still has that index loses it at the next run.
TEST(DbSchemaIndexFaults, DailyNotePerWorkspaceAndDate) {
  testing::TempDir dir;
  const auto path = dir / "db.sqlite3";
  testing::copy_prepared_database(path);
  {
    auto conn = open_test_db(path);
    // The earlier index is put back by hand, since the prepared file no longer has it. This gives
    // a file that is current in all but that one index.
    exec_sql(conn, R"sql(
CREATE UNIQUE INDEX uq_notes_daily_unique ON notes(user_id, note_kind, note_date)
  WHERE note_kind = 'daily' AND note_date IS NOT NULL;
INSERT INTO notes (id, workspace_id, title, note_kind, note_date, created_at, updated_at)
  VALUES ('old', 'default', 'Daily', 'daily', '2025-03-06', 1, 2);
)sql");
    // This insert must fail while the earlier index is there: its key has no workspace, so ws-2
    // collides with the note in 'default'. It proves that the index is in force, without which its
    // later absence would say little.
    EXPECT_FALSE(conn.exec("INSERT INTO notes (id, workspace_id, title, note_kind, note_date, created_at, updated_at) "
                           "VALUES ('x', 'ws-2', 'Daily', 'daily', '2025-03-06', 1, 2)"));
  }
  ASSERT_TRUE(db_setup::migrate_schema(path, false));
  auto conn = open_test_db(path);
  EXPECT_FALSE(query_value(conn, "SELECT name FROM sqlite_master WHERE name = 'uq_notes_daily_unique'"));
  // a and b have the same date in different workspaces, which the earlier index refused. c and d
  // agree in workspace and date but have no kind, so the rule must leave ordinary notes alone.
  exec_sql(conn, R"sql(
INSERT INTO notes (id, workspace_id, title, note_kind, note_date, created_at, updated_at)
  VALUES ('a', 'default', 'Daily', 'daily', '2025-03-07', 1, 2),
         ('b', 'ws-2', 'Daily', 'daily', '2025-03-07', 1, 2),
         ('c', 'default', 'Other', NULL, '2025-03-07', 1, 2),
         ('d', 'default', 'Other', NULL, '2025-03-07', 1, 2);
)sql");
  // e repeats workspace, kind and date of a, so it is the one insert that must still be refused.
  auto second = conn.exec(
      "INSERT INTO notes (id, workspace_id, title, note_kind, note_date, created_at, updated_at) "
      "VALUES ('e', 'default', 'Daily again', 'daily', '2025-03-07', 1, 2)");
  ASSERT_FALSE(second);
  // The text is checked so that a failure for another reason, such as a misspelled column, does
  // not pass for the uniqueness rule.
  EXPECT_NE(second.error().message.find("UNIQUE constraint failed"), std::string::npos) << second.error().message;
  conn.close();
  // The step runs once more over the rows just added, to show that notes which are valid under the
  // new index do not stop a later start.
  auto r = db_setup::migrate_schema(path, false);
  EXPECT_TRUE(r) << r.error();
}

TEST(DbSchemaEnsureColumn, ComparesNamesIgnoringAsciiCase) {
  testing::TempDir dir;
  auto conn = open_test_db(dir / "db.sqlite3");
  exec_sql(conn, "CREATE TABLE t (Status TEXT)");
  // SQLite treats Status and status as one column, so running this ALTER would fail as a
  // duplicate. Success with an unchanged column list shows that the existing column was recognised
  // and the statement was not run.
  ASSERT_TRUE(db::ensure_column_exists(conn, "t", "status", "ALTER TABLE t ADD COLUMN status TEXT"));
  EXPECT_EQ(testing::table_columns(conn, "t"), (std::vector<std::string>{"Status"}));
  // SQLite needs a default other than NULL to add a NOT NULL column to a table with rows, so
  // guarded additions of that kind have to carry one, as here.
  ASSERT_TRUE(db::ensure_column_exists(conn, "t", "extra", "ALTER TABLE t ADD COLUMN extra INTEGER NOT NULL DEFAULT 4"));
  EXPECT_EQ(testing::table_columns(conn, "t"), (std::vector<std::string>{"Status", "extra"}));
}

TEST(DbSchemaEnsureColumn, FailureTexts) {
  testing::TempDir dir;
  auto conn = open_test_db(dir / "db.sqlite3");
  // The row matters for the second case: a NOT NULL column without a default has no value to give
  // to rows that already exist, and that is what SQLite refuses.
  exec_sql(conn, "CREATE TABLE t (a TEXT); INSERT INTO t VALUES ('row');");
  struct Case {
    std::string table, column, sql, expected;
  };
  // The texts tell which stage failed. Reading the columns of a missing table gives no rows rather
  // than an error, so the first case fails only at the ALTER. The name with a space already breaks
  // the statement that reads the columns, so its ALTER, which is valid by itself, is not reached.
  const Case cases[] = {
      {"missing", "c", "ALTER TABLE missing ADD COLUMN c TEXT", "DB migration failed for 'missing.c': no such table: missing"},
      {"t", "b", "ALTER TABLE t ADD COLUMN b TEXT NOT NULL",
       "DB migration failed for 't.b': Cannot add a NOT NULL column with default value NULL"},
      {"t x", "b", "ALTER TABLE t ADD COLUMN b TEXT", "DB schema read failed for table 't x': near \"x\": syntax error"},
  };
  for (const auto& c : cases) {
    auto r = db::ensure_column_exists(conn, c.table, c.column, c.sql);
    ASSERT_FALSE(r) << c.table;
    EXPECT_EQ(r.error(), c.expected);
  }
}

// The lookup matches the exact name and counts only tables. A view does not qualify, and neither
// does a name that merely begins with an existing one. Case matters here, unlike in
// ensure_column_exists, so callers must pass the name as it was created.
TEST(DbSchemaTableExists, TablesOnly) {
  testing::TempDir dir;
  auto conn = open_test_db(dir / "db.sqlite3");
  exec_sql(conn, "CREATE TABLE tasks (id TEXT); CREATE VIEW v AS SELECT 1;");
  EXPECT_TRUE(db::table_exists(conn, "tasks"));
  EXPECT_FALSE(db::table_exists(conn, "tasks_fts"));
  EXPECT_FALSE(db::table_exists(conn, "v"));
  EXPECT_FALSE(db::table_exists(conn, "TASKS"));
}

}  // namespace
}  // namespace tovemar
