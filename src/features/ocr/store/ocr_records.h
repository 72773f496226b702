// The records OCR exchanges with the interface: the session and job records it
// answers with, the runtime status, the ephemeral result, the upload and
// session-patch inputs it reads, and the packaged runtime's marker file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "json/traits.h"

namespace tovemar::ocr {

// One row of ocr_sessions.
struct OcrSessionRecord {
  std::string id;
  // Leads the table's index, followed by updated_at descending, which suits reading one
  // workspace's sessions with the latest change first.
  std::string workspace_id;
  std::string source_kind;
  std::string source_filename;
  std::string source_mime_type;
  // Its column is NOT NULL and has no default, as with the source columns above, so an insert has
  // to supply it.
  std::string input_kind;
  // The same starting value as the column's DEFAULT in ocr_schema.cpp; a change to one needs the
  // same change in the other.
  std::string extraction_strategy = "pending";
  // Starts empty, unlike the summary, question and draft states. An empty string satisfies NOT
  // NULL, so the database does not catch a session whose status was never set.
  std::string status;
  std::string raw_extracted_text;
  // Has a column of its own beside the raw text, so replacing one leaves the other as it was.
  std::string edited_text;
  // Absent corresponds to NULL in the column, which is not the same as an empty message.
  std::optional<std::string> error_message;
  // "idle" repeats the column's DEFAULT, as it does for question_state and email_draft_state
  // below.
  std::string summary_state = "idle";
  std::string summary_text;
  std::string question_state = "idle";
  std::string last_question;
  std::string last_answer;
  std::string email_draft_state = "idle";
  std::string email_draft_subject;
  std::string email_draft_body;
  std::optional<std::string> created_note_id;
  // The column is named created_task_ids_json and holds the list as JSON text; its default '[]'
  // matches the empty vector here.
  std::vector<std::string> created_task_ids;
  std::optional<std::int64_t> page_count;
  // Both this and updated_at are NOT NULL without a default in the table; the 0 here is only a
  // starting value and is to be replaced before the row is written.
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
  // Nullable, unlike the two times above, so a session without an extraction time can be told from
  // one with time 0.
  std::optional<std::int64_t> last_extracted_at;
};
// Pairs each key the interface sees with its member: renaming a member leaves the key alone, while
// changing a key changes what the interface must read. A new member needs its own entry here. The
// records followed by TOVEMAR_RECORD_DECLARE have their TOVEMAR_RECORD_DEFINE in ocr_state.cpp,
// and the two are kept in step.
TOVEMAR_RECORD(OcrSessionRecord, field("id", &OcrSessionRecord::id),
               field("workspaceId", &OcrSessionRecord::workspace_id),
               field("sourceKind", &OcrSessionRecord::source_kind),
               field("sourceFilename", &OcrSessionRecord::source_filename),
               field("sourceMimeType", &OcrSessionRecord::source_mime_type),
               field("inputKind", &OcrSessionRecord::input_kind),
               field("extractionStrategy", &OcrSessionRecord::extraction_strategy),
               field("status", &OcrSessionRecord::status),
               field("rawExtractedText", &OcrSessionRecord::raw_extracted_text),
               field("editedText", &OcrSessionRecord::edited_text),
               field("errorMessage", &OcrSessionRecord::error_message),
               field("summaryState", &OcrSessionRecord::summary_state),
               field("summaryText", &OcrSessionRecord::summary_text),
               field("questionState", &OcrSessionRecord::question_state),
               field("lastQuestion", &OcrSessionRecord::last_question),
               field("lastAnswer", &OcrSessionRecord::last_answer),
               field("emailDraftState", &OcrSessionRecord::email_draft_state),
               field("emailDraftSubject", &OcrSessionRecord::email_draft_subject),
               field("emailDraftBody", &OcrSessionRecord::email_draft_body),
               field("createdNoteId", &OcrSessionRecord::created_note_id),
               field("createdTaskIds", &OcrSessionRecord::created_task_ids),
               field("pageCount", &OcrSessionRecord::page_count),
               field("createdAt", &OcrSessionRecord::created_at),
               field("updatedAt", &OcrSessionRecord::updated_at),
               field("lastExtractedAt", &OcrSessionRecord::last_extracted_at))
TOVEMAR_RECORD_DECLARE(OcrSessionRecord)

// The state of one OCR job as the interface polls it.
struct OcrJobRecord {
  std::string job_id;
  // cancel_workspace_ocr_jobs() accepts either this or job_id as its locator, so one session id
  // can reach several jobs.
  std::string session_id;
  std::string workspace_id;
  std::string status;
  // Replaced at each update_ocr_job() that takes effect, so a label is cleared when the next
  // update gives none; the error message and the finish time behave the same way.
  std::optional<std::string> progress_label;
  std::optional<std::string> error_message;
  std::int64_t started_at = 0;
  // Giving this through update_ocr_job() also drops the job's child process handle.
  std::optional<std::int64_t> finished_at;
  // Compares all members, so two records that differ only in the progress label are unequal.
  friend bool operator==(const OcrJobRecord&, const OcrJobRecord&) = default;
};
TOVEMAR_RECORD(OcrJobRecord, field("jobId", &OcrJobRecord::job_id), field("sessionId", &OcrJobRecord::session_id),
               field("workspaceId", &OcrJobRecord::workspace_id), field("status", &OcrJobRecord::status),
               field("progressLabel", &OcrJobRecord::progress_label),
               field("errorMessage", &OcrJobRecord::error_message), field("startedAt", &OcrJobRecord::started_at),
               field("finishedAt", &OcrJobRecord::finished_at))
TOVEMAR_RECORD_DECLARE(OcrJobRecord)

struct OcrImageCropPercent {
  // All four start at 0, so a default crop covers no area. The type itself checks no range.
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
};
TOVEMAR_RECORD(OcrImageCropPercent, field("x", &OcrImageCropPercent::x), field("y", &OcrImageCropPercent::y),
               field("width", &OcrImageCropPercent::width), field("height", &OcrImageCropPercent::height))

struct OcrImageTransformInput {
  // Optional, as are the two members below, so a choice that was not given differs from a crop of
  // zeros, 0 turns or false.
  std::optional<OcrImageCropPercent> crop_percent;
  // Counts steps of 90 degrees, so 2 is a half turn. The type limits neither sign nor size:
  // negative counts and counts above 3 can arrive here.
  std::optional<std::int32_t> rotate_quarter_turns;
  std::optional<bool> skip_crop;
};
TOVEMAR_RECORD(OcrImageTransformInput, field("cropPercent", &OcrImageTransformInput::crop_percent),
               field("rotateQuarterTurns", &OcrImageTransformInput::rotate_quarter_turns),
               field("skipCrop", &OcrImageTransformInput::skip_crop))

// The description of an uploaded file: a path to copy, or its bytes.
struct OcrStartUploadedFileInput {
  std::string workspace_id;
  // Its ending, not the MIME type, decides whether validate_ocr_upload() accepts the upload; case
  // and surrounding blanks do not matter there. Its last path component becomes the name of the
  // working copy.
  std::string file_name;
  std::string mime_type;
  // The size the sender claims. validate_ocr_upload() checks this number, and
  // materialize_ocr_source_file() measures the written file again.
  std::uint64_t size_bytes = 0;
  // Comes before file_bytes: materialize_ocr_source_file() looks at the bytes only when no path is
  // left after normalising. A blank path counts as none in validate_ocr_upload().
  std::optional<std::string> source_path;
  // Present but empty counts as no bytes in validate_ocr_upload(), so without a path such an
  // upload is refused as unreadable.
  std::optional<std::vector<std::uint8_t>> file_bytes;
  std::optional<OcrImageTransformInput> image_transform;
};
TOVEMAR_RECORD(OcrStartUploadedFileInput, field("workspaceId", &OcrStartUploadedFileInput::workspace_id),
               field("fileName", &OcrStartUploadedFileInput::file_name),
               field("mimeType", &OcrStartUploadedFileInput::mime_type),
               field("sizeBytes", &OcrStartUploadedFileInput::size_bytes),
               field("sourcePath", &OcrStartUploadedFileInput::source_path),
               field("fileBytes", &OcrStartUploadedFileInput::file_bytes),
               field("imageTransform", &OcrStartUploadedFileInput::image_transform))
TOVEMAR_RECORD_DECLARE(OcrStartUploadedFileInput)

// Changes to a stored session: each given member replaces its column.
struct OcrSessionPatchInput {
  // The patch has no member for the ids, the source, the input kind, created_at or updated_at, so
  // it cannot ask for those to change.
  std::optional<std::string> extraction_strategy;
  std::optional<std::string> status;
  std::optional<std::string> raw_extracted_text;
  std::optional<std::string> edited_text;
  // The optional has a single empty state, which here means not given. It therefore has no
  // separate value for NULL, although the column allows it; the same holds for created_note_id,
  // page_count and last_extracted_at.
  std::optional<std::string> error_message;
  std::optional<std::string> summary_state;
  std::optional<std::string> summary_text;
  std::optional<std::string> question_state;
  std::optional<std::string> last_question;
  std::optional<std::string> last_answer;
  std::optional<std::string> email_draft_state;
  std::optional<std::string> email_draft_subject;
  std::optional<std::string> email_draft_body;
  std::optional<std::string> created_note_id;
  // An empty list that is given differs from an absent one: it replaces the stored ids with none.
  std::optional<std::vector<std::string>> created_task_ids;
  std::optional<std::int64_t> page_count;
  std::optional<std::int64_t> last_extracted_at;
};
// The keys are the same as in OcrSessionRecord, so a value read from a session can be sent back
// under the same name. A key renamed there has to be renamed here too.
TOVEMAR_RECORD(OcrSessionPatchInput, field("extractionStrategy", &OcrSessionPatchInput::extraction_strategy),
               field("status", &OcrSessionPatchInput::status),
               field("rawExtractedText", &OcrSessionPatchInput::raw_extracted_text),
               field("editedText", &OcrSessionPatchInput::edited_text),
               field("errorMessage", &OcrSessionPatchInput::error_message),
               field("summaryState", &OcrSessionPatchInput::summary_state),
               field("summaryText", &OcrSessionPatchInput::summary_text),
               field("questionState", &OcrSessionPatchInput::question_state),
               field("lastQuestion", &OcrSessionPatchInput::last_question),
               field("lastAnswer", &OcrSessionPatchInput::last_answer),
               field("emailDraftState", &OcrSessionPatchInput::email_draft_state),
               field("emailDraftSubject", &OcrSessionPatchInput::email_draft_subject),
               field("emailDraftBody", &OcrSessionPatchInput::email_draft_body),
               field("createdNoteId", &OcrSessionPatchInput::created_note_id),
               field("createdTaskIds", &OcrSessionPatchInput::created_task_ids),
               field("pageCount", &OcrSessionPatchInput::page_count),
               field("lastExtractedAt", &OcrSessionPatchInput::last_extracted_at))
TOVEMAR_RECORD_DECLARE(OcrSessionPatchInput)

// The text of an upload that is not stored, with a quality hint.
struct OcrEphemeralExtractResult {
  std::string text;
  std::string input_kind;
  std::string extraction_strategy;
  // Optional, so a result without a page count does not have to claim 0 pages.
  std::optional<std::int64_t> page_count;
  // Starts as false, so the code that judges the text has to set the hint itself.
  bool low_quality = false;
};
TOVEMAR_RECORD(OcrEphemeralExtractResult, field("text", &OcrEphemeralExtractResult::text),
               field("inputKind", &OcrEphemeralExtractResult::input_kind),
               field("extractionStrategy", &OcrEphemeralExtractResult::extraction_strategy),
               field("pageCount", &OcrEphemeralExtractResult::page_count),
               field("lowQuality", &OcrEphemeralExtractResult::low_quality))

struct OcrRuntimePaths {
  std::optional<std::string> pdfium_path;
  std::optional<std::string> tesseract_path;
  std::optional<std::string> tessdata_dir;
  std::optional<std::string> packaged_executable_dir;
  std::optional<std::string> packaged_resource_dir;
  // A plain string, unlike the paths above: it has no absent state and is empty until it is
  // filled.
  std::string dev_fallback_dir;
};
TOVEMAR_RECORD(OcrRuntimePaths, field("pdfiumPath", &OcrRuntimePaths::pdfium_path),
               field("tesseractPath", &OcrRuntimePaths::tesseract_path),
               field("tessdataDir", &OcrRuntimePaths::tessdata_dir),
               field("packagedExecutableDir", &OcrRuntimePaths::packaged_executable_dir),
               field("packagedResourceDir", &OcrRuntimePaths::packaged_resource_dir),
               field("devFallbackDir", &OcrRuntimePaths::dev_fallback_dir))

struct OcrRuntimeStatus {
  // The starting values describe a runtime that cannot be used, so a status nobody filled in does
  // not report one as ready.
  bool available = false;
  std::string runtime_source = "unavailable";
  // This list and the three below start empty, so an empty list alone does not show that nothing
  // is missing; read it together with available.
  std::vector<std::string> missing_components;
  std::vector<std::string> missing_file_names;
  std::vector<std::string> missing_packaged_file_names;
  std::vector<std::string> missing_dev_fallback_file_names;
  bool packaged_runtime_available = false;
  bool dev_fallback_available = false;
  OcrRuntimePaths resolved_paths;
  std::vector<std::string> supported_language_codes;
  std::vector<std::string> benchmark_language_codes;
};
TOVEMAR_RECORD(OcrRuntimeStatus, field("available", &OcrRuntimeStatus::available),
               field("runtimeSource", &OcrRuntimeStatus::runtime_source),
               field("missingComponents", &OcrRuntimeStatus::missing_components),
               field("missingFileNames", &OcrRuntimeStatus::missing_file_names),
               field("missingPackagedFileNames", &OcrRuntimeStatus::missing_packaged_file_names),
               field("missingDevFallbackFileNames", &OcrRuntimeStatus::missing_dev_fallback_file_names),
               field("packagedRuntimeAvailable", &OcrRuntimeStatus::packaged_runtime_available),
               field("devFallbackAvailable", &OcrRuntimeStatus::dev_fallback_available),
               field("resolvedPaths", &OcrRuntimeStatus::resolved_paths),
               field("supportedLanguageCodes", &OcrRuntimeStatus::supported_language_codes),
               field("benchmarkLanguageCodes", &OcrRuntimeStatus::benchmark_language_codes))

// runtime-source.json of the packaged runtime.
struct OcrPackagedRuntimeMarker {
  // Starts as true, so a marker has to say false explicitly before it stands for a real runtime.
  bool placeholder = true;
  std::string source;
};
TOVEMAR_RECORD(OcrPackagedRuntimeMarker, field("placeholder", &OcrPackagedRuntimeMarker::placeholder),
               field("source", &OcrPackagedRuntimeMarker::source))

}  // namespace tovemar::ocr
