// The uploaded-file input.
#include "features/transcription/store/upload_input.h"

#include "json/json.h"

namespace tovemar::transcription {

// Supplies the record definition for the uploaded-file input and parses its JSON text, handing the
// parser's result straight back.
TOVEMAR_RECORD_DEFINE(TranscriptionStartUploadedFileInput)

Result<TranscriptionStartUploadedFileInput> read_uploaded_file_input(std::string_view text) {
  return json::from_text<TranscriptionStartUploadedFileInput>(text);
}

}  // namespace tovemar::transcription
