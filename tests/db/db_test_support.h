// Fixtures of the database core tests: database files in given states (by
// path; support/sqlite_helpers.h has the connection-based helpers and the
// prepared copy), poisoned locks, and overrides undone when the test ends.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "db/database_files.h"
#include "db/sqlite.h"
#include "support/sqlite_helpers.h"
#include "util/poison.h"

namespace tovemar::testing {

// Adds a table "fixture" with enough rows to span several pages.
void make_valid_database(const std::filesystem::path& path);
// A new valid database whose bytes 100..299 are overwritten with 0xFF: SQLite
// reads it as "database disk image is malformed".
void make_malformed_database(const std::filesystem::path& path);

db::Connection open_raw(const std::filesystem::path& path);
void exec_sql(const std::filesystem::path& path, const std::string& sql);
std::optional<std::string> query_text(const std::filesystem::path& path, const std::string& sql);
std::int64_t query_int(const std::filesystem::path& path, const std::string& sql);
bool has_table(const std::filesystem::path& path, const std::string& table);

// Marks the mutex poisoned, as a holder that ended by an exception would.
template <class T>
void poison(PoisonableMutex<T>& mutex) {
  try {
    auto guard = mutex.lock();
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
}

// Replaces the file operations for the life of the object.
class ScopedFileOps {
 public:
  explicit ScopedFileOps(db::FileOps ops) { db::set_file_ops_for_tests(std::move(ops)); }
  ~ScopedFileOps() { db::set_file_ops_for_tests(std::nullopt); }
  ScopedFileOps(const ScopedFileOps&) = delete;
  ScopedFileOps& operator=(const ScopedFileOps&) = delete;
};

// The system's file operations, with sleeps recorded instead of slept.
struct RecordedSleeps {
  std::vector<std::chrono::milliseconds> waits;
  db::FileOps ops();
};

}  // namespace tovemar::testing
