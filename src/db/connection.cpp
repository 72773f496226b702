// Connections, transactions and database error texts.
#include "db/connection.h"

#include <atomic>

#include <fmt/format.h>

namespace tovemar::db {

namespace {
std::atomic<int> g_busy_timeout_override{0};

std::string open_error(const DbError& err) {
  return std::string(err.is_busy() ? kDatabaseBusyRetryable : kDatabaseOperationFailed);
}

// A name with a NUL byte would reach SQLite cut short and open another file.
bool usable_file_name(const std::filesystem::path& path) {
  return path.native().find('\0') == std::string::npos;
}

// A fresh connection parses the whole schema at its first statement that
// names a table. For a writer that statement comes after BEGIN IMMEDIATE, so
// the parse (tens of milliseconds for this schema, far more than the writes)
// ran with the write lock held, and writers of other processes sharing the
// file waited on it until their busy time-out ran out. Reading the schema
// here, before any transaction, keeps the lock for the writes alone. It is
// only a head start: when it fails (busy, not a database), the first
// statement meets the same error as before and reports it in its own words.
void read_schema_ahead(Connection& conn) { (void)conn.exec("SELECT 1 FROM sqlite_master LIMIT 0"); }

}  // namespace

void set_busy_timeout_for_tests(int ms) { g_busy_timeout_override = ms; }

int busy_timeout_ms() {
  const int override_ms = g_busy_timeout_override.load();
  return override_ms > 0 ? override_ms : kBusyTimeoutMs;
}

Result<Connection> configure_database_connection(Connection conn) {
  if (!conn.set_busy_timeout(busy_timeout_ms()) || !conn.exec("PRAGMA secure_delete = ON") ||
      !conn.exec("PRAGMA foreign_keys = ON") || !conn.exec("PRAGMA recursive_triggers = OFF")) {
    conn.close();
    return fail(std::string(kDatabaseConfigurationFailed));
  }
  read_schema_ahead(conn);
  return conn;
}

Result<Connection> open_database_connection(const std::filesystem::path& path) {
  if (!usable_file_name(path)) return fail(std::string(kDatabaseOperationFailed));
  auto conn = Connection::open(path.string(), open_flags::kReadWrite | open_flags::kCreate | open_flags::kUri |
                                                  open_flags::kNoMutex);
  if (!conn) return fail(open_error(conn.error()));
  return configure_database_connection(std::move(*conn));
}

Result<Connection> open_existing_database(const std::filesystem::path& path) {
  if (!usable_file_name(path)) return fail(std::string(kDatabaseOperationFailed));
  auto conn = Connection::open(path.string(), open_flags::kReadWrite);
  if (!conn) return fail(open_error(conn.error()));
  return configure_database_connection(std::move(*conn));
}

Result<Transaction> begin_immediate_secure_delete(Connection& conn) {
  if (!conn.exec("PRAGMA secure_delete = ON")) return fail(std::string(kDatabaseConfigurationFailed));
  auto tx = Transaction::begin(conn, "BEGIN IMMEDIATE");
  if (!tx) return fail(db_error_code(tx.error()));
  return std::move(*tx);
}

std::string db_error_code(const DbError& err) {
  return std::string(err.is_busy() ? kDatabaseBusyRetryable : kDatabaseOperationFailed);
}

std::string db_error_code_with_context(const DbError& err, std::string_view context) {
  if (err.is_busy()) return std::string(kDatabaseBusyRetryable);
  return fmt::format("{}: {}", context, err.message);
}

std::string db_error_with_context(const DbError& err, std::string_view context) {
  return fmt::format("{}: {}", context, err.message);
}

}  // namespace tovemar::db
