#include <gtest/gtest.h>

#include "db/connection.h"
#include "db/row.h"
#include "support/temp_dir.h"

namespace tovemar::db {
namespace {

TEST(DbRow, OptionalReadersRefuseOtherStorageClasses) {
  testing::TempDir dir;
  auto conn = open_database_connection(dir / "t.sqlite3");
  ASSERT_TRUE(conn) << conn.error();
  // The cast gives a value of class TEXT whose single byte is not UTF-8, so it passes the class
  // check and is refused for its encoding.
  auto stmt = conn->prepare("SELECT 'text' AS t, 5 AS i, NULL AS n, 2.5 AS r, CAST(X'FF' AS TEXT) AS bad, 7 AS version");
  ASSERT_TRUE(stmt);
  ASSERT_TRUE(*stmt->step());
  EXPECT_EQ(row_get_optional_text(*stmt, "t"), "text");
  EXPECT_EQ(row_get_optional_text(*stmt, "i"), std::nullopt);  // an INTEGER is not converted
  EXPECT_EQ(row_get_optional_text(*stmt, "n"), std::nullopt);
  EXPECT_EQ(row_get_optional_text(*stmt, "bad"), std::nullopt);  // not UTF-8
  EXPECT_EQ(row_get_optional_text(*stmt, "missing"), std::nullopt);
  EXPECT_EQ(row_get_optional_i64(*stmt, "i"), 5);
  // 2.5 is refused, not cut to 2.
  EXPECT_EQ(row_get_optional_i64(*stmt, "r"), std::nullopt);
  EXPECT_EQ(row_get_optional_i64(*stmt, "t"), std::nullopt);
  EXPECT_EQ(row_version_or_column(std::nullopt, *stmt), 7);
  // A given version wins over the column, which holds 7; the column is read only when none is
  // given.
  EXPECT_EQ(row_version_or_column(3, *stmt), 3);
}

TEST(DbConnection, ErrorTextsAndBusy) {
  testing::TempDir dir;
  EXPECT_EQ(open_database_connection(dir / "missing-dir" / "x.sqlite3").error(), "database_operation_failed");
  EXPECT_EQ(open_existing_database(dir / "absent.sqlite3").error(), "database_operation_failed");
  EXPECT_FALSE(std::filesystem::exists(dir / "absent.sqlite3"));

  set_busy_timeout_for_tests(50);
  auto a = open_database_connection(dir / "db.sqlite3");
  auto b = open_database_connection(dir / "db.sqlite3");
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(a->exec("CREATE TABLE t (id TEXT PRIMARY KEY)"));
  ASSERT_TRUE(a->exec("INSERT INTO t VALUES ('x')"));
  auto dup = a->exec("INSERT INTO t VALUES ('x')");
  ASSERT_FALSE(dup);
  EXPECT_EQ(db_error_code_with_context(dup.error(), "DB task create failed"),
            "DB task create failed: UNIQUE constraint failed: t.id");
  EXPECT_EQ(db_error_code(dup.error()), "database_operation_failed");

  // An immediate transaction takes the write lock at its start, so the second connection is
  // refused at begin and not at its first write.
  auto held = begin_immediate_secure_delete(*a);
  ASSERT_TRUE(held);
  auto busy = begin_immediate_secure_delete(*b);
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error(), "database_busy_retryable");
  auto write = b->exec("INSERT INTO t VALUES ('y')");
  ASSERT_FALSE(write);
  // For a busy database the context is dropped and the bare code returned, so a caller can
  // recognize a retryable error.
  EXPECT_EQ(db_error_code_with_context(write.error(), "ctx"), "database_busy_retryable");
  // Dropped without commit: rolled back.
  ASSERT_TRUE(a->exec("INSERT INTO t VALUES ('z')"));
  held->rollback();
  auto count = a->prepare("SELECT count(*) FROM t");
  ASSERT_TRUE(*count->step());
  // Only 'x' remains: the duplicate and 'y' were refused, and 'z' was rolled back.
  EXPECT_EQ(count->column_i64(0), 1);
  set_busy_timeout_for_tests(0);
}

TEST(DbConnection, ForeignKeysOnRecursiveTriggersOff) {
  testing::TempDir dir;
  auto conn = open_database_connection(dir / "db.sqlite3");
  ASSERT_TRUE(conn);
  // SQLite keeps these settings per connection rather than in the file, so they have to be set on
  // each opening.
  for (const auto& [pragma, value] : {std::pair{"foreign_keys", 1}, {"recursive_triggers", 0}, {"secure_delete", 1}}) {
    auto s = conn->prepare(std::string("PRAGMA ") + pragma);
    ASSERT_TRUE(s && *s->step());
    EXPECT_EQ(s->column_i64(0), value) << pragma;
  }
}

}  // namespace
}  // namespace tovemar::db
