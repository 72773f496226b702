// Joining chunk outputs.
#include "transcription/chunks.h"

#include <algorithm>
#include <limits>
#include <utility>

namespace tovemar::transcription {

namespace {
// Times from outside the process: held at the 64-bit range, never wrapped.
std::int64_t moved(std::int64_t t, std::int64_t by) {
  std::int64_t out = 0;
  if (!__builtin_add_overflow(t, by, &out)) return out;
  // A sum can only overflow when both numbers have the same sign, so the sign of `by` alone tells
  // which end was passed; a `by` of 0 never gets here.
  return by > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
}
}  // namespace

std::vector<TranscriptionChunkSegment> collect_chained_segments(std::vector<TranscriptionChunkOutput> outputs,
                                                                const std::vector<TranscriptionChunk>& chunks) {
  std::vector<TranscriptionChunkSegment> out;
  const std::size_t pairs = std::min(outputs.size(), chunks.size());
  for (std::size_t i = 0; i < pairs; ++i) {
    const auto& chunk = chunks[i];
    for (auto& segment : outputs[i].segments) {
      // For a chunk starting at 60000, a segment from 1500 to 4000 becomes 61500 to 64000. Nothing
      // is clipped, so a segment may run past its chunk's end.
      segment.start_ms = moved(segment.start_ms, chunk.start_ms);
      segment.end_ms = moved(segment.end_ms, chunk.start_ms);
      out.push_back({std::move(segment), chunk.index, chunk.start_ms, chunk.end_ms});
    }
  }
  return out;
}

}  // namespace tovemar::transcription
