// The device's list of workspaces (table workspaces_local): the record the
// interface reads and writes, the list, the two whole-list replaces and the
// chat-cache purge of workspaces that leave the list. The list is no access
// decision: access to a server workspace is the catalogue's (guards.h).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "state/runtime_state.h"
#include "db/database_state.h"
#include "db/sqlite.h"
#include "json/ok_result.h"
#include "json/traits.h"
#include "state/scope_tokens.h"
#include "util/result.h"
#include "workspace_access/store_manifest.h"

namespace tovemar::workspace_access {

struct WorkspaceLocalRecord {
  std::string id;
  std::string name;
  std::optional<std::string> shortcut;
  std::string role;
  std::int64_t updated_at = 0;
  friend bool operator==(const WorkspaceLocalRecord&, const WorkspaceLocalRecord&) = default;
};
TOVEMAR_RECORD(WorkspaceLocalRecord, field("id", &WorkspaceLocalRecord::id),
               field("name", &WorkspaceLocalRecord::name), field("shortcut", &WorkspaceLocalRecord::shortcut),
               field("role", &WorkspaceLocalRecord::role), field("updatedAt", &WorkspaceLocalRecord::updated_at))

// How the commands reach the active database with its once-per-file
// preparation; the entries pass the database layer's opener.
using ActiveDatabaseOpener = Result<db::Connection> (*)(db::DatabaseState&);

// The user id of the stored sign-in (none without one), read under the token
// store lock; its load errors are the caller's result. The entries pass the
// session layer's routine.
using StoredSessionUser = Result<std::optional<std::string>> (*)(db::DatabaseState&);

// Ensures the default row, then every row: "default" first, the others by
// name without regard to ASCII case.
Result<std::vector<WorkspaceLocalRecord>> workspaces_local_list(db::DatabaseState& state,
                                                                ActiveDatabaseOpener open_active);

// The signed-out replace: refused with "workspace_access_denied" while an
// account is bound (a signed-in list goes through the scope-checked
// replace). Holds the lifecycle lock throughout.
Result<OkResult> workspaces_local_replace(db::DatabaseState& state, const std::vector<WorkspaceLocalRecord>& workspaces,
                                          ActiveDatabaseOpener open_active);

// The signed-in replace: true when the list was committed; false, with
// nothing changed, when `user_id` is blank or the scope, the auth session,
// the bound account or the stored session's user no longer match (checked
// before, after BEGIN and at COMMIT). Workspaces with a server id are entered
// into the account's catalogue as 'accessible'.
Result<bool> workspaces_local_replace_for_user(state::AppRuntimeState& runtime, db::DatabaseState& state,
                                               const state::NativeWorkspaceScopeToken& scope, std::string_view user_id,
                                               const std::vector<WorkspaceLocalRecord>& workspaces,
                                               StoredSessionUser stored_session_user);

// Inside the caller's transaction: every row but "default" is deleted (the
// chat caches of ids that leave the list are purged first), the records are
// inserted as given (ids untrimmed; blank ids and exactly "default"
// skipped), each seeded into the account's catalogue when an account is
// given, and the default row is rewritten with updated_at = now.
Status replace_local_workspaces(db::Connection& conn, const std::optional<std::string>& account_user_id,
                                const std::vector<WorkspaceLocalRecord>& workspaces,
                                Manifest manifest = kStoreManifest);

// Deletes the workspace's rows (trimmed id; blank: nothing) from both chat
// caches, once the manifest confirms they are exactly its chat-cache stores
// ("workspace_manifest_chat_cache_handlers_mismatch"). `context` names the
// caller in the failure texts.
Status purge_workspace_chat_cache(db::Connection& conn, std::string_view workspace_id, std::string_view context,
                                  Manifest manifest = kStoreManifest);

}  // namespace tovemar::workspace_access
