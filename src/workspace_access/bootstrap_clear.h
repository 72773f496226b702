// Clearing a workspace's rows before a bootstrap refills them.
#pragma once

#include <string_view>

#include "db/sqlite.h"
#include "util/result.h"
#include "workspace_access/store_manifest.h"

namespace tovemar::workspace_access {

// Inside the caller's transaction, deletes the workspace's rows from the 25
// stores a bootstrap refills (links first, focus ranks of the given user
// only); each store is checked against the manifest before its statement.
// Codes "workspace_manifest_bootstrap_policy_invalid" and
// "workspace_manifest_bootstrap_handler_invalid"; a failed statement "DB
// bootstrap <table> clear failed: " and the database's text. Stores cleared
// before a failure stay cleared in the transaction the caller then abandons.
Status clear_workspace_tables_for_bootstrap(db::Connection& conn, std::string_view workspace_id,
                                            std::string_view user_id, Manifest manifest = kStoreManifest);

}  // namespace tovemar::workspace_access
