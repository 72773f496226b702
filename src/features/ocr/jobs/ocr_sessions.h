// The OCR sessions store: reading, listing and patching a workspace's OCR
// session, and the replacement that stores a finished job's result.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "state/runtime_state.h"
#include "db/database_state.h"
#include "db/sqlite.h"
#include "features/ocr/store/ocr_records.h"
#include "util/result.h"

namespace tovemar::ocr {

// "ai.ocr.error.sessionMissing" for any failure.
Result<OcrSessionRecord> load_ocr_session(db::Connection& conn, const std::string& workspace_id,
                                          const std::string& session_id);

Result<std::vector<OcrSessionRecord>> ocr_list_sessions(db::DatabaseState& db_state, state::AppRuntimeState& runtime,
                                                        const std::string& workspace_id);
Result<OcrSessionRecord> ocr_get_session(db::DatabaseState& db_state, state::AppRuntimeState& runtime,
                                         const std::string& workspace_id, const std::string& session_id);
Result<OcrSessionRecord> ocr_update_session(db::DatabaseState& db_state, state::AppRuntimeState& runtime,
                                            const std::string& workspace_id, const std::string& session_id,
                                            OcrSessionPatchInput patch,
                                            std::optional<std::vector<std::string>> append_created_task_ids);

// The registrations of the workspace whose job id is UUID text and whose
// working directory is known to be gone, in row order.
std::vector<std::string> collect_stale_pending_ocr_job_ids(const std::vector<std::string>& job_ids,
                                                           const std::filesystem::path& jobs_root);

// Deletes every session of the workspace and inserts this one, in one
// transaction.
Status replace_ocr_session(db::Connection& conn, const OcrSessionRecord& session);

}  // namespace tovemar::ocr
