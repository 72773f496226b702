// Observing the server's list of the account's workspaces: the observation is
// journalled, the catalogue brought up to date, every usable workspace that
// left the list moved to 'retiring' with a retirement journalled, and then
// each 'discovered' retirement purged in its own transaction.
#pragma once

#include "workspace_access/error_codes.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "state/runtime_state.h"
#include "db/database_state.h"
#include "json/traits.h"
#include "util/result.h"
#include "workspace_access/workspace_guard.h"

namespace tovemar::workspace_access {

inline constexpr std::string_view kSnapshotSignatureInvalid = kWorkspaceSnapshotSignatureInvalid;
inline constexpr std::string_view kSnapshotInvalid = kWorkspaceSnapshotInvalid;
inline constexpr std::string_view kSnapshotDuplicate = kWorkspaceSnapshotDuplicate;
inline constexpr std::string_view kObservationLockFailed = kWorkspaceObservationLockFailed;
inline constexpr std::string_view kObservationJournalFailed = kWorkspaceObservationJournalFailed;
inline constexpr std::string_view kObservationGenerationExhausted = kWorkspaceObservationGenerationExhausted;
inline constexpr std::string_view kRetirementCycleExhausted = kWorkspaceRetirementCycleExhausted;
inline constexpr std::string_view kCatalogGenerationExhausted = kWorkspaceTransitionGenerationExhausted;

struct CanonicalWorkspaceSnapshotItem {
  std::string id;
  std::string name;
  std::optional<std::string> shortcut;
  std::string role;
  friend bool operator==(const CanonicalWorkspaceSnapshotItem&, const CanonicalWorkspaceSnapshotItem&) = default;
};
TOVEMAR_RECORD(CanonicalWorkspaceSnapshotItem, field("id", &CanonicalWorkspaceSnapshotItem::id),
               field("name", &CanonicalWorkspaceSnapshotItem::name),
               field("shortcut", &CanonicalWorkspaceSnapshotItem::shortcut),
               field("role", &CanonicalWorkspaceSnapshotItem::role))

struct WorkspaceObservationResult {
  std::int64_t observed_generation = 0;
  std::int64_t journaled_count = 0;
  std::int64_t retired_count = 0;
  std::int64_t failed_count = 0;
};
TOVEMAR_RECORD(WorkspaceObservationResult,
               field("observedGeneration", &WorkspaceObservationResult::observed_generation),
               field("journaledCount", &WorkspaceObservationResult::journaled_count),
               field("retiredCount", &WorkspaceObservationResult::retired_count),
               field("failedCount", &WorkspaceObservationResult::failed_count))

// The items in input order with canonical ids: "workspace_snapshot_invalid"
// for an id that names no server workspace, "workspace_snapshot_duplicate"
// for an id seen before.
Result<std::vector<CanonicalWorkspaceSnapshotItem>> canonicalise_snapshot_items(
    std::vector<CanonicalWorkspaceSnapshotItem> items);

// The observation. A partial list retires every workspace it leaves out: the
// backend decides, and the interface hands over only complete answers. A
// workspace to retire whose catalogue generation is already the largest
// value fails the whole observation with
// "workspace_transition_generation_exhausted" (nothing written).
Result<ScopedOutcome<WorkspaceObservationResult>> observe_and_reconcile_workspace_snapshot(
    state::AppRuntimeState& runtime, db::DatabaseState& state, const state::NativeWorkspaceScopeToken& scope,
    const std::string& observed_signature, std::vector<CanonicalWorkspaceSnapshotItem> snapshot);

}  // namespace tovemar::workspace_access
