// The bootstrap marker of a workspace's sync_state row while a bootstrap
// runs: the begin step records "in_progress" and hands back a guard that
// remembers what the columns held; a 401 hands the prior values back; a guard
// released armed records the failure (or, for a rejoin, removes the row).
// Restore and abandon take the database-file lifecycle lock themselves and
// write only into the file generation the run began on.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "db/database_state.h"
#include "db/sqlite.h"
#include "util/result.h"

namespace tovemar::sync_apply {

inline constexpr std::string_view kBootstrapFailedCode = "bootstrap_failed";
inline constexpr std::string_view kLocalChangesBlockedCode = "local_changes_blocked";
inline constexpr std::string_view kStaleContextCode = "stale_context";

// The five bootstrap columns as read, NULL as none.
struct BootstrapPriorState {
  std::optional<std::string> status;
  std::optional<std::string> cursor;
  std::optional<std::string> started_at;
  std::optional<std::string> completed_at;
  std::optional<std::string> error_code;
};

class BootstrapStateGuard {
 public:
  BootstrapStateGuard(std::filesystem::path database_path, std::string workspace_id, std::string started_at,
                      std::optional<BootstrapPriorState> prior, std::shared_ptr<db::DatabaseState::Lifecycle> lifecycle,
                      std::uint64_t file_generation, bool delete_on_abandon);
  BootstrapStateGuard(BootstrapStateGuard&& other) noexcept;
  BootstrapStateGuard& operator=(BootstrapStateGuard&&) = delete;
  BootstrapStateGuard(const BootstrapStateGuard&) = delete;
  BootstrapStateGuard& operator=(const BootstrapStateGuard&) = delete;
  // Runs abandon_bootstrap_state while armed. The caller must not hold the
  // lifecycle lock.
  ~BootstrapStateGuard();

  std::filesystem::path database_path;
  std::string workspace_id;
  std::string started_at;
  std::optional<BootstrapPriorState> prior;
  std::shared_ptr<db::DatabaseState::Lifecycle> lifecycle;
  std::uint64_t file_generation = 0;
  bool armed = true;
  bool delete_on_abandon = false;
  std::string error_code{kBootstrapFailedCode};
};

// Under the caller's lifecycle lock (`locked` is the state behind it).
// "DB bootstrap prior-state read failed: ...",
// "DB bootstrap in-progress state save failed: ...".
Result<BootstrapStateGuard> read_bootstrap_prior_state(db::Connection& conn, const std::filesystem::path& database_path,
                                                       std::string_view workspace_id,
                                                       const db::DatabaseFileLifecycle& locked,
                                                       std::shared_ptr<db::DatabaseState::Lifecycle> lifecycle,
                                                       bool delete_on_abandon);

// The refresh handoff: the prior values back (or the row removed when there
// was none), then disarmed. Takes the lifecycle lock itself.
Status restore_bootstrap_prior_state(BootstrapStateGuard& guard, db::Connection& conn);

// Records the failure of an armed guard; reports nothing.
void abandon_bootstrap_state(BootstrapStateGuard& guard);

}  // namespace tovemar::sync_apply
