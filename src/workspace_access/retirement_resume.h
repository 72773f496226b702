// Driving retirements to their end, a bounded step per call: seed the given
// ids, purge the retirements still 'discovered', run the pending native
// clean-up actions, and hand the interface its own storage actions.
#pragma once

#include "workspace_access/error_codes.h"

#include <cstdint>
#include <string>
#include <vector>

#include "state/runtime_state.h"
#include "db/database_state.h"
#include "json/traits.h"
#include "util/result.h"
#include "workspace_access/external_actions.h"
#include "workspace_access/external_cleanup.h"
#include "workspace_access/workspace_guard.h"

namespace tovemar::workspace_access {

inline constexpr std::string_view kRetirementResumeListFailed = kWorkspaceRetirementResumeListFailed;
inline constexpr std::int64_t kResumeRetirementLimit = 64;

struct RetirementResumeResult {
  std::vector<WorkspaceExternalActionKey> pending_webview_actions;
  std::uint64_t native_completed_count = 0;
  std::uint64_t native_failed_count = 0;
  // "safeRetry", "moreWork", "drained" or "pendingWebview".
  std::string status;
};
TOVEMAR_RECORD(RetirementResumeResult,
               field("pendingWebviewActions", &RetirementResumeResult::pending_webview_actions),
               field("nativeCompletedCount", &RetirementResumeResult::native_completed_count),
               field("nativeFailedCount", &RetirementResumeResult::native_failed_count),
               field("status", &RetirementResumeResult::status))

Result<ScopedOutcome<RetirementResumeResult>> workspace_access_resume(
    state::AppRuntimeState& runtime, db::DatabaseState& state, const ExternalCleanupParticipants& participants,
    const state::NativeWorkspaceScopeToken& scope, const std::vector<std::string>& external_workspace_ids);

// Runs one native action without locks, then records its outcome under the
// sync and lifecycle locks (taken by the caller for the sync lock when
// `sync_held`). Applied adds to the completed or failed count.
struct NativeRunCounts {
  std::uint64_t completed = 0;
  std::uint64_t failed = 0;
};
Result<Outcome> run_and_record_native_action(state::AppRuntimeState& runtime, db::DatabaseState& state,
                                             const ExternalCleanupParticipants& participants,
                                             const state::NativeWorkspaceScopeToken& scope,
                                             const WorkspaceExternalActionKey& key, bool sync_held,
                                             std::string_view lock_failed_code, NativeRunCounts& counts);

}  // namespace tovemar::workspace_access
