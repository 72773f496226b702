// What the start-up does with the token store before the database opens.
#include <gtest/gtest.h>

#include "app/startup.h"
#include "db/database_files.h"
#include "db_setup/switch_services.h"
#include "session/session_test_support.h"
#include "session/token_store.h"
#include "support/sqlite_helpers.h"

namespace tovemar::session {
namespace {

using testing::stored_record;

class SessionStartup : public testing::SessionFixture {};

TEST_F(SessionStartup, RetiresARetiredOwnersSessionAndReadsTheStoredUserForSwitches) {
  ASSERT_TRUE(write_token_store(dir, stored_record("u1"), {"u1"}));
  prepare_user_file("u1");
  const auto user_file = dir / db::user_database_file_name("u1").value();
  {
    auto conn = testing::open_test_db(user_file);
    testing::exec_sql(conn, R"(INSERT INTO communications_email_drafts VALUES
                               ('d1','u1','https://api.example','ws-1','acc-1',1,1,'{}',NULL,1,1))");
  }
  auto started = app::Application::start(std::make_shared<platform::RecordingEventSink>(), {{}, {1, 1}});
  ASSERT_TRUE(started) << started.error();
  // The mail journal purged the owner's drafts at once: nothing is left to
  // keep in the file.
  EXPECT_EQ(document(), "");
  auto conn = testing::open_test_db(user_file);
  EXPECT_EQ(testing::query_int(conn, "SELECT count(*) FROM communications_email_drafts"), 0);

  auto database = (*started)->handle()->state<db::DatabaseState>("DatabaseState");
  store(stored_record(" u2 "));
  EXPECT_EQ(db_setup::database_switch_services().stored_session_user_id(*database).value(), " u2 ");
}

}  // namespace
}  // namespace tovemar::session
