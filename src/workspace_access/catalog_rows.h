// Row-level writes of the server workspace catalogue shared by the local
// workspace replace and the catalogue seeding.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "db/sqlite.h"
#include "util/result.h"

namespace tovemar::workspace_access {

// Inserts (account, workspace) as 'accessible' with the given name, shortcut
// and role, first-seen and last-seen-accessible `now`, generation 0; an
// existing row is updated the same way only while it is 'unknown' (its
// first-seen time and generation stay). Rows in any other state are left
// alone. The number of rows changed (1 or 0); any failure:
// "workspace_catalog_seed_failed".
Result<std::int64_t> upsert_accessible_catalog_row(db::Connection& conn, std::string_view account_user_id,
                                                   std::string_view workspace_id, std::string_view name,
                                                   const std::optional<std::string>& shortcut, std::string_view role,
                                                   std::int64_t now);

// The catalogue row of one local workspace: the account is normalised
// ("workspace_access_scope_unavailable" when blank or "local"), a workspace
// id without a canonical server form is skipped, any other goes through
// upsert_accessible_catalog_row under its canonical id.
Result<std::int64_t> seed_catalog_row_for_local_workspace(db::Connection& conn, std::string_view account_user_id,
                                                          std::string_view workspace_id, std::string_view name,
                                                          const std::optional<std::string>& shortcut,
                                                          std::string_view role, std::int64_t now);

}  // namespace tovemar::workspace_access
