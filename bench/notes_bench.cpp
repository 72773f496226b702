// The notes on large files. Start-up: the schema step and the first open
// of a file holding 12,000 notes (about 120 MB of bodies, one in ten linking
// to another note), beside opening the same file raw and reading one
// figure. Search: the note list query over 10,000 notes beside the bare
// full-text query it is built on, in the same run.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <filesystem>
#include <iostream>
#include <stdexcept>
#include <string>

#include "bench_guard.h"
#include "db/active_database.h"
#include "db/connection.h"
#include "db/database_state.h"
#include "db_setup/schema.h"
#include "features/notes/store/note_fts.h"
#include "features/notes/store/note_links.h"
#include "features/notes/store/note_search.h"

namespace {

using tovemar::db::DatabaseState;

void exec_or_throw(sqlite3* db, const std::string& sql) {
  char* err = nullptr;
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
    const std::string message = err ? err : "exec failed";
    sqlite3_free(err);
    throw std::runtime_error(message);
  }
}

// A prepared file with `count` notes whose bodies are `body_bytes` long:
// words shared by all, a word shared by one note in a hundred ("topicN"),
// one unique to each, and a link to the next note in one of ten.
struct NotesFile {
  NotesFile(int count, int body_bytes) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tovemar-notes-bench-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    dir = tmpl;
    path = dir / "tovemar.sqlite3";
    if (!tovemar::db_setup::migrate_schema(path, false)) throw std::runtime_error("schema step failed");
    sqlite3* db = nullptr;
    if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) throw std::runtime_error("open failed");
    exec_or_throw(db, "BEGIN");
    exec_or_throw(db, "WITH RECURSIVE seq(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM seq WHERE i < " +
                          std::to_string(count) +
                          ") INSERT INTO notes (id, workspace_id, title, body_md, created_at, updated_at) "
                          "SELECT 'note-' || i, 'default', 'Note ' || i, "
                          "'unique' || i || ' topic' || (i % 100) || ' ' || "
                          "CASE WHEN i % 10 = 0 THEN '[[Note ' || (i + 1) || ']] ' ELSE '' END || "
                          "substr(replace(hex(zeroblob(" +
                          std::to_string(body_bytes / 17 + 1) + ")), '00', 'alpha beta gamma '), 1, " +
                          std::to_string(body_bytes) + "), i, i FROM seq");
    exec_or_throw(db, "COMMIT");
    sqlite3_close(db);
    // The rows written above reach the index through its triggers; one more
    // schema step settles the links and is the state every start finds.
    if (!tovemar::db_setup::migrate_schema(path, false)) throw std::runtime_error("schema step failed");
    tovemar::db::install_database_preparation(tovemar::db_setup::prepare_database_file);
  }
  ~NotesFile() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  std::filesystem::path dir;
  std::filesystem::path path;
};

NotesFile& startup_file() {
  static NotesFile f(12000, 10000);
  return f;
}

NotesFile& search_file() {
  static NotesFile f(10000, 1000);
  return f;
}

// SQLite's own peak allocation during one iteration, in MiB. (The
// process's resident size says little here: the fixture's set-up has
// already grown the heap the iterations reuse. Measure the host's with
// /usr/bin/time on a data folder holding such a file.)
void report_memory(benchmark::State& state) {
  state.counters["sqlite_peak_MiB"] =
      benchmark::Counter(static_cast<double>(sqlite3_memory_highwater(1)) / (1024.0 * 1024.0));
}

// What a start or a switch to this file costs before the first answer: the
// schema step (with the full-text check and the check that the links still
// match the bodies; nothing was written since the last start, so no rebuild)
// and the first open with its once-per-file preparation. The rebuild a write
// without the extraction calls for is BM_NotesLinkRebuildOn12000Notes.
void BM_NotesStartupOn12000Notes(benchmark::State& state) {
  auto& file = startup_file();
  for (auto _ : state) {
    state.PauseTiming();
    sqlite3_memory_highwater(1);
    state.ResumeTiming();
    if (!tovemar::db_setup::migrate_schema(file.path, false)) {
      state.SkipWithError("schema step failed");
      break;
    }
    DatabaseState db_state(file.dir, file.path);
    auto conn = tovemar::db::open_active_database(db_state);
    if (!conn) {
      state.SkipWithError(conn.error().c_str());
      break;
    }
    benchmark::DoNotOptimize(conn->handle());
    state.PauseTiming();
    report_memory(state);
    state.ResumeTiming();
  }
}
TOVEMAR_BENCHMARK(BM_NotesStartupOn12000Notes)->Unit(benchmark::kMillisecond)->Iterations(5);

// The two parts of the schema step that grow with the notes, alone.
void BM_NotesLinkRebuildOn12000Notes(benchmark::State& state) {
  auto conn = tovemar::db::open_database_connection(startup_file().path);
  if (!conn) throw std::runtime_error(conn.error());
  for (auto _ : state) {
    if (!tovemar::notes::note_links_rebuild(*conn)) {
      state.SkipWithError("rebuild failed");
      break;
    }
  }
}
TOVEMAR_BENCHMARK(BM_NotesLinkRebuildOn12000Notes)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_NotesFtsEnsureOn12000Notes(benchmark::State& state) {
  auto conn = tovemar::db::open_database_connection(startup_file().path);
  if (!conn) throw std::runtime_error(conn.error());
  for (auto _ : state) tovemar::notes::fts_tables_ensure(*conn);
}
TOVEMAR_BENCHMARK(BM_NotesFtsEnsureOn12000Notes)->Unit(benchmark::kMillisecond)->Iterations(5);

// The floor: open the same file and read one figure from it.
void BM_NotesStartupRawOpen(benchmark::State& state) {
  auto& file = startup_file();
  for (auto _ : state) {
    state.PauseTiming();
    sqlite3_memory_highwater(1);
    state.ResumeTiming();
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(file.path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
      state.SkipWithError("open failed");
      break;
    }
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(db, "SELECT COUNT(*) FROM notes", -1, &stmt, nullptr);
    sqlite3_step(stmt);
    benchmark::DoNotOptimize(sqlite3_column_int64(stmt, 0));
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    state.PauseTiming();
    report_memory(state);
    state.ResumeTiming();
  }
}
TOVEMAR_BENCHMARK(BM_NotesStartupRawOpen)->Unit(benchmark::kMillisecond);

// The note list query for a word one note in a hundred holds.
void BM_NotesSearch10000(benchmark::State& state) {
  auto& file = search_file();
  auto conn = tovemar::db::open_database_connection(file.path);
  if (!conn) throw std::runtime_error(conn.error());
  tovemar::notes::NoteListFilters filters;
  filters.query = "topic37";
  std::size_t rows = 0;
  for (auto _ : state) {
    auto found = tovemar::notes::notes_search(*conn, "default", filters);
    if (!found) {
      state.SkipWithError(found.error().c_str());
      break;
    }
    rows = found->size();
    benchmark::DoNotOptimize(found->data());
  }
  state.counters["rows"] = static_cast<double>(rows);
}
TOVEMAR_BENCHMARK(BM_NotesSearch10000)->Unit(benchmark::kMicrosecond);

// A word no note holds as a token but many hold inside longer words: the
// index answers nothing and the substring scan runs.
void BM_NotesSearch10000SubstringFallback(benchmark::State& state) {
  auto& file = search_file();
  auto conn = tovemar::db::open_database_connection(file.path);
  if (!conn) throw std::runtime_error(conn.error());
  tovemar::notes::NoteListFilters filters;
  filters.query = "nique99";
  std::size_t rows = 0;
  std::streambuf* saved = std::cerr.rdbuf(nullptr);  // the fallback's line on every call
  for (auto _ : state) {
    auto found = tovemar::notes::notes_search(*conn, "default", filters);
    if (!found) {
      state.SkipWithError(found.error().c_str());
      break;
    }
    rows = found->size();
  }
  std::cerr.rdbuf(saved);
  state.counters["rows"] = static_cast<double>(rows);
}
TOVEMAR_BENCHMARK(BM_NotesSearch10000SubstringFallback)->Unit(benchmark::kMillisecond);

// The bare full-text query the list query is built on: same match, same
// rows, same order, every column stepped through.
void BM_NotesSearch10000RawFts(benchmark::State& state) {
  auto& file = search_file();
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(file.path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    throw std::runtime_error("open failed");
  }
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db,
                         "SELECT n.id, n.workspace_id, n.title, n.body_md, n.is_pinned, n.section_id, n.note_kind, "
                         "n.note_date, n.archived_at, n.tag_ids, n.shared_with_user_ids, n.author_user_id, "
                         "n.is_private, n.created_at, n.updated_at, n.server_version, n.deleted_at "
                         "FROM notes_fts JOIN notes AS n ON n.rowid = notes_fts.rowid "
                         "WHERE n.user_id = 'local' AND n.workspace_id = 'default' AND notes_fts MATCH '\"topic37\"' "
                         "AND n.archived_at IS NULL ORDER BY bm25(notes_fts), n.updated_at DESC",
                         -1, &stmt, nullptr) != SQLITE_OK) {
    throw std::runtime_error(sqlite3_errmsg(db));
  }
  std::size_t rows = 0;
  for (auto _ : state) {
    rows = 0;
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      for (int c = 0; c < 17; ++c) benchmark::DoNotOptimize(sqlite3_column_text(stmt, c));
      ++rows;
    }
    sqlite3_reset(stmt);
  }
  state.counters["rows"] = static_cast<double>(rows);
  sqlite3_finalize(stmt);
  sqlite3_close(db);
}
TOVEMAR_BENCHMARK(BM_NotesSearch10000RawFts)->Unit(benchmark::kMicrosecond);

}  // namespace
