// Local AI: a state transition (edit, "state.json" written through its
// temporary file, snapshot, event) beside a raw write and rename of the same
// bytes; and reading a long pull stream through the pull (line splitting,
// progress decisions, throttled transitions) beside a raw read of the same
// stream; and a short generation through local_ai_generate (authorization,
// catalogue, budget, prompt fitting, answer reading) against the model
// runtime's stand-in beside a plain POST of the same body. The pull and the
// generation reach a runtime the state launched (the stand-in), as every
// request of the state must; their raw sides read the same runtime
// directly. Before timing, each pair is checked to handle the same bytes.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench_guard.h"
#include "json/json.h"
#include "features/local_ai/assist/generate.h"
#include "features/local_ai/runtime/runtime_state.h"
#include "net/http_client.h"
#include "platform/app.h"
#include "util/files.h"
#include "util/result.h"

namespace {

namespace fs = std::filesystem;
using namespace tovemar;
using namespace tovemar::local_ai;

struct BenchDir {
  fs::path path;
  BenchDir() {
    std::string tmpl = (fs::temp_directory_path() / "tovemar-bench-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path = tmpl;
  }
  ~BenchDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

// Events leave as the headless host sends them: one protocol line each,
// written out (here to /dev/null). The tests' recording sink also parses
// every payload back into a value and keeps it, which is no work of the
// product's and would be counted against the transition.
class ProtocolLineSink : public platform::EventSink {
 public:
  ProtocolLineSink() : out_(::open("/dev/null", O_WRONLY | O_CLOEXEC)) {}
  ~ProtocolLineSink() override { ::close(out_); }
  Status emit(const platform::Event& event) override {
    std::string line = "{\"event\":";
    json::append_quoted(line, event.name);
    line += ",\"target\":null,\"payload\":";
    line += event.payload_text.value_or("null");
    line += "}\n";
    if (::write(out_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return fail(std::string("write failed"));
    return {};
  }

 private:
  int out_;
};

struct Setup {
  BenchDir dir;
  std::shared_ptr<platform::App> app = std::make_shared<platform::App>(
      std::make_shared<ProtocolLineSink>(), platform::Folders{}, platform::App::Options{1, 2});
  LocalAiRuntimeState state = [this] {
    LocalAiEnvironment env;
    env.now_millis = [] { return std::int64_t{1'700'000'000'000}; };
    env.measure_device = [](const fs::path&) { return DeviceMeasurement{}; };
    return local_ai_runtime_state_load(dir.path / "data", std::nullopt, env);
  }();
};

void BM_LocalAiTransition(benchmark::State& s) {
  Setup setup;
  const auto change = transitions::preferences_saved(ModelTier::Standard);
  if (!apply_state_transition(*setup.app, setup.state, change)) throw std::runtime_error("transition failed");
  for (auto _ : s) {
    auto snap = apply_state_transition(*setup.app, setup.state, change);
    benchmark::DoNotOptimize(snap);
  }
}
TOVEMAR_BENCHMARK(BM_LocalAiTransition);

void BM_RawStateWriteRename(benchmark::State& s) {
  Setup setup;
  if (!apply_state_transition(*setup.app, setup.state, transitions::preferences_saved(ModelTier::Standard))) {
    throw std::runtime_error("transition failed");
  }
  const fs::path file = setup.dir.path / "data" / "local-ai" / "state.json";
  const auto record = local_ai_state_get(setup.state)->state;
  const std::string bytes = *state_file_text(record);
  std::string written;
  {
    auto read = files::read_whole_file(file);
    written = read && *read ? **read : std::string();
  }
  if (written != bytes) throw std::runtime_error("the raw side writes other bytes than the transition");
  for (auto _ : s) {
    if (files::write_file_atomically(file, bytes)) throw std::runtime_error("write failed");
  }
}
TOVEMAR_BENCHMARK(BM_RawStateWriteRename);

// A port nobody listens on now.
int free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) throw std::runtime_error("no socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) == 0 &&
                     ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0;
  ::close(fd);
  if (!bound) throw std::runtime_error("no free port");
  return ntohs(addr.sin_port);
}

// A state with the standard tier installed whose packaged runtime is the
// stand-in program, serving on a free loopback port and launched by the
// state on first use (every request of the state must reach a runtime the
// state launched); the stand-in answers as `answers` says (its
// configuration), and its log names the bodies it received.
struct RuntimeSetup {
  BenchDir dir;
  fs::path log = dir.path / "runtime.log";
  fs::path config = dir.path / "runtime.json";
  std::shared_ptr<platform::App> app = std::make_shared<platform::App>(
      std::make_shared<ProtocolLineSink>(), platform::Folders{}, platform::App::Options{1, 2});
  LocalAiRuntimeState state = [this] {
    const fs::path folder = dir.path / "resources" / "local-ai-runtime";
    fs::create_directories(folder / "lib" / "ollama");
    fs::copy_file(TOVEMAR_BENCH_RUNTIME_BIN, folder / "tovemar-local-ai-runtime");
    for (const char* lib : {"libggml-base.so", "libggml-cpu-x64.so"}) {
      if (files::write_file_atomically(folder / "lib" / "ollama" / lib, "")) throw std::runtime_error("write failed");
    }
    LocalAiEnvironment env;
    env.port = free_port();
    env.measure_device = [](const fs::path&) { return DeviceMeasurement{}; };
    auto loaded = local_ai_runtime_state_load(dir.path / "data", dir.path / "resources", env);
    (*loaded.shared->lifecycle.lock())->cloud_selected = false;
    auto guard = loaded.shared->state.lock();
    (*guard)->installed_tier = ModelTier::Standard;
    (*guard)->approved_upstream_tag = "gemma4:e4b";
    return loaded;
  }();

  // Without `answers` the stand-in answers as it does by default, reading
  // no configuration for each request.
  explicit RuntimeSetup(const std::optional<nlohmann::json>& answers = std::nullopt) {
    ::setenv("TOVEMAR_FAKE_RUNTIME_LOG", log.c_str(), 1);
    if (!answers) return;
    if (files::write_file_atomically(config, answers->dump())) throw std::runtime_error("write failed");
    ::setenv("TOVEMAR_FAKE_RUNTIME_CONFIG", config.c_str(), 1);
  }
  ~RuntimeSetup() {
    (void)shutdown_local_ai_runtime_locked(state);
    ::unsetenv("TOVEMAR_FAKE_RUNTIME_LOG");
    ::unsetenv("TOVEMAR_FAKE_RUNTIME_CONFIG");
  }

  // The log's lines that begin with `marker`, the marker left off.
  std::vector<std::string> logged(std::string_view marker) const {
    auto read = files::read_whole_file(log);
    const std::string text = read && *read ? **read : std::string();
    std::vector<std::string> found;
    for (std::size_t at = 0; at < text.size();) {
      const auto end = std::min(text.find('\n', at), text.size());
      const std::string_view line(text.data() + at, end - at);
      if (line.starts_with(marker)) found.emplace_back(line.substr(marker.size()));
      at = end + 1;
    }
    return found;
  }
  // The body of the last generate request the runtime received.
  std::string last_generate_body() const {
    const auto bodies = logged("POST /api/generate ");
    if (bodies.empty()) throw std::runtime_error("no generate request reached the runtime");
    return bodies.back();
  }
};

// A long pull stream: one byte-count line per step, served by the state's
// own runtime (the stand-in) in one piece, so the pair measures reading the
// lines rather than the stand-in's pacing. The stand-in reads the stream
// from its configuration for every request, on both sides alike.
constexpr int kPullLines = 20000;

std::string pull_stream() {
  std::string body;
  for (int i = 1; i <= kPullLines; ++i) {
    body += R"({"status":"downloading","total":1000000,"completed":)" + std::to_string(i) + "}\n";
  }
  return body;
}

nlohmann::json pull_answers(const std::string& stream) {
  // The stand-in ends every line it is given with a newline.
  return {{"pullLines", nlohmann::json::array({{{"line", stream.substr(0, stream.size() - 1)}}})}};
}

// The state's runtime serving the long pull stream, launched by the state,
// with a pull through it that reached the runtime once; the base URL, or why
// the set-up failed.
struct PullSetup {
  std::string stream = pull_stream();
  RuntimeSetup runtime{pull_answers(stream)};
  LocalAiRuntimeState authorized = runtime.state;
  Result<std::string> base_url = launch_and_pull_once();

 private:
  Result<std::string> launch_and_pull_once() {
    authorized.operation_authorization = TRY(guard_local_ai_enabled(authorized, true));
    const auto launched = TRY(require_local_ai_operation_authorization(authorized));
    TRY_VOID(local_ai_pull_model(*runtime.app, authorized, launched.base_url, "m"));
    if (runtime.logged("POST /api/pull ") != std::vector<std::string>{"m"}) {
      return fail(std::string("the pull did not reach the runtime once"));
    }
    return launched.base_url;
  }
};

void BM_LocalAiPullStream(benchmark::State& s) {
  PullSetup setup;
  if (!setup.base_url) return s.SkipWithError(("pull failed: " + setup.base_url.error()).c_str());
  for (auto _ : s) {
    if (auto pulled = local_ai_pull_model(*setup.runtime.app, setup.authorized, *setup.base_url, "m"); !pulled) {
      s.SkipWithError(("pull failed: " + pulled.error()).c_str());
      break;
    }
  }
  s.SetBytesProcessed(static_cast<std::int64_t>(s.iterations()) * static_cast<std::int64_t>(setup.stream.size()));
}
TOVEMAR_BENCHMARK(BM_LocalAiPullStream);

// The same stream from the same runtime, read directly: the request as the
// pull sends it, without the pull's connection check, line reading and
// progress.
void BM_RawPullStreamRead(benchmark::State& s) {
  PullSetup setup;
  if (!setup.base_url) return s.SkipWithError(("pull failed: " + setup.base_url.error()).c_str());
  const std::string& stream = setup.stream;
  net::HttpRequest request;
  request.method = "POST";
  request.url = *setup.base_url + "/api/pull";
  request.headers.push_back({"Content-Type", "application/json"});
  request.body = R"({"name":"m","stream":true})";
  request.timeout = std::chrono::seconds(3600);
  request.max_redirects = 0;
  std::size_t bytes = 0;
  std::size_t lines = 0;
  request.on_body = [&](std::string_view chunk) {
    bytes += chunk.size();
    for (const char c : chunk) lines += c == '\n';
    return true;
  };
  for (auto _ : s) {
    bytes = 0;
    lines = 0;
    const auto read = net::send(request);
    if (!read || read->status != 200) {
      s.SkipWithError("raw read failed");
      break;
    }
    if (bytes != stream.size() || lines != kPullLines) {
      s.SkipWithError("the raw side read other bytes");
      break;
    }
  }
  s.SetBytesProcessed(static_cast<std::int64_t>(s.iterations()) * static_cast<std::int64_t>(stream.size()));
}
TOVEMAR_BENCHMARK(BM_RawPullStreamRead);

constexpr std::string_view kBenchPrompt = "Review this note draft for Tovemar. Title: Plan\nBody:\nShip on Friday.";

void BM_LocalAiGenerate(benchmark::State& s) {
  RuntimeSetup setup;
  auto first = local_ai_generate(setup.state, "note_review", "review_note_draft", kBenchPrompt);
  if (!first) throw std::runtime_error("generation failed: " + first.error());
  if (first->text != "OK") throw std::runtime_error("unexpected answer: " + first->text);
  for (auto _ : s) {
    auto out = local_ai_generate(setup.state, "note_review", "review_note_draft", kBenchPrompt);
    if (!out) throw std::runtime_error("generation failed: " + out.error());
    benchmark::DoNotOptimize(out);
  }
}
TOVEMAR_BENCHMARK(BM_LocalAiGenerate);

void BM_RawGeneratePost(benchmark::State& s) {
  RuntimeSetup setup;
  auto first = local_ai_generate(setup.state, "note_review", "review_note_draft", kBenchPrompt);
  if (!first) throw std::runtime_error("generation failed: " + first.error());
  net::HttpRequest request;
  request.method = "POST";
  request.url = "http://127.0.0.1:" + std::to_string(setup.state.env().port) + "/api/generate";
  request.headers.push_back({"Content-Type", "application/json"});
  request.body = setup.last_generate_body();
  request.max_redirects = 0;
  // The same body as the generation sent, and the same answer back.
  auto sent = net::send(request);
  if (!sent || sent->status != 200) throw std::runtime_error("raw post failed");
  if (setup.last_generate_body() != *request.body) throw std::runtime_error("the raw side sends other bytes");
  if (nlohmann::json::parse(sent->body).value("response", "") != first->text) {
    throw std::runtime_error("the raw side reads another answer");
  }
  for (auto _ : s) {
    auto out = net::send(request);
    if (!out) throw std::runtime_error("raw post failed");
    benchmark::DoNotOptimize(out);
  }
}
TOVEMAR_BENCHMARK(BM_RawGeneratePost);

}  // namespace
