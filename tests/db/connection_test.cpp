// Connection opening beyond the error texts: both openers configure alike,
// read the schema before any transaction, and a file name SQLite cannot take
// whole is refused.
#include <gtest/gtest.h>

#include <fstream>
#include <optional>

#include "db/connection.h"
#include "support/temp_dir.h"

namespace tovemar::db {
namespace {

using testing::TempDir;

std::string pragma_text(Connection& conn, const std::string& pragma) {
  auto stmt = conn.prepare("PRAGMA " + pragma);
  EXPECT_TRUE(stmt);
  EXPECT_TRUE(stmt->step().value_or(false));
  return stmt->column_text(0);
}

TEST(DbConnectionOpen, BothOpenersConfigureAlike) {
  TempDir dir;
  using Opener = Result<Connection> (*)(const std::filesystem::path&);
  for (Opener open : {&open_database_connection, &open_existing_database}) {
    auto opened = open(dir / "a.sqlite3");
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_EQ(pragma_text(*opened, "busy_timeout"), std::to_string(kBusyTimeoutMs));
    EXPECT_EQ(pragma_text(*opened, "secure_delete"), "1");
    EXPECT_EQ(pragma_text(*opened, "foreign_keys"), "1");
    EXPECT_EQ(pragma_text(*opened, "recursive_triggers"), "0");
    EXPECT_EQ(pragma_text(*opened, "journal_mode"), "delete");  // rollback journal, no WAL
  }
}

// Lowers the busy time-out for one test so that a refused lock shows at once.
struct ShortBusyTimeout {
  explicit ShortBusyTimeout(int ms) { set_busy_timeout_for_tests(ms); }
  ~ShortBusyTimeout() { set_busy_timeout_for_tests(0); }
};

// Another process that holds the file's exclusive lock: nobody can read it.
Connection lock_out_readers(const std::filesystem::path& path) {
  auto blocker = Connection::open(path.string(), open_flags::kReadWrite);
  EXPECT_TRUE(blocker);
  EXPECT_TRUE(blocker->exec("BEGIN EXCLUSIVE"));
  return std::move(*blocker);
}

TEST(DbConnectionOpen, TheSchemaIsReadWhenTheConnectionOpens) {
  // A fresh connection that first reads the schema at its first statement
  // does so inside its write transaction, holding the write lock for the
  // whole parse while other processes' writers wait; read at the open, the
  // statements of a later transaction need the file only for their own rows.
  TempDir dir;
  const auto path = dir / "a.sqlite3";
  {
    auto setup = open_database_connection(path);
    ASSERT_TRUE(setup) << setup.error();
    ASSERT_TRUE(setup->exec("CREATE TABLE cells(id INTEGER PRIMARY KEY, v TEXT NOT NULL)"));
  }
  ShortBusyTimeout short_timeout(50);
  using Opener = Result<Connection> (*)(const std::filesystem::path&);
  for (Opener open : {&open_database_connection, &open_existing_database}) {
    auto conn = open(path);
    ASSERT_TRUE(conn) << conn.error();
    {
      Connection blocker = lock_out_readers(path);
      auto insert = conn->prepare("INSERT INTO cells(v) VALUES (?1)");
      ASSERT_TRUE(insert) << insert.error().message;
    }
    auto tx = begin_immediate_secure_delete(*conn);
    ASSERT_TRUE(tx) << tx.error();
    auto insert = conn->prepare("INSERT INTO cells(v) VALUES (?1)");
    ASSERT_TRUE(insert) << insert.error().message;
    ASSERT_TRUE(insert->bind(1, "written"));
    ASSERT_TRUE(insert->run());
    ASSERT_TRUE(tx->commit());
  }
  auto check = open_existing_database(path);
  ASSERT_TRUE(check) << check.error();
  auto count = check->prepare("SELECT COUNT(*) FROM cells");
  ASSERT_TRUE(count && count->step().value_or(false));
  EXPECT_EQ(count->column_i64(0), 2);
}

TEST(DbConnectionOpen, AnUnreadableSchemaLeavesTheErrorToTheFirstStatement) {
  // Reading the schema early is a head start, not a new way to fail: the
  // open succeeds and the first statement meets the error as it always did.
  TempDir dir;
  ShortBusyTimeout short_timeout(50);
  const auto locked = dir / "locked.sqlite3";
  {
    auto setup = open_database_connection(locked);
    ASSERT_TRUE(setup) << setup.error();
    ASSERT_TRUE(setup->exec("CREATE TABLE cells(id INTEGER PRIMARY KEY)"));
  }
  const auto garbage = dir / "garbage.sqlite3";
  std::ofstream(garbage) << std::string(4096, 'x');

  struct Case {
    std::filesystem::path path;
    bool hold_lock;
    std::string first_statement_error;
  };
  const Case cases[] = {
      {locked, true, "database is locked"},
      {garbage, false, "file is not a database"},
  };
  using Opener = Result<Connection> (*)(const std::filesystem::path&);
  for (const auto& c : cases) {
    for (Opener open : {&open_database_connection, &open_existing_database}) {
      std::optional<Connection> blocker;
      if (c.hold_lock) blocker = lock_out_readers(c.path);
      auto conn = open(c.path);
      ASSERT_TRUE(conn) << c.path << ": " << conn.error();
      auto stmt = conn->prepare("SELECT COUNT(*) FROM cells");
      ASSERT_FALSE(stmt) << c.path;
      EXPECT_EQ(stmt.error().message, c.first_statement_error) << c.path;
    }
  }
}

TEST(DbConnectionOpen, MissingFileIsCreatedOnlyByTheCreatingOpener) {
  TempDir dir;
  const auto missing = dir / "missing.sqlite3";
  EXPECT_EQ(open_existing_database(missing).error(), "database_operation_failed");
  EXPECT_TRUE(open_database_connection(missing));
  EXPECT_TRUE(std::filesystem::exists(missing));
}

TEST(DbConnectionOpen, NameWithNulIsRefused) {
  // SQLite would read the name cut short at the NUL and open another file.
  TempDir dir;
  std::string with_nul = (dir / "cut").string();
  with_nul += std::string("\0.sqlite3", 9);
  EXPECT_EQ(open_database_connection(std::filesystem::path(with_nul)).error(), "database_operation_failed");
  EXPECT_EQ(open_existing_database(std::filesystem::path(with_nul)).error(), "database_operation_failed");
  EXPECT_FALSE(std::filesystem::exists(dir / "cut"));
}

}  // namespace
}  // namespace tovemar::db
