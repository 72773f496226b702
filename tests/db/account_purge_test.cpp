// Deleted-account purge, the start-up scan of its markers, and the deletion
// of a user's database file.
#include <gtest/gtest.h>

#include "state/runtime_state.h"
#include "db/active_database.h"
#include "db/database_files.h"
#include "db/db_test_support.h"
#include "db_setup/account_purge.h"
#include "db_setup/database_open.h"
#include "db_setup/database_selection.h"
#include "support/temp_dir.h"

namespace tovemar::db {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

// The name the production code must derive for the user id "abc". It is written out instead of
// computed, so a change in how names are derived makes these tests fail.
constexpr const char* kAbcFile = "tovemar-user-ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad.sqlite3";

// Each test works on a fresh folder that holds a prepared local database, with `state` pointing at
// it. The tests call the purge and delete functions on that state, then compare the files on disk
// with the counters kept behind the lifecycle lock.
class DbAccountPurge : public ::testing::Test {
 protected:
  // The prepared file has to be in place before `init_database` looks at the folder, and the path
  // it reports goes into `state`. A failed assertion here leaves `state` null, and GoogleTest then
  // skips the test body.
  void SetUp() override {
    testing::copy_prepared_database(dir / "tovemar.sqlite3");
    auto opened = db_setup::init_database(dir.path());
    ASSERT_TRUE(opened) << opened.error();
    state = std::make_shared<DatabaseState>(dir.path(), opened->database_path);
  }

  // Puts a prepared file under the user's name first, then switches to it. The switch raises the
  // selection epoch from 1 to 2, which the epoch checks after it count on.
  void use_abc() {
    testing::copy_prepared_database(user_file());
    ASSERT_TRUE(db_setup::db_use_user(app, runtime, *state, "abc"));
  }
  std::filesystem::path active() { return *active_database_path(*state); }
  // The guard is a temporary that lives until the value has been copied out, so call this only
  // while the test itself holds no lifecycle lock.
  std::uint64_t epoch() { return (*state->lifecycle->lock())->selection_epoch; }
  // Counts per file: 0 for a file that no purge or delete has reached, 1 after the first one.
  std::uint64_t generation(const std::filesystem::path& p) { return (*state->lifecycle->lock())->file_generation(p); }
  std::filesystem::path user_file() const { return dir / kAbcFile; }
  // A marker bears the same name as the database file it stands for, one folder down; that name is
  // how the start-up scan finds the file to delete.
  std::filesystem::path marker() const { return dir / "pending-account-purges" / kAbcFile; }

  // Declared first and so destroyed last, after `state`, which refers to paths inside it.
  TempDir dir;
  platform::AppHandle app = std::make_shared<platform::App>(std::make_shared<platform::RecordingEventSink>(),
                                                            platform::Folders{}, platform::App::Options{1, 1});
  state::AppRuntimeState runtime;
  // A pointer because the state can be built only once `SetUp` knows the database path.
  std::shared_ptr<DatabaseState> state;
};

TEST_F(DbAccountPurge, PurgingTheActiveUserSwitchesToLocalAndRemovesEverything) {
  use_abc();
  // Side files that share the database's name as a prefix; a purge must take them along with the
  // main file.
  for (const char* suffix : {"-journal", "-wal", "-shm", ".schema-lock", ".corrupt-17"}) {
    testing::write_file(dir / (std::string(kAbcFile) + suffix), "x");
  }
  // The blanks around the id must be trimmed, or the purge would work on another file name and
  // leave the files of "abc" behind.
  auto purged = db_setup::db_purge_deleted_account_data(*state, " abc ");
  ASSERT_TRUE(purged) << purged.error();
  EXPECT_EQ(purged->status, db_setup::AccountPurgeStatus::Purged);
  EXPECT_EQ(active(), dir / "tovemar.sqlite3");
  EXPECT_EQ((*state->lifecycle->lock())->bound_account_user_id, std::nullopt);
  // The epoch starts at 1, `use_abc` makes it 2, and the purge's switch back to the local database
  // makes it 3.
  EXPECT_EQ(epoch(), 3u);
  EXPECT_EQ(generation(user_file()), 1u);
  for (const char* suffix : {"", "-journal", "-wal", "-shm", ".schema-lock", ".corrupt-17"}) {
    EXPECT_FALSE(std::filesystem::exists(dir / (std::string(kAbcFile) + suffix))) << suffix;
  }
  // The marker outlives even a complete purge, and it is an empty file: its name carries all the
  // information.
  EXPECT_TRUE(std::filesystem::exists(marker()));
  EXPECT_EQ(testing::read_file(marker()), "");

  // Again: the marker is rewritten, nothing is left to delete.
  testing::write_file(marker(), "stale");
  // By now the local database is active, so no switch is needed and the epoch stays at 3.
  EXPECT_EQ(db_setup::db_purge_deleted_account_data(*state, "abc")->status, db_setup::AccountPurgeStatus::Purged);
  EXPECT_EQ(testing::read_file(marker()), "");
  EXPECT_EQ(epoch(), 3u);
}

// One row of the retry table: the errors fed to the remover, and the outcome and pauses they must
// lead to.
struct RetryCase {
  const char* name;
  std::vector<std::errc> failures;  // one per attempt on the main file; then the system's remover
  db_setup::AccountPurgeStatus status;
  // Pauses fall between attempts only, so six failed attempts give five waits.
  std::vector<std::chrono::milliseconds> waits;
};

// The waits double from 100 ms and stop growing at 800 ms, with six attempts at most. Five
// failures therefore still end in `Purged` on the sixth attempt, while six end in `Deferred`. Busy
// and permission errors are retried; an I/O error defers at once, without a wait.
TEST_F(DbAccountPurge, HeldFilesAreWaitedForThenDeferred) {
  const RetryCase cases[] = {
      {"free at once", {}, db_setup::AccountPurgeStatus::Purged, {}},
      {"held twice", {std::errc::device_or_resource_busy, std::errc::text_file_busy}, db_setup::AccountPurgeStatus::Purged,
       {100ms, 200ms}},
      {"held throughout", std::vector<std::errc>(6, std::errc::permission_denied), db_setup::AccountPurgeStatus::Deferred,
       {100ms, 200ms, 400ms, 800ms, 800ms}},
      {"held until the last attempt",
       {std::errc::operation_not_permitted, std::errc::operation_not_permitted, std::errc::operation_not_permitted,
        std::errc::operation_not_permitted, std::errc::operation_not_permitted},
       db_setup::AccountPurgeStatus::Purged, {100ms, 200ms, 400ms, 800ms, 800ms}},
      {"another error", {std::errc::io_error}, db_setup::AccountPurgeStatus::Deferred, {}},
  };
  for (const auto& c : cases) {
    testing::write_file(user_file(), "x");
    testing::RecordedSleeps sleeps;
    auto ops = sleeps.ops();
    // Copied before the member is replaced, so the lambda can still reach the real remover.
    const auto system_remove = ops.remove_file;
    std::size_t attempts = 0;
    ops.remove_file = [&](const std::filesystem::path& p) {
      // Only the main file uses up the listed errors. With two errors, attempts 0 and 1 fail and
      // the third call falls through to the real remover.
      if (p == user_file() && attempts < c.failures.size()) return std::make_error_code(c.failures[attempts++]);
      return system_remove(p);
    };
    // Destroyed before `attempts` and `system_remove`, which the installed lambda holds by
    // reference.
    const testing::ScopedFileOps held(ops);
    auto purged = db_setup::db_purge_deleted_account_data(*state, "abc");
    ASSERT_TRUE(purged) << c.name << ": " << purged.error();
    EXPECT_EQ(purged->status, c.status) << c.name;
    EXPECT_EQ(sleeps.waits, c.waits) << c.name;
    // The file may remain only when the purge was deferred.
    EXPECT_EQ(std::filesystem::exists(user_file()), c.status == db_setup::AccountPurgeStatus::Deferred) << c.name;
    // The lock is free again after every attempt.
    EXPECT_TRUE(state->lifecycle->try_lock().has_value()) << c.name;
  }
}

TEST_F(DbAccountPurge, RefusalsAndMarkerFailures) {
  EXPECT_EQ(db_setup::db_purge_deleted_account_data(*state, " ").error(), "workspace_access_scope_unavailable");
  // "Local" is turned down with the same text as a blank id, so the local database cannot be
  // purged as if it were an account.
  EXPECT_EQ(db_setup::db_purge_deleted_account_data(*state, "Local").error(), "workspace_access_scope_unavailable");

  // A plain file where the marker folder belongs makes it impossible to write a marker.
  testing::write_file(dir / "pending-account-purges", "not a directory");
  use_abc();
  EXPECT_EQ(db_setup::db_purge_deleted_account_data(*state, "abc").error(), "account_deletion_marker_failed");
  // Nothing else happened.
  EXPECT_EQ(active(), user_file());
  // Without a marker the purge must stop before it switches databases or touches the file, hence
  // generation 0.
  EXPECT_EQ(generation(user_file()), 0u);

  std::filesystem::remove(dir / "pending-account-purges");
  testing::poison(*state->lifecycle);
  EXPECT_EQ(db_setup::db_purge_deleted_account_data(*state, "abc").error(), "Failed to lock database file lifecycle");
  // The marker is written before the lifecycle lock is taken, so a purge that fails on the lock
  // still leaves work for the start-up scan.
  EXPECT_TRUE(std::filesystem::exists(marker()));
}

TEST_F(DbAccountPurge, StartUpScanFinishesDeferredPurges) {
  // Same digits in upper case. This needs a file system that tells case apart; otherwise it would
  // be the same file as `kAbcFile`.
  const std::string upper = "tovemar-user-BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD.sqlite3";
  const std::string other_user = *user_database_file_name("someone");
  const std::string held_user = *user_database_file_name("held");
  for (const std::string& name :
       {std::string(kAbcFile), upper, other_user, held_user, std::string("tovemar-user-abc.sqlite3")}) {
    testing::write_file(dir / name, "db");
  }
  for (const std::string& name : {std::string(kAbcFile), upper, held_user, std::string("tovemar-user-abc.sqlite3"),
                                  std::string("notes.txt")}) {
    testing::write_file(dir / "pending-account-purges" / name, "");
  }
  // A directory with a marker's name is not a marker.
  std::filesystem::create_directories(dir / "pending-account-purges" / other_user);

  auto ops = file_ops();
  const auto system_remove = ops.remove_file;
  ops.remove_file = [&](const std::filesystem::path& p) {
    if (p == dir / held_user) return std::make_error_code(std::errc::device_or_resource_busy);
    return system_remove(p);
  };
  const testing::ScopedFileOps held(ops);
  ::testing::internal::CaptureStderr();
  // The scan takes just the folder, no `DatabaseState`, so it can run before any database has been
  // selected.
  const auto scanned = db_setup::resume_pending_account_purges(dir.path());
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(scanned) << scanned.error();
  // The single line is for the held file. Skipped names produce no output, and the scan as a whole
  // still succeeds.
  EXPECT_EQ(err, "[tovemar] Deleted-account local cleanup remains pending.\n");
  EXPECT_FALSE(std::filesystem::exists(dir / kAbcFile));
  // The upper-case name and the short "tovemar-user-abc" name both have markers, yet their files
  // stay: a marker counts only if its name has the exact form of a user database file.
  EXPECT_TRUE(std::filesystem::exists(dir / upper));
  EXPECT_TRUE(std::filesystem::exists(dir / other_user));
  EXPECT_TRUE(std::filesystem::exists(dir / held_user));
  EXPECT_TRUE(std::filesystem::exists(dir / "tovemar-user-abc.sqlite3"));
}

// No folder means nothing is pending, which is a success; a folder path that cannot be listed is
// an error.
TEST(DbAccountPurgeScan, MissingOrUnreadableMarkerFolder) {
  TempDir dir;
  EXPECT_TRUE(db_setup::resume_pending_account_purges(dir.path()));
  testing::write_file(dir / "pending-account-purges", "");
  EXPECT_FALSE(db_setup::resume_pending_account_purges(dir.path()));
}

// Unlike a purge, this deletion removes the main file alone and leaves the journal and the corrupt
// copy.
TEST_F(DbAccountPurge, DeletingAnInactiveUsersFileKeepsTheRest) {
  testing::make_valid_database(user_file());
  for (const char* suffix : {"-journal", ".corrupt-9"}) testing::write_file(dir / (std::string(kAbcFile) + suffix), "x");
  ASSERT_TRUE(db_setup::db_delete_user_data(*state, "abc"));
  EXPECT_FALSE(std::filesystem::exists(user_file()));
  EXPECT_TRUE(std::filesystem::exists(dir / (std::string(kAbcFile) + "-journal")));
  EXPECT_TRUE(std::filesystem::exists(dir / (std::string(kAbcFile) + ".corrupt-9")));
  EXPECT_EQ(active(), dir / "tovemar.sqlite3");
  // The epoch moves from 1 to 2 although the active database stays the same.
  EXPECT_EQ(epoch(), 2u);
  EXPECT_EQ(generation(user_file()), 1u);

  // A missing file is not an error; the counters still move.
  ASSERT_TRUE(db_setup::db_delete_user_data(*state, "abc"));
  EXPECT_EQ(epoch(), 3u);
  EXPECT_EQ(db_setup::db_delete_user_data(*state, "\t").error(), "User ID is required");
}

// The user stays bound and active, and a fresh database takes the old one's place: the test's own
// table is gone, while the regular `settings` table is there.
TEST_F(DbAccountPurge, DeletingTheActiveUsersFileStartsThemOver) {
  use_abc();
  testing::exec_sql(user_file(), "CREATE TABLE mine(x)");
  ASSERT_TRUE(db_setup::db_delete_user_data(*state, "abc"));
  EXPECT_EQ(active(), user_file());
  EXPECT_EQ((*state->lifecycle->lock())->bound_account_user_id, "abc");
  EXPECT_FALSE(testing::has_table(user_file(), "mine"));
  EXPECT_TRUE(testing::has_table(user_file(), "settings"));
}

TEST_F(DbAccountPurge, DeleteFailures) {
  testing::write_file(user_file(), "x");
  auto ops = file_ops();
  ops.remove_file = [](const std::filesystem::path&) { return std::make_error_code(std::errc::permission_denied); };
  {
    // Limited to this block, so the real remover is back for the epoch check below.
    const testing::ScopedFileOps held(ops);
    EXPECT_EQ(db_setup::db_delete_user_data(*state, "abc").error(),
              "Could not remove local data file '" + user_file().string() + "': Permission denied (os error 13)");
  }
  (*state->lifecycle->lock())->selection_epoch = DatabaseFileLifecycle::kMax;
  EXPECT_EQ(db_setup::db_delete_user_data(*state, "abc").error(), "database_selection_epoch_exhausted");
  // The exhausted epoch is detected before anything is removed; otherwise the file would be gone,
  // since the remover works again.
  EXPECT_TRUE(std::filesystem::exists(user_file()));
}

}  // namespace
}  // namespace tovemar::db
