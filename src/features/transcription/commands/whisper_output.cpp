/*
 * Turns the speech-to-text program's JSON into segment records held in memory. The file reader
 * checks that the file opens and holds valid UTF-8, then hands its text to the parser, which
 * judges the content. The parser answers either at least one segment or an error, so a successful
 * result is never an empty transcript.
 */
#include "features/transcription/commands/whisper_output.h"

#include <fstream>
#include <sstream>

#include "json/json.h"
#include "util/ids.h"
#include "util/text.h"

namespace tovemar::transcription {

Result<WhisperTranscript> parse_whisper_json_transcript(std::string_view text, const std::string& session_id) {
  auto document = json::from_text<WhisperJsonDocument>(text);
  if (!document) return fail("Whisper JSON parse failed: " + document.error());
  WhisperTranscript out;
  std::size_t index = 0;
  for (const auto& segment : document->transcription) {
    // Counts blank entries too, so an error names the entry's place in the document, while
    // position counts only kept segments: with texts "a", " " and "b", the last is entry 2 but
    // gets position 1.
    const std::string i = std::to_string(index++);
    const auto prefix = [&] { return "Whisper JSON segment " + i; };
    if (!segment.text) return fail(prefix() + " is missing text");
    const std::string trimmed = text::trimmed(*segment.text);
    // Comes before the offset checks, so a blank entry with missing or bad offsets is skipped
    // instead of failing the whole transcript.
    if (trimmed.empty()) continue;
    if (!segment.offsets) return fail(prefix() + " is missing offsets");
    if (!segment.offsets->from) return fail(prefix() + " is missing offsets.from");
    if (!segment.offsets->to) return fail(prefix() + " is missing offsets.to");
    const std::int64_t from = *segment.offsets->from, to = *segment.offsets->to;
    // Equal offsets pass, so a segment may last 0 ms.
    if (from < 0 || to < from) return fail(prefix() + " has invalid offsets");
    out.segments.push_back({.id = ids::new_uuid_v4(),
                            .session_id = session_id,
                            .position = static_cast<std::int64_t>(out.segments.size()),
                            .start_ms = from,
                            .end_ms = to,
                            .speaker_id = std::string("speaker-1"),
                            .text = trimmed,
                            .original_text = trimmed});
  }
  if (out.segments.empty()) return fail(std::string("Whisper JSON transcription is empty"));
  if (document->result) out.language = text::normalize_optional_text(document->result->language);
  return out;
}

Result<WhisperTranscript> read_whisper_json_transcript(const std::filesystem::path& output_base,
                                                       const std::string& session_id) {
  std::filesystem::path path = output_base;
  // Only the last extension is swapped: a base ending in "talk.v2" reads "talk.json".
  path.replace_extension("json");
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail("Whisper JSON read failed: could not open " + text::lossy_utf8(path.native()));
  std::ostringstream buffer;
  buffer << in.rdbuf();
  if (in.bad()) return fail(std::string("Whisper JSON read failed: could not read the file"));
  const std::string text = buffer.str();
  if (!text::is_valid_utf8(text)) return fail(std::string("Whisper JSON read failed: stream did not contain valid UTF-8"));
  return parse_whisper_json_transcript(text, session_id);
}

}  // namespace tovemar::transcription
