// The speakers of a session: list, create, patch and delete.
#include <utility>

#include "db/statements.h"
#include "features/transcription/commands/command_frame.h"
#include "features/transcription/commands/transcription_commands.h"
#include "util/text.h"

namespace tovemar::transcription {

namespace {

// Each key is returned as the whole error text, while database failures below carry a "DB ..."
// prefix and the database's message.
constexpr std::string_view kInvalidLabelMode = "ai.transcription.error.invalidSpeakerLabelMode";
constexpr std::string_view kEmptyDisplayName = "ai.transcription.error.emptySpeakerDisplayName";
constexpr std::string_view kInvalidMemberUserId = "ai.transcription.error.invalidSpeakerMemberUserId";
constexpr std::string_view kInvalidColor = "ai.transcription.error.invalidSpeakerColor";
constexpr std::string_view kMemberMissingUser = "ai.transcription.error.memberSpeakerMissingUser";
constexpr std::string_view kDeleteLast = "ai.transcription.error.speakerDeleteLast";
constexpr std::string_view kInUse = "ai.transcription.error.speakerInUse";

using Speakers = std::vector<TranscriptionSpeakerRecord>;

// Returns a copy of the matching record, or the missing-speaker key. Patch uses the record for its
// fallback values, delete only asks whether it exists.
Result<TranscriptionSpeakerRecord> find_speaker(const Speakers& speakers, std::string_view id) {
  for (const auto& s : speakers) {
    if (s.speaker_id == id) return s;
  }
  return fail(std::string(kSpeakerMissing));
}

}  // namespace

Result<std::vector<TranscriptionSpeakerRecord>> transcription_list_speakers(DatabaseState& db, AppRuntimeState&,
                                                                            const std::string& workspace_id,
                                                                            const std::string& session_id) {
  const std::string ws = resolved_workspace_id(workspace_id);
  auto guard = TRY(open_store_guard(db, ws));
  // The loaded session is dropped; the call is made for its failure, which ends the command early.
  // It is also the step that checks with the workspace, since the listing below is given only the
  // session id.
  TRY(transcription_session_load(guard.connection(), ws, session_id));
  return transcription_speakers_list(guard.connection(), session_id);
}

Result<TranscriptionSessionRecord> transcription_create_speaker(DatabaseState& db, AppRuntimeState&,
                                                                const std::string& workspace_id,
                                                                const std::string& session_id) {
  return edit_speakers(db, workspace_id, session_id, "DB transcription speaker create",
                       [&](db::Connection& conn, const std::string& ws, std::int64_t now,
                           const Speakers& speakers) -> Status {
                         // The insert is given the speakers already present, and the session is
                         // touched only once it has succeeded.
                         TRY(transcription_speaker_insert(conn, session_id, speakers));
                         return transcription_session_touch(conn, ws, session_id, now);
                       });
}

Result<TranscriptionSessionRecord> transcription_patch_speaker(DatabaseState& db, AppRuntimeState&,
                                                               const std::string& workspace_id,
                                                               const std::string& session_id,
                                                               const std::string& speaker_id,
                                                               const TranscriptionSpeakerPatchInput& patch) {
  // Every check stands before the UPDATE, so a refused patch has written nothing. Fields the patch
  // leaves out fall back to the stored record, with an exception for the member id.
  return edit_speakers(
      db, workspace_id, session_id, "DB transcription speaker patch",
      [&](db::Connection& conn, const std::string& ws, std::int64_t now, const Speakers& speakers) -> Status {
        const auto speaker = TRY(find_speaker(speakers, speaker_id));
        std::string mode = patch.label_mode ? text::ascii_lower(text::trim(*patch.label_mode)) : std::string();
        // A blank mode counts as not given, and " Member " is read as "member". The stored mode
        // goes through the same check as a new one.
        if (mode.empty()) mode = speaker.label_mode;
        if (mode != "member" && mode != "custom" && mode != "anonymous") return fail(std::string(kInvalidLabelMode));
        // Unlike the mode, a name that is given but blank does not fall back: it is refused.
        const std::string name = patch.display_name ? text::trimmed(*patch.display_name) : speaker.display_name;
        if (name.empty()) return fail(std::string(kEmptyDisplayName));
        std::optional<std::string> member;
        // A given id is used whatever the mode. Without one, the stored id survives only in
        // "member" mode, so a patch that just sets "custom" on a speaker linked to a user clears
        // the link.
        if (patch.member_user_id) {
          member = TRY(normalize_speaker_id_value(patch.member_user_id, true, kInvalidMemberUserId));
        } else if (mode == "member") {
          member = speaker.member_user_id;
        }
        std::optional<std::string> color = speaker.color;
        // An absent color keeps the stored one, while a given one is replaced by whatever the
        // normalizer returns, which may be no value.
        if (patch.color) color = TRY(normalize_speaker_id_value(patch.color, true, kInvalidColor));
        // Tested only after the id has been settled, so it covers a stored record without an id as
        // well as a given value that normalizes to none.
        if (mode == "member" && !member) return fail(std::string(kMemberMissingUser));
        // The row is written whole, with its position put back unchanged, so a patch never
        // reorders the speakers.
        TRY_VOID(db::execute(conn, R"sql(
UPDATE transcription_speakers SET position = ?3, label_mode = ?4, display_name = ?5, member_user_id = ?6, color = ?7
WHERE session_id = ?1 AND speaker_id = ?2)sql",
                             db::prefixed{"DB transcription speaker patch failed: "}, session_id, speaker.speaker_id,
                             speaker.position, mode, name, member, color));
        // Read after the UPDATE. A session without segments has nothing to mirror and is only
        // touched; otherwise the mirror update receives the timestamp instead.
        const auto segments = TRY(transcription_segments_list(conn, session_id));
        if (segments.empty()) return transcription_session_touch(conn, ws, session_id, now);
        return transcription_segment_mirror_update(conn, ws, session_id, segments, now);
      });
}

Result<TranscriptionSessionRecord> transcription_delete_speaker(DatabaseState& db, AppRuntimeState&,
                                                                const std::string& workspace_id,
                                                                const std::string& session_id,
                                                                const std::string& speaker_id) {
  // The checks run from existence to last speaker to use, and the first that fails names the
  // error: an unknown id in a session with one speaker answers that it is missing, not that it is
  // the last.
  return edit_speakers(
      db, workspace_id, session_id, "DB transcription speaker delete",
      [&](db::Connection& conn, const std::string& ws, std::int64_t now, const Speakers& speakers) -> Status {
        TRY(find_speaker(speakers, speaker_id));
        if (speakers.size() == 1) return fail(std::string(kDeleteLast));
        static constexpr std::string_view kCount = "DB transcription speaker usage count failed: ";
        auto stmt = conn.prepare("SELECT COUNT(*) FROM transcription_segments WHERE session_id = ?1 AND speaker_id = ?2");
        if (!stmt) return fail(std::string(kCount) + stmt.error().message);
        if (auto b = stmt->bind_all(session_id, speaker_id); !b) return fail(std::string(kCount) + b.error().message);
        // COUNT(*) yields exactly one row even when nothing matches, so the step is checked for an
        // error only and the count is read straight away.
        const auto row = stmt->step();
        if (!row) return fail(std::string(kCount) + row.error().message);
        const auto used = stmt->get_i64(0);
        if (!used) return fail(std::string(kCount) + used.error().message);
        // Refusing here keeps segments from pointing at a speaker whose row is gone.
        if (*used > 0) return fail(std::string(kInUse));
        TRY_VOID(db::execute(conn, "DELETE FROM transcription_speakers WHERE session_id = ?1 AND speaker_id = ?2",
                             db::prefixed{"DB transcription speaker delete failed: "}, session_id, speaker_id));
        const auto remaining = TRY(transcription_speakers_list(conn, session_id));
        // Closes the gap by numbering the remaining speakers from 0 in the order they were listed.
        // With positions 0, 1 and 2, deleting the middle one leaves k = 0 for the first and moves
        // the last from 2 to 1.
        for (std::size_t k = 0; k < remaining.size(); ++k) {
          TRY_VOID(db::execute(conn,
                               "UPDATE transcription_speakers SET position = ?3 WHERE session_id = ?1 AND speaker_id = ?2",
                               db::prefixed{"DB transcription speaker renumber failed: "}, session_id,
                               remaining[k].speaker_id, static_cast<std::int64_t>(k)));
        }
        // A touch is enough here, without the mirror update that patch makes: no segment used the
        // deleted speaker.
        return transcription_session_touch(conn, ws, session_id, now);
      });
}

}  // namespace tovemar::transcription
