// Small helpers for tests that look into database files: run SQL, read single
// values and take comparable snapshots of schema and rows. Linking them also
// installs, for the whole test run, the database preparation that the
// application's start-up installs.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "db/sqlite.h"
#include "support/temp_dir.h"

namespace tovemar::testing {

// A configured connection (foreign keys on), or a test failure.
db::Connection open_test_db(const std::filesystem::path& path);

// Runs a batch; a failure fails the test with the statement's message.
void exec_sql(db::Connection& conn, const std::string& sql);

// The first column of the first row as text (NULL: none); integers and reals
// are given in their SQL text form.
std::optional<std::string> query_value(db::Connection& conn, const std::string& sql);
std::int64_t query_int(db::Connection& conn, const std::string& sql);
// Every row, columns joined with "|" (NULL written as "<null>").
std::vector<std::string> query_rows(db::Connection& conn, const std::string& sql);

// The names of a table's columns in their physical order.
std::vector<std::string> table_columns(db::Connection& conn, const std::string& table);

// sqlite_master as "type|name|sql" lines, sorted.
std::vector<std::string> schema_snapshot(db::Connection& conn);
// Every row of every ordinary table (full-text shadow tables left out),
// sorted per table.
std::vector<std::string> rows_snapshot(db::Connection& conn);

// Writes a copy of a file the schema step prepared (without sample content)
// to path. The step runs once per process; copying is much cheaper.
void copy_prepared_database(const std::filesystem::path& path);

std::string ascii_lower_copy(std::string s);

// A test with its own copy of a prepared database file and a connection on it.
class PreparedDatabaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    copy_prepared_database(path_);
    conn_ = open_test_db(path_);
  }
  TempDir dir_;
  std::filesystem::path path_ = dir_ / "db.sqlite3";
  db::Connection conn_;
};

// Sets TZ (and re-reads it) for the life of the object.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const std::string& tz);
  ~ScopedTimeZone();
  ScopedTimeZone(const ScopedTimeZone&) = delete;
  ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

 private:
  std::optional<std::string> old_;
};

}  // namespace tovemar::testing
