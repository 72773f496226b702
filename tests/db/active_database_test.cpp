// The road to the active database and its once-per-path preparation.
#include <gtest/gtest.h>

#include "db/active_database.h"
#include "db/connection.h"
#include "db/db_test_support.h"
#include "db_setup/database_selection.h"
#include "db_setup/schema.h"
#include "support/temp_dir.h"

namespace tovemar::db {
namespace {

using testing::query_int;
using testing::TempDir;

// Shows whether preparation has run: the tests delete the 'default' row, and preparing the file
// puts it back, so the count goes from 0 to 1.
std::int64_t default_rows(const std::filesystem::path& path) {
  return query_int(path, "SELECT COUNT(*) FROM workspaces_local WHERE id = 'default'");
}

// Two prepared files and a state that starts on `local`. Tests switch with `select`, open through
// the active-database functions, and read `prepared` to see which path the state regards as ready.
class DbActiveDatabase : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::copy_prepared_database(local);
    testing::copy_prepared_database(other);
  }

  // Makes `path` active the way a switch does; the caller holds no lock.
  void select(const std::filesystem::path& path, std::optional<std::string> account = std::nullopt) {
    // Selection works on the locked lifecycle data, so the guard is held across the call and
    // released on return, before a test opens the database.
    auto lifecycle = state.lifecycle->lock();
    ASSERT_TRUE(lifecycle);
    ASSERT_TRUE(db_setup::select_active_database(state, **lifecycle, account, path));
  }

  // Empty means that the next open has to prepare the active file.
  std::optional<std::filesystem::path> prepared() { return (*state.maintenance->lock())->prepared_path; }

  TempDir dir;
  std::filesystem::path local = dir / "tovemar.sqlite3";
  std::filesystem::path other = dir / "other.sqlite3";
  // Built from `dir` and `local`, so it must stay declared after both.
  DatabaseState state{dir.path(), local};
};

TEST_F(DbActiveDatabase, NewlySelectedPathIsPreparedOnce) {
  select(other);
  // Selecting only forgets the earlier preparation; the work itself waits for the next open.
  EXPECT_EQ(prepared(), std::nullopt);
  testing::exec_sql(other, "DELETE FROM workspaces_local WHERE id = 'default'");

  ASSERT_TRUE(open_active_database(state));
  EXPECT_EQ(default_rows(other), 1);
  EXPECT_EQ(prepared(), other);

  // Prepared: the second open does not look at the file's rows again.
  testing::exec_sql(other, "DELETE FROM workspaces_local WHERE id = 'default'");
  ASSERT_TRUE(open_active_database(state));
  EXPECT_EQ(default_rows(other), 0);

  // Away and back: prepared again.
  select(local);
  // The switch to `local` alone resets the prepared path, so `other` is treated as new although it
  // was prepared before.
  select(other);
  ASSERT_TRUE(open_active_database(state));
  EXPECT_EQ(default_rows(other), 1);
}

TEST_F(DbActiveDatabase, FailedPreparationRunsAgainNextTime) {
  const auto bare = dir / "bare.sqlite3";
  // A valid database without `workspaces_local`, so ensuring the default workspace has to fail.
  testing::exec_sql(bare, "CREATE TABLE unrelated(x)");
  select(bare);

  auto first = open_active_database(state);
  ASSERT_FALSE(first);
  EXPECT_TRUE(first.error().starts_with("DB default workspace ensure failed: ")) << first.error();
  // The path is recorded only after success; recorded earlier, the broken file would never be
  // prepared.
  EXPECT_EQ(prepared(), std::nullopt);

  testing::copy_prepared_database(bare);
  testing::exec_sql(bare, "DELETE FROM workspaces_local");
  // No new `select` is needed: the path is the same, and the empty record is enough to trigger
  // another try.
  ASSERT_TRUE(open_active_database(state));
  EXPECT_EQ(default_rows(bare), 1);
  EXPECT_EQ(prepared(), bare);
}

TEST_F(DbActiveDatabase, PreparationBusyIsRetryable) {
  // Keeps the wait for the held lock to 20 ms.
  set_busy_timeout_for_tests(20);
  select(other);
  // A file whose default workspace row is missing: its preparation must write.
  testing::exec_sql(other, "DELETE FROM workspaces_local");
  auto holder = testing::open_raw(other);
  // Takes SQLite's write lock but still lets others read, so the open gets as far as the
  // preparation's write and fails there.
  ASSERT_TRUE(holder.exec("BEGIN IMMEDIATE"));
  auto opened = open_active_database(state);
  // Reset before the assertions, because a failing `ASSERT_FALSE` returns at once and would leave
  // the short time-out to later tests.
  set_busy_timeout_for_tests(0);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error(), "database_busy_retryable");
  EXPECT_EQ(prepared(), std::nullopt);
}

TEST_F(DbActiveDatabase, SyncVariantReturnsThePathItOpened) {
  select(other);
  // Takes the two shared parts instead of the whole state and hands back the path with the
  // connection, so the caller need not read the active path again, when it may have changed.
  auto opened = open_active_database_for_sync(*state.active_path, *state.maintenance);
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(opened->path, other);
  EXPECT_EQ(prepared(), other);
}

// Each block poisons one lock of its own state, so every error text can be traced to a single
// lock.
TEST_F(DbActiveDatabase, PoisonedLocksAreTexts) {
  {
    DatabaseState s{dir.path(), local};
    testing::poison(*s.active_path);
    EXPECT_EQ(active_database_path(s).error(), "Failed to access active database path");
    EXPECT_EQ(open_active_database(s).error(), "Failed to access active database path");
  }
  {
    DatabaseState s{dir.path(), local};
    testing::poison(*s.maintenance);
    EXPECT_EQ(open_active_database(s).error(), "Failed to lock maintenance state");
  }
  {
    DatabaseState s{dir.path(), local};
    testing::poison(*s.lifecycle);
    auto guard = s.lifecycle->lock();
    ASSERT_FALSE(guard);
    // The error still owns the poisoned guard; moving it into the call is what gives the lock up.
    EXPECT_EQ(database_file_lifecycle_lock_error(std::move(guard).error()), "Failed to lock database file lifecycle");
    // The poisoned guard was released: the lock can be taken again.
    EXPECT_TRUE(s.lifecycle->try_lock().has_value());
  }
}

TEST_F(DbActiveDatabase, CopiesShareTheirLocksAndValues) {
  DatabaseState copy = state;
  select(other);
  EXPECT_EQ(*active_database_path(copy), other);
  // The epoch starts at 1 and the one `select` on the original makes it 2, which the copy sees as
  // well.
  EXPECT_EQ((*copy.lifecycle->lock())->selection_epoch, 2u);
}

}  // namespace
}  // namespace tovemar::db
