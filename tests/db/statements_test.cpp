// The shared statement shapes: each answers its rows or count, and every
// failure reads the way its caller asked (context, prefix, fixed text, busy
// mapping, a text per step, a reader's own text).
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "db/connection.h"
#include "db/statements.h"
#include "support/sqlite_helpers.h"
#include "support/temp_dir.h"

namespace tovemar::db {
namespace {

using testing::exec_sql;
using testing::open_test_db;
using testing::TempDir;

// The primary key on id and the NOT NULL on n give this one statement two ways to break a
// constraint: a repeated id such as 'a', or a null n.
constexpr std::string_view kInsert = "INSERT INTO t(id, n) VALUES (?1, ?2)";
// RETURNING makes a write answer with a row, so the row-reading shapes can be driven into
// constraint and lock failures too.
constexpr std::string_view kInsertReturning = "INSERT INTO t(id, n) VALUES (?1, ?2) RETURNING n";
constexpr std::string_view kById = "SELECT n FROM t WHERE id = ?1";
// SQLite sorts text after numbers, so the row whose n is 'text' passes n >= 0 and comes last,
// behind two readable rows.
constexpr std::string_view kAll = "SELECT id, n FROM t WHERE n >= ?1 ORDER BY n";

std::string stage_name(Stage s) {
  switch (s) {
    case Stage::Prepare: return "prepare";
    case Stage::Bind: return "bind";
    case Stage::Step: return "step";
    case Stage::Read: return "read";
  }
  // Reached only for a value outside the four stages; without it the function could end without
  // returning.
  return "?";
}

// The answer of a shape as one text: its value, or "error: <text>".
template <class T>
std::string shown(const Result<T>& r, const std::function<std::string(const T&)>& show) {
  return r ? show(*r) : "error: " + r.error();
}

// An empty list gives an empty text, which cannot be mistaken for a failure because those start
// with "error: ".
std::string pair_rows(const std::vector<std::pair<std::string, std::int64_t>>& rows) {
  std::string out;
  for (const auto& [id, n] : rows) out += id + "=" + std::to_string(n) + ";";
  return out;
}

// The get_ calls report a wrong storage class as an error instead of converting the value. That
// error is a DbError, so the shape running this reader still words it with its caller's text,
// unlike a reader that returns a text of its own.
db::DbResult<std::pair<std::string, std::int64_t>> read_pair(const Statement& row) {
  auto id = row.get_text(0);
  if (!id) return std::unexpected(id.error());
  auto n = row.get_i64(1);
  if (!n) return std::unexpected(n.error());
  return std::pair{std::move(*id), *n};
}

// Each test gets its own directory and table. dir_ is declared before conn_, so the connection is
// destroyed first and the directory after it.
class DbStatements : public ::testing::Test {
 protected:
  void SetUp() override {
    conn_ = open_test_db(dir_ / "s.sqlite3");
    // INTEGER affinity cannot convert 'text', so SQLite stores it as text. Row 'c' is there to
    // make integer readers fail on a row that does exist.
    exec_sql(conn_, "CREATE TABLE t (id TEXT PRIMARY KEY, n INTEGER NOT NULL); "
                    "INSERT INTO t VALUES ('a', 1), ('b', 2), ('c', 'text')");
  }
  TempDir dir_;
  Connection conn_;
};

// Every case reduces its outcome to one string, so counts, values, missing rows and failures can
// share a single table. The argument after the SQL decides the wording of a failure, and the
// values to bind come last.
TEST_F(DbStatements, EachShapeAnswersItsRowsOrTheCallersText) {
  using Run = std::function<std::string(Connection&)>;
  const auto count = [](const std::int64_t& n) { return "changed " + std::to_string(n); };
  const auto value = [](const std::int64_t& n) { return std::to_string(n); };
  const auto maybe = [](const std::optional<std::int64_t>& n) { return n ? std::to_string(*n) : "none"; };
  const auto as_shown = [&](const Status& s) { return s ? std::string("ok") : "error: " + s.error(); };
  struct Case {
    const char* name;
    Run run;
    std::string expected;
  };
  // The first case changes two rows: 1 and 2 are below 3, while 'text' compares greater than any
  // number. In the next ones a plain string is joined to SQLite's message with ": ", prefixed is
  // put in front exactly as written and so brings its own colon, and fixed drops the message.
  const Case cases[] = {
      // A write: its count; a constraint with the caller's context.
      {"write changes", [&](Connection& c) { return shown<std::int64_t>(run_write(c, "UPDATE t SET n = n + 10 WHERE n < ?1", "ctx", 3), count); },
       "changed 2"},
      {"write constraint in context",
       [&](Connection& c) { return shown<std::int64_t>(run_write(c, kInsert, "DB t insert failed", "a", 5), count); },
       "error: DB t insert failed: UNIQUE constraint failed: t.id"},
      {"write constraint prefixed",
       [&](Connection& c) { return as_shown(execute(c, kInsert, prefixed{"DB t insert failed: "}, "z", nullptr)); },
       "error: DB t insert failed: NOT NULL constraint failed: t.n"},
      {"write constraint fixed",
       [&](Connection& c) { return as_shown(execute(c, kInsert, fixed{"storage_failed"}, "a", 5)); },
       "error: storage_failed"},
      {"write text per step",
       [&](Connection& c) {
         // The callback receives the stage with the error. An unknown table is noticed while the
         // SQL is compiled, before anything is bound or stepped.
         return as_shown(execute(c, "UPDATE nowhere SET n = 1",
                                 [](Stage s, const DbError& e) { return stage_name(s) + ": " + e.message; }));
       },
       "error: prepare: no such table: nowhere"},
      {"write bind past the parameters",
       [&](Connection& c) {
         // Three values meet two parameters, so the failure comes at binding and no row is
         // inserted.
         return as_shown(execute(c, kInsert, [](Stage s, const DbError&) { return stage_name(s); }, "q", 1, 2));
       },
       "error: bind"},
      {"busy_or keeps other failures",
       [&](Connection& c) { return as_shown(execute(c, kInsert, busy_or{"DB t insert failed"}, "a", 5)); },
       "error: DB t insert failed: UNIQUE constraint failed: t.id"},
      // One row: the value, or the caller's text without one.
      {"one row", [&](Connection& c) { return shown<std::int64_t>(query_one(c, kById, "ctx", "not_found", first_i64, "b"), value); },
       "2"},
      {"one row missing, fixed text",
       [&](Connection& c) { return shown<std::int64_t>(query_one(c, kById, "ctx", "not_found", first_i64, "x"), value); },
       "error: not_found"},
      {"one row missing, as the database would",
       [&](Connection& c) {
         // no_rows_error turns the missing row into an error that passes through the context, with
         // a default message when none is given. The plain "not_found" of the case before is
         // returned without the context.
         return shown<std::int64_t>(query_one(c, kById, "DB t read failed", no_rows_error{}, first_i64, "x"), value);
       },
       "error: DB t read failed: Query returned no rows"},
      {"one row missing, own message prefixed",
       [&](Connection& c) {
         // The message given here replaces the default one but is still worded by prefixed.
         return shown<std::int64_t>(
             query_one(c, kById, prefixed{"DB t count failed: "}, no_rows_error{"no row"}, first_i64, "x"), value);
       },
       "error: DB t count failed: no row"},
      {"one row, reader refuses the storage class",
       [&](Connection& c) {
         // Row 'c' is found, so "not_found" does not apply; its text value is refused by
         // first_i64, and the failure counts as the read stage.
         return shown<std::int64_t>(
             query_one(c, kById, [](Stage s, const DbError& e) { return stage_name(s) + ": " + e.message; },
                       "not_found", first_i64, "c"),
             value);
       },
       "error: read: Invalid column type at index 0"},
      {"one row, reader's own text kept",
       [&](Connection& c) {
         // This reader returns a finished text instead of a DbError, and "ctx" is not put in front
         // of it.
         return shown<std::int64_t>(query_one(c, kById, "ctx", "not_found",
                                              [](const Statement&) -> Result<std::int64_t> { return fail("mine"); },
                                              "a"),
                                    value);
       },
       "error: mine"},
      {"one row of a write, constraint",
       [&](Connection& c) {
         // The insert fails before it can return a row. That has to surface as the constraint, not
         // as the missing-row text "none".
         return shown<std::int64_t>(query_one(c, kInsertReturning, "DB t add failed", "none", first_i64, "b", 3),
                                    value);
       },
       "error: DB t add failed: UNIQUE constraint failed: t.id"},
      // An optional row: none is an answer.
      {"optional row", [&](Connection& c) { return shown<std::optional<std::int64_t>>(query_optional(c, kById, "ctx", first_i64, "a"), maybe); },
       "1"},
      {"optional row missing",
       [&](Connection& c) { return shown<std::optional<std::int64_t>>(query_optional(c, kById, "ctx", first_i64, "x"), maybe); },
       "none"},
      {"optional row of a write, constraint fixed",
       [&](Connection& c) {
         // An empty optional stands only for a query that ran and found nothing; a failed write
         // remains an error.
         return shown<std::optional<std::int64_t>>(
             query_optional(c, kInsertReturning, fixed{"storage_failed"}, first_i64, "a", 3), maybe);
       },
       "error: storage_failed"},
      // Every row, in order; a failing reader stops the walk.
      {"rows",
       [&](Connection& c) {
         // The typeof filter leaves out row 'c', which read_pair would refuse.
         return shown<std::vector<std::pair<std::string, std::int64_t>>>(
             query_rows(c, "SELECT id, n FROM t WHERE typeof(n) = 'integer' AND n >= ?1 ORDER BY n", "ctx", read_pair, 0),
             pair_rows);
       },
       "a=1;b=2;"},
      {"no rows",
       [&](Connection& c) {
         // No n reaches 99, and an empty list counts as success.
         return shown<std::vector<std::pair<std::string, std::int64_t>>>(
             query_rows(c, "SELECT id, n FROM t WHERE typeof(n) = 'integer' AND n >= ?1", "ctx", read_pair, 99),
             pair_rows);
       },
       ""},
      {"rows, reader fails on a later row",
       [&](Connection& c) {
         // Rows 'a' and 'b' are read before 'c' fails at column 1. The rows already gathered are
         // not handed out; the caller gets only the error.
         return shown<std::vector<std::pair<std::string, std::int64_t>>>(
             query_rows(c, kAll, prefixed{"DB t list parse failed: "}, read_pair, 0), pair_rows);
       },
       "error: DB t list parse failed: Invalid column type at index 1"},
      {"rows of a write, constraint",
       [&](Connection& c) {
         return shown<std::vector<std::int64_t>>(query_rows(c, kInsertReturning, "DB t add failed", first_i64, "a", 3),
                                                 [](const std::vector<std::int64_t>& v) { return std::to_string(v.size()); });
       },
       "error: DB t add failed: UNIQUE constraint failed: t.id"},
      {"each row, visitor stops the walk",
       [&](Connection& c) {
         // Collected outside the walk, so it shows how far the visitor came: 'b' is added before
         // the stop, 'c' is not visited. The visitor's own text comes back without "ctx".
         std::string seen;
         auto walked = for_each_row(
             c, "SELECT id FROM t ORDER BY id", "ctx",
             [&](const Statement& row) -> Status {
               seen += row.column_text(0);
               if (row.column_text(0) == "b") return fail("stop at b");
               return {};
             });
         return seen + " " + as_shown(walked);
       },
       "ab error: stop at b"},
  };
  for (const auto& c : cases) {
    // Several cases write to the table, so each starts from the same three rows. Without this the
    // first update would leave 'b' at 12, and the case expecting 2 would fail.
    exec_sql(conn_, "DELETE FROM t; INSERT INTO t VALUES ('a', 1), ('b', 2), ('c', 'text')");
    EXPECT_EQ(c.run(conn_), c.expected) << c.name;
  }
}

// SQLite may notice a dropped table only when an already prepared statement is stepped and
// compiled again. The caller must still get the preparation text then, not the one for the step.
TEST_F(DbStatements, AfterASchemaChangeATextPerStepStillNamesThePreparation) {
  exec_sql(conn_, "CREATE TABLE gone (v INTEGER)");
  constexpr std::string_view kGone = "SELECT v FROM gone";
  const per_stage texts{"DB gone prepare failed", "DB gone bind failed", "DB gone step failed", "DB gone read failed"};
  // The same query runs with a text per stage, with those texts wrapped in busy_or, and with one
  // plain context. The wrapped run shows that busy_or passes the stage on to what it wraps.
  const auto run_all = [&] {
    const auto rows_text = [](const Result<std::vector<std::int64_t>>& r) { return r ? std::string("ok") : r.error(); };
    return std::vector<std::string>{rows_text(query_rows(conn_, kGone, texts, first_i64)),
                                    rows_text(query_rows(conn_, kGone, busy_or{texts}, first_i64)),
                                    rows_text(query_rows(conn_, kGone, "DB gone failed", first_i64))};
  };
  // This run has to come before the DROP, so that the same text has already been used on this
  // connection when the table disappears. The table is empty, and no rows is still "ok".
  EXPECT_EQ(run_all(), (std::vector<std::string>{"ok", "ok", "ok"}));
  exec_sql(conn_, "DROP TABLE gone");
  EXPECT_EQ(run_all(), (std::vector<std::string>{"DB gone prepare failed: no such table: gone",
                                                 "DB gone prepare failed: no such table: gone",
                                                 "DB gone failed: no such table: gone"}));
}

// The timeout is a shared setting, so the destructor puts it back even when an assertion ends the
// test early. It restores the default constant, not the value found before, so an inner instance
// would also end the effect of an outer one.
struct ShortBusyTimeout {
  explicit ShortBusyTimeout(int ms) { set_busy_timeout_for_tests(ms); }
  ~ShortBusyTimeout() { set_busy_timeout_for_tests(kBusyTimeoutMs); }
};

TEST_F(DbStatements, BusyReadsAsRetryableOnlyWhereTheCallerAsks) {
  // Shortened before the two connections below are opened, so that each blocked write gives up
  // quickly. The fixture's conn_ was opened earlier and takes no part here.
  ShortBusyTimeout quick(20);
  auto conn = open_test_db(dir_ / "s.sqlite3");
  auto holder = open_test_db(dir_ / "s.sqlite3");
  // IMMEDIATE takes the write lock at once, without a write of its own, so every write on conn
  // finds the database locked.
  exec_sql(holder, "BEGIN IMMEDIATE");
  const auto text = [](const Status& s) { return s ? std::string("ok") : s.error(); };
  const auto rows_text = [](const Result<std::vector<std::int64_t>>& r) { return r ? std::string("ok") : r.error(); };
  const auto one_text = [](const Result<std::int64_t>& r) { return r ? std::string("ok") : r.error(); };
  // The statements run while this array is being built, so all of them meet the lock; the loop
  // below only compares texts. The first case has no busy_or and keeps SQLite's message. In the
  // others the retryable text wins over whatever is wrapped, be it a context, a fixed text or a
  // callback.
  const struct {
    const char* name;
    std::string got;
    std::string expected;
  } cases[] = {
      {"context keeps the message", text(execute(conn, kInsert, "DB t insert failed", "q", 1)),
       "DB t insert failed: database is locked"},
      {"busy_or over a context", text(execute(conn, kInsert, busy_or{"DB t insert failed"}, "q", 1)),
       "database_busy_retryable"},
      {"busy_or over a fixed text", one_text(query_one(conn, kInsertReturning, busy_or{fixed{"audit_failed"}}, "none",
                                                       first_i64, "q", 1)),
       "database_busy_retryable"},
      {"busy_or over a text per step",
       rows_text(query_rows(conn, kInsertReturning,
                            busy_or{[](Stage s, const DbError&) { return stage_name(s); }}, first_i64, "q", 1)),
       "database_busy_retryable"},
      {"busy_or over a callback", text(execute(conn, kInsert, busy_or{[](const DbError&) { return std::string("cb"); }}, "q", 1)),
       "database_busy_retryable"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.expected) << c.name;
  // None of the blocked attempts stored 'q', so the write that follows meets no UNIQUE constraint.
  exec_sql(holder, "ROLLBACK");
  // Once the lock is gone the same write goes through.
  EXPECT_EQ(text(execute(conn, kInsert, busy_or{"DB t insert failed"}, "q", 1)), "ok");
}

}  // namespace
}  // namespace tovemar::db
