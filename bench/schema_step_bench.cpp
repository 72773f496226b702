// A new user's database, as a first sign-in makes it: the user's file made
// and prepared the way db_use_user does (schema step, preparation, catalog
// seed, selection), beside the raw creation of the very same schema and rows
// in one transaction on one connection. The raw side replays what a file
// made by the schema step holds (its CREATE statements in their order, then
// its rows), so both sides end with the same file.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <filesystem>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench_guard.h"
#include "db/active_database.h"
#include "db/connection.h"
#include "db/database_state.h"
#include "db_setup/database_selection.h"
#include "db_setup/schema.h"

namespace {

using tovemar::db::DatabaseState;

// Times making a new user's database against replaying its finished content through plain SQL. The
// fixture makes one template user by the same route as the timed side, then reads that file back
// into two lists: CREATE statements in creation order, and rows already written as SQL literals.
// The raw benchmark runs both lists through exec_or_throw in one transaction. Both benchmarks
// number their files from one shared counter, so no iteration meets a file that an earlier one
// made.
void exec_or_throw(sqlite3* db, const std::string& sql) {
  char* message = nullptr;
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
    const std::string text = message ? message : "?";
    sqlite3_free(message);
    throw std::runtime_error(text + " in: " + sql.substr(0, 200));
  }
}

struct Table {
  std::string name;
  std::vector<std::vector<std::string>> rows;  // quoted literals
};

struct Fixture {
  Fixture() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tovemar-schema-bench-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    dir = tmpl;
    tovemar::db::install_database_preparation(tovemar::db_setup::prepare_database_file);
    state = std::make_unique<DatabaseState>(dir, dir / "tovemar.sqlite3");
    if (!tovemar::db_setup::migrate_schema(dir / "tovemar.sqlite3", false)) throw std::runtime_error("schema step failed");
    // What a user's file holds once made: the script the raw side replays.
    const auto made = make_user_file("template-user");
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(made.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
      throw std::runtime_error("open failed");
    }
    std::set<std::string> virtual_tables;
    std::vector<std::string> tables;
    sqlite3_stmt* st = nullptr;
    // Rowid order is creation order here, so a table comes before the indexes and triggers built
    // on it. Indexes that SQLite makes by itself for UNIQUE or PRIMARY KEY have no sql and are
    // left out, as their table brings them back.
    sqlite3_prepare_v2(db, "SELECT type, name, sql FROM sqlite_master WHERE sql IS NOT NULL ORDER BY rowid", -1, &st,
                       nullptr);
    while (sqlite3_step(st) == SQLITE_ROW) {
      const std::string type = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
      const std::string name = reinterpret_cast<const char*>(sqlite3_column_text(st, 1));
      const std::string sql = reinterpret_cast<const char*>(sqlite3_column_text(st, 2));
      // Names with this prefix are reserved by SQLite, and a replayed CREATE for one would be
      // refused.
      if (name.starts_with("sqlite_")) continue;
      bool shadow = false;
      // A virtual table can make helper tables of its own: one named v may make v_data, which the
      // replayed CREATE VIRTUAL TABLE makes again. The prefix test knows only the virtual tables
      // read so far, so it relies on each being listed before its helpers.
      for (const auto& v : virtual_tables) shadow = shadow || name.starts_with(v + "_");
      if (shadow) continue;
      if (sql.starts_with("CREATE VIRTUAL TABLE")) virtual_tables.insert(name);
      else if (type == "table") tables.push_back(name);
      schema.push_back(sql);
    }
    sqlite3_finalize(st);
    for (const auto& name : tables) {
      Table t{name, {}};
      // Prepared but not stepped, just to learn the column names. For columns a and b the loop
      // below builds SELECT quote("a"), quote("b").
      sqlite3_prepare_v2(db, ("SELECT * FROM \"" + name + "\"").c_str(), -1, &st, nullptr);
      const int columns = sqlite3_column_count(st);
      std::string quote_sql = "SELECT ";
      for (int c = 0; c < columns; ++c) {
        quote_sql += std::string(c ? ", " : "") + "quote(\"" + sqlite3_column_name(st, c) + "\")";
      }
      sqlite3_finalize(st);
      sqlite3_prepare_v2(db, (quote_sql + " FROM \"" + name + "\" ORDER BY rowid").c_str(), -1, &st, nullptr);
      while (sqlite3_step(st) == SQLITE_ROW) {
        std::vector<std::string> row;
        // quote() turns NULL into the text NULL and doubles the quotes inside strings, so each
        // cell arrives as text that can be pasted into an INSERT.
        for (int c = 0; c < columns; ++c) row.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, c)));
        t.rows.push_back(std::move(row));
      }
      sqlite3_finalize(st);
      if (!t.rows.empty()) data.push_back(std::move(t));
    }
    sqlite3_close_v2(db);
  }
  ~Fixture() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }

  // The user's file through the sign-in's own steps; its path.
  std::filesystem::path make_user_file(const std::string& user) {
    // Held over both steps, since the opening and the selection each take the locked value.
    auto lifecycle = state->lifecycle->lock();
    if (!lifecycle) throw std::runtime_error("lifecycle lock");
    auto opened = tovemar::db_setup::open_user_database_checked(dir, user, **lifecycle);
    if (!opened) throw std::runtime_error(opened.error());
    if (!tovemar::db_setup::select_active_database(*state, **lifecycle, user, opened->database_path)) {
      throw std::runtime_error("select failed");
    }
    return opened->database_path;
  }

  std::filesystem::path dir;
  std::unique_ptr<DatabaseState> state;
  std::vector<std::string> schema;
  std::vector<Table> data;
  int next = 0;
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_NewUserDatabaseThroughSignIn(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    try {
      benchmark::DoNotOptimize(f.make_user_file("user-" + std::to_string(++f.next)));
    } catch (const std::exception& e) {
      // An exception leaving a benchmark would end the whole run, so it becomes an error on this
      // one.
      state.SkipWithError(e.what());
      return;
    }
  }
}

void BM_RawNewDatabaseOneTransaction(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    const std::string path = (f.dir / ("raw-" + std::to_string(++f.next) + ".sqlite3")).string();
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX,
                        nullptr) != SQLITE_OK) {
      state.SkipWithError("open failed");
      return;
    }
    try {
      sqlite3_busy_timeout(db, tovemar::db::kBusyTimeoutMs);
      // These settings belong to the connection, and SQLite ignores a change to foreign_keys
      // inside a transaction, so they come before BEGIN.
      exec_or_throw(db, "PRAGMA secure_delete = ON");
      exec_or_throw(db, "PRAGMA foreign_keys = ON");
      exec_or_throw(db, "PRAGMA recursive_triggers = OFF");
      exec_or_throw(db, "BEGIN IMMEDIATE");
      for (const auto& sql : f.schema) exec_or_throw(db, sql);
      for (const auto& t : f.data) {
        for (const auto& row : t.rows) {
          // No column list is given, so the cells must stand in table order, which the fixture's
          // SELECT * gave them.
          std::string sql = "INSERT INTO \"" + t.name + "\" VALUES (";
          for (std::size_t c = 0; c < row.size(); ++c) sql += (c ? ", " : "") + row[c];
          exec_or_throw(db, sql + ")");
        }
      }
      exec_or_throw(db, "COMMIT");
    } catch (const std::exception& e) {
      state.SkipWithError(e.what());
    }
    // Reached after an error as well; closing then rolls back the unfinished transaction.
    sqlite3_close_v2(db);
  }
}

TOVEMAR_BENCHMARK(BM_NewUserDatabaseThroughSignIn)->Unit(benchmark::kMillisecond)->Iterations(40);
TOVEMAR_BENCHMARK(BM_RawNewDatabaseOneTransaction)->Unit(benchmark::kMillisecond)->Iterations(40);

}  // namespace
