// The journal as the application installs and runs it: the session's and the
// database switch's services, and the start-up pass before the database opens.
#include <gtest/gtest.h>

#include "app/feature_hooks.h"
#include "app/startup.h"
#include "features/communications/draft_retirement_journal.h"
#include "features/communications/draft_retirement_services.h"
#include "communications/mail_files.h"
#include "db_setup/switch_services.h"
#include "session/draft_retirement.h"
#include "session/session_test_support.h"
#include "support/temp_dir.h"

namespace tovemar::communications {
namespace {

using testing::add_draft;
using testing::drafts_of;
using testing::record_file;
using testing::user_file;

class CommunicationsStartup : public testing::SessionFixture {
 protected:
  // The hooks are installed for the whole process. They must be taken out again, or tests run
  // later would call a journal they never asked for.
  ~CommunicationsStartup() override {
    session::install_draft_retirement_journal({});
    db_setup::reset_database_switch_services();
  }
  // The application is a local object, so it is gone when this returns, and a second call runs the
  // start-up pass anew.
  void start() {
    auto started = app::Application::start(std::make_shared<platform::RecordingEventSink>(), {{}, {1, 1}});
    ASSERT_TRUE(started) << started.error();
  }
};

TEST_F(CommunicationsStartup, TheInstalledServicesAreTheJournal) {
  app::install_draft_retirement_hooks();
  const auto journal = session::draft_retirement_journal();
  ASSERT_TRUE(journal.retire_owner(dir, " u1 "));
  EXPECT_EQ(testing::read_file(record_file(dir, "u1")), R"("u1")");
  // The local workspace has no account behind it and cannot be retired; the name is refused even
  // with a capital letter.
  EXPECT_EQ(journal.retire_owner(dir, "Local").error(), "workspace_access_scope_unavailable");
  // A record for the whole owner covers any refresh token. For u2 below, a single token is retired
  // instead.
  EXPECT_TRUE(journal.is_refresh_token_retired(dir, "u1", "any").value());
  ASSERT_TRUE(journal.retire_refresh_token(dir, "u2", "T"));
  EXPECT_TRUE(journal.is_refresh_token_retired(dir, "u2", "T").value());

  prepare_user_file("u1");
  add_draft(user_file(dir, "u1"), "d1", "u1");
  ASSERT_TRUE(journal.purge_owner_drafts(dir, "u1"));
  EXPECT_TRUE(drafts_of(user_file(dir, "u1")).empty());
  // The last argument is the user to spare: u1 cannot complete its own retirement, and with u2 in
  // that place the record is finished and removed.
  EXPECT_FALSE(journal.complete_retirement(dir, "u1", "u1").value());
  EXPECT_TRUE(db_setup::database_switch_services().complete_draft_retirement(dir, "u1", "u2").value());
  EXPECT_FALSE(std::filesystem::exists(record_file(dir, "u1")));
}

TEST_F(CommunicationsStartup, CompletesTheJournalSparingTheStoredUser) {
  for (const char* owner : {"p", "q"}) {
    prepare_user_file(owner);
    add_draft(user_file(dir, owner), std::string("d-") + owner, owner);
  }
  // Both owners have a draft and a record, so the different outcomes below come from who is
  // stored.
  ASSERT_TRUE(write_draft_retirement_record(dir, OnReplacement{"p"}));
  ASSERT_TRUE(write_draft_retirement_record(dir, OwnerWide{"q"}));

  // Without a readable token store nobody can be spared: the pass waits.
  put_document("not a token store");
  start();
  // The owner-wide record alone would allow the purge; the unreadable store holds it back, and
  // draft and record both stay for a later start.
  EXPECT_EQ(drafts_of(user_file(dir, "q")).size(), 1u);
  EXPECT_TRUE(std::filesystem::exists(record_file(dir, "q")));

  store(testing::stored_record("p"));
  start();
  EXPECT_TRUE(drafts_of(user_file(dir, "q")).empty());
  EXPECT_FALSE(std::filesystem::exists(record_file(dir, "q")));
  EXPECT_EQ(drafts_of(user_file(dir, "p")).size(), 1u) << "the stored session's user keeps its drafts";
  // The record for p is kept, not dropped, so it can still take effect once another user replaces
  // p.
  EXPECT_TRUE(std::filesystem::exists(record_file(dir, "p")));
  EXPECT_NE(document(), "") << "the session stays";
}

}  // namespace
}  // namespace tovemar::communications
