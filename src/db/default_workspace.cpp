// The default workspace row and the active workspace fallback.
#include "db/default_workspace.h"

#include <cstdint>
#include <optional>
#include <string>

#include "db/connection.h"
#include "db/settings.h"
#include "util/text.h"
#include "util/time.h"

namespace tovemar::db {

namespace {

constexpr std::string_view kActiveWorkspaceKey = "active_workspace_id";

Status run_classified(Connection& conn, std::string_view sql, std::int64_t now, std::string_view context) {
  auto stmt = conn.prepare(sql);
  if (!stmt) return fail(db_error_code_with_context(stmt.error(), context));
  if (auto r = stmt->bind_all(kDefaultWorkspaceId, "Default", "LOCAL", now); !r) {
    return fail(db_error_code_with_context(r.error(), context));
  }
  if (auto r = stmt->run(); !r) return fail(db_error_code_with_context(r.error(), context));
  return {};
}

// Whether the default row holds its fixed values and a positive updated_at.
// A failed read is classified like the writes it stands in for.
Result<bool> default_row_is_normal(Connection& conn) {
  constexpr std::string_view kContext = "DB default workspace ensure failed";
  auto stmt = conn.prepare(
      R"(SELECT 1 FROM workspaces_local
         WHERE id = ?1 AND name = ?2 AND shortcut IS NULL AND role = ?3 AND updated_at > 0)");
  if (!stmt) return fail(db_error_code_with_context(stmt.error(), kContext));
  if (auto r = stmt->bind_all(kDefaultWorkspaceId, "Default", "LOCAL"); !r) {
    return fail(db_error_code_with_context(r.error(), kContext));
  }
  const auto row = stmt->step();
  if (!row) return fail(db_error_code_with_context(row.error(), kContext));
  return *row;
}

}  // namespace

// Reads first and writes only what is missing or differs: this runs before
// nearly every read command, and a write would take the database's write
// lock and wait behind (or fail busy against) a sync run that holds it.
Status ensure_default_workspace(Connection& conn) {
  if (!TRY(default_row_is_normal(conn))) {
    const std::int64_t now = time::now_millis();
    TRY_VOID(run_classified(
        conn,
        "INSERT OR IGNORE INTO workspaces_local(id, name, shortcut, role, updated_at) VALUES (?1, ?2, NULL, ?3, ?4)",
        now, "DB default workspace ensure failed"));
    TRY_VOID(run_classified(conn,
                            "UPDATE workspaces_local SET name = ?2, shortcut = NULL, role = ?3, "
                            "updated_at = CASE WHEN updated_at <= 0 THEN ?4 ELSE updated_at END WHERE id = ?1",
                            now, "DB default workspace normalize failed"));
  }
  const auto active = TRY(settings_get(conn, kActiveWorkspaceKey));
  if (!active || text::is_blank(*active)) TRY_VOID(settings_set(conn, kActiveWorkspaceKey, kDefaultWorkspaceId));
  return {};
}

}  // namespace tovemar::db
