// A 64 MiB upload given as "fileBytes" through the headless host's command
// channel, beside reading the same bytes from a file, in the same run.
//
// The request line (about 3.5 characters of text per byte) lies in a file
// and is read through the host's own request reader over the file's
// descriptor, as the host reads its standard input: the line read in pieces
// with the array decoded into bytes as it arrives, the request read as the
// host reads it (host::read_request), the invocation handed to the entry,
// which binds it on a worker, stages the bytes in the job's folder, starts
// the job and answers. The process uses the host's allocator settings.
//
// Each benchmark reports its peak resident memory above what the process
// held before it, relative to the file size; the others report their time
// relative to the file read's (the last one of the run, or one made for
// them when the file read has not run yet), and the command splits its time between
// reading the request (read_ms) and the entry up to its answer (entry_ms).
// Beside them: the request read alone (no entry), and two floors that any
// channel carrying the bytes as text and staging them pays: reading the
// request's text and finding its line break, and writing the bytes to a new
// file.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "bench_guard.h"
#include "state/runtime_state.h"
#include "db/active_database.h"
#include "db/database_state.h"
#include "db_setup/schema.h"
#include "host/request_reader.h"
#include "ipc/dispatcher.h"
#include "ipc/entries.h"
#include "platform/app.h"
#include "platform/invocation.h"
#include "features/transcription/store/job_registry.h"
#include "util/memory.h"

namespace {

constexpr std::size_t kFileBytes = 64u << 20;

// The process's peak resident set so far, in bytes.
double peak_rss_bytes() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) * 1024.0;
  }
  return 0;
}
double current_rss_bytes() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) * 1024.0;
  }
  return 0;
}
// Lets the peak be measured afresh from here.
void reset_peak_rss() { std::ofstream("/proc/self/clear_refs") << "5"; }

// Seconds per iteration of the file read, for the others' ratios.
double g_file_read_seconds = 0;

struct UploadFixture {
  UploadFixture() {
    // As the host's main does.
    tovemar::memory::keep_freed_memory_for_reuse();
    std::string tmpl = (std::filesystem::temp_directory_path() / "tovemar-upload-bench-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    folder = tmpl;
    source = folder / "upload.wav";
    request = folder / "request.jsonl";
    {
      std::vector<char> bytes(kFileBytes);
      std::uint32_t x = 12345;
      for (auto& b : bytes) {
        x = x * 1664525u + 1013904223u;
        b = static_cast<char>(x >> 24);
      }
      std::ofstream(source, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
      // The request line as the web interface sends it, written in pieces.
      std::ofstream out(request, std::ios::binary);
      out << R"({"id":1,"cmd":"transcription_replace_with_uploaded_file","args":{"input":{"workspaceId":"default",)"
          << R"("fileName":"upload.wav","mimeType":"audio/wav","sizeBytes":)" << bytes.size() << R"(,"fileBytes":[)";
      std::string piece;
      for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i) piece += ',';
        piece += std::to_string(static_cast<unsigned char>(bytes[i]));
        if (piece.size() >= (1u << 20)) {
          out << piece;
          piece.clear();
        }
      }
      out << piece << "]}}}\n";
    }
    request_bytes = std::filesystem::file_size(request);
    path = folder / "tovemar.sqlite3";
    if (!tovemar::db_setup::migrate_schema(path, false)) throw std::runtime_error("schema step failed");
    tovemar::db::install_database_preparation(tovemar::db_setup::prepare_database_file);
    app = std::make_shared<tovemar::platform::App>(std::make_shared<tovemar::platform::RecordingEventSink>(),
                                                   tovemar::platform::Folders{folder, folder, folder},
                                                   tovemar::platform::App::Options{1, 1});
    app->states().manage(std::make_shared<tovemar::state::AppRuntimeState>());
    auto jobs = std::make_shared<tovemar::transcription::TranscriptionState>();
    // Jobs run on the blocking pool, as in the application; with no
    // speech-to-text runtime here each ends failed at once.
    jobs->launch = std::make_shared<const std::function<void(std::function<void()>)>>(
        [runtime = &app->runtime()](std::function<void()> job) { (void)runtime->spawn_blocking(std::move(job)); });
    app->states().manage(jobs);
    db = std::make_shared<tovemar::db::DatabaseState>(folder, path);
    app->states().manage(db);
    tovemar::ipc::register_transcription_entries(dispatcher);
    if (!tovemar::db::open_active_database(*db)) throw std::runtime_error("first open failed");
  }
  ~UploadFixture() {
    app->shutdown_runtime();
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
  }

  struct Input {
    explicit Input(const std::filesystem::path& p) : fd(::open(p.c_str(), O_RDONLY | O_CLOEXEC)) {
      if (fd < 0) throw std::runtime_error("cannot open the request");
    }
    ~Input() { ::close(fd); }
    int fd;
  };

  // The request line, read as the host reads its standard input.
  tovemar::host::HostRequest read_request_line() const {
    Input in(request);
    tovemar::host::RequestReader reader(tovemar::host::read_fd(in.fd));
    tovemar::host::RequestLine line;
    if (!reader.next(line)) throw std::runtime_error("no request line");
    return tovemar::host::read_request(std::move(line));
  }

  // Through the command channel: read, handed to the entry, answered.
  std::string call() {
    const auto t0 = std::chrono::steady_clock::now();
    auto request = read_request_line();
    const auto t1 = std::chrono::steady_clock::now();
    read_seconds += std::chrono::duration<double>(t1 - t0).count();
    auto* command = std::get_if<tovemar::host::CommandLine>(&request);
    if (!command) throw std::runtime_error("not a command line");
    tovemar::platform::CommandInvocation inv = std::move(command->invocation);
    inv.app = app;
    std::mutex m;
    std::condition_variable cv;
    std::optional<tovemar::platform::Answer> answer;
    inv.responder = tovemar::platform::CommandResponder([&](tovemar::platform::Answer a) {
      std::lock_guard lock(m);
      answer = std::move(a);
      cv.notify_all();
    });
    if (!dispatcher.invoke_handler(inv)) throw std::runtime_error("no entry");
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return answer.has_value(); });
    entry_seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t1).count();
    if (!answer->ok) throw std::runtime_error(answer->json_text);
    return std::move(answer->json_text);
  }

  std::filesystem::path folder;
  std::filesystem::path source;
  std::filesystem::path request;
  std::size_t request_bytes = 0;
  double read_seconds = 0;
  double entry_seconds = 0;
  std::filesystem::path path;
  tovemar::platform::AppHandle app;
  std::shared_ptr<tovemar::db::DatabaseState> db;
  tovemar::ipc::Dispatcher dispatcher;
};

UploadFixture& upload_fixture() {
  static UploadFixture f;
  return f;
}

// Peak memory above the start and, once the file read has run, the time
// per iteration relative to it.
class Measure {
 public:
  explicit Measure(benchmark::State& state) : state_(state) {
    reset_peak_rss();
    before_ = current_rss_bytes();
    start_ = std::chrono::steady_clock::now();
  }
  double finish() {
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count() /
        static_cast<double>(state_.iterations());
    state_.counters["peak_rss_over_file"] = (peak_rss_bytes() - before_) / static_cast<double>(kFileBytes);
    state_.counters["file_MiB"] = static_cast<double>(kFileBytes) / (1 << 20);
    if (g_file_read_seconds > 0) state_.counters["time_over_file_read"] = seconds / g_file_read_seconds;
    return seconds;
  }

 private:
  benchmark::State& state_;
  double before_ = 0;
  std::chrono::steady_clock::time_point start_;
};

void read_source_file(const UploadFixture& f) {
  std::ifstream in(f.source, std::ios::binary);
  std::vector<char> bytes(kFileBytes);
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  benchmark::DoNotOptimize(bytes.data());
}

// The ratios need a file read of this run: when its benchmark has not run
// yet (run alone, or in another order), three reads are timed here, before
// the caller's own measure starts.
void measure_file_read_once(const UploadFixture& f) {
  if (g_file_read_seconds > 0) return;
  constexpr int kReads = 3;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kReads; ++i) read_source_file(f);
  g_file_read_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / kReads;
}

void BM_TranscriptionUpload64MiB_ReadFile(benchmark::State& state) {
  auto& f = upload_fixture();
  Measure measure(state);
  for (auto _ : state) read_source_file(f);
  g_file_read_seconds = 0;
  g_file_read_seconds = measure.finish();
}

void BM_TranscriptionUpload64MiB_Command(benchmark::State& state) {
  auto& f = upload_fixture();
  measure_file_read_once(f);
  state.counters["request_MiB"] = static_cast<double>(f.request_bytes) / (1 << 20);
  Measure measure(state);
  f.read_seconds = f.entry_seconds = 0;
  for (auto _ : state) benchmark::DoNotOptimize(f.call());
  measure.finish();
  // Where the time goes: reading the request, then the entry to its answer.
  state.counters["read_ms"] = 1000 * f.read_seconds / static_cast<double>(state.iterations());
  state.counters["entry_ms"] = 1000 * f.entry_seconds / static_cast<double>(state.iterations());
}

// The request read alone: the line with its bytes decoded, then read as
// the host reads it, without the entry.
void BM_TranscriptionUpload64MiB_RequestRead(benchmark::State& state) {
  auto& f = upload_fixture();
  measure_file_read_once(f);
  Measure measure(state);
  for (auto _ : state) {
    auto request = f.read_request_line();
    if (!std::holds_alternative<tovemar::host::CommandLine>(request)) state.SkipWithError("not a command line");
    benchmark::DoNotOptimize(request);
  }
  measure.finish();
}

// Floor: the request's text read in the reader's pieces, each searched for
// the line break, nothing decoded or kept.
void BM_TranscriptionUpload64MiB_FloorScanRequest(benchmark::State& state) {
  auto& f = upload_fixture();
  measure_file_read_once(f);
  Measure measure(state);
  std::vector<char> piece(64 * 1024);
  for (auto _ : state) {
    UploadFixture::Input in(f.request);
    std::size_t breaks = 0;
    for (ssize_t n; (n = ::read(in.fd, piece.data(), piece.size())) > 0;) {
      breaks += std::memchr(piece.data(), '\n', static_cast<std::size_t>(n)) != nullptr;
    }
    benchmark::DoNotOptimize(breaks);
  }
  measure.finish();
}

// Floor: the bytes written to a new file, as staging them in a new job's
// folder does (the file before it removed first, as the job removes its
// folder when it ends).
void BM_TranscriptionUpload64MiB_FloorWriteFile(benchmark::State& state) {
  auto& f = upload_fixture();
  measure_file_read_once(f);
  std::vector<char> bytes(kFileBytes, 1);
  Measure measure(state);
  int k = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::filesystem::remove(f.folder / ("written-" + std::to_string(k) + ".wav"));
    state.ResumeTiming();
    std::ofstream out(f.folder / ("written-" + std::to_string(++k) + ".wav"), std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  measure.finish();
}

}  // namespace

TOVEMAR_BENCHMARK(BM_TranscriptionUpload64MiB_ReadFile)->Unit(benchmark::kMillisecond)->Iterations(3);
TOVEMAR_BENCHMARK(BM_TranscriptionUpload64MiB_Command)->Unit(benchmark::kMillisecond)->Iterations(3);
TOVEMAR_BENCHMARK(BM_TranscriptionUpload64MiB_RequestRead)->Unit(benchmark::kMillisecond)->Iterations(3);
TOVEMAR_BENCHMARK(BM_TranscriptionUpload64MiB_FloorScanRequest)->Unit(benchmark::kMillisecond)->Iterations(3);
TOVEMAR_BENCHMARK(BM_TranscriptionUpload64MiB_FloorWriteFile)->Unit(benchmark::kMillisecond)->Iterations(3);
