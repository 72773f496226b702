// The job registry and its commands: records as the interface reads them,
// lookups scoped to the workspace, cancel (with and without a running
// program), the end of a job written to its session only under a current
// token, and removal of the jobs of replaced sessions.
#include <gtest/gtest.h>

#include "state/runtime_state.h"
#include "db/database_state.h"
#include "features/transcription/commands/transcription_commands.h"
#include "json/json.h"
#include "platform/child_process.h"
#include "support/sqlite_helpers.h"
#include "features/transcription/store/job_registry.h"
#include "workspace_access/operation_token.h"

namespace tovemar::transcription {
namespace {

using testing::exec_sql;
using testing::query_value;

// The whole JSON text is compared, so renaming, reordering or dropping a key fails here even when
// the values are still right.
TEST(TranscriptionJobRecords, WrittenWithEveryKeyInOrder) {
  // progress_label, error_message and finished_at are left unset on purpose: an unset optional is
  // written as null, not left out. The negative start time must keep its sign.
  const TranscriptionJobRecord running{.job_id = "j", .session_id = "s", .workspace_id = "w", .status = "running",
                                       .started_at = -5};
  EXPECT_EQ(json::to_text(running).value(),
            R"({"jobId":"j","sessionId":"s","workspaceId":"w","status":"running","progressLabel":null,)"
            R"("errorMessage":null,"startedAt":-5,"finishedAt":null})");
  // Zero is a set value, so it has to come out as 0 and not as null. The closing brace in the
  // searched text also pins finishedAt as the last key.
  TranscriptionJobRecord ended = running;
  ended.finished_at = 0;
  EXPECT_NE(json::to_text(ended).value().find(R"("finishedAt":0})"), std::string::npos);

  // In a default status the unset paths are null, but devFallbackDir is an empty string, so a
  // reader can't treat the two alike.
  TranscriptionRuntimeStatus status;
  EXPECT_EQ(json::to_text(status).value(),
            R"({"available":false,"runtimeSource":"unavailable","missingComponents":[],"missingFileNames":[],)"
            R"("missingPackagedFileNames":[],"missingDevFallbackFileNames":[],"packagedRuntimeAvailable":false,)"
            R"("devFallbackAvailable":false,"resolvedPaths":{"whisperPath":null,"ffmpegPath":null,"modelPath":null,)"
            R"("packagedRuntimeDir":null,"devFallbackDir":""},"lastProcessFailure":null})");
  status.runtime_source = SidecarRuntimeSource::EnvOverride;
  status.last_process_failure = TranscriptionProcessFailure{
      .stage = "normalize", .runtime_source = SidecarRuntimeSource::DevFallback, .exit_code = -3};
  const auto text = json::to_text(status).value();
  EXPECT_NE(text.find(R"("runtimeSource":"envOverride")"), std::string::npos);
  EXPECT_NE(text.find(R"({"stage":"normalize","runtimeSource":"devFallback","commandPath":null,"workingDir":null,)"
                      R"("exitCode":-3,"spawnError":null,"stderrSnippet":null})"),
            std::string::npos);
  EXPECT_EQ(json::to_text(SidecarRuntimeSource::Packaged).value(), R"("packaged")");
}

// Session rows and registry entries are made by separate helpers, so a test can have a job without
// a row. The job's link to its session is only the id text.
class TranscriptionJobs : public testing::PreparedDatabaseTest {
 protected:
  // The values are pasted straight into the SQL, so ids and workspaces must not contain a single
  // quote. The updated time matters to the listing test.
  void add_session(const std::string& id, const std::string& workspace = "default", std::int64_t updated = 100) {
    exec_sql(conn_, "INSERT INTO transcription_sessions(id, workspace_id, source_kind, source_filename, status, "
                    "created_at, updated_at) VALUES ('" + id + "', '" + workspace + "', 'live_recording', 'R', "
                    "'running', 1, " + std::to_string(updated) + ")");
  }
  // The entry returned is the same shared object the registry holds, so a test can still reach it
  // after the registry has dropped it. A job id already present is replaced.
  SharedJobEntry add_job(const std::string& job, const std::string& session, const std::string& workspace = "default",
                         bool deferred = false) {
    auto entry = new_job_entry({.job_id = job, .session_id = session, .workspace_id = workspace, .status = "running",
                                .progress_label = std::string(kProgressQueued), .started_at = 7});
    (**entry->lock()).deferred_session = deferred;
    (**state_.jobs->lock())[job] = entry;
    return entry;
  }
  // Gives status and error in one string to compare: "running|-" when the error is NULL, and an
  // empty string when there is no such row.
  std::string session_status(const std::string& id) {
    return query_value(conn_, "SELECT status || '|' || coalesce(error_message, '-') FROM transcription_sessions "
                              "WHERE id = '" + id + "'").value_or("");
  }
  // The program would sleep for 60 seconds and then succeed, so an early, unsuccessful end shows
  // that it was stopped. A failed ASSERT here leaves only this helper, not the calling test.
  void give_child(const SharedJobEntry& entry) {
    auto child = platform::ChildProcess::spawn({.program = "sleep", .args = {"60"}});
    ASSERT_TRUE(child.has_value()) << child.error().text;
    (**entry->lock()).child = std::move(*child);
  }

  // These members are built when the fixture is constructed, so dir_ and path_ must already be set
  // by the base class by then.
  db::DatabaseState db_{dir_.path(), path_};
  state::AppRuntimeState rt_;
  TranscriptionState state_ = transcription_state_new(dir_.path(), std::nullopt);
};

TEST_F(TranscriptionJobs, LookupsAreScopedToTheWorkspace) {
  add_job("j1", "s1");
  add_job("j2", "s2", "other");
  // A blank workspace stands for "default", which is why j1 is found here.
  const auto got = transcription_get_job(db_, rt_, state_, "  ", "j1");
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->progress_label, "ai.transcription.progress.queued");
  // j2 exists but belongs to "other", and " j1" shows that a job id is not trimmed. All three get
  // the same answer, so a caller can't tell another workspace's job from one that doesn't exist.
  for (const auto& [ws, job] : std::vector<std::pair<std::string, std::string>>{
           {"default", "j2"}, {"default", "missing"}, {"default", " j1"}}) {
    EXPECT_EQ(transcription_get_job(db_, rt_, state_, ws, job).error(), "ai.transcription.error.jobMissing")
        << ws << " " << job;
    EXPECT_EQ(transcription_cancel_job(db_, rt_, state_, ws, job).error(), "ai.transcription.error.jobMissing");
  }
  EXPECT_EQ((**state_.jobs->lock()).at("j1")->lock().value()->job.status, "running") << "untouched";
  // A copy of the state shares the registry.
  TranscriptionState copy = state_;
  // This lookup takes no workspace, so it finds j2 even though that job belongs to "other".
  EXPECT_TRUE(lookup_transcription_job(copy, "j2"));
}

TEST_F(TranscriptionJobs, CancelStopsTheProgramOnceAndMarksARecordingSession) {
  add_session("s1");
  auto entry = add_job("j1", "s1");
  give_child(entry);
  const auto canceled = transcription_cancel_job(db_, rt_, state_, "default", "j1");
  ASSERT_TRUE(canceled) << canceled.error();
  EXPECT_EQ(canceled->status, "canceled");
  EXPECT_EQ(canceled->progress_label, "ai.transcription.progress.canceled");
  EXPECT_EQ(canceled->error_message, "ai.transcription.error.canceled");
  ASSERT_TRUE(canceled->finished_at);
  EXPECT_EQ(session_status("s1"), "canceled|ai.transcription.error.canceled");
  {
    // The inner block lets go of the entry's lock before the commands below work on the same job.
    auto held = entry->lock().value();
    EXPECT_TRUE(held->cancel_requested);
    ASSERT_TRUE(held->child) << "left for the runner to reap";
    // Cancel stops the program but keeps the child in the entry, so its exit can still be
    // collected here.
    const auto ended = held->child->wait();
    ASSERT_TRUE(ended);
    EXPECT_FALSE(ended->success());
  }
  // The row is put back to running by hand so that a second write would show. The error text stays
  // because this UPDATE touches only the status.
  exec_sql(conn_, "UPDATE transcription_sessions SET status = 'running' WHERE id = 's1'");
  const auto again = transcription_cancel_job(db_, rt_, state_, "default", "j1");
  // Whole records are compared, so a second cancel may not move finished_at either.
  EXPECT_EQ(*again, *canceled) << "a finished job's record unchanged";
  EXPECT_EQ(session_status("s1"), "running|ai.transcription.error.canceled") << "nothing written twice";

  // An uploaded-file job has no row: nothing is written, and its later
  // progress leaves the canceled record alone.
  add_job("up", "s-new", "default", true);
  ASSERT_TRUE(transcription_cancel_job(db_, rt_, state_, "default", "up"));
  update_transcription_job(state_, "up", "running", "ai.transcription.progress.transcribing", std::nullopt,
                           std::nullopt);
  EXPECT_EQ(lookup_transcription_job(state_, "up")->status, "canceled");
  // A recording job's own end still overwrites.
  update_transcription_job(state_, "j1", "failed", "ai.transcription.progress.failed", "boom", 9);
  EXPECT_EQ(lookup_transcription_job(state_, "j1")->error_message, "boom");
}

// The cancel's write of the session is answered when it fails: the job is
// canceled all the same, but a session left running must not pass for a
// canceled one. A session that is gone has nothing to mark.
TEST_F(TranscriptionJobs, ACancelWhoseSessionCannotBeMarkedAnswersWhy) {
  // The error text also picks the branch taken in the loop. An empty session text means no row is
  // expected, matching what session_status returns then.
  struct Case {
    const char* name;
    bool refuse_update;
    bool session_row;
    const char* error;  // empty: answered with the canceled record
    const char* session;
  };
  const Case cases[] = {
      {"update refused", true, true, "DB transcription session update failed: refused", "running|-"},
      {"session gone", false, false, "", ""},
      {"written", false, true, "", "canceled|ai.transcription.error.canceled"},
  };
  // Fresh ids for each case (job-1 with s-1, then job-2 with s-2) keep one case's canceled job
  // from being met by the next.
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string job = "job-" + std::to_string(++n);
    const std::string session = "s-" + std::to_string(n);
    if (c.session_row) add_session(session);
    if (c.refuse_update) {
      // The trigger aborts every update of the table, and its word "refused" comes back at the end
      // of the expected error text.
      exec_sql(conn_, "CREATE TRIGGER refuse BEFORE UPDATE ON transcription_sessions BEGIN "
                      "SELECT RAISE(ABORT, 'refused'); END");
    }
    add_job(job, session);
    const auto canceled = transcription_cancel_job(db_, rt_, state_, "default", job);
    // Tests the first character, so an empty string means success is expected.
    if (*c.error) {
      EXPECT_EQ(canceled.error(), c.error);
    } else {
      ASSERT_TRUE(canceled) << canceled.error();
      EXPECT_EQ(canceled->status, "canceled");
    }
    EXPECT_EQ(session_status(session), c.session);
    // Read from the registry because a cancel that answers with an error hands back no record.
    const auto held = lookup_transcription_job(state_, job);
    ASSERT_TRUE(held);
    EXPECT_EQ(held->status, "canceled") << "the job ends whatever the session write does";
    EXPECT_TRUE((**state_.jobs->lock()).at(job)->lock().value()->cancel_requested);
    // Only the first case makes the trigger, hence IF EXISTS. Left in place, it would make the
    // "written" case fail as well.
    exec_sql(conn_, "DROP TRIGGER IF EXISTS refuse");
  }
}

TEST_F(TranscriptionJobs, EndWritesTheSessionOnlyUnderACurrentToken) {
  struct Case {
    const char* name;
    const char* status;
    int token;  // 0 none, 1 current, 2 stale
    bool missing_row;
    const char* job_status;
    const char* session;
  };
  // With a stale token the session row stays "running|-" either way, but the job differs: a
  // completed one ends as canceled, a failed one stays failed. A job with no token at all is still
  // written.
  const Case cases[] = {
      {"completed without token", "completed", 0, false, "completed", "completed|-"},
      {"completed, current token", "completed", 1, false, "completed", "completed|-"},
      {"completed, stale token: nothing stored", "completed", 2, false, "canceled", "running|-"},
      {"failed, stale token", "failed", 2, false, "failed", "running|-"},
      {"failed, written", "failed", 1, false, "failed", "failed|bad"},
      {"completed but the row is gone", "completed", 1, true, "failed", ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string session = "s" + std::to_string(++n), job = "j" + std::to_string(n);
    if (!c.missing_row) add_session(session);
    auto entry = add_job(job, session);
    if (c.token) {
      // The token is captured while this database is active, so it is current as it stands. The
      // stale case differs from it only in the database binding replaced below.
      auto token = workspace_access::workspace_access_capture_operation(rt_, db_, std::string("default"));
      ASSERT_TRUE(token) << token.error();
      // Another database file is active now than the one the job began on.
      if (c.token == 2) token->database_binding = state::NativeToolDatabaseBinding{.path_fingerprint = "x"};
      (**entry->lock()).operation_token =
          std::make_shared<const state::NativeWorkspaceOperationToken>(*token);
    }
    // Compared through a string_view because == on two char pointers would compare addresses, not
    // text.
    const bool failed = std::string_view(c.status) == "failed";
    // The last three arguments are the transcript, its language and the end time. The query after
    // the loop reads them back joined as "textsv5" from s2, the completed case with a current
    // token.
    finish_transcription_job(db_, state_, "default", session, job, c.status,
                             std::string("ai.transcription.progress.") + c.status,
                             failed ? std::optional<std::string>("bad") : std::nullopt, "text", "sv", 5);
    const auto record = lookup_transcription_job(state_, job);
    EXPECT_EQ(record->status, c.job_status) << c.name;
    EXPECT_TRUE(record->finished_at) << c.name;
    if (!c.missing_row) {
      EXPECT_EQ(session_status(session), c.session) << c.name;
    } else {
      // With no row to write to, a completed job is turned into a failed one, and this error says
      // why.
      EXPECT_EQ(record->error_message, "ai.transcription.error.sessionMissing") << c.name;
    }
  }
  // A finished recording job's session holds its text and language.
  EXPECT_EQ(query_value(conn_, "SELECT transcript_text || source_language || last_transcribed_at FROM "
                               "transcription_sessions WHERE id = 's2'").value_or(""),
            "textsv5");
}

TEST_F(TranscriptionJobs, ReplacedSessionsLoseTheirJobs) {
  auto a = add_job("ja", "s1");
  give_child(a);
  add_job("jb", "s2");
  add_job("jc", "s1", "other");
  // An empty set of replaced sessions removes nothing; it does not mean every session.
  cancel_jobs_for_replaced_sessions(state_, "default", {});
  EXPECT_EQ((**state_.jobs->lock()).size(), 3u);
  // Only ja matches both workspace and session. jc has the same session id in another workspace
  // and stays, and s9, which has no job, does no harm.
  cancel_jobs_for_replaced_sessions(state_, "default", {"s1", "s9"});
  EXPECT_EQ(live_transcription_job_ids(state_), (std::set<std::string>{"jb", "jc"}));
  {
    // The local pointer keeps the entry alive after its removal, so its final state can still be
    // read.
    auto held = a->lock().value();
    EXPECT_TRUE(held->cancel_requested);
    // Unlike a cancel, which leaves the child for the runner, this removal takes the child out of
    // the entry itself.
    EXPECT_FALSE(held->child) << "killed and reaped";
    EXPECT_EQ(held->job.status, "running") << "the record is left to the job";
  }
  EXPECT_EQ(platform::live_child_count(), 0u);
  EXPECT_EQ(transcription_get_job(db_, rt_, state_, "default", "ja").error(), "ai.transcription.error.jobMissing");
}

TEST_F(TranscriptionJobs, ListGivesTheLatestSessionOnly) {
  // A workspace without sessions gives a successful empty list, not an error.
  auto empty = transcription_list_sessions(db_, rt_, "default");
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_TRUE(empty->empty());
  add_session("old", "default", 100);
  add_session("new", "default", 300);
  add_session("elsewhere", "other", 900);
  // The blank workspace again means "default". There 300 beats 100, so "new" is listed, while the
  // 900 in "other" is not considered.
  const auto listed = transcription_list_sessions(db_, rt_, " ");
  ASSERT_TRUE(listed) << listed.error();
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->front().id, "new");
}

}  // namespace
}  // namespace tovemar::transcription
