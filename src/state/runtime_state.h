// AppRuntimeState: the process-wide, in-memory runtime state. One value,
// registered as managed state before the application is built; nothing in it
// is persisted.
//
// Every lock here takes its rank from util/lock_ranks.h, the one statement
// of the lock order.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "state/recovery_locators.h"
#include "state/sidebar_prefs.h"
#include "state/scope_tokens.h"
#include "state/updater_status.h"
#include "util/lock_ranks.h"
#include "util/poison.h"

namespace tovemar::state {

// Memory of the reminder thread between its checks.
struct ReminderRuntimeState {
  std::string day;
  std::string housekeeping_day;
  std::int64_t last_due_count = 0;
};

// Inputs of the last successful application-bar reservation.
struct DockApplySignature {
  DockSide side = DockSide::Right;
  std::uint32_t logical_width_px = 0;
  std::uint32_t reserved_width_px = 0;
  std::int32_t work_x = 0;
  std::int32_t work_y = 0;
  std::uint32_t work_width = 0;
  std::uint32_t work_height = 0;
  std::uint32_t scale_factor_milli = 0;
  friend bool operator==(const DockApplySignature&, const DockApplySignature&) = default;
};

// What the last dock pass laid the window out against.
struct DockLayoutContext {
  std::int32_t work_x = 0;
  std::int32_t work_y = 0;
  std::uint32_t work_width = 0;
  std::uint32_t work_height = 0;
  std::uint32_t scale_factor_milli = 0;
  bool pinned = false;
  friend bool operator==(const DockLayoutContext&, const DockLayoutContext&) = default;
};

struct WelcomeSize {
  std::uint32_t width = 360;
  std::uint32_t height = 560;
};

// The sync-recovery registry: keys in insertion order and their entries; at
// most kCapacity entries, the oldest dropped first.
class SyncRecoveryRegistry {
 public:
  static constexpr std::size_t kCapacity = 1024;
  using Entry = std::shared_ptr<ActionLocatorEntry>;

  void insert(const std::string& key, Entry entry);
  Entry find(const std::string& key) const;
  Entry take(const std::string& key);
  // Drops every entry the predicate selects, keys and queue places alike.
  void erase_if(const std::function<bool(const Entry&)>& pred);
  std::size_t size() const { return map_.size(); }

 private:
  std::deque<std::string> order_;
  std::map<std::string, Entry> map_;
};

using UpdaterStatusHolder = std::shared_ptr<PoisonableMutex<state::UpdaterStatus>>;
UpdaterStatusHolder updater_status_new();

struct AppRuntimeState {
  // Shared with other features.
  UpdaterStatusHolder updater_status = updater_status_new();
  PoisonableMutex<ReminderRuntimeState> reminder_runtime{lock_ranks::kReminderRuntime};
  std::atomic<bool> reminder_notification_error_reported{false};
  PoisonableMutex<> sync_lock{lock_ranks::kSyncLock};
  // A poisoned guard is a fatal stop ("workspace access auth commit guard
  // poisoned"); see lock_auth_commit_guard().
  PoisonableMutex<> auth_commit_guard{lock_ranks::kAuthCommitGuard};
  std::atomic<std::uint64_t> auth_session_generation{0};
  PoisonableMutex<std::map<std::string, state::WorkspaceRejoinGrant>> rejoin_grants{
      lock_ranks::kRejoinGrants};
  // The latest observation per account user id: stored under the lifecycle
  // lock and the auth commit guard, read alone before the sync lock.
  PoisonableMutex<std::map<std::string, state::WorkspaceObservationEvidence>> observation_evidence{
      lock_ranks::kObservationEvidence};
  PoisonableMutex<SyncRecoveryRegistry> sync_recovery_state{lock_ranks::kSyncRecoveryState};

  // Shell windows.
  PoisonableMutex<SidebarPrefs> sidebar_prefs{lock_ranks::kSidebarPrefs};
  std::atomic<bool> tray_hint_pending{false};
  PoisonableMutex<std::optional<SidebarPrefs>> queued_dock_request{lock_ranks::kQueuedDockRequest};
  PoisonableMutex<std::optional<DockApplySignature>> last_dock_signature{lock_ranks::kLastDockSignature};
  PoisonableMutex<std::optional<DockLayoutContext>> last_dock_layout{lock_ranks::kLastDockLayout};
  std::atomic<bool> dock_apply_in_progress{false};
  std::atomic<bool> dock_registered{false};
  std::atomic<std::uint64_t> dock_recovery_generation{0};
  PoisonableMutex<std::optional<std::chrono::steady_clock::time_point>> dock_recovery_suppressed_until{
      lock_ranks::kDockRecoverySuppression};
  std::atomic<std::uint64_t> dock_restore_generation{0};
  std::atomic<bool> restore_transition_active{false};
  std::atomic<bool> pending_restore{false};
  std::atomic<bool> recovery_hooks_installed{false};
  PoisonableMutex<> welcome_lock{lock_ranks::kWelcomeLock};
  std::atomic<bool> startup_welcome_active{false};
  PoisonableMutex<WelcomeSize> welcome_size{lock_ranks::kWelcomeSize};
  std::atomic<bool> exit_requested{false};
  std::atomic<bool> main_hotkey_registered{false};
  std::atomic<bool> hotkey_toggle_error_reported{false};

  // Set while a folder or save dialog is prepared or shown: at most one of
  // them exists at a time (a second is refused, nothing waits).
  std::atomic<bool> native_dialog_busy{false};

  // A copy of the preferences; the defaults when the lock is poisoned.
  SidebarPrefs read_sidebar_prefs();
  // Merges the patch and returns the merged record. Poisoned: the defaults
  // overlaid with the patch, nothing stored.
  SidebarPrefs apply_sidebar_prefs_patch(const SidebarPrefsPatch& patch);

  void clear_dock_recovery_suppression();
  void set_dock_recovery_suppression(std::chrono::steady_clock::duration for_how_long);
  std::optional<std::chrono::steady_clock::duration> dock_recovery_suppression_remaining();

  // Takes the auth commit guard; a poisoned guard stops the process.
  PoisonGuard<void> lock_auth_commit_guard();
};

}  // namespace tovemar::state
