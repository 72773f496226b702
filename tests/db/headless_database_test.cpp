// The database through tovemar-headless, with a temporary HOME.
#include <gtest/gtest.h>

#include "db/db_test_support.h"
#include "support/headless.h"
#include "support/temp_dir.h"

namespace tovemar::db {
namespace {

using nlohmann::json;
using testing::HeadlessProcess;
using testing::TempDir;

// File used for the user id "abc". It is written out rather than computed, so a change in how
// names are formed fails these tests.
constexpr const char* kAbcFile = "tovemar-user-ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad.sqlite3";

std::filesystem::path app_data(const TempDir& home) { return home / ".local/share/cloud.oderin.tovemar"; }

json ok(const json& result) { return json{{"ok", true}, {"result", result}}; }
// Drops the id so that the rest of an answer can be compared whole. The parameter is a copy, so
// the caller's answer keeps its id.
json answer_of(json answer) {
  answer.erase("id");
  return answer;
}

TEST(DbHeadless, FreshStartAndSwitchingFiles) {
  TempDir home;
  HeadlessProcess host(home.path().string());
  // Getting an answer also means that start-up is over, so the file checks below cannot run too
  // early.
  EXPECT_EQ(answer_of(host.call("db_check_recovery")), ok(json{{"backupPath", nullptr}}));
  const auto local = app_data(home) / "tovemar.sqlite3";
  ASSERT_TRUE(std::filesystem::exists(local));
  for (const char* table : {"settings", "workspaces_local", "tasks", "notes", "templates", "tags", "outbox"}) {
    EXPECT_TRUE(testing::has_table(local, table)) << table;
  }

  // The blanks around the id are dropped: " abc " opens the same file as "abc".
  EXPECT_EQ(answer_of(host.call("db_use_user", {{"userId", " abc "}})), ok(json{{"ok", true}}));
  EXPECT_TRUE(testing::has_table(app_data(home) / kAbcFile, "settings"));
  EXPECT_EQ(answer_of(host.call("db_use_user", {{"userId", "LOCAL"}})),
            (json{{"ok", false}, {"error", "workspace_access_scope_unavailable"}}));
  EXPECT_EQ(answer_of(host.call("db_use_local")), ok(json{{"ok", true}}));
  EXPECT_EQ(answer_of(host.call("db_delete_user_data", {{"userId", "abc"}})), ok(json{{"ok", true}}));
  EXPECT_FALSE(std::filesystem::exists(app_data(home) / kAbcFile));
  // The file is already gone after the delete above, and the purge still reports success.
  EXPECT_EQ(answer_of(host.call("db_purge_deleted_account_data", {{"userId", "abc"}})),
            ok(json{{"status", "purged"}}));
  // The record stays after the purge, under the name of the deleted file.
  EXPECT_TRUE(std::filesystem::exists(app_data(home) / "pending-account-purges" / kAbcFile));
  EXPECT_EQ(answer_of(host.call("db_purge_deleted_account_data", json::object())),
            (json{{"ok", false},
                  {"error", "invalid args `userId` for command `db_purge_deleted_account_data`: command "
                            "db_purge_deleted_account_data missing required key userId"}}));
  EXPECT_TRUE(host.events().empty());
  host.close_input();
  EXPECT_EQ(host.wait_exit(), 0);
}

TEST(DbHeadless, DamagedFilesAreMovedAsideAndRebuilt) {
  TempDir home;
  testing::make_malformed_database(app_data(home) / "tovemar.sqlite3");
  // Both files are damaged before the process starts but are met at different times: the local one
  // at start-up, this one when db_use_user opens it. The two recoveries are therefore reported in
  // different ways.
  testing::make_malformed_database(app_data(home) / kAbcFile);
  HeadlessProcess host(home.path().string());

  // Start-up: the backup path is handed out once.
  const json first = host.call("db_check_recovery");
  ASSERT_TRUE(first["ok"].get<bool>()) << first;
  const std::string startup_backup = first["result"]["backupPath"].get<std::string>();
  EXPECT_TRUE(startup_backup.starts_with((app_data(home) / "tovemar.sqlite3.corrupt-").string())) << startup_backup;
  EXPECT_TRUE(std::filesystem::exists(startup_backup));
  // A second request gets null although the backup file still exists, so the path is not reported
  // twice.
  EXPECT_EQ(answer_of(host.call("db_check_recovery")), ok(json{{"backupPath", nullptr}}));

  // While running: announced by the event.
  EXPECT_EQ(answer_of(host.call("db_use_user", {{"userId", "abc"}})), ok(json{{"ok", true}}));
  ASSERT_EQ(host.events().size(), 1u);
  const json& event = host.events()[0];
  EXPECT_EQ(event["event"], "tovemar://database-recovery");
  EXPECT_EQ(event["target"], nullptr);
  const std::string backup = event["payload"]["backupPath"].get<std::string>();
  // Only the beginning is compared, because the number after ".corrupt-" differs from run to run.
  EXPECT_TRUE(backup.starts_with((app_data(home) / kAbcFile).string() + ".corrupt-")) << backup;
  EXPECT_TRUE(std::filesystem::exists(backup));
  EXPECT_TRUE(testing::has_table(app_data(home) / kAbcFile, "settings"));
}

TEST(DbHeadless, FileThatIsNotADatabaseStopsStartUp) {
  TempDir home;
  testing::write_file(app_data(home) / "tovemar.sqlite3", std::string(2000, 'Z'));
  HeadlessProcess host(home.path().string());
  host.close_input();
  // No command is sent, since the process ends in start-up. Code 1 tells this apart from the 0 of
  // a normal end after input is closed.
  EXPECT_EQ(host.wait_exit(), 1);
}

}  // namespace
}  // namespace tovemar::db
