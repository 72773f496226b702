// The stable failure codes of workspace access. Each is the complete error
// text of a failure: nothing is appended, and the database's or the file
// system's own message is dropped when a code is built. A stale scope is no
// failure and has no code (see scoped_outcome.h). Only these codes are ever
// stored in the retirement tables' last_safe_error_code columns.
#pragma once

#include <string_view>

#include "workspace_access/scope_user_id.h"

namespace tovemar::workspace_access {

// Access, scope and guards.
inline constexpr std::string_view kWorkspaceAccessDenied = "workspace_access_denied";
// kWorkspaceAccessScopeUnavailable: scope_user_id.h.
inline constexpr std::string_view kWorkspaceAccessScopeChanged = "workspace_access_scope_changed";
// Lock failures have a text of their own for access, observation, external actions and rejoin. A
// code carries no further detail, so one shared text could not tell which operation failed to get
// its lock.
inline constexpr std::string_view kWorkspaceAccessLockFailed = "workspace_access_lock_failed";
// These views point at string literals, which live as long as the program, so a view can be kept
// without copying. A failure still owns its text, because fail_code builds a std::string from the
// view.
inline constexpr std::string_view kWorkspaceAccessStatusReadFailed = "workspace_access_status_read_failed";
inline constexpr std::string_view kWorkspaceAccessAppliedFailed = "workspace_access_applied_failed";
// A code ending in _stale travels as a failure. Outcome::Stale and ScopedOutcome::stale() are
// successful results, so a caller has to handle the two separately.
inline constexpr std::string_view kWorkspaceSwitchStale = "workspace_switch_stale";
// The only code here whose text does not start with "workspace_", so a filter on that prefix would
// miss it.
inline constexpr std::string_view kDatabaseSelectionEpochExhausted = "database_selection_epoch_exhausted";

// Catalogue, snapshot and observation.
inline constexpr std::string_view kWorkspaceCatalogSeedFailed = "workspace_catalog_seed_failed";
// Compare whole texts: this code and the next both start with "workspace_snapshot_" and end in
// "_invalid", yet they are different failures.
inline constexpr std::string_view kWorkspaceSnapshotSignatureInvalid = "workspace_snapshot_signature_invalid";
inline constexpr std::string_view kWorkspaceSnapshotInvalid = "workspace_snapshot_invalid";
inline constexpr std::string_view kWorkspaceSnapshotDuplicate = "workspace_snapshot_duplicate";
inline constexpr std::string_view kWorkspaceObservationLockFailed = "workspace_observation_lock_failed";
inline constexpr std::string_view kWorkspaceObservationJournalFailed = "workspace_observation_journal_failed";
// Four codes end in "_exhausted": the database selection epoch, this generation, the retirement
// cycle and the transition generation. Each has its own text, so the counter concerned can be read
// from the code alone.
inline constexpr std::string_view kWorkspaceObservationGenerationExhausted =
    "workspace_observation_generation_exhausted";

// Retirement.
inline constexpr std::string_view kWorkspaceRetirementCycleExhausted = "workspace_retirement_cycle_exhausted";
// Grouped with retirement, but the text lacks the "workspace_retirement_" prefix, so the group
// cannot be selected by that prefix.
inline constexpr std::string_view kWorkspaceTransitionGenerationExhausted =
    "workspace_transition_generation_exhausted";
// Renaming a constant affects only source code. Changing its text also makes new values differ
// from any already stored under the old text, and comparisons against the new constant would no
// longer match those.
inline constexpr std::string_view kWorkspaceRetirementSqliteFailed = "workspace_retirement_sqlite_failed";
inline constexpr std::string_view kWorkspaceRetirementStateStale = "workspace_retirement_state_stale";
inline constexpr std::string_view kWorkspaceRetirementCountFailed = "workspace_retirement_count_failed";
inline constexpr std::string_view kWorkspaceRetirementLocatorFailed = "workspace_retirement_locator_failed";
inline constexpr std::string_view kWorkspaceRetirementActionJournalFailed =
    "workspace_retirement_action_journal_failed";
inline constexpr std::string_view kWorkspaceRetirementFtsFailed = "workspace_retirement_fts_failed";
// For an external action's failed attempt, record_external_action_failure reports
// kWorkspaceExternalActionErrorRecordFailed instead, even when it is the update of the retirement
// row that fails.
inline constexpr std::string_view kWorkspaceRetirementErrorRecordFailed = "workspace_retirement_error_record_failed";
// The word order differs from "workspace_retirement_state_stale", so a test for the suffix
// "_stale" finds that code but not this one.
inline constexpr std::string_view kWorkspaceRetirementStaleScope = "workspace_retirement_stale_scope";
// Belongs to the retirement prefix although it concerns an external store; a filter on
// "workspace_external_" does not include it.
inline constexpr std::string_view kWorkspaceRetirementExternalStoreInvalid =
    "workspace_retirement_external_store_invalid";
inline constexpr std::string_view kWorkspaceRetirementResumeListFailed = "workspace_retirement_resume_list_failed";
inline constexpr std::string_view kWorkspaceRetirementNoticeReadFailed = "workspace_retirement_notice_read_failed";
inline constexpr std::string_view kWorkspaceRetirementAckInvalid = "workspace_retirement_ack_invalid";
inline constexpr std::string_view kWorkspaceRetirementAckFailed = "workspace_retirement_ack_failed";

// Store manifest checks.
inline constexpr std::string_view kWorkspaceManifestRetirementHandlersMismatch =
    "workspace_manifest_retirement_handlers_mismatch";
// Each group of handlers has its own mismatch text, because the code cannot name the group in any
// other way.
inline constexpr std::string_view kWorkspaceManifestTranscriptionHandlersMismatch =
    "workspace_manifest_transcription_handlers_mismatch";
inline constexpr std::string_view kWorkspaceManifestChatCacheHandlersMismatch =
    "workspace_manifest_chat_cache_handlers_mismatch";
inline constexpr std::string_view kWorkspaceManifestDefaultMigrationHandlersMismatch =
    "workspace_manifest_default_migration_handlers_mismatch";
// Policy and handler problems of the bootstrap have separate codes, and both end in "_invalid"
// where the handler group checks above end in "_mismatch".
inline constexpr std::string_view kWorkspaceManifestBootstrapPolicyInvalid =
    "workspace_manifest_bootstrap_policy_invalid";
inline constexpr std::string_view kWorkspaceManifestBootstrapHandlerInvalid =
    "workspace_manifest_bootstrap_handler_invalid";

// External clean-up actions.
inline constexpr std::string_view kWorkspaceExternalActionInvalid = "workspace_external_action_invalid";
// Comes from validate_native_locator. An interface-storage key whose locator differs from its
// workspace id gets kWorkspaceExternalActionInvalid instead, because that locator is never parsed
// as a native one.
inline constexpr std::string_view kWorkspaceExternalLocatorInvalid = "workspace_external_locator_invalid";
// Means that the query itself failed. A listing that reads its rows but finds a bad key returns
// the code of the key check, so callers of a listing must expect both kinds.
inline constexpr std::string_view kWorkspaceExternalActionListFailed = "workspace_external_action_list_failed";
// workspace_access_complete_external_action returns this for three steps: taking the sync lock,
// taking the lifecycle lock and copying the active path. The text does not tell them apart.
inline constexpr std::string_view kWorkspaceExternalActionLockFailed = "workspace_external_action_lock_failed";
inline constexpr std::string_view kWorkspaceExternalActionNotNative = "workspace_external_action_not_native";
// Returned before a lock is taken or a connection opened, so the database has not been touched
// when a caller sees it.
inline constexpr std::string_view kWorkspaceExternalActionNotWebview = "workspace_external_action_not_webview";
// One text for several steps of mark_external_action_complete: beginning the transaction, the
// update and the follow-up count. It is also the code handed to commit_scoped.
inline constexpr std::string_view kWorkspaceExternalActionCompleteFailed =
    "workspace_external_action_complete_failed";
// Covers both updates in record_external_action_failure, the one on the action and the one on its
// retirement.
inline constexpr std::string_view kWorkspaceExternalActionErrorRecordFailed =
    "workspace_external_action_error_record_failed";
// Concerns the action's row, not the scope: no pending row could be completed and no complete row
// exists for the key. A scope that has moved on gives Outcome::Stale instead.
inline constexpr std::string_view kWorkspaceExternalActionStale = "workspace_external_action_stale";
inline constexpr std::string_view kWorkspaceExternalRootUnavailable = "workspace_external_root_unavailable";
// Separate from the locator code, since validate_native_locator judges the text alone and never
// consults the file system.
inline constexpr std::string_view kWorkspaceExternalPathEscape = "workspace_external_path_escape";
inline constexpr std::string_view kWorkspaceExternalPathUnavailable = "workspace_external_path_unavailable";
inline constexpr std::string_view kWorkspaceExternalDeleteFailed = "workspace_external_delete_failed";
inline constexpr std::string_view kWorkspaceExternalOrphanScanFailed = "workspace_external_orphan_scan_failed";

// Rejoin.
inline constexpr std::string_view kWorkspaceRejoinLockFailed = "workspace_rejoin_lock_failed";
inline constexpr std::string_view kWorkspaceRejoinFreshEvidenceRequired = "workspace_rejoin_fresh_evidence_required";
// Invalid, stale and missing fresh evidence are three texts, so a caller can react to each without
// further detail.
inline constexpr std::string_view kWorkspaceRejoinEvidenceInvalid = "workspace_rejoin_evidence_invalid";
inline constexpr std::string_view kWorkspaceRejoinEvidenceStale = "workspace_rejoin_evidence_stale";
inline constexpr std::string_view kWorkspaceRejoinTransitionFailed = "workspace_rejoin_transition_failed";
// Kept apart from "workspace_rejoin_transition_failed", so handling for a stale transition must
// match this exact text and not the shared prefix.
inline constexpr std::string_view kWorkspaceRejoinTransitionStale = "workspace_rejoin_transition_stale";
inline constexpr std::string_view kWorkspaceRejoinSafetySweepFailed = "workspace_rejoin_safety_sweep_failed";
inline constexpr std::string_view kWorkspaceRejoinBootstrapAuthorizationFailed =
    "workspace_rejoin_bootstrap_authorization_failed";
inline constexpr std::string_view kWorkspaceRejoinBootstrapStale = "workspace_rejoin_bootstrap_stale";
// A code added to this header must also be entered by hand in kAllWorkspaceAccessCodes. The
// language does not link the two, and a loop over the array would silently pass over a forgotten
// one. The array follows the order of the declarations.
inline constexpr std::string_view kWorkspaceRejoinBootstrapCompletionFailed =
    "workspace_rejoin_bootstrap_completion_failed";

// Every code above, for checks over the whole list.
inline constexpr std::string_view kAllWorkspaceAccessCodes[] = {
    kWorkspaceAccessDenied, kWorkspaceAccessScopeUnavailable, kWorkspaceAccessScopeChanged,
    kWorkspaceAccessLockFailed, kWorkspaceAccessStatusReadFailed, kWorkspaceAccessAppliedFailed,
    kWorkspaceSwitchStale, kDatabaseSelectionEpochExhausted, kWorkspaceCatalogSeedFailed,
    kWorkspaceSnapshotSignatureInvalid, kWorkspaceSnapshotInvalid, kWorkspaceSnapshotDuplicate,
    kWorkspaceObservationLockFailed, kWorkspaceObservationJournalFailed, kWorkspaceObservationGenerationExhausted,
    kWorkspaceRetirementCycleExhausted, kWorkspaceTransitionGenerationExhausted, kWorkspaceRetirementSqliteFailed,
    kWorkspaceRetirementStateStale, kWorkspaceRetirementCountFailed, kWorkspaceRetirementLocatorFailed,
    kWorkspaceRetirementActionJournalFailed, kWorkspaceRetirementFtsFailed, kWorkspaceRetirementErrorRecordFailed,
    kWorkspaceRetirementStaleScope, kWorkspaceRetirementExternalStoreInvalid, kWorkspaceRetirementResumeListFailed,
    kWorkspaceRetirementNoticeReadFailed, kWorkspaceRetirementAckInvalid, kWorkspaceRetirementAckFailed,
    kWorkspaceManifestRetirementHandlersMismatch, kWorkspaceManifestTranscriptionHandlersMismatch,
    kWorkspaceManifestChatCacheHandlersMismatch, kWorkspaceManifestDefaultMigrationHandlersMismatch,
    kWorkspaceManifestBootstrapPolicyInvalid, kWorkspaceManifestBootstrapHandlerInvalid,
    kWorkspaceExternalActionInvalid, kWorkspaceExternalLocatorInvalid, kWorkspaceExternalActionListFailed,
    kWorkspaceExternalActionLockFailed, kWorkspaceExternalActionNotNative, kWorkspaceExternalActionNotWebview,
    kWorkspaceExternalActionCompleteFailed, kWorkspaceExternalActionErrorRecordFailed,
    kWorkspaceExternalActionStale, kWorkspaceExternalRootUnavailable, kWorkspaceExternalPathEscape,
    kWorkspaceExternalPathUnavailable, kWorkspaceExternalDeleteFailed, kWorkspaceExternalOrphanScanFailed,
    kWorkspaceRejoinLockFailed, kWorkspaceRejoinFreshEvidenceRequired, kWorkspaceRejoinEvidenceInvalid,
    kWorkspaceRejoinEvidenceStale, kWorkspaceRejoinTransitionFailed, kWorkspaceRejoinTransitionStale,
    kWorkspaceRejoinSafetySweepFailed, kWorkspaceRejoinBootstrapAuthorizationFailed,
    kWorkspaceRejoinBootstrapStale, kWorkspaceRejoinBootstrapCompletionFailed,
};

// Builds the failure of a code.
inline std::unexpected<std::string> fail_code(std::string_view code) { return fail(std::string(code)); }

}  // namespace tovemar::workspace_access
