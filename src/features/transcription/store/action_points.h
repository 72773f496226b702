// The action points suggested for a transcript, the request to make a task
// from one of them, and when two points count as the same.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/traits.h"

namespace tovemar::transcription {

inline constexpr std::string_view kSuggestionsStale = "ai.transcription.suggestionsStale";
inline constexpr std::string_view kSessionMissing = "ai.transcription.error.sessionMissing";

struct TranscriptionActionPointRecord {
  std::string id;
  std::string text;
  std::optional<std::string> owner_hint;
  std::optional<std::string> created_task_id;
  friend bool operator==(const TranscriptionActionPointRecord&, const TranscriptionActionPointRecord&) = default;
};
TOVEMAR_RECORD(TranscriptionActionPointRecord, field("id", &TranscriptionActionPointRecord::id),
               field("text", &TranscriptionActionPointRecord::text),
               field("ownerHint", &TranscriptionActionPointRecord::owner_hint),
               field("createdTaskId", &TranscriptionActionPointRecord::created_task_id))
TOVEMAR_RECORD_DECLARE(TranscriptionActionPointRecord)

// The session and action point a new task is made from, with the session's
// revision as the interface saw it.
struct TranscriptTaskSource {
  std::string session_id;
  TranscriptionActionPointRecord action_point;
  std::int64_t expected_updated_at = 0;
};
TOVEMAR_RECORD(TranscriptTaskSource, field("sessionId", &TranscriptTaskSource::session_id),
               field("actionPoint", &TranscriptTaskSource::action_point),
               field("expectedUpdatedAt", &TranscriptTaskSource::expected_updated_at))
TOVEMAR_RECORD_DECLARE(TranscriptTaskSource)

// Equal ids (byte for byte), and texts and owner hints equal once trimmed of
// Unicode white space and lower-cased (an absent hint is the empty text).
// The created task is not compared.
bool transcription_action_points_match(const TranscriptionActionPointRecord& a,
                                       const TranscriptionActionPointRecord& b);

// A stored `action_points_json`: the points it holds, or none when the text
// is not an array of action points.
std::vector<TranscriptionActionPointRecord> action_points_from_stored(std::string_view text);

}  // namespace tovemar::transcription
