// Full-text tables and their triggers.
#include "features/notes/store/note_fts.h"

#include <iostream>
#include <optional>
#include <string>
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

// The marker is written with the refill, in its transaction: a file whose
// marker matches was refilled by this layout and kept current since.
constexpr std::string_view kRefillSql = R"sql(
INSERT INTO notes_fts(notes_fts) VALUES ('delete-all');
INSERT INTO tasks_fts(tasks_fts) VALUES ('delete-all');
INSERT INTO notes_fts(rowid, note_id, user_id, title, body) SELECT rowid, id, user_id, title, body_md FROM notes;
INSERT INTO tasks_fts(rowid, task_id, user_id, title) SELECT rowid, id, user_id, title FROM tasks;
INSERT INTO settings(key, value) VALUES ('fts_index_version', ?1)
  ON CONFLICT(key) DO UPDATE SET value = excluded.value;
)sql";

// Both tables (as full-text tables) and all six triggers.
constexpr std::string_view kPresentSql = R"sql(
SELECT COUNT(*) FROM sqlite_master
WHERE (type = 'table' AND name IN ('notes_fts', 'tasks_fts') AND sql LIKE 'CREATE VIRTUAL TABLE%')
   OR (type = 'trigger' AND name IN ('notes_ai', 'notes_ad', 'notes_au', 'tasks_ai', 'tasks_ad', 'tasks_au')
       AND sql IS NOT NULL)
)sql";

bool fts_objects_present(db::Connection& conn) {
  auto stmt = conn.prepare(kPresentSql);
  if (!stmt) return false;
  auto row = stmt->step();
  if (!row || !*row) return false;
  auto count = stmt->get_i64(0);
  return count && *count == 8;
}

bool marker_current(db::Connection& conn) {
  auto stmt = conn.prepare("SELECT value FROM settings WHERE key = 'fts_index_version'");
  if (!stmt) return false;
  auto row = stmt->step();
  if (!row || !*row) return false;
  auto value = stmt->get_text(0);
  return value && *value == kFtsIndexVersion;
}

// Runs the refill batch statement by statement (the marker's value bound),
// inside a transaction of its own unless the caller holds one.
db::DbStatus refill(db::Connection& conn) {
  std::optional<db::Transaction> tx;
  if (!conn.in_transaction()) {
    auto begun = db::Transaction::begin(conn);
    if (!begun) return std::unexpected(begun.error());
    tx.emplace(std::move(*begun));
  }
  std::string_view rest = kRefillSql;
  while (true) {
    const auto end = rest.find(";\n");
    if (end == std::string_view::npos) break;
    const std::string_view sql = rest.substr(0, end + 1);
    rest.remove_prefix(end + 2);
    auto stmt = conn.prepare(sql);
    if (!stmt) return std::unexpected(stmt.error());
    if (stmt->parameter_count() > 0) {
      if (auto b = stmt->bind(1, kFtsIndexVersion); !b) return b;
    }
    if (auto r = stmt->run(); !r) return r;
  }
  if (tx) return tx->commit();
  return {};
}

}  // namespace

void fts_tables_ensure(db::Connection& conn) {
  // Refilling 12,000 notes costs seconds at every start; the triggers keep
  // the indexes current, so only a missing table or trigger, or an index
  // built by another layout, calls for it.
  const bool present = fts_objects_present(conn);
  if (!conn.exec(kCreateSql)) {
    std::cerr << "FTS5 unavailable; falling back to LIKE search.\n";
    return;
  }
  if (present && marker_current(conn)) return;
  if (auto r = refill(conn); !r) std::cerr << "FTS index bootstrap failed: " << r.error().message << "\n";
}

}  // namespace tovemar::notes
