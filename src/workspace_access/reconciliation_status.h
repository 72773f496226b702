// How far the device has caught up with the observed server workspace list:
// the reconciliation status, marking an observation applied, the retirement
// notices and their acknowledgement.
#pragma once

#include "workspace_access/error_codes.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "state/runtime_state.h"
#include "db/database_state.h"
#include "db/sqlite.h"
#include "json/traits.h"
#include "util/result.h"
#include "workspace_access/workspace_guard.h"
#include "workspace_access/snapshot_observation.h"

namespace tovemar::workspace_access {

// Declares the records and functions that tell a caller how far the device has applied an observed
// server workspace list, and which retired workspaces still need a notice.
// compute_reconciliation_status works on a connection the caller supplies, and
// open_status_connection opens a read-only one. The commands return a ScopedOutcome inside a
// Result, so a caller has to handle a stale scope apart from an error code. The two reading
// commands take the database state and a scope, while marking a snapshot applied and acknowledging
// a retirement also take the runtime state.
inline constexpr std::string_view kStatusReadFailed = kWorkspaceAccessStatusReadFailed;
inline constexpr std::string_view kAppliedFailed = kWorkspaceAccessAppliedFailed;
inline constexpr std::string_view kNoticeReadFailed = kWorkspaceRetirementNoticeReadFailed;
inline constexpr std::string_view kAckInvalid = kWorkspaceRetirementAckInvalid;
inline constexpr std::string_view kAckFailed = kWorkspaceRetirementAckFailed;

// The observed and applied halves are optional, so "nothing stored" stays distinct from generation
// 0 or an empty signature. The flags start false and the counts start at zero, so a status that
// was only default-constructed does not claim a no-op is possible.
struct WorkspaceReconciliationStatus {
  std::optional<std::string> observed_signature;
  // Unsigned here, while verify_rejoin_evidence binds the generation as a signed 64-bit number. A
  // value above 9223372036854775807 therefore has no counterpart in the snapshot table.
  std::optional<std::uint64_t> observed_generation;
  std::optional<std::string> applied_signature;
  std::optional<std::uint64_t> applied_generation;
  bool candidate_is_observed_and_applied = false;
  bool guarded_list_matches = false;
  bool active_workspace_ready = false;
  std::int64_t pending_retirement_count = 0;
  std::int64_t pending_external_action_count = 0;
  std::int64_t pending_rejoin_count = 0;
  std::vector<std::string> ready_workspace_ids;
  std::vector<std::string> preparing_workspace_ids;
  bool semantic_noop_eligible = false;
};
// The quoted names are the serialised form and are independent of the member names. Renaming a
// member leaves readers untouched, changing a string does not, and a new member needs its own line
// here to be carried along.
TOVEMAR_RECORD(WorkspaceReconciliationStatus,
               field("observedSignature", &WorkspaceReconciliationStatus::observed_signature),
               field("observedGeneration", &WorkspaceReconciliationStatus::observed_generation),
               field("appliedSignature", &WorkspaceReconciliationStatus::applied_signature),
               field("appliedGeneration", &WorkspaceReconciliationStatus::applied_generation),
               field("candidateIsObservedAndApplied", &WorkspaceReconciliationStatus::candidate_is_observed_and_applied),
               field("guardedListMatches", &WorkspaceReconciliationStatus::guarded_list_matches),
               field("activeWorkspaceReady", &WorkspaceReconciliationStatus::active_workspace_ready),
               field("pendingRetirementCount", &WorkspaceReconciliationStatus::pending_retirement_count),
               field("pendingExternalActionCount", &WorkspaceReconciliationStatus::pending_external_action_count),
               field("pendingRejoinCount", &WorkspaceReconciliationStatus::pending_rejoin_count),
               field("readyWorkspaceIds", &WorkspaceReconciliationStatus::ready_workspace_ids),
               field("preparingWorkspaceIds", &WorkspaceReconciliationStatus::preparing_workspace_ids),
               field("semanticNoopEligible", &WorkspaceReconciliationStatus::semantic_noop_eligible))

struct SnapshotAppliedResult {
  std::string status;
  // Empty when there is no applied generation to report, which is not the same as generation 0.
  std::optional<std::uint64_t> applied_generation;
};
TOVEMAR_RECORD(SnapshotAppliedResult, field("status", &SnapshotAppliedResult::status),
               field("appliedGeneration", &SnapshotAppliedResult::applied_generation))

struct RetirementNotice {
  std::string workspace_id;
  std::string workspace_name;
  // Tells one retirement of a workspace from another. The external actions and the rejoin grant
  // carry the same number, so it has to travel with the workspace id.
  std::int64_t retirement_cycle = 0;
  // The column of this name is set in epoch milliseconds by the first committed purge and kept by
  // later ones, so it is empty while a retirement still waits for that purge.
  std::optional<std::int64_t> retired_at;
  // Counted before the purge deletes the outbox rows. It cannot be worked out again afterwards,
  // because the table then holds nothing for the workspace.
  std::optional<std::int64_t> original_outbox_total;
  // The part of the total whose status was 'pending' or 'sent'. With five outbox rows of which
  // three are in those states, the total is 5 and this is 3.
  std::optional<std::int64_t> original_outbox_executable;
  std::optional<std::int64_t> original_recovery_total;
  std::optional<std::int64_t> acknowledged_at;
};
TOVEMAR_RECORD(RetirementNotice, field("workspaceId", &RetirementNotice::workspace_id),
               field("workspaceName", &RetirementNotice::workspace_name),
               field("retirementCycle", &RetirementNotice::retirement_cycle),
               field("retiredAt", &RetirementNotice::retired_at),
               field("originalOutboxTotal", &RetirementNotice::original_outbox_total),
               field("originalOutboxExecutable", &RetirementNotice::original_outbox_executable),
               field("originalRecoveryTotal", &RetirementNotice::original_recovery_total),
               field("acknowledgedAt", &RetirementNotice::acknowledged_at))

struct RetirementNoticeList {
  std::vector<RetirementNotice> notices;
};
TOVEMAR_RECORD(RetirementNoticeList, field("notices", &RetirementNoticeList::notices))

struct RetirementAcknowledgement {
  std::string status;
  std::optional<std::int64_t> acknowledged_at;
};
TOVEMAR_RECORD(RetirementAcknowledgement, field("status", &RetirementAcknowledgement::status),
               field("acknowledgedAt", &RetirementAcknowledgement::acknowledged_at))

// Read-only, never creating the file, 2 s busy time-out.
// "workspace_access_status_read_failed".
Result<db::Connection> open_status_connection(const std::filesystem::path& path);

// The stored snapshot as items with canonical ids: text that is not a list of
// items "workspace_access_status_read_failed", then the canonicalisation codes.
Result<std::vector<CanonicalWorkspaceSnapshotItem>> parse_observed_snapshot(std::string_view text);

// The status of the account for one candidate signature; reads only.
Result<WorkspaceReconciliationStatus> compute_reconciliation_status(db::Connection& conn,
                                                                    std::string_view account_user_id,
                                                                    std::string_view candidate_signature);

// The commands.
Result<ScopedOutcome<WorkspaceReconciliationStatus>> workspace_access_get_reconciliation_status(
    db::DatabaseState& state, const state::NativeWorkspaceScopeToken& scope, const std::string& candidate_signature);
Result<ScopedOutcome<SnapshotAppliedResult>> workspace_access_mark_snapshot_applied(
    state::AppRuntimeState& runtime, db::DatabaseState& state, const state::NativeWorkspaceScopeToken& scope,
    std::uint64_t observed_generation, const std::string& observed_signature);
Result<ScopedOutcome<RetirementNoticeList>> workspace_access_list_retirement_notices(
    db::DatabaseState& state, const state::NativeWorkspaceScopeToken& scope);
// Takes the cycle as well as the workspace id, so the caller names the exact retirement it has
// seen and not just the workspace.
Result<ScopedOutcome<RetirementAcknowledgement>> workspace_access_acknowledge_retirement(
    state::AppRuntimeState& runtime, db::DatabaseState& state, const state::NativeWorkspaceScopeToken& scope,
    const std::string& workspace_id, std::int64_t retirement_cycle);

}  // namespace tovemar::workspace_access
