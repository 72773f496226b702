// The recovery scope gate and the action scope.
#include "sync_recovery/scope.h"

#include "db/active_database.h"
#include "db/connection.h"
#include "db/database_files.h"
#include "db/settings.h"
#include "session/draft_retirement.h"
#include "session/token_commands.h"
#include "session/token_store.h"
#include "sync_recovery/codes.h"
#include "util/files.h"
#include "util/text.h"
#include "workspace_access/guards.h"

namespace tovemar::sync_recovery {

namespace {

// Ties a recovery command to one user, one database and one workspace, and tells later whether
// that tie still holds. Both resolvers refuse a blank or default workspace, load the session
// record, compare the path derived from its user with the active database, and check the workspace
// setting inside that database. A SyncRecoveryScope can be rechecked afterwards, while a
// ResolvedActionScope keeps its two guards so that they stay held while the caller works. A
// mismatch in these bindings gives the same stale code, whichever check found it.
Status stale() { return fail(std::string(code::kScopeStale)); }

// Missing and whitespace-only values both become nullopt: " u1 " gives "u1" and "   " gives
// nullopt. Resolution and verification both go through here, so they compare user ids in the same
// trimmed form.
std::optional<std::string> trimmed_present(const std::optional<std::string>& v) {
  if (!v) return std::nullopt;
  std::string t = text::trimmed(*v);
  if (t.empty()) return std::nullopt;
  return t;
}

// The record's user and workspace binding against the workspace asked for.
Result<std::string> bound_user(const std::optional<session::TokenStoreRecord>& record, std::string_view workspace_id) {
  if (!record) return fail(std::string(code::kScopeStale));
  auto user = trimmed_present(record->user_id);
  if (!user) return fail(std::string(code::kScopeStale));
  // A record without an active workspace passes; only a present one that differs is refused. The
  // setting inside the database is therefore the stricter check, and both resolvers still make it.
  if (const auto active = trimmed_present(record->active_workspace_id); active && *active != workspace_id) {
    return fail(std::string(code::kScopeStale));
  }
  return std::move(*user);
}

Status require_active_workspace_setting(db::Connection& conn, std::string_view workspace_id) {
  const auto value = TRY(db::settings_get(conn, "active_workspace_id"));
  // A missing setting counts as stale, and the stored value is compared without trimming.
  if (!value || *value != workspace_id) return stale();
  return {};
}

}  // namespace

Status require_explicit_workspace(std::string_view workspace_id) {
  if (text::is_blank(workspace_id) || workspace_id == "default") {
    return fail(std::string(code::kExplicitWorkspaceRequired));
  }
  return {};
}

Result<std::filesystem::path> user_database_path(const std::filesystem::path& app_data_dir, std::string_view user_id) {
  return app_data_dir / TRY(db::user_database_file_name(user_id));
}

Result<SyncRecoveryScope> resolve_sync_recovery_scope(db::DatabaseState& state, std::string_view workspace_id) {
  TRY_VOID(require_explicit_workspace(workspace_id));
  const auto record = TRY(session::auth_load_tokens(state));
  std::string user_id = TRY(bound_user(record, workspace_id));
  auto opened = TRY(db::open_active_database_for_sync(*state.active_path, *state.maintenance));
  // Keeps one user's session from being paired with another user's open database: the file derived
  // from the record's user must be the file that was opened.
  if (!files::same_path(TRY(user_database_path(state.app_data_dir, user_id)), opened.path)) {
    return fail(std::string(code::kScopeStale));
  }
  TRY_VOID(require_active_workspace_setting(opened.connection, workspace_id));
  // The record's updated_at travels with the scope so that verification notices a rewritten record
  // even when user and workspace are unchanged.
  return SyncRecoveryScope{std::move(opened.path), std::string(workspace_id), std::move(user_id), record->updated_at,
                           std::move(opened.connection)};
}

Status verify_sync_recovery_scope_current(db::DatabaseState& state, const SyncRecoveryScope& scope) {
  if (!files::same_path(TRY(db::active_database_path(state)), scope.database_path)) return stale();
  const auto record = TRY(session::auth_load_tokens(state));
  if (!record) return stale();
  // A user id that has since gone missing or blank becomes nullopt, which never equals the held
  // id, so that case is stale too.
  if (trimmed_present(record->user_id) != std::optional(scope.user_id)) return stale();
  if (record->updated_at != scope.token_updated_at) return stale();
  if (const auto active = trimmed_present(record->active_workspace_id); active && *active != scope.workspace_id) {
    return stale();
  }
  auto conn = TRY(db::open_database_connection(scope.database_path));
  return require_active_workspace_setting(conn, scope.workspace_id);
}

// Membership takes part as a whole, so a workspace row with the same role but a newer updated_at
// makes two scopes differ. Paths go through same_path and not plain equality.
bool recovery_locator_eq(const RecoveryActionScope& a, const RecoveryActionScope& b) {
  return a.session_created_at == b.session_created_at && a.session_updated_at == b.session_updated_at &&
         files::same_path(a.database_path, b.database_path) && a.workspace_id == b.workspace_id &&
         a.user_id == b.user_id && a.membership == b.membership;
}

Result<Membership> read_workspace_membership(db::Connection& conn, std::string_view workspace_id) {
  // The inner function lets TRY leave early with a database error, which the outer one then
  // replaces by a single code.
  auto read = [&]() -> db::DbResult<Membership> {
    auto stmt = TRY(conn.prepare("SELECT role, updated_at FROM workspaces_local WHERE id = ?1 LIMIT 1"));
    TRY_VOID(stmt.bind_all(workspace_id));
    if (!TRY(stmt.step())) return Membership();
    return Membership(std::pair{TRY(stmt.get_text(0)), TRY(stmt.get_i64(1))});
  };
  auto membership = read();
  if (!membership) return fail(std::string(code::kActionListFailed));
  return std::move(*membership);
}

Result<ResolvedActionScope> resolve_action_scope(db::DatabaseState& state, std::string_view workspace_id) {
  TRY_VOID(require_explicit_workspace(workspace_id));
  ResolvedActionScope out;
  // Lifecycle, then token store; the active path is only copied, after them.
  auto life = state.lifecycle->lock();
  if (!life) return fail(std::string(code::kScopeStale));
  // Moving each guard into the result at once keeps it held through the later steps. An early
  // return destroys the result and releases whatever was taken so far.
  out.lifecycle.emplace(std::move(*life));
  auto tokens = state.token_store->lock();
  if (!tokens) return fail(std::string(code::kScopeStale));
  out.token_store.emplace(std::move(*tokens));
  std::filesystem::path active;
  {
    // This guard ends with the block, so the active path is no longer locked while the token store
    // is loaded and the connection opened.
    auto path = state.active_path->lock();
    if (!path) return fail(std::string(code::kScopeStale));
    active = **path;
  }
  const auto record =
      TRY(session::load_token_store(state.app_data_dir, **out.token_store, session::draft_retirement_journal()));
  std::string user_id = TRY(bound_user(record, workspace_id));
  if (!files::same_path(TRY(user_database_path(state.app_data_dir, user_id)), active)) {
    return fail(std::string(code::kScopeStale));
  }
  out.connection = TRY(db::open_database_connection(active));
  TRY_VOID(require_active_workspace_setting(out.connection, workspace_id));
  TRY(workspace_access::require_workspace_access(out.connection, **out.lifecycle, workspace_id));
  // An empty membership is not refused by this step. It is kept in the scope, where it compares
  // unequal to one resolved after the row exists.
  out.scope.membership = TRY(read_workspace_membership(out.connection, workspace_id));
  out.scope.database_path = std::move(active);
  out.scope.workspace_id = std::string(workspace_id);
  out.scope.user_id = std::move(user_id);
  out.scope.session_created_at = record->created_at;
  out.scope.session_updated_at = record->updated_at;
  return out;
}

}  // namespace tovemar::sync_recovery
