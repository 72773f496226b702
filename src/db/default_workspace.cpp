// The default workspace row and the active workspace fallback.
#include "db/default_workspace.h"

#include <cstdint>
#include <optional>
#include <string>

#include "db/connection.h"
#include "db/settings.h"
#include "db/statements.h"
#include "util/text.h"
#include "util/time.h"

namespace tovemar::db {

namespace {

constexpr std::string_view kActiveWorkspaceKey = "active_workspace_id";

// Whether the default row holds its fixed values and a positive updated_at.
// A failed read is classified like the writes it stands in for.
Result<bool> default_row_is_normal(Connection& conn) {
  const auto row = TRY(query_optional(conn,
                                      R"(SELECT 1 FROM workspaces_local
         WHERE id = ?1 AND name = ?2 AND shortcut IS NULL AND role = ?3 AND updated_at > 0)",
                                      busy_or{"DB default workspace ensure failed"}, first_i64, kDefaultWorkspaceId,
                                      "Default", "LOCAL"));
  return row.has_value();
}

}  // namespace

// Reads first and writes only what is missing or differs: this runs before
// nearly every read command, and a write would take the database's write
// lock and wait behind (or fail busy against) a sync run that holds it.
Status ensure_default_workspace(Connection& conn) {
  if (!TRY(default_row_is_normal(conn))) {
    const std::int64_t now = time::now_millis();
    TRY_VOID(execute(
        conn,
        "INSERT OR IGNORE INTO workspaces_local(id, name, shortcut, role, updated_at) VALUES (?1, ?2, NULL, ?3, ?4)",
        busy_or{"DB default workspace ensure failed"}, kDefaultWorkspaceId, "Default", "LOCAL", now));
    TRY_VOID(execute(conn,
                     "UPDATE workspaces_local SET name = ?2, shortcut = NULL, role = ?3, "
                     "updated_at = CASE WHEN updated_at <= 0 THEN ?4 ELSE updated_at END WHERE id = ?1",
                     busy_or{"DB default workspace normalize failed"}, kDefaultWorkspaceId, "Default", "LOCAL", now));
  }
  const auto active = TRY(settings_get(conn, kActiveWorkspaceKey));
  if (!active || text::is_blank(*active)) TRY_VOID(settings_set(conn, kActiveWorkspaceKey, kDefaultWorkspaceId));
  return {};
}

}  // namespace tovemar::db
