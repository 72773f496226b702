// Construction of DatabaseState and the token lease cache reset.
#include "db/database_state.h"

namespace tovemar::db {

DatabaseState::DatabaseState(std::filesystem::path dir, std::filesystem::path path,
                             std::optional<std::filesystem::path> backup_path)
    : app_data_dir(std::move(dir)),
      active_path(std::make_shared<ActivePath>(path)),
      token_store(std::make_shared<TokenStoreSlot>()),
      token_leases(std::make_shared<TokenLeases>()),
      maintenance(std::make_shared<Maintenance>(DatabaseMaintenanceState{path})),
      recovery(std::make_shared<Recovery>(DatabaseRecoveryState{std::move(backup_path)})),
      lifecycle(std::make_shared<Lifecycle>()) {}

Status clear_provider_token_cache(DatabaseState& state) {
  auto guard = state.token_leases->lock();
  if (!guard) return fail(std::string(kProviderUnavailable));
  (*guard)->clear();
  return {};
}

}  // namespace tovemar::db
