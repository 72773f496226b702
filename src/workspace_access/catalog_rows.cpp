// Catalogue rows written for local workspaces.
#include "workspace_access/catalog_rows.h"

#include "workspace_access/error_codes.h"
#include "workspace_access/guards.h"

namespace tovemar::workspace_access {

// Writes 'accessible' rows into workspace_server_catalog through one guarded upsert. The path for
// a local workspace first normalises the account and workspace id, then hands both to that upsert
// and passes its change count back as it is. Neither function opens a transaction, so the caller's
// own decides whether the write lasts.
Result<std::int64_t> upsert_accessible_catalog_row(db::Connection& conn, std::string_view account_user_id,
                                                   std::string_view workspace_id, std::string_view name,
                                                   const std::optional<std::string>& shortcut, std::string_view role,
                                                   std::int64_t now) {
  // ?6 fills both time columns on insert, but the update takes only the last-seen time from
  // excluded: a row first seen at 100 and upserted at 900 keeps 100 and gets 900.
  auto stmt = conn.prepare(R"(
    INSERT INTO workspace_server_catalog(account_user_id, workspace_id, last_name, last_shortcut, last_role,
                                         access_state, first_seen_at, last_seen_accessible_at, transition_generation)
    VALUES (?1, ?2, ?3, ?4, ?5, 'accessible', ?6, ?6, 0)
    ON CONFLICT(account_user_id, workspace_id) DO UPDATE SET
      last_name = excluded.last_name, last_shortcut = excluded.last_shortcut, last_role = excluded.last_role,
      access_state = 'accessible', last_seen_accessible_at = excluded.last_seen_accessible_at
    WHERE workspace_server_catalog.access_state = 'unknown')");
  if (!stmt || !stmt->bind_all(account_user_id, workspace_id, name, shortcut, role, now) || !stmt->run()) {
    return fail_code(kWorkspaceCatalogSeedFailed);
  }
  // Read before another statement runs on conn; it is 0 when the WHERE of the DO UPDATE turned the
  // conflict down.
  return conn.changes();
}

Result<std::int64_t> seed_catalog_row_for_local_workspace(db::Connection& conn, std::string_view account_user_id,
                                                          std::string_view workspace_id, std::string_view name,
                                                          const std::optional<std::string>& shortcut,
                                                          std::string_view role, std::int64_t now) {
  const std::string account = TRY(normalize_scope_user_id(account_user_id));
  const auto canonical = canonical_server_workspace_id(workspace_id);
  // The same 0 as for a row left alone, so callers cannot tell the two apart.
  if (!canonical) return 0;
  return upsert_accessible_catalog_row(conn, account, *canonical, name, shortcut, role, now);
}

}  // namespace tovemar::workspace_access
