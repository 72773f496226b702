// OCR jobs: the start that registers a job and hands its runner to the
// blocking pool, the commands that read, find and cancel jobs, the runner
// itself, and the extraction that stores nothing.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "state/runtime_state.h"
#include "db/database_state.h"
#include "features/ocr/store/ocr_records.h"
#include "features/ocr/store/ocr_state.h"
#include "state/scope_tokens.h"
#include "util/result.h"

namespace tovemar::ocr {

// Hands a job's runner to the blocking pool.
using OcrJobLauncher = std::function<void(std::function<void()>)>;

// The start shared by both start commands; the caller holds the workspace
// guard and passes the freshly captured token.
Result<OcrJobRecord> ocr_start_job(std::shared_ptr<db::DatabaseState> db_state, const OcrState& state,
                                   OcrStartUploadedFileInput input,
                                   state::NativeWorkspaceOperationToken token,
                                   const OcrJobLauncher& launch);

// The command bodies: open the guard, check the expected operation (the
// replacement), capture a token and start.
Result<OcrJobRecord> ocr_start_uploaded_file(std::shared_ptr<db::DatabaseState> db_state, const OcrState& state,
                                             OcrStartUploadedFileInput input, const OcrJobLauncher& launch);
Result<OcrJobRecord> ocr_replace_with_uploaded_file(
    std::shared_ptr<db::DatabaseState> db_state, const OcrState& state, OcrStartUploadedFileInput input,
    std::optional<state::NativeWorkspaceOperationToken> expected, const OcrJobLauncher& launch);

Result<OcrJobRecord> ocr_get_job(db::DatabaseState& db_state, state::AppRuntimeState& runtime, OcrState& state,
                                 const std::string& workspace_id, const std::string& job_id);
Result<std::optional<OcrJobRecord>> ocr_get_pending_job(db::DatabaseState& db_state, state::AppRuntimeState& runtime,
                                                        OcrState& state, const std::string& workspace_id);
Result<OcrJobRecord> ocr_cancel_job(db::DatabaseState& db_state, state::AppRuntimeState& runtime, OcrState& state,
                                    const std::string& workspace_id, const std::string& job_id);
Result<state::NativeWorkspaceOperationToken> ocr_capture_upload_scope(db::DatabaseState& db_state,
                                                                                state::AppRuntimeState& runtime,
                                                                                const std::string& workspace_id);

// The body of a job (the start hands it to the blocking pool). A PDF job
// waits for the PDF library in its queue, holding no thread, and ends later
// on the thread that runs it.
void run_ocr_job(std::shared_ptr<db::DatabaseState> db_state, OcrState state, std::shared_ptr<OcrJobEntry> entry,
                 std::string job_id, OcrSessionRecord session, OcrStartUploadedFileInput input,
                 OcrWorkingDirectory working_dir);

// The extraction that stores nothing. A PDF waits for the PDF library in
// its queue, holding no thread: the answer then comes later, on the thread
// that runs it; an image (or a refusal) answers on this thread.
using OcrEphemeralAnswer = std::function<void(Result<OcrEphemeralExtractResult>)>;
void ocr_extract_uploaded_file_ephemeral_then(OcrState state, OcrStartUploadedFileInput input,
                                              OcrEphemeralAnswer answer);
// The same, waiting for the answer.
Result<OcrEphemeralExtractResult> ocr_extract_uploaded_file_ephemeral(OcrState state, OcrStartUploadedFileInput input);

}  // namespace tovemar::ocr
