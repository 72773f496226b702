// The active workspace of a database file, and the one-time move of rows
// written before workspaces existed into it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "db/sqlite.h"
#include "util/result.h"

namespace tovemar::db {

struct SyncSettingsRead {
  bool sync_enabled = false;
  // Trimmed; "default" when the setting is missing or blank, so never empty.
  std::string active_workspace_id;
};

// Ensures the default workspace row, then reads `sync_enabled` (default
// false) and `active_workspace_id`.
Result<SyncSettingsRead> read_sync_settings(Connection& conn);

// The active workspace id (never empty), after the legacy back-fill into it.
Result<std::string> active_workspace_id(Connection& conn);

// Moves rows whose workspace_id is '' in tasks, notes, templates, tags and
// outbox into the workspace, once per file (`legacy_backfill_done`). Absent
// or blank id: nothing happens. System templates stay workspace-less.
Status backfill_legacy_workspace_ids(Connection& conn, std::optional<std::string_view> workspace_id);

}  // namespace tovemar::db
