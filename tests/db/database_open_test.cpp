// Start-up opening: legacy migration, schema step, quarantine of a malformed
// file; and the same quarantine while running.
#include <gtest/gtest.h>

#include <regex>

#include "db/database_files.h"
#include "db/db_test_support.h"
#include "db_setup/database_open.h"
#include "support/temp_dir.h"

namespace tovemar::db {
namespace {

using testing::TempDir;

// Puts a backslash before each regex metacharacter so that a path matches only itself:
// "tovemar.sqlite3" becomes "tovemar\.sqlite3". In the replacement, $& stands for the matched
// character.
std::string escaped(const std::filesystem::path& p) {
  return std::regex_replace(p.string(), std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)");
}

// Each test gets its own temporary directory with a current and a legacy location side by side.
// The fixture only names these paths; a test puts a file there before init() to choose the
// starting state.
class DbOpen : public ::testing::Test {
 protected:
  // init_database with standard error captured.
  Result<db_setup::InitDatabaseResult> init() {
    ::testing::internal::CaptureStderr();
    auto r = db_setup::init_database(app_data);
    // Assigned rather than appended, so after a second init() err holds the output of that run
    // alone.
    err = ::testing::internal::GetCapturedStderr();
    return r;
  }

  // Must stay ahead of the paths below: they are built from it, and members are initialized in
  // order of declaration.
  TempDir dir;
  std::filesystem::path app_data = dir / "cloud.oderin.tovemar";
  std::filesystem::path local = app_data / "tovemar.sqlite3";
  std::filesystem::path legacy = dir / "com.oderin.todo" / "oderin.sqlite3";
  std::string err;
};

TEST_F(DbOpen, FreshStartCreatesTheLocalFileQuietly) {
  auto opened = init();
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(opened->database_path, local);
  EXPECT_EQ(opened->quarantine_path, std::nullopt);
  EXPECT_TRUE(testing::has_table(local, "settings"));
  EXPECT_EQ(err, "");
}

TEST_F(DbOpen, HealthyLegacyFileIsCopiedOnce) {
  testing::copy_prepared_database(legacy);
  // Adds the 200-row fixture table to the prepared copy. Its row count later shows that the
  // content was copied rather than created new.
  testing::make_valid_database(legacy);
  const std::string legacy_bytes = testing::read_file(legacy);
  auto opened = init();
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(err, "[tovemar] Migrated legacy DB from '" + legacy.string() + "' to '" + local.string() + "'.\n");
  EXPECT_EQ(testing::query_int(local, "SELECT COUNT(*) FROM fixture"), 200);
  EXPECT_TRUE(testing::has_table(local, "settings"));
  EXPECT_EQ(testing::read_file(legacy), legacy_bytes);

  // The local file exists now: a newer legacy file is ignored.
  testing::exec_sql(legacy, "INSERT INTO fixture(body) VALUES ('late')");
  ASSERT_TRUE(init());
  EXPECT_EQ(err, "");
  // The legacy file holds 201 rows by now, so 200 here shows that the second start did not copy
  // again.
  EXPECT_EQ(testing::query_int(local, "SELECT COUNT(*) FROM fixture"), 200);
}

TEST_F(DbOpen, DamagedLegacyFileIsDroppedAndStartIsFresh) {
  testing::make_malformed_database(legacy);
  auto opened = init();
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(err, "[tovemar] Legacy DB failed integrity check; starting fresh.\n");
  EXPECT_FALSE(testing::has_table(local, "fixture"));
  EXPECT_TRUE(testing::has_table(local, "settings"));
}

TEST_F(DbOpen, MalformedLocalFileIsQuarantinedAndRebuilt) {
  testing::make_malformed_database(local);
  const std::string damaged = testing::read_file(local);
  testing::write_file(app_data / "tovemar.sqlite3-journal", "");

  auto opened = init();
  ASSERT_TRUE(opened) << opened.error();
  ASSERT_TRUE(opened->quarantine_path);
  const std::string q = opened->quarantine_path->string();
  // The number at the end differs from run to run, so only its form is checked: at least 13
  // digits, as in 1700000000123.
  EXPECT_TRUE(std::regex_match(q, std::regex(escaped(local) + R"(\.corrupt-\d{13,})"))) << q;
  EXPECT_EQ(testing::read_file(*opened->quarantine_path), damaged);
  EXPECT_EQ(err, "[tovemar] Quarantined malformed DB '" + local.string() + "' to '" + q +
                     "' and rebuilding a clean local database.\n");
  EXPECT_TRUE(testing::has_table(local, "settings"));
  // Only the database file itself is moved.
  EXPECT_FALSE(std::filesystem::exists(q + "-journal"));
}

TEST_F(DbOpen, FileThatIsNotADatabaseStopsStartUp) {
  // These bytes lack SQLite's file header, so the error is "not a database" rather than
  // "malformed". This kind is not quarantined: start-up stops and the file keeps its bytes in
  // place.
  testing::write_file(local, std::string(2000, '\x5A'));
  auto opened = init();
  ASSERT_FALSE(opened);
  EXPECT_NE(opened.error().find("file is not a database"), std::string::npos) << opened.error();
  EXPECT_EQ(testing::read_file(local), std::string(2000, '\x5A'));
}

TEST_F(DbOpen, MalformedFileThatCannotBeMovedStopsStartUp) {
  testing::make_malformed_database(local);
  // Starts from the current operations and replaces just the rename, so the rest still works on
  // real files.
  auto ops = file_ops();
  ops.rename_no_replace = [](const std::filesystem::path&, const std::filesystem::path&) {
    return std::make_error_code(std::errc::device_or_resource_busy);
  };
  const testing::ScopedFileOps held(ops);
  auto opened = init();
  ASSERT_FALSE(opened);
  const std::regex shape(".*database disk image is malformed; failed to quarantine malformed DB '" +
                         escaped(local) +
                         "' -> '.*\\.corrupt-[0-9]+': Device or resource busy \\(os error 16\\)");
  EXPECT_TRUE(std::regex_match(opened.error(), shape)) << opened.error();
}

TEST_F(DbOpen, QuarantineWhileRunningRetiresScopes) {
  testing::copy_prepared_database(local);
  DatabaseFileLifecycle lifecycle;
  // A healthy file: nothing moves.
  auto healthy = db_setup::migrate_schema_or_quarantine(local, true, lifecycle);
  ASSERT_TRUE(healthy) << healthy.error();
  EXPECT_EQ(*healthy, std::nullopt);
  EXPECT_EQ(lifecycle.selection_epoch, 1u);
  EXPECT_EQ(lifecycle.file_generation(local), 0u);

  testing::make_malformed_database(local);
  ::testing::internal::CaptureStderr();
  auto moved = db_setup::migrate_schema_or_quarantine(local, false, lifecycle);
  ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(moved) << moved.error();
  ASSERT_TRUE(*moved);
  EXPECT_TRUE(std::filesystem::exists(**moved));
  // One quarantine raises both counters by one: the epoch from 1 to 2, and this file's generation
  // from 0 to 1.
  EXPECT_EQ(lifecycle.selection_epoch, 2u);
  EXPECT_EQ(lifecycle.file_generation(local), 1u);

  // Exhausted epoch: the generation still moves, the file stays in place.
  testing::make_malformed_database(local);
  // An epoch at its maximum cannot be raised, so the quarantine is refused with an error. The
  // generation still goes from 1 to 2.
  lifecycle.selection_epoch = DatabaseFileLifecycle::kMax;
  auto refused = db_setup::migrate_schema_or_quarantine(local, false, lifecycle);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "database_selection_epoch_exhausted");
  EXPECT_EQ(lifecycle.file_generation(local), 2u);
  EXPECT_EQ(lifecycle.selection_epoch, DatabaseFileLifecycle::kMax);
  EXPECT_TRUE(std::filesystem::exists(local));

  // Other failures pass through and change nothing.
  testing::write_file(local, std::string(2000, '\x5A'));
  // A new lifecycle starts at epoch 1 and generation 0, so a counter moved by this failure would
  // show.
  DatabaseFileLifecycle fresh;
  auto other = db_setup::migrate_schema_or_quarantine(local, false, fresh);
  ASSERT_FALSE(other);
  EXPECT_NE(other.error().find("file is not a database"), std::string::npos);
  EXPECT_EQ(fresh.selection_epoch, 1u);
  EXPECT_EQ(fresh.file_generation(local), 0u);
}

TEST(DbOpenNames, QuarantinePath) {
  EXPECT_EQ(quarantine_path_for("/d/tovemar.sqlite3", 1700000000123), "/d/tovemar.sqlite3.corrupt-1700000000123");
  EXPECT_EQ(quarantine_path_for("/d/", 5), "/d/tovemar.sqlite3.corrupt-5");
  EXPECT_EQ(quarantine_path_for("/d/\xFF.db", 5), "/d/tovemar.sqlite3.corrupt-5");
}

}  // namespace
}  // namespace tovemar::db
