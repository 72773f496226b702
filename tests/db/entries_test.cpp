// The database entries and the database steps of start-up, in process.
#include <gtest/gtest.h>

#include <future>

#include <nlohmann/json.hpp>

#include "app/startup.h"
#include "db/database_files.h"
#include "db/db_test_support.h"
#include "support/temp_dir.h"

namespace tovemar::db {
namespace {

using nlohmann::json;
using testing::TempHome;

struct Started {
  std::unique_ptr<app::Application> app;
  std::shared_ptr<platform::RecordingEventSink> sink;
};

// Turns a failed start into an exception, so a test that expects success needs no check of its
// own. Tests that look at the start-up error call Application::start directly.
Started start() {
  auto sink = std::make_shared<platform::RecordingEventSink>();
  auto started = app::Application::start(sink, app::StartupOptions{{}, {2, 2}});
  if (!started) throw std::runtime_error(started.error());
  return {std::move(*started), sink};
}

// Sends one command and blocks until its answer arrives, whichever thread gives it. The responder
// refers to the local promise, which stays alive because get() waits for it. There is no time
// limit, so a command that gives no answer hangs the test.
platform::Answer call(app::Application& application, const std::string& cmd, json args) {
  std::promise<platform::Answer> promise;
  auto future = promise.get_future();
  platform::CommandInvocation inv;
  inv.name = cmd;
  inv.payload.body = tovemar::json::Value(std::move(args));
  inv.window_label = "main";
  inv.app = application.handle();
  inv.responder = platform::CommandResponder([&promise](platform::Answer a) { promise.set_value(std::move(a)); });
  application.invoke(std::move(inv));
  return future.get();
}

TEST(DbEntries, PurgeJobThatEndsAbnormally) {
  TempHome home;
  testing::copy_prepared_database(home.app_data() / "tovemar.sqlite3");
  auto started = start();
  auto ops = file_ops();
  // Throws instead of returning an error code, so the job ends by an exception. Installed after
  // start(), so that start-up still runs on the real operations.
  ops.remove_file = [](const std::filesystem::path&) -> std::error_code { throw std::runtime_error("boom"); };
  const testing::ScopedFileOps failing(ops);
  const auto answer = call(*started.app, "db_purge_deleted_account_data", {{"userId", "abc"}});
  EXPECT_FALSE(answer.ok);
  // The inner quotes belong to the text, since the answer is a JSON string. The exception's own
  // "boom" does not reach the caller.
  EXPECT_EQ(answer.json_text, "\"Deleted-account cleanup worker failed\"");
}

TEST(DbEntries, ArgumentsAreRequired) {
  TempHome home;
  testing::copy_prepared_database(home.app_data() / "tovemar.sqlite3");
  auto started = start();
  for (const char* cmd : {"db_use_user", "db_delete_user_data"}) {
    const auto answer = call(*started.app, cmd, json::object());
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.json_text, std::string("\"invalid args `userId` for command `") + cmd + "`: command " + cmd +
                                    " missing required key userId\"");
  }
  // A lone space satisfies the check for the key but still counts as no user ID.
  EXPECT_EQ(call(*started.app, "db_delete_user_data", {{"userId", " "}}).json_text, "\"User ID is required\"");
}

TEST(DbEntries, StartUpScansDeletedAccountsAndGoesOn) {
  TempHome home;
  testing::copy_prepared_database(home.app_data() / "tovemar.sqlite3");
  const auto user_file = home.app_data() / *user_database_file_name("gone");
  testing::write_file(user_file, "old");
  // The record is an empty file named like the user's database. Finding it at start-up is enough
  // to have that database deleted.
  testing::write_file(home.app_data() / "pending-account-purges" / user_file.filename(), "");
  ASSERT_NO_THROW(start());
  EXPECT_FALSE(std::filesystem::exists(user_file));

  // A plain file in place of the folder makes the scan fail. That costs one line on standard
  // error, and the application starts all the same.
  std::filesystem::remove_all(home.app_data() / "pending-account-purges");
  testing::write_file(home.app_data() / "pending-account-purges", "a file, not a folder");
  ::testing::internal::CaptureStderr();
  auto started = app::Application::start(std::make_shared<platform::RecordingEventSink>(), {});
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(started);
  EXPECT_NE(err.find("[tovemar] Could not scan deleted-account cleanup records.\n"), std::string::npos) << err;
}

TEST(DbEntries, FailedDatabaseOpenStopsStartUp) {
  TempHome home;
  testing::write_file(home.app_data() / "tovemar.sqlite3", std::string(2000, 'Z'));
  auto started = app::Application::start(std::make_shared<platform::RecordingEventSink>(), {});
  ASSERT_FALSE(started);
  EXPECT_NE(started.error().find("file is not a database"), std::string::npos) << started.error();
}

}  // namespace
}  // namespace tovemar::db
