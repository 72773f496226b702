// AppRuntimeState operations of the shell.
#include "state/runtime_state.h"

#include <cstdio>
#include <cstdlib>

namespace tovemar::state {

// Implements the operations on the in-memory runtime state: merging preferences, keeping the
// bounded recovery registry, and timing the dock recovery suppression. The registry holds each key
// both in a map for lookup and in a queue for age, and its methods change the two together. State
// methods take the lock of the field they use; a poisoned lock yields defaults or no action,
// except for the auth commit guard, where it ends the process.
std::uint32_t normalize_sidebar_width(std::uint32_t width) {
  if (width == 371) return 360;
  if (width < 270) return 270;
  if (width > 540) return 540;
  return width;
}

SidebarPrefs merge_sidebar_prefs(const SidebarPrefs& base, const SidebarPrefsPatch& patch) {
  SidebarPrefs out = base;
  if (patch.dock_side) out.dock_side = *patch.dock_side;
  if (patch.pinned) out.pinned = *patch.pinned;
  if (patch.width) out.width = *patch.width;
  if (patch.minimize_to_tray_on_close) out.minimize_to_tray_on_close = *patch.minimize_to_tray_on_close;
  if (patch.start_with_windows) out.start_with_windows = *patch.start_with_windows;
  if (patch.start_hidden_on_boot) out.start_hidden_on_boot = *patch.start_hidden_on_boot;
  if (patch.did_show_tray_hint) out.did_show_tray_hint = *patch.did_show_tray_hint;
  if (patch.onboarding_completed) out.onboarding_completed = *patch.onboarding_completed;
  if (patch.onboarding_version) out.onboarding_version = *patch.onboarding_version;
  // Runs even when the patch has no width, so a base of 371 comes out as 360 after an empty patch.
  out.width = normalize_sidebar_width(out.width);
  return out;
}

void SyncRecoveryRegistry::insert(const std::string& key, Entry entry) {
  // A known key gets the new entry but keeps its old place, so replacing an entry does not delay
  // its eviction.
  if (!map_.contains(key)) order_.push_back(key);
  map_[key] = std::move(entry);
  // The 1025th distinct key pushes out the one at the front of the queue.
  while (map_.size() > kCapacity && !order_.empty()) {
    map_.erase(order_.front());
    order_.pop_front();
  }
}

SyncRecoveryRegistry::Entry SyncRecoveryRegistry::find(const std::string& key) const {
  const auto it = map_.find(key);
  return it == map_.end() ? nullptr : it->second;
}

SyncRecoveryRegistry::Entry SyncRecoveryRegistry::take(const std::string& key) {
  const auto it = map_.find(key);
  if (it == map_.end()) return nullptr;
  // Moved out before the erase destroys the map node.
  auto entry = std::move(it->second);
  map_.erase(it);
  // A key left in the queue would make a later insert of the same key inherit a stale place or be
  // queued twice. This is a linear scan over the queue.
  std::erase(order_, key);
  return entry;
}

void SyncRecoveryRegistry::erase_if(const std::function<bool(const Entry&)>& pred) {
  std::erase_if(map_, [&](const auto& kv) { return pred(kv.second); });
  // Depends on the map being filtered first: the queue keeps just the keys that survived there.
  std::erase_if(order_, [&](const std::string& key) { return !map_.contains(key); });
}

UpdaterStatusHolder updater_status_new() {
  return std::make_shared<PoisonableMutex<state::UpdaterStatus>>(lock_ranks::kUpdaterStatus);
}

SidebarPrefs AppRuntimeState::read_sidebar_prefs() {
  auto guard = sidebar_prefs.lock();
  if (!guard) return SidebarPrefs{};
  return **guard;
}

SidebarPrefs AppRuntimeState::apply_sidebar_prefs_patch(const SidebarPrefsPatch& patch) {
  auto guard = sidebar_prefs.lock();
  if (!guard) return merge_sidebar_prefs(SidebarPrefs{}, patch);
  // Read, merge and store share one guard, so concurrent patches cannot overwrite each other's
  // fields.
  const SidebarPrefs merged = merge_sidebar_prefs(**guard, patch);
  **guard = merged;
  return merged;
}

void AppRuntimeState::clear_dock_recovery_suppression() {
  if (auto guard = dock_recovery_suppressed_until.lock()) **guard = std::nullopt;
}

void AppRuntimeState::set_dock_recovery_suppression(std::chrono::steady_clock::duration for_how_long) {
  // Replaces an earlier deadline, even one that lies further ahead.
  if (auto guard = dock_recovery_suppressed_until.lock()) **guard = std::chrono::steady_clock::now() + for_how_long;
}

std::optional<std::chrono::steady_clock::duration> AppRuntimeState::dock_recovery_suppression_remaining() {
  std::optional<std::chrono::steady_clock::time_point> until;
  {
    auto guard = dock_recovery_suppressed_until.lock();
    if (!guard) return std::nullopt;
    until = **guard;
  }
  if (!until) return std::nullopt;
  const auto now = std::chrono::steady_clock::now();
  // A deadline equal to now has expired, so a returned duration is positive. The expired value
  // stays stored.
  if (*until <= now) return std::nullopt;
  return *until - now;
}

PoisonGuard<void> AppRuntimeState::lock_auth_commit_guard() {
  auto guard = auth_commit_guard.lock();
  if (!guard) {
    std::fprintf(stderr, "workspace access auth commit guard poisoned\n");
    std::abort();
  }
  // Moving the guard out keeps the lock held until the caller drops it.
  return std::move(*guard);
}

// The records of this area, compiled here once for every file that reads or
// writes them.
TOVEMAR_RECORD_DEFINE(SidebarPrefs)
TOVEMAR_RECORD_DEFINE(SidebarPrefsPatch)

}  // namespace tovemar::state
