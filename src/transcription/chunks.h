// Long audio is transcribed in chunks whose segments count their times from
// the chunk's start; the join moves them onto the whole recording's line.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "transcription/session_store.h"

namespace tovemar::transcription {

struct TranscriptionChunk {
  std::uint64_t index = 0;
  double start_seconds = 0;
  double duration_seconds = 0;
  std::int64_t start_ms = 0;
  std::int64_t end_ms = 0;
};

// What the speech-to-text program gave for one chunk.
struct TranscriptionChunkOutput {
  std::vector<TranscriptionSegmentRecord> segments;
  std::optional<std::string> language;
};

struct TranscriptionChunkSegment {
  TranscriptionSegmentRecord segment;
  std::uint64_t chunk_index = 0;
  std::int64_t chunk_start_ms = 0;
  std::int64_t chunk_end_ms = 0;
};

// Pairs outputs and chunks by place (stopping when either runs out) and
// moves every segment by its chunk's start, tagged with that chunk; nothing
// is sorted, merged or dropped.
std::vector<TranscriptionChunkSegment> collect_chained_segments(std::vector<TranscriptionChunkOutput> outputs,
                                                                const std::vector<TranscriptionChunk>& chunks);

}  // namespace tovemar::transcription
