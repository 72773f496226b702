// The services in force for the database switches.
#include "db_setup/switch_services.h"

#include <mutex>

#include "util/lock_ranks.h"
#include "workspace_access/catalog_seed.h"

namespace tovemar::db_setup {

namespace {

DatabaseSwitchServices stand_ins() {
  return DatabaseSwitchServices{
      [](db::DatabaseState&) -> Result<std::optional<std::string>> { return std::optional<std::string>(); },
      [](const std::filesystem::path&, const std::string&, const std::optional<std::string>&) -> Result<bool> {
        return false;
      },
      // The catalogue seeding itself: it needs nothing a later area installs.
      [](db::Connection& conn, const std::string& account) -> Status {
        TRY(workspace_access::seed_workspace_catalog_for_account(conn, account));
        return {};
      },
  };
}

RankedMutex g_mutex{lock_ranks::kSwitchServices};
// Built at the first call. The reference leads to shared state, so each caller here locks g_mutex
// first and must not let the reference outlive that lock.
DatabaseSwitchServices& current() {
  static DatabaseSwitchServices services = stand_ins();
  return services;
}

}  // namespace

DatabaseSwitchServices database_switch_services() {
  std::lock_guard lock(g_mutex);
  return current();
}

void install_database_switch_services(DatabaseSwitchServices services) {
  std::lock_guard lock(g_mutex);
  auto& now = current();
  if (services.stored_session_user_id) now.stored_session_user_id = std::move(services.stored_session_user_id);
  if (services.complete_draft_retirement) now.complete_draft_retirement = std::move(services.complete_draft_retirement);
  if (services.seed_workspace_catalog_for_account) {
    now.seed_workspace_catalog_for_account = std::move(services.seed_workspace_catalog_for_account);
  }
}

void reset_database_switch_services() {
  std::lock_guard lock(g_mutex);
  current() = stand_ins();
}

}  // namespace tovemar::db_setup
