// What the start-up does with the token store before the database opens.
#include <gtest/gtest.h>

#include "app/startup.h"
#include "db/switch_services.h"
#include "session/session_test_support.h"
#include "session/token_store.h"
#include "support/sqlite_helpers.h"

namespace tovemar::session {
namespace {

using testing::stored_record;

class SessionStartup : public testing::SessionFixture {};

TEST_F(SessionStartup, RetiresARetiredOwnersSessionAndReadsTheStoredUserForSwitches) {
  ASSERT_TRUE(write_token_store(dir, stored_record("u1"), {"u1"}));
  auto started = app::Application::start(std::make_shared<platform::RecordingEventSink>(), {{}, {1, 1}});
  ASSERT_TRUE(started) << started.error();
  EXPECT_EQ(document(), R"({"draft_retirement_owner":"u1"})");

  auto database = (*started)->handle()->state<db::DatabaseState>("DatabaseState");
  store(stored_record(" u2 "));
  EXPECT_EQ(db::database_switch_services().stored_session_user_id(*database).value(), " u2 ");
}

}  // namespace
}  // namespace tovemar::session
