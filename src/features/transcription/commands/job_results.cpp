// Storing what a job produced: a recording job completes its session, an
// uploaded-file job installs its audio and replaces the workspace's
// transcription with its new session.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <limits>
#include <system_error>

#include "db/statements.h"
#include "features/transcription/commands/command_frame.h"
#include "features/transcription/commands/transcription_jobs.h"
#include "features/transcription/store/cleanup_journal.h"
#include "features/transcription/store/recording_files.h"
#include "workspace_access/retirement_purge.h"

namespace tovemar::transcription {

namespace fs = std::filesystem;

namespace {

// The install below answers a failed copy, open, flush, size read or duration check with this one
// key, so the answer doesn't say which of those steps failed.
constexpr std::string_view kUnreadableFile = "ai.transcription.error.unreadableFile";

// The id is the same for each session, so storing the first speaker again for a session meets the
// row already there instead of adding a second one.
TranscriptionSpeakerRecord first_speaker(std::string_view session_id) {
  return {.session_id = std::string(session_id), .speaker_id = "speaker-1", .position = 0,
          .label_mode = "anonymous", .display_name = "Speaker 1", .member_user_id = std::nullopt,
          .color = std::nullopt};
}

// Seconds to whole milliseconds, halves away from zero, held inside the
// signed 64-bit range; not a number is 0.
std::int64_t duration_ms_of(double seconds) {
  // Rounding comes after the scaling, so 0.0625 s becomes 62.5 and then 63, and -0.0625 s becomes
  // -63.
  const double ms = std::round(seconds * 1000.0);
  // Not a number fails both range comparisons below and would reach the cast, which is undefined
  // for it.
  if (std::isnan(ms)) return 0;
  // The literal has no exact double and becomes 2^63, the first value too large for the cast. The
  // next double below it is 1024 smaller and still fits.
  if (ms >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
  if (ms <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(ms);
}

}  // namespace

// Speaker rows have no workspace column, so loading the session through its workspace is what ties
// the write to the caller's workspace. A failed load ends the call before anything is written. The
// record comes back as it was passed in, not read again from the table.
Result<TranscriptionSpeakerRecord> transcription_speaker_upsert(db::Connection& conn, std::string_view workspace_id,
                                                                std::string_view session_id,
                                                                const TranscriptionSpeakerRecord& speaker) {
  TRY(transcription_session_load(conn, workspace_id, session_id));
  // The insert takes the session id from the record, not from the argument that was just checked,
  // so the two must be equal or the row would land under another session.
  if (speaker.session_id != session_id) return fail(std::string("ai.transcription.error.speakerSessionMismatch"));
  // Session and speaker id together are the key: a second write for the same pair overwrites the
  // other five columns, null values included.
  TRY_VOID(db::execute(conn, R"sql(
INSERT INTO transcription_speakers(session_id, speaker_id, position, label_mode, display_name, member_user_id, color)
VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)
ON CONFLICT(session_id, speaker_id) DO UPDATE SET position = excluded.position, label_mode = excluded.label_mode,
  display_name = excluded.display_name, member_user_id = excluded.member_user_id, color = excluded.color)sql",
                       db::prefixed{"DB transcription speaker upsert failed: "}, speaker.session_id, speaker.speaker_id,
                       speaker.position, speaker.label_mode, speaker.display_name, speaker.member_user_id,
                       speaker.color));
  return speaker;
}

// The segment list is asked for by session id alone, so the session load before it is the
// workspace check.
Result<std::vector<TranscriptionSegmentRecord>> transcription_session_segments_load(db::Connection& conn,
                                                                                   std::string_view workspace_id,
                                                                                   std::string_view session_id) {
  TRY(transcription_session_load(conn, workspace_id, session_id));
  return transcription_segments_list(conn, session_id);
}

// Stores the speaker and checks the segments first, then does the rest in one transaction. The
// speaker write is outside that transaction and stays if a later step fails; a repeat overwrites
// the same row.
Result<TranscriptionSessionRecord> transcription_persist_job_result(db::Connection& conn,
                                                                    const TranscriptionJobResult& result) {
  const auto& ws = result.workspace_id;
  const auto& sid = result.session_id;
  TRY(transcription_speaker_upsert(conn, ws, sid, first_speaker(sid)));
  TRY(transcription_session_load(conn, ws, sid));
  // One segment of another session refuses the whole result, before any old segment has been
  // replaced.
  for (const auto& segment : result.segments) {
    if (segment.session_id != sid) return fail(std::string(kSegmentSessionMismatch));
  }
  // Segments, archive and completion commit together: a failure in between
  // would leave new segments beside the old transcript and status.
  if (auto b = conn.exec("BEGIN IMMEDIATE"); !b) {
    return fail("DB transcription segment transaction failed: " + b.error().message);
  }
  // The steps sit in a lambda so that each early return, those inside the TRY macros too, comes
  // out at the single rollback below.
  auto body = [&]() -> Status {
    TRY_VOID(transcription_segments_replace(conn, sid, result.segments));
    // The list itself is dropped. What counts is that a failure to read the new segments back
    // stops the commit.
    TRY(transcription_session_segments_load(conn, ws, sid));
    TRY_VOID(transcription_archive_suggestions(conn, ws, sid));
    // The one time bound as ?5 fills both updated_at and last_transcribed_at, so after a
    // completion the two are equal.
    TRY_VOID(db::execute(conn, R"sql(
UPDATE transcription_sessions SET status = 'completed', transcript_text = ?3, source_language = ?4,
  error_message = NULL, updated_at = ?5, last_transcribed_at = ?5, has_segments = ?6, selected_language = ?7
WHERE workspace_id = ?1 AND id = ?2)sql",
                         db::prefixed{"DB transcription session completion failed: "}, ws, sid, result.transcript_text,
                         result.source_language, result.now_ms, std::int64_t{1}, result.selected_language));
    // A refused COMMIT can leave the transaction open, so it is returned as a failure and takes
    // the rollback path too.
    if (auto c = conn.exec("COMMIT"); !c) {
      return fail("DB transcription segment transaction commit failed: " + c.error().message);
    }
    return {};
  };
  if (auto done = body(); !done) {
    db::rollback_if_open(conn);
    return std::unexpected(done.error());
  }
  // The row is read again after the commit, so the caller gets what is stored. An error from this
  // read doesn't undo the completion.
  return transcription_session_record_get(conn, ws, sid);
}

// Swaps all of a workspace's sessions for one new session in a single transaction and returns the
// ids that were replaced. On failure the rollback leaves the old sessions in place.
Result<std::vector<std::string>> transcription_commit_replacement(
    db::Connection& conn, const TranscriptionSessionRecord& session, const TranscriptionRecordingRecord& recording,
    const std::vector<TranscriptionSegmentRecord>& segments, const std::set<std::string>& expected_session_ids) {
  const std::string& ws = session.workspace_id;
  // IMMEDIATE takes the write lock before the checks, so no other connection can start a capture
  // or add a session between a check and the purge.
  if (auto b = conn.exec("BEGIN IMMEDIATE"); !b) {
    return fail("DB transcription begin replacement failed: " + b.error().message);
  }
  auto body = [&]() -> Result<std::vector<std::string>> {
    {
      auto stmt = conn.prepare(
          "SELECT EXISTS(SELECT 1 FROM transcription_recordings WHERE workspace_id = ?1 AND status IN ('recording', "
          "'paused'))");
      if (!stmt) return fail("DB transcription check active capture failed: " + stmt.error().message);
      if (auto b = stmt->bind(1, ws); !b) return fail("DB transcription check active capture failed: " + b.error().message);
      auto row = stmt->step();
      if (!row) return fail("DB transcription check active capture failed: " + row.error().message);
      if (*row && stmt->column_i64(0) != 0) return fail(std::string("ai.transcription.error.transcriptionFailed"));
    }
    auto replaced = TRY(list_workspace_session_ids(conn, ws));
    // Only additions count as a change. With A and B expected, finding just A goes on, while
    // finding A and C is refused, since C would be purged without the caller having known of it.
    for (const auto& id : replaced) {
      if (!expected_session_ids.contains(id)) {
        return fail(std::string("ai.transcription.error.replacementWorkspaceChanged"));
      }
    }
    // The folder names are collected before the purge, while the old rows can still supply them.
    // The removals are queued in the same transaction, so a rollback withdraws them along with the
    // purge.
    for (const auto& name : TRY(transcription_workspace_recording_dirs(conn, ws))) {
      TRY_VOID(queue_recording_folder_removal(conn, name, ws, "DB transcription queue retired recording failed: "));
    }
    TRY_VOID(workspace_access::purge_workspace_transcriptions(conn, ws));
    TRY_VOID(transcription_session_insert(conn, session));
    TRY(transcription_recording_insert(conn, ws, session.id, recording));
    if (session.has_segments) {
      TRY(transcription_speaker_upsert(conn, ws, session.id, first_speaker(session.id)));
      TRY_VOID(transcription_segments_replace(conn, session.id, segments));
    }
    // The new recording's folder carries the session id as its name. Its queued removal is
    // withdrawn in the same commit that stores the row pointing to it, so a rollback leaves the
    // removal queued.
    TRY_VOID(forget_recording_folder_removal(conn, session.id, "DB transcription protect promoted recording failed: "));
    if (auto c = conn.exec("COMMIT"); !c) return fail("DB transcription commit replacement failed: " + c.error().message);
    return replaced;
  };
  auto outcome = body();
  if (!outcome) db::rollback_if_open(conn);
  return outcome;
}

// Puts the audio on disk and checks it before the database is touched, so a bad file leaves the
// workspace's old transcription as it was.
Result<std::vector<std::string>> transcription_install_uploaded_recording(
    const fs::path& recording_dir, const fs::path& normalized_wav, const fs::path& recordings_root,
    const TranscriptionSessionRecord& session, std::int64_t now_ms, db::Connection& conn,
    const std::vector<TranscriptionSegmentRecord>& segments, const std::set<std::string>& expected_session_ids) {
  std::error_code ec;
  fs::copy_file(normalized_wav, recording_dir / "capture.wav", fs::copy_options::overwrite_existing, ec);
  if (ec) return fail(std::string(kUnreadableFile));
  // The path is built from the root and the session id, as later readers build it from
  // recording_dir_name. The file that is checked is thus the one they will open.
  const fs::path capture = TRY(transcription_capture_wav_path(recordings_root, session.id));
  files::UniqueFd handle(::open(capture.c_str(), O_RDWR | O_CLOEXEC));
  // The audio is flushed before the commit, so that a stored row doesn't point to bytes a power
  // cut could still lose.
  if (!handle.valid() || ::fsync(handle.get()) != 0) return fail(std::string(kUnreadableFile));
  struct stat info {};
  if (::fstat(handle.get(), &info) != 0) return fail(std::string(kUnreadableFile));
  const auto seconds = is_valid_wav_file(capture);
  // Written as a negated comparison so that not a number is refused along with zero and negative
  // lengths.
  if (!seconds || !(*seconds > 0)) return fail(std::string(kUnreadableFile));
  TranscriptionRecordingRecord recording;
  recording.session_id = session.id;
  recording.workspace_id = session.workspace_id;
  recording.recording_dir_name = session.id;
  // These three values are stated, not read from the file, so the caller must hand over a WAV
  // already converted to 16 kHz, mono, 16 bit.
  recording.sample_rate = 16000;
  recording.channels = 1;
  recording.bit_depth = 16;
  recording.duration_ms = duration_ms_of(*seconds);
  recording.bytes_written = static_cast<std::int64_t>(info.st_size);
  recording.capture_source = "file_upload";
  // A stopped row isn't counted by the active capture check in transcription_commit_replacement,
  // so it doesn't block the next replacement.
  recording.status = "stopped";
  recording.started_at = session.created_at;
  recording.stopped_at = now_ms;
  recording.audio_available = true;
  return transcription_commit_replacement(conn, session, recording, segments, expected_session_ids);
}

}  // namespace tovemar::transcription
