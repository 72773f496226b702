// The mail epoch advance: every captured fence and page chain goes stale,
// and the largest epoch refuses rather than wrapping round to an old one.
#include <gtest/gtest.h>

#include "db/lifecycle_state.h"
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

}  // namespace
}  // namespace tovemar::workspace_access
