// The headless host's start on a large file: from starting the program to
// its first answer, with 12,000 notes (about 120 MB of bodies, one in ten
// linking to another note) and 2,000 tasks, warm (the file was opened by a
// start before, as every start after the first finds it). Beside it, in the
// same run, the floor: the sqlite3 program opening the same file and
// counting the notes (a process start on each side), and the same open and
// count through the C API in this process. Then the host's resident size
// once it has answered and gone idle. And the start on an empty data folder
// with a thousand more processes on the machine, with and without a model
// runtime folder among the resources (as a packaged install has one).
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench_guard.h"
#include "platform/child_process.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using tovemar::platform::ChildCommand;
using tovemar::platform::ChildProcess;
using tovemar::platform::ChildStream;

constexpr const char* kFirstRequest = "{\"id\":1,\"cmd\":\"db_check_recovery\",\"args\":{}}\n";
constexpr const char* kFirstAnswer = "{\"id\":1,";

void exec_or_throw(sqlite3* db, const std::string& sql) {
  char* err = nullptr;
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
    const std::string message = err ? err : "exec failed";
    sqlite3_free(err);
    throw std::runtime_error(message);
  }
}

// The host under test; TOVEMAR_BENCH_OTHER_HOST names another build of it
// (an earlier commit, say) that the "OtherBuild" rows time in the same run,
// on a file of its own.
fs::path host_program(bool other) {
  if (!other) return TOVEMAR_BENCH_HOST_BIN;
  const char* path = std::getenv("TOVEMAR_BENCH_OTHER_HOST");
  return path ? fs::path(path) : fs::path();
}

ChildCommand host_command(const fs::path& program, const fs::path& home) {
  ChildCommand c;
  c.program = program;
  c.env_set = {{"HOME", home.string()}, {"TZ", "UTC"}};
  c.stdin_mode = ChildStream::Pipe;
  c.stdout_mode = ChildStream::Pipe;
  c.stderr_mode = ChildStream::Null;
  c.stdin_data = kFirstRequest;
  return c;
}

// Starts the host with the first request and returns it once the answer is
// out, with the time that took; the host keeps running (its input is closed,
// so it ends once waited for).
std::pair<ChildProcess, double> start_until_first_answer(const fs::path& program, const fs::path& home) {
  const auto started = Clock::now();
  auto child = ChildProcess::spawn(host_command(program, home));
  if (!child) throw std::runtime_error("host start failed: " + child.error().text);
  while (child->stdout_text().find(kFirstAnswer) == std::string::npos) {
    if (auto ended = child->try_wait(); ended && *ended) throw std::runtime_error("host ended before answering");
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - started).count();
  return {std::move(*child), ms};
}

struct HostFile {
  explicit HostFile(fs::path host) : program(std::move(host)) {
    std::string tmpl = (fs::temp_directory_path() / "tovemar-host-start-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    home = tmpl;
    db = home / ".local/share/cloud.oderin.tovemar/tovemar.sqlite3";
    // A first start makes the file; the rows are written straight into it.
    (void)start_until_first_answer(program, home).first.wait();
    sqlite3* conn = nullptr;
    if (sqlite3_open(db.c_str(), &conn) != SQLITE_OK) throw std::runtime_error("open failed");
    exec_or_throw(conn, "BEGIN");
    exec_or_throw(conn,
                  "WITH RECURSIVE seq(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM seq WHERE i < 12000) "
                  "INSERT INTO notes (id, user_id, workspace_id, title, body_md, created_at, updated_at) "
                  "SELECT 'note-' || i, 'local', 'default', 'Note ' || i, "
                  "'unique' || i || ' topic' || (i % 100) || ' ' || "
                  "CASE WHEN i % 10 = 0 THEN '[[Note ' || (i + 1) || ']] ' ELSE '' END || "
                  "substr(replace(hex(zeroblob(589)), '00', 'alpha beta gamma '), 1, 10000), i, i FROM seq");
    exec_or_throw(conn,
                  "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2000) "
                  "INSERT INTO tasks(id, user_id, workspace_id, title, body_md, due_date, in_inbox, priority, tag_ids, "
                  "created_at, updated_at, last_touched_at) "
                  "SELECT printf('task-%05d', i), 'local', 'default', printf('Task number %d', i), "
                  "'Some notes about the task.', CASE WHEN i % 3 = 0 THEN NULL ELSE printf('2026-01-%02d', 1 + i % 28) "
                  "END, CASE WHEN i % 3 = 0 THEN 1 ELSE 0 END, 'medium', '[]', 1700000000000 + i, 1700000000000 + i, "
                  "1700000000000 + i FROM n");
    exec_or_throw(conn, "COMMIT");
    sqlite3_close(conn);
    // The start after the rows were written settles what they call for (the
    // full-text rows came with them, the links are made now); every later
    // start finds the file as this one left it.
    (void)start_until_first_answer(program, home).first.wait();
  }
  ~HostFile() {
    std::error_code ec;
    fs::remove_all(home, ec);
  }
  fs::path program;
  fs::path home;
  fs::path db;
};

HostFile& host_file(bool other = false) {
  static HostFile f(host_program(false));
  if (!other) return f;
  static HostFile o(host_program(true));
  return o;
}

void host_start(benchmark::State& state, bool other) {
  if (other && host_program(true).empty()) {
    state.SkipWithError("TOVEMAR_BENCH_OTHER_HOST not set");
    return;
  }
  auto& file = host_file(other);
  (void)start_until_first_answer(file.program, file.home).first.wait();  // warm
  for (auto _ : state) {
    auto [child, ms] = start_until_first_answer(file.program, file.home);
    state.SetIterationTime(ms / 1000.0);
    state.PauseTiming();
    (void)child.wait();
    state.ResumeTiming();
  }
}
void BM_HostStartToFirstAnswer12000Notes(benchmark::State& state) { host_start(state, false); }
void BM_HostStartToFirstAnswer12000NotesOtherBuild(benchmark::State& state) { host_start(state, true); }
TOVEMAR_BENCHMARK(BM_HostStartToFirstAnswer12000NotesOtherBuild)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);
TOVEMAR_BENCHMARK(BM_HostStartToFirstAnswer12000Notes)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

// The sqlite3 program: a process start, the open, the count.
void BM_HostStartRawSqlite3Program(benchmark::State& state) {
  auto& file = host_file();
  ChildCommand c;
  c.program = "sqlite3";
  c.args = {file.db.string(), "SELECT COUNT(*) FROM notes"};
  c.stdout_mode = ChildStream::Pipe;
  for (auto _ : state) {
    const auto started = Clock::now();
    auto child = ChildProcess::spawn(c);
    if (!child) {
      state.SkipWithError("sqlite3 not found");
      break;
    }
    auto ended = child->wait();
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - started).count();
    // The 12,000, the stub the last note's link made and the first run's samples.
    if (!ended || !ended->success() || std::atoi(child->stdout_text().c_str()) < 12000) {
      state.SkipWithError("sqlite3 did not count the notes");
      break;
    }
    state.SetIterationTime(ms / 1000.0);
  }
}
TOVEMAR_BENCHMARK(BM_HostStartRawSqlite3Program)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

// The same open and count through the C API, in this process.
void BM_HostStartRawSqliteApi(benchmark::State& state) {
  auto& file = host_file();
  for (auto _ : state) {
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(file.db.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
      state.SkipWithError("open failed");
      break;
    }
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(db, "SELECT COUNT(*) FROM notes", -1, &stmt, nullptr);
    sqlite3_step(stmt);
    benchmark::DoNotOptimize(sqlite3_column_int64(stmt, 0));
    sqlite3_finalize(stmt);
    sqlite3_close(db);
  }
}
TOVEMAR_BENCHMARK(BM_HostStartRawSqliteApi)->Unit(benchmark::kMillisecond);

// The idle host's resident size a second after its first answer.
double rss_mib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0;
}

void idle_rss(benchmark::State& state, bool other) {
  if (other && host_program(true).empty()) {
    state.SkipWithError("TOVEMAR_BENCH_OTHER_HOST not set");
    return;
  }
  auto& file = host_file(other);
  double rss = 0;
  for (auto _ : state) {
    // The host's input is a pipe this process keeps open, so the host waits
    // idle as it would for a user: the reading end stands in for this
    // process's own input while the host starts, which inherits it.
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    const int saved_stdin = dup(STDIN_FILENO);
    dup2(fds[0], STDIN_FILENO);
    auto command = host_command(file.program, file.home);
    command.stdin_mode = ChildStream::Inherit;
    command.stdin_data.clear();
    auto child = ChildProcess::spawn(command);
    dup2(saved_stdin, STDIN_FILENO);
    close(saved_stdin);
    close(fds[0]);
    if (!child) throw std::runtime_error("host start failed");
    const std::string request = kFirstRequest;
    if (write(fds[1], request.data(), request.size()) != static_cast<ssize_t>(request.size())) {
      throw std::runtime_error("write failed");
    }
    while (child->stdout_text().find(kFirstAnswer) == std::string::npos) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
    rss = rss_mib(child->pid());
    close(fds[1]);
    (void)child->wait();
  }
  state.counters["idle_rss_MiB"] = rss;
}
void BM_HostIdleRssAfterFirstAnswer12000Notes(benchmark::State& state) { idle_rss(state, false); }
void BM_HostIdleRssAfterFirstAnswer12000NotesOtherBuild(benchmark::State& state) { idle_rss(state, true); }
TOVEMAR_BENCHMARK(BM_HostIdleRssAfterFirstAnswer12000NotesOtherBuild)->Unit(benchmark::kMillisecond)->Iterations(1);
TOVEMAR_BENCHMARK(BM_HostIdleRssAfterFirstAnswer12000Notes)->Unit(benchmark::kMillisecond)->Iterations(1);

// Processes that sleep until this one ends them (or ends itself).
class SleepingProcesses {
 public:
  explicit SleepingProcesses(int count) {
    for (int i = 0; i < count; ++i) {
      const pid_t pid = fork();
      if (pid < 0) throw std::runtime_error("fork failed");
      if (pid == 0) {
        // System calls only in the forked child.
        ::syscall(SYS_prctl, PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0);
        for (;;) ::syscall(SYS_pause);
      }
      pids_.push_back(pid);
    }
  }
  ~SleepingProcesses() {
    for (const pid_t pid : pids_) kill(pid, SIGKILL);
    for (const pid_t pid : pids_) waitpid(pid, nullptr, 0);
  }
  SleepingProcesses(const SleepingProcesses&) = delete;
  SleepingProcesses& operator=(const SleepingProcesses&) = delete;

 private:
  std::vector<pid_t> pids_;
};

constexpr int kExtraProcesses = 1000;

// A home whose data folder a first start made, and a resource folder with
// or without the model runtime's folder (its program and companions).
struct RuntimeFolderHome {
  RuntimeFolderHome(fs::path host, bool runtime_folder) : program(std::move(host)) {
    std::string tmpl = (fs::temp_directory_path() / "tovemar-host-runtime-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    home = tmpl;
    resources = home / "resources";
    fs::create_directories(resources);
    if (runtime_folder) {
      const fs::path folder = resources / "local-ai-runtime";
      fs::create_directories(folder / "lib" / "ollama");
      fs::copy_file(TOVEMAR_BENCH_RUNTIME_BIN, folder / "tovemar-local-ai-runtime");
      for (const char* lib : {"libggml-base.so", "libggml-cpu-x64.so"}) std::ofstream(folder / "lib" / "ollama" / lib);
    }
    (void)start().first.wait();
  }
  ~RuntimeFolderHome() {
    std::error_code ec;
    fs::remove_all(home, ec);
  }
  std::pair<ChildProcess, double> start() const {
    const auto started = Clock::now();
    auto command = host_command(program, home);
    command.env_set.emplace_back("TOVEMAR_RESOURCE_DIR", resources.string());
    auto child = ChildProcess::spawn(command);
    if (!child) throw std::runtime_error("host start failed: " + child.error().text);
    while (child->stdout_text().find(kFirstAnswer) == std::string::npos) {
      if (auto ended = child->try_wait(); ended && *ended) throw std::runtime_error("host ended before answering");
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    return {std::move(*child), std::chrono::duration<double, std::milli>(Clock::now() - started).count()};
  }
  fs::path program;
  fs::path home;
  fs::path resources;
};

void start_among_processes(benchmark::State& state, bool runtime_folder, bool other) {
  if (other && host_program(true).empty()) {
    state.SkipWithError("TOVEMAR_BENCH_OTHER_HOST not set");
    return;
  }
  const RuntimeFolderHome home(host_program(other), runtime_folder);
  const SleepingProcesses crowd(kExtraProcesses);
  (void)home.start().first.wait();  // warm
  for (auto _ : state) {
    auto [child, ms] = home.start();
    state.SetIterationTime(ms / 1000.0);
    state.PauseTiming();
    (void)child.wait();
    state.ResumeTiming();
  }
}
void BM_HostStartWithRuntimeFolder1000Processes(benchmark::State& state) { start_among_processes(state, true, false); }
void BM_HostStartWithoutRuntimeFolder1000Processes(benchmark::State& state) { start_among_processes(state, false, false); }
void BM_HostStartWithRuntimeFolder1000ProcessesOtherBuild(benchmark::State& state) {
  start_among_processes(state, true, true);
}
void BM_HostStartWithoutRuntimeFolder1000ProcessesOtherBuild(benchmark::State& state) {
  start_among_processes(state, false, true);
}
TOVEMAR_BENCHMARK(BM_HostStartWithRuntimeFolder1000Processes)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);
TOVEMAR_BENCHMARK(BM_HostStartWithoutRuntimeFolder1000Processes)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);
TOVEMAR_BENCHMARK(BM_HostStartWithRuntimeFolder1000ProcessesOtherBuild)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(20);
TOVEMAR_BENCHMARK(BM_HostStartWithoutRuntimeFolder1000ProcessesOtherBuild)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(20);

}  // namespace
