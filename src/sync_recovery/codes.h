// The code texts sync recovery answers with. Every failure is one bare code;
// the database, JSON or file-system message under it is dropped.
#pragma once

#include <string_view>

namespace tovemar::sync_recovery::code {

// Transactions.
inline constexpr std::string_view kBusy = "database_busy_retryable";
// This text and the busy one above lack the "sync_recovery_" prefix that the other codes carry, so
// a test on that prefix misses both.
inline constexpr std::string_view kDbFailed = "database_operation_failed";

// Sweep.
inline constexpr std::string_view kInvalidBatchLimit = "sync_recovery_invalid_batch_limit";
// Preparing the scan and running it have separate codes, so the text alone tells which of the two
// steps failed.
inline constexpr std::string_view kScanPrepareFailed = "sync_recovery_scan_prepare_failed";
inline constexpr std::string_view kScanFailed = "sync_recovery_scan_failed";
inline constexpr std::string_view kRawReadFailed = "sync_recovery_raw_read_failed";
// The text says "personal_focus" where the constant says only Focus; search for both spellings
// when tracing it.
inline constexpr std::string_view kFocusReconcileFailed = "sync_recovery_personal_focus_reconcile_failed";
inline constexpr std::string_view kRawEnvelopeFailed = "sync_recovery_raw_envelope_failed";
inline constexpr std::string_view kCollisionReadFailed = "sync_recovery_collision_read_failed";
// Several steps have a pair of codes, one ending in "failed" and one in "mismatch". Keep the two
// apart, since the message underneath is dropped and the ending is all that separates them.
inline constexpr std::string_view kCollisionMismatch = "sync_recovery_collision_mismatch";
inline constexpr std::string_view kInsertFailed = "sync_recovery_insert_failed";
inline constexpr std::string_view kRawRereadFailed = "sync_recovery_raw_reread_failed";
inline constexpr std::string_view kSourceMissing = "sync_recovery_source_missing";
inline constexpr std::string_view kRawSourceMismatch = "sync_recovery_raw_source_mismatch";
inline constexpr std::string_view kSourceDeleteFailed = "sync_recovery_source_delete_failed";
inline constexpr std::string_view kSourceDeleteMismatch = "sync_recovery_source_delete_mismatch";
inline constexpr std::string_view kTerminalCountFailed = "sync_recovery_terminal_count_failed";
inline constexpr std::string_view kProgressWriteFailed = "sync_recovery_progress_write_failed";
// Grouped with the sweep although its text speaks of snapshots; the codes of the entity snapshots
// follow below.
inline constexpr std::string_view kSnapshotCountFailed = "sync_recovery_snapshot_count_failed";

// Entity snapshots.
inline constexpr std::string_view kSnapshotScanFailed = "sync_recovery_snapshot_scan_failed";
inline constexpr std::string_view kTaskSnapshotFailed = "sync_recovery_task_snapshot_failed";
inline constexpr std::string_view kNoteSnapshotFailed = "sync_recovery_note_snapshot_failed";
inline constexpr std::string_view kTemplateSnapshotFailed = "sync_recovery_template_snapshot_failed";
inline constexpr std::string_view kInvoiceSnapshotFailed = "sync_recovery_invoice_snapshot_failed";
inline constexpr std::string_view kSnapshotSerializeFailed = "sync_recovery_snapshot_serialize_failed";
inline constexpr std::string_view kSnapshotWriteFailed = "sync_recovery_snapshot_write_failed";
inline constexpr std::string_view kSnapshotWriteMismatch = "sync_recovery_snapshot_write_mismatch";

// Attempts, settlement and review actions.
inline constexpr std::string_view kActionFailed = "sync_recovery_action_failed";
// Answered when rows contradict each other or a guarded write does not change exactly one row.
// Beginning an attempt also uses it for a failed insert, so it can stand for a plain database
// error there.
inline constexpr std::string_view kActionIntegrityFailed = "sync_recovery_action_integrity_failed";
// Discarding answers this for an item that is missing, not open or no longer retained. The
// reviewable check answers it only for a missing item.
inline constexpr std::string_view kActionNotReviewable = "sync_recovery_action_not_reviewable";
// The reviewable check answers this when the item exists but fails one of its conditions, without
// saying which. An item that is already resolved therefore gets this code and not the one above.
inline constexpr std::string_view kActionNotSupported = "sync_recovery_action_not_supported";
inline constexpr std::string_view kActionListFailed = "sync_recovery_action_list_failed";
inline constexpr std::string_view kActionLocatorStale = "sync_recovery_action_locator_stale";
inline constexpr std::string_view kActionInvalidDraft = "sync_recovery_action_invalid_draft";
// From here to the end of the group the texts carry no "action_" part, so filtering on
// "sync_recovery_action_" leaves these three out.
inline constexpr std::string_view kLockFailed = "sync_recovery_lock_failed";
inline constexpr std::string_view kScopeStale = "sync_recovery_scope_stale";
inline constexpr std::string_view kExplicitWorkspaceRequired = "sync_recovery_explicit_workspace_required";

// Reads.
inline constexpr std::string_view kReadAuditFailed = "sync_recovery_read_audit_failed";
inline constexpr std::string_view kInvariantViolation = "sync_recovery_invariant_violation";
inline constexpr std::string_view kInvariantAuditFailed = "sync_recovery_invariant_audit_failed";
inline constexpr std::string_view kDiagnosticsOutboxFailed = "sync_recovery_diagnostics_outbox_failed";
inline constexpr std::string_view kDiagnosticsItemsFailed = "sync_recovery_diagnostics_items_failed";
inline constexpr std::string_view kDiagnosticsAttemptsFailed = "sync_recovery_diagnostics_attempts_failed";
inline constexpr std::string_view kDiagnosticsSyncStateFailed = "sync_recovery_diagnostics_sync_state_failed";
inline constexpr std::string_view kBucketReadFailed = "sync_recovery_bucket_read_failed";
inline constexpr std::string_view kSafeListFailed = "sync_recovery_safe_list_failed";
// The safe and the full reads have separate attempt codes; the full one is kFullAttemptReadFailed
// below.
inline constexpr std::string_view kSafeAttemptReadFailed = "sync_recovery_safe_attempt_read_failed";
inline constexpr std::string_view kFullIntegrityFailed = "sync_recovery_full_integrity_failed";
inline constexpr std::string_view kFullEstimateFailed = "sync_recovery_full_estimate_failed";
inline constexpr std::string_view kFullReadFailed = "sync_recovery_full_read_failed";
inline constexpr std::string_view kFullAttemptReadFailed = "sync_recovery_full_attempt_read_failed";

// Exports.
inline constexpr std::string_view kFullExportConfirmationRequired = "sync_recovery_full_export_confirmation_required";
// Encoding, directory, write and rename each have their own code, so a failed export can be placed
// at its step without the file-system message.
inline constexpr std::string_view kExportEncodeFailed = "sync_recovery_export_encode_failed";
inline constexpr std::string_view kExportDirectoryFailed = "sync_recovery_export_directory_failed";
inline constexpr std::string_view kExportWriteFailed = "sync_recovery_export_write_failed";
inline constexpr std::string_view kExportRenameFailed = "sync_recovery_export_rename_failed";

}  // namespace tovemar::sync_recovery::code
