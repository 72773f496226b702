// The local workspace "default", which every database file holds, and the
// active workspace setting that falls back to it.
#pragma once

#include <string_view>

#include "db/sqlite.h"
#include "util/result.h"

namespace tovemar::db {

inline constexpr std::string_view kDefaultWorkspaceId = "default";

// Inserts the "default" row of workspaces_local when missing and puts its
// name, role and shortcut back (a positive updated_at is kept), then sets the
// setting active_workspace_id to "default" when it is missing or blank.
// Idempotent, and writes nothing when the row and the setting are already
// right, so a reader never waits for the write lock. Busy or locked:
// "database_busy_retryable".
Status ensure_default_workspace(Connection& conn);

}  // namespace tovemar::db
