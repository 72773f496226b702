// The per-workspace sync state (cursor, run times, bootstrap progress) and
// the two settings that decide whether and where sync happens, with their
// commands and the readers the cycle uses.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "state/runtime_state.h"
#include "db/database_state.h"
#include "db/sqlite.h"
#include "json/traits.h"
#include "state/scope_tokens.h"
#include "util/result.h"

namespace tovemar::sync {

// One sync_state row as the interface sees it; the budget columns are not
// part of it. `bootstrapStatus` is one of "none", "in_progress",
// "completed", "failed" (any other stored word reads as "none").
struct SyncStateRecord {
  std::string workspace_id;
  std::optional<std::string> cursor;
  std::optional<std::int64_t> last_sync_at;
  std::optional<std::string> last_success_at;
  std::optional<std::string> last_error;
  std::optional<std::string> last_error_at;
  std::string bootstrap_status = "none";
  std::optional<std::string> bootstrap_cursor;
  std::optional<std::string> bootstrap_started_at;
  std::optional<std::string> bootstrap_completed_at;
  std::optional<std::string> bootstrap_error_code;
  friend bool operator==(const SyncStateRecord&, const SyncStateRecord&) = default;
};
TOVEMAR_RECORD(SyncStateRecord, field("workspaceId", &SyncStateRecord::workspace_id),
               field("cursor", &SyncStateRecord::cursor), field("lastSyncAt", &SyncStateRecord::last_sync_at),
               field("lastSuccessAt", &SyncStateRecord::last_success_at),
               field("lastError", &SyncStateRecord::last_error),
               field("lastErrorAt", &SyncStateRecord::last_error_at),
               field("bootstrapStatus", &SyncStateRecord::bootstrap_status),
               field("bootstrapCursor", &SyncStateRecord::bootstrap_cursor),
               field("bootstrapStartedAt", &SyncStateRecord::bootstrap_started_at),
               field("bootstrapCompletedAt", &SyncStateRecord::bootstrap_completed_at),
               field("bootstrapErrorCode", &SyncStateRecord::bootstrap_error_code))
TOVEMAR_RECORD_DECLARE(SyncStateRecord)

// The argument `input` of sync_state_upsert; every optional member is a
// required position of the array form.
struct SyncStateUpsertInput {
  std::string workspace_id;
  std::optional<std::string> cursor;
  std::optional<std::int64_t> last_sync_at;
  std::optional<std::string> last_success_at;
  std::optional<std::string> last_error;
  std::optional<std::string> last_error_at;
};
TOVEMAR_RECORD(SyncStateUpsertInput, field("workspaceId", &SyncStateUpsertInput::workspace_id),
               field("cursor", &SyncStateUpsertInput::cursor),
               field("lastSyncAt", &SyncStateUpsertInput::last_sync_at),
               field("lastSuccessAt", &SyncStateUpsertInput::last_success_at),
               field("lastError", &SyncStateUpsertInput::last_error),
               field("lastErrorAt", &SyncStateUpsertInput::last_error_at))
TOVEMAR_RECORD_DECLARE(SyncStateUpsertInput)

// The argument `patch` of sync_settings_set: an absent or null member keeps
// the stored setting.
struct SyncSettingsPatch {
  std::optional<bool> sync_enabled;
  std::optional<std::string> active_workspace_id;
};
TOVEMAR_RECORD(SyncSettingsPatch, field("syncEnabled", &SyncSettingsPatch::sync_enabled),
               field("activeWorkspaceId", &SyncSettingsPatch::active_workspace_id))
TOVEMAR_RECORD_DECLARE(SyncSettingsPatch)

struct SyncSettingsWorkspaceGuard {
  state::NativeWorkspaceScopeToken scope;
  std::string workspace_id;
};
TOVEMAR_RECORD(SyncSettingsWorkspaceGuard, field("scope", &SyncSettingsWorkspaceGuard::scope),
               field("workspaceId", &SyncSettingsWorkspaceGuard::workspace_id))
TOVEMAR_RECORD_DECLARE(SyncSettingsWorkspaceGuard)

struct SyncSettingsRecord {
  bool sync_enabled = false;
  std::optional<std::string> active_workspace_id;
  friend bool operator==(const SyncSettingsRecord&, const SyncSettingsRecord&) = default;
};
TOVEMAR_RECORD(SyncSettingsRecord, field("syncEnabled", &SyncSettingsRecord::sync_enabled),
               field("activeWorkspaceId", &SyncSettingsRecord::active_workspace_id))
TOVEMAR_RECORD_DECLARE(SyncSettingsRecord)

inline constexpr std::string_view kSyncLockPoisoned = "Sync lock poisoned";
inline constexpr std::string_view kSwitchStale = "workspace_switch_stale";
inline constexpr std::string_view kSyncStateReadFailed = "DB sync state read failed: ";
// The cursor of a workspace that has never pulled.
inline constexpr std::string_view kInitialSyncCursor = "0";

// Trimmed, ASCII lower-cased; "in_progress", "completed" and "failed" stay,
// anything else is "none".
std::string parse_bootstrap_status(std::string_view text);

// None when the workspace has no row; "DB sync state read failed: <message>".
Result<std::optional<SyncStateRecord>> read_sync_state(db::Connection& conn, std::string_view workspace_id);

// The stored cursor (untrimmed); none when there is no row.
db::DbResult<std::optional<std::string>> read_sync_cursor(db::Connection& conn, std::string_view workspace_id);

// Trimmed, optional sign, signed 64-bit decimal; invalid or below 1 gives 0.
std::int64_t parse_cursor_number(std::string_view text);

Result<std::optional<SyncStateRecord>> sync_state_get(state::AppRuntimeState& runtime, db::DatabaseState& state,
                                                      const std::string& workspace_id);
Result<SyncStateRecord> sync_state_upsert(state::AppRuntimeState& runtime, db::DatabaseState& state,
                                          const SyncStateUpsertInput& input);
Result<SyncSettingsRecord> sync_settings_get(db::DatabaseState& state);
Result<SyncSettingsRecord> sync_settings_set(state::AppRuntimeState& runtime, db::DatabaseState& state,
                                             const SyncSettingsPatch& patch,
                                             const std::optional<SyncSettingsWorkspaceGuard>& expected_workspace);

}  // namespace tovemar::sync
