/*
 * Holds the ready update for a limited time on behalf of the interface, under a fresh token.
 * Reserving begins a cache operation, checks the staged package, and then hands the operation slot
 * and the cache lock over to a reservation kept in the shared status. Release and expiry both look
 * up that reservation by its token under the status lock, and each gives back the cache lock and
 * the slot. The commands at the end bind these steps to the application's status and to a detached
 * timer.
 */
#include "features/updater/install_reservation.h"

#include <sys/stat.h>

#include "features/updater/cache_entries.h"
#include "features/updater/file_names.h"
#include "features/updater/ready_metadata.h"
#include "features/updater/update_cache.h"
#include "features/updater/updater_state.h"
#include "util/ids.h"
#include "util/text.h"

namespace tovemar::updater {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kNotReady = "No verified update is ready.";
constexpr std::string_view kChanged = "The ready update changed before installation.";
constexpr std::string_view kNotValid = "Update installation reservation is not valid.";
constexpr std::string_view kStateBusy = "Updater state is busy.";

state::UpdaterCommandError error(std::string_view kind, std::string_view message) {
  return state::UpdaterCommandError{std::string(kind), std::string(message)};
}

// The metadata of a staged package whose installer is present at its size.
std::optional<ReadyMetadata> whole_staged_package(const fs::path& directory) {
  auto metadata = read_ready_metadata(directory);
  if (!metadata) return std::nullopt;
  // The size is read from the opened descriptor, so it belongs to the entry that was opened and
  // not to whatever the path names later. With a recorded size of 1000, a file of 999 or 1001
  // bytes gives nothing.
  auto fd = open_cache_entry(directory / metadata->file_name);
  if (!fd) return std::nullopt;
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0 || static_cast<std::uint64_t>(st.st_size) != metadata->size_bytes) {
    return std::nullopt;
  }
  return metadata;
}

}  // namespace

tovemar::Expected<std::string, state::UpdaterCommandError> reserve_install(const state::UpdaterStatusHolder& status,
                                                                const fs::path& local_data,
                                                                std::string_view expected_version,
                                                                std::chrono::steady_clock::time_point expires_at) {
  // Any refusal below drops the guard while active, which ends the operation.
  auto guard = TRY(begin_update_cache_operation(status, local_data, state::UpdaterOperation::InstallReserved));
  auto metadata = whole_staged_package(guard.directory());
  if (!metadata) return std::unexpected(error(kinds::kNotReady, kNotReady));
  // Surrounding whitespace does not count, so " 1.2.0 " matches a staged "1.2.0". The comparison
  // refuses a package that was replaced since the caller learned its version.
  const std::string version = text::trimmed(expected_version);
  if (version != metadata->version) return std::unexpected(error(kinds::kNotReady, kChanged));

  // The reservation carries the guard's lock, so the cache stays locked after the guard itself is
  // gone.
  state::InstallReservation reservation{ids::new_uuid_v4(), version, installer_file_name(version), guard.directory(),
                                 guard.lock(), expires_at};
  auto held = status->lock();
  if (!held) return std::unexpected(error(kinds::kBusy, kStateBusy));
  (*held)->operation = state::UpdaterOperation::InstallReserved;
  (*held)->phase = std::string(operation_phase(state::UpdaterOperation::InstallReserved));
  (*held)->reservation = std::move(reservation);
  // Only now does the reservation own the operation. Deactivating earlier would leave the
  // operation without an owner if the status lock failed; leaving the guard active would end the
  // operation on return.
  guard.deactivate();
  // The token is copied into the result before held is destroyed, so it is still read under the
  // status lock.
  return (*held)->reservation->token;
}

void expire_install_reservation(const std::string& token, const state::UpdaterStatusHolder& status) {
  // Declared first, so the cache lock closes after the status lock is let go.
  std::shared_ptr<state::UpdateCacheLock> cache_lock;
  auto held = status->lock();
  if (!held) return;
  auto& reservation = (*held)->reservation;
  // The token comparison keeps a late timer from dropping a newer reservation: once this one was
  // released or replaced, nothing is touched.
  if (reservation && reservation->token == token) {
    cache_lock = std::move(reservation->lock);
    reservation.reset();
    (*held)->operation.reset();
  }
}

tovemar::Expected<state::UpdaterStatusSnapshot, state::UpdaterCommandError> release_install(const state::UpdaterStatusHolder& status,
                                                                          std::string_view token) {
  // The reservation leaves the status first, is destroyed outside the status lock, and only then
  // is the operation cleared. The slot therefore does not look free while this reservation still
  // holds on to the cache lock.
  std::optional<state::InstallReservation> taken;
  {
    auto held = status->lock();
    if (!held) return std::unexpected(error(kinds::kBusy, kStateBusy));
    if (!(*held)->reservation || (*held)->reservation->token != text::trim(token)) {
      return std::unexpected(error(kinds::kNotReady, kNotValid));
    }
    // Moving out of an optional leaves it engaged with a moved-from value, so it also needs the
    // reset to read as empty.
    taken = std::move((*held)->reservation);
    (*held)->reservation.reset();
  }
  taken.reset();
  {
    auto held = status->lock();
    if (held) (*held)->operation.reset();
  }
  return snapshot_updater_status(*status);
}

tovemar::Expected<std::string, state::UpdaterCommandError> updater_install_reserve(const platform::AppHandle& app,
                                                                        const std::string& expected_version) {
  // A copy of the holder, which the thread captures by value, so the thread does not depend on
  // references owned by this call.
  auto status = app->state<state::AppRuntimeState>("AppRuntimeState")->updater_status;
  auto token = TRY(reserve_install(status, app->folders().local_app_data, expected_version,
                                   std::chrono::steady_clock::now() + kReservationLifetime));
  // Without a thread the reservation still expires for the install; only a
  // release then frees the slot.
  app->spawn_detached([weak = std::weak_ptr<platform::App>(app), token, status] {
    // The weak pointer does not keep the application alive while the thread waits to run. If the
    // application is already gone, the sleep is skipped and the expiry follows at once; otherwise
    // owner is let go at the end of this statement, before the expiry.
    if (auto owner = weak.lock()) owner->sleep_for(kReservationLifetime);
    expire_install_reservation(token, status);
  });
  return token;
}

tovemar::Expected<state::UpdaterStatusSnapshot, state::UpdaterCommandError> updater_install_release(const platform::AppHandle& app,
                                                                                  const std::string& token) {
  return release_install(app->state<state::AppRuntimeState>("AppRuntimeState")->updater_status, token);
}

}  // namespace tovemar::updater
