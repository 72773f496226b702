// Tasks through the command channel, each beside a raw run of the same SQL.
//
// The command side is what a call from the interface costs once its line is
// read: the payload text parsed, the entry found by the dispatcher, its
// arguments bound, the operation run on the active database (the workspace
// connection opened and checked, the work, the read-back) and the answer's
// JSON text written. The raw side issues the very same statements, in the
// same order, on one sqlite3 handle opened the same way (the configuration
// pragmas included), prepares each statement as the command does and steps
// every row and column, but builds no records and writes no JSON. Before
// anything is timed, the statement texts both sides run are recorded through
// a trace on every connection and required to be equal, so the raw side
// cannot quietly drift from what the command does.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "bench_guard.h"
#include "statement_trace.h"
#include "state/runtime_state.h"
#include "db/active_database.h"
#include "db/database_state.h"
#include "db_setup/schema.h"
#include "ipc/dispatcher.h"
#include "ipc/entries.h"
#include "platform/app.h"
#include "platform/invocation.h"
#include "util/ids.h"
#include "util/memory.h"
#include "util/time.h"

namespace {

using tovemar::db::DatabaseState;

// ---------------------------------------------------------------------------
// The statement trace.

using tovemar::bench::traced;

void require_same_statements(const std::vector<std::string>& command, const std::vector<std::string>& raw,
                             const char* what) {
  if (command == raw) return;
  std::fprintf(stdout, "%s: the raw side runs other statements than the command\n", what);
  for (std::size_t i = 0; i < std::max(command.size(), raw.size()); ++i) {
    std::fprintf(stdout, "#%zu%s\n command: %s\n raw:     %s\n", i,
                 i < command.size() && i < raw.size() && command[i] == raw[i] ? "" : "  <-- differs",
                 i < command.size() ? command[i].c_str() : "(none)", i < raw.size() ? raw[i].c_str() : "(none)");
  }
  std::fflush(stdout);
  throw std::runtime_error(std::string(what) + ": the raw side runs other statements than the command");
}

// ---------------------------------------------------------------------------
// Raw SQLite

void check(int rc, sqlite3* db, int want = SQLITE_OK) {
  if (rc != want) throw std::runtime_error(db ? sqlite3_errmsg(db) : "sqlite3 failed");
}

// A handle opened and configured as the database core opens the active file.
struct RawDb {
  explicit RawDb(const std::filesystem::path& path) {
    check(sqlite3_open_v2(path.c_str(), &db,
                          SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, nullptr),
          db);
    sqlite3_busy_timeout(db, 5000);
    exec("PRAGMA secure_delete = ON");
    exec("PRAGMA foreign_keys = ON");
    exec("PRAGMA recursive_triggers = OFF");
    // As the application's connections do: the schema is read before any
    // transaction.
    exec("SELECT 1 FROM sqlite_master LIMIT 0");
  }
  ~RawDb() { sqlite3_close_v2(db); }
  RawDb(const RawDb&) = delete;
  RawDb& operator=(const RawDb&) = delete;
  void exec(const char* sql) const { check(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), db); }
  sqlite3* db = nullptr;
};

// One prepared statement, bound by position, stepped to the end with every
// column of every row read; finalized when it goes.
struct Stmt {
  Stmt(sqlite3* db, std::string_view sql) : db(db) {
    check(sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &s, nullptr), db);
  }
  ~Stmt() { sqlite3_finalize(s); }
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  Stmt& text(int i, std::string_view v) {
    sqlite3_bind_text(s, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
    return *this;
  }
  Stmt& i64(int i, std::int64_t v) {
    sqlite3_bind_int64(s, i, v);
    return *this;
  }
  Stmt& null(int i) {
    sqlite3_bind_null(s, i);
    return *this;
  }
  // Rows read; the text of the first column of the first row kept.
  std::size_t all() {
    std::size_t rows = 0;
    int rc;
    while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
      if (rows == 0 && sqlite3_column_type(s, 0) == SQLITE_TEXT) {
        first.assign(reinterpret_cast<const char*>(sqlite3_column_text(s, 0)),
                     static_cast<std::size_t>(sqlite3_column_bytes(s, 0)));
      }
      ++rows;
      for (int c = 0, n = sqlite3_column_count(s); c < n; ++c) {
        benchmark::DoNotOptimize(sqlite3_column_text(s, c));
      }
    }
    check(rc, db, SQLITE_DONE);
    return rows;
  }
  sqlite3* db;
  sqlite3_stmt* s = nullptr;
  std::string first;
};

// ---------------------------------------------------------------------------
// The application: the states the task entries bind and the dispatcher.

struct Host {
  explicit Host(const std::filesystem::path& dir) {
    tovemar::memory::keep_freed_memory_for_reuse();
    path = dir / "tovemar.sqlite3";
    if (!tovemar::db_setup::migrate_schema(path, false)) throw std::runtime_error("schema step failed");
    tovemar::db::install_database_preparation(tovemar::db_setup::prepare_database_file);
    app = std::make_shared<tovemar::platform::App>(std::make_shared<tovemar::platform::RecordingEventSink>(),
                                                   tovemar::platform::Folders{dir, dir, dir},
                                                   tovemar::platform::App::Options{1, 1});
    app->states().manage(std::make_shared<tovemar::state::AppRuntimeState>());
    db = std::make_shared<DatabaseState>(dir, path);
    app->states().manage(db);
    tovemar::ipc::register_task_entries(dispatcher);
    // The first open prepares the file; every timed open after it is the usual one.
    if (!tovemar::db::open_active_database(*db)) throw std::runtime_error("first open failed");
  }
  ~Host() { app->shutdown_runtime(); }

  // One call as the channel makes it; the answer's text, or a throw.
  std::string call(const char* name, std::string_view payload) {
    tovemar::platform::CommandInvocation inv;
    inv.name = name;
    inv.payload.body = tovemar::json::Value(nlohmann::json::parse(payload));
    inv.window_label = "main";
    inv.app = app;
    std::optional<tovemar::platform::Answer> answer;
    inv.responder = tovemar::platform::CommandResponder([&](tovemar::platform::Answer a) { answer = std::move(a); });
    if (!dispatcher.invoke_handler(inv)) throw std::runtime_error("no entry");
    if (!answer || !answer->ok) throw std::runtime_error(answer ? answer->json_text : "no answer");
    return std::move(answer->json_text);
  }

  std::filesystem::path path;
  tovemar::platform::AppHandle app;
  std::shared_ptr<DatabaseState> db;
  tovemar::ipc::Dispatcher dispatcher;
};

struct TempFolder {
  TempFolder() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tovemar-tasks-bench-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path = tmpl;
  }
  ~TempFolder() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  std::filesystem::path path;
};

// The search reports its fall-back from the full-text index to substring
// matching on standard error, once per call: while a list benchmark runs,
// that goes where it costs what a pipe would and does not drown the
// figures. Put back after it, so the benchmarks after it write where they
// would alone.
class QuietStandardError {
 public:
  QuietStandardError() : saved_(fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 0)) {
    const int null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null_fd >= 0) {
      dup2(null_fd, STDERR_FILENO);
      close(null_fd);
    }
  }
  ~QuietStandardError() {
    if (saved_ < 0) return;
    dup2(saved_, STDERR_FILENO);
    close(saved_);
  }
  QuietStandardError(const QuietStandardError&) = delete;
  QuietStandardError& operator=(const QuietStandardError&) = delete;

 private:
  int saved_;
};

// ---------------------------------------------------------------------------
// task_create

constexpr std::string_view kCreatePayload = R"({"title":"Bench task"})";

constexpr std::string_view kDefaultRowSql = R"(SELECT 1 FROM workspaces_local
         WHERE id = ?1 AND name = ?2 AND shortcut IS NULL AND role = ?3 AND updated_at > 0)";
constexpr std::string_view kSettingSql = "SELECT value FROM settings WHERE key = ?1 LIMIT 1";

// The active workspace read: the default workspace row and setting checked
// (nothing written when both are in order), the sync settings, and the
// back-fill marker.
void raw_active_workspace(sqlite3* db) {
  Stmt(db, kDefaultRowSql).text(1, "default").text(2, "Default").text(3, "LOCAL").all();
  Stmt(db, kSettingSql).text(1, "active_workspace_id").all();
  Stmt(db, kSettingSql).text(1, "sync_enabled").all();
  Stmt(db, kSettingSql).text(1, "active_workspace_id").all();
  Stmt(db, kSettingSql).text(1, "legacy_backfill_done").all();
}

constexpr std::string_view kInsertSql = R"(
INSERT INTO tasks(id, user_id, workspace_id, item_type, visibility, author_user_id, title, body_md, start_date,
                  due_date, epic_id, is_done, in_inbox, focus_rank, priority, status, tag_ids, assignee_ids,
                  mention_user_ids, last_touched_at, stuck_at, archived_at, created_at, updated_at, completed_at)
VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, 0, ?12, NULL, ?13, 'new', ?14, ?15, ?16, ?17, NULL, NULL,
        ?17, ?17, NULL))";

constexpr std::string_view kGetByIdSql = R"(
SELECT * FROM tasks WHERE user_id = ?1 AND id = ?2 AND (?3 = '' OR workspace_id = ?3))";

void raw_create_on(sqlite3* db) {
  raw_active_workspace(db);  // the workspace connection
  raw_active_workspace(db);  // the operation's own read
  const std::string id = tovemar::ids::generate_entity_id("task");
  const std::int64_t now = tovemar::time::now_millis();
  {
    Stmt ins(db, kInsertSql);
    ins.text(1, id).text(2, "local").text(3, "default").text(4, "task").text(5, "shared").text(6, "local");
    ins.text(7, "Bench task").text(8, "").null(9).null(10).null(11).i64(12, 1).text(13, "medium");
    ins.text(14, "[]").text(15, "[]").text(16, "[]").i64(17, now);
    ins.all();
  }
  raw_active_workspace(db);  // the read-back's workspace filter
  Stmt read(db, kGetByIdSql);
  read.text(1, "local").text(2, id).text(3, "default");
  if (read.all() != 1) throw std::runtime_error("created row not read back");
}

void raw_create(const std::filesystem::path& path) {
  RawDb raw(path);
  raw_create_on(raw.db);
}

struct CreateFixture {
  CreateFixture() : host(folder.path) {}
  TempFolder folder;
  Host host;
};

CreateFixture& create_fixture() {
  static CreateFixture f;
  return f;
}

void check_create_sequence() {
  static const bool checked = [] {
    auto& f = create_fixture();
    // The first call of a file does its one-time work (the legacy back-fill).
    f.host.call("task_create", kCreatePayload);
    const auto command = traced([&] { f.host.call("task_create", kCreatePayload); });
    const auto raw = traced([&] { raw_create(f.host.path); });
    require_same_statements(command, raw, "task_create");
    return true;
  }();
  (void)checked;
}

void BM_TaskCreate_Raw(benchmark::State& state) {
  check_create_sequence();
  const auto path = create_fixture().host.path;
  for (auto _ : state) raw_create(path);
}
TOVEMAR_BENCHMARK(BM_TaskCreate_Raw)->Unit(benchmark::kMicrosecond);

void BM_TaskCreate_Command(benchmark::State& state) {
  check_create_sequence();
  auto& host = create_fixture().host;
  for (auto _ : state) {
    auto text = host.call("task_create", kCreatePayload);
    benchmark::DoNotOptimize(text.data());
  }
}
TOVEMAR_BENCHMARK(BM_TaskCreate_Command)->Unit(benchmark::kMicrosecond);

// The same statements on a handle kept open: what opening and configuring a
// connection (and reading the schema on its first statement) adds to each
// command.
void BM_TaskCreate_RawKeptOpen(benchmark::State& state) {
  check_create_sequence();
  RawDb raw(create_fixture().host.path);
  for (auto _ : state) raw_create_on(raw.db);
}
TOVEMAR_BENCHMARK(BM_TaskCreate_RawKeptOpen)->Unit(benchmark::kMicrosecond);

// ---------------------------------------------------------------------------
// tasks_list_open over 10,000 open tasks, with and without a search text

constexpr int kListedTasks = 10'000;
constexpr std::int64_t kBaseMillis = 1'735'689'600'000;  // 2025-01-01

// Tasks in the default workspace: a third with due dates, every tenth with
// "invoice" in its title, a few with work item keys.
void fill_tasks(sqlite3* db) {
  check(sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr), db);
  {
    Stmt clear(db, "DELETE FROM tasks");
    clear.all();
  }
  Stmt ins(db, R"(
INSERT INTO tasks(id, user_id, workspace_id, title, work_item_key, due_date, in_inbox, priority, created_at,
                  updated_at, last_touched_at)
VALUES (?1, 'local', 'default', ?2, ?3, ?4, ?5, ?6, ?7, ?7, ?7))");
  const char* priorities[] = {"low", "medium", "high"};
  for (int i = 0; i < kListedTasks; ++i) {
    char id[40];
    std::snprintf(id, sizeof id, "%08x-0000-4000-8000-%012x", i * 2654435761u, i);
    sqlite3_reset(ins.s);
    ins.text(1, id).text(2, "Task number " + std::to_string(i) + (i % 10 == 0 ? " invoice" : " report"));
    if (i % 50 == 0) {
      ins.text(3, "INV-" + std::to_string(i));
    } else {
      ins.null(3);
    }
    if (i % 3 == 0) {
      ins.text(4, tovemar::time::format_date(tovemar::time::civil_from_days(19'900 + i % 400)));
    } else {
      ins.null(4);
    }
    ins.i64(5, i % 7 == 0 ? 1 : 0).text(6, priorities[i % 3]).i64(7, kBaseMillis + i * 1000LL);
    ins.all();
  }
  check(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), db);
}

struct ListFixture {
  ListFixture() : host(folder.path) {
    RawDb raw(host.path);
    fill_tasks(raw.db);
  }
  TempFolder folder;
  Host host;
};

ListFixture& list_fixture() {
  static ListFixture f;
  return f;
}

constexpr std::string_view kSearchPayload = R"({"filters":{"query":"invoice"}})";
constexpr std::string_view kListPayload = R"({"filters":null})";

constexpr std::pair<std::string_view, std::string_view> kReminderDefaults[] = {
    {"reminders_enabled", "true"},         {"eod_reminder_enabled", "false"},
    {"eod_time", "17:00"},                 {"include_blocked_in_reminders", "false"},
    {"tasks_auto_archive_days", "14"},     {"stuck_days_threshold", "7"},
    {"triage_on_first_open_daily", "true"}, {"daily_start_prompt_enabled", "true"},
};

constexpr std::string_view kFtsSql = R"(
SELECT t.* FROM tasks t
JOIN tasks_fts ON tasks_fts.task_id = t.id AND tasks_fts.user_id = t.user_id
WHERE t.user_id = ?1 AND t.workspace_id = ?2 AND t.is_done = ?3 AND t.archived_at IS NULL
  AND t.deleted_at IS NULL AND LENGTH(TRIM(t.title)) > 0 AND tasks_fts MATCH ?4
  AND (?5 = '' OR t.priority = ?5)
ORDER BY bm25(tasks_fts), t.updated_at DESC)";

constexpr std::string_view kLikeSql = R"(
SELECT * FROM tasks
WHERE user_id = ?1 AND workspace_id = ?2 AND is_done = ?3 AND archived_at IS NULL AND deleted_at IS NULL
  AND LENGTH(TRIM(title)) > 0
  AND (?4 = '' OR LOWER(title) LIKE LOWER(?4) ESCAPE '\')
  AND (?5 = '' OR priority = ?5))";

constexpr std::string_view kOpenKeySql = R"(SELECT * FROM tasks WHERE user_id = ?1 AND workspace_id = ?2 AND is_done = ?3 AND archived_at IS NULL AND deleted_at IS NULL AND LENGTH(TRIM(title)) > 0
  AND work_item_key IS NOT NULL
  AND (TRIM(work_item_key) = ?4 COLLATE NOCASE OR (?5 <> '' AND TRIM(work_item_key) LIKE ?5 ESCAPE '\'))
  AND (?6 = '' OR priority = ?6)
ORDER BY updated_at DESC)";

// The open list's statements: the workspace connection, the reminder
// settings (their defaults put in place first), the full-text attempt for a
// search text (which finds no rows in a contentless index) and the substring
// match, the key match, and the check whether personal ranks are in use.
void raw_list_open(sqlite3* db, std::string_view query) {
  raw_active_workspace(db);
  {
    Stmt defaults(db, "INSERT OR IGNORE INTO settings(key, value) VALUES (?1, ?2)");
    for (const auto& [key, value] : kReminderDefaults) {
      sqlite3_reset(defaults.s);
      defaults.text(1, key).text(2, value).all();
    }
  }
  for (const auto& [key, value] : kReminderDefaults) Stmt(db, kSettingSql).text(1, key).all();
  std::string pattern;
  if (!query.empty()) {
    Stmt(db, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?1").text(1, "tasks_fts").all();
    Stmt fts(db, kFtsSql);
    fts.text(1, "local").text(2, "default").i64(3, 0).text(4, "\"" + std::string(query) + "\"").text(5, "");
    fts.all();
    pattern = "%" + std::string(query) + "%";
  }
  Stmt like(db, kLikeSql);
  like.text(1, "local").text(2, "default").i64(3, 0).text(4, pattern).text(5, "");
  like.all();
  if (!query.empty()) {
    std::string key(query);
    for (auto& c : key) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
    Stmt by_key(db, kOpenKeySql);
    by_key.text(1, "local").text(2, "default").i64(3, 0).text(4, key).text(5, key + "%").text(6, "");
    by_key.all();
  }
  // Personal ranks are for a server workspace with sync on: the default
  // workspace reads the settings and stops there.
  Stmt(db, kDefaultRowSql).text(1, "default").text(2, "Default").text(3, "LOCAL").all();
  for (const char* key : {"active_workspace_id", "sync_enabled", "active_workspace_id", "legacy_backfill_done"}) {
    Stmt(db, kSettingSql).text(1, key).all();
  }
}

void check_list_sequence(std::string_view payload, std::string_view query, const char* what) {
  auto& f = list_fixture();
  f.host.call("tasks_list_open", payload);
  const auto command = traced([&] { f.host.call("tasks_list_open", payload); });
  const auto raw = traced([&] {
    RawDb raw_db(f.host.path);
    raw_list_open(raw_db.db, query);
  });
  require_same_statements(command, raw, what);
}

void BM_ListOpen10k_Raw(benchmark::State& state) {
  const QuietStandardError quiet;
  check_list_sequence(kListPayload, "", "tasks_list_open");
  const auto path = list_fixture().host.path;
  for (auto _ : state) {
    RawDb raw(path);
    raw_list_open(raw.db, "");
  }
}
TOVEMAR_BENCHMARK(BM_ListOpen10k_Raw)->Unit(benchmark::kMillisecond);

void BM_ListOpen10k_Command(benchmark::State& state) {
  const QuietStandardError quiet;
  check_list_sequence(kListPayload, "", "tasks_list_open");
  auto& host = list_fixture().host;
  for (auto _ : state) {
    auto text = host.call("tasks_list_open", kListPayload);
    benchmark::DoNotOptimize(text.data());
    state.counters["bytes"] = static_cast<double>(text.size());
  }
}
TOVEMAR_BENCHMARK(BM_ListOpen10k_Command)->Unit(benchmark::kMillisecond);

void BM_SearchOpen10k_Raw(benchmark::State& state) {
  const QuietStandardError quiet;
  check_list_sequence(kSearchPayload, "invoice", "tasks_list_open with a search");
  const auto path = list_fixture().host.path;
  for (auto _ : state) {
    RawDb raw(path);
    raw_list_open(raw.db, "invoice");
  }
}
TOVEMAR_BENCHMARK(BM_SearchOpen10k_Raw)->Unit(benchmark::kMillisecond);

void BM_SearchOpen10k_Command(benchmark::State& state) {
  const QuietStandardError quiet;
  check_list_sequence(kSearchPayload, "invoice", "tasks_list_open with a search");
  auto& host = list_fixture().host;
  for (auto _ : state) {
    auto text = host.call("tasks_list_open", kSearchPayload);
    benchmark::DoNotOptimize(text.data());
    state.counters["bytes"] = static_cast<double>(text.size());
  }
}
TOVEMAR_BENCHMARK(BM_SearchOpen10k_Command)->Unit(benchmark::kMillisecond);

}  // namespace
