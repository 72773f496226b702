// Connections, write transactions and the error texts of database failures.
#include <gtest/gtest.h>

#include "db/connection.h"
#include "db/db_test_support.h"
#include "support/temp_dir.h"

namespace tovemar::db {
namespace {

using testing::TempDir;

class ScopedBusyTimeout {
 public:
  explicit ScopedBusyTimeout(int ms) { set_busy_timeout_for_tests(ms); }
  ~ScopedBusyTimeout() { set_busy_timeout_for_tests(0); }
};

std::int64_t pragma_int(Connection& conn, const std::string& pragma) {
  auto stmt = conn.prepare("PRAGMA " + pragma);
  EXPECT_TRUE(stmt);
  EXPECT_TRUE(stmt->step().value_or(false));
  return stmt->column_i64(0);
}

std::string pragma_text(Connection& conn, const std::string& pragma) {
  auto stmt = conn.prepare("PRAGMA " + pragma);
  EXPECT_TRUE(stmt);
  EXPECT_TRUE(stmt->step().value_or(false));
  return stmt->column_text(0);
}

TEST(DbConnection, EveryConnectionIsConfigured) {
  TempDir dir;
  using Opener = Result<Connection> (*)(const std::filesystem::path&);
  for (Opener open : {&open_database_connection, &open_existing_database}) {
    auto opened = open(dir / "a.sqlite3");
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_EQ(pragma_int(*opened, "busy_timeout"), kBusyTimeoutMs);
    EXPECT_EQ(pragma_int(*opened, "secure_delete"), 1);
    EXPECT_EQ(pragma_int(*opened, "foreign_keys"), 1);
    EXPECT_EQ(pragma_int(*opened, "recursive_triggers"), 0);
    EXPECT_EQ(pragma_text(*opened, "journal_mode"), "delete");  // rollback journal, no WAL
  }
}

TEST(DbConnection, OpenFailuresAreCodes) {
  TempDir dir;
  const auto missing_dir = dir / "no-such-dir" / "x.sqlite3";
  EXPECT_EQ(open_database_connection(missing_dir).error(), "database_operation_failed");
  EXPECT_FALSE(std::filesystem::exists(missing_dir.parent_path()));

  const auto missing = dir / "missing.sqlite3";
  EXPECT_EQ(open_existing_database(missing).error(), "database_operation_failed");
  EXPECT_FALSE(std::filesystem::exists(missing));
  EXPECT_TRUE(open_database_connection(missing));
  EXPECT_TRUE(std::filesystem::exists(missing));

  // A name SQLite would read cut short at the NUL must not open another file.
  std::string with_nul = (dir / "cut").string();
  with_nul += std::string("\0.sqlite3", 9);
  EXPECT_EQ(open_database_connection(std::filesystem::path(with_nul)).error(), "database_operation_failed");
  EXPECT_FALSE(std::filesystem::exists(dir / "cut"));
}

TEST(DbConnection, WriteLockHeldElsewhereIsBusyRetryable) {
  TempDir dir;
  const ScopedBusyTimeout short_wait(20);
  auto holder = open_database_connection(dir / "db.sqlite3");
  ASSERT_TRUE(holder);
  ASSERT_TRUE(holder->exec("CREATE TABLE t(id TEXT PRIMARY KEY)"));
  ASSERT_TRUE(holder->exec("BEGIN IMMEDIATE"));

  auto writer = open_database_connection(dir / "db.sqlite3");
  ASSERT_TRUE(writer);
  auto tx = begin_immediate_secure_delete(*writer);
  ASSERT_FALSE(tx);
  EXPECT_EQ(tx.error(), "database_busy_retryable");

  auto insert = writer->exec("INSERT INTO t(id) VALUES ('a')");
  ASSERT_FALSE(insert);
  EXPECT_EQ(db_error_code_with_context(insert.error(), "DB task create failed"), "database_busy_retryable");
  EXPECT_EQ(db_error_code(insert.error()), "database_busy_retryable");
  EXPECT_EQ(db_error_with_context(insert.error(), "ctx"), "ctx: database is locked");
}

TEST(DbConnection, OtherFailuresCarryContextAndMessage) {
  TempDir dir;
  auto conn = open_database_connection(dir / "db.sqlite3");
  ASSERT_TRUE(conn);
  ASSERT_TRUE(conn->exec("CREATE TABLE tasks(id TEXT PRIMARY KEY); INSERT INTO tasks(id) VALUES ('a')"));
  auto dup = conn->exec("INSERT INTO tasks(id) VALUES ('a')");
  ASSERT_FALSE(dup);
  EXPECT_EQ(db_error_code_with_context(dup.error(), "DB task create failed"),
            "DB task create failed: UNIQUE constraint failed: tasks.id");
  EXPECT_EQ(db_error_code(dup.error()), "database_operation_failed");
}

TEST(DbConnection, DroppedTransactionRollsBack) {
  TempDir dir;
  auto conn = open_database_connection(dir / "db.sqlite3");
  ASSERT_TRUE(conn);
  ASSERT_TRUE(conn->exec("CREATE TABLE t(id TEXT)"));
  {
    auto tx = begin_immediate_secure_delete(*conn);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(conn->exec("INSERT INTO t(id) VALUES ('a')"));
  }
  EXPECT_FALSE(conn->in_transaction());
  EXPECT_EQ(testing::query_int(dir / "db.sqlite3", "SELECT COUNT(*) FROM t"), 0);
}

}  // namespace
}  // namespace tovemar::db
