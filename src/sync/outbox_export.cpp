// The safe outbox summary file.
#include "sync/outbox_export.h"

#include <fmt/format.h>

#include "db/active_database.h"
#include "json/json.h"
#include "sync/outbox_store.h"
#include "util/files.h"
#include "util/text.h"
#include "util/time.h"

namespace tovemar::sync {

// Counts a workspace's outbox rows by status and writes the numbers as a pretty-printed JSON
// document. sync_outbox_export takes one OutboxStatusPartition from the store, copies it into
// OutboxExportCounts, settles the target path, creates its folder and then writes the file.
// Counting comes first, so a database error or a partition mismatch leaves no folder or file
// behind.
TOVEMAR_RECORD_DEFINE(OutboxExportResult)

namespace {

// The fields overlap, so they must not be added up as a whole. With 3 pending, 1 sent, 2 acked, 1
// conflict and 1 rejected row, active is 4, terminal or integrity is 2 and total is 8: waiting, in
// flight, cleanup and terminal make the total, while conflict and rejected are already inside
// terminal.
struct OutboxExportCounts {
  std::int64_t waiting_to_sync_count = 0;
  std::int64_t in_flight_count = 0;
  std::int64_t active_count = 0;
  std::int64_t completed_cleanup_count = 0;
  std::int64_t terminal_or_integrity_count = 0;
  std::int64_t conflict_count = 0;
  std::int64_t rejected_count = 0;
  std::int64_t total_count = 0;
};
TOVEMAR_RECORD(OutboxExportCounts, field("waitingToSyncCount", &OutboxExportCounts::waiting_to_sync_count),
               field("inFlightCount", &OutboxExportCounts::in_flight_count),
               field("activeCount", &OutboxExportCounts::active_count),
               field("completedCleanupCount", &OutboxExportCounts::completed_cleanup_count),
               field("terminalOrIntegrityCount", &OutboxExportCounts::terminal_or_integrity_count),
               field("conflictCount", &OutboxExportCounts::conflict_count),
               field("rejectedCount", &OutboxExportCounts::rejected_count),
               field("totalCount", &OutboxExportCounts::total_count))

struct OutboxExportDocument {
  std::int64_t schema_version = 2;
  std::string exported_at;
  std::string kind = "sync_outbox_safe_summary";
  OutboxExportCounts counts;
};
TOVEMAR_RECORD(OutboxExportDocument, field("schemaVersion", &OutboxExportDocument::schema_version),
               field("exportedAt", &OutboxExportDocument::exported_at),
               field("kind", &OutboxExportDocument::kind), field("counts", &OutboxExportDocument::counts))

}  // namespace

std::filesystem::path default_export_folder(const std::filesystem::path& app_data_dir) {
  if (auto downloads = files::user_folder("DOWNLOAD", "Downloads", true)) return *downloads;
  if (auto documents = files::user_folder("DOCUMENTS", "Documents", true)) return *documents;
  return app_data_dir;
}

Result<OutboxExportResult> sync_outbox_export(db::DatabaseState& state, const std::string& workspace_id,
                                              const std::optional<std::string>& dest_path) {
  std::string workspace = text::trimmed(workspace_id);
  // An id of spaces alone trims to nothing and is counted as "default".
  if (workspace.empty()) workspace = "default";
  auto conn = TRY(db::open_active_database(state));
  const auto p = TRY(count_outbox_status_partitions(conn, workspace));
  OutboxExportDocument doc;
  doc.exported_at = time::now_rfc3339();
  doc.counts = OutboxExportCounts{.waiting_to_sync_count = p.pending,
                                  .in_flight_count = p.sent,
                                  .active_count = p.pending + p.sent,
                                  .completed_cleanup_count = p.acked,
                                  .terminal_or_integrity_count = p.other,
                                  .conflict_count = p.conflict,
                                  .rejected_count = p.rejected,
                                  .total_count = p.total};

  std::filesystem::path path;
  // An absent path and a blank one are treated alike: both lead to the generated name.
  const std::string dest = text::trimmed(dest_path.value_or(""));
  if (!dest.empty()) {
    auto given = files::path_from_text(dest);
    if (!given) return fail("Outbox export write failed: " + given.error().message());
    path = std::move(*given);
  } else {
    // The slices rely on the fixed layout of the stamp: characters 0 to 9 are the date, 10 is the
    // T that is skipped, 11 to 18 are the time. The name is exact to the second, so two exports
    // within one second share a path.
    const std::string stamp = time::millis_to_rfc3339_seconds(time::now_millis());
    // 2024-03-01T08:30:00Z -> 20240301-083000
    std::string name = "tovemar-sync-outbox-safe-";
    for (char c : stamp.substr(0, 10)) {
      if (c != '-') name += c;
    }
    name += '-';
    for (char c : stamp.substr(11, 8)) {
      if (c != ':') name += c;
    }
    path = default_export_folder(state.app_data_dir) / (name + ".json");
  }
  // A bare file name has no parent, so there is no folder to create. A folder that already exists
  // is not an error.
  if (const auto parent = path.parent_path(); !parent.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec) return fail("Outbox export directory create failed: " + ec.message());
  }
  auto bytes = json::to_pretty_text(doc);
  if (!bytes) return fail("Outbox export payload encode failed: " + bytes.error());
  if (const auto ec = files::write_file_atomically(path, *bytes)) return fail("Outbox export write failed: " + ec.message());
  // The count returned is the total of outbox rows summarised, not a number of records in the
  // file.
  return OutboxExportResult{path.string(), p.total};
}

}  // namespace tovemar::sync
