// The mail epoch advance: every captured fence and page chain goes stale,
// and the largest epoch refuses rather than wrapping round to an old one.
#include <gtest/gtest.h>

#include "communications/accounts_test_support.h"
#include "db/lifecycle_state.h"
#include "db/settings.h"
#include "workspace_access/mail_epoch.h"

namespace tovemar::workspace_access {
namespace {

TEST(CommunicationsMailEpoch, AdvanceClearsPageSessionsAndSaturates) {
  db::DatabaseFileLifecycle lifecycle;
  lifecycle.mail_epoch = 7;
  lifecycle.mail_page_sessions["mail-1"] = db::MailMirrorPageSession{};
  ASSERT_TRUE(advance_mail_epoch(lifecycle));
  EXPECT_EQ(lifecycle.mail_epoch, 8u);
  EXPECT_TRUE(lifecycle.mail_page_sessions.empty());

  lifecycle.mail_epoch = db::DatabaseFileLifecycle::kMax;
  lifecycle.mail_page_sessions["mail-1"] = db::MailMirrorPageSession{};
  const auto refused = advance_mail_epoch(lifecycle);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "mail_scope_changed");
  EXPECT_EQ(lifecycle.mail_epoch, db::DatabaseFileLifecycle::kMax);
  EXPECT_EQ(lifecycle.mail_page_sessions.size(), 1u) << "a refused advance changes nothing";
}

using CommunicationsMailEpochForWorkspace = testing::AccountsFixture;

TEST_F(CommunicationsMailEpochForWorkspace, OnlyTheActiveWorkspaceMovesTheEpoch) {
  db::DatabaseFileLifecycle lifecycle;
  ASSERT_TRUE(advance_mail_epoch_for_workspace(runtime, lifecycle, conn, "ws-1"));
  EXPECT_EQ(lifecycle.mail_epoch, 0u);
  ASSERT_TRUE(advance_mail_epoch_for_workspace(runtime, lifecycle, conn, "default"));
  EXPECT_EQ(lifecycle.mail_epoch, 1u) << "no setting: the default workspace is active";
  ASSERT_TRUE(db::settings_set(conn, "active_workspace_id", " ws-1 "));
  ASSERT_TRUE(advance_mail_epoch_for_workspace(runtime, lifecycle, conn, "ws-1"));
  EXPECT_EQ(lifecycle.mail_epoch, 2u) << "the setting is read trimmed";
}

}  // namespace
}  // namespace tovemar::workspace_access
