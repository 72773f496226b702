// Bringing back a retired workspace the server lists again: rejoin
// preparation, which ends in a grant, and the access side of the rejoin
// bootstrap that accepts only that grant.
#pragma once

#include "workspace_access/error_codes.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "state/runtime_state.h"
#include "db/database_state.h"
#include "db/sqlite.h"
#include "json/traits.h"
#include "util/result.h"
#include "workspace_access/external_actions.h"
#include "workspace_access/external_cleanup.h"
#include "workspace_access/workspace_guard.h"

namespace tovemar::workspace_access {

inline constexpr std::string_view kAccessDenied = kWorkspaceAccessDenied;
inline constexpr std::string_view kRejoinLockFailed = kWorkspaceRejoinLockFailed;
inline constexpr std::string_view kRejoinFreshEvidenceRequired = kWorkspaceRejoinFreshEvidenceRequired;
inline constexpr std::string_view kRejoinEvidenceInvalid = kWorkspaceRejoinEvidenceInvalid;
inline constexpr std::string_view kRejoinEvidenceStale = kWorkspaceRejoinEvidenceStale;
inline constexpr std::string_view kRejoinTransitionFailed = kWorkspaceRejoinTransitionFailed;
inline constexpr std::string_view kRejoinTransitionStale = kWorkspaceRejoinTransitionStale;
inline constexpr std::string_view kRejoinSafetySweepFailed = kWorkspaceRejoinSafetySweepFailed;
inline constexpr std::string_view kTransitionGenerationExhausted = kWorkspaceTransitionGenerationExhausted;
inline constexpr std::string_view kRejoinAuthorizationFailed = kWorkspaceRejoinBootstrapAuthorizationFailed;
inline constexpr std::string_view kRejoinBootstrapStale = kWorkspaceRejoinBootstrapStale;
inline constexpr std::string_view kRejoinCompletionFailed = kWorkspaceRejoinBootstrapCompletionFailed;

struct RejoinPreparationResult {
  // "ready" or "preparing".
  std::string status;
  std::vector<WorkspaceExternalActionKey> pending_external_actions;
  std::uint64_t native_completed_count = 0;
  std::uint64_t native_failed_count = 0;
  std::optional<state::WorkspaceRejoinGrant> grant;
};
TOVEMAR_RECORD(RejoinPreparationResult, field("status", &RejoinPreparationResult::status),
               field("pendingExternalActions", &RejoinPreparationResult::pending_external_actions),
               field("nativeCompletedCount", &RejoinPreparationResult::native_completed_count),
               field("nativeFailedCount", &RejoinPreparationResult::native_failed_count),
               field("grant", &RejoinPreparationResult::grant))

// The stored observation of that generation and signature lists the
// workspace. "workspace_rejoin_evidence_invalid" (negative generation,
// unreadable snapshot or query failure), "workspace_rejoin_evidence_stale".
Status verify_rejoin_evidence(db::Connection& conn, std::string_view account_user_id, std::string_view workspace_id,
                              std::int64_t observed_generation, std::string_view observed_signature);

// The command: 'rejoining' under a new transition generation, the left-over
// purge and clean-up, then 'rejoin_bootstrap_required' and a grant.
Result<ScopedOutcome<RejoinPreparationResult>> workspace_access_prepare_rejoin(
    state::AppRuntimeState& runtime, db::DatabaseState& state, const ExternalCleanupParticipants& participants,
    const state::NativeWorkspaceScopeToken& scope, const std::string& workspace_id, std::uint64_t observed_generation,
    const std::string& observed_signature);

// In its own transaction: sweeps rows of the workspace that appeared meanwhile
// and moves the retirement to 'rejoin_bootstrap_required', while the grant's
// catalogue entry is 'rejoining' at its generation and no action is pending.
// Stale otherwise; "workspace_rejoin_safety_sweep_failed".
Result<Outcome> prepare_rejoin_sweep(const ScopeContext& ctx, db::Connection& conn, const state::WorkspaceRejoinGrant& grant);

// Exactly one catalogue entry 'rejoining' at the grant's generation with its
// retirement at the grant's cycle in 'rejoin_bootstrap_required' and no
// pending action. "workspace_rejoin_bootstrap_authorization_failed".
Result<bool> rejoin_bootstrap_authorized(db::Connection& conn, const state::WorkspaceRejoinGrant& grant);

// The admission checks of the rejoin bootstrap, each "workspace_access_denied":
// the grant's scope is the latest observation's and that observation lists the
// workspace; the live scope, binding and database rows match the grant; the
// workspace has no sync state yet.
Status require_rejoin_grant(state::AppRuntimeState& runtime, db::Connection& conn, const state::WorkspaceRejoinGrant& grant);
Status require_rejoin_bootstrap_ready(state::AppRuntimeState& runtime, db::DatabaseState& state,
                                      const db::DatabaseFileLifecycle& lifecycle, db::Connection& conn,
                                      const state::WorkspaceRejoinGrant& grant);
Status require_no_sync_state(db::Connection& conn, const state::WorkspaceRejoinGrant& grant);
// All three, in the order the bootstrap runs them before its first page.
Status admit_rejoin_bootstrap(state::AppRuntimeState& runtime, db::DatabaseState& state,
                              const db::DatabaseFileLifecycle& lifecycle, db::Connection& conn,
                              const state::WorkspaceRejoinGrant& grant);

// Inside the bootstrap's transaction, first: the grant still authorises and
// any row of the workspace is purged. "workspace_rejoin_bootstrap_stale", the
// authorisation code or the purge's code.
Status rejoin_safety_sweep(db::Connection& conn, const state::WorkspaceRejoinGrant& grant);
// Inside the bootstrap's transaction, after the rows are in: the retirement
// becomes 'rejoined' and the catalogue entry 'accessible'.
// "workspace_rejoin_bootstrap_stale", "workspace_rejoin_bootstrap_completion_failed".
Status complete_rejoin_bootstrap(db::Connection& conn, const state::WorkspaceRejoinGrant& grant);

}  // namespace tovemar::workspace_access
