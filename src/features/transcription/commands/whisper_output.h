// Reading the speech-to-text program's JSON output into transcript segments
// and the language it detected.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "json/traits.h"
#include "features/transcription/store/session_store.h"
#include "util/result.h"

namespace tovemar::transcription {

struct WhisperJsonOffsets {
  std::optional<std::int64_t> from;
  std::optional<std::int64_t> to;
};
TOVEMAR_RECORD(WhisperJsonOffsets, field("from", &WhisperJsonOffsets::from), field("to", &WhisperJsonOffsets::to))

struct WhisperJsonSegment {
  std::optional<std::string> text;
  std::optional<WhisperJsonOffsets> offsets;
};
TOVEMAR_RECORD(WhisperJsonSegment, field("text", &WhisperJsonSegment::text),
               field("offsets", &WhisperJsonSegment::offsets))

struct WhisperJsonResult {
  std::optional<std::string> language;
};
TOVEMAR_RECORD(WhisperJsonResult, field("language", &WhisperJsonResult::language))

struct WhisperJsonDocument {
  std::optional<WhisperJsonResult> result;
  std::vector<WhisperJsonSegment> transcription;
};
TOVEMAR_RECORD(WhisperJsonDocument, field("result", &WhisperJsonDocument::result),
               field("transcription", &WhisperJsonDocument::transcription))

struct WhisperTranscript {
  std::vector<TranscriptionSegmentRecord> segments;
  std::optional<std::string> language;
};

// The segments of `<output_base>.json` (an extension on the base is
// replaced), numbered from 0, spoken by "speaker-1"; the first fault in the
// document is the error.
Result<WhisperTranscript> read_whisper_json_transcript(const std::filesystem::path& output_base,
                                                       const std::string& session_id);

// The same on text already read.
Result<WhisperTranscript> parse_whisper_json_transcript(std::string_view text, const std::string& session_id);

}  // namespace tovemar::transcription
