// What the interface says about a file it uploads for transcription. The
// content may come as `fileBytes`, an array of byte values: it is read in
// one pass straight into a byte buffer (json::from_text or a parsed value),
// never through a document of its own, and every element must be an integer
// from 0 to 255.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/traits.h"
#include "util/result.h"

namespace tovemar::transcription {

struct TranscriptionStartUploadedFileInput {
  std::string workspace_id;
  std::string file_name;
  std::string mime_type;
  std::uint64_t size_bytes = 0;
  std::optional<std::string> selected_language;
  std::optional<std::string> source_path;
  std::optional<std::vector<std::uint8_t>> file_bytes;
};
TOVEMAR_RECORD(TranscriptionStartUploadedFileInput,
               field("workspaceId", &TranscriptionStartUploadedFileInput::workspace_id),
               field("fileName", &TranscriptionStartUploadedFileInput::file_name),
               field("mimeType", &TranscriptionStartUploadedFileInput::mime_type),
               field("sizeBytes", &TranscriptionStartUploadedFileInput::size_bytes),
               field("selectedLanguage", &TranscriptionStartUploadedFileInput::selected_language),
               field("sourcePath", &TranscriptionStartUploadedFileInput::source_path),
               field("fileBytes", &TranscriptionStartUploadedFileInput::file_bytes))
TOVEMAR_RECORD_DECLARE(TranscriptionStartUploadedFileInput)

// Reads the input from the text of its JSON value in one pass: a key given
// twice is refused ("duplicate field `x`"), as are a negative size and a
// byte outside 0 to 255.
Result<TranscriptionStartUploadedFileInput> read_uploaded_file_input(std::string_view text);

}  // namespace tovemar::transcription
