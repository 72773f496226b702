// Database files on disk: per-user file names, companion and quarantine
// files, and their removal. Removal, renaming and waiting go through FileOps
// so that tests can make a file "held open" (root may delete anything).
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "util/result.h"

namespace tovemar::db {

inline constexpr std::string_view kLocalDatabaseFileName = "tovemar.sqlite3";
inline constexpr std::string_view kUserDatabasePrefix = "tovemar-user-";
inline constexpr std::string_view kUserDatabaseSuffix = ".sqlite3";
inline constexpr std::string_view kQuarantineInfix = ".corrupt-";
// Beside a database file: the lock that keeps the schema steps of several
// processes on one file apart (SQLite's own companions end in "-journal",
// "-wal" and "-shm").
inline constexpr std::string_view kSchemaLockSuffix = ".schema-lock";
inline constexpr std::string_view kUserIdRequired = "User ID is required";

struct FileOps {
  // Removes one directory entry that is not a directory (unlink(2)).
  std::function<std::error_code(const std::filesystem::path&)> remove_file;
  // Moves a file aside; never replaces an existing target.
  std::function<std::error_code(const std::filesystem::path&, const std::filesystem::path&)> rename_no_replace;
  std::function<void(std::chrono::milliseconds)> sleep;
};

// The operations in force: the system's unless a test replaced them.
FileOps file_ops();
// Replaces the operations for the whole process; nullopt restores the system's.
void set_file_ops_for_tests(std::optional<FileOps> ops);

// "tovemar-user-" + lower-case hex SHA-256 of the trimmed id + ".sqlite3";
// "User ID is required" when the trimmed id is empty.
Result<std::string> user_database_file_name(std::string_view user_id);

// Whether the name is a per-user database file name as made above.
bool is_user_database_file_name(std::string_view name);

// The file's own name, ".corrupt-" and the UTC milliseconds, in the file's
// directory ("tovemar.sqlite3" stands in for a name that is missing or not
// UTF-8).
std::filesystem::path quarantine_path_for(const std::filesystem::path& database_path, std::int64_t now_millis);

// Removes the file; a missing file counts as removed.
tovemar::Expected<void, std::error_code> remove_file_if_exists(const std::filesystem::path& path);

// Removes N, N-journal, N-wal, N-shm, N.schema-lock and every
// N.corrupt-<digits>; stops at
// the first failure (files already removed stay removed).
tovemar::Expected<void, std::error_code> remove_database_files(const std::filesystem::path& database_path);

// Errors of a file still held by another handle: worth waiting for.
bool is_file_busy_error(const std::error_code& ec);

}  // namespace tovemar::db
