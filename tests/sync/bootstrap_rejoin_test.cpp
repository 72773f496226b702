// The bootstrap that completes a rejoin: a retired workspace listed again,
// prepared for rejoin, then bootstrapped under its grant. A failed page
// removes the marker row (the grant still admits the next run), a grant
// for another workspace is refused, and the successful apply rejoins the
// workspace in the same commit with the snapshot's focus ranks.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/feature_hooks.h"
#include "db/db_test_support.h"
#include "db_setup/database_open.h"
#include "db_setup/database_selection.h"
#include "platform/app.h"
#include "session/token_store.h"
#include "support/temp_dir.h"
#include "sync_apply/bootstrap_run.h"
#include "sync/fake_bootstrap_backend.h"
#include "workspace_access/rejoin.h"
#include "workspace_access/retirement_fixture.h"
#include "workspace_access/retirement_resume.h"
#include "workspace_access/scope.h"
#include "workspace_access/snapshot_observation.h"

namespace tovemar::sync {
namespace {

using namespace tovemar::workspace_access;
using nlohmann::json;
using testing::FakeBootstrapBackend;
using testing::FakeReply;
using testing::kWorkspaceA;

// SetUp drives the workspace through the real retirement calls instead of planting rows, so the
// test starts with a grant the production code issued and with catalog and retirement rows that
// match it.
class SyncBootstrapRejoin : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::copy_prepared_database(dir_ / "tovemar.sqlite3");
    auto opened = db_setup::init_database(dir_.path());
    ASSERT_TRUE(opened) << opened.error();
    state_ = std::make_shared<db::DatabaseState>(dir_.path(), opened->database_path);
    user_file_ = dir_ / db::user_database_file_name("u1").value();
    testing::copy_prepared_database(user_file_);
    // The workspace row has to be in the user's database before the first listing is observed: a
    // listing without it can only retire a workspace that is known locally.
    auto conn = testing::open_test_db(user_file_);
    testing::exec_sql(conn, std::string("INSERT INTO workspaces_local (id, name, role, updated_at, shortcut) VALUES "
                                        "('") + kWorkspaceA + "', 'Alpha', 'member', 1, NULL)");
    ASSERT_TRUE(db_setup::db_use_user(app_, runtime_, *state_, "u1"));
    conn_ = testing::open_test_db(user_file_);
    scope_ = workspace_access_capture_scope(runtime_, *state_, "u1").value();
    ASSERT_TRUE(session::write_token_store(
        dir_.path(), session::TokenStoreRecord{"AT", "RT", "dev", pages_.origin(), std::nullopt, "u1"}, {}));

    // Retired, listed again, prepared: the grant.
    observe({}, "sig-1");
    // The empty listing just observed retired the workspace. The resume runs the cleanup and
    // returns the webview actions that are still pending; the loop below reports each one complete
    // before the workspace is listed again.
    auto resumed = workspace_access_resume(runtime_, *state_, states(), scope_, {});
    ASSERT_TRUE(resumed && resumed->is_applied());
    for (const auto& key : resumed->value().pending_webview_actions) {
      ASSERT_TRUE(workspace_access_complete_external_action(runtime_, *state_, scope_, key));
    }
    observe({{kWorkspaceA, "Alpha", std::nullopt, "member"}}, "sig-2");
    // The signature is the one of the listing observed just before, and 2 matches the
    // transition_generation that the test reads from the catalog after the rejoin.
    auto ready = workspace_access_prepare_rejoin(runtime_, *state_, states(), scope_, kWorkspaceA, 2, "sig-2");
    ASSERT_TRUE(ready && ready->is_applied() && ready->value().grant);
    grant_ = *ready->value().grant;
  }

  // Built afresh for each call from the fixture's recording, transcription and OCR states, so
  // resume and prepare work on the same three objects.
  ExternalCleanupParticipants states() {
    return app::external_cleanup_participants(recording_, transcription_, ocr_);
  }
  void observe(std::vector<CanonicalWorkspaceSnapshotItem> items, const std::string& sig) {
    auto out = observe_and_reconcile_workspace_snapshot(runtime_, *state_, scope_, sig, std::move(items));
    ASSERT_TRUE(out && out->is_applied());
  }
  std::string text(const std::string& sql) { return testing::query_value(conn_, sql).value_or("<none>"); }

  testing::TempDir dir_;
  platform::AppHandle app_ = std::make_shared<platform::App>(std::make_shared<platform::RecordingEventSink>(),
                                                             platform::Folders{}, platform::App::Options{1, 1});
  state::AppRuntimeState runtime_;
  std::shared_ptr<db::DatabaseState> state_;
  std::filesystem::path user_file_;
  // The test's own connection to the user database, opened by path next to the one the runtime
  // uses, so the assertions read what the bootstrap stored and not what it reports.
  db::Connection conn_;
  state::NativeWorkspaceScopeToken scope_;
  transcription::RecordingState recording_;
  transcription::TranscriptionState transcription_;
  ocr::OcrState ocr_{dir_.path()};
  // Its origin is written into the token store during SetUp; the rejoin calls take no backend
  // address as an argument.
  FakeBootstrapBackend pages_;
  state::WorkspaceRejoinGrant grant_;
};

TEST_F(SyncBootstrapRejoin, GrantedBootstrapRejoinsTheWorkspace) {
  const std::string a = kWorkspaceA;
  // Only the spaces around the id differ from the real grant. The id is compared as it stands and
  // not trimmed first, so this counts as another workspace.
  state::WorkspaceRejoinGrant padded = grant_;
  padded.workspace_id = " " + a + " ";
  EXPECT_EQ(sync_apply::workspace_access_rejoin_bootstrap_run(runtime_, *state_, padded, std::nullopt, std::nullopt).error(),
            "workspace_access_denied");

  // A failed page: the marker row goes, and the grant admits the next run.
  pages_.push_reply(FakeReply{500, "", {}});
  // An HTTP failure is an outcome and not an error: the call returns a result with status "error".
  // The refused grants above and below return an error instead.
  const auto failed = sync_apply::workspace_access_rejoin_bootstrap_run(runtime_, *state_, grant_, std::nullopt, std::nullopt);
  ASSERT_TRUE(failed) << failed.error();
  EXPECT_EQ(failed->status, "error");
  EXPECT_EQ(text("SELECT COUNT(*) FROM sync_state WHERE workspace_id = '" + a + "'"), "0");
  // The catalog still says "rejoining" after the failure, which is the state that lets the same
  // grant be used again.
  EXPECT_EQ(text("SELECT access_state FROM workspace_server_catalog WHERE workspace_id = '" + a + "'"), "rejoining");

  const json task = {{"id", "t1"}, {"workspaceId", a}, {"title", "Back"}};
  // The focus rank comes from the server here, with its own user and time. No local rank exists
  // that could take its place, so rank 2 and time 4 must arrive unchanged as u1:2:4.
  pages_.push_reply(FakeReply{200, FakeBootstrapBackend::page(a, 12, {{"tasks", {task}},
      {"personalWorkItemFocusRanks", {{{"taskId", "t1"}, {"rank", 2}, {"userId", "u1"}, {"updatedAt", 4}}}}}), {}});
  const auto done = sync_apply::workspace_access_rejoin_bootstrap_run(runtime_, *state_, grant_, std::nullopt, std::nullopt);
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(done->status, "ok");
  ASSERT_TRUE(done->imported_counts);
  EXPECT_EQ(done->imported_counts->personal_work_item_focus_ranks, 1);
  EXPECT_EQ(text("SELECT access_state || '/' || transition_generation FROM workspace_server_catalog WHERE "
                 "workspace_id = '" + a + "'"),
            "accessible/2");
  // The catalog, the retirement record, the sync marker and the imported rows are each checked,
  // because the rejoin has to leave all of them in agreement.
  EXPECT_EQ(text("SELECT phase FROM workspace_access_retirements WHERE workspace_id = '" + a + "'"), "rejoined");
  EXPECT_EQ(text("SELECT bootstrap_status || '|' || cursor FROM sync_state WHERE workspace_id = '" + a + "'"),
            "completed|12");
  EXPECT_EQ(text("SELECT title FROM tasks WHERE id = 't1'"), "Back");
  EXPECT_EQ(text("SELECT user_id || ':' || rank || ':' || updated_at FROM personal_work_item_focus_ranks"), "u1:2:4");

  // The grant is spent.
  EXPECT_EQ(sync_apply::workspace_access_rejoin_bootstrap_run(runtime_, *state_, grant_, std::nullopt, std::nullopt).error(),
            "workspace_access_denied");
}

}  // namespace
}  // namespace tovemar::sync
