// Connection opening beyond the error texts: both openers configure alike,
// and a file name SQLite cannot take whole is refused.
#include <gtest/gtest.h>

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
