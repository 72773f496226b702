// Services of other areas that the database switches call: the stored
// session's user, the mail drafts journal and the workspace catalogue. The
// start-up installs the first two; until then their stand-ins answer as an
// installation with none of that data would.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "db/database_state.h"
#include "db/sqlite.h"
#include "util/result.h"

namespace tovemar::db_setup {

struct DatabaseSwitchServices {
  // The user id of the stored session, none without one; errors of the token
  // store are the caller's result. Stand-in: no session.
  std::function<Result<std::optional<std::string>>(db::DatabaseState&)> stored_session_user_id;
  // Purges the drafts of an owner whose sessions were all retired, unless the
  // owner is the exempt user; true when a retirement was completed.
  // Stand-in: nothing to complete.
  std::function<Result<bool>(const std::filesystem::path& app_data_dir, const std::string& owner,
                             const std::optional<std::string>& exempt_user)>
      complete_draft_retirement;
  // Seeds the server workspace catalogue of the account from the workspaces
  // the file already knows (workspace access's seeding; no stand-in).
  std::function<Status(db::Connection&, const std::string& account_user_id)> seed_workspace_catalog_for_account;
};

// The services in force.
DatabaseSwitchServices database_switch_services();
// Installs services; members left empty keep their current routine.
void install_database_switch_services(DatabaseSwitchServices services);
// Back to the stand-ins (tests).
void reset_database_switch_services();

}  // namespace tovemar::db_setup
