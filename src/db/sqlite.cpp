// SQLite handle owners.
#include "db/sqlite.h"

#include <sqlite3.h>

#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tovemar::db {

namespace open_flags {
const int kReadWrite = SQLITE_OPEN_READWRITE;
const int kCreate = SQLITE_OPEN_CREATE;
const int kUri = SQLITE_OPEN_URI;
const int kNoMutex = SQLITE_OPEN_NOMUTEX;
}  // namespace open_flags

bool DbError::is_busy() const {
  const int primary = code & 0xFF;
  return primary == SQLITE_BUSY || primary == SQLITE_LOCKED;
}

namespace {
DbError wrapper_error(std::string message) { return DbError{0, std::move(message)}; }
}  // namespace

// ---------------------------------------------------------------------------
// Statement

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    if (stmt_) sqlite3_finalize(stmt_);
    stmt_ = std::exchange(other.stmt_, nullptr);
    db_ = other.db_;
  }
  return *this;
}

Statement::~Statement() {
  if (stmt_) sqlite3_finalize(stmt_);
}

DbError Statement::error_from(int rc) const {
  return DbError{sqlite3_extended_errcode(db_) ? sqlite3_extended_errcode(db_) : rc, sqlite3_errmsg(db_)};
}

DbStatus Statement::bind(int index, std::int64_t v) {
  const int rc = sqlite3_bind_int64(stmt_, index, v);
  if (rc != SQLITE_OK) return std::unexpected(error_from(rc));
  return {};
}

DbStatus Statement::bind(int index, double v) {
  const int rc = sqlite3_bind_double(stmt_, index, v);
  if (rc != SQLITE_OK) return std::unexpected(error_from(rc));
  return {};
}

DbStatus Statement::bind(int index, std::string_view text) {
  const int rc = sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  if (rc != SQLITE_OK) return std::unexpected(error_from(rc));
  return {};
}

DbStatus Statement::bind(int index, std::nullptr_t) {
  const int rc = sqlite3_bind_null(stmt_, index);
  if (rc != SQLITE_OK) return std::unexpected(error_from(rc));
  return {};
}

DbStatus Statement::bind_blob(int index, std::span<const std::uint8_t> bytes) {
  const int rc = sqlite3_bind_blob64(stmt_, index, bytes.data(), bytes.size(), SQLITE_TRANSIENT);
  if (rc != SQLITE_OK) return std::unexpected(error_from(rc));
  return {};
}

DbResult<bool> Statement::step() {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  const DbError err{sqlite3_extended_errcode(db_), sqlite3_errmsg(db_)};
  sqlite3_reset(stmt_);
  return std::unexpected(err);
}

DbStatus Statement::run() {
  while (true) {
    auto r = step();
    if (!r) return std::unexpected(r.error());
    if (!*r) return {};
  }
}

void Statement::reset() {
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
}

int Statement::parameter_count() const { return sqlite3_bind_parameter_count(stmt_); }
int Statement::column_count() const { return sqlite3_column_count(stmt_); }

int Statement::column_index(std::string_view name) const {
  const int n = sqlite3_column_count(stmt_);
  for (int i = 0; i < n; ++i) {
    if (const char* c = sqlite3_column_name(stmt_, i); c && name == c) return i;
  }
  return -1;
}

std::string_view Statement::column_name(int i) const {
  const char* c = sqlite3_column_name(stmt_, i);
  return c ? std::string_view(c) : std::string_view();
}

ColumnType Statement::column_type(int i) const {
  switch (sqlite3_column_type(stmt_, i)) {
    case SQLITE_INTEGER: return ColumnType::Integer;
    case SQLITE_FLOAT: return ColumnType::Float;
    case SQLITE_TEXT: return ColumnType::Text;
    case SQLITE_BLOB: return ColumnType::Blob;
    default: return ColumnType::Null;
  }
}

std::int64_t Statement::column_i64(int i) const { return sqlite3_column_int64(stmt_, i); }
double Statement::column_double(int i) const { return sqlite3_column_double(stmt_, i); }

std::string Statement::column_text(int i) const {
  // Read through the blob accessor so that no storage class is converted.
  const void* p = sqlite3_column_blob(stmt_, i);
  const int n = sqlite3_column_bytes(stmt_, i);
  if (!p || n <= 0) return {};
  return std::string(static_cast<const char*>(p), static_cast<std::size_t>(n));
}

std::string Statement::column_blob_bytes(int i) const { return column_text(i); }

DbResult<std::int64_t> Statement::get_i64(int i) const {
  if (i < 0 || i >= column_count()) return std::unexpected(wrapper_error("Invalid column index"));
  if (column_type(i) != ColumnType::Integer) {
    return std::unexpected(wrapper_error("Invalid column type at index " + std::to_string(i)));
  }
  return column_i64(i);
}

DbResult<double> Statement::get_double(int i) const {
  if (i < 0 || i >= column_count()) return std::unexpected(wrapper_error("Invalid column index"));
  const auto t = column_type(i);
  if (t != ColumnType::Float && t != ColumnType::Integer) {
    return std::unexpected(wrapper_error("Invalid column type at index " + std::to_string(i)));
  }
  return column_double(i);
}

DbResult<std::string> Statement::get_text(int i) const {
  if (i < 0 || i >= column_count()) return std::unexpected(wrapper_error("Invalid column index"));
  if (column_type(i) != ColumnType::Text) {
    return std::unexpected(wrapper_error("Invalid column type at index " + std::to_string(i)));
  }
  return column_text(i);
}

DbResult<std::optional<std::int64_t>> Statement::get_optional_i64(int i) const {
  if (i >= 0 && i < column_count() && column_type(i) == ColumnType::Null) return std::optional<std::int64_t>();
  auto v = get_i64(i);
  if (!v) return std::unexpected(v.error());
  return std::optional<std::int64_t>(*v);
}

DbResult<std::optional<std::string>> Statement::get_optional_text(int i) const {
  if (i >= 0 && i < column_count() && column_type(i) == ColumnType::Null) return std::optional<std::string>();
  auto v = get_text(i);
  if (!v) return std::unexpected(v.error());
  return std::optional<std::string>(std::move(*v));
}

// ---------------------------------------------------------------------------
// Statement cache

// The kept statements of one connection, by their text. A kept statement is
// idle in its entry or lent out; it is found by its text without copying
// the text, and the entry used last is tried first: an applier runs one
// statement of a kilobyte of text for every row of a page, and hashing,
// copying and re-inserting that text per row cost more than the row.
class StatementCache {
 public:
  // Enough for every statement a batch repeats; texts beyond it are
  // prepared and finalized as before.
  static constexpr std::size_t kCapacity = 64;

  struct Entry {
    Statement stmt;  // empty while lent
    bool lent = false;
  };

  // The idle statement of this text, now lent; none when the text is not
  // kept or its statement is lent already (a nested use).
  std::optional<Statement> lend(std::string_view sql) {
    Entry* entry = nullptr;
    if (last_ && last_key_ == sql) {
      entry = last_;
    } else if (const auto it = entries_.find(sql); it != entries_.end()) {
      entry = &it->second;
      last_key_ = it->first;
      last_ = entry;
    }
    if (!entry || entry->lent) return std::nullopt;
    entry->lent = true;
    lent_.emplace_back(entry->stmt.handle(), entry);
    return std::move(entry->stmt);
  }

  // A statement just prepared for a text not kept yet: kept from now on
  // when there is room, and lent at once.
  void keep_lent(std::string_view sql, const Statement& stmt) {
    if (entries_.size() >= kCapacity || entries_.contains(sql)) return;
    auto [it, inserted] = entries_.try_emplace(std::string(sql));
    it->second.lent = true;
    lent_.emplace_back(stmt.handle(), &it->second);
  }

  // A statement coming back: into its entry when it is a kept one; any
  // other (a nested use, or one past the capacity) is finalized by the
  // caller when it drops it.
  void give_back(Statement& stmt) {
    for (auto it = lent_.begin(); it != lent_.end(); ++it) {
      if (it->first != stmt.handle()) continue;
      it->second->stmt = std::move(stmt);
      it->second->lent = false;
      *it = lent_.back();
      lent_.pop_back();
      return;
    }
  }

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  // Nodes never move or go before the cache does, so the pointers below
  // stay valid.
  std::unordered_map<std::string, Entry, Hash, std::equal_to<>> entries_;
  std::string_view last_key_;
  Entry* last_ = nullptr;
  // The kept statements lent out now, by handle: a few at a time.
  std::vector<std::pair<sqlite3_stmt*, Entry*>> lent_;
};

CachedStatement::~CachedStatement() {
  if (!stmt_.handle()) return;  // moved from
  stmt_.reset();
  if (const auto home = home_.lock()) home->give_back(stmt_);
}

// ---------------------------------------------------------------------------
// Connection

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    close();
    db_ = std::exchange(other.db_, nullptr);
    cache_ = std::move(other.cache_);
  }
  return *this;
}

Connection::~Connection() { close(); }

void Connection::close() {
  if (!db_) return;
  if (!sqlite3_get_autocommit(db_)) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
  // Idle statements are finalized here; one still lent out is finalized when
  // its holder drops it (sqlite3_close_v2 keeps the handle until then).
  cache_.reset();
  sqlite3_close_v2(db_);
  db_ = nullptr;
}

DbResult<Connection> Connection::open(const std::string& path, int flags) {
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    DbError err{db ? sqlite3_extended_errcode(db) : rc, db ? sqlite3_errmsg(db) : sqlite3_errstr(rc)};
    if (db) sqlite3_close_v2(db);
    return std::unexpected(err);
  }
  sqlite3_extended_result_codes(db, 1);
  return Connection(db);
}

DbStatus Connection::exec(std::string_view sql) {
  const std::string owned(sql);
  char* message = nullptr;
  const int rc = sqlite3_exec(db_, owned.c_str(), nullptr, nullptr, &message);
  if (rc != SQLITE_OK) {
    DbError err{sqlite3_extended_errcode(db_), message ? message : sqlite3_errmsg(db_)};
    sqlite3_free(message);
    return std::unexpected(err);
  }
  return {};
}

DbResult<Statement> Connection::prepare(std::string_view sql) const {
  sqlite3_stmt* stmt = nullptr;
  const int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) {
    DbError err{sqlite3_extended_errcode(db_), sqlite3_errmsg(db_)};
    if (stmt) sqlite3_finalize(stmt);
    return std::unexpected(err);
  }
  return Statement(stmt, db_);
}

DbResult<CachedStatement> Connection::prepare_cached(std::string_view sql) {
  if (!cache_) cache_ = std::make_shared<StatementCache>();
  if (auto kept = cache_->lend(sql)) return CachedStatement(std::move(*kept), std::string(), cache_);
  auto stmt = prepare(sql);
  if (!stmt) return std::unexpected(std::move(stmt).error());
  cache_->keep_lent(sql, *stmt);
  return CachedStatement(std::move(*stmt), std::string(), cache_);
}

DbStatus Connection::set_busy_timeout(int ms) {
  const int rc = sqlite3_busy_timeout(db_, ms);
  if (rc != SQLITE_OK) return std::unexpected(last_error());
  return {};
}

std::int64_t Connection::changes() const { return sqlite3_changes64(db_); }
std::int64_t Connection::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }
bool Connection::in_transaction() const { return db_ && !sqlite3_get_autocommit(db_); }
DbError Connection::last_error() const { return DbError{sqlite3_extended_errcode(db_), sqlite3_errmsg(db_)}; }

void rollback_if_open(Connection& conn) {
  // A failure here is left to the close (see the header).
  if (conn.in_transaction()) (void)conn.exec("ROLLBACK");
}

// ---------------------------------------------------------------------------
// Transaction

DbResult<Transaction> Transaction::begin(Connection& conn, std::string_view begin_sql) {
  if (auto r = conn.exec(begin_sql); !r) return std::unexpected(r.error());
  return Transaction(&conn);
}

Transaction::~Transaction() { rollback(); }

DbStatus Transaction::commit() {
  if (!conn_) return {};
  auto r = conn_->exec("COMMIT");
  if (r) conn_ = nullptr;
  return r;
}

void Transaction::rollback() {
  if (!conn_) return;
  rollback_if_open(*conn_);
  conn_ = nullptr;
}

}  // namespace tovemar::db
