// Segment edits (patch, split, merge) and speaker assignment over a run of
// segments (swap, alternation).
#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include <nlohmann/json.hpp>

#include "features/transcription/commands/command_frame.h"
#include "features/transcription/commands/transcription_commands.h"
#include "util/ids.h"
#include "util/text.h"

namespace tovemar::transcription {

namespace {

constexpr std::string_view kEmptySegmentText = "ai.transcription.error.emptySegmentText";
constexpr std::string_view kInvalidSegmentSplit = "ai.transcription.error.invalidSegmentSplit";
constexpr std::string_view kMergeMissingNext = "ai.transcription.error.segmentMergeMissingNext";
constexpr std::string_view kSpeakerMismatch = "ai.transcription.error.segmentSpeakerMismatch";
constexpr std::string_view kInvalidScope = "ai.transcription.error.invalidSpeakerAssignmentScope";

using Segments = std::vector<TranscriptionSegmentRecord>;
using Speakers = std::vector<TranscriptionSpeakerRecord>;

// Returns a position rather than a reference, since split and merge need the neighbouring slot. An
// id not in the list is an error, so callers can index with the result directly.
Result<std::size_t> find_segment(const Segments& segments, std::string_view id) {
  for (std::size_t i = 0; i < segments.size(); ++i) {
    if (segments[i].id == id) return i;
  }
  return fail(std::string(kSegmentMissing));
}

// The pointer refers into the given list and is valid only while that list is unchanged; callers
// here use it just as a yes or no.
const TranscriptionSpeakerRecord* find_speaker(const Speakers& speakers, std::string_view id) {
  for (const auto& s : speakers) {
    if (s.speaker_id == id) return &s;
  }
  return nullptr;
}

// The byte offset of a character (scalar value) index.
std::size_t byte_offset(std::string_view text, std::uint64_t index) {
  std::size_t at = 0;
  // Steps over whole UTF-8 sequences so a cut never lands inside a character. For "héllo" and
  // index 2, h takes 1 byte and é takes 2, giving offset 3. An index past the end stops at the end
  // of the text.
  for (std::uint64_t i = 0; i < index && at < text.size(); ++i) at += text::decode_utf8(text, at).len;
  return at;
}

// Rounds half away from zero into the 64-bit range; not a number is 0.
std::int64_t saturating_round(double v) {
  // Must come first: NaN fails both range comparisons below and would reach the cast, which is
  // undefined for it.
  if (std::isnan(v)) return 0;
  const double r = std::round(v);
  // The literal becomes 2^63 as a double, one above the largest 64-bit value, so >= is needed to
  // keep that value out of the cast.
  if (r >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
  if (r <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(r);
}

// Where the run of an assignment starts.
Result<std::size_t> resolve_speaker_assignment_start(const Segments& segments, std::string_view scope,
                                                     const std::optional<std::string>& start_segment_id) {
  // With this scope a start_segment_id is ignored, even one that names no segment.
  if (scope == "whole") return std::size_t{0};
  if (scope != "from_segment") return fail(std::string(kInvalidScope));
  // A blank id counts as no id. The view points into the caller's string, so nothing is copied.
  const std::string_view start = start_segment_id ? text::trim(*start_segment_id) : std::string_view();
  if (start.empty()) return fail(std::string(kSegmentMissing));
  return find_segment(segments, start);
}

}  // namespace

// An absent or null value succeeds with an empty result, and text is returned trimmed. A value
// that is not a string fails with the caller's error.
Result<std::optional<std::string>> normalize_speaker_id_value(const std::optional<json::Value>& value,
                                                              bool allow_empty, std::string_view error) {
  if (!value || value->is_null()) return std::optional<std::string>();
  if (!(*value)->is_string()) return fail(std::string(error));
  std::string trimmed = text::trimmed((*value)->get<std::string>());
  if (!trimmed.empty()) return std::optional<std::string>(std::move(trimmed));
  // Blank text means "no speaker" only where the caller permits it; otherwise it is refused below.
  if (allow_empty) return std::optional<std::string>();
  return fail(std::string(error));
}

std::optional<std::pair<std::string, std::string>> split_text_at_char_index(std::string_view text,
                                                                            std::uint64_t index) {
  const std::uint64_t n = text::count_chars(text);
  // Both sides must receive at least one character, so valid positions run from 1 to n - 1. Empty
  // text has none, because every index is then >= n.
  if (index < 1 || index >= n) return std::nullopt;
  const std::size_t at = byte_offset(text, index);
  std::string left = text::trimmed(text.substr(0, at));
  std::string right = text::trimmed(text.substr(at));
  // A side made only of spaces is refused as well: " a" cut at 1 leaves nothing on the left after
  // trimming.
  if (left.empty() || right.empty()) return std::nullopt;
  return std::pair{std::move(left), std::move(right)};
}

// Puts one space between two non-blank texts, so "a " and " b" give "a b". If one is blank the
// other is returned alone without a stray space, and two blanks give an empty string.
std::string join_trimmed_texts(std::string_view first, std::string_view second) {
  const std::string_view a = text::trim(first);
  const std::string_view b = text::trim(second);
  if (!a.empty() && !b.empty()) return std::string(a) + " " + std::string(b);
  return std::string(a.empty() ? b : a);
}

Result<std::vector<TranscriptionSegmentRecord>> transcription_list_segments(DatabaseState& db, AppRuntimeState&,
                                                                            const std::string& workspace_id,
                                                                            const std::string& session_id) {
  const std::string ws = resolved_workspace_id(workspace_id);
  auto guard = TRY(open_store_guard(db, ws));
  // The loaded session is discarded; the call is there to fail first. The segment listing takes
  // only the session id, so this is the step that ties the session to the workspace.
  TRY(transcription_session_load(guard.connection(), ws, session_id));
  return transcription_segments_list(guard.connection(), session_id);
}

// The lambda changes the segment list in place and reports a status; it writes no segment rows
// itself. The other edits in this group follow the same pattern.
Result<TranscriptionSessionRecord> transcription_patch_segment(DatabaseState& db, AppRuntimeState&,
                                                               const std::string& workspace_id,
                                                               const std::string& session_id,
                                                               const std::string& segment_id,
                                                               const TranscriptionSegmentPatchInput& patch) {
  return edit_segments(db, workspace_id, session_id, "DB transcription segment patch",
                       [&](db::Connection& conn, std::int64_t now, Segments& segments) -> Status {
                         const auto speakers = TRY(transcription_speakers_list(conn, session_id));
                         auto& segment = segments[TRY(find_segment(segments, segment_id))];
                         // The text is judged before the speaker.
                         if (patch.text) {
                           std::string text = text::trimmed(*patch.text);
                           if (text.empty()) return fail(std::string(kEmptySegmentText));
                           segment.text = std::move(text);
                         }
                         // A null speaker counts as not given, so this patch can change a
                         // segment's speaker but cannot clear it.
                         const bool speaker_given = patch.speaker_id && !patch.speaker_id->is_null();
                         if (speaker_given) {
                           // Blank text fails here since empty is not allowed, and the trimmed id
                           // must then belong to a speaker of this session.
                           auto id = TRY(normalize_speaker_id_value(patch.speaker_id, false, kSpeakerMissing));
                           if (!id || !find_speaker(speakers, *id)) return fail(std::string(kSpeakerMissing));
                           segment.speaker_id = std::move(id);
                         }
                         // A patch with neither field leaves the edit time alone. Text or a
                         // speaker equal to the current one still counts as an edit.
                         if (patch.text || speaker_given) segment.edited_at = now;
                         return {};
                       });
}

// Cuts one segment into two neighbours at a character index. The left half keeps the id and the
// right half gets a new one. The cut time comes from the caller or from the share of characters on
// the left.
Result<TranscriptionSessionRecord> transcription_split_segment(DatabaseState& db, AppRuntimeState&,
                                                               const std::string& workspace_id,
                                                               const std::string& session_id,
                                                               const std::string& segment_id,
                                                               const TranscriptionSegmentSplitInput& input) {
  return edit_segments(
      db, workspace_id, session_id, "DB transcription segment split",
      [&](db::Connection&, std::int64_t now, Segments& segments) -> Status {
        const std::size_t at = TRY(find_segment(segments, segment_id));
        TranscriptionSegmentRecord& s = segments[at];
        const auto refused = [] { return fail(std::string(kInvalidSegmentSplit)); };
        const std::uint64_t index = input.split_at_char_index;
        // Counted before the text is moved out, and over the untrimmed text, which is what the
        // index refers to.
        const std::uint64_t n = text::count_chars(s.text);
        auto halves = split_text_at_char_index(s.text, index);
        if (!halves) return refused();
        // n is at least 2 here, because a successful split requires 1 <= index < n. For "hello
        // world" cut at 5 the ratio is 5/11.
        const double ratio = static_cast<double>(index) / static_cast<double>(n);

        std::int64_t t = 0;
        if (input.split_at_ms) {
          t = *input.split_at_ms;
          // A given time must lie strictly inside the segment, so that neither half ends up with
          // zero length.
          if (!(s.start_ms < t && t < s.end_ms)) return refused();
        } else {
          // end > start + 1, written so that it cannot overflow.
          if (s.end_ms <= s.start_ms || s.end_ms - 1 <= s.start_ms) return refused();
          // Each end is converted before subtracting, since the integer difference could overflow
          // for extreme values. From 1000 to 3200 the span is 2200, and 5/11 of it puts the cut at
          // 2000.
          const double span = static_cast<double>(s.end_ms) - static_cast<double>(s.start_ms);
          // The wide type keeps start plus offset from overflowing before the clamp. The clamp
          // holds the cut at least 1 ms from both ends: for 1000 to 1002 the only result is 1001.
          const __int128 sum = static_cast<__int128>(s.start_ms) + saturating_round(span * ratio);
          t = static_cast<std::int64_t>(
              std::clamp<__int128>(sum, static_cast<__int128>(s.start_ms) + 1, static_cast<__int128>(s.end_ms) - 1));
        }

        // The original text may differ in length from the edited text, so it is cut at the same
        // ratio rather than at the same index.
        std::optional<std::pair<std::string, std::string>> original;
        const std::uint64_t m = text::count_chars(s.original_text);
        if (m >= 2) {
          const double k_real = std::round(ratio * static_cast<double>(m));
          std::uint64_t k = 0;
          if (!std::isnan(k_real) && k_real > 0) {
            // The literal becomes 2^64 as a double, so a value at or above it is capped instead of
            // being cast out of range.
            k = k_real >= 18446744073709551615.0 ? std::numeric_limits<std::uint64_t>::max()
                                                  : static_cast<std::uint64_t>(k_real);
          }
          // With m >= 2 the range 1 to m - 1 is never empty. For m = 3 and a ratio of 0.9, 2.7
          // rounds to 3 and is pulled back to 2.
          k = std::min(std::max<std::uint64_t>(k, 1), m - 1);
          original = split_text_at_char_index(s.original_text, k);
        }
        // Used when the original text is under two characters or one side of its cut is blank. It
        // copies the halves of the edited text, so it must run before they are moved out below.
        if (!original) original = halves;

        // Built before the left half is changed, because it takes the old end time and speaker
        // from s. Both halves meet at t with no gap.
        TranscriptionSegmentRecord right{ids::new_uuid_v4(), session_id, 0, t, s.end_ms, s.speaker_id,
                                         std::move(halves->second), std::move(original->second), now};
        s.text = std::move(halves->first);
        s.original_text = std::move(original->first);
        s.end_ms = t;
        s.edited_at = now;
        // Must be the last step on s: inserting can reallocate the vector and leave that reference
        // dangling.
        segments.insert(segments.begin() + static_cast<std::ptrdiff_t>(at) + 1, std::move(right));
        return {};
      });
}

// Folds the following segment into the named one, which keeps its id, start time and speaker. With
// force, the second segment's differing speaker is dropped.
Result<TranscriptionSessionRecord> transcription_merge_segments(DatabaseState& db, AppRuntimeState&,
                                                                const std::string& workspace_id,
                                                                const std::string& session_id,
                                                                const std::string& first_segment_id,
                                                                std::optional<bool> force) {
  return edit_segments(db, workspace_id, session_id, "DB transcription segment merge",
                       [&](db::Connection&, std::int64_t now, Segments& segments) -> Status {
                         const std::size_t at = TRY(find_segment(segments, first_segment_id));
                         if (at + 1 >= segments.size()) return fail(std::string(kMergeMissingNext));
                         auto& first = segments[at];
                         const auto& next = segments[at + 1];
                         // Two segments without a speaker count as equal, while one with and one
                         // without count as different.
                         if (first.speaker_id != next.speaker_id && !force.value_or(false)) {
                           return fail(std::string(kSpeakerMismatch));
                         }
                         // A pause between the two is absorbed: 0 to 1000 merged with 1500 to 2000
                         // gives 0 to 2000.
                         first.end_ms = next.end_ms;
                         first.text = join_trimmed_texts(first.text, next.text);
                         first.original_text = join_trimmed_texts(first.original_text, next.original_text);
                         first.edited_at = now;
                         // Comes after the last read of next, since erasing invalidates that
                         // reference.
                         segments.erase(segments.begin() + static_cast<std::ptrdiff_t>(at) + 1);
                         return {};
                       });
}

Result<TranscriptionSessionRecord> transcription_swap_speakers(DatabaseState& db, AppRuntimeState&,
                                                               const std::string& workspace_id,
                                                               const std::string& session_id,
                                                               const TranscriptionSpeakerSwapInput& input) {
  // Swapping a speaker with itself is refused before the segments are opened for editing. Ids are
  // compared exactly as sent, without trimming.
  if (input.first_speaker_id == input.second_speaker_id) return fail(std::string(kSpeakerMissing));
  return edit_segments(db, workspace_id, session_id, "DB transcription speaker swap",
                       [&](db::Connection& conn, std::int64_t now, Segments& segments) -> Status {
                         const auto speakers = TRY(transcription_speakers_list(conn, session_id));
                         if (!find_speaker(speakers, input.first_speaker_id) ||
                             !find_speaker(speakers, input.second_speaker_id)) {
                           return fail(std::string(kSpeakerMissing));
                         }
                         const std::size_t start =
                             TRY(resolve_speaker_assignment_start(segments, input.scope, input.start_segment_id));
                         for (std::size_t i = start; i < segments.size(); ++i) {
                           auto& speaker = segments[i].speaker_id;
                           // Each segment passes through one branch only, so a changed id is not
                           // swapped back: A, B, A becomes B, A, B.
                           if (speaker == input.first_speaker_id) {
                             speaker = input.second_speaker_id;
                           } else if (speaker == input.second_speaker_id) {
                             speaker = input.first_speaker_id;
                           } else {
                             // Segments of other speakers, or of none, keep their edit time.
                             continue;
                           }
                           segments[i].edited_at = now;
                         }
                         return {};
                       });
}

Result<TranscriptionSessionRecord> transcription_assign_alternating_speakers(
    DatabaseState& db, AppRuntimeState&, const std::string& workspace_id, const std::string& session_id,
    const TranscriptionAlternatingSpeakerInput& input) {
  return edit_segments(
      db, workspace_id, session_id, "DB transcription alternating speaker",
      [&](db::Connection& conn, std::int64_t now, Segments& segments) -> Status {
        // Resolved before any speaker is created, so a bad scope or start segment fails without
        // adding one.
        const std::size_t start =
            TRY(resolve_speaker_assignment_start(segments, input.scope, input.start_segment_id));
        const auto speakers = TRY(transcription_speakers_list(conn, session_id));
        std::string first;
        // With no speakers in the session one is created even when auto_create_second_speaker is
        // off; that flag governs only the second.
        if (speakers.empty()) {
          auto created = transcription_speaker_insert(conn, session_id, speakers);
          if (!created) return fail(std::string(kSpeakerMissing));
          first = created->speaker_id;
        } else if (input.first_speaker_id && find_speaker(speakers, *input.first_speaker_id)) {
          first = *input.first_speaker_id;
        } else {
          // An unknown or missing first id is not an error; the first listed speaker stands in.
          first = speakers.front().speaker_id;
        }
        // Captures first by reference, so it may be called only after first has been settled
        // above.
        const auto other_than_first = [&](const Speakers& list) -> std::optional<std::string> {
          for (const auto& s : list) {
            if (s.speaker_id != first) return s.speaker_id;
          }
          return std::nullopt;
        };
        // Read again because the list above does not include a speaker that was just created.
        auto now_listed = TRY(transcription_speakers_list(conn, session_id));
        std::optional<std::string> second;
        if (input.second_speaker_id && find_speaker(now_listed, *input.second_speaker_id)) {
          second = *input.second_speaker_id;
        } else {
          second = other_than_first(now_listed);
          // Created only when nobody but the first speaker is listed. The list is then read once
          // more to obtain the new id.
          if (!second && input.auto_create_second_speaker) {
            TRY(transcription_speaker_insert(conn, session_id, now_listed));
            now_listed = TRY(transcription_speakers_list(conn, session_id));
            second = other_than_first(now_listed);
          }
        }
        // Catches a lone speaker with creation turned off, and a caller who named the same speaker
        // for both roles.
        if (!second || *second == first) return fail(std::string(kSpeakerMissing));
        std::string opening;
        std::string other;
        if (input.start_speaker == "first") {
          opening = first;
          other = *second;
        } else if (input.start_speaker == "second") {
          opening = *second;
          other = first;
        } else {
          return fail(std::string(kSpeakerMissing));
        }
        for (std::size_t i = start; i < segments.size(); ++i) {
          // Parity counts from the start of the run, not of the session: with start 2, segments 2
          // and 4 get the opening speaker and 3 the other. Existing speakers are overwritten, and
          // each segment in the run is stamped as edited.
          segments[i].speaker_id = (i - start) % 2 == 0 ? opening : other;
          segments[i].edited_at = now;
        }
        return {};
      });
}

}  // namespace tovemar::transcription
