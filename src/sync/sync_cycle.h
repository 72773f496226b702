// One push-and-pull run of a workspace (sync_run_once) and the reset drain
// that repeats runs until the outbox is empty. A run takes the sync lock for
// its whole length and the database-file lifecycle lock except while its one
// request is in flight; the operation token captured at the start turns a
// run whose workspace or database changed meanwhile into "staleScope"
// before anything is written.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "state/runtime_state.h"
#include "db/database_state.h"
#include "db/sqlite.h"
#include "state/scope_tokens.h"
#include "sync/run_result.h"
#include "util/result.h"

namespace tovemar::sync {

inline constexpr std::string_view kScopeChangedDuringReset =
    "Workspace or account changed, or sync was disabled during reset recovery.";
inline constexpr std::string_view kSyncPaused = "Queued on this device; sync is paused";
inline constexpr std::string_view kLocalOnlySkipped = "Local-only workspace. Sync skipped.";
inline constexpr std::string_view kLoginRequired = "Login required for sync.";
inline constexpr std::string_view kSessionChanged = "Session changed before sync started.";
inline constexpr std::string_view kRateLimited = "Sync rate limited.";
inline constexpr std::string_view kWillRetry = "Sync will retry.";
inline constexpr std::string_view kSkippedInvalid = "Skipped several invalid local changes; retry sync again.";
inline constexpr std::string_view kMutationRejectedByBackend = "Sync mutation rejected by backend.";
// How many single-mutation rejections one run makes before it gives up.
inline constexpr int kMaxInvalidMutationPasses = 32;

// Without a token: nothing to check. With one: sync still enabled, the
// active workspace and the token's workspace both the run's, and the token
// current; otherwise kScopeChangedDuringReset.
Status ensure_sync_scope_unchanged(db::DatabaseState& state, db::Connection& conn,
                                   const db::DatabaseFileLifecycle& lifecycle, std::string_view workspace_id,
                                   const std::optional<state::NativeWorkspaceOperationToken>& expected);

Result<SyncRunResult> run_sync_cycle(state::AppRuntimeState& runtime, db::DatabaseState& state,
                                     const std::optional<std::string>& workspace_id,
                                     const std::optional<std::string>& backend_url, bool manual_retry,
                                     const std::optional<state::NativeWorkspaceOperationToken>& expected);

Result<SyncRunResult> sync_run_once(state::AppRuntimeState& runtime, db::DatabaseState& state,
                                    const std::optional<std::string>& workspace_id,
                                    const std::optional<std::string>& backend_url,
                                    const std::optional<bool>& manual_retry,
                                    const std::optional<state::NativeWorkspaceOperationToken>& expected);

// Resolves with null once no 'pending' or 'sent' row of the workspace is
// left; stops when a run fails, ends with another status or moves nothing.
Result<Unit> sync_reset_drain(state::AppRuntimeState& runtime, db::DatabaseState& state,
                              const std::string& workspace_id, const std::optional<std::string>& backend_url,
                              const state::NativeWorkspaceOperationToken& expected);

}  // namespace tovemar::sync
