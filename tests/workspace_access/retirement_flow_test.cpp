// Retirement end to end on a per-user database: catalogue seeding at the
// switch, observation, purge, notices, acknowledgement, resume, external
// actions, applied marking and rejoin.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/feature_hooks.h"
#include "db_setup/database_open.h"
#include "db_setup/database_selection.h"
#include "db/db_test_support.h"
#include "json/json.h"
#include "platform/app.h"
#include "support/temp_dir.h"
#include "workspace_access/catalog_seed.h"
#include "workspace_access/reconciliation_status.h"
#include "workspace_access/rejoin.h"
#include "workspace_access/retirement_fixture.h"
#include "workspace_access/retirement_resume.h"
#include "workspace_access/scope.h"
#include "workspace_access/snapshot_observation.h"

namespace tovemar::workspace_access {
namespace {

namespace fs = std::filesystem;
using testing::kWorkspaceA;
using testing::kWorkspaceB;
using testing::plant_row;

// Drives a workspace's retirement through the public calls: the switch to a user seeds the
// catalogue, an observed snapshot journals and purges the workspaces it leaves out, resume runs
// the native clean-up, and completed interface actions close the retirement. The fixture starts
// with A in the local list and C known only from a task, so one snapshot can retire a named and an
// unnamed workspace. The calls share runtime_, state_ and the captured scope_, while conn_ reads
// the user's file directly to check what was written. A new switch makes scope_ stale, so tests
// capture it after the switch and use it until then.
constexpr const char* kWorkspaceC = "9a3a6d2e-1f0b-4c55-8a77-3b2d1c0e9f10";
constexpr const char* kSession = "5d1c2b3a-4e5f-4a6b-8c7d-9e0f1a2b3c4d";

// Only the letters a to z change, so digits and hyphens of an id stay and the result is the same
// UUID in a non-canonical spelling.
std::string ascii_upper(std::string s) {
  for (char& c : s) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
  return s;
}

template <class T>
std::string to_json(const T& v) {
  return json::to_text(v).value();
}

class WorkspaceAccessRetirementFlow : public ::testing::Test {
 protected:
  // The order matters: the user's file must hold its local list and its task before db_use_user
  // runs, because the switch seeds the catalogue from what it finds there. The scope is captured
  // last, so that it belongs to that switch.
  void SetUp() override {
    testing::copy_prepared_database(dir_ / "tovemar.sqlite3");
    auto opened = db_setup::init_database(dir_.path());
    ASSERT_TRUE(opened) << opened.error();
    state_ = std::make_shared<db::DatabaseState>(dir_.path(), opened->database_path);
    // The user's file already knows workspace A locally and holds a task of C.
    user_file_ = dir_ / db::user_database_file_name("u1").value();
    testing::copy_prepared_database(user_file_);
    auto conn = testing::open_test_db(user_file_);
    testing::exec_sql(conn, std::string("INSERT INTO workspaces_local (id, name, role, updated_at, shortcut) VALUES "
                                        "('") + kWorkspaceA + "', 'Alpha', 'member', 1, NULL)");
    // C appears in no workspace list, only as the owner of this task, which is what later gives it
    // the state "unknown" and no name.
    plant_row(conn, "tasks", {{"id", "t-c"}, {"workspace_id", kWorkspaceC}, {"title", "Found in data"}});
    ASSERT_TRUE(db_setup::db_use_user(app_, runtime_, *state_, "u1"));
    conn_ = testing::open_test_db(user_file_);
    scope_ = workspace_access_capture_scope(runtime_, *state_, "u1").value();
  }

  ExternalCleanupParticipants states() {
    return app::external_cleanup_participants(recording_, transcription_, ocr_);
  }
  CanonicalWorkspaceSnapshotItem item(const char* id, const char* name) { return {id, name, std::nullopt, "member"}; }
  // Sends the whole list of workspaces the account can reach, so leaving one out is how a test
  // takes access away. A failed or stale call is reported and yields an empty result, which lets
  // the caller's own checks still run.
  WorkspaceObservationResult observe(std::vector<CanonicalWorkspaceSnapshotItem> items, const std::string& sig) {
    auto out = observe_and_reconcile_workspace_snapshot(runtime_, *state_, scope_, sig, std::move(items));
    EXPECT_TRUE(out) << out.error();
    EXPECT_TRUE(out && out->is_applied()) << "stale";
    return out && out->is_applied() ? out->value() : WorkspaceObservationResult{};
  }
  // Passes no further options and treats a stale scope as a failure, since every caller expects
  // the captured scope to be current.
  RetirementResumeResult resume() {
    auto out = workspace_access_resume(runtime_, *state_, states(), scope_, {});
    EXPECT_TRUE(out && out->is_applied()) << (out ? "stale" : out.error());
    return out && out->is_applied() ? out->value() : RetirementResumeResult{};
  }
  std::vector<std::string> rows(const std::string& sql) { return testing::query_rows(conn_, sql); }
  // Gives state and generation in one string, such as "retiring/1", so a test checks both with one
  // comparison; "none" means the catalogue has no row for the workspace.
  std::string catalog(const char* ws) {
    return testing::query_value(conn_, std::string("SELECT access_state || '/' || transition_generation FROM "
                                                   "workspace_server_catalog WHERE workspace_id = '") + ws + "'")
        .value_or("none");
  }
  std::string phase(const char* ws) {
    return testing::query_value(conn_, std::string("SELECT phase FROM workspace_access_retirements WHERE "
                                                   "workspace_id = '") + ws + "'")
        .value_or("none");
  }

  // Declared before the other members because ocr_ is built from its path, and members are
  // initialised in declaration order. They are destroyed in reverse, so conn_ and state_ go before
  // the directory object does.
  testing::TempDir dir_;
  platform::AppHandle app_ = std::make_shared<platform::App>(std::make_shared<platform::RecordingEventSink>(),
                                                             platform::Folders{}, platform::App::Options{1, 1});
  state::AppRuntimeState runtime_;
  std::shared_ptr<db::DatabaseState> state_;
  fs::path user_file_;
  // A second connection to the user's file, separate from the ones the tested calls use, so it
  // sees only what they have committed.
  db::Connection conn_;
  state::NativeWorkspaceScopeToken scope_;
  transcription::RecordingState recording_;
  transcription::TranscriptionState transcription_;
  ocr::OcrState ocr_{dir_.path()};
};

TEST_F(WorkspaceAccessRetirementFlow, SwitchingToTheUserSeedsTheCatalogue) {
  // The last column is the result of IS NULL: 0 for A, which has a last-seen time from the local
  // list, and 1 for C, which was found in data alone and has no such time.
  EXPECT_EQ(rows("SELECT workspace_id, access_state, last_name, last_seen_accessible_at IS NULL "
                 "FROM workspace_server_catalog ORDER BY workspace_id"),
            (std::vector<std::string>{std::string(kWorkspaceA) + "|accessible|Alpha|0",
                                      std::string(kWorkspaceC) + "|unknown|<null>|1"}));
  // Seeding again from the interface counts only new ids.
  auto seeded = workspace_access_seed_external_ids(runtime_, *state_, scope_,
                                                   {"DEFAULT", " ", kWorkspaceC, "7C9E6679-7425-40DE-944B-E07FC1F90AE7",
                                                    kWorkspaceB, "00000000-0000-0000-0000-000000000000"});
  ASSERT_TRUE(seeded && seeded->is_applied());
  // Of the six ids, "DEFAULT", the blank and the all-zero UUID are not taken, C is already
  // present, and the upper-case id is B in another spelling. The two spellings of B make one row,
  // which gives the count of 1.
  EXPECT_EQ(seeded->value().inserted_count, 1u);
  EXPECT_EQ(catalog(kWorkspaceB), "unknown/0");
  // A scope from before a switch writes nothing.
  ASSERT_TRUE(db_setup::db_use_local(app_, *state_));
  // Going to the local database and back to the same user is enough to make the old token stale,
  // though the account is unchanged.
  ASSERT_TRUE(db_setup::db_use_user(app_, runtime_, *state_, "u1"));
  auto stale = workspace_access_seed_external_ids(runtime_, *state_, scope_, {"3f2504e0-4f89-41d3-9a0c-0305e82c3301"});
  ASSERT_TRUE(stale);
  EXPECT_EQ(to_json(*stale), R"({"outcome":"staleScope"})");
  // The three rows are A and C from the switch and B from the first seeding; the id sent with the
  // stale scope is not among them.
  EXPECT_EQ(testing::query_int(conn_, "SELECT COUNT(*) FROM workspace_server_catalog"), 3);
}

TEST_F(WorkspaceAccessRetirementFlow, RetiresPurgesNotifiesAndCleansUp) {
  const std::string a = kWorkspaceA;
  plant_row(conn_, "tasks", {{"id", "t-a"}, {"workspace_id", a}, {"title", "Gone"}});
  plant_row(conn_, "outbox", {{"workspace_id", a}, {"status", "pending"}});
  // The session id is also the name of the job directory below, which ties the database row to
  // files on disk. The purge has to journal that directory before the row naming it is deleted.
  plant_row(conn_, "transcription_sessions", {{"id", kSession}, {"workspace_id", a}});
  const fs::path job_dir = dir_ / "transcription" / "jobs" / kSession;
  testing::write_file(job_dir / "audio.wav", "x");

  // The snapshot lists B alone, so A and C both count as lost: two journaled and two retired,
  // although C was only "unknown" before.
  const auto observed = observe({item(kWorkspaceB, "Beta")}, "sig-1");
  EXPECT_EQ(to_json(observed), R"({"observedGeneration":1,"journaledCount":2,"retiredCount":2,"failedCount":0})");
  // Losing access moves A from generation 0 to 1, while B is only confirmed and stays at 0. The
  // entry remains "retiring" after the purge because files and interface storage are still to be
  // cleaned.
  EXPECT_EQ(catalog(kWorkspaceA), "retiring/1");
  EXPECT_EQ(catalog(kWorkspaceB), "accessible/0");
  EXPECT_EQ(phase(kWorkspaceA), "external_cleanup_pending");
  // The outbox total and the task count are measured before the deletes, so both read 1 even
  // though the task is gone by now.
  EXPECT_EQ(rows(std::string("SELECT original_outbox_total, json_extract(store_counts_json, '$.tasks') FROM "
                             "workspace_access_retirements WHERE workspace_id = '") + a + "'"),
            std::vector<std::string>{"1|1"});
  EXPECT_EQ(testing::query_int(conn_, "SELECT COUNT(*) FROM tasks WHERE workspace_id = '" + a + "'"), 0);

  // Notices: both retirements, the one without a name as "".
  auto notices = workspace_access_list_retirement_notices(*state_, scope_);
  ASSERT_TRUE(notices && notices->is_applied()) << (notices ? "stale" : notices.error());
  ASSERT_EQ(notices->value().notices.size(), 2u);
  // Looked up by id because both workspaces were retired by the same observation and may share a
  // timestamp, which leaves their order in the list open.
  std::map<std::string, RetirementNotice> by_id;
  for (const auto& notice : notices->value().notices) by_id[notice.workspace_id] = notice;
  EXPECT_EQ(by_id[a].workspace_name, "Alpha");
  EXPECT_EQ(by_id[a].original_outbox_total, 1);
  EXPECT_EQ(by_id[kWorkspaceC].workspace_name, "");
  EXPECT_EQ(by_id[kWorkspaceC].original_outbox_total, 0);
  EXPECT_GE(notices->value().notices[0].retired_at, notices->value().notices[1].retired_at) << "newest first";

  // Acknowledging: once, then already, and refused for a non-canonical id.
  const auto ack = [&](const std::string& ws, std::int64_t cycle) {
    return workspace_access_acknowledge_retirement(runtime_, *state_, scope_, ws, cycle);
  };
  auto first = ack(a, 1);
  ASSERT_TRUE(first && first->is_applied());
  EXPECT_EQ(first->value().status, "acknowledged");
  auto again = ack(a, 1);
  EXPECT_EQ(again->value().status, "alreadyAcknowledged");
  // A repeated acknowledgement reports the time of the first one and doesn't move it.
  EXPECT_EQ(again->value().acknowledged_at, first->value().acknowledged_at);
  // Cycle 2 is well formed but doesn't exist for A, so the answer is a status; the malformed id
  // and cycle 0 below are errors instead.
  EXPECT_EQ(ack(a, 2)->value().status, "superseded");
  EXPECT_EQ(ack(ascii_upper(a), 1).error(), kAckInvalid);
  EXPECT_EQ(ack(a, 0).error(), kAckInvalid);
  // C's notice is the one left, as only A's was acknowledged.
  EXPECT_EQ(workspace_access_list_retirement_notices(*state_, scope_)->value().notices.size(), 1u);

  // Resume runs the native action and hands back the interface's two.
  const auto resumed = resume();
  // The one native action is the job directory of A's session. The two handed back are the
  // interface storage of A and of C, one for each retired workspace.
  EXPECT_EQ(resumed.native_completed_count, 1u);
  EXPECT_EQ(resumed.status, "pendingWebview");
  ASSERT_EQ(resumed.pending_webview_actions.size(), 2u);
  // Checked on disk, since the completed count alone wouldn't show that the files were removed.
  EXPECT_FALSE(fs::exists(job_dir));

  // The interface reports its storage cleared: the retirement is complete.
  const auto& webview = resumed.pending_webview_actions[0];
  EXPECT_EQ(webview.workspace_id, a);
  auto completed = workspace_access_complete_external_action(runtime_, *state_, scope_, webview);
  ASSERT_TRUE(completed);
  EXPECT_EQ(to_json(*completed), R"({"outcome":"applied","value":null})");
  EXPECT_EQ(to_json(*workspace_access_complete_external_action(runtime_, *state_, scope_, webview)),
            R"({"outcome":"applied","value":null})")
      << "completing twice is fine";
  // With the directory removed by resume and the storage reported cleared, A has no open action
  // left. Phase and catalogue entry then both reach "retired", and the generation stays at 1.
  EXPECT_EQ(phase(kWorkspaceA), "retired");
  EXPECT_EQ(catalog(kWorkspaceA), "retired/1");
  // This key names an action that was really journaled for A, so the refusal comes from its store:
  // the interface may not report native work as done.
  WorkspaceExternalActionKey native{a, 1, "transcription_job_directories", kSession};
  EXPECT_EQ(workspace_access_complete_external_action(runtime_, *state_, scope_, native).error(),
            kExternalActionNotWebview);
  EXPECT_EQ(resume().status, "pendingWebview") << "C's storage is still to be cleared";
}

TEST_F(WorkspaceAccessRetirementFlow, ResumeCompletesAnInterruptedPurge) {
  const std::string c = kWorkspaceC;
  // The trigger aborts the delete of any task, which makes C's purge fail part way through while
  // the observation itself can still succeed.
  testing::exec_sql(conn_, "CREATE TRIGGER interrupt BEFORE DELETE ON tasks BEGIN SELECT RAISE(ABORT, 'injected'); END;");
  const auto observed = observe({item(kWorkspaceA, "Alpha")}, "sig-1");
  // A is listed, so C is the only workspace retired: it is journaled once and its purge fails
  // once.
  EXPECT_EQ(observed.journaled_count, 1);
  EXPECT_EQ(observed.failed_count, 1);
  // The failure is kept although the purge was rolled back, so the attempt and its error code are
  // written apart from the purge. The phase "discovered" is what lets resume pick the retirement
  // up again.
  EXPECT_EQ(rows("SELECT phase, attempt_count, last_safe_error_code FROM workspace_access_retirements"),
            std::vector<std::string>{"discovered|1|workspace_retirement_sqlite_failed"});
  EXPECT_EQ(testing::query_int(conn_, "SELECT COUNT(*) FROM tasks WHERE workspace_id = '" + c + "'"), 1);

  auto status = workspace_access_get_reconciliation_status(*state_, scope_, "sig-1");
  ASSERT_TRUE(status && status->is_applied());
  // The unfinished purge shows up as pending work for the interface.
  EXPECT_EQ(status->value().pending_retirement_count, 1);

  testing::exec_sql(conn_, "DROP TRIGGER interrupt");
  const auto resumed = resume();
  EXPECT_EQ(resumed.status, "pendingWebview");
  // The second attempt raises the count to 2 and clears the error code of the first, so a code in
  // this column describes a current failure.
  EXPECT_EQ(rows("SELECT phase, attempt_count, last_safe_error_code FROM workspace_access_retirements"),
            std::vector<std::string>{"external_cleanup_pending|2|<null>"});
  EXPECT_EQ(testing::query_int(conn_, "SELECT COUNT(*) FROM tasks WHERE workspace_id = '" + c + "'"), 0);
}

TEST_F(WorkspaceAccessRetirementFlow, MarksAppliedOnlyOnceReconciled) {
  // The status is returned as JSON, so one comparison also covers the generation that comes with
  // it. Being out of date about the snapshot is a status here, unlike a stale scope, which fails
  // the test.
  const auto mark = [&](std::uint64_t generation, const std::string& sig) {
    auto out = workspace_access_mark_snapshot_applied(runtime_, *state_, scope_, generation, sig);
    EXPECT_TRUE(out && out->is_applied()) << (out ? "stale" : out.error());
    return to_json(out->value());
  };
  // Nothing has been observed yet, so there is no generation 1 to mark and the applied generation
  // is null.
  EXPECT_EQ(mark(1, "sig-1"), R"({"status":"superseded","appliedGeneration":null})");
  // The local list holds A from the set-up and so matches this snapshot.
  observe({item(kWorkspaceA, "Alpha")}, "sig-1");
  // C is retired but its interface storage is still pending: that does not
  // hold the marking back. The local list mirrors the snapshot.
  EXPECT_EQ(mark(1, "sig-1"), R"({"status":"applied","appliedGeneration":1})");
  observe({item(kWorkspaceA, "Alpha"), item(kWorkspaceB, "Beta")}, "sig-2");
  // Generation 1 was applied a moment ago, but the second observation made it outdated. The reply
  // still carries 1 as the generation applied last.
  EXPECT_EQ(mark(1, "sig-1"), R"({"status":"superseded","appliedGeneration":1})");
  EXPECT_EQ(mark(2, "sig-2"), R"({"status":"notReady","appliedGeneration":1})") << "B is not in the local list";

  auto status = workspace_access_get_reconciliation_status(*state_, scope_, "sig-1");
  ASSERT_TRUE(status && status->is_applied());
  // Asking with "sig-1" finds it applied but no longer the observed one, so it isn't both.
  // Readiness follows the catalogue, which has A and B accessible, while the guarded list still
  // lacks B. The one pending action is C's interface storage.
  EXPECT_EQ(to_json(status->value()),
            R"({"observedSignature":"sig-2","observedGeneration":2,"appliedSignature":"sig-1","appliedGeneration":1,)"
            R"("candidateIsObservedAndApplied":false,"guardedListMatches":false,"activeWorkspaceReady":true,)"
            R"("pendingRetirementCount":0,"pendingExternalActionCount":1,"pendingRejoinCount":0,)"
            R"("readyWorkspaceIds":[")" + std::string(kWorkspaceA) + R"(",")" + kWorkspaceB +
                R"("],"preparingWorkspaceIds":[],"semanticNoopEligible":false})");
}

TEST_F(WorkspaceAccessRetirementFlow, RejoinPreparationIssuesAGrantTheBootstrapAccepts) {
  const std::string a = kWorkspaceA;
  // An empty snapshot is valid and takes away every known workspace, here A and C.
  observe({}, "sig-1");
  auto resumed = resume();
  // Rejoin is tried on a finished retirement, so the interface actions of both workspaces are
  // completed first.
  for (const auto& key : resumed.pending_webview_actions) {
    ASSERT_TRUE(workspace_access_complete_external_action(runtime_, *state_, scope_, key));
  }
  EXPECT_EQ(catalog(kWorkspaceA), "retired/1");

  const auto prepare = [&](std::uint64_t generation, const std::string& sig) {
    return workspace_access_prepare_rejoin(runtime_, *state_, states(), scope_, a, generation, sig);
  };
  // Generation 2 hasn't been observed yet; access can only come back on the word of a snapshot
  // taken after the retirement.
  EXPECT_EQ(prepare(2, "sig-2").error(), kRejoinFreshEvidenceRequired);
  observe({item(kWorkspaceA, "Alpha")}, "sig-2");
  EXPECT_EQ(catalog(kWorkspaceA), "retired/1") << "listed again, but only rejoin makes it usable";
  // Generation 1 is the very snapshot that took A away, so it can't serve as proof that A is back.
  EXPECT_EQ(prepare(1, "sig-1").error(), kRejoinFreshEvidenceRequired);
  EXPECT_EQ(prepare(2, "  ").error(), kRejoinEvidenceInvalid);
  EXPECT_EQ(workspace_access_prepare_rejoin(runtime_, *state_, states(), scope_, kWorkspaceC, 2, "sig-2").error(),
            kRejoinEvidenceStale);

  auto ready = prepare(2, "sig-2");
  ASSERT_TRUE(ready && ready->is_applied()) << (ready ? "stale" : ready.error());
  EXPECT_EQ(ready->value().status, "ready");
  ASSERT_TRUE(ready->value().grant);
  const state::WorkspaceRejoinGrant grant = *ready->value().grant;
  // The grant carries the new generation 2, the same one the catalogue shows next, and so is tied
  // to this one rejoin.
  EXPECT_EQ(grant, (state::WorkspaceRejoinGrant{scope_, a, 1, 2}));
  EXPECT_EQ(catalog(kWorkspaceA), "rejoining/2");
  EXPECT_EQ(phase(kWorkspaceA), "rejoin_bootstrap_required");
  EXPECT_EQ(prepare(2, "sig-2")->value().grant, grant) << "a repeated preparation keeps the generation";

  // The bootstrap's side: admitted, leftovers swept, rejoined in its commit.
  auto lifecycle = state_->lifecycle->lock();
  // The bootstrap gets its own connection, while the checks through conn_ see its changes only
  // after the commit.
  auto conn = testing::open_test_db(user_file_);
  ASSERT_TRUE(admit_rejoin_bootstrap(runtime_, *state_, **lifecycle, conn, grant));
  state::WorkspaceRejoinGrant older = grant;
  // Only the generation differs from the valid grant, so the refusal below shows that a grant from
  // before the rejoin can't open the workspace.
  older.transition_generation = 1;
  EXPECT_EQ(admit_rejoin_bootstrap(runtime_, *state_, **lifecycle, conn, older).error(), kAccessDenied);
  // Planted before BEGIN because plant_row switches foreign keys off, which SQLite ignores inside
  // a transaction.
  plant_row(conn, "tasks", {{"id", "stray"}, {"workspace_id", a}, {"title", "Stray"}});
  // The sweep and the completion share one transaction, so the workspace becomes accessible only
  // together with the removal of leftover rows.
  testing::exec_sql(conn, "BEGIN IMMEDIATE");
  ASSERT_TRUE(rejoin_safety_sweep(conn, grant));
  ASSERT_TRUE(complete_rejoin_bootstrap(conn, grant));
  testing::exec_sql(conn, "COMMIT");
  EXPECT_EQ(testing::query_int(conn, "SELECT COUNT(*) FROM tasks WHERE id = 'stray'"), 0);
  // Generation 2 was given out when the rejoin was prepared; completing it changes the state
  // alone.
  EXPECT_EQ(catalog(kWorkspaceA), "accessible/2");
  EXPECT_EQ(phase(kWorkspaceA), "rejoined");
  EXPECT_EQ(complete_rejoin_bootstrap(conn, grant).error(), kRejoinBootstrapStale) << "once per grant";
}

TEST_F(WorkspaceAccessRetirementFlow, ACatalogueGenerationThatCannotGrowStopsTheObservation) {
  // Both known workspaces are listed, so nothing is retired yet and A is still accessible when its
  // generation is raised.
  observe({item(kWorkspaceA, "Alpha"), item(kWorkspaceC, "Gamma")}, "sig-1");
  // This is the largest signed 64-bit integer, so the next transition would need a number the
  // column can't hold as an integer.
  testing::exec_sql(conn_, std::string("UPDATE workspace_server_catalog SET transition_generation = "
                                       "9223372036854775807 WHERE workspace_id = '") + kWorkspaceA + "'");
  const auto before = testing::rows_snapshot(conn_);
  // The empty snapshot would retire A, which asks for one generation more than the largest.
  const auto out = observe_and_reconcile_workspace_snapshot(runtime_, *state_, scope_, "sig-2", {});
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), "workspace_transition_generation_exhausted");
  EXPECT_EQ(testing::rows_snapshot(conn_), before) << "rolled back: no retirement, no generation written";
  // SQLite turns an integer addition that overflows into a floating-point number. Checking the
  // type shows that no such value was stored.
  EXPECT_EQ(testing::query_value(conn_, std::string("SELECT typeof(transition_generation) FROM "
                                                    "workspace_server_catalog WHERE workspace_id = '") + kWorkspaceA + "'"),
            "integer");
  // Already retiring, the row keeps its generation and the observation goes on.
  testing::exec_sql(conn_, std::string("UPDATE workspace_server_catalog SET access_state = 'retiring' WHERE "
                                       "workspace_id = '") + kWorkspaceA + "'");
  // A is missing from this snapshot too, but it is already retiring, so no new generation is
  // needed and C can be confirmed as usual.
  observe({item(kWorkspaceC, "Gamma")}, "sig-3");
  // Only the part from the slash on is compared, because the generation is what must not have
  // changed.
  EXPECT_EQ(catalog(kWorkspaceA).substr(catalog(kWorkspaceA).find('/')), "/9223372036854775807");
}

}  // namespace
}  // namespace tovemar::workspace_access
