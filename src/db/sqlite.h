// A thin owner of SQLite handles: connections, prepared statements, errors.
// Every feature reaches SQLite through these types; statements bind their
// parameters, never splice values into SQL text.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "util/result.h"

struct sqlite3;
struct sqlite3_stmt;

namespace tovemar::db {

// An SQLite failure: its extended result code (0 for failures of this
// wrapper, such as a wrong column type) and its message.
struct DbError {
  int code = 0;
  std::string message;

  // Busy or locked: the primary code (low 8 bits) is SQLITE_BUSY or SQLITE_LOCKED.
  bool is_busy() const;
};

template <class T>
using DbResult = tovemar::Expected<T, DbError>;
using DbStatus = tovemar::Expected<void, DbError>;

enum class ColumnType { Integer, Float, Text, Blob, Null };

class Statement {
 public:
  Statement() = default;
  Statement(Statement&& other) noexcept : stmt_(std::exchange(other.stmt_, nullptr)), db_(other.db_) {}
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Parameters are numbered from 1.
  DbStatus bind(int index, std::int64_t v);
  DbStatus bind(int index, int v) { return bind(index, static_cast<std::int64_t>(v)); }
  DbStatus bind(int index, double v);
  DbStatus bind(int index, bool v) { return bind(index, static_cast<std::int64_t>(v ? 1 : 0)); }
  DbStatus bind(int index, std::string_view text);
  DbStatus bind(int index, const std::string& text) { return bind(index, std::string_view(text)); }
  DbStatus bind(int index, const char* text) { return bind(index, std::string_view(text)); }
  DbStatus bind(int index, std::nullptr_t);
  DbStatus bind_blob(int index, std::span<const std::uint8_t> bytes);
  template <class T>
  DbStatus bind(int index, const std::optional<T>& v) {
    if (!v) return bind(index, nullptr);
    return bind(index, *v);
  }

  // Binds every argument in order, from parameter 1.
  template <class... Args>
  DbStatus bind_all(const Args&... args) {
    int index = 0;
    DbStatus status;
    ((status ? (status = bind(++index, args), void()) : void()), ...);
    return status;
  }

  // True when a row is ready, false when the statement is done.
  DbResult<bool> step();
  // Runs to the end, ignoring rows.
  DbStatus run();
  void reset();

  int parameter_count() const;
  int column_count() const;
  // -1 when the statement has no column of that name.
  int column_index(std::string_view name) const;
  std::string_view column_name(int i) const;
  ColumnType column_type(int i) const;
  std::int64_t column_i64(int i) const;
  double column_double(int i) const;
  // Bytes of a TEXT or BLOB value (no conversion of other storage classes).
  std::string column_text(int i) const;
  std::string column_blob_bytes(int i) const;

  // Typed reads that refuse other storage classes.
  DbResult<std::int64_t> get_i64(int i) const;
  DbResult<std::string> get_text(int i) const;
  DbResult<std::optional<std::int64_t>> get_optional_i64(int i) const;
  DbResult<std::optional<std::string>> get_optional_text(int i) const;
  DbResult<double> get_double(int i) const;

  sqlite3_stmt* handle() const { return stmt_; }

 private:
  friend class Connection;
  Statement(sqlite3_stmt* s, sqlite3* db) : stmt_(s), db_(db) {}
  DbError error_from(int rc) const;
  sqlite3_stmt* stmt_ = nullptr;
  sqlite3* db_ = nullptr;
};

class StatementCache;

// A statement lent by its connection's cache (Connection::prepare_cached),
// used like a Statement through -> and *. When dropped it is reset, its
// bindings are cleared and it goes back to the cache; after its connection
// has closed it is finalized instead.
class CachedStatement {
 public:
  CachedStatement(CachedStatement&&) noexcept = default;
  CachedStatement& operator=(CachedStatement&&) = delete;
  CachedStatement(const CachedStatement&) = delete;
  CachedStatement& operator=(const CachedStatement&) = delete;
  ~CachedStatement();

  Statement* operator->() { return &stmt_; }
  Statement& operator*() { return stmt_; }

 private:
  friend class Connection;
  CachedStatement(Statement stmt, std::string sql, std::weak_ptr<StatementCache> home)
      : stmt_(std::move(stmt)), sql_(std::move(sql)), home_(std::move(home)) {}
  Statement stmt_;
  std::string sql_;
  std::weak_ptr<StatementCache> home_;
};

class Connection {
 public:
  Connection() = default;
  Connection(Connection&& other) noexcept
      : db_(std::exchange(other.db_, nullptr)), cache_(std::move(other.cache_)) {}
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  // A transaction still open is rolled back before the connection closes.
  ~Connection();

  // sqlite3_open_v2 with the given flags and the default VFS. A failed open
  // carries SQLite's code; the handle is closed.
  static DbResult<Connection> open(const std::string& path, int flags);

  explicit operator bool() const { return db_ != nullptr; }
  sqlite3* handle() const { return db_; }

  DbStatus exec(std::string_view sql);
  DbResult<Statement> prepare(std::string_view sql) const;
  // The statement for this text prepared once per connection: a statement
  // that runs for every row of a batch is compiled on its first use and
  // reused after. A text already lent out (a nested use) gets a statement of
  // its own. SQLite prepares a kept statement again by itself after a schema
  // change.
  DbResult<CachedStatement> prepare_cached(std::string_view sql);
  DbStatus set_busy_timeout(int ms);

  std::int64_t changes() const;
  std::int64_t last_insert_rowid() const;
  bool in_transaction() const;
  DbError last_error() const;

  void close();

 private:
  explicit Connection(sqlite3* db) : db_(db) {}
  sqlite3* db_ = nullptr;
  // Made at the first prepare_cached; dropped (its statements finalized)
  // when the connection closes.
  std::shared_ptr<StatementCache> cache_;
};

// Ends the transaction a failed step left open on conn, if one is. The
// step's own failure is what its caller answers; a ROLLBACK that fails as
// well leaves the transaction to the connection's close, which rolls back
// again before the handle goes (and the next opener of the file rolls back
// a journal left behind).
void rollback_if_open(Connection& conn);

// An explicit transaction: rolled back when dropped without commit().
class Transaction {
 public:
  // Runs `begin_sql` ("BEGIN IMMEDIATE", "BEGIN DEFERRED", ...).
  static DbResult<Transaction> begin(Connection& conn, std::string_view begin_sql = "BEGIN IMMEDIATE");
  Transaction(Transaction&& other) noexcept : conn_(std::exchange(other.conn_, nullptr)) {}
  Transaction& operator=(Transaction&&) = delete;
  ~Transaction();
  DbStatus commit();
  void rollback();

 private:
  explicit Transaction(Connection* c) : conn_(c) {}
  Connection* conn_;
};

// The library's flags, so callers need not include sqlite3.h.
namespace open_flags {
extern const int kReadWrite;
extern const int kCreate;
extern const int kUri;
extern const int kNoMutex;
}  // namespace open_flags

}  // namespace tovemar::db
