// The per-connection statement cache: a kept statement comes back clean, a
// nested use gets its own, schema changes are followed, and a statement
// outliving its connection is finalized rather than left dangling.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <optional>
#include <string>

#include "db/connection.h"
#include "support/sqlite_helpers.h"
#include "support/temp_dir.h"

namespace tovemar::db {
namespace {

using testing::exec_sql;
using testing::open_test_db;
using testing::TempDir;

int open_statements(Connection& conn) {
  int n = 0;
  for (sqlite3_stmt* s = sqlite3_next_stmt(conn.handle(), nullptr); s; s = sqlite3_next_stmt(conn.handle(), s)) ++n;
  return n;
}

std::string cell(Statement& stmt, int i) {
  return stmt.column_type(i) == ColumnType::Null ? "<null>" : stmt.column_text(i);
}

struct ShortBusyTimeout {
  explicit ShortBusyTimeout(int ms) { set_busy_timeout_for_tests(ms); }
  ~ShortBusyTimeout() { set_busy_timeout_for_tests(kBusyTimeoutMs); }
};

TEST(DbStatementCache, AKeptStatementComesBackResetWithoutItsBindings) {
  TempDir dir;
  auto conn = open_test_db(dir / "a.sqlite3");
  exec_sql(conn, "CREATE TABLE t (a TEXT, b TEXT); INSERT INTO t VALUES ('1', 'x'), ('2', 'y'), ('3', 'z')");
  constexpr std::string_view kEcho = "SELECT ?1, ?2";
  constexpr std::string_view kRows = "SELECT a FROM t ORDER BY a";

  sqlite3_stmt* first = nullptr;
  {
    auto stmt = conn.prepare_cached(kEcho);
    ASSERT_TRUE(stmt);
    first = (*stmt)->handle();
    ASSERT_TRUE((*stmt)->bind_all("left", std::int64_t{7}));
    ASSERT_TRUE((*stmt)->step().value_or(false));
    EXPECT_EQ(cell(**stmt, 0), "left");
    EXPECT_EQ(cell(**stmt, 1), "7");
  }
  {
    // The same statement, with nothing bound from its last use.
    auto stmt = conn.prepare_cached(kEcho);
    ASSERT_TRUE(stmt);
    EXPECT_EQ((*stmt)->handle(), first);
    ASSERT_TRUE((*stmt)->step().value_or(false));
    EXPECT_EQ(cell(**stmt, 0), "<null>");
    EXPECT_EQ(cell(**stmt, 1), "<null>");
  }
  {
    // Dropped in the middle of its rows...
    auto stmt = conn.prepare_cached(kRows);
    ASSERT_TRUE(stmt);
    ASSERT_TRUE((*stmt)->step().value_or(false));
    EXPECT_EQ(cell(**stmt, 0), "1");
  }
  {
    // ...it holds no read lock: another connection can commit a write.
    ShortBusyTimeout quick(50);
    auto other = open_database_connection(dir / "a.sqlite3");
    ASSERT_TRUE(other) << other.error();
    auto wrote = other->exec("BEGIN IMMEDIATE; INSERT INTO t VALUES ('0', 'w'); COMMIT");
    EXPECT_TRUE(wrote) << wrote.error().message;
  }
  {
    // ...and starts again from the first row.
    auto stmt = conn.prepare_cached(kRows);
    ASSERT_TRUE(stmt);
    std::string seen;
    while ((*stmt)->step().value_or(false)) seen += cell(**stmt, 0);
    EXPECT_EQ(seen, "0123");
  }
  // One statement per text is kept, nothing more.
  EXPECT_EQ(open_statements(conn), 2);
}

TEST(DbStatementCache, ANestedUseOfOneTextGetsAStatementOfItsOwn) {
  TempDir dir;
  auto conn = open_test_db(dir / "a.sqlite3");
  exec_sql(conn, "CREATE TABLE t (a INTEGER); INSERT INTO t VALUES (1), (2)");
  constexpr std::string_view kSql = "SELECT a FROM t WHERE a >= ?1 ORDER BY a";
  std::string seen;
  {
    auto outer = conn.prepare_cached(kSql);
    ASSERT_TRUE(outer);
    ASSERT_TRUE((*outer)->bind(1, 1));
    while ((*outer)->step().value_or(false)) {
      const auto a = (*outer)->column_i64(0);
      auto inner = conn.prepare_cached(kSql);
      ASSERT_TRUE(inner);
      EXPECT_NE((*inner)->handle(), (*outer)->handle());
      ASSERT_TRUE((*inner)->bind(1, a));
      while ((*inner)->step().value_or(false)) seen += std::to_string(a) + std::to_string((*inner)->column_i64(0)) + " ";
    }
  }
  // The outer walk was not disturbed by the inner one.
  EXPECT_EQ(seen, "11 12 22 ");
  // Both came back; one is kept.
  EXPECT_EQ(open_statements(conn), 1);
}

TEST(DbStatementCache, AKeptStatementFollowsSchemaChanges) {
  TempDir dir;
  auto conn = open_test_db(dir / "a.sqlite3");
  exec_sql(conn, "CREATE TABLE t (a TEXT); INSERT INTO t VALUES ('row')");
  constexpr std::string_view kSql = "SELECT * FROM t";
  auto read_row = [&]() -> DbResult<std::string> {
    auto stmt = conn.prepare_cached(kSql);
    if (!stmt) return std::unexpected(stmt.error());
    auto row = (*stmt)->step();
    if (!row) return std::unexpected(row.error());
    std::string out;
    for (int i = 0; i < (*stmt)->column_count(); ++i) out += (i ? "|" : "") + cell(**stmt, i);
    return out;
  };
  EXPECT_EQ(read_row().value_or("?"), "row");

  // Another connection changes the table under the kept statement.
  auto other = open_test_db(dir / "a.sqlite3");
  exec_sql(other, "ALTER TABLE t ADD COLUMN b TEXT NOT NULL DEFAULT 'b'");
  EXPECT_EQ(read_row().value_or("?"), "row|b");

  exec_sql(other, "DROP TABLE t");
  const auto gone = read_row();
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message, "no such table: t");

  exec_sql(other, "CREATE TABLE t (x INTEGER, y INTEGER, z INTEGER); INSERT INTO t VALUES (1, 2, 3)");
  EXPECT_EQ(read_row().value_or("?"), "1|2|3");
}

TEST(DbStatementCache, StatementsOutlivingOrFollowingTheirConnection) {
  TempDir dir;
  constexpr std::string_view kSql = "SELECT 40 + ?1";
  {
    // Lent out when the connection closes: finalized when dropped (the
    // sanitizer build reports a use after free or a leak otherwise).
    auto conn = open_test_db(dir / "a.sqlite3");
    auto lent = conn.prepare_cached(kSql);
    ASSERT_TRUE(lent);
    ASSERT_TRUE((*lent)->bind(1, 2));
    ASSERT_TRUE((*lent)->step().value_or(false));
    EXPECT_EQ((*lent)->column_i64(0), 42);
    auto kept = conn.prepare_cached("SELECT 1");
    ASSERT_TRUE(kept);
    { auto drop = std::move(*kept); }
    EXPECT_EQ(open_statements(conn), 2);
    conn.close();
  }
  {
    // A moved connection takes its kept statements along, and statements
    // lent before the move come back to it.
    auto first = open_test_db(dir / "a.sqlite3");
    std::optional<CachedStatement> lent;
    sqlite3_stmt* handle = nullptr;
    {
      auto stmt = first.prepare_cached(kSql);
      ASSERT_TRUE(stmt);
      handle = (*stmt)->handle();
      lent.emplace(std::move(*stmt));
    }
    Connection second = std::move(first);
    lent.reset();
    auto again = second.prepare_cached(kSql);
    ASSERT_TRUE(again);
    EXPECT_EQ((*again)->handle(), handle);
    ASSERT_TRUE((*again)->bind(1, 1));
    ASSERT_TRUE((*again)->step().value_or(false));
    EXPECT_EQ((*again)->column_i64(0), 41);
  }
  {
    // A connection closed and assigned anew starts with an empty cache.
    auto conn = open_test_db(dir / "a.sqlite3");
    ASSERT_TRUE(conn.prepare_cached(kSql));
    conn = open_test_db(dir / "b.sqlite3");
    EXPECT_EQ(open_statements(conn), 0);
    auto stmt = conn.prepare_cached(kSql);
    ASSERT_TRUE(stmt);
    EXPECT_EQ(open_statements(conn), 1);
  }
  {
    // A text that does not compile is refused with SQLite's message and
    // nothing is kept.
    auto conn = open_test_db(dir / "a.sqlite3");
    auto bad = conn.prepare_cached("SELECT FROM");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message, "near \"FROM\": syntax error");
    EXPECT_EQ(open_statements(conn), 0);
  }
}

}  // namespace
}  // namespace tovemar::db
