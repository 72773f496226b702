// DatabaseState: the managed state of the local database core. It names the
// application data directory and holds, each behind its own lock, the active
// database path, the token store's pending-clear marker, the communications
// token leases, the path last prepared, the path of a file moved aside at
// start-up and the database-file lifecycle state.
//
// A copy shares every lock and value with the state it was copied from (the
// members are shared handles), so a blocking job can own a copy.
//
// The ranks of these locks, and so their order, are in util/lock_ranks.h.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "db/lifecycle_state.h"
#include "db/token_session_identity.h"
#include "util/poison.h"
#include "util/result.h"

namespace tovemar::db {

// The database path whose default workspace row and system templates have
// been prepared; none after a switch, so the next open prepares the new file.
struct DatabaseMaintenanceState {
  std::optional<std::filesystem::path> prepared_path;
};

// The file moved aside at start-up, handed to the interface once.
struct DatabaseRecoveryState {
  std::optional<std::filesystem::path> backup_path;
};

// A Google access token leased from the backend for one account and purpose.
struct ProviderTokenLease {
  std::string access_token;
  std::int64_t expires_at_ms = 0;
};
// Keyed "<backend provider account id>:<purpose>:<device id>".
using ProviderTokenCache = std::map<std::string, ProviderTokenLease>;

inline constexpr std::string_view kActivePathPoisoned = "Failed to access active database path";
inline constexpr std::string_view kMaintenancePoisoned = "Failed to lock maintenance state";
inline constexpr std::string_view kRecoveryPoisoned = "Failed to lock recovery state";
inline constexpr std::string_view kLifecyclePoisoned = "Failed to lock database file lifecycle";
inline constexpr std::string_view kProviderUnavailable = "communications.account.providerUnavailable";

struct DatabaseState {
  using ActivePath = PoisonableMutex<std::filesystem::path>;
  using TokenStoreSlot = PoisonableMutex<std::optional<TokenSessionIdentity>>;
  using TokenLeases = PoisonableMutex<ProviderTokenCache>;
  using Maintenance = PoisonableMutex<DatabaseMaintenanceState>;
  using Recovery = PoisonableMutex<DatabaseRecoveryState>;
  using Lifecycle = PoisonableMutex<DatabaseFileLifecycle>;

  // The state of a started process: `active_path` is active and already
  // prepared, `backup_path` is the start-up quarantine if there was one.
  DatabaseState(std::filesystem::path app_data_dir, std::filesystem::path active_path,
                std::optional<std::filesystem::path> backup_path = std::nullopt);

  // Immutable.
  std::filesystem::path app_data_dir;
  // The file every operation opens. Held only while the path is copied.
  std::shared_ptr<ActivePath> active_path;
  // The pending-clear marker: the identity of a session whose clear is under
  // way. Serialises every read-modify-write of the token store file.
  std::shared_ptr<TokenStoreSlot> token_store;
  std::shared_ptr<TokenLeases> token_leases;
  // Held across the once-per-path preparation, so concurrent first opens of
  // a newly selected file prepare it once.
  std::shared_ptr<Maintenance> maintenance;
  std::shared_ptr<Recovery> recovery;
  // Held by every switch, deletion and quarantine of a database file and by
  // every workspace-scoped operation, so none of them overlap.
  std::shared_ptr<Lifecycle> lifecycle;
};

// Empties the communications token lease cache. Poisoned:
// "communications.account.providerUnavailable", the cache unchanged.
Status clear_provider_token_cache(DatabaseState& state);

}  // namespace tovemar::db
