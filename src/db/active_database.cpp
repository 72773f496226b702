// Opening the active database and its once-per-path preparation.
#include "db/active_database.h"

#include <atomic>
#include <memory>

#include "db/connection.h"
#include "util/files.h"

namespace tovemar::db {

namespace {

// Read on every preparation and replaced only at start-up (and by tests), so
// an atomic handle rather than a lock of its own.
std::atomic<std::shared_ptr<const DatabasePreparation>> g_preparation;

Status run_installed_preparation(Connection& conn) {
  const auto preparation = g_preparation.load();
  if (!preparation) return {};
  return (*preparation)(conn);
}

Result<std::filesystem::path> copy_active_path(DatabaseState::ActivePath& active_path) {
  auto guard = active_path.lock();
  if (!guard) return fail(std::string(kActivePathPoisoned));
  return **guard;
}

// Opens the path and prepares it unless the maintenance state names it.
Result<Connection> open_and_prepare(const std::filesystem::path& path, DatabaseState::Maintenance& maintenance) {
  auto conn = TRY(open_database_connection(path));
  auto guard = maintenance.lock();
  if (!guard) return fail(std::string(kMaintenancePoisoned));
  auto& state = **guard;
  if (state.prepared_path && files::same_path(*state.prepared_path, path)) return conn;
  TRY_VOID(run_installed_preparation(conn));
  state.prepared_path = path;
  return conn;
}

}  // namespace

void install_database_preparation(DatabasePreparation preparation) {
  if (!preparation) {
    g_preparation.store(nullptr);
    return;
  }
  g_preparation.store(std::make_shared<const DatabasePreparation>(std::move(preparation)));
}

Result<std::filesystem::path> active_database_path(DatabaseState& state) {
  return copy_active_path(*state.active_path);
}

Result<ActiveDatabaseConnection> open_active_database(DatabaseState& state) {
  const auto path = TRY(copy_active_path(*state.active_path));
  return open_and_prepare(path, *state.maintenance);
}

Result<ActiveDatabaseForSync> open_active_database_for_sync(DatabaseState::ActivePath& active_path,
                                                            DatabaseState::Maintenance& maintenance) {
  auto path = TRY(copy_active_path(active_path));
  auto conn = TRY(open_and_prepare(path, maintenance));
  return ActiveDatabaseForSync{std::move(path), std::move(conn)};
}

std::string database_file_lifecycle_lock_error(Poisoned<DatabaseFileLifecycle> poisoned) {
  {
    auto guard = std::move(poisoned).into_inner();
  }
  return std::string(kLifecyclePoisoned);
}

}  // namespace tovemar::db
