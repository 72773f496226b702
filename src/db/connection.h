// Opening and configuring connections, write transactions, and the error
// texts of database failures. There is no pool: every operation opens its
// own connection and drops it when done.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "db/sqlite.h"
#include "util/result.h"

namespace tovemar::db {

inline constexpr std::string_view kDatabaseBusyRetryable = "database_busy_retryable";
inline constexpr std::string_view kDatabaseOperationFailed = "database_operation_failed";
inline constexpr std::string_view kDatabaseConfigurationFailed = "database_configuration_failed";

inline constexpr int kBusyTimeoutMs = 2000;

// Read-write, created when missing, URI names, no library mutex; then
// configured. Failures: "database_busy_retryable" or "database_operation_failed"
// (SQLite's message is not kept), or the configuration's text.
Result<Connection> open_database_connection(const std::filesystem::path& path);

// Busy time-out, secure_delete on, foreign keys on and recursive triggers off
// (this SQLite build defaults the last two the other way). Any failure closes
// the connection: "database_configuration_failed". Then the schema is read,
// so that no later transaction parses it under its lock; a failure of that
// read is left to the first statement.
Result<Connection> configure_database_connection(Connection conn);

// Read-write only: a missing file is not created.
Result<Connection> open_existing_database(const std::filesystem::path& path);

// secure_delete on, then BEGIN IMMEDIATE; dropped without commit it rolls back.
Result<Transaction> begin_immediate_secure_delete(Connection& conn);

// "database_busy_retryable" when busy or locked, else "database_operation_failed".
std::string db_error_code(const DbError& err);
// "database_busy_retryable" when busy or locked, else "<context>: <message>".
std::string db_error_code_with_context(const DbError& err, std::string_view context);
// "<context>: <message>" whatever the error.
std::string db_error_with_context(const DbError& err, std::string_view context);

// Tests lower the busy time-out instead of waiting two seconds; 0 restores it.
void set_busy_timeout_for_tests(int ms);
int busy_timeout_ms();

}  // namespace tovemar::db
