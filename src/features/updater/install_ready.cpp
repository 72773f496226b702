// The install: the reservation taken out, the staged package checked again,
// the application readied to go, and the installer started.
#include <sys/stat.h>

#include "config/app_config.h"
#include "features/updater/cache_entries.h"
#include "features/updater/install_reservation.h"
#include "features/updater/installer_launch.h"
#include "features/updater/ready_metadata.h"
#include "features/updater/staged_update.h"
#include "features/updater/update_cache.h"
#include "features/updater/updater_state.h"
#include "features/updater/versions.h"
#include "util/text.h"

namespace tovemar::updater {

namespace fs = std::filesystem;

namespace {

// Installed at start-up before any command can call it, then only read.
InstallHandOverShell& hand_over() {
  static InstallHandOverShell s;
  return s;
}

constexpr std::string_view kStateBusy = "Updater state is busy.";
constexpr std::string_view kNotValid = "Update installation reservation is not valid.";
constexpr std::string_view kExpired = "Update installation reservation has expired.";
constexpr std::string_view kBlocked = "Installation requires an explicitly empty blocker list.";
constexpr std::string_view kMetadataInvalid = "Ready update metadata is invalid.";
constexpr std::string_view kNotNewer = "The ready update is not newer than Tovemar.";
constexpr std::string_view kLaunchFailed = "The update could not be launched; Local AI was stopped.";

state::UpdaterCommandError error(std::string_view kind, std::string message) {
  return state::UpdaterCommandError{std::string(kind), std::move(message)};
}

// Carries the install from the reservation on: ending it frees the slot and
// then lets go of the cache lock.
class InstallGuard {
 public:
  InstallGuard(state::InstallReservation reservation, state::UpdaterStatusHolder status)
      : reservation_(std::move(reservation)), status_(std::move(status)) {}
  InstallGuard(const InstallGuard&) = delete;
  InstallGuard& operator=(const InstallGuard&) = delete;
  ~InstallGuard() { end(); }
  const state::InstallReservation& reservation() const { return reservation_; }
  void end() {
    if (ended_) return;
    ended_ = true;
    end_updater_operation(*status_);
    reservation_.lock.reset();
  }
  // The process is going away: the operation stays, so nothing else starts.
  void keep() { ended_ = true; }

 private:
  state::InstallReservation reservation_;
  state::UpdaterStatusHolder status_;
  bool ended_ = false;
};

}  // namespace

tovemar::Expected<state::UpdaterStatusSnapshot, state::UpdaterCommandError> install_ready(
    platform::App& app, const state::UpdaterStatusHolder& status, const std::string& token,
    const std::optional<std::vector<std::string>>& blockers, std::string_view running_version) {
  if (!blockers || !blockers->empty()) {
    // Blocked is the answer either way; a token that holds no reservation
    // has nothing to release.
    (void)release_install(status, token);
    return std::unexpected(error(kinds::kBlocked, std::string(kBlocked)));
  }
  std::optional<state::InstallReservation> taken;
  std::optional<state::InstallReservation> expired;
  {
    auto held = status->lock();
    if (!held) return std::unexpected(error(kinds::kBusy, std::string(kStateBusy)));
    auto& s = **held;
    if (!s.reservation || s.reservation->token != text::trim(token)) {
      return std::unexpected(error(kinds::kNotReady, std::string(kNotValid)));
    }
    if (std::chrono::steady_clock::now() >= s.reservation->expires_at) {
      expired = std::move(s.reservation);
      s.reservation.reset();
      s.operation.reset();
    } else {
      taken = std::move(s.reservation);
      s.reservation.reset();
      s.operation = state::UpdaterOperation::Installing;
      s.phase = std::string(operation_phase(state::UpdaterOperation::Installing));
      s.last_error.reset();
    }
  }
  if (expired) {
    expired.reset();  // the cache lock closes outside the status lock
    return std::unexpected(error(kinds::kNotReady, std::string(kExpired)));
  }
  InstallGuard install(std::move(*taken), status);
  const fs::path dir = install.reservation().cache_dir;
  const fs::path installer = dir / install.reservation().installer_name;

  auto fd = open_cache_entry(installer);
  if (!fd) {
    record_updater_error(*status, std::nullopt, error_detail(kinds::kNotReady));
    return std::unexpected(error(kinds::kNotReady, "Could not open ready update: " + fd.error()));
  }
  // A package that cannot be installed leaves the cache; what cannot be
  // removed now is cleaned by the next check before its download, which
  // answers if it cannot.
  const auto drop_package = [&] {
    *fd = files::UniqueFd();
    (void)clean_update_cache(dir);
  };
  const auto metadata = read_ready_metadata(dir);
  if (!metadata) {
    drop_package();
    record_updater_error(*status, std::nullopt, error_detail(kinds::kNotReady));
    return std::unexpected(error(kinds::kNotReady, std::string(kMetadataInvalid)));
  }
  if (auto verified = verify_update_signature(fd->get(), metadata->signature); !verified) {
    drop_package();
    record_updater_error(*status, std::nullopt, error_detail(verified.error().kind));
    return std::unexpected(verified.error());
  }
  if (!is_newer_version(install.reservation().version, running_version)) {
    drop_package();
    set_updater_status(*status, "idle", std::nullopt, std::nullopt);
    return std::unexpected(error(kinds::kNotReady, std::string(kNotNewer)));
  }

  // Hand-over: the application is told it is leaving before the installer
  // can replace it, the local model is stopped and the screen strip freed.
  auto runtime = app.state<state::AppRuntimeState>("AppRuntimeState");
  const auto prefs = runtime->read_sidebar_prefs();
  const auto& shell = hand_over();
  if (shell.leave) shell.leave(app);

  // Started from the descriptor that was checked: a file put at the
  // installer's name since then is not what runs.
  const int result = launch_installer(installer, fd->get());
  if (result > 32) {
    *fd = files::UniqueFd();
    install.keep();
    app.request_exit(0);
    return snapshot_updater_status(*status);
  }

  const std::optional<std::string> dock_failure = shell.stay ? shell.stay(app, prefs) : std::nullopt;
  const auto snapshot = snapshot_updater_status(*status);
  const std::string_view kind = dock_failure ? kinds::kDockRestoreFailed : kinds::kInstallLaunchFailedDegraded;
  record_updater_error(*status, snapshot.ready_package, error_detail(kind));
  *fd = files::UniqueFd();
  install.end();
  return std::unexpected(error(kind, dock_failure ? *dock_failure : std::string(kLaunchFailed)));
}

void install_hand_over_shell(InstallHandOverShell shell) { hand_over() = std::move(shell); }

tovemar::Expected<state::UpdaterStatusSnapshot, state::UpdaterCommandError> updater_install_ready(
    const platform::AppHandle& app, const std::string& token, const std::optional<std::vector<std::string>>& blockers) {
  auto status = app->state<state::AppRuntimeState>("AppRuntimeState")->updater_status;
  return install_ready(*app, status, token, blockers, config::kVersion);
}

}  // namespace tovemar::updater
