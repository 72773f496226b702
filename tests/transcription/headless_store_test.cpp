// The transcription store's commands through tovemar-headless on sessions
// seeded by SQL: reading and updating a session with its revisions and
// created tasks, argument readers, and the stored recording's audio.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>

#include "db/db_test_support.h"
#include "support/answers.h"
#include "support/headless.h"
#include "support/signed_in_host.h"
#include "support/temp_dir.h"

namespace tovemar::transcription {
namespace {

using nlohmann::json;
using testing::HeadlessProcess;
namespace fs = std::filesystem;

// Drives a headless host over JSON commands and compares its answers with what direct SQL finds in
// the signed-in user's database. SetUp signs in and then seeds session s1, and a test alternates
// between SQL that prepares a state and commands that must accept or refuse it. The ok and error
// helpers take one side of an answer, while update returns the whole answer so that a test can
// look at either. The home comes from a base class, so it exists before the host is built from its
// path. Revision checks count from the seeded updated_at of 100.
class TranscriptionHeadless : public ::testing::Test, protected testing::SignedInHome {
 protected:
  void SetUp() override {
    // A fatal failure inside a helper returns from that helper alone; the wrapper also ends SetUp,
    // so nothing is seeded after a failed sign-in.
    ASSERT_NO_FATAL_FAILURE(testing::sign_in_abc(host));
    sql("INSERT INTO transcription_sessions(id, workspace_id, source_kind, source_filename, status, transcript_text, "
        "summary_state, summary_text, action_points_state, action_points_json, archived_summary_text, created_at, "
        "updated_at) VALUES ('s1', 'default', 'live_recording', 'Recording s1', 'completed', 'old', 'ready', 'sum', "
        "'ready', '[{\"id\":\"p1\",\"text\":\"Call Bob\"}]', '', 1, 100)");
  }
  void sql(const std::string& text) { testing::exec_sql(user_db(), text); }
  // A query without a value reads as "<null>", so the comparison fails with readable text instead
  // of touching an empty optional.
  std::string text(const std::string& query) { return testing::query_text(user_db(), query).value_or("<null>"); }
  std::int64_t count(const std::string& query) { return testing::query_int(user_db(), query); }

  // The helper is named with its full namespace because a plain ok in here would find this member
  // itself.
  json ok(const std::string& cmd, const json& args) { return tovemar::testing::ok(host, cmd, args); }
  std::string error(const std::string& cmd, const json& args) { return tovemar::testing::error(host, cmd, args); }
  // The blank workspace id stands for "default": s1 is stored there and is found. Keys in extra
  // overwrite those already in args, so a test can replace the sessionId as well as add
  // expectedUpdatedAt or a token.
  json update(const json& patch, const json& extra = json::object()) {
    json args = {{"workspaceId", " "}, {"sessionId", "s1"}, {"patch", patch}};
    args.update(extra);
    return host.call("transcription_update_session", args);
  }

  HeadlessProcess host{home.path().string(), {{"TZ", "UTC"}}};
};

TEST_F(TranscriptionHeadless, SessionReadAndArgumentReaders) {
  // The summary is moved to the archive column with state "stale", which is why the read below
  // answers "old sum" as summaryText although summary_text is empty.
  sql("UPDATE transcription_sessions SET summary_state = 'stale', summary_text = '', archived_summary_text = 'old sum'");
  const auto session = ok("transcription_get_session", {{"workspaceId", ""}, {"sessionId", "s1"}});
  std::vector<std::string> keys;
  for (const auto& [k, v] : session.items()) keys.push_back(k);
  // Null members are counted too, so a field left out instead of sent as null would change the
  // number.
  EXPECT_EQ(keys.size(), 26u);
  EXPECT_EQ(session["summaryText"], "old sum");
  EXPECT_TRUE(session["recording"].is_null());
  EXPECT_TRUE(session["sourceLanguage"].is_null());
  EXPECT_EQ(error("transcription_get_session", {{"workspaceId", "default"}, {"sessionId", "nope"}}),
            "ai.transcription.error.sessionMissing");
  // An empty workspaceId was accepted above, but leaving the key out is an argument error naming
  // both the key and the command.
  EXPECT_EQ(error("transcription_get_session", {{"sessionId", "s1"}}),
            "invalid args `workspaceId` for command `transcription_get_session`: command transcription_get_session "
            "missing required key workspaceId");

  // Patch arrays must have exactly 15 elements.
  EXPECT_EQ(update(json(std::vector<json>(14, nullptr)))["error"],
            "invalid args `patch` for command `transcription_update_session`: invalid length 14, expected struct "
            "TranscriptionSessionPatchInput with 15 elements");
  // A list that is too long gets a different text from one that is too short: it does not name the
  // struct.
  EXPECT_EQ(update(json(std::vector<json>(16, nullptr)))["error"],
            "invalid args `patch` for command `transcription_update_session`: invalid length 16, expected fewer "
            "elements in array");
  // Three values of the wrong type: a fraction for a timestamp, a string for a list and a fraction
  // for the revision. The ok flag alone is compared, so the wording of these errors is left open.
  EXPECT_EQ(update({{"lastTranscribedAt", 1.5}})["ok"], false);
  EXPECT_EQ(update({{"createdTaskIds", "t1"}})["ok"], false);
  EXPECT_EQ(update(json::object(), {{"expectedUpdatedAt", 1.5}})["ok"], false);
  // An array of the right length with nulls throughout is a valid patch. It still counts as a
  // write, since updatedAt moves past the seeded 100.
  const auto nulls = update(json(std::vector<json>(15, nullptr)));
  ASSERT_EQ(nulls["ok"], true) << nulls;
  EXPECT_GT(nulls["result"]["updatedAt"].get<std::int64_t>(), 100);

  // Session s1 has no segment "a", yet the answer is about the input's length: arguments are read
  // before the segment is looked up.
  EXPECT_EQ(error("transcription_split_segment",
                  {{"workspaceId", ""}, {"sessionId", "s1"}, {"segmentId", "a"}, {"input", {1}}}),
            "invalid args `input` for command `transcription_split_segment`: invalid length 1, expected struct "
            "TranscriptionSegmentSplitInput with 2 elements");
  // rfind with position 0 gives 0 just when the text starts with the prefix, so the rest of the
  // message is not fixed here.
  EXPECT_EQ(error("transcription_merge_segments",
                  {{"workspaceId", ""}, {"sessionId", "s1"}, {"firstSegmentId", "a"}, {"force", "yes"}})
                .rfind("invalid args `force`", 0),
            0u);
  // The number given as speakerId raises no argument error; the missing segment is what gets
  // reported.
  EXPECT_EQ(error("transcription_patch_segment",
                  {{"workspaceId", ""}, {"sessionId", "s1"}, {"segmentId", "a"}, {"patch", {{"speakerId", 7}}}}),
            "ai.transcription.error.segmentMissing");
}

// The same "ready" patch is sent with a revision that is off by one, with the exact revision, with
// none, and for an unknown session, so the differing outcomes come from the revision and the id.
TEST_F(TranscriptionHeadless, RevisionsGuardSuggestionWrites) {
  const json ready = {{"summaryState", "ready"}, {"actionPointsState", "ready"}, {"summaryText", "new"}};
  // In SQL, joining a null with || makes the whole text null; coalesce keeps the row readable
  // while the suggestions are unverified.
  const auto row = [&] {
    return text("SELECT summary_text || '|' || updated_at || '|' || coalesce(suggestions_verified_at, '-') FROM "
                "transcription_sessions");
  };
  const std::string before = row();
  // Revisions 99 and 101 are both refused against a stored 100, so the check is for equality and a
  // newer number does not pass either.
  for (const int off : {-1, 1}) {
    EXPECT_EQ(update(ready, {{"expectedUpdatedAt", 100 + off}})["error"], "ai.transcription.suggestionsStale");
  }
  EXPECT_EQ(row(), before);
  const auto confirmed = update(ready, {{"expectedUpdatedAt", 100}});
  ASSERT_EQ(confirmed["ok"], true) << confirmed;
  const std::int64_t revision = confirmed["result"]["updatedAt"];
  // The confirmed write stores one time twice: the session's new revision is also the moment its
  // suggestions were verified.
  EXPECT_EQ(row(), "new|" + std::to_string(revision) + "|" + std::to_string(revision));

  // A plain "ready" write is archived at once and answers stale.
  const auto plain = update(ready);
  ASSERT_EQ(plain["ok"], true) << plain;
  EXPECT_EQ(plain["result"]["summaryState"], "stale");
  // The answer still shows "new" while the stored summary_text is empty, because a stale summary
  // is answered from the archive.
  EXPECT_EQ(plain["result"]["summaryText"], "new");
  EXPECT_EQ(text("SELECT summary_text || '|' || archived_summary_text FROM transcription_sessions"), "|new");
  // The extra arguments replace the session id. Revision 100 is out of date by now as well, but
  // the missing session is what gets reported.
  EXPECT_EQ(update(ready, {{"expectedUpdatedAt", 100}, {"sessionId", "nope"}})["error"],
            "ai.transcription.error.sessionMissing");
}

TEST_F(TranscriptionHeadless, CreatedTasksNeedACurrentToken) {
  sql("UPDATE transcription_sessions SET summary_state = 'idle', summary_text = ''");
  // The point's text differs from the stored "Call Bob" in case and outer spaces, and the link
  // made further down still finds p1.
  const json link = {{"taskId", "t-1"}, {"actionPoint", {{"id", "p1"}, {"text", " CALL BOB "}}}};
  EXPECT_EQ(update(json::object(), {{"appendCreatedTask", link}})["error"], "ai.transcription.error.sessionMissing");
  auto token = ok("workspace_access_capture_operation", {{"workspaceId", "default"}});
  EXPECT_EQ(update(json::object(), {{"appendCreatedTask", link}, {"expectedOperation", token}})["error"],
            "ai.transcription.error.sessionMissing")
      << "a token without the auth session generation";
  // With the generation set to 0 the captured token becomes acceptable; without the field it was
  // refused just above.
  token["authSessionGeneration"] = 0;
  auto other = token;
  other["workspaceId"] = "elsewhere";
  // The token of another workspace is refused even for an empty patch that links no task.
  EXPECT_EQ(update(json::object(), {{"expectedOperation", other}})["error"], "ai.transcription.error.sessionMissing");
  // The revision is still the seeded 100, so none of the refused calls wrote to the session.
  EXPECT_EQ(count("SELECT updated_at FROM transcription_sessions"), 100);

  const auto linked = update(json::object(), {{"appendCreatedTask", link}, {"expectedOperation", token}});
  ASSERT_EQ(linked["ok"], true) << linked;
  EXPECT_EQ(linked["result"]["createdTaskIds"], json::array({"t-1"}));
  EXPECT_EQ(linked["result"]["actionPoints"][0]["createdTaskId"], "t-1");
  // Again with the link as an array: the list is unchanged and the point keeps its task.
  const auto again = update(json::object(), {{"appendCreatedTask", {"t-1", nullptr}}, {"expectedOperation", token}});
  EXPECT_EQ(again["result"]["createdTaskIds"], json::array({"t-1"}));
  // A single string in braces becomes a one-element array. A link without an action point has to
  // send null in the second place, as the call before does.
  EXPECT_EQ(update(json::object(), {{"appendCreatedTask", {"t-1"}}})["error"],
            "invalid args `appendCreatedTask` for command `transcription_update_session`: invalid length 1, "
            "expected struct TranscriptionCreatedTaskLink with 2 elements");

  // A task made through tasks_create is linked to its point once.
  sql("UPDATE transcription_sessions SET action_points_json = '[{\"id\":\"p2\",\"text\":\"Mail Ann\"}]'");
  // The SQL update above left updated_at alone, so the revision is read back here and passed on as
  // the one the points belong to.
  const std::int64_t revision = count("SELECT updated_at FROM transcription_sessions");
  const json source = {{"sessionId", "s1"}, {"expectedUpdatedAt", revision}, {"actionPoint", {{"id", "p2"}, {"text", "mail ann"}}}};
  const auto made = ok("tasks_create", {{"input", {{"title", "Mail Ann"}}}, {"expectedOperation", token},
                                        {"transcriptTaskSource", source}});
  // A different title with the same source makes no second task: the first task's id comes back
  // and the table keeps one row.
  const auto same = ok("tasks_create", {{"input", {{"title", "Other"}}}, {"expectedOperation", token},
                                        {"transcriptTaskSource", source}});
  EXPECT_EQ(same["id"], made["id"]);
  EXPECT_EQ(count("SELECT COUNT(*) FROM tasks"), 1);
  // The state is the one thing changed since the accepted call, so it alone turns the same source
  // into a stale one.
  sql("UPDATE transcription_sessions SET action_points_state = 'stale'");
  EXPECT_EQ(error("tasks_create", {{"input", {{"title", "x"}}}, {"expectedOperation", token},
                                   {"transcriptTaskSource", source}}),
            "ai.transcription.suggestionsStale");
}

TEST_F(TranscriptionHeadless, StoredAudioIsPlayedAndDeleted) {
  const fs::path root = data_dir() / "transcription" / "recordings";
  fs::create_directories(root / "s1");
  std::ofstream(root / "s1" / "capture.wav") << "RIFF";
  fs::create_directories(home / "outside");
  std::ofstream(home / "outside" / "capture.wav") << "RIFF";
  // A link inside the recordings folder whose target lies outside it, used below as a recording's
  // folder name.
  fs::create_symlink(home / "outside", root / "escape");
  sql("INSERT INTO transcription_recordings(session_id, workspace_id, recording_dir_name, sample_rate, channels, "
      "bit_depth, bytes_written, capture_source, status, started_at) VALUES ('s1', 'default', 's1', 16000, 1, 16, 4, "
      "'default', 'paused', 5)");
  const json ids = {{"workspaceId", "default"}, {"sessionId", "s1"}};
  EXPECT_EQ(error("recording_open_audio", ids), "ai.transcription.error.recordingNotStopped");
  EXPECT_EQ(error("recording_delete_audio", ids), "ai.transcription.error.recordingNotStopped");
  // "aborted" counts as stopped for playing and deleting; "paused" did not.
  sql("UPDATE transcription_recordings SET status = 'aborted'");
  EXPECT_EQ(error("recording_open_audio", {{"workspaceId", " "}, {"sessionId", "s1"}}),
            "ai.transcription.error.sessionMissing")
      << "looked up under the id as sent";
  EXPECT_TRUE(ok("recording_open_audio", ids).is_null());
  // The list holds exactly one path, so the refused calls before it opened nothing. The expected
  // path is canonical because the temporary folder may itself be reached through a link.
  EXPECT_EQ(host.platform("opened")["result"], json::array({fs::canonical(root / "s1" / "capture.wav").string()}));

  sql("UPDATE transcription_recordings SET recording_dir_name = 'escape'");
  EXPECT_EQ(error("recording_open_audio", ids), "ai.transcription.error.invalidRecordingDirName");
  EXPECT_EQ(error("recording_delete_audio", ids), "ai.transcription.error.invalidRecordingDirName");
  // The file behind the link is still there, so the refused delete did not follow it.
  EXPECT_TRUE(fs::exists(home / "outside" / "capture.wav"));
  // A link to another recording's folder is refused too, and that folder,
  // which its own row still names, stays.
  fs::create_directory_symlink(root / "s1", root / "s2");
  sql("UPDATE transcription_recordings SET recording_dir_name = 's2'");
  EXPECT_EQ(error("recording_delete_audio", ids), "ai.transcription.error.invalidRecordingDirName");
  EXPECT_TRUE(fs::exists(root / "s1" / "capture.wav"));
  sql("UPDATE transcription_recordings SET recording_dir_name = 's1'");

  const auto deleted = ok("recording_delete_audio", ids);
  // The recording's whole folder goes, not just capture.wav.
  EXPECT_FALSE(fs::exists(root / "s1"));
  EXPECT_EQ(deleted["recording"]["audioAvailable"], false);
  EXPECT_FALSE(deleted["recording"]["audioDeletedAt"].is_null());
  // The time of deletion is also the session's new revision.
  EXPECT_EQ(deleted["updatedAt"], deleted["recording"]["audioDeletedAt"]);
  EXPECT_EQ(ok("recording_delete_audio", ids), deleted) << "a second delete answers the record unchanged";
  EXPECT_EQ(error("recording_open_audio", ids), "ai.transcription.error.recordingMissing");
  // The audio is already deleted, yet the source kind is still checked first: the answer is an
  // error and no longer the unchanged record.
  sql("UPDATE transcription_sessions SET source_kind = 'other'");
  EXPECT_EQ(error("recording_delete_audio", ids), "ai.transcription.error.invalidRecordingSource");
}

TEST_F(TranscriptionHeadless, RecoverableRecordingsAndUploadScope) {
  // One live recording per row; only the aborted ones with audio, without a
  // no-audio verdict, and neither running nor completed are offered.
  struct Row {
    // dir, deleted and last_error are pasted into the SQL as they stand, so text values bring
    // their own quotes and NULL stays a real null.
    const char* id;
    const char* session_status;
    const char* recording_status;
    const char* dir;
    const char* deleted;
    const char* last_error;
    int updated;
    bool listed;
  };
  // The rows that must be left out are dated 400, later than the two offered, so one let through
  // by mistake would head the list. An error such as recordingTooShort does not exclude a
  // recording; the noAudioDetected prefix does.
  const Row rows[] = {
      {"r-old", "failed", "aborted", "'r-old'", "NULL", "NULL", 200, true},
      {"r-new", "failed", "aborted", "'r-new'", "NULL", "'ai.transcription.error.recordingTooShort'", 300, true},
      {"r-silent", "failed", "aborted", "'x'", "NULL", "'ai.transcription.recording.error.noAudioDetected: x'", 400,
       false},
      {"r-running", "running", "aborted", "'x'", "NULL", "NULL", 400, false},
      {"r-done", "completed", "aborted", "'x'", "NULL", "NULL", 400, false},
      {"r-stopped", "failed", "stopped", "'x'", "NULL", "NULL", 400, false},
      {"r-deleted", "failed", "aborted", "NULL", "5", "NULL", 400, false},
      {"r-gone", "failed", "aborted", "'x'", "5", "NULL", 400, false},
  };
  for (const auto& r : rows) {
    sql(std::string("INSERT INTO transcription_sessions(id, workspace_id, source_kind, source_filename, status, "
                    "created_at, updated_at) VALUES ('") + r.id + "', 'default', 'live_recording', 'f', '" +
        r.session_status + "', 1, " + std::to_string(r.updated) + ")");
    sql(std::string("INSERT INTO transcription_recordings(session_id, workspace_id, recording_dir_name, "
                    "audio_deleted_at, sample_rate, channels, bit_depth, capture_source, status, started_at, "
                    "last_error) VALUES ('") + r.id + "', 'default', " + r.dir + ", " + r.deleted + ", 16000, 1, 16, "
        "'default', '" + r.recording_status + "', 1, " + r.last_error + ")");
  }
  const auto listed = ok("transcription_list_recoverable_recordings", {{"workspaceId", " "}});
  std::vector<std::string> ids;
  for (const auto& s : listed) ids.push_back(s["id"]);
  // Newest first: 300 comes before 200. The seeded s1 is missing because it is completed and has
  // no recording row.
  EXPECT_EQ(ids, (std::vector<std::string>{"r-new", "r-old"}));
  EXPECT_EQ(listed[0]["recording"]["lastError"], "ai.transcription.error.recordingTooShort");
  EXPECT_EQ(error("transcription_list_recoverable_recordings", {{"workspaceId", nullptr}}).rfind(
                "invalid args `workspaceId`", 0),
            0u);

  // The upload scope is bound to the file and carries the auth session, so
  // it passes where a created task is recorded.
  const auto scope = ok("transcription_capture_upload_scope", {{"workspaceId", ""}});
  EXPECT_EQ(scope["workspaceId"], "default");
  EXPECT_EQ(scope["authSessionGeneration"], 0);
  EXPECT_TRUE(scope["databaseBinding"].is_object());
  // In object form the link may leave out actionPoint, whereas the array form needs both places
  // filled.
  const auto linked = update(json::object(), {{"appendCreatedTask", {{"taskId", "t-9"}}}, {"expectedOperation", scope}});
  EXPECT_EQ(linked["result"]["createdTaskIds"], json::array({"t-9"})) << linked;
}

TEST_F(TranscriptionHeadless, ServerWorkspaceTokensAreBoundToTheirWorkspace) {
  const std::string ws = testing::kServerWorkspace;
  // The host knows this workspace through its catalog row for account "abc", here at transition
  // generation 1.
  sql("INSERT INTO workspace_server_catalog(account_user_id, workspace_id, access_state, first_seen_at, "
      "transition_generation) VALUES ('abc', '" + ws + "', 'accessible', 1, 1)");
  sql("INSERT INTO transcription_sessions(id, workspace_id, source_kind, source_filename, status, created_at, "
      "updated_at) VALUES ('s2', '" + ws + "', 'uploaded_file', 'a.wav', 'completed', 1, 100)");
  // The spaces around the id are trimmed before the lookup, as the answered workspaceId shows.
  const auto scope = ok("transcription_capture_upload_scope", {{"workspaceId", " " + ws + " "}});
  EXPECT_EQ(scope["workspaceId"], ws);
  EXPECT_TRUE(scope["databaseBinding"].is_object());
  const auto default_scope = ok("transcription_capture_upload_scope", {{"workspaceId", "default"}});
  const auto append = [&](const json& token) {
    return host.call("transcription_update_session",
                     {{"workspaceId", ws}, {"sessionId", "s2"}, {"patch", json::object()},
                      {"appendCreatedTask", {{"taskId", "t-2"}}}, {"expectedOperation", token}});
  };
  // The token is genuine but was captured for "default", so it does not open a session of the
  // server workspace.
  EXPECT_EQ(append(default_scope)["error"], "ai.transcription.error.sessionMissing");
  const auto linked = append(scope);
  ASSERT_EQ(linked["ok"], true) << linked;
  EXPECT_EQ(linked["result"]["createdTaskIds"], json::array({"t-2"}));
  // Once the workspace is no longer accessible, its token is stale.
  sql("UPDATE workspace_server_catalog SET transition_generation = 2");
  EXPECT_EQ(append(scope)["error"], "ai.transcription.error.sessionMissing");
}

}  // namespace
}  // namespace tovemar::transcription
