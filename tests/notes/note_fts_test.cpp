/*
 * Checks the full-text index over notes and tasks: two FTS5 tables that triggers on the base
 * tables keep up to date, and the ensure step that repairs them. The tests write with plain SQL,
 * so the triggers alone carry a change into the index, and read back with MATCH. fts_tables_ensure
 * creates what is missing and refills the index from the tables, but only if a table or trigger
 * was gone or the version marker in settings differs. The prepared database already holds tables,
 * triggers and marker, so each test starts by writing rows or by breaking something.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "features/notes/store/note_fts.h"
#include "support/sqlite_helpers.h"
#include "support/temp_dir.h"

namespace tovemar {
namespace {

using testing::exec_sql;
using testing::query_rows;

class NotesFts : public testing::PreparedDatabaseTest {
 protected:
  // The index gives no ids back, so a hit is traced to its note through the shared rowid, and an
  // entry without a note row yields nothing. The match text is pasted into the SQL and must hold
  // no single quote.
  std::vector<std::string> note_hits(const std::string& match) {
    return query_rows(conn_, "SELECT n.id FROM notes_fts JOIN notes n ON n.rowid = notes_fts.rowid "
                             "WHERE notes_fts MATCH '" + match + "' ORDER BY n.id");
  }
  std::vector<std::string> task_hits(const std::string& match) {
    return query_rows(conn_, "SELECT t.id FROM tasks_fts JOIN tasks t ON t.rowid = tasks_fts.rowid "
                             "WHERE tasks_fts MATCH '" + match + "' ORDER BY t.id");
  }
};

TEST_F(NotesFts, TriggersFollowInsertUpdateDelete) {
  exec_sql(conn_, R"sql(
INSERT INTO notes (id, title, body_md, created_at, updated_at) VALUES ('n1', 'Quarterly plan', 'budget figures', 1, 1);
INSERT INTO notes (id, title, body_md, created_at, updated_at) VALUES ('n2', 'Groceries', 'milk', 1, 1);
INSERT INTO tasks (id, title, created_at, updated_at) VALUES ('t1', 'Call the plumber', 1, 1);
)sql");
  EXPECT_EQ(note_hits("budget"), (std::vector<std::string>{"n1"}));
  EXPECT_EQ(note_hits("quarterly"), (std::vector<std::string>{"n1"}));
  EXPECT_EQ(task_hits("plumber"), (std::vector<std::string>{"t1"}));

  // An update has to take the old words out as well as put the new ones in, hence a check in both
  // directions for each table.
  exec_sql(conn_, "UPDATE notes SET title = 'Yearly plan' WHERE id = 'n1'; "
                  "UPDATE tasks SET title = 'Call the electrician' WHERE id = 't1';");
  EXPECT_TRUE(note_hits("quarterly").empty());
  EXPECT_EQ(note_hits("yearly"), (std::vector<std::string>{"n1"}));
  EXPECT_TRUE(task_hits("plumber").empty());
  EXPECT_EQ(task_hits("electrician"), (std::vector<std::string>{"t1"}));

  exec_sql(conn_, "DELETE FROM notes WHERE id = 'n1'; DELETE FROM tasks WHERE id = 't1';");
  EXPECT_TRUE(note_hits("yearly").empty());
  EXPECT_TRUE(task_hits("electrician").empty());
  // The index stays sound through the delete commands.
  exec_sql(conn_, "INSERT INTO notes_fts(notes_fts, rank) VALUES ('integrity-check', 0)");
  // FTS5 answers this command with an error if the index contradicts itself, for example after a
  // delete that named other words than those indexed.
  exec_sql(conn_, "INSERT INTO tasks_fts(tasks_fts, rank) VALUES ('integrity-check', 0)");
}

TEST_F(NotesFts, EnsureRefillsFromTheTables) {
  // Rows written while the index was gone are found after the next ensure.
  exec_sql(conn_, R"sql(
DROP TABLE notes_fts;
DROP TABLE tasks_fts;
DROP TRIGGER notes_ai; DROP TRIGGER notes_au; DROP TRIGGER notes_ad;
DROP TRIGGER tasks_ai; DROP TRIGGER tasks_au; DROP TRIGGER tasks_ad;
INSERT INTO notes (id, title, body_md, created_at, updated_at) VALUES ('n1', 'Trip', 'passport', 1, 1);
INSERT INTO tasks (id, title, created_at, updated_at) VALUES ('t1', 'Renew passport', 1, 1);
)sql");
  // With the triggers dropped as well, neither insert reached an index. The hits below can only
  // come from reading the base tables.
  notes::fts_tables_ensure(conn_);
  EXPECT_EQ(note_hits("passport"), (std::vector<std::string>{"n1"}));
  EXPECT_EQ(task_hits("passport"), (std::vector<std::string>{"t1"}));
  // Running it again leaves one entry per row.
  notes::fts_tables_ensure(conn_);
  EXPECT_EQ(note_hits("passport"), (std::vector<std::string>{"n1"}));
  // Contentless: the id columns read back as NULL.
  EXPECT_EQ(query_rows(conn_, "SELECT COALESCE(note_id, 'null') FROM notes_fts WHERE notes_fts MATCH 'passport'"),
            (std::vector<std::string>{"null"}));
}

TEST_F(NotesFts, RefillOnlyWhenSomethingWasMissingOrTheLayoutChanged) {
  exec_sql(conn_, "INSERT INTO notes (id, title, body_md, created_at, updated_at) VALUES ('n1', 'Trip', 'visa', 1, 1)");
  // The marker already matches, so the first ensure below finds no reason to refill.
  EXPECT_EQ(testing::query_value(conn_, "SELECT value FROM settings WHERE key = 'fts_index_version'"),
            std::string(notes::kFtsIndexVersion));
  // An emptied index stays empty: the triggers are trusted to have kept it.
  const auto emptied = [&] { exec_sql(conn_, "INSERT INTO notes_fts(notes_fts) VALUES ('delete-all')"); };
  // 'delete-all' empties the index but leaves notes, triggers and marker alone. That makes a
  // refill visible: "visa" is found again only if ensure read the table.
  emptied();
  notes::fts_tables_ensure(conn_);
  EXPECT_EQ(note_hits("visa"), (std::vector<std::string>{}));
  struct Case {
    const char* name;
    // SQL run on the emptied index just before ensure.
    std::string breakage;
  };
  // The last case drops a tasks trigger, yet the notes index is what gets checked: one missing
  // piece refills both.
  const Case cases[] = {
      {"other layout", "UPDATE settings SET value = 'old' WHERE key = 'fts_index_version'"},
      {"no marker", "DELETE FROM settings WHERE key = 'fts_index_version'"},
      {"trigger missing", "DROP TRIGGER tasks_au"},
  };
  // The cases share one database, so the index is emptied anew each time; otherwise a refill by
  // the case before would pass for this one.
  for (const auto& c : cases) {
    emptied();
    exec_sql(conn_, c.breakage);
    notes::fts_tables_ensure(conn_);
    EXPECT_EQ(note_hits("visa"), (std::vector<std::string>{"n1"})) << c.name;
    EXPECT_EQ(testing::query_int(conn_, "SELECT COUNT(*) FROM sqlite_master WHERE type = 'trigger' AND name IN "
                                        "('notes_ai', 'notes_ad', 'notes_au', 'tasks_ai', 'tasks_ad', 'tasks_au')"),
              6)
        << c.name;
  }
}

TEST_F(NotesFts, RefillFailureIsReportedNotReturned) {
  // A plain table under the index's name exists but lacks the columns and commands of an FTS5
  // table, which makes the refill fail.
  exec_sql(conn_, "DROP TABLE tasks_fts; CREATE TABLE tasks_fts (x TEXT);");
  ::testing::internal::CaptureStderr();
  // The call comes back normally in spite of the failure. The reason goes to stderr, so the
  // capture is put around just this call.
  notes::fts_tables_ensure(conn_);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(err.starts_with("FTS index bootstrap failed: ")) << err;
  EXPECT_TRUE(err.ends_with("\n"));
}

}  // namespace
}  // namespace tovemar
