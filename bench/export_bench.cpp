// Export at scale, each beside a raw run of the same work: a 2,000-file,
// 50 MB bundle beside the same files written, flushed and renamed by hand,
// and the snapshot of 10,000 tasks and 10,000 notes beside the raw SELECTs
// stepping every column of the same rows.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>
#include <string>

#include "bench_guard.h"
#include "state/runtime_state.h"
#include "db/database_state.h"
#include "db/active_database.h"
#include "db_setup/schema.h"
#include "features/export/bundle_writer.h"
#include "features/export/export_snapshot.h"
#include "features/notes/store/note_record.h"
#include "json/json.h"
#include "util/memory.h"

namespace {

namespace fs = std::filesystem;
namespace exports = tovemar::exports;

// Measures two export paths against hand-written work of the same size. The bundle pair share one
// in-memory file list and write it into a temporary folder per benchmark, deleting the finished
// bundle between passes with the clock stopped. The snapshot pair share one database file, filled
// on first use and only read afterwards: one side builds the snapshot and its JSON, the other
// steps two SELECTs. The bundle pair run three fixed passes, while the snapshot pair leave the
// pass count to the benchmark library. mkdtemp fills in the trailing XXXXXX in place, so names
// passed to the folder helper must end with it.
fs::path make_temp_dir(const char* name) {
  std::string tmpl = (fs::temp_directory_path() / name).string();
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  return tmpl;
}

constexpr int kBundleFiles = 2000;
// 50 << 20 is 52,428,800 bytes; divided by 2,000 files, integer division gives bodies of 26,214
// bytes and drops a remainder of 800 bytes over the bundle.
constexpr std::size_t kBundleBytes = 50u << 20;

// 2,000 files of 25 KiB in 20 folders.
const std::vector<exports::ExportBundleFileInput>& bundle_files() {
  // Built once on the first call and shared by both bundle benchmarks, so neither times the making
  // of the strings and both write the same bytes.
  static const auto files = [] {
    std::vector<exports::ExportBundleFileInput> out;
    const std::string body(kBundleBytes / kBundleFiles, 'n');
    for (int i = 0; i < kBundleFiles; ++i) {
      // i % 20 spreads the files evenly, 100 to a folder: i = 27 gives "notes 7/note-27.md". The
      // raw benchmark creates folders under these same names, so the two patterns must change
      // together.
      out.push_back({"notes " + std::to_string(i % 20) + "/note-" + std::to_string(i) + ".md", body, std::nullopt});
    }
    return out;
  }();
  return files;
}

void BM_ExportBundle2000Files50MB(benchmark::State& state) {
  const auto dest = make_temp_dir("tovemar-export-bench-XXXXXX");
  exports::ExportWriteBundleInput input{dest.string(), "bundle.tmp", "bundle", bundle_files()};
  for (auto _ : state) {
    auto written = exports::write_export_bundle(input);
    if (!written) {
      state.SkipWithError(written.error().c_str());
      break;
    }
    state.PauseTiming();
    // The finished bundle goes before the next pass so that the final name is free again; the
    // removal stays outside the measured time.
    fs::remove_all(dest / "bundle");
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBundleBytes));
  fs::remove_all(dest);
}
TOVEMAR_BENCHMARK(BM_ExportBundle2000Files50MB)->Unit(benchmark::kMillisecond)->Iterations(3);

// The same folders and files, each written and flushed, the folders flushed
// and the folder renamed: the floor for a bundle that survives a power cut.
void BM_ExportBundle2000Files50MBRaw(benchmark::State& state) {
  const auto dest = make_temp_dir("tovemar-export-bench-XXXXXX");
  const auto& files = bundle_files();
  for (auto _ : state) {
    const auto temp = dest / "bundle.tmp";
    fs::create_directory(temp);
    // The files below are opened without creating parent folders, so the 20 folder names used by
    // bundle_files() must exist first.
    for (int d = 0; d < 20; ++d) fs::create_directory(temp / ("notes " + std::to_string(d)));
    for (const auto& f : files) {
      const int fd = ::open((temp / f.relative_path).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
      if (::write(fd, f.contents->data(), f.contents->size()) < 0 || ::fsync(fd) != 0) state.SkipWithError("write");
      ::close(fd);
    }
    // Flushing a file does not cover its name in the folder, so the folders get their own fsync
    // once their files are written.
    for (int d = 0; d < 20; ++d) {
      const int fd = ::open((temp / ("notes " + std::to_string(d))).c_str(), O_RDONLY | O_DIRECTORY);
      ::fsync(fd);
      ::close(fd);
    }
    // Renaming onto a folder that still holds files would throw, which is why the previous pass's
    // bundle is removed at the end of the loop.
    fs::rename(temp, dest / "bundle");
    // The rename changes entries of dest, so dest is flushed after it, not before.
    const int fd = ::open(dest.c_str(), O_RDONLY | O_DIRECTORY);
    ::fsync(fd);
    ::close(fd);
    state.PauseTiming();
    fs::remove_all(dest / "bundle");
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBundleBytes));
  fs::remove_all(dest);
}
TOVEMAR_BENCHMARK(BM_ExportBundle2000Files50MBRaw)->Unit(benchmark::kMillisecond)->Iterations(3);

// A prepared file with 10,000 tasks and 10,000 notes in "default".
struct SnapshotFile {
  SnapshotFile() {
    // As the host process does at start.
    tovemar::memory::keep_freed_memory_for_reuse();
    dir = make_temp_dir("tovemar-export-bench-XXXXXX");
    path = dir / "tovemar.sqlite3";
    // The schema step comes first because the INSERTs below need its tables.
    if (!tovemar::db_setup::migrate_schema(path, false)) throw std::runtime_error("schema step failed");
    sqlite3* db = nullptr;
    sqlite3_open(path.c_str(), &db);
    // The recursive query counts from 1 and stops after 10,000, as row 9,999 is the last to pass i
    // < 10000. created_at is i, so ordering by it follows the number, where text ids alone would
    // put task-10 before task-2.
    const char* fill = R"sql(
BEGIN;
WITH RECURSIVE seq(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM seq WHERE i < 10000)
INSERT INTO tasks (id, user_id, workspace_id, title, body_md, created_at, updated_at)
  SELECT 'task-' || i, 'local', 'default', 'Task ' || i, 'Some body text for task ' || i, i, i FROM seq;
WITH RECURSIVE seq(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM seq WHERE i < 10000)
INSERT INTO notes (id, user_id, workspace_id, title, body_md, created_at, updated_at)
  SELECT 'note-' || i, 'local', 'default', 'Note ' || i, 'Some body text for note ' || i, i, i FROM seq;
COMMIT;
)sql";
    if (sqlite3_exec(db, fill, nullptr, nullptr, nullptr) != SQLITE_OK) throw std::runtime_error(sqlite3_errmsg(db));
    sqlite3_close(db);
    tovemar::db::install_database_preparation(tovemar::db_setup::prepare_database_file);
  }
  ~SnapshotFile() { fs::remove_all(dir); }
  fs::path dir;
  fs::path path;
};

// Filled on the first call and removed at program exit. Callers fetch it before opening anything,
// so the preparation step is installed by then.
SnapshotFile& snapshot_file() {
  static SnapshotFile f;
  return f;
}

// What the command does: the guard, the nine lists and the answer's JSON.
void BM_ExportSnapshot10kTasks10kNotes(benchmark::State& state) {
  auto& file = snapshot_file();
  tovemar::db::DatabaseState db_state(file.dir, file.path);
  tovemar::state::AppRuntimeState runtime;
  for (auto _ : state) {
    auto snapshot = exports::export_snapshot_get(runtime, db_state, "default");
    // Exact counts keep a snapshot that lost rows from being reported as a fast one.
    if (!snapshot || snapshot->tasks.size() != 10000 || snapshot->notes.size() != 10000) {
      state.SkipWithError(snapshot ? "wrong row count" : snapshot.error().c_str());
      break;
    }
    auto text = tovemar::json::to_text(*snapshot);
    benchmark::DoNotOptimize(text);
  }
}
TOVEMAR_BENCHMARK(BM_ExportSnapshot10kTasks10kNotes)->Unit(benchmark::kMillisecond);

// The two big SELECTs stepped to the end, every column read.
void BM_ExportSnapshot10kTasks10kNotesRawSelects(benchmark::State& state) {
  auto& file = snapshot_file();
  sqlite3* db = nullptr;
  sqlite3_open_v2(file.path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  const std::vector<std::string> statements = {
      "SELECT * FROM tasks WHERE user_id = 'local' AND workspace_id = 'default' AND deleted_at IS NULL "
      "ORDER BY created_at, id",
      "SELECT " + std::string(tovemar::notes::kNoteColumnsFull) +
          " FROM notes WHERE user_id = 'local' AND workspace_id = 'default' AND deleted_at IS NULL "
          "ORDER BY created_at, id"};
  for (auto _ : state) {
    std::size_t bytes = 0;
    for (const auto& sql : statements) {
      sqlite3_stmt* stmt = nullptr;
      // Prepared anew in each pass, so compiling the SQL is part of the raw time.
      sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr);
      while (sqlite3_step(stmt) == SQLITE_ROW) {
        for (int c = 0; c < sqlite3_column_count(stmt); ++c) {
          // Asking for text makes SQLite convert integers as well, and the byte count on the next
          // line is then the length of that text: 'task-42' adds 7, a NULL adds 0.
          sqlite3_column_text(stmt, c);
          bytes += static_cast<std::size_t>(sqlite3_column_bytes(stmt, c));
        }
      }
      sqlite3_finalize(stmt);
    }
    benchmark::DoNotOptimize(bytes);
  }
  sqlite3_close(db);
}
TOVEMAR_BENCHMARK(BM_ExportSnapshot10kTasks10kNotesRawSelects)->Unit(benchmark::kMillisecond);

}  // namespace
