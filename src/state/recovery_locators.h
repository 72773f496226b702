// The entries of the sync-recovery registry that AppRuntimeState keeps: the
// action scope a list was made under and what the user saw of each item.
// Sync recovery issues, looks up and checks them; they live here because the
// registry holding them is part of the process's runtime state.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

namespace tovemar::state {

// The workspace's row in workspaces_local (role, updated_at); none without one.
using RecoveryMembership = std::optional<std::pair<std::string, std::int64_t>>;

// What a recovery list or action is bound to: the user's database, the
// workspace and its membership row, the session's two timestamps.
struct RecoveryActionScope {
  std::filesystem::path database_path;
  std::string workspace_id;
  std::string user_id;
  RecoveryMembership membership;
  std::int64_t session_created_at = 0;
  std::int64_t session_updated_at = 0;
};

using RecoveryRowDigest = std::array<std::uint8_t, 32>;

// One action locator: the scope it was issued under and the listed item.
struct ActionLocatorEntry {
  RecoveryActionScope scope;
  std::string recovery_id;
  RecoveryRowDigest row_digest{};
  std::int64_t active_attempt_count = 0;
  bool can_create_task = false;
  bool can_create_note = false;
  bool can_discard = false;
};

}  // namespace tovemar::state
