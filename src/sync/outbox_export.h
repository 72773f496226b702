// The safe outbox summary: a small file with the counts of a workspace's
// outbox rows by status, and nothing of their content (no ids, payloads or
// error texts).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "db/database_state.h"
#include "json/traits.h"
#include "util/result.h"

namespace tovemar::sync {

struct OutboxExportResult {
  std::string file_path;
  std::int64_t exported_count = 0;
};
TOVEMAR_RECORD(OutboxExportResult, field("filePath", &OutboxExportResult::file_path),
               field("exportedCount", &OutboxExportResult::exported_count))
TOVEMAR_RECORD_DECLARE(OutboxExportResult)

// The folder of an export without a path: the user's Downloads folder, else
// Documents (XDG user directories, then the usual names under HOME), else
// the application data directory.
std::filesystem::path default_export_folder(const std::filesystem::path& app_data_dir);

// Writes the summary of the workspace (blank: "default") to `destPath`
// (trimmed; blank: "tovemar-sync-outbox-safe-<UTC %Y%m%d-%H%M%S>.json" in
// the default folder). The document is written to a temporary file beside
// the target and renamed over it, so a failed write never leaves a partial
// file in its place.
Result<OutboxExportResult> sync_outbox_export(db::DatabaseState& state, const std::string& workspace_id,
                                              const std::optional<std::string>& dest_path);

}  // namespace tovemar::sync
