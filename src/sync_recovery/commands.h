// The nine recovery commands of the interface: the reads (diagnostics, safe
// list, full export estimate), the actionable list that issues locators, the
// two export files, and the three review actions (discard, create a task or
// a note from an item).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "state/runtime_state.h"
#include "db/database_state.h"
#include "features/tasks/task_inputs.h"
#include "json/traits.h"
#include "sync_recovery/read.h"
#include "util/result.h"

namespace tovemar::sync_recovery {

// Defines the records that the recovery commands exchange with the interface, and the commands
// themselves. A caller first asks for the actionable document, takes an item's action_locator from
// it, and passes that string back to a discard or create, which answers with a
// SyncRecoveryActionResult. Exports follow a separate path: the scope seen while reading travels
// in an ExportScope to the final check before the file is moved into place. Failures come back as
// error codes in the Result, not as fields of these records.
struct SyncRecoveryActionableItem {
  std::string source_kind;
  std::string source_status;
  std::string classification;
  std::string safe_reason;
  std::string lifecycle;
  bool requires_user_review = false;
  std::string entity_category;
  std::string operation_category;
  std::string content_availability;
  std::optional<std::string> attempt_state;
  // Names the item in a later review action. It stops working once an action has used it up; a
  // cancelled action, a busy database or an invalid draft leaves it valid.
  std::string action_locator;
};
// Pairs the camel-case JSON keys with the members. The keys are spelled out, so renaming a member
// need not change what the interface sees.
TOVEMAR_RECORD(SyncRecoveryActionableItem, field("sourceKind", &SyncRecoveryActionableItem::source_kind),
               field("sourceStatus", &SyncRecoveryActionableItem::source_status),
               field("classification", &SyncRecoveryActionableItem::classification),
               field("safeReason", &SyncRecoveryActionableItem::safe_reason),
               field("lifecycle", &SyncRecoveryActionableItem::lifecycle),
               field("requiresUserReview", &SyncRecoveryActionableItem::requires_user_review),
               field("entityCategory", &SyncRecoveryActionableItem::entity_category),
               field("operationCategory", &SyncRecoveryActionableItem::operation_category),
               field("contentAvailability", &SyncRecoveryActionableItem::content_availability),
               field("attemptState", &SyncRecoveryActionableItem::attempt_state),
               field("actionLocator", &SyncRecoveryActionableItem::action_locator))
TOVEMAR_RECORD_DECLARE(SyncRecoveryActionableItem)

struct SyncRecoveryActionableDocument {
  // The version, kind and boundary keep their defaults; sync_recovery_list_actionable fills in
  // only the time, the diagnostics and the items.
  std::int64_t schema_version = 1;
  std::string generated_at;
  std::string kind = "tovemar_sync_recovery_actionable";
  std::string snapshot_boundary = "one_workspace_process_session_capabilities";
  // Present even when the items are withheld, and then the place to look for the cause: a failed
  // audit repair or a nonzero integrity count.
  SyncRecoveryDiagnostics diagnostics;
  // Empty either because no row was found or because the diagnostics ruled out listing.
  std::vector<SyncRecoveryActionableItem> items;
};
TOVEMAR_RECORD(SyncRecoveryActionableDocument,
               field("schemaVersion", &SyncRecoveryActionableDocument::schema_version),
               field("generatedAt", &SyncRecoveryActionableDocument::generated_at),
               field("kind", &SyncRecoveryActionableDocument::kind),
               field("snapshotBoundary", &SyncRecoveryActionableDocument::snapshot_boundary),
               field("diagnostics", &SyncRecoveryActionableDocument::diagnostics),
               field("items", &SyncRecoveryActionableDocument::items))
TOVEMAR_RECORD_DECLARE(SyncRecoveryActionableDocument)

struct SyncRecoveryActionResult {
  // The creates answer "resolving" when the mutation was queued and "entity_exists" when the row
  // was already there. "cancelled" is the one outcome that leaves the locator valid.
  std::string outcome;
  std::string lifecycle;
  // The creates report "retained" in both of their outcomes; a discard reports what
  // discard_recovery_item gave it.
  std::string content_availability;
  friend bool operator==(const SyncRecoveryActionResult&, const SyncRecoveryActionResult&) = default;
};
TOVEMAR_RECORD(SyncRecoveryActionResult, field("outcome", &SyncRecoveryActionResult::outcome),
               field("lifecycle", &SyncRecoveryActionResult::lifecycle),
               field("contentAvailability", &SyncRecoveryActionResult::content_availability))
TOVEMAR_RECORD_DECLARE(SyncRecoveryActionResult)

struct SyncRecoveryExportResult {
  // The export commands return this record only after the rename, so a failed export shows up as
  // an error and not as false.
  bool written = true;
  // The safe export counts incidents from its document's diagnostics; the full export takes the
  // item count of the estimate.
  std::int64_t exported_count = 0;
};
TOVEMAR_RECORD(SyncRecoveryExportResult, field("written", &SyncRecoveryExportResult::written),
               field("exportedCount", &SyncRecoveryExportResult::exported_count))
TOVEMAR_RECORD_DECLARE(SyncRecoveryExportResult)

// The draft of a note re-created from review; every member may be absent.
struct RecoveryNoteCreateInput {
  std::optional<std::string> title;
  std::optional<std::string> body_md;
  // Absent and empty are different values here, and both reach note_insert as given.
  std::optional<std::vector<std::string>> tag_ids;
  // If absent, the outbox payload has no sharedWithUserIds key; if given, even as an empty list,
  // the key carries the stored value.
  std::optional<std::vector<std::string>> shared_with_user_ids;
  // Absent stores the note as not private and leaves isPrivate out of the payload.
  std::optional<bool> is_private;
  std::optional<std::string> section_id;
};
TOVEMAR_RECORD(RecoveryNoteCreateInput, field("title", &RecoveryNoteCreateInput::title),
               field("bodyMd", &RecoveryNoteCreateInput::body_md),
               field("tagIds", &RecoveryNoteCreateInput::tag_ids),
               field("sharedWithUserIds", &RecoveryNoteCreateInput::shared_with_user_ids),
               field("isPrivate", &RecoveryNoteCreateInput::is_private),
               field("sectionId", &RecoveryNoteCreateInput::section_id))
TOVEMAR_RECORD_DECLARE(RecoveryNoteCreateInput)

inline constexpr std::string_view kSafeExportFileName = "tovemar-sync-recovery-safe-v1.json";
// The name is fixed, so a second export into the same folder replaces the first file.
inline constexpr std::string_view kFullExportFileName = "tovemar-sync-recovery-full-v1.json";

Result<SyncRecoveryDiagnostics> sync_recovery_diagnostics(state::AppRuntimeState& runtime, db::DatabaseState& state,
                                                          const std::string& workspace_id);
// Without a limit, 100 is used; the value is not checked or clamped before it is passed on.
Result<SyncRecoverySafeDocument> sync_recovery_list_safe(state::AppRuntimeState& runtime, db::DatabaseState& state,
                                                         const std::string& workspace_id,
                                                         const std::optional<std::int64_t>& limit);
Result<SyncRecoveryExportEstimate> sync_recovery_full_export_estimate(state::AppRuntimeState& runtime,
                                                                      db::DatabaseState& state,
                                                                      const std::string& workspace_id);
// More than a read: it also issues locators into the runtime's registry, and the review actions
// depend on them.
Result<SyncRecoveryActionableDocument> sync_recovery_list_actionable(state::AppRuntimeState& runtime,
                                                                     db::DatabaseState& state,
                                                                     const std::string& workspace_id,
                                                                     const std::optional<std::int64_t>& limit);
// Takes the sync lock twice, once for the read and once for the move, so the caller must not be
// holding it.
Result<SyncRecoveryExportResult> sync_recovery_export_safe(state::AppRuntimeState& runtime, db::DatabaseState& state,
                                                           const std::string& workspace_id,
                                                           const std::optional<std::string>& dest_path);
// Needs warning_confirmed to be true and otherwise fails before reading. The locking is the same
// as for the safe export.
Result<SyncRecoveryExportResult> sync_recovery_export_full(state::AppRuntimeState& runtime, db::DatabaseState& state,
                                                           const std::string& workspace_id,
                                                           const std::optional<std::string>& dest_path,
                                                           bool warning_confirmed);
// An unconfirmed call is not turned away at the start: the flag is handed to the discard step,
// inside the transaction.
Result<SyncRecoveryActionResult> sync_recovery_discard(state::AppRuntimeState& runtime, db::DatabaseState& state,
                                                       const std::string& workspace_id,
                                                       const std::string& action_locator, bool confirmed);
// Creates the task under the entity id of the reviewed item, not a fresh one, and queues its
// outbox mutation in the same transaction.
Result<SyncRecoveryActionResult> sync_recovery_task_create_from_review(state::AppRuntimeState& runtime,
                                                                       db::DatabaseState& state,
                                                                       const std::string& workspace_id,
                                                                       const std::string& action_locator,
                                                                       const tasks::TaskCreateInput& input);
// Works like the task version, with the scope's user as the author of the note.
Result<SyncRecoveryActionResult> sync_recovery_note_create_from_review(state::AppRuntimeState& runtime,
                                                                       db::DatabaseState& state,
                                                                       const std::string& workspace_id,
                                                                       const std::string& action_locator,
                                                                       const RecoveryNoteCreateInput& input);

// What an export carries from its read to its commit (its connection is
// closed by then).
struct ExportScope {
  // Used twice at commit: it must match the active path, and the new connection is opened on it.
  std::filesystem::path database_path;
  std::string workspace_id;
  std::string user_id;
  // Compared for equality, not for age, so any change of the stamp since the read makes the export
  // stale.
  std::int64_t token_updated_at = 0;
};

// Writes the bytes to a new temporary file beside `dest`, then, under the
// sync lock, checks the scope once more (token store, active path, the
// database's write lock) and moves the file onto `dest`. A failure removes
// the temporary file and leaves `dest` as it was.
Status write_sync_recovery_export_file(const std::filesystem::path& dest, const std::string& bytes,
                                       state::AppRuntimeState& runtime, db::DatabaseState& state,
                                       const ExportScope& scope);

// The eleven codes a review action keeps; any other text becomes
// "sync_recovery_action_failed".
std::string map_recovery_action_error(std::string_view code);

// The destination of an export: blank destPath gives the Downloads folder
// (else Documents, else the data directory, existence not checked); an
// existing folder is used as it is; any other path stands for its parent.
std::filesystem::path resolve_sync_recovery_export_path(const db::DatabaseState& state,
                                                        const std::optional<std::string>& dest_path,
                                                        std::string_view file_name);

}  // namespace tovemar::sync_recovery
