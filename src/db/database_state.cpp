// Construction of DatabaseState and the token lease cache reset.
#include "db/database_state.h"

#include "util/lock_ranks.h"

namespace tovemar::db {

// Builds the shared handles, each lock with its rank, and empties the lease cache on request. The
// path is copied into both active_path and maintenance, so the two start out equal; moving it into
// the first would leave the second without it.
DatabaseState::DatabaseState(std::filesystem::path dir, std::filesystem::path path,
                             std::optional<std::filesystem::path> backup_path)
    : app_data_dir(std::move(dir)),
      active_path(std::make_shared<ActivePath>(lock_ranks::kActivePath, path)),
      token_store(std::make_shared<TokenStoreSlot>(lock_ranks::kTokenStore)),
      token_leases(std::make_shared<TokenLeases>(lock_ranks::kTokenLeases)),
      maintenance(std::make_shared<Maintenance>(lock_ranks::kMaintenance, DatabaseMaintenanceState{path})),
      recovery(std::make_shared<Recovery>(lock_ranks::kRecoveryState,
                                          DatabaseRecoveryState{std::move(backup_path)})),
      lifecycle(std::make_shared<Lifecycle>(lock_ranks::kDatabaseFileLifecycle)) {}

Status clear_provider_token_cache(DatabaseState& state) {
  auto guard = state.token_leases->lock();
  // The guard must be tested before it is dereferenced. The cache is shared, so clearing it shows
  // in every copy of the state.
  if (!guard) return fail(std::string(kProviderUnavailable));
  (*guard)->clear();
  return {};
}

}  // namespace tovemar::db
