// The road to the active database: copy its path, open and configure a
// connection, and prepare the file once per path before handing the
// connection out. What preparing means (the default workspace row, the
// system templates) belongs to the areas above this one: the start-up
// installs it, and until then a file is taken as it is.
#pragma once

#include <filesystem>
#include <functional>
#include <string>

#include "db/database_state.h"
#include "db/sqlite.h"
#include "util/result.h"

namespace tovemar::db {

// An open, configured connection on the active database whose file has been
// prepared.
using ActiveDatabaseConnection = Connection;

// Brings a newly selected file into the state every operation expects;
// idempotent. Runs under the maintenance mutex.
using DatabasePreparation = std::function<Status(Connection&)>;

// Installs the preparation for the whole process (an empty function puts the
// stand-in back, which prepares nothing). A preparation already running
// finishes with the routine it started with.
void install_database_preparation(DatabasePreparation preparation);

// A copy of the active path, taken under the active-path mutex. Poisoned:
// "Failed to access active database path".
Result<std::filesystem::path> active_database_path(DatabaseState& state);

// Opens the active database; the first open of a path after a switch runs
// the installed preparation under the maintenance mutex and records the path only when
// both steps succeed, so a failed preparation runs again next time.
Result<ActiveDatabaseConnection> open_active_database(DatabaseState& state);

struct ActiveDatabaseForSync {
  std::filesystem::path path;
  Connection connection;
};

// The same road given the two members directly; the path opened comes back
// with the connection so that a long run keeps working on that file.
Result<ActiveDatabaseForSync> open_active_database_for_sync(DatabaseState::ActivePath& active_path,
                                                            DatabaseState::Maintenance& maintenance);

// Releases a poisoned lifecycle guard: "Failed to lock database file lifecycle".
std::string database_file_lifecycle_lock_error(Poisoned<DatabaseFileLifecycle> poisoned);

}  // namespace tovemar::db
