// Selection of the active database: per-user file names, the switches, the
// removal of a file with its companions and the recovery check.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "state/runtime_state.h"
#include "db/active_database.h"
#include "db/database_files.h"
#include "db/db_test_support.h"
#include "db_setup/database_open.h"
#include "db_setup/database_selection.h"
#include "db_setup/switch_services.h"
#include "support/temp_dir.h"

namespace tovemar::db {
namespace {

using testing::TempDir;

// Checks how one database file becomes the active one and what happens to the files around it.
// DatabaseState keeps its parts behind separate locks, and the tests either call
// select_active_database with the lifecycle lock held or go through the switch commands, which
// take the locks themselves. Progress shows in shared values: the selection epoch, the bound
// account, the active path and the file generations. Failures are provoked by poisoned locks,
// replaced file operations, malformed files and installed services, and the tests then read which
// of those values moved.
constexpr const char* kAbcFile = "tovemar-user-ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad.sqlite3";

TEST(DbSelection, UserDatabaseFileName) {
  EXPECT_EQ(*user_database_file_name("abc"), kAbcFile);
  // The id is trimmed before the name is derived, and the trimming covers the ideographic space
  // U+3000 as well as ASCII blanks. Otherwise one user could end up with two files.
  EXPECT_EQ(*user_database_file_name(" \tabc\u3000"), kAbcFile);
  // The length is 13 characters for "tovemar-user-", 64 hex digits and 8 for ".sqlite3".
  EXPECT_EQ(std::string(kAbcFile).size(), 85u);
  // An id that is empty after trimming is an error and gets no file name.
  EXPECT_EQ(user_database_file_name(" \n").error(), "User ID is required");
  EXPECT_TRUE(is_user_database_file_name(kAbcFile));
}

// An account of nullopt means that none is bound. The changed flag is the expected return value,
// and the epoch and prepared path follow from it.
struct SelectCase {
  const char* name;
  std::optional<std::string> account;
  std::string path;  // relative to the directory
  bool changed;
};

// A selection counts as changed when the path or the account differs from the current one. Each
// case builds a fresh state on a.sqlite3, so no case inherits another's epoch.
TEST(DbSelection, SelectActiveDatabaseChangesOnPathOrAccount) {
  TempDir dir;
  const SelectCase cases[] = {
      {"same path, no account", std::nullopt, "a.sqlite3", false},
      {"account appears", "u1", "a.sqlite3", true},
      {"account differs", "u2", "a.sqlite3", true},
      {"other path", std::nullopt, "b.sqlite3", true},
  };
  for (const auto& c : cases) {
    DatabaseState state{dir.path(), dir / "a.sqlite3"};
    auto lifecycle = state.lifecycle->lock();
    // The "account differs" case needs an earlier account to differ from, so u1 is bound directly.
    // The other cases start with none.
    if (c.account && *c.account == "u2") (*lifecycle)->bound_account_user_id = "u1";
    // The function receives the locked contents by reference, so the caller must already hold the
    // lifecycle lock.
    const auto changed = db_setup::select_active_database(state, **lifecycle, c.account, dir / c.path);
    ASSERT_TRUE(changed) << c.name;
    EXPECT_EQ(*changed, c.changed) << c.name;
    // A new state starts at epoch 1, and a real change moves it by exactly one.
    EXPECT_EQ((*lifecycle)->selection_epoch, c.changed ? 2u : 1u) << c.name;
    EXPECT_EQ((*lifecycle)->bound_account_user_id, c.account) << c.name;
    EXPECT_EQ(*active_database_path(state), dir / c.path) << c.name;
    // A change clears the prepared path, because the earlier preparation was for the previous
    // selection. Without a change it stays set.
    const auto prepared = (*state.maintenance->lock())->prepared_path;
    EXPECT_EQ(prepared.has_value(), !c.changed) << c.name;
  }
}

TEST(DbSelection, PathsCompareByComponents) {
  TempDir dir;
  DatabaseState state{dir.path(), dir / "a.sqlite3"};
  auto lifecycle = state.lifecycle->lock();
  // A doubled slash, a "." component and a trailing slash all name the same file, so none may
  // count as a change.
  for (const std::string same : {"//a.sqlite3", "/./a.sqlite3", "/a.sqlite3/"}) {
    EXPECT_FALSE(*db_setup::select_active_database(state, **lifecycle, std::nullopt, dir.path().string() + same)) << same;
  }
  // ".." leads to the parent directory, so this is a different file that happens to share the
  // name.
  EXPECT_TRUE(*db_setup::select_active_database(state, **lifecycle, std::nullopt, dir.path().string() + "/../a.sqlite3"));
  (*lifecycle)->bump_file_generation(dir.path().string() + "//b.sqlite3");
  // The generation was raised under a spelling with a doubled slash and is found under the plain
  // one, so the lookup also goes by components.
  EXPECT_EQ((*lifecycle)->file_generation(dir / "b.sqlite3"), 1u);
}

TEST(DbSelection, FailedSelectionChangesNothing) {
  TempDir dir;
  {
    DatabaseState state{dir.path(), dir / "a.sqlite3"};
    auto lifecycle = state.lifecycle->lock();
    (*lifecycle)->selection_epoch = DatabaseFileLifecycle::kMax;
    // Epoch kMax has no successor, so a selection that would change something is refused before it
    // touches the path or the account.
    EXPECT_EQ(db_setup::select_active_database(state, **lifecycle, "u", dir / "b.sqlite3").error(),
              "database_selection_epoch_exhausted");
    // Choosing what is already active needs no new epoch, so it still succeeds at the limit.
    EXPECT_FALSE(*db_setup::select_active_database(state, **lifecycle, std::nullopt, dir / "a.sqlite3"));
    EXPECT_EQ(*active_database_path(state), dir / "a.sqlite3");
    EXPECT_EQ((*lifecycle)->bound_account_user_id, std::nullopt);
  }
  {
    DatabaseState state{dir.path(), dir / "a.sqlite3"};
    // The maintenance lock is needed for a change. Its failure must come before any write, so the
    // epoch, account and path below all keep their first values.
    testing::poison(*state.maintenance);
    auto lifecycle = state.lifecycle->lock();
    EXPECT_EQ(db_setup::select_active_database(state, **lifecycle, "u", dir / "b.sqlite3").error(),
              "Failed to lock maintenance state");
    EXPECT_EQ((*lifecycle)->selection_epoch, 1u);
    EXPECT_EQ((*lifecycle)->bound_account_user_id, std::nullopt);
    EXPECT_EQ(*active_database_path(state), dir / "a.sqlite3");
  }
  {
    DatabaseState state{dir.path(), dir / "a.sqlite3"};
    testing::poison(*state.active_path);
    auto lifecycle = state.lifecycle->lock();
    EXPECT_EQ(db_setup::select_active_database(state, **lifecycle, "u", dir / "b.sqlite3").error(),
              "Failed to access active database path");
  }
}

TEST(DbSelection, RemoveDatabaseFilesTakesCompanionsAndQuarantines) {
  TempDir dir;
  const auto n = dir / "x.sqlite3";
  // These are the main file, its SQLite companions, the schema lock and the quarantined copies,
  // whose suffix is "corrupt-" followed by digits only.
  const std::vector<std::string> removed = {"x.sqlite3",           "x.sqlite3-journal",
                                            "x.sqlite3-wal",       "x.sqlite3-shm",
                                            "x.sqlite3.schema-lock", "x.sqlite3.corrupt-1",
                                            "x.sqlite3.corrupt-1700000000000"};
  // The first three break the digits-only suffix: no digit, a trailing letter, an extra extension.
  // The rest belong to another database or carry a suffix that is not a known companion.
  const std::vector<std::string> kept = {"x.sqlite3.corrupt-", "x.sqlite3.corrupt-12a", "x.sqlite3.corrupt-1.bak",
                                         "y.sqlite3", "y.sqlite3.corrupt-1", "x.sqlite3-other"};
  for (const auto& name : removed) testing::write_file(dir / name, "x");
  for (const auto& name : kept) testing::write_file(dir / name, "x");

  ASSERT_TRUE(remove_database_files(n));
  for (const auto& name : removed) EXPECT_FALSE(std::filesystem::exists(dir / name)) << name;
  for (const auto& name : kept) EXPECT_TRUE(std::filesystem::exists(dir / name)) << name;
  // Nothing left to remove is a success too.
  EXPECT_TRUE(remove_database_files(n));
}

TEST(DbSelection, RemoveDatabaseFilesStopsAtFirstFailure) {
  TempDir dir;
  const auto n = dir / "x.sqlite3";
  for (const char* name : {"x.sqlite3", "x.sqlite3-journal", "x.sqlite3-shm"}) testing::write_file(dir / name, "x");
  auto ops = file_ops();
  // The real remove function is kept so that the replacement can pass on every path except the
  // journal.
  const auto system_remove = ops.remove_file;
  ops.remove_file = [&](const std::filesystem::path& p) {
    if (p.filename() == "x.sqlite3-journal") return std::make_error_code(std::errc::device_or_resource_busy);
    return system_remove(p);
  };
  // The replaced operations apply while this object lives, so it has to stay in scope until
  // remove_database_files has returned.
  const testing::ScopedFileOps scoped(ops);
  const auto result = remove_database_files(n);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), std::errc::device_or_resource_busy);
  EXPECT_FALSE(std::filesystem::exists(n));
  // Removal goes main file, then journal, and -shm only later. The failure at the journal
  // therefore leaves the main file gone and -shm in place.
  EXPECT_TRUE(std::filesystem::exists(dir / "x.sqlite3-shm"));
}

// The switch commands, called as the entries call them.
class DbSwitch : public ::testing::Test {
 protected:
  // Both the local file and the file for user "abc" exist before a test starts. The state begins
  // on the path that init_database reports, which is the local one.
  void SetUp() override {
    testing::copy_prepared_database(dir / "tovemar.sqlite3");
    testing::copy_prepared_database(dir / kAbcFile);
    auto opened = db_setup::init_database(dir.path());
    ASSERT_TRUE(opened) << opened.error();
    state = std::make_shared<DatabaseState>(dir.path(), opened->database_path);
  }
  // Installed services outlast a single call, and some tests install lambdas that capture locals
  // by reference. Without the reset, a later test could call into a dead stack frame.
  void TearDown() override { db_setup::reset_database_switch_services(); }

  // This helper and bound() take the lifecycle lock for one expression, so they must not be called
  // while a test holds that lock.
  std::uint64_t epoch() { return (*state->lifecycle->lock())->selection_epoch; }
  std::optional<std::string> bound() { return (*state->lifecycle->lock())->bound_account_user_id; }
  std::filesystem::path active() { return *active_database_path(*state); }
  std::vector<platform::Event> events() { return sink->events(); }

  // Declared first and therefore destroyed last, so the directory outlives the state that refers
  // to files in it.
  TempDir dir;
  std::shared_ptr<platform::RecordingEventSink> sink = std::make_shared<platform::RecordingEventSink>();
  platform::AppHandle app = std::make_shared<platform::App>(sink, platform::Folders{}, platform::App::Options{1, 1});
  state::AppRuntimeState runtime;
  std::shared_ptr<DatabaseState> state;
};

TEST_F(DbSwitch, UseUserAndBackToLocal) {
  (*state->token_leases->lock())->emplace("acct:gmail_modify:", ProviderTokenLease{"tok", 1});
  // The blanks around the id are dropped, so the file and the bound account are those of "abc".
  ASSERT_TRUE(db_setup::db_use_user(app, runtime, *state, "  abc "));
  EXPECT_EQ(active(), dir / kAbcFile);
  EXPECT_EQ(bound(), "abc");
  EXPECT_EQ(epoch(), 2u);
  // The lease put in above must not carry over to another account, so the switch empties the
  // cache.
  EXPECT_TRUE((*state->token_leases->lock())->empty());

  // The same user again: every step runs, nothing changes.
  ASSERT_TRUE(db_setup::db_use_user(app, runtime, *state, "abc"));
  EXPECT_EQ(epoch(), 2u);

  ASSERT_TRUE(db_setup::db_use_local(app, *state));
  EXPECT_EQ(active(), dir / "tovemar.sqlite3");
  EXPECT_EQ(bound(), std::nullopt);
  EXPECT_EQ(epoch(), 3u);
  // Ordinary switches send nothing. Events are kept for recovery.
  EXPECT_TRUE(events().empty());
}

// The database's locks carry their ranks: a caller that already holds one
// the switch takes after, or the lifecycle lock itself (a deadlock without
// the check), stops with both locks named.
using DbSwitchDeathTest = DbSwitch;
TEST_F(DbSwitchDeathTest, SwitchUnderALaterLockStops) {
  // Without the rank check, the second case would wait for a lock its own thread holds and never
  // return.
  if (!lock_order::kChecked) GTEST_SKIP() << "built without the lock-rank check";
  // In this style the child process runs the test binary afresh up to the death statement, instead
  // of carrying on from a bare fork of a process that may have threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The outer lock is taken inside the statement, so only the child ever holds it. Ranks must rise
  // along a chain of locks: 200 after 400 is refused.
  EXPECT_DEATH(
      {
        auto held = state->token_store->lock();
        (void)db_setup::db_use_user(app, runtime, *state, "abc");
      },
      R"(taking "database-file lifecycle lock" \(rank 200\) while holding "token store lock" \(rank 400\))");
  EXPECT_DEATH(
      {
        auto held = state->lifecycle->lock();
        (void)db_setup::db_use_local(app, *state);
      },
      R"(taking "database-file lifecycle lock" \(rank 200\) while holding "database-file lifecycle lock")");
}

TEST_F(DbSwitch, RefusedUsersChangeNothing) {
  // Blank ids and "local" in any letter case are refused after trimming, since the local database
  // is reached through db_use_local.
  for (const char* id : {"", "   ", "local", " LOCAL ", "Local"}) {
    EXPECT_EQ(db_setup::db_use_user(app, runtime, *state, id).error(), "workspace_access_scope_unavailable") << id;
  }
  EXPECT_EQ(epoch(), 1u);
  EXPECT_EQ(active(), dir / "tovemar.sqlite3");
}

TEST_F(DbSwitch, PoisonedLocks) {
  testing::poison(runtime.auth_commit_guard);
  EXPECT_EQ(db_setup::db_use_user(app, runtime, *state, "abc").error(), "mail_scope_changed");
  // Both locks were released.
  EXPECT_TRUE(state->lifecycle->try_lock().has_value());

  testing::poison(*state->lifecycle);
  // The auth guard is still poisoned from above, yet the lifecycle text is reported, so the
  // lifecycle lock is tried first.
  EXPECT_EQ(db_setup::db_use_user(app, runtime, *state, "abc").error(), "Failed to lock database file lifecycle");
  EXPECT_EQ(db_setup::db_use_local(app, *state).error(), "Failed to lock database file lifecycle");
}

TEST_F(DbSwitch, LeaseCacheFailureComesAfterTheSwitch) {
  testing::poison(*state->token_leases);
  // The caller gets an error although the switch has taken effect. An error from db_use_user
  // therefore does not prove that the old database is still active.
  EXPECT_EQ(db_setup::db_use_user(app, runtime, *state, "abc").error(), "communications.account.providerUnavailable");
  EXPECT_EQ(active(), dir / kAbcFile);
}

TEST_F(DbSwitch, ServiceFailuresStopBeforeTheSwitch) {
  // The three slots run in order: an id to exempt, a check on the target file, and the catalogue
  // seed. Here the first fails, and its text reaches the caller unchanged.
  db_setup::install_database_switch_services({[](DatabaseState&) -> Result<std::optional<std::string>> {
                                      return fail("Token store lock poisoned");
                                    },
                                    nullptr, nullptr});
  EXPECT_EQ(db_setup::db_use_user(app, runtime, *state, "abc").error(), "Token store lock poisoned");
  db_setup::reset_database_switch_services();

  std::optional<std::string> exempt_seen;
  // What the first service returns is handed to the second as the exempt id, and the owner arrives
  // trimmed.
  db_setup::install_database_switch_services(
      {[](DatabaseState&) -> Result<std::optional<std::string>> { return std::optional<std::string>("me"); },
       [&](const std::filesystem::path&, const std::string& owner,
           const std::optional<std::string>& exempt) -> Result<bool> {
         EXPECT_EQ(owner, "abc");
         exempt_seen = exempt;
         return fail("mail_draft_retirement_pending");
       },
       nullptr});
  EXPECT_EQ(db_setup::db_use_user(app, runtime, *state, " abc").error(), "mail_draft_retirement_pending");
  EXPECT_EQ(exempt_seen, "me");
  EXPECT_EQ(active(), dir / "tovemar.sqlite3");
  EXPECT_EQ(epoch(), 1u);

  std::string seeded_for;
  db_setup::reset_database_switch_services();
  // The third service receives the trimmed account too, so its rows match the account that gets
  // bound.
  db_setup::install_database_switch_services({nullptr, nullptr, [&](Connection&, const std::string& account) -> Status {
                                      seeded_for = account;
                                      return {};
                                    }});
  ASSERT_TRUE(db_setup::db_use_user(app, runtime, *state, " abc "));
  EXPECT_EQ(seeded_for, "abc");
}

// The account's catalogue seed commits with the file's schema step: a seed
// that fails after writing takes its writes back, and a new file's tables
// with them.
TEST_F(DbSwitch, ACatalogueSeedFailureTakesTheNewFileBackWithIt) {
  bool seeded_inside = false;
  db_setup::install_database_switch_services({nullptr, nullptr, [&](Connection& conn, const std::string&) -> Status {
                                      // Recorded before the write, so it shows that the
                                      // transaction was opened by the switch and not by this
                                      // insert.
                                      seeded_inside = conn.in_transaction();
                                      // A failed insert would give a different error text, so the
                                      // expected text below also proves that the write happened
                                      // before the rollback.
                                      if (!conn.exec("INSERT INTO settings(key, value) VALUES ('seeded', '1')")) {
                                        return fail("insert failed");
                                      }
                                      return fail("workspace_catalog_seed_failed");
                                    }});
  // A file already made keeps nothing the seed wrote...
  EXPECT_EQ(db_setup::db_use_user(app, runtime, *state, "abc").error(), "workspace_catalog_seed_failed");
  EXPECT_TRUE(seeded_inside);
  EXPECT_EQ(testing::query_int(dir / kAbcFile, "SELECT COUNT(*) FROM settings WHERE key = 'seeded'"), 0);
  // ...and a new one is left without a table.
  std::filesystem::remove(dir / kAbcFile);
  // Cleared so that the next expectation shows the service ran again for the new file.
  seeded_inside = false;
  EXPECT_EQ(db_setup::db_use_user(app, runtime, *state, "abc").error(), "workspace_catalog_seed_failed");
  EXPECT_TRUE(seeded_inside);
  EXPECT_FALSE(testing::has_table(dir / kAbcFile, "settings"));
  EXPECT_EQ(active(), dir / "tovemar.sqlite3");

  db_setup::reset_database_switch_services();
  // With the failing service gone, the same switch succeeds, so the failed attempts left nothing
  // behind that blocks it.
  ASSERT_TRUE(db_setup::db_use_user(app, runtime, *state, "abc"));
  EXPECT_TRUE(testing::has_table(dir / kAbcFile, "settings"));
  EXPECT_EQ(active(), dir / kAbcFile);
}

TEST_F(DbSwitch, MalformedUserFileIsMovedAsideAndAnnounced) {
  // The prepared copy is replaced with a damaged file, so the switch has to move it aside and
  // build a new one under the same name.
  testing::make_malformed_database(dir / kAbcFile);
  ASSERT_TRUE(db_setup::db_use_user(app, runtime, *state, "abc"));
  EXPECT_EQ(active(), dir / kAbcFile);
  EXPECT_TRUE(testing::has_table(dir / kAbcFile, "settings"));

  const auto sent = events();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].name, "tovemar://database-recovery");
  EXPECT_EQ(sent[0].target, std::nullopt);
  const std::string backup = sent[0].payload->at("backupPath").get<std::string>();
  // The suffix after ".corrupt-" varies, so only the start is compared, and the next line checks
  // that the named file is really there.
  EXPECT_TRUE(backup.starts_with((dir / kAbcFile).string() + ".corrupt-")) << backup;
  EXPECT_TRUE(std::filesystem::exists(backup));
  // Quarantine and switch: the epoch moved twice; the file generation once.
  EXPECT_EQ(epoch(), 3u);
  EXPECT_EQ((*state->lifecycle->lock())->file_generation(dir / kAbcFile), 1u);
  // Announced by the event only, not through the recovery check.
  EXPECT_EQ(db_setup::db_check_recovery(*state)->backup_path, std::nullopt);
}

TEST_F(DbSwitch, FailedEmissionIsOnlyPrinted) {
  testing::make_malformed_database(dir / "tovemar.sqlite3");
  // Only the next event fails. The switch itself must still succeed, because the recovery is
  // already done by the time it is announced.
  sink->fail_next("window gone");
  ::testing::internal::CaptureStderr();
  const auto used = db_setup::db_use_local(app, *state);
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(used) << used.error();
  // Searched for as a part of the output, so other lines on stderr do not break the test.
  EXPECT_NE(err.find("[tovemar] Failed to emit database recovery event: window gone\n"), std::string::npos) << err;
}

TEST_F(DbSwitch, DeletedAccountStartsOverEmpty) {
  ASSERT_TRUE(db_setup::db_use_user(app, runtime, *state, "abc"));
  testing::exec_sql(dir / kAbcFile, "CREATE TABLE mine(x); INSERT INTO mine VALUES (1)");
  // A file of the database's own name in this folder marks the account as deleted. It is empty, so
  // its name is what counts.
  testing::write_file(dir / "pending-account-purges" / kAbcFile, "");
  testing::write_file(dir / (std::string(kAbcFile) + ".corrupt-5"), "old");

  // The file cannot be removed while held: the switch is refused.
  auto ops = file_ops();
  // Every removal is refused, not just that of one file, so the cleanup cannot get past its first
  // step.
  ops.remove_file = [](const std::filesystem::path&) { return std::make_error_code(std::errc::permission_denied); };
  {
    const testing::ScopedFileOps held(ops);
    EXPECT_EQ(db_setup::db_use_user(app, runtime, *state, "abc").error(), "deleted_account_cleanup_pending");
  }
  const auto generation = (*state->lifecycle->lock())->file_generation(dir / kAbcFile);
  // The generation rises even though the removal failed, so the count covers attempts and not only
  // successes.
  EXPECT_EQ(generation, 1u);

  ASSERT_TRUE(db_setup::db_use_user(app, runtime, *state, "abc"));
  // The table "mine" was the old file's mark. Its absence shows that the file was made anew and
  // not reopened.
  EXPECT_FALSE(testing::has_table(dir / kAbcFile, "mine"));
  EXPECT_FALSE(std::filesystem::exists(dir / (std::string(kAbcFile) + ".corrupt-5")));
  // The marker outlives a successful cleanup, so the switch must not be relied on to delete it.
  EXPECT_TRUE(std::filesystem::exists(dir / "pending-account-purges" / kAbcFile));
  EXPECT_EQ((*state->lifecycle->lock())->file_generation(dir / kAbcFile), 2u);
}

TEST(DbRecovery, BackupPathIsHandedOutOnce) {
  TempDir dir;
  // The third argument is the backup path that waits to be reported. The other tests leave it out.
  DatabaseState state{dir.path(), dir / "tovemar.sqlite3", dir / "tovemar.sqlite3.corrupt-42"};
  EXPECT_EQ(db_setup::db_check_recovery(state)->backup_path, (dir / "tovemar.sqlite3.corrupt-42").string());
  // The first call takes the path out of the state, so a second caller gets an empty result and no
  // error.
  EXPECT_EQ(db_setup::db_check_recovery(state)->backup_path, std::nullopt);
  testing::poison(*state.recovery);
  EXPECT_EQ(db_setup::db_check_recovery(state).error(), "Failed to lock recovery state");
}

}  // namespace
}  // namespace tovemar::db
