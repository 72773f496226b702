// A 64 MiB upload given as "fileBytes" through the command channel (the
// request line parsed, the entry bound, the bytes staged in the job's
// folder and the job started) beside reading the same bytes from a file, in
// the same run. Each reports its peak resident memory above what the
// process held before it, relative to the file size: the channel carries
// the bytes as a JSON array of numbers, and that is what it costs.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/runtime_state.h"
#include "db/active_database.h"
#include "db/database_state.h"
#include "db/setup/schema.h"
#include "ipc/dispatcher.h"
#include "ipc/entries.h"
#include "platform/app.h"
#include "platform/invocation.h"
#include "transcription/job_registry.h"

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

struct UploadFixture {
  UploadFixture() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tovemar-upload-bench-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    folder = tmpl;
    source = folder / "upload.wav";
    {
      std::vector<char> bytes(kFileBytes);
      std::uint32_t x = 12345;
      for (auto& b : bytes) {
        x = x * 1664525u + 1013904223u;
        b = static_cast<char>(x >> 24);
      }
      std::ofstream(source, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    path = folder / "tovemar.sqlite3";
    if (!tovemar::db::migrate_schema(path, false)) throw std::runtime_error("schema step failed");
    tovemar::db::install_database_preparation(tovemar::db::prepare_database_file);
    app = std::make_shared<tovemar::platform::App>(std::make_shared<tovemar::platform::RecordingEventSink>(),
                                                   tovemar::platform::Folders{folder, folder, folder},
                                                   tovemar::platform::App::Options{1, 1});
    app->states().manage(std::make_shared<tovemar::app::AppRuntimeState>());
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

  // The request's payload as the web interface sends it.
  std::string payload() const {
    std::ifstream in(source, std::ios::binary);
    std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    std::string text = R"({"input":{"workspaceId":"default","fileName":"upload.wav","mimeType":"audio/wav","sizeBytes":)" +
                       std::to_string(bytes.size()) + R"(,"fileBytes":[)";
    text.reserve(text.size() + bytes.size() * 4 + 8);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
      if (i) text += ',';
      text += std::to_string(static_cast<unsigned char>(bytes[i]));
    }
    text += "]}}";
    return text;
  }

  std::string call(const char* name, const std::string& payload_text) {
    tovemar::platform::CommandInvocation inv;
    inv.name = name;
    inv.payload.body = tovemar::json::Value(nlohmann::json::parse(payload_text));
    inv.window_label = "main";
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
    if (!answer->ok) throw std::runtime_error(answer->json_text);
    return std::move(answer->json_text);
  }

  std::filesystem::path folder;
  std::filesystem::path source;
  std::filesystem::path path;
  tovemar::platform::AppHandle app;
  std::shared_ptr<tovemar::db::DatabaseState> db;
  tovemar::ipc::Dispatcher dispatcher;
};

UploadFixture& upload_fixture() {
  static UploadFixture f;
  return f;
}

void report(benchmark::State& state, double before, double peak) {
  state.counters["peak_rss_over_file"] = (peak - before) / static_cast<double>(kFileBytes);
  state.counters["file_MiB"] = static_cast<double>(kFileBytes) / (1 << 20);
}

void BM_TranscriptionUpload64MiB_ReadFile(benchmark::State& state) {
  auto& f = upload_fixture();
  reset_peak_rss();
  const double before = current_rss_bytes();
  for (auto _ : state) {
    std::ifstream in(f.source, std::ios::binary);
    std::vector<char> bytes(kFileBytes);
    in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    benchmark::DoNotOptimize(bytes.data());
  }
  report(state, before, peak_rss_bytes());
}

void BM_TranscriptionUpload64MiB_Command(benchmark::State& state) {
  auto& f = upload_fixture();
  const std::string text = f.payload();
  state.counters["request_MiB"] = static_cast<double>(text.size()) / (1 << 20);
  reset_peak_rss();
  const double before = current_rss_bytes();
  for (auto _ : state) {
    benchmark::DoNotOptimize(f.call("transcription_replace_with_uploaded_file", text));
  }
  report(state, before, peak_rss_bytes());
}

}  // namespace

BENCHMARK(BM_TranscriptionUpload64MiB_ReadFile)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_TranscriptionUpload64MiB_Command)->Unit(benchmark::kMillisecond)->Iterations(3);
