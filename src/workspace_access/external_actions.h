// Clean-up actions outside the database that a retirement journals: their
// key as the interface sees it, key and locator validation, listing the
// pending ones, and recording an action's outcome under the caller's scope.
#pragma once

#include "workspace_access/error_codes.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "db/sqlite.h"
#include "json/traits.h"
#include "util/result.h"
#include "workspace_access/workspace_guard.h"

namespace tovemar::workspace_access {

inline constexpr std::string_view kExternalLocatorInvalid = kWorkspaceExternalLocatorInvalid;
inline constexpr std::string_view kExternalActionListFailed = kWorkspaceExternalActionListFailed;
inline constexpr std::string_view kExternalActionLockFailed = kWorkspaceExternalActionLockFailed;
inline constexpr std::string_view kExternalActionNotNative = kWorkspaceExternalActionNotNative;
inline constexpr std::string_view kExternalActionNotWebview = kWorkspaceExternalActionNotWebview;
inline constexpr std::string_view kExternalActionErrorRecordFailed = kWorkspaceExternalActionErrorRecordFailed;
inline constexpr std::string_view kExternalActionStale = kWorkspaceExternalActionStale;

// Pending actions listed per call; a full list asks for another call.
inline constexpr std::int64_t kExternalActionListLimit = 64;

struct WorkspaceExternalActionKey {
  std::string workspace_id;
  std::int64_t retirement_cycle = 0;
  std::string store_id;
  std::string locator_token;
  friend bool operator==(const WorkspaceExternalActionKey&, const WorkspaceExternalActionKey&) = default;
};
TOVEMAR_RECORD(WorkspaceExternalActionKey, field("workspaceId", &WorkspaceExternalActionKey::workspace_id),
               field("retirementCycle", &WorkspaceExternalActionKey::retirement_cycle),
               field("storeId", &WorkspaceExternalActionKey::store_id),
               field("locatorToken", &WorkspaceExternalActionKey::locator_token))

// One directory name: the lower-case hyphenated text of a non-nil UUID and
// nothing that could climb out of its store. Else
// "workspace_external_locator_invalid".
Result<std::string> validate_native_locator(std::string_view locator);

// Canonical workspace id, cycle of at least 1, a known store, and a locator
// that is the workspace id (interface storage) or a native locator.
// "workspace_external_action_invalid" or "workspace_external_locator_invalid".
Status validate_external_action_key(const WorkspaceExternalActionKey& key);

// Up to 64 pending actions of the account whose retirement waits for its
// clean-up, ordered by workspace, cycle, store and locator. An invalid row
// fails the whole listing with its code; a query failure
// "workspace_external_action_list_failed".
Result<std::vector<WorkspaceExternalActionKey>> list_pending_external_actions(db::Connection& conn,
                                                                              std::string_view account_user_id);

// Every pending action of one retirement cycle, ordered by store and locator;
// the same codes.
Result<std::vector<WorkspaceExternalActionKey>> list_retirement_pending_actions(db::Connection& conn,
                                                                                std::string_view account_user_id,
                                                                                std::string_view workspace_id,
                                                                                std::int64_t retirement_cycle);

// In its own transaction: the pending action becomes complete (an action
// already complete is fine) and the retirement is finished when nothing is
// pending any more; committed only while the scope holds.
// "workspace_external_action_stale" when the key is neither pending under a
// retirement awaiting clean-up nor complete;
// "workspace_external_action_complete_failed" for database failures.
Result<Outcome> mark_external_action_complete(const ScopeContext& ctx, db::Connection& conn,
                                              const WorkspaceExternalActionKey& key);

// In its own transaction: one more attempt and the code, on the pending action
// and on its retirement awaiting clean-up.
// "workspace_external_action_error_record_failed".
Result<Outcome> record_external_action_failure(const ScopeContext& ctx, db::Connection& conn,
                                               const WorkspaceExternalActionKey& key, std::string_view code);

// The command by which the interface reports its own storage cleared. Only
// the interface-storage action is accepted
// ("workspace_external_action_not_webview").
Result<ScopedOutcome<Unit>> workspace_access_complete_external_action(state::AppRuntimeState& runtime,
                                                                      db::DatabaseState& state,
                                                                      const state::NativeWorkspaceScopeToken& scope,
                                                                      const WorkspaceExternalActionKey& action_key);

}  // namespace tovemar::workspace_access
