// Long audio is transcribed in chunks whose segments count their times from
// the chunk's start; the join moves them onto the whole recording's line.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "features/transcription/store/session_store.h"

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

// Chunks of 630 s every 600 s over the audio's length; none for a length
// of 0 or less.
std::vector<TranscriptionChunk> plan_transcription_chunks(double duration_seconds);

// One list on the recording's time line: moved by their chunks' starts,
// ordered, speech that two neighbouring chunks both heard in their overlap
// kept once (the copy further from its chunk's edge), numbered from 0.
std::vector<TranscriptionSegmentRecord> merge_chunk_segments(std::vector<TranscriptionChunkOutput> outputs,
                                                             const std::vector<TranscriptionChunk>& chunks,
                                                             const std::string& session_id);

// Letters and digits lower-cased, everything else a separator, pieces joined
// with one space: the form in which two segment texts are compared.
std::string normalize_comparison_text(std::string_view text);

// One warning line on standard error when the transcript repeats a sentence
// 5 times in a row, or 3 times over more than a minute.
void detect_transcript_repetition(const std::vector<TranscriptionSegmentRecord>& segments,
                                  const std::string& session_id);
// True when the warning above applies.
bool transcript_repeats(const std::vector<TranscriptionSegmentRecord>& segments);

// The non-blank texts joined with line feeds.
std::string join_chunk_texts(const std::vector<std::string>& texts);

}  // namespace tovemar::transcription
