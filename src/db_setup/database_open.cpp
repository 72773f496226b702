// Start-up opening, legacy migration and quarantine.
#include "db_setup/database_open.h"

#include <cstdio>
#include <system_error>

#include <fmt/format.h>

#include "db/connection.h"
#include "db/database_files.h"
#include "db_setup/schema.h"
#include "util/files.h"
#include "util/os_error.h"
#include "util/time.h"

namespace tovemar::db_setup {

namespace {

void print_line(const std::string& line) {
  std::fprintf(stderr, "%s\n", line.c_str());
  std::fflush(stderr);
}

std::string quarantine_failure(const std::string& schema_error, const std::filesystem::path& path,
                               const std::filesystem::path& quarantine, const std::error_code& ec) {
  return fmt::format("{}; failed to quarantine malformed DB '{}' -> '{}': {}", schema_error, path.string(),
                     quarantine.string(), os_error_text(ec));
}

void print_quarantined(const std::filesystem::path& path, const std::filesystem::path& quarantine) {
  print_line(fmt::format("[tovemar] Quarantined malformed DB '{}' to '{}' and rebuilding a clean local database.",
                         path.string(), quarantine.string()));
}

bool is_malformed_error(const std::string& error) { return error.find(kMalformedMarker) != std::string::npos; }

// Keeps the first use of a file by several processes at once apart: the
// legacy copy, the schema step (a column is looked for, then added) and the
// quarantine each run alone. Without the lock (a folder where the file
// cannot be made) the step runs unguarded, as a single process always can.
std::optional<files::UniqueFd> lock_schema_step(const std::filesystem::path& database_path) {
  std::error_code ec;
  std::filesystem::create_directories(database_path.parent_path(), ec);
  std::filesystem::path lock_path = database_path;
  lock_path += db::kSchemaLockSuffix;
  auto lock = files::lock_file_exclusive(lock_path);
  if (!lock) return std::nullopt;
  return std::move(*lock);
}

// Copies the database of an older installation into place the first time
// the program runs. Every failure is printed; start-up goes on fresh.
void migrate_legacy_database(const std::filesystem::path& app_data_dir, const std::filesystem::path& database_path) {
  const std::filesystem::path parent = app_data_dir.parent_path();
  if (parent.empty() || parent == app_data_dir) {
    print_line("[tovemar] Could not resolve parent directory for DB migration.");
    return;
  }
  const std::filesystem::path legacy = parent / kLegacyFolderName / kLegacyDatabaseFileName;
  if (!files::metadata_readable(legacy)) return;

  std::error_code ec;
  std::filesystem::create_directories(app_data_dir, ec);
  if (ec) {
    print_line(fmt::format("[tovemar] Failed to prepare new DB directory during migration: {}", os_error_text(ec)));
    return;
  }
  // Companion files are not copied: only the main file is taken over.
  std::filesystem::copy_file(legacy, database_path, std::filesystem::copy_options::none, ec);
  if (ec) {
    print_line(fmt::format("[tovemar] Failed to migrate legacy DB from '{}' to '{}': {}", legacy.string(),
                           database_path.string(), os_error_text(ec)));
    return;
  }

  if (auto conn = db::open_database_connection(database_path)) {
    if (auto check = database_quick_check(std::move(*conn)); check && *check == "ok") {
      print_line(
          fmt::format("[tovemar] Migrated legacy DB from '{}' to '{}'.", legacy.string(), database_path.string()));
      return;
    }
  }
  print_line("[tovemar] Legacy DB failed integrity check; starting fresh.");
  if (auto removed = db::remove_file_if_exists(database_path); !removed) {
    print_line(fmt::format("[tovemar] Failed to remove corrupt migrated DB '{}': {}", database_path.string(),
                           os_error_text(removed.error())));
  }
}

}  // namespace

Result<std::string> database_quick_check(db::Connection conn) {
  auto stmt = conn.prepare("PRAGMA quick_check");
  if (!stmt) return fail(fmt::format("DB quick check failed: {}", stmt.error().message));
  auto row = stmt->step();
  if (!row) return fail(fmt::format("DB quick check failed: {}", row.error().message));
  if (!*row) return fail("DB quick check failed: Query returned no rows");
  auto text = stmt->get_text(0);
  if (!text) return fail(fmt::format("DB quick check failed: {}", text.error().message));
  return std::move(*text);
}

Result<InitDatabaseResult> init_database(const std::filesystem::path& app_data_dir) {
  // The start-up has already worked off the e-mail draft clean-up left by
  // an earlier run (it needs the token store and the mail journal, which
  // live above this area).
  const std::filesystem::path database_path = app_data_dir / db::kLocalDatabaseFileName;
  const auto schema_lock = lock_schema_step(database_path);
  if (!files::metadata_readable(database_path)) migrate_legacy_database(app_data_dir, database_path);

  auto migrated = migrate_schema(database_path, true);
  if (migrated) return InitDatabaseResult{database_path, std::nullopt};
  const std::string schema_error = std::move(migrated).error();
  if (!is_malformed_error(schema_error) || !files::metadata_readable(database_path)) return fail(schema_error);

  const std::filesystem::path quarantine = db::quarantine_path_for(database_path, time::now_millis());
  if (const auto ec = db::file_ops().rename_no_replace(database_path, quarantine)) {
    return fail(quarantine_failure(schema_error, database_path, quarantine, ec));
  }
  print_quarantined(database_path, quarantine);
  TRY_VOID(migrate_schema(database_path, true));
  return InitDatabaseResult{database_path, quarantine};
}

Result<std::optional<std::filesystem::path>> migrate_schema_or_quarantine(const std::filesystem::path& path,
                                                                         bool seed_sample_content,
                                                                         db::DatabaseFileLifecycle& lifecycle,
                                                                         const db_setup::SchemaStepFollowUp& follow_up) {
  const auto schema_lock = lock_schema_step(path);
  auto migrated = migrate_schema(path, seed_sample_content, follow_up);
  if (migrated) return std::optional<std::filesystem::path>();
  const std::string schema_error = std::move(migrated).error();
  if (!is_malformed_error(schema_error) || !files::metadata_readable(path)) return fail(schema_error);

  const std::filesystem::path quarantine = db::quarantine_path_for(path, time::now_millis());
  // Scopes bound to the old file stop matching before it goes away. The
  // generation moves even when the epoch is exhausted and nothing is renamed.
  lifecycle.bump_file_generation(path);
  if (lifecycle.selection_epoch == db::DatabaseFileLifecycle::kMax) return fail(std::string(kSelectionEpochExhausted));
  ++lifecycle.selection_epoch;

  if (const auto ec = db::file_ops().rename_no_replace(path, quarantine)) {
    return fail(quarantine_failure(schema_error, path, quarantine, ec));
  }
  print_quarantined(path, quarantine);
  TRY_VOID(migrate_schema(path, seed_sample_content, follow_up));
  return std::optional<std::filesystem::path>(quarantine);
}

}  // namespace tovemar::db_setup
