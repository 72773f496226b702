/*
 * Builds SQLite files in known states and inspects them by path. The statement and query helpers
 * each open a connection of their own through open_raw, so a caller needs only the path. Database
 * failures are thrown as std::runtime_error, which fails the calling test without a check at the
 * call site.
 */
#include "db/db_test_support.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace tovemar::testing {

db::Connection open_raw(const std::filesystem::path& path) {
  auto conn = db::Connection::open(path.string(), db::open_flags::kReadWrite | db::open_flags::kCreate);
  if (!conn) throw std::runtime_error("open failed: " + conn.error().message);
  return std::move(*conn);
}

void exec_sql(const std::filesystem::path& path, const std::string& sql) {
  auto conn = open_raw(path);
  if (auto r = conn.exec(sql); !r) throw std::runtime_error("exec failed: " + r.error().message);
}

std::optional<std::string> query_text(const std::filesystem::path& path, const std::string& sql) {
  auto conn = open_raw(path);
  auto stmt = conn.prepare(sql);
  if (!stmt) throw std::runtime_error("prepare failed: " + stmt.error().message);
  auto row = stmt->step();
  if (!row) throw std::runtime_error("step failed: " + row.error().message);
  // No row and a NULL in the first column both give nullopt; a caller cannot tell them apart.
  if (!*row || stmt->column_type(0) == db::ColumnType::Null) return std::nullopt;
  return stmt->column_text(0);
}

std::int64_t query_int(const std::filesystem::path& path, const std::string& sql) {
  auto conn = open_raw(path);
  auto stmt = conn.prepare(sql);
  if (!stmt) throw std::runtime_error("prepare failed: " + stmt.error().message);
  auto row = stmt->step();
  if (!row || !*row) throw std::runtime_error("no row");
  return stmt->column_i64(0);
}

bool has_table(const std::filesystem::path& path, const std::string& table) {
  return query_int(path, "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = '" + table + "'") == 1;
}

void make_valid_database(const std::filesystem::path& path) {
  std::filesystem::create_directories(path.parent_path());
  exec_sql(path,
           "CREATE TABLE fixture(id INTEGER PRIMARY KEY, body TEXT);"
           "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 200) "
           "INSERT INTO fixture(body) SELECT printf('row %d %s', i, hex(randomblob(40))) FROM n;");
}

void make_malformed_database(const std::filesystem::path& path) {
  // An existing file may already hold the fixture table, and creating it again would fail.
  std::filesystem::remove(path);
  make_valid_database(path);
  std::string bytes = read_file(path);
  // The 100-byte SQLite header stays intact, so the file still counts as a database; the damage
  // starts at the first page's b-tree header.
  for (std::size_t i = 100; i < 300; ++i) bytes[i] = '\xFF';
  write_file(path, bytes);
}

db::FileOps RecordedSleeps::ops() {
  db::FileOps ops = db::file_ops();
  // The callback keeps a pointer to this object, which must therefore outlive the installed
  // operations.
  ops.sleep = [this](std::chrono::milliseconds ms) { waits.push_back(ms); };
  return ops;
}

}  // namespace tovemar::testing
