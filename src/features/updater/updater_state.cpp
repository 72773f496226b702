/*
 * Reads and changes the shared updater status, taking its mutex for each access and holding it
 * only briefly. An operation's phase lasts until the operation ends or an outcome replaces it, and
 * readers get copies, so they need no lock afterwards.
 */
#include "features/updater/updater_state.h"

#include "state/runtime_state.h"

namespace tovemar::updater {

std::string_view operation_phase(state::UpdaterOperation operation) {
  switch (operation) {
    case state::UpdaterOperation::Initializing:
      return "initializing";
    case state::UpdaterOperation::Checking:
      return "checking";
    // A reservation holds the slot but shows no activity; the snapshot still reports installable
    // as false, because the slot is taken.
    case state::UpdaterOperation::InstallReserved:
      return "idle";
    case state::UpdaterOperation::Installing:
      return "installing";
  }
  return "idle";
}

state::UpdaterStatusSnapshot snapshot_updater_status(StatusMutex& status) {
  auto guard = status.lock();
  if (!guard) {
    return state::UpdaterStatusSnapshot{"error", std::nullopt, error_detail(kinds::kStateUnavailable), false};
  }
  const state::UpdaterStatus& s = **guard;
  // A package alone is not enough: with a free slot, phase "error" still allows a retry, while
  // "checking" does not.
  const bool installable = s.ready_package.has_value() && !s.operation.has_value() &&
                           (s.phase == "idle" || s.phase == "error");
  return state::UpdaterStatusSnapshot{s.phase, s.ready_package, s.last_error, installable};
}

state::UpdaterStatusSnapshot updater_state_get(const platform::AppHandle& app) {
  auto runtime = app->state<state::AppRuntimeState>("AppRuntimeState");
  return snapshot_updater_status(*runtime->updater_status);
}

void set_updater_status(StatusMutex& status, std::string phase, std::optional<state::UpdaterReadyPackage> ready_package,
                        std::optional<state::UpdaterErrorDetail> last_error) {
  auto guard = status.lock();
  if (!guard) return;
  (*guard)->phase = std::move(phase);
  (*guard)->ready_package = std::move(ready_package);
  (*guard)->last_error = std::move(last_error);
}

void record_updater_error(StatusMutex& status, std::optional<state::UpdaterReadyPackage> ready_package,
                          state::UpdaterErrorDetail last_error) {
  set_updater_status(status, "error", std::move(ready_package), std::move(last_error));
}

// Package and last error stay as they are. Phase "checking" becomes "idle", but "error" survives,
// so a failure recorded just before remains visible.
void end_updater_operation(StatusMutex& status) {
  auto guard = status.lock();
  if (!guard) return;
  state::UpdaterStatus& s = **guard;
  s.operation.reset();
  if (s.phase != "idle" && s.phase != "error") s.phase = "idle";
}

state::UpdaterErrorDetail error_detail(std::string_view kind, std::optional<std::string> detail) {
  return state::UpdaterErrorDetail{std::string(kind), kind == kinds::kOffline, std::move(detail)};
}

}  // namespace tovemar::updater
