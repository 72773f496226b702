// A stand-in for the model runtime program, for tests: started with "serve"
// and the OLLAMA_ variables, it serves the runtime's HTTP interface on
// OLLAMA_HOST. What it answers comes from the JSON file named by
// TOVEMAR_FAKE_RUNTIME_CONFIG, read again for every request, so a test can
// change it while the runtime runs; what it saw goes, one line each, to the
// file named by TOVEMAR_FAKE_RUNTIME_LOG.
//
// Configuration keys (all optional):
//   "listen": false           never listen (a runtime that never answers)
//   "versionFailures": N      the first N version requests answer 503
//   "version": "0.9.0"        the version text
//   "models": [{...}]         the model list; a successful pull adds its name
//   "pullLines": [{"line": "...", "delayMs": 100}]
//   "pullHang": true          after the lines, send nothing until the caller goes
//   "pullStatus", "deleteStatus": HTTP statuses
//   "generateStatus", "generateBody": the generate answer ({"response":"OK"})
//   "generateDelaysMs": [N, ...] how long the n-th generate call waits before
//                             its answer (calls past the list answer at once)
//   "forkChild": true         start a grandchild that sleeps until killed
//   "serveFromChild": true    serve from a forked worker while the started
//                             process only waits for it
//   "listenDelayMs": N        wait N ms after the start before taking the
//                             port (a slow runtime, whose port another
//                             program can take meanwhile)
//
// SIGUSR1 closes the listening socket and leaves the process running
// without one, as a runtime's own restart does halfway ("listener closed" in
// the log once it is closed). A signal and not a request: a connection the
// server ends itself would keep the port from another program's bind for a
// minute.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include <httplib.h>
#include <nlohmann/json.hpp>

namespace {

std::mutex g_mutex;
nlohmann::json g_added = nlohmann::json::array();
int g_version_calls = 0;
int g_generate_calls = 0;

nlohmann::json config() {
  const char* path = std::getenv("TOVEMAR_FAKE_RUNTIME_CONFIG");
  if (!path) return nlohmann::json::object();
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  auto parsed = nlohmann::json::parse(text.str(), nullptr, false);
  return parsed.is_object() ? parsed : nlohmann::json::object();
}

void log_line(const std::string& line) {
  const char* path = std::getenv("TOVEMAR_FAKE_RUNTIME_LOG");
  if (!path) return;
  std::lock_guard lock(g_mutex);
  std::ofstream out(path, std::ios::app);
  out << line << "\n";
}

std::string env_or(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v ? v : fallback;
}

}  // namespace

int main(int argc, char** argv) {
  std::string args;
  for (int i = 1; i < argc; ++i) args += (i > 1 ? " " : "") + std::string(argv[i]);
  char cwd[4096] = {0};
  if (!::getcwd(cwd, sizeof cwd)) cwd[0] = '\0';
  log_line("start pid=" + std::to_string(::getpid()) + " args=" + args + " cwd=" + cwd +
           " OLLAMA_HOST=" + env_or("OLLAMA_HOST", "") + " OLLAMA_MODELS=" + env_or("OLLAMA_MODELS", "") +
           " OLLAMA_KEEP_ALIVE=" + env_or("OLLAMA_KEEP_ALIVE", ""));
  const auto initial = config();
  if (initial.value("forkChild", false)) {
    const pid_t child = ::fork();
    if (child == 0) {
      while (true) ::pause();
    }
    log_line("grandchild pid=" + std::to_string(child));
  }
  if (!initial.value("listen", true)) {
    while (true) ::pause();
  }
  if (initial.value("serveFromChild", false)) {
    const pid_t worker = ::fork();
    if (worker > 0) {
      log_line("worker pid=" + std::to_string(worker));
      int status = 0;
      ::waitpid(worker, &status, 0);
      return 0;
    }
  }
  if (const int delay = initial.value("listenDelayMs", 0); delay > 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(delay));
  }
  const std::string host_port = env_or("OLLAMA_HOST", "127.0.0.1:11435");
  const auto colon = host_port.rfind(':');
  const std::string host = host_port.substr(0, colon);
  const int port = std::atoi(host_port.substr(colon + 1).c_str());

  httplib::Server server;
  server.Get("/api/version", [](const httplib::Request&, httplib::Response& res) {
    const auto c = config();
    int call = 0;
    {
      std::lock_guard lock(g_mutex);
      call = ++g_version_calls;
    }
    log_line("GET /api/version");
    if (call <= c.value("versionFailures", 0)) {
      res.status = 503;
      return;
    }
    res.set_content(nlohmann::json{{"version", c.value("version", "0.9.0")}}.dump(), "application/json");
  });
  server.Get("/api/tags", [](const httplib::Request&, httplib::Response& res) {
    const auto c = config();
    log_line("GET /api/tags");
    nlohmann::json models = c.value("models", nlohmann::json::array());
    {
      std::lock_guard lock(g_mutex);
      for (const auto& m : g_added) models.push_back(m);
    }
    res.set_content(nlohmann::json{{"models", models}}.dump(), "application/json");
  });
  server.Post("/api/pull", [](const httplib::Request& req, httplib::Response& res) {
    const auto c = config();
    const auto body = nlohmann::json::parse(req.body, nullptr, false);
    const std::string name = body.is_object() ? body.value("name", "") : "";
    log_line("POST /api/pull " + name);
    res.status = c.value("pullStatus", 200);
    if (res.status != 200) return;
    res.set_chunked_content_provider("application/x-ndjson", [c, name](std::size_t, httplib::DataSink& sink) {
      for (const auto& l : c.value("pullLines", nlohmann::json::array())) {
        std::this_thread::sleep_for(std::chrono::milliseconds(l.value("delayMs", 0)));
        const std::string line = l.value("line", "") + "\n";
        if (!sink.write(line.data(), line.size())) return false;
      }
      if (c.value("pullHang", false)) {
        for (int i = 0; i < 1200 && sink.is_writable(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return false;
      }
      {
        std::lock_guard lock(g_mutex);
        g_added.push_back({{"name", name}, {"digest", "sha256:fake"}, {"size", 1234}});
      }
      sink.done();
      return true;
    });
  });
  const auto remove = [](const httplib::Request& req, httplib::Response& res) {
    const auto c = config();
    log_line(req.method + " /api/delete " + req.body);
    res.status = c.value("deleteStatus", 200);
  };
  server.Delete("/api/delete", remove);
  server.Post("/api/delete", remove);
  server.Post("/api/generate", [](const httplib::Request& req, httplib::Response& res) {
    const auto c = config();
    log_line("POST /api/generate " + req.body);
    int call = 0;
    {
      std::lock_guard lock(g_mutex);
      call = g_generate_calls++;
    }
    const auto delays = c.value("generateDelaysMs", nlohmann::json::array());
    if (call < static_cast<int>(delays.size())) {
      std::this_thread::sleep_for(std::chrono::milliseconds(delays[call].get<int>()));
    }
    res.status = c.value("generateStatus", 200);
    res.set_content(c.value("generateBody", std::string(R"({"response":"OK","done_reason":"stop"})")),
                    "application/json");
  });
  // Taken by the one thread that waits for it: blocked before the server
  // starts its threads, which inherit the mask.
  std::atomic<bool> closing{false};
  sigset_t close_signal;
  sigemptyset(&close_signal);
  sigaddset(&close_signal, SIGUSR1);
  ::pthread_sigmask(SIG_BLOCK, &close_signal, nullptr);
  std::thread([&server, &closing, close_signal] {
    int got = 0;
    if (::sigwait(&close_signal, &got) != 0) return;
    closing = true;
    server.stop();
  }).detach();
  ::signal(SIGPIPE, SIG_IGN);
  if (!server.listen(host, port) && !closing) log_line("listen failed");
  if (closing) {
    log_line("listener closed");
    while (true) ::pause();
  }
  return 0;
}
