// The operations on the one updater status: the snapshot the commands answer
// with, and the short critical sections that replace its outcome.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/app.h"
#include "state/updater_status.h"
#include "util/poison.h"

namespace tovemar::updater {

using StatusMutex = PoisonableMutex<state::UpdaterStatus>;

namespace kinds {
inline constexpr std::string_view kOffline = "offline";
inline constexpr std::string_view kCheckFailed = "checkFailed";
inline constexpr std::string_view kDownloadFailed = "downloadFailed";
inline constexpr std::string_view kDiskFull = "diskFull";
inline constexpr std::string_view kSignature = "signature";
inline constexpr std::string_view kNotReady = "notReady";
inline constexpr std::string_view kCacheUnavailable = "cacheUnavailable";
inline constexpr std::string_view kCacheBusy = "cacheBusy";
inline constexpr std::string_view kDockRestoreFailed = "dockRestoreFailed";
inline constexpr std::string_view kInstallLaunchFailedDegraded = "installLaunchFailedDegraded";
inline constexpr std::string_view kBusy = "busy";
inline constexpr std::string_view kBlocked = "blocked";
inline constexpr std::string_view kStateUnavailable = "stateUnavailable";
}  // namespace kinds

// The phase an operation gives the status while it runs.
std::string_view operation_phase(state::UpdaterOperation operation);

// A copy of phase, package and error, with installable computed now. A
// poisoned lock answers the fixed "stateUnavailable" record.
state::UpdaterStatusSnapshot snapshot_updater_status(StatusMutex& status);
// The body of the command: the status held by the application's runtime state.
state::UpdaterStatusSnapshot updater_state_get(const platform::AppHandle& app);

// Replace phase, package and error together; a poisoned lock changes nothing.
void set_updater_status(StatusMutex& status, std::string phase, std::optional<state::UpdaterReadyPackage> ready_package,
                        std::optional<state::UpdaterErrorDetail> last_error);
// Phase "error" with the given package and error.
void record_updater_error(StatusMutex& status, std::optional<state::UpdaterReadyPackage> ready_package,
                          state::UpdaterErrorDetail last_error);
// Frees the operation slot; a busy phase becomes "idle".
void end_updater_operation(StatusMutex& status);

// The stored form of a command error: transient only for "offline".
state::UpdaterErrorDetail error_detail(std::string_view kind, std::optional<std::string> detail = std::nullopt);

}  // namespace tovemar::updater
