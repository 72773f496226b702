// Action points.
#include "features/transcription/store/action_points.h"

#include "json/json.h"
#include "util/text.h"

namespace tovemar::transcription {

TOVEMAR_RECORD_DEFINE(TranscriptionActionPointRecord)
TOVEMAR_RECORD_DEFINE(TranscriptTaskSource)

namespace {

std::string folded(std::string_view s) { return text::unicode_lower(text::trim(s)); }

}  // namespace

// Ids must be identical, while text and owner hint are compared trimmed and lowercased, so "Send
// report " matches "send Report". A missing owner hint equals a blank one.
bool transcription_action_points_match(const TranscriptionActionPointRecord& a,
                                       const TranscriptionActionPointRecord& b) {
  return a.id == b.id && folded(a.text) == folded(b.text) &&
         folded(a.owner_hint.value_or("")) == folded(b.owner_hint.value_or(""));
}

// Text that does not parse gives an empty list, not an error, so callers cannot tell it from a
// stored empty list.
std::vector<TranscriptionActionPointRecord> action_points_from_stored(std::string_view text) {
  auto points = json::from_text<std::vector<TranscriptionActionPointRecord>>(text);
  return points ? std::move(*points) : std::vector<TranscriptionActionPointRecord>{};
}

}  // namespace tovemar::transcription
