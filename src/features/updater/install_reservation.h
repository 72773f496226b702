// The install reservation: the ready update held for the interface for a
// short while, with the operation slot and the cache lock, until it is
// installed, given back or expires.
#pragma once

#include <functional>

#include <chrono>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <optional>
#include <vector>

#include "state/runtime_state.h"
#include "platform/app.h"
#include "state/updater_status.h"
#include "util/result.h"

namespace tovemar::updater {

inline constexpr std::chrono::milliseconds kReservationLifetime{30'000};

// Reserves the ready update when its version is `expected_version` (trimmed)
// and its installer is whole; the token, or the refusal. Starts no thread.
tovemar::Expected<std::string, state::UpdaterCommandError> reserve_install(const state::UpdaterStatusHolder& status,
                                                                const std::filesystem::path& local_data,
                                                                std::string_view expected_version,
                                                                std::chrono::steady_clock::time_point expires_at);
// Drops the reservation with this token, if it is still held.
void expire_install_reservation(const std::string& token, const state::UpdaterStatusHolder& status);
// Gives the reservation back; the snapshot, or "not valid" for another token.
tovemar::Expected<state::UpdaterStatusSnapshot, state::UpdaterCommandError> release_install(const state::UpdaterStatusHolder& status,
                                                                          std::string_view token);

// The commands: the reservation's expiry runs on a detached thread of the
// application that sleeps through the application's sleeper.
tovemar::Expected<std::string, state::UpdaterCommandError> updater_install_reserve(const platform::AppHandle& app,
                                                                        const std::string& expected_version);
tovemar::Expected<state::UpdaterStatusSnapshot, state::UpdaterCommandError> updater_install_release(const platform::AppHandle& app,
                                                                                  const std::string& token);

// What the hand-over to the installer asks of the shell, which stands above
// the features: `leave` marks the exit as requested, stops the local model
// and frees the main window's screen strip; `stay`, after a failed launch,
// withdraws the exit request and docks the main window again, answering the
// dock's failure. The start-up installs both before any command runs; until
// then an install hands nothing over.
struct InstallHandOverShell {
  std::function<void(platform::App& app)> leave;
  std::function<std::optional<std::string>(platform::App& app, const state::SidebarPrefs& prefs)> stay;
};
void install_hand_over_shell(InstallHandOverShell shell);

// The install with the reservation's token: `blockers` must be present and
// empty. On success the snapshot (phase "installing"), and the application
// has been asked to exit.
tovemar::Expected<state::UpdaterStatusSnapshot, state::UpdaterCommandError> install_ready(
    platform::App& app, const state::UpdaterStatusHolder& status, const std::string& token,
    const std::optional<std::vector<std::string>>& blockers, std::string_view running_version);
tovemar::Expected<state::UpdaterStatusSnapshot, state::UpdaterCommandError> updater_install_ready(
    const platform::AppHandle& app, const std::string& token, const std::optional<std::vector<std::string>>& blockers);

}  // namespace tovemar::updater
