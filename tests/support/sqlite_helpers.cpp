/*
 * Gives tests direct access to SQLite files: opening them, running SQL and turning results into
 * text that can be compared. query_rows carries the column list and both snapshots, while
 * query_value carries query_int; both turn cells into text the same way. SQL errors are reported
 * as test failures at the point of use, and functions that return a value then go on with an empty
 * or partial result. A prepared database file is built once and copied for later callers.
 */
#include "support/sqlite_helpers.h"

#include <algorithm>
#include <cstdlib>
#include <ctime>

#include <gtest/gtest.h>

#include "db/active_database.h"
#include "db/connection.h"
#include "db_setup/schema.h"
#include "support/temp_dir.h"

namespace tovemar::testing {

namespace {

std::string cell_text(const db::Statement& stmt, int i) {
  switch (stmt.column_type(i)) {
    case db::ColumnType::Null: return "<null>";
    case db::ColumnType::Integer: return std::to_string(stmt.column_i64(i));
    case db::ColumnType::Float: return std::to_string(stmt.column_double(i));
    default: return stmt.column_text(i);
  }
}

// Tests open databases without the application's start-up; every test runs
// with the preparation that the start-up installs.
class DatabasePreparationEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { db::install_database_preparation(db_setup::prepare_database_file); }
};

// Registered while static objects are initialised, before main runs the tests, so SetUp comes
// ahead of the first one. GoogleTest takes ownership of the object; the variable exists only to
// make the call happen.
[[maybe_unused]] const auto* const g_preparation_environment =
    ::testing::AddGlobalTestEnvironment(new DatabasePreparationEnvironment);

}  // namespace

db::Connection open_test_db(const std::filesystem::path& path) {
  auto conn = db::open_database_connection(path);
  if (!conn) {
    ADD_FAILURE() << "open failed: " << conn.error();
    return {};
  }
  return std::move(*conn);
}

void exec_sql(db::Connection& conn, const std::string& sql) {
  auto r = conn.exec(sql);
  ASSERT_TRUE(r) << r.error().message << "\n" << sql;
}

// An error while stepping fails the test but still returns the rows read up to then.
std::vector<std::string> query_rows(db::Connection& conn, const std::string& sql) {
  std::vector<std::string> rows;
  auto stmt = conn.prepare(sql);
  if (!stmt) {
    ADD_FAILURE() << stmt.error().message << "\n" << sql;
    return rows;
  }
  while (true) {
    auto has_row = stmt->step();
    if (!has_row) {
      ADD_FAILURE() << has_row.error().message << "\n" << sql;
      return rows;
    }
    if (!*has_row) break;
    std::string line;
    for (int i = 0; i < stmt->column_count(); ++i) {
      if (i) line += "|";
      line += cell_text(*stmt, i);
    }
    rows.push_back(std::move(line));
  }
  return rows;
}

// A missing row and a NULL in the first column both come back as nullopt, so a caller cannot tell
// them apart.
std::optional<std::string> query_value(db::Connection& conn, const std::string& sql) {
  auto stmt = conn.prepare(sql);
  if (!stmt) {
    ADD_FAILURE() << stmt.error().message << "\n" << sql;
    return std::nullopt;
  }
  auto has_row = stmt->step();
  if (!has_row || !*has_row || stmt->column_type(0) == db::ColumnType::Null) return std::nullopt;
  return cell_text(*stmt, 0);
}

// -1 means no value, so a stored -1 looks the same. Text that does not start with a number makes
// std::stoll throw.
std::int64_t query_int(db::Connection& conn, const std::string& sql) {
  const auto v = query_value(conn, sql);
  return v ? std::stoll(*v) : -1;
}

std::vector<std::string> table_columns(db::Connection& conn, const std::string& table) {
  std::vector<std::string> names;
  for (const auto& row : query_rows(conn, "SELECT name FROM pragma_table_info('" + table + "')")) {
    names.push_back(row);
  }
  return names;
}

std::vector<std::string> schema_snapshot(db::Connection& conn) {
  // SQLite keeps a NULL sql for the indexes it creates itself, hence the COALESCE.
  auto rows = query_rows(conn, "SELECT type, name, COALESCE(sql, '') FROM sqlite_master");
  std::sort(rows.begin(), rows.end());
  return rows;
}

std::vector<std::string> rows_snapshot(db::Connection& conn) {
  std::vector<std::string> out;
  const auto tables = query_rows(conn,
                                 "SELECT name FROM sqlite_master WHERE type = 'table' "
                                 "AND name NOT LIKE 'notes_fts%' AND name NOT LIKE 'tasks_fts%' ORDER BY name");
  for (const auto& table : tables) {
    auto rows = query_rows(conn, "SELECT * FROM \"" + table + "\"");
    // SELECT without ORDER BY promises no order; sorting makes two snapshots comparable.
    std::sort(rows.begin(), rows.end());
    for (auto& r : rows) out.push_back(table + ": " + r);
  }
  return out;
}

void copy_prepared_database(const std::filesystem::path& path) {
  static TempDir cache;
  static bool prepared = false;
  // Set only after the schema step succeeded, so a failed step is tried again by the next caller.
  // The cache folder lives until the process ends.
  if (!prepared) {
    auto r = db_setup::migrate_schema(cache.path() / "prepared.sqlite3", false);
    ASSERT_TRUE(r) << r.error();
    prepared = true;
  }
  std::filesystem::create_directories(path.parent_path());
  std::filesystem::copy_file(cache.path() / "prepared.sqlite3", path,
                             std::filesystem::copy_options::overwrite_existing);
}

std::string ascii_lower_copy(std::string s) {
  // Bytes outside A to Z stay as they are, so UTF-8 sequences survive.
  for (auto& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

ScopedTimeZone::ScopedTimeZone(const std::string& tz) {
  // old_ stays empty when TZ was not set, which tells the destructor to remove the variable
  // instead of setting it to an empty text.
  if (const char* old = std::getenv("TZ")) old_ = old;
  setenv("TZ", tz.c_str(), 1);
  tzset();
}

ScopedTimeZone::~ScopedTimeZone() {
  if (old_) {
    setenv("TZ", old_->c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

}  // namespace tovemar::testing
