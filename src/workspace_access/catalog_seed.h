// Seeding the server workspace catalogue with workspace ids the device
// already knows: local workspaces enter (or are promoted to) 'accessible',
// ids found only in data or given by the interface enter as 'unknown'. Rows in
// any other state are never touched.
#pragma once

#include "workspace_access/error_codes.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "state/runtime_state.h"
#include "db/database_state.h"
#include "db/sqlite.h"
#include "json/traits.h"
#include "util/result.h"
#include "workspace_access/workspace_guard.h"

namespace tovemar::workspace_access {

inline constexpr std::string_view kCatalogSeedFailed = kWorkspaceCatalogSeedFailed;

struct WorkspaceCatalogSeedResult {
  std::uint64_t inserted_count = 0;
};
TOVEMAR_RECORD(WorkspaceCatalogSeedResult, field("insertedCount", &WorkspaceCatalogSeedResult::inserted_count))

// Inserts an 'unknown' row unless the pair exists; 1 or 0. (The accessible
// rows of local workspaces: catalog_rows.h.)
Result<std::int64_t> insert_unknown_catalog_row(db::Connection& conn, std::string_view account_user_id,
                                                std::string_view workspace_id, std::int64_t now);

// Inside the caller's transaction: the local workspaces and every direct
// discovery store (when local sources are on), then the given ids. The number
// of rows written; any failure "workspace_catalog_seed_failed".
Result<std::uint64_t> seed_workspace_catalog_rows(db::Connection& conn, std::string_view account_user_id,
                                                  const std::vector<std::string>& workspace_ids, bool local_sources);

// At the first open of a user's file: seeds from the local sources, inside
// the caller's transaction when one is open (the file's schema step), else in
// its own BEGIN IMMEDIATE transaction.
Result<std::uint64_t> seed_workspace_catalog_for_account(db::Connection& conn, std::string_view user_id);

// The command: seeds the given ids under the sync and lifecycle locks while the
// scope holds.
Result<ScopedOutcome<WorkspaceCatalogSeedResult>> workspace_access_seed_external_ids(
    state::AppRuntimeState& runtime, db::DatabaseState& state, const state::NativeWorkspaceScopeToken& scope,
    const std::vector<std::string>& workspace_ids);

}  // namespace tovemar::workspace_access
