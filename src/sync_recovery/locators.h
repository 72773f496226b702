// Action locators: the single-use tokens the actionable list hands out for
// its items, kept in the process's registry with what the user saw (the
// action scope, the item's row digest, its active attempts and the actions
// it allowed), and checked again inside an action's write transaction.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "state/runtime_state.h"
#include "db/sqlite.h"
#include "sync_recovery/read.h"
#include "sync_recovery/scope.h"
#include "util/result.h"

namespace tovemar::sync_recovery {

enum class RecoveryActionKind { CreateTask, CreateNote, Discard };

// Kept with the registry in the runtime state.
using RowDigest = state::RecoveryRowDigest;
using ActionLocatorEntry = state::ActionLocatorEntry;

// One listed item: its safe fields, capabilities and locator data.
struct ActionableRow {
  SyncRecoverySafeItem item;
  std::string recovery_id;
  RowDigest row_digest{};
  std::int64_t active_attempt_count = 0;
  bool can_create_task = false;
  bool can_create_note = false;
  bool can_discard = false;
};

// The workspace's open, retained items without a resolution mutation,
// oldest first, at most max(limit, 1) capped at 500.
Result<std::vector<ActionableRow>> list_actionable_rows(db::Connection& conn, std::string_view workspace_id,
                                                        std::int64_t limit);

// The caller holds the registry. One token per row, in row order; earlier
// locators of the same database, workspace and user are dropped first.
std::vector<std::string> issue_action_locators(state::SyncRecoveryRegistry& registry, const RecoveryActionScope& scope,
                                               const std::vector<ActionableRow>& rows);
Result<ActionLocatorEntry> lookup_action_locator(const state::SyncRecoveryRegistry& registry, const std::string& token,
                                                 const RecoveryActionScope& scope, RecoveryActionKind kind);
void remove_action_locator(state::SyncRecoveryRegistry& registry, const std::string& token);

// Inside the action's transaction: the scope, the active workspace setting,
// the membership and the item row are still as listed.
Status resolve_action_locator(db::Connection& conn, const RecoveryActionScope& scope,
                              const ActionLocatorEntry& locator, RecoveryActionKind kind);

// The item's recovery id, row digest and active attempts; none without a row.
struct LocatorRow {
  std::string recovery_id;
  RowDigest row_digest{};
  std::int64_t active_attempt_count = 0;
};
Result<std::optional<LocatorRow>> load_locator_row(db::Connection& conn, std::string_view workspace_id,
                                                   std::string_view recovery_id);

}  // namespace tovemar::sync_recovery
