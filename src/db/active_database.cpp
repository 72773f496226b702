// Opening the active database and its once-per-path preparation.
#include "db/active_database.h"

#include "db/connection.h"
#include "features/notes/system_templates.h"
#include "util/files.h"
#include "workspace_access/default_workspace.h"

namespace tovemar::db {

namespace {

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
  TRY_VOID(workspace_access::ensure_default_workspace(conn));
  TRY_VOID(notes::system_templates_normalize(conn));
  state.prepared_path = path;
  return conn;
}

}  // namespace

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
