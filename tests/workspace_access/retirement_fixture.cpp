// Retirement test fixtures.
#include "workspace_access/retirement_fixture.h"

#include "db_setup/database_selection.h"
#include "workspace_access/scope.h"

namespace tovemar::testing {

// Plants rows through whatever connection the caller passes, filling in columns the caller left
// out, and binds a prepared database to one account for the retirement tests. plant_row reads a
// table's columns from SQLite itself, so tests name only the values they care about. SetUp selects
// the active database before scope() can capture a token from the same state_. Call plant_row
// outside a transaction, since SQLite ignores a change of foreign_keys inside one.
void plant_row(db::Connection& conn, const std::string& table, const std::map<std::string, std::string>& values) {
  static int counter = 0;
  exec_sql(conn, "PRAGMA foreign_keys = OFF; PRAGMA ignore_check_constraints = ON;");
  std::string columns;
  std::string placeholders;
  std::vector<std::string> bound;
  auto info = conn.prepare("SELECT name, type, \"notnull\", dflt_value, pk FROM pragma_table_info(?1)");
  ASSERT_TRUE(info && info->bind(1, table));
  bool any = false;
  while (info->step().value_or(false)) {
    any = true;
    const std::string name = info->column_text(0);
    const std::string type = ascii_lower_copy(info->column_text(1));
    // A primary key counts as required even when SQLite reports it as nullable, so a key the
    // caller left out still gets a filler.
    const bool required = info->column_i64(2) != 0 || info->column_i64(4) != 0;
    const bool has_default = info->column_type(3) != db::ColumnType::Null;
    std::string value;
    if (auto it = values.find(name); it != values.end()) {
      // Values travel as text; in a column with integer affinity SQLite stores "1" as the number
      // 1.
      value = it->second;
    } else if (required && !has_default) {
      // Distinct fillers, so unique indexes never join two planted rows.
      value = type.find("int") != std::string::npos ? std::to_string(100000 + ++counter)
                                                    : "row-" + std::to_string(++counter);
    } else {
      continue;
    }
    columns += (columns.empty() ? "" : ", ") + ("\"" + name + "\"");
    placeholders += (placeholders.empty() ? "?" : ", ?");
    bound.push_back(value);
  }
  ASSERT_TRUE(any) << "no table " << table;
  auto insert = conn.prepare("INSERT INTO \"" + table + "\" (" + columns + ") VALUES (" + placeholders + ")");
  ASSERT_TRUE(insert) << table << ": " << insert.error().message;
  for (std::size_t i = 0; i < bound.size(); ++i) ASSERT_TRUE(insert->bind(static_cast<int>(i + 1), bound[i]));
  const auto ran = insert->run();
  ASSERT_TRUE(ran) << table << ": " << ran.error().message;
  exec_sql(conn, "PRAGMA foreign_keys = ON; PRAGMA ignore_check_constraints = OFF;");
}

std::vector<std::string> tables_with_column(db::Connection& conn, const std::string& column) {
  return query_rows(conn,
                    "SELECT m.name FROM sqlite_master m JOIN pragma_table_info(m.name) p WHERE m.type = 'table' "
                    "AND p.name = '" + column + "' ORDER BY m.name");
}

void RetirementTest::SetUp() {
  PreparedDatabaseTest::SetUp();
  state_ = std::make_unique<db::DatabaseState>(dir_.path(), path_);
  // The guard stays held through the selection, which takes the locked value as an argument.
  auto lifecycle = state_->lifecycle->lock();
  ASSERT_TRUE(db_setup::select_active_database(*state_, **lifecycle, std::string(kAccount), path_));
}

state::NativeWorkspaceScopeToken RetirementTest::scope() {
  auto token = workspace_access::workspace_access_capture_scope(runtime_, *state_, kAccount);
  EXPECT_TRUE(token) << token.error();
  // After a failed expectation an empty token is returned, so the test goes on and the failure
  // above is still reported.
  return token.value_or(state::NativeWorkspaceScopeToken{});
}

}  // namespace tovemar::testing
