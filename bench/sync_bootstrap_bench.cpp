// Applying a bootstrap snapshot of 100,000 work-item rows against a raw bulk
// insert of the same rows in the same run: the raw rows use one transaction
// and one prepared INSERT per table with the values already converted, so
// the gap is the apply's own work (conversions, the guards, the clear, the
// tag and section lookups, the link visibility checks and the carry-over).
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <filesystem>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "bench_guard.h"
#include "db/connection.h"
#include "db_setup/schema.h"
#include "sync_apply/bootstrap_apply.h"

namespace {

using namespace tovemar;
// Times loading one workspace of 100,000 rows through apply_bootstrap_snapshot and through
// hand-written INSERTs. The snapshot is built once in memory and a database file with the schema
// once on disk; each iteration then works on its own copy of that file, made while the timer is
// paused. Both sides read the same snapshot, but the raw one has timestamps, user ids and tag
// names ready in its SQL or bindings. The copies share one path, so a connection has to be closed
// before the next iteration starts.
constexpr const char* kWs = "ws-bench";
constexpr int kTags = 5'000, kSections = 5'000, kTemplates = 5'000, kNotes = 35'000, kTasks = 40'000, kLinks = 10'000;
// The benchmarks report a literal 100,000 items per iteration, so changing one table's size
// without evening out the others stops the build here.
static_assert(kTags + kSections + kTemplates + kNotes + kTasks + kLinks == 100'000);

// Gives ids such as tag-7. They depend only on kind and index, so a row can refer to another by
// computing its id, without a lookup.
std::string id(const char* kind, int i) { return std::string(kind) + "-" + std::to_string(i); }

sync_apply::SyncBootstrapSnapshotV1 make_snapshot() {
  sync_apply::SyncBootstrapSnapshotV1 s;
  for (int i = 0; i < kTags; ++i) {
    s.tags.push_back({id("tag", i), kWs, "Tag " + std::to_string(i), "#aa00" + std::to_string(i % 10), 1,
                      json::Value(nlohmann::json(1000 + i)), json::Value(nlohmann::json(2000 + i)), std::nullopt});
  }
  for (int i = 0; i < kSections; ++i) {
    s.note_sections.push_back({id("sec", i), kWs, "Section " + std::to_string(i), 1, json::Value(nlohmann::json(1)),
                               json::Value(nlohmann::json(2)), std::nullopt});
  }
  for (int i = 0; i < kTemplates; ++i) {
    sync::SyncBootstrapTemplateDto t;
    t.id = id("tpl", i);
    t.workspace_id = kWs;
    t.name = "Template " + std::to_string(i);
    t.title_format = "{date}";
    t.body_md = "# Body";
    t.auto_tags_json = json::Value(nlohmann::json::array({"a", "b"}));
    t.updated_at = json::Value(nlohmann::json(5));
    s.templates.push_back(std::move(t));
  }
  for (int i = 0; i < kNotes; ++i) {
    sync::SyncBootstrapNoteDto n;
    n.id = id("note", i);
    n.workspace_id = kWs;
    n.title = "Note " + std::to_string(i);
    n.body_md = "Some text of note " + std::to_string(i);
    // The modulo wraps the 35,000 notes over 5,000 sections and 5,000 tags, seven to each: note
    // 5,003 gets sec-3 and tag-3. Each reference thus points at a row of this same snapshot.
    n.section_id = id("sec", i % kSections);
    n.tag_ids = {id("tag", i % kTags)};
    n.updated_at = json::Value(nlohmann::json(7));
    s.notes.push_back(std::move(n));
  }
  for (int i = 0; i < kTasks; ++i) {
    sync::SyncBootstrapTaskDto t;
    t.id = id("task", i);
    t.workspace_id = kWs;
    t.title = "Task " + std::to_string(i);
    t.status = i % 3 == 0 ? "ongoing" : "new";
    t.due_date = "2026-01-15";
    t.tag_ids = {id("tag", i % kTags)};
    t.updated_at = json::Value(nlohmann::json(9));
    s.tasks.push_back(std::move(t));
  }
  for (int i = 0; i < kLinks; ++i) {
    // Link i joins task i and note i, so kLinks must stay no larger than kTasks and kNotes, or
    // links would point at rows the snapshot doesn't hold.
    s.task_note_links.push_back({id("task", i), id("note", i), json::Value(nlohmann::json(3)), json::Value()});
  }
  return s;
}

struct Fixture {
  Fixture() : snapshot(make_snapshot()) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tovemar-bench-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    dir = tmpl;
    prepared = dir / "prepared.sqlite3";
    // The schema step runs once, and copying its file lets each iteration start from the same
    // state without paying for the step again.
    if (!db_setup::migrate_schema(prepared, false)) throw std::runtime_error("schema step failed");
  }
  ~Fixture() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  // A fresh copy of the prepared file for one iteration.
  std::filesystem::path fresh() const {
    const auto path = dir / "run.sqlite3";
    // copy_file refuses a target that exists, so the last iteration's file goes first. On the
    // first call there is nothing to remove, and remove just returns false.
    std::filesystem::remove(path);
    std::filesystem::copy_file(prepared, path);
    return path;
  }
  std::filesystem::path dir;
  std::filesystem::path prepared;
  sync_apply::SyncBootstrapSnapshotV1 snapshot;
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_BootstrapSnapshotApply100k(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    state.PauseTiming();
    const auto path = f.fresh();
    auto conn = db::open_database_connection(path);
    if (!conn) {
      // SkipWithError doesn't leave the loop body by itself; without the break the missing
      // connection would be dereferenced below.
      state.SkipWithError(conn.error().c_str());
      break;
    }
    state.ResumeTiming();
    auto counts = sync_apply::apply_bootstrap_snapshot(*conn, kWs, "u1", f.snapshot, "1", std::nullopt);
    if (!counts) {
      state.SkipWithError(counts.error().c_str());
      break;
    }
    benchmark::DoNotOptimize(counts->tasks);
  }
  state.SetItemsProcessed(state.iterations() * 100'000);
}

void check(sqlite3* db, int rc) {
  // An INSERT's step ends in SQLITE_DONE while prepare and exec give SQLITE_OK, so both count as
  // success.
  if (rc != SQLITE_OK && rc != SQLITE_DONE) throw std::runtime_error(sqlite3_errmsg(db));
}

// The same rows through plain prepared INSERTs in one transaction.
void BM_RawBulkInsert100k(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    state.PauseTiming();
    const auto path = f.fresh();
    sqlite3* db = nullptr;
    check(db, sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr));
    state.ResumeTiming();
    check(db, sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr));
    auto insert_all = [&](const char* sql, int rows, auto bind) {
      sqlite3_stmt* stmt = nullptr;
      check(db, sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr));
      for (int i = 0; i < rows; ++i) {
        // SQLite refuses to bind on a statement that has been stepped and not reset, so the reset
        // comes before the binding; on the fresh statement it does nothing. The last row's run is
        // ended by the finalize.
        sqlite3_reset(stmt);
        bind(stmt, i);
        check(db, sqlite3_step(stmt));
      }
      sqlite3_finalize(stmt);
    };
    auto text = [](sqlite3_stmt* s, int at, const std::string& v) {
      // SQLITE_TRANSIENT makes SQLite copy the text at once. Some callers pass temporaries, such
      // as the tag list or the string made from kWs, and those are gone before the row is stepped.
      sqlite3_bind_text(s, at, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
    };
    const auto& snap = f.snapshot;
    // Rows that others refer to go in first: tags and sections before notes and tasks, and the
    // links after both their ends.
    insert_all("INSERT INTO tags(id, workspace_id, name, color, server_version, created_at, updated_at) "
               "VALUES (?1, ?2, ?3, ?4, 1, 1000, 2000)",
               kTags, [&](sqlite3_stmt* s, int i) {
                 text(s, 1, snap.tags[i].id);
                 text(s, 2, kWs);
                 text(s, 3, snap.tags[i].name);
                 text(s, 4, *snap.tags[i].color);
               });
    insert_all("INSERT INTO note_sections(id, workspace_id, name, server_version, created_at, updated_at) "
               "VALUES (?1, ?2, ?3, 1, 1, 2)",
               kSections, [&](sqlite3_stmt* s, int i) {
                 text(s, 1, snap.note_sections[i].id);
                 text(s, 2, kWs);
                 text(s, 3, snap.note_sections[i].name);
               });
    insert_all("INSERT INTO templates(id, user_id, workspace_id, name, title_format, body_md, auto_tags, created_at, "
               "updated_at) VALUES (?1, 'local', ?2, ?3, '{date}', '# Body', '[\"a\",\"b\"]', 5, 5)",
               kTemplates, [&](sqlite3_stmt* s, int i) {
                 text(s, 1, snap.templates[i].id);
                 text(s, 2, kWs);
                 text(s, 3, snap.templates[i].name);
               });
    insert_all("INSERT INTO notes(id, user_id, workspace_id, title, body_md, section_id, tag_ids, created_at, "
               "updated_at) VALUES (?1, 'local', ?2, ?3, ?4, ?5, ?6, 7, 7)",
               kNotes, [&](sqlite3_stmt* s, int i) {
                 const auto& n = snap.notes[i];
                 text(s, 1, n.id);
                 text(s, 2, kWs);
                 text(s, 3, n.title);
                 text(s, 4, n.body_md);
                 // Dereferenced without a test because make_snapshot sets section_id on every
                 // note, as it does the tags' color and the tasks' status.
                 text(s, 5, *n.section_id);
                 // The column holds tag names, not ids. Where the snapshot gives note 5,003 the id
                 // tag-3, this binds ["Tag 3"], so the raw side needs no lookup.
                 text(s, 6, "[\"Tag " + std::to_string(i % kTags) + "\"]");
               });
    insert_all("INSERT INTO tasks(id, user_id, workspace_id, title, status, due_date, in_inbox, tag_ids, "
               "last_touched_at, created_at, updated_at) VALUES (?1, 'local', ?2, ?3, ?4, '2026-01-15', 0, ?5, 9, 9, 9)",
               kTasks, [&](sqlite3_stmt* s, int i) {
                 const auto& t = snap.tasks[i];
                 text(s, 1, t.id);
                 text(s, 2, kWs);
                 text(s, 3, t.title);
                 text(s, 4, *t.status);
                 text(s, 5, "[\"Tag " + std::to_string(i % kTags) + "\"]");
               });
    insert_all("INSERT INTO task_note_links(user_id, task_id, note_id, created_at, updated_at) "
               "VALUES ('local', ?1, ?2, 3, 3)",
               kLinks, [&](sqlite3_stmt* s, int i) {
                 text(s, 1, snap.task_note_links[i].task_id);
                 text(s, 2, snap.task_note_links[i].note_id);
               });
    // The commit belongs to the load, so it stays inside the timing; only the close after it is
    // left out.
    check(db, sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr));
    state.PauseTiming();
    sqlite3_close(db);
    // The timer has to be running again before the loop comes round, because the next pass starts
    // by pausing it.
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * 100'000);
}

}  // namespace

TOVEMAR_BENCHMARK(BM_BootstrapSnapshotApply100k)->Unit(benchmark::kMillisecond)->Iterations(3);
TOVEMAR_BENCHMARK(BM_RawBulkInsert100k)->Unit(benchmark::kMillisecond)->Iterations(3);
