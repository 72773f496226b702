// The update cache: one private folder, taken by one updater operation at a
// time in this process (the operation slot in the status) and by one process
// at a time (an exclusive lock on ".lock"), proven ours by its marker and
// scanned for anything that does not belong.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <string_view>

#include "state/runtime_state.h"
#include "platform/app.h"
#include "state/updater_status.h"
#include "util/files.h"
#include "util/result.h"

namespace tovemar::updater {

inline constexpr std::string_view kMarkerFileName = ".tovemar-updater-cache";
inline constexpr std::string_view kMarkerContent = "tovemar-updater-cache\nschema=1\n";

// The open, locked ".lock"; the lock ends when the last owner drops it.
using UpdateCacheLock = state::UpdateCacheLock;

// What a begun operation owns: the canonical cache folder, the lock and the
// status. Dropping it while active ends the operation.
class UpdateCacheGuard {
 public:
  UpdateCacheGuard(std::filesystem::path directory, std::shared_ptr<UpdateCacheLock> lock,
                   state::UpdaterStatusHolder status);
  UpdateCacheGuard(UpdateCacheGuard&& other) noexcept;
  UpdateCacheGuard& operator=(UpdateCacheGuard&&) = delete;
  UpdateCacheGuard(const UpdateCacheGuard&) = delete;
  ~UpdateCacheGuard();

  const std::filesystem::path& directory() const { return directory_; }
  const std::shared_ptr<UpdateCacheLock>& lock() const { return lock_; }
  const state::UpdaterStatusHolder& status() const { return status_; }
  // Hands the operation slot on (to a reservation): dropping no longer ends it.
  void deactivate() { active_ = false; }

 private:
  std::filesystem::path directory_;
  std::shared_ptr<UpdateCacheLock> lock_;
  state::UpdaterStatusHolder status_;
  bool active_ = true;
};

// Takes the operation slot for `operation`, then creates, proves, scans and
// locks the cache under `local_data`/updates. A failure after the slot was
// taken lands in the status (phase "error", its kind, no package) and frees
// the slot; a "busy" refusal changes nothing.
tovemar::Expected<UpdateCacheGuard, state::UpdaterCommandError> begin_update_cache_operation(
    const state::UpdaterStatusHolder& status, const std::filesystem::path& local_data, state::UpdaterOperation operation);
// The same for the application's status and local data folder.
tovemar::Expected<UpdateCacheGuard, state::UpdaterCommandError> begin_update_cache_operation(const platform::AppHandle& app,
                                                                                  state::UpdaterOperation operation);

// Whether a name belongs in the cache.
bool is_known_cache_entry(std::string_view name);

}  // namespace tovemar::updater
