// Guarded column additions and the table check of schema steps.
#include "db/schema_columns.h"

#include <string>

#include "util/text.h"

namespace tovemar::db {

// Lets schema steps be repeated by asking the database what it already holds. ensure_column_exists
// walks the table's column list and runs the caller's ALTER only when no name matches;
// table_exists answers from sqlite_master.
Status ensure_column_exists(Connection& conn, std::string_view table, std::string_view column,
                            std::string_view alter_sql) {
  // PRAGMA arguments cannot be bound; table names come from constants only.
  auto stmt = conn.prepare("PRAGMA table_info(" + std::string(table) + ")");
  if (!stmt) return fail("DB schema read failed for table '" + std::string(table) + "': " + stmt.error().message);
  while (true) {
    auto has_row = stmt->step();
    if (!has_row) {
      return fail("DB schema row read failed for table '" + std::string(table) + "': " + has_row.error().message);
    }
    if (!*has_row) break;
    // Field 1 of a table_info row is the column name; field 0 is its position.
    auto name = stmt->get_text(1);
    if (!name) return fail("DB schema column parse failed: " + name.error().message);
    if (text::ascii_iequals(*name, column)) return {};
  }
  // Reached only after the whole list was read. A missing table lists no columns, so it also gets
  // here and the ALTER reports the error.
  if (auto r = conn.exec(alter_sql); !r) {
    return fail("DB migration failed for '" + std::string(table) + "." + std::string(column) +
                "': " + r.error().message);
  }
  return {};
}

bool table_exists(Connection& conn, std::string_view table) {
  auto stmt = conn.prepare("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?1 LIMIT 1");
  // A failed prepare, bind or step also answers false, so false does not prove that the table is
  // absent.
  if (!stmt || !stmt->bind(1, table)) return false;
  auto row = stmt->step();
  return row && *row;
}

}  // namespace tovemar::db
