// Opening the database at start-up (legacy migration, schema step,
// quarantine of a malformed file) and the same quarantine for files taken
// into use while running.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "db/database_state.h"
#include "db_setup/schema.h"
#include "db/sqlite.h"
#include "util/result.h"

namespace tovemar::db_setup {

inline constexpr std::string_view kMalformedMarker = "database disk image is malformed";
inline constexpr std::string_view kSelectionEpochExhausted = "database_selection_epoch_exhausted";
inline constexpr std::string_view kLegacyFolderName = "com.oderin.todo";
inline constexpr std::string_view kLegacyDatabaseFileName = "oderin.sqlite3";

struct InitDatabaseResult {
  std::filesystem::path database_path;
  std::optional<std::filesystem::path> quarantine_path;
};

// Runs once, on the main thread, before any command: the device-local file in
// the application data directory, copied from the legacy location when it
// does not exist yet, brought to the current schema; a malformed file is
// moved aside and rebuilt. Any other failure stops start-up.
Result<InitDatabaseResult> init_database(const std::filesystem::path& app_data_dir);

// The schema step on a file taken into use while running (the caller holds
// the lifecycle lock). A malformed file is moved aside, which retires every
// scope bound to it, and rebuilt: the result is then its quarantine path.
// follow_up commits with the step (migrate_schema).
Result<std::optional<std::filesystem::path>> migrate_schema_or_quarantine(const std::filesystem::path& path,
                                                                         bool seed_sample_content,
                                                                         db::DatabaseFileLifecycle& lifecycle,
                                                                         const db_setup::SchemaStepFollowUp& follow_up = {});

// The first column of the first row of PRAGMA quick_check ("ok" when
// healthy), or "DB quick check failed: <error>". Consumes the connection.
Result<std::string> database_quick_check(db::Connection conn);

}  // namespace tovemar::db_setup
