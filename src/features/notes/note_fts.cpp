// Full-text tables and their triggers.
#include "features/notes/note_fts.h"

#include <iostream>
#include <string_view>

namespace tovemar::notes {

namespace {

// Contentless tables store no text, so removing an entry takes the 'delete'
// command with the values it was indexed with.
constexpr std::string_view kCreateSql = R"sql(
CREATE VIRTUAL TABLE IF NOT EXISTS notes_fts USING fts5(note_id UNINDEXED, user_id UNINDEXED, title, body, content='');
CREATE VIRTUAL TABLE IF NOT EXISTS tasks_fts USING fts5(task_id UNINDEXED, user_id UNINDEXED, title, content='');
CREATE TRIGGER IF NOT EXISTS notes_ai AFTER INSERT ON notes BEGIN
  INSERT INTO notes_fts(rowid, note_id, user_id, title, body)
  VALUES (new.rowid, new.id, new.user_id, new.title, new.body_md);
END;
CREATE TRIGGER IF NOT EXISTS notes_ad AFTER DELETE ON notes BEGIN
  INSERT INTO notes_fts(notes_fts, rowid, note_id, user_id, title, body)
  VALUES ('delete', old.rowid, old.id, old.user_id, old.title, old.body_md);
END;
CREATE TRIGGER IF NOT EXISTS notes_au AFTER UPDATE ON notes BEGIN
  INSERT INTO notes_fts(notes_fts, rowid, note_id, user_id, title, body)
  VALUES ('delete', old.rowid, old.id, old.user_id, old.title, old.body_md);
  INSERT INTO notes_fts(rowid, note_id, user_id, title, body)
  VALUES (new.rowid, new.id, new.user_id, new.title, new.body_md);
END;
CREATE TRIGGER IF NOT EXISTS tasks_ai AFTER INSERT ON tasks BEGIN
  INSERT INTO tasks_fts(rowid, task_id, user_id, title) VALUES (new.rowid, new.id, new.user_id, new.title);
END;
CREATE TRIGGER IF NOT EXISTS tasks_ad AFTER DELETE ON tasks BEGIN
  INSERT INTO tasks_fts(tasks_fts, rowid, task_id, user_id, title)
  VALUES ('delete', old.rowid, old.id, old.user_id, old.title);
END;
CREATE TRIGGER IF NOT EXISTS tasks_au AFTER UPDATE ON tasks BEGIN
  INSERT INTO tasks_fts(tasks_fts, rowid, task_id, user_id, title)
  VALUES ('delete', old.rowid, old.id, old.user_id, old.title);
  INSERT INTO tasks_fts(rowid, task_id, user_id, title) VALUES (new.rowid, new.id, new.user_id, new.title);
END;
)sql";

// FTS5 refuses a plain DELETE on a contentless table, so the 'delete-all' command empties each
// index first; without it, every run would index the same rows a second time. The entries reuse
// the rowid of the source row, and the update and delete triggers rely on that when they name
// old.rowid to take an entry out.
constexpr std::string_view kRefillSql = R"sql(
INSERT INTO notes_fts(notes_fts) VALUES ('delete-all');
INSERT INTO tasks_fts(tasks_fts) VALUES ('delete-all');
INSERT INTO notes_fts(rowid, note_id, user_id, title, body) SELECT rowid, id, user_id, title, body_md FROM notes;
INSERT INTO tasks_fts(rowid, task_id, user_id, title) SELECT rowid, id, user_id, title FROM tasks;
)sql";

}  // namespace

// The tables and triggers have to exist before the refill, which inserts into them. IF NOT EXISTS
// lets this run again on a database that already has them, and the refill then picks up rows
// written before the triggers were there.
void fts_tables_ensure(db::Connection& conn) {
  // Returning here skips the refill, which could only fail again on tables that are not there.
  if (!conn.exec(kCreateSql)) {
    std::cerr << "FTS5 unavailable; falling back to LIKE search.\n";
    return;
  }
  // The error is printed and not returned, so the caller carries on; the tables and triggers are
  // not dropped here.
  if (auto r = conn.exec(kRefillSql); !r) std::cerr << "FTS index bootstrap failed: " << r.error().message << "\n";
}

}  // namespace tovemar::notes
