// Which database file is active: the device-local file or one file per
// signed-in user. The switches run under the lifecycle lock, so they never
// happen in the middle of workspace-scoped work.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "state/runtime_state.h"
#include "db/database_state.h"
#include "json/ok_result.h"
#include "json/traits.h"
#include "platform/app.h"
#include "util/result.h"

namespace tovemar::db_setup {

inline constexpr std::string_view kDatabaseRecoveryEvent = "tovemar://database-recovery";
inline constexpr std::string_view kMailScopeChanged = "mail_scope_changed";
inline constexpr std::string_view kDeletedAccountCleanupPending = "deleted_account_cleanup_pending";
inline constexpr std::string_view kPendingAccountPurgesDir = "pending-account-purges";

struct RecoveryCheckResult {
  std::optional<std::string> backup_path;
};
TOVEMAR_RECORD(RecoveryCheckResult, field("backupPath", &RecoveryCheckResult::backup_path))
TOVEMAR_RECORD_DECLARE(RecoveryCheckResult)

// Makes `path` active and `account` the bound account when either differs
// (paths compared by components); then the selection epoch grows by one and
// the prepared path is forgotten. True when something changed. The caller
// holds the lifecycle lock and passes its state. Failures change nothing.
Result<bool> select_active_database(db::DatabaseState& state, db::DatabaseFileLifecycle& lifecycle,
                                    const std::optional<std::string>& account, const std::filesystem::path& path);

struct CheckedUserDatabase {
  std::filesystem::path database_path;
  std::optional<std::filesystem::path> quarantine_path;
};

// The user's file, emptied first when the account was deleted on this
// device, brought to the current schema and prepared for the account. The
// caller holds the lifecycle lock.
Result<CheckedUserDatabase> open_user_database_checked(const std::filesystem::path& app_data_dir,
                                                       std::string_view user_id, db::DatabaseFileLifecycle& lifecycle);

// Tells every window that a damaged file was moved aside; a failed emission
// is only printed.
void emit_database_recovery_event(platform::App& app, const std::filesystem::path& quarantine_path);

// Commands. A switch that makes another file the active one works off the
// transcription directories that file's replacement journal still names.
Result<OkResult> db_use_user(const platform::AppHandle& app, state::AppRuntimeState& runtime, db::DatabaseState& state,
                             std::string_view user_id);
Result<OkResult> db_use_local(const platform::AppHandle& app, db::DatabaseState& state);
// The start-up quarantine path, handed out once per process.
Result<RecoveryCheckResult> db_check_recovery(db::DatabaseState& state);

}  // namespace tovemar::db_setup
