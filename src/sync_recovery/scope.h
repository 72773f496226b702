// The bindings a recovery command holds while it runs. The read and export
// commands resolve a SyncRecoveryScope (the signed-in user's own database,
// the explicit workspace that is active for that user) and check it again
// after reading; the list and review actions resolve a RecoveryActionScope,
// which also records the workspace membership row and the session's two
// timestamps, and keep the database-state locks while they work.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "db/database_state.h"
#include "db/sqlite.h"
#include "state/recovery_locators.h"
#include "util/poison.h"
#include "util/result.h"

namespace tovemar::sync_recovery {

// Blank or exactly "default": "sync_recovery_explicit_workspace_required".
Status require_explicit_workspace(std::string_view workspace_id);

// The application data directory joined with the user's file name.
Result<std::filesystem::path> user_database_path(const std::filesystem::path& app_data_dir, std::string_view user_id);

struct SyncRecoveryScope {
  std::filesystem::path database_path;
  std::string workspace_id;
  std::string user_id;
  std::int64_t token_updated_at = 0;
  db::Connection connection;
};

// Resolution, run under the lifecycle lock the caller holds.
Result<SyncRecoveryScope> resolve_sync_recovery_scope(db::DatabaseState& state, std::string_view workspace_id);
// The scope still holds: same active database, user, token updatedAt and
// workspace binding. Opens and closes a connection of its own.
Status verify_sync_recovery_scope_current(db::DatabaseState& state, const SyncRecoveryScope& scope);

// Kept with the registry's entries in the runtime state.
using Membership = state::RecoveryMembership;
using RecoveryActionScope = state::RecoveryActionScope;

bool recovery_locator_eq(const RecoveryActionScope& a, const RecoveryActionScope& b);

// The scope, its connection and the two database-state locks it holds
// (lifecycle, token store), released when this is dropped.
struct ResolvedActionScope {
  std::optional<PoisonGuard<db::DatabaseFileLifecycle>> lifecycle;
  std::optional<PoisonGuard<std::optional<db::TokenSessionIdentity>>> token_store;
  RecoveryActionScope scope;
  db::Connection connection;
};

Result<ResolvedActionScope> resolve_action_scope(db::DatabaseState& state, std::string_view workspace_id);

// The workspace's row in workspaces_local, none without one;
// "sync_recovery_action_list_failed" on any failure.
Result<Membership> read_workspace_membership(db::Connection& conn, std::string_view workspace_id);

}  // namespace tovemar::sync_recovery
