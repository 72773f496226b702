// The default workspace row and the active workspace fallback.
#include "workspace_access/default_workspace.h"

#include <cstdint>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "db/connection.h"
#include "util/text.h"
#include "util/time.h"

namespace tovemar::workspace_access {

namespace {

// Puts the default workspace row into its normal form and gives the active workspace setting a
// value when it has none. ensure_default_workspace reads the clock once, then inserts the row if
// needed, normalizes it and checks the setting, stopping at the first failure. It opens no
// transaction itself, so earlier steps stay written when a later one fails, unless the caller
// holds one. Row failures become a database error code with context, while setting failures keep
// the database's message and name the key.
constexpr std::string_view kActiveWorkspaceKey = "active_workspace_id";

// The settings table's read and write, with its failure texts.
// TODO: use the database core's settings routines once they are in place.
Result<std::optional<std::string>> read_setting(db::Connection& conn, std::string_view key) {
  auto stmt = conn.prepare("SELECT value FROM settings WHERE key = ?1 LIMIT 1");
  if (!stmt) return fail(fmt::format("DB setting read failed for '{}': {}", key, stmt.error().message));
  if (auto r = stmt->bind(1, key); !r) {
    return fail(fmt::format("DB setting read failed for '{}': {}", key, r.error().message));
  }
  auto has_row = stmt->step();
  if (!has_row) return fail(fmt::format("DB setting read failed for '{}': {}", key, has_row.error().message));
  // A missing row is a success with an empty optional, so callers can tell it from a stored empty
  // string.
  if (!*has_row) return std::optional<std::string>();
  auto value = stmt->get_text(0);
  if (!value) return fail(fmt::format("DB setting read failed for '{}': {}", key, value.error().message));
  return std::optional<std::string>(std::move(*value));
}

Status write_setting(db::Connection& conn, std::string_view key, std::string_view value) {
  // The upsert needs a unique constraint on key; excluded.value is the value this insert offered.
  auto stmt = conn.prepare(
      "INSERT INTO settings(key, value) VALUES (?1, ?2) ON CONFLICT(key) DO UPDATE SET value = excluded.value");
  if (!stmt) return fail(fmt::format("DB setting write failed for '{}': {}", key, stmt.error().message));
  if (auto r = stmt->bind_all(key, value); !r) {
    return fail(fmt::format("DB setting write failed for '{}': {}", key, r.error().message));
  }
  if (auto r = stmt->run(); !r) return fail(fmt::format("DB setting write failed for '{}': {}", key, r.error().message));
  return {};
}

// Both statements share these binds: ?1 id, ?2 name, ?3 role, ?4 time. SQLite rejects a bind
// beyond a statement's highest parameter, so each statement must use ?4.
Status run_classified(db::Connection& conn, std::string_view sql, std::int64_t now, std::string_view context) {
  auto stmt = conn.prepare(sql);
  if (!stmt) return fail(db::db_error_code_with_context(stmt.error(), context));
  if (auto r = stmt->bind_all(kDefaultWorkspaceId, "Default", "LOCAL", now); !r) {
    return fail(db::db_error_code_with_context(r.error(), context));
  }
  if (auto r = stmt->run(); !r) return fail(db::db_error_code_with_context(r.error(), context));
  return {};
}

}  // namespace

Status ensure_default_workspace(db::Connection& conn) {
  const std::int64_t now = time::now_millis();
  // An existing row makes this insert do nothing, which is why the update below must follow to
  // correct its name, shortcut and role.
  TRY_VOID(run_classified(
      conn, "INSERT OR IGNORE INTO workspaces_local(id, name, shortcut, role, updated_at) VALUES (?1, ?2, NULL, ?3, ?4)",
      now, "DB default workspace ensure failed"));
  // A positive updated_at survives: 0 becomes now, but 1700000000000 stays, so repeated calls do
  // not make the row look newly changed.
  TRY_VOID(run_classified(conn,
                          "UPDATE workspaces_local SET name = ?2, shortcut = NULL, role = ?3, "
                          "updated_at = CASE WHEN updated_at <= 0 THEN ?4 ELSE updated_at END WHERE id = ?1",
                          now, "DB default workspace normalize failed"));
  const auto active = TRY(read_setting(conn, kActiveWorkspaceKey));
  // A blank value such as "  " counts as missing. Any other id is kept without checking that its
  // workspace exists.
  if (!active || text::is_blank(*active)) TRY_VOID(write_setting(conn, kActiveWorkspaceKey, kDefaultWorkspaceId));
  return {};
}

}  // namespace tovemar::workspace_access
