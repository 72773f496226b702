// The updater's one shared status record and its JSON snapshot form.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "json/traits.h"
#include "util/files.h"

namespace tovemar::state {

// The open, locked ".lock" of the update cache; the lock ends when the last
// owner drops it. The updater takes it; it lives here because a reservation
// in the status holds it (shared, so that the reservation outlives the
// operation that made it).
class UpdateCacheLock {
 public:
  explicit UpdateCacheLock(files::UniqueFd fd) : fd_(std::move(fd)) {}

 private:
  files::UniqueFd fd_;
};

struct UpdaterReadyPackage {
  std::string version;
  std::uint64_t size_bytes = 0;
  std::string installer_format;
};
TOVEMAR_RECORD(UpdaterReadyPackage, field("version", &UpdaterReadyPackage::version),
               field("sizeBytes", &UpdaterReadyPackage::size_bytes),
               field("installerFormat", &UpdaterReadyPackage::installer_format))
TOVEMAR_RECORD_DECLARE(UpdaterReadyPackage)

struct UpdaterErrorDetail {
  std::string kind;
  bool transient = false;
  std::optional<std::string> detail;
};
TOVEMAR_RECORD(UpdaterErrorDetail, field("kind", &UpdaterErrorDetail::kind),
               field("transient", &UpdaterErrorDetail::transient),
               field("detail", &UpdaterErrorDetail::detail).omit_empty())
TOVEMAR_RECORD_DECLARE(UpdaterErrorDetail)

enum class UpdaterOperation { Initializing, Checking, InstallReserved, Installing };

// At most one install reservation at a time, held for 30 seconds at most.
struct InstallReservation {
  std::string token;
  std::string version;
  std::string installer_name;
  std::filesystem::path cache_dir;
  std::shared_ptr<UpdateCacheLock> lock;
  std::chrono::steady_clock::time_point expires_at;
};

struct UpdaterStatus {
  std::string phase = "initializing";
  std::optional<UpdaterReadyPackage> ready_package;
  std::optional<UpdaterErrorDetail> last_error;
  std::optional<UpdaterOperation> operation;
  std::optional<InstallReservation> reservation;
};

// {kind, message}: the rejection of the updater commands.
struct UpdaterCommandError {
  std::string kind;
  std::string message;
};
TOVEMAR_RECORD(UpdaterCommandError, field("kind", &UpdaterCommandError::kind),
               field("message", &UpdaterCommandError::message))
TOVEMAR_RECORD_DECLARE(UpdaterCommandError)

// What the commands answer: the status without the operation slot and the
// reservation, and whether an install may start now.
struct UpdaterStatusSnapshot {
  std::string phase;
  std::optional<UpdaterReadyPackage> ready_package;
  std::optional<UpdaterErrorDetail> last_error;
  bool installable = false;
};
TOVEMAR_RECORD(UpdaterStatusSnapshot, field("phase", &UpdaterStatusSnapshot::phase),
               field("readyPackage", &UpdaterStatusSnapshot::ready_package),
               field("lastError", &UpdaterStatusSnapshot::last_error),
               field("installable", &UpdaterStatusSnapshot::installable))
TOVEMAR_RECORD_DECLARE(UpdaterStatusSnapshot)

}  // namespace tovemar::state
