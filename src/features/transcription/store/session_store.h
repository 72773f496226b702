// The transcription store on a caller's connection: the session row and its
// full record (segments, speakers, recording row, archived suggestions), the
// patch that changes a session, suggestion archiving, the segment list and
// its transcript mirror, and the speaker list.
//
// No operation here begins or ends a transaction: a caller that needs
// atomicity wraps them in its own. Errors are texts: interface keys alone, or
// a fixed context followed by the database's text.
//
// A session's `updated_at` is its revision: every edit moves it to the larger
// of its old value plus one and the clock, held at the largest 64-bit value
// rather than overflowing (SQLite would turn the sum into a floating value
// that no longer reads as an integer).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/database_state.h"
#include "db/sqlite.h"
#include "json/traits.h"
#include "features/transcription/store/action_points.h"
#include "util/result.h"

namespace tovemar::transcription {

inline constexpr std::string_view kSegmentMissing = "ai.transcription.error.segmentMissing";
inline constexpr std::string_view kSpeakerMissing = "ai.transcription.error.speakerMissing";
inline constexpr std::string_view kSegmentSessionMismatch = "ai.transcription.error.segmentSessionMismatch";

struct TranscriptionSegmentRecord {
  std::string id;
  std::string session_id;
  std::int64_t position = 0;
  std::int64_t start_ms = 0;
  std::int64_t end_ms = 0;
  std::optional<std::string> speaker_id;
  std::string text;
  std::string original_text;
  std::optional<std::int64_t> edited_at;
  friend bool operator==(const TranscriptionSegmentRecord&, const TranscriptionSegmentRecord&) = default;
};
TOVEMAR_RECORD(TranscriptionSegmentRecord, field("id", &TranscriptionSegmentRecord::id),
               field("sessionId", &TranscriptionSegmentRecord::session_id),
               field("position", &TranscriptionSegmentRecord::position),
               field("startMs", &TranscriptionSegmentRecord::start_ms),
               field("endMs", &TranscriptionSegmentRecord::end_ms),
               field("speakerId", &TranscriptionSegmentRecord::speaker_id),
               field("text", &TranscriptionSegmentRecord::text),
               field("originalText", &TranscriptionSegmentRecord::original_text),
               field("editedAt", &TranscriptionSegmentRecord::edited_at))
TOVEMAR_RECORD_DECLARE(TranscriptionSegmentRecord)

struct TranscriptionSpeakerRecord {
  std::string session_id;
  std::string speaker_id;
  std::int64_t position = 0;
  std::string label_mode;
  std::string display_name;
  std::optional<std::string> member_user_id;
  std::optional<std::string> color;
  friend bool operator==(const TranscriptionSpeakerRecord&, const TranscriptionSpeakerRecord&) = default;
};
TOVEMAR_RECORD(TranscriptionSpeakerRecord, field("sessionId", &TranscriptionSpeakerRecord::session_id),
               field("speakerId", &TranscriptionSpeakerRecord::speaker_id),
               field("position", &TranscriptionSpeakerRecord::position),
               field("labelMode", &TranscriptionSpeakerRecord::label_mode),
               field("displayName", &TranscriptionSpeakerRecord::display_name),
               field("memberUserId", &TranscriptionSpeakerRecord::member_user_id),
               field("color", &TranscriptionSpeakerRecord::color))
TOVEMAR_RECORD_DECLARE(TranscriptionSpeakerRecord)

// One `transcription_recordings` row. The directory name never reaches the
// interface, so it has no key; `audioAvailable` is derived when the row is
// read (a directory, no deletion, bytes written).
struct TranscriptionRecordingRecord {
  std::string session_id;
  std::string workspace_id;
  std::optional<std::string> recording_dir_name;
  std::optional<std::int64_t> audio_deleted_at;
  bool audio_available = false;
  std::int64_t sample_rate = 0;
  std::int64_t channels = 0;
  std::int64_t bit_depth = 0;
  std::int64_t duration_ms = 0;
  std::int64_t bytes_written = 0;
  std::string capture_source;
  std::string status;
  std::int64_t started_at = 0;
  std::optional<std::int64_t> stopped_at;
  std::optional<std::string> last_error;
  friend bool operator==(const TranscriptionRecordingRecord&, const TranscriptionRecordingRecord&) = default;
};
TOVEMAR_RECORD(TranscriptionRecordingRecord, field("sessionId", &TranscriptionRecordingRecord::session_id),
               field("workspaceId", &TranscriptionRecordingRecord::workspace_id),
               field("audioDeletedAt", &TranscriptionRecordingRecord::audio_deleted_at),
               field("audioAvailable", &TranscriptionRecordingRecord::audio_available),
               field("sampleRate", &TranscriptionRecordingRecord::sample_rate),
               field("channels", &TranscriptionRecordingRecord::channels),
               field("bitDepth", &TranscriptionRecordingRecord::bit_depth),
               field("durationMs", &TranscriptionRecordingRecord::duration_ms),
               field("bytesWritten", &TranscriptionRecordingRecord::bytes_written),
               field("captureSource", &TranscriptionRecordingRecord::capture_source),
               field("status", &TranscriptionRecordingRecord::status),
               field("startedAt", &TranscriptionRecordingRecord::started_at),
               field("stoppedAt", &TranscriptionRecordingRecord::stopped_at),
               field("lastError", &TranscriptionRecordingRecord::last_error))
TOVEMAR_RECORD_DECLARE(TranscriptionRecordingRecord)

// Whether a recording row's audio can still be played: a directory, no
// deletion time and at least one byte written.
bool recording_audio_available(const TranscriptionRecordingRecord& r);

struct TranscriptionSessionRecord {
  std::string id;
  std::string workspace_id;
  std::string source_kind;
  std::string source_filename;
  std::string status;
  std::string transcript_text;
  std::optional<std::string> source_language;
  std::optional<std::string> error_message;
  std::string summary_state = "idle";
  std::string summary_text;
  std::string action_points_state = "idle";
  std::vector<TranscriptionActionPointRecord> action_points;
  std::string translation_state = "idle";
  std::optional<std::string> translation_target_language;
  std::string translation_text;
  std::optional<std::string> translation_error_message;
  std::optional<std::string> created_note_id;
  std::vector<std::string> created_task_ids;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
  std::optional<std::int64_t> last_transcribed_at;
  bool has_segments = false;
  std::optional<std::string> selected_language;
  std::vector<TranscriptionSegmentRecord> segments;
  std::vector<TranscriptionSpeakerRecord> speakers;
  std::optional<TranscriptionRecordingRecord> recording;
};
TOVEMAR_RECORD(TranscriptionSessionRecord, field("id", &TranscriptionSessionRecord::id),
               field("workspaceId", &TranscriptionSessionRecord::workspace_id),
               field("sourceKind", &TranscriptionSessionRecord::source_kind),
               field("sourceFilename", &TranscriptionSessionRecord::source_filename),
               field("status", &TranscriptionSessionRecord::status),
               field("transcriptText", &TranscriptionSessionRecord::transcript_text),
               field("sourceLanguage", &TranscriptionSessionRecord::source_language),
               field("errorMessage", &TranscriptionSessionRecord::error_message),
               field("summaryState", &TranscriptionSessionRecord::summary_state),
               field("summaryText", &TranscriptionSessionRecord::summary_text),
               field("actionPointsState", &TranscriptionSessionRecord::action_points_state),
               field("actionPoints", &TranscriptionSessionRecord::action_points),
               field("translationState", &TranscriptionSessionRecord::translation_state),
               field("translationTargetLanguage", &TranscriptionSessionRecord::translation_target_language),
               field("translationText", &TranscriptionSessionRecord::translation_text),
               field("translationErrorMessage", &TranscriptionSessionRecord::translation_error_message),
               field("createdNoteId", &TranscriptionSessionRecord::created_note_id),
               field("createdTaskIds", &TranscriptionSessionRecord::created_task_ids),
               field("createdAt", &TranscriptionSessionRecord::created_at),
               field("updatedAt", &TranscriptionSessionRecord::updated_at),
               field("lastTranscribedAt", &TranscriptionSessionRecord::last_transcribed_at),
               field("hasSegments", &TranscriptionSessionRecord::has_segments),
               field("selectedLanguage", &TranscriptionSessionRecord::selected_language),
               field("segments", &TranscriptionSessionRecord::segments),
               field("speakers", &TranscriptionSessionRecord::speakers),
               field("recording", &TranscriptionSessionRecord::recording))
TOVEMAR_RECORD_DECLARE(TranscriptionSessionRecord)

// The change set of a session; an absent (or null) member leaves its column.
struct TranscriptionSessionPatchInput {
  std::optional<std::string> transcript_text;
  std::optional<std::string> source_language;
  std::optional<std::string> status;
  std::optional<std::string> error_message;
  std::optional<std::string> summary_state;
  std::optional<std::string> summary_text;
  std::optional<std::string> action_points_state;
  std::optional<std::vector<TranscriptionActionPointRecord>> action_points;
  std::optional<std::string> translation_state;
  std::optional<std::string> translation_target_language;
  std::optional<std::string> translation_text;
  std::optional<std::string> translation_error_message;
  std::optional<std::string> created_note_id;
  std::optional<std::vector<std::string>> created_task_ids;
  std::optional<std::int64_t> last_transcribed_at;
};
TOVEMAR_RECORD(TranscriptionSessionPatchInput,
               field("transcriptText", &TranscriptionSessionPatchInput::transcript_text),
               field("sourceLanguage", &TranscriptionSessionPatchInput::source_language),
               field("status", &TranscriptionSessionPatchInput::status),
               field("errorMessage", &TranscriptionSessionPatchInput::error_message),
               field("summaryState", &TranscriptionSessionPatchInput::summary_state),
               field("summaryText", &TranscriptionSessionPatchInput::summary_text),
               field("actionPointsState", &TranscriptionSessionPatchInput::action_points_state),
               field("actionPoints", &TranscriptionSessionPatchInput::action_points),
               field("translationState", &TranscriptionSessionPatchInput::translation_state),
               field("translationTargetLanguage", &TranscriptionSessionPatchInput::translation_target_language),
               field("translationText", &TranscriptionSessionPatchInput::translation_text),
               field("translationErrorMessage", &TranscriptionSessionPatchInput::translation_error_message),
               field("createdNoteId", &TranscriptionSessionPatchInput::created_note_id),
               field("createdTaskIds", &TranscriptionSessionPatchInput::created_task_ids),
               field("lastTranscribedAt", &TranscriptionSessionPatchInput::last_transcribed_at))
TOVEMAR_RECORD_DECLARE(TranscriptionSessionPatchInput)

// The revision after `stored`: the larger of stored + 1 and now, held at the
// largest 64-bit value.
std::int64_t next_revision(std::int64_t stored, std::int64_t now);

// One row of "SELECT *" on the sessions table, read by column name
// (segments, speakers and recording left empty). Stored JSON that does not
// parse reads as an empty list.
db::DbResult<TranscriptionSessionRecord> transcription_session_from_row(const db::Statement& row);

// The session row of that workspace (segments, speakers and recording left
// empty). "ai.transcription.error.sessionMissing" when there is none (a
// session of another workspace included); "DB transcription session load
// failed: " otherwise.
Result<TranscriptionSessionRecord> transcription_session_load(db::Connection& conn, std::string_view workspace_id,
                                                              std::string_view session_id);

// Inserts a new row from the record ("DB transcription session insert
// failed: ", an existing id included).
Status transcription_session_insert(db::Connection& conn, const TranscriptionSessionRecord& record);

// Moves the live summary and action points into the archive and marks them
// stale (an idle, empty suggestion stays idle). A missing session is no error.
Status transcription_archive_suggestions(db::Connection& conn, std::string_view workspace_id,
                                         std::string_view session_id);

// Archives the suggestions, resets the translation and advances the revision.
Status transcription_session_touch(db::Connection& conn, std::string_view workspace_id, std::string_view session_id,
                                   std::int64_t now);

// Applies the patch (a changed transcript archives the suggestions, resets
// the translation and drops the patch's suggestion members), advances the
// revision, and answers the full record.
Result<TranscriptionSessionRecord> transcription_session_update(db::Connection& conn, std::string_view workspace_id,
                                                                std::string_view session_id,
                                                                TranscriptionSessionPatchInput patch);

// On its own connection, without the workspace guard: the session set
// "canceled" with the error message (and transcript and language when given).
Result<TranscriptionSessionRecord> transcription_session_mark_canceled(
    db::DatabaseState& state, std::string_view workspace_id, std::string_view session_id,
    std::optional<std::string> error_message, std::optional<std::string> transcript_text = std::nullopt,
    std::optional<std::string> source_language = std::nullopt);

// Completes a record just loaded: segments, speakers, recording row, and the
// archived suggestions shown while a suggestion is stale and empty.
Result<TranscriptionSessionRecord> transcription_session_record_load(db::Connection& conn,
                                                                     TranscriptionSessionRecord record);

// Load and complete.
Result<TranscriptionSessionRecord> transcription_session_record_get(db::Connection& conn,
                                                                    std::string_view workspace_id,
                                                                    std::string_view session_id);

// The session's recording row, none when it has none. The session must
// exist in the workspace.
Result<std::optional<TranscriptionRecordingRecord>> transcription_recording_load(db::Connection& conn,
                                                                                 std::string_view workspace_id,
                                                                                 std::string_view session_id);

// The session's segments by position, start and id.
Result<std::vector<TranscriptionSegmentRecord>> transcription_segments_list(db::Connection& conn,
                                                                            std::string_view session_id);

// Replaces every segment of the session by the list, in list order. Refuses
// a list holding a segment of another session before writing anything.
Status transcription_segments_replace(db::Connection& conn, std::string_view session_id,
                                      const std::vector<TranscriptionSegmentRecord>& segments);

// Rebuilds the transcript text from the segments, archives the suggestions,
// resets the translation and advances the revision.
Status transcription_segment_mirror_update(db::Connection& conn, std::string_view workspace_id,
                                           std::string_view session_id,
                                           const std::vector<TranscriptionSegmentRecord>& segments, std::int64_t now);

// The session's speakers by position, then speaker id.
Result<std::vector<TranscriptionSpeakerRecord>> transcription_speakers_list(db::Connection& conn,
                                                                            std::string_view session_id);

// Creates one anonymous speaker after the given ones ("speaker-<n>" named
// "Speaker <n>", n the position plus one or the next free number).
Result<TranscriptionSpeakerRecord> transcription_speaker_insert(db::Connection& conn, std::string_view session_id,
                                                                const std::vector<TranscriptionSpeakerRecord>& speakers);

}  // namespace tovemar::transcription
