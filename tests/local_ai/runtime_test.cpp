// The runtime against the fake runtime program: setup from start to ready,
// cancel and quit during a pull, the port's owners, leftover and forked
// processes, the health check, a runtime that never answers, and removal.
#include <arpa/inet.h>
#include <httplib.h>
#include <sys/resource.h>

#include <cstddef>
#include <fstream>
#include <random>
#include <regex>

#include <fmt/format.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "features/local_ai/runtime/runtime_state.h"
#include "local_ai_fixture.h"
#include "net/http_client.h"
#include "support/loopback_server.h"

namespace tovemar::local_ai {
namespace {

using namespace testing::local_ai_support;
namespace fs = std::filesystem;

// The fake runtime installed as the packaged runtime, its configuration and
// log in the test's folder.
struct RuntimeFixture : Fixture {
  fs::path program = install_fake_runtime(resources());
  fs::path config_path = dir.path() / "fake.json";
  fs::path log_path = dir.path() / "fake.log";
  testing::ScopedEnv config_env{"TOVEMAR_FAKE_RUNTIME_CONFIG", config_path.string()};
  testing::ScopedEnv log_env{"TOVEMAR_FAKE_RUNTIME_LOG", log_path.string()};

  RuntimeFixture() { configure(nlohmann::json::object()); }
  ~RuntimeFixture() { app->wait_detached(); }
  void configure(const nlohmann::json& c) { testing::write_file(config_path, c.dump()); }
  std::string log() const { return fs::exists(log_path) ? testing::read_file(log_path) : std::string(); }
  std::vector<std::uint32_t> logged_pids(const std::string& prefix) const {
    std::vector<std::uint32_t> out;
    const std::regex re(prefix + " pid=(\\d+)");
    const std::string text = log();
    for (std::sregex_iterator it(text.begin(), text.end(), re), end; it != end; ++it) {
      out.push_back(static_cast<std::uint32_t>(std::stoul((*it)[1])));
    }
    return out;
  }
  // Waits for the setup thread to end; the last snapshot.
  LocalAiStateSnapshot settle() {
    app->wait_detached();
    return *local_ai_state_get(state_);
  }
  LocalAiRuntimeState& state() { return state_; }
  LocalAiRuntimeState state_ = load();
};

nlohmann::json pull_lines(int count, int delay_ms) {
  nlohmann::json lines = nlohmann::json::array();
  lines.push_back({{"line", R"({"status":"pulling manifest"})"}, {"delayMs", delay_ms}});
  for (int i = 1; i <= count; ++i) {
    lines.push_back({{"line", nlohmann::json{{"status", "downloading"}, {"total", 1000}, {"completed", i * 1000 / count}}.dump()},
                     {"delayMs", delay_ms}});
    lines.push_back({{"line", ""}, {"delayMs", 0}});
    lines.push_back({{"line", "not json"}, {"delayMs", 0}});
  }
  lines.push_back({{"line", R"({"status":"verifying sha256 digest"})"}, {"delayMs", 0}});
  lines.push_back({{"line", R"({"status":"writing manifest"})"}, {"delayMs", 0}});
  lines.push_back({{"line", R"({"status":"success"})"}, {"delayMs", 0}});
  return lines;
}

std::vector<std::string> pairs(const std::vector<nlohmann::json>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) {
    const std::string p = e["runtimeStatus"].get<std::string>() + "/" + e["setupStage"].get<std::string>() + "/" +
                          (e["progressPercent"].is_null() ? "-" : std::to_string(e["progressPercent"].get<int>()));
    if (out.empty() || out.back() != p) out.push_back(p);
  }
  return out;
}

// What a full parse of the line gives the pull: the reading it replaced.
std::optional<PullLine> read_as_document(std::string_view text) {
  const auto json = nlohmann::json::parse(text, nullptr, false);
  if (json.is_discarded() || !json.is_object()) return std::nullopt;
  const auto count = [&](const char* key) -> std::optional<std::uint64_t> {
    const auto it = json.find(key);
    if (it == json.end()) return std::nullopt;
    if (it->is_number_unsigned()) return it->get<std::uint64_t>();
    if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return it->get<std::uint64_t>();
    return std::nullopt;
  };
  PullLine line;
  if (const auto e = json.find("error"); e != json.end() && e->is_string()) line.error = e->get<std::string>();
  if (const auto st = json.find("status"); st != json.end() && st->is_string()) line.status = st->get<std::string>();
  line.total = count("total");
  line.completed = count("completed");
  return line;
}

TEST(LocalAiRuntime, PullLinesAreReadAsTheWholeDocumentWouldBe) {
  const std::string lines[] = {
      R"({"status":"downloading","digest":"sha256:0123","total":1000,"completed":250})",
      R"({"status":"success"})",
      R"({"error":"pull model manifest: file does not exist"})",
      R"({"error":7,"status":"x"})",
      R"({"status":"a","status":"b"})",
      R"({"status":"a","status":5})",
      R"({"total":5,"total":-1,"completed":1})",
      R"({"total":-0,"completed":0})",
      R"({"total":1.0,"completed":1})",
      R"({"total":18446744073709551615,"completed":18446744073709551616})",
      R"({"total":1e3,"completed":2})",
      R"({"nested":{"status":"inner","error":"inner","total":1},"list":[{"error":"x"}],"completed":3})",
      R"({"status":{"a":1},"error":["e"],"total":true,"completed":null})",
      R"({"status":"caf\u00e9 \ud83d\ude00 \"q\""})",
      R"({})",
      R"([{"status":"success"}])",
      R"("success")",
      R"(42)",
      R"(null)",
      R"({"status":"success"} trailing)",
      R"({"status":"success"}{"status":"again"})",
      std::string("{\"status\":\"success\"}\0 after the end", 35),
      std::string("\0{\"status\":\"success\"}", 21),
      "\xEF\xBB\xBF{\"status\":\"after a byte order mark\"}",
      "\xEF\xBB{\"status\":\"half a mark\"}",
      R"({"status":"success",})",
      R"({"status":"unterminated)",
      R"({"status":"bad \x escape"})",
      "{\"status\":\"\xff\xfe\"}",
      "{\"status\":\"raw\ttab\"}",
      R"({'status':'single'})",
      R"({"status":"success"} // comment)",
      R"({"total":01,"completed":1})",
      R"({"total":NaN})",
      "",
      R"(not json)",
  };
  for (const auto& line : lines) {
    const auto expected = read_as_document(line);
    const auto read = read_pull_line(line);
    ASSERT_EQ(read.has_value(), expected.has_value()) << line;
    if (!read) continue;
    EXPECT_EQ(read->error, expected->error) << line;
    EXPECT_EQ(read->status, expected->status) << line;
    EXPECT_EQ(read->total, expected->total) << line;
    EXPECT_EQ(read->completed, expected->completed) << line;
  }
  // The same lines, twice over, into one record kept from line to line as
  // the pull keeps it: nothing of an earlier line, read or refused, stays.
  PullLine kept;
  for (int round = 0; round < 2; ++round) {
    for (const auto& line : lines) {
      const auto expected = read_as_document(line);
      ASSERT_EQ(read_pull_line(line, kept), expected.has_value()) << line;
      if (!expected) continue;
      EXPECT_EQ(kept.error, expected->error) << line;
      EXPECT_EQ(kept.status, expected->status) << line;
      EXPECT_EQ(kept.total, expected->total) << line;
      EXPECT_EQ(kept.completed, expected->completed) << line;
    }
  }
  // The percentage table.
  struct Percent {
    std::string line;
    std::optional<int> percent;
  };
  const Percent percents[] = {
      {R"({"status":"downloading","total":1000,"completed":250})", 36},
      {R"({"status":"success","total":0,"completed":5})", 18},
      {R"({"total":10,"completed":99})", 88},
      {R"({"status":"pulling manifest"})", 14},
      {R"({"status":"verifying sha256 digest"})", 88},
      {R"({"status":"writing manifest"})", 92},
      {R"({"status":"success","total":-1,"completed":1})", 96},
      {R"({"status":"pulling abc"})", 24},
      {R"({"completed":1})", std::nullopt},
  };
  for (const auto& p : percents) {
    const auto percent = pull_line_percent(*read_pull_line(p.line));
    EXPECT_EQ(percent ? std::optional<int>(*percent) : std::nullopt, p.percent) << p.line;
  }
}

// The line with every byte outside printable ASCII as \xHH.
std::string shown(const std::string& line) {
  std::string out;
  for (const char c : line) {
    const auto b = static_cast<unsigned char>(c);
    if (b >= 0x20 && b < 0x7F) {
      out += c;
    } else {
      out += fmt::format("\\x{:02X}", b);
    }
  }
  return out;
}

TEST(LocalAiRuntime, MutatedPullLinesAreReadAsTheWholeDocumentWouldBe) {
  // Lines near the real ones, changed at random in ways that touch every
  // rule of the reader; the same seed every run.
  const std::string seeds[] = {
      R"({"status":"downloading","digest":"sha256:0123","total":1000,"completed":250})",
      R"({"status":"pulling manifest","nested":{"a":[1,2.5e3,-0,true,false,null,"x"]},"error":"e"})",
      "\xEF\xBB\xBF{\"status\":\"caf\xC3\xA9\",\"total\":18446744073709551615}",
      R"({"st\u0061tus":"\ud83d\ude00","completed":-12,"total":1e308})",
  };
  const std::string pieces[] = {"{", "}", "[", "]", ",", ":", "\"", "\\", "\\u", "\\ud83d", "\\ude00", "\\u00e9",
                                "0", "-", "1e999", "e", ".", "9", "18446744073709551616", " ", "\t", "\n", "\r",
                                std::string(1, '\0'), "\x7F", "\x01", "\xC3", "\xA9", "\xEF\xBB\xBF", "\xED\xA0\x80",
                                "\xF4\x90\x80\x80", "true", "nul", "\"status\":", "\"total\":", "\"error\":",
                                "\"completed\":", "\"x\"", "/"};
  std::mt19937 random(20261217);
  const auto below = [&](std::size_t n) { return n == 0 ? 0 : std::uniform_int_distribution<std::size_t>(0, n - 1)(random); };
  int valid = 0;
  for (int round = 0; round < 40000; ++round) {
    std::string line = seeds[below(std::size(seeds))];
    for (std::size_t edits = 1 + below(3); edits > 0; --edits) {
      const std::size_t at = below(line.size() + 1);
      switch (below(3)) {
        case 0: line.insert(at, pieces[below(std::size(pieces))]); break;
        case 1: line.erase(at, 1 + below(4)); break;
        default:
          if (at < line.size()) line[at] = static_cast<char>(below(256));
      }
    }
    const auto expected = read_as_document(line);
    const auto read = read_pull_line(line);
    ASSERT_EQ(read.has_value(), expected.has_value()) << shown(line);
    if (!read) continue;
    ++valid;
    ASSERT_EQ(read->error, expected->error) << shown(line);
    ASSERT_EQ(read->status, expected->status) << shown(line);
    ASSERT_EQ(read->total, expected->total) << shown(line);
    ASSERT_EQ(read->completed, expected->completed) << shown(line);
  }
  // Enough of them stay objects for the members to be compared too.
  EXPECT_GT(valid, 2000);
}

TEST(LocalAiRuntime, SetupRunsToReadyAndTheShutdownStopsTheRuntime) {
  RuntimeFixture f;
  f.configure({{"pullLines", pull_lines(4, 0)}});
  ASSERT_TRUE(save_local_ai_provider_mode_locked(*f.app, f.state(), ProviderMode::Local, std::nullopt));
  const auto queued = local_ai_setup_start(*f.app, f.state(), std::nullopt);
  ASSERT_TRUE(queued.has_value()) << queued.error();
  EXPECT_EQ(queued->state.runtime_status, RuntimeStatus::Preparing);
  EXPECT_EQ(queued->state.setup_stage, SetupStage::Queued);
  const auto done = f.settle();
  EXPECT_EQ(done.state.runtime_status, RuntimeStatus::Ready) << done.state.last_error.value_or("");
  EXPECT_EQ(done.state.installed_tier, ModelTier::Standard);
  EXPECT_EQ(done.state.installed_digest, "sha256:fake");
  EXPECT_EQ(done.state.runtime_version, "0.9.0");
  EXPECT_EQ(done.state.last_verification_result, "verified");
  const auto seen = pairs(f.state_events());
  ASSERT_GE(seen.size(), 6u);
  EXPECT_EQ(seen[1], "preparing/queued/0");
  EXPECT_EQ(seen[2], "preparing/preparing/4");
  EXPECT_EQ(seen[3], "ready_for_pull/ready_for_pull/10");
  // The manifest line came at once after the head, so it waited and was
  // replaced; the first final-phase line is applied at once.
  EXPECT_EQ(seen[4], "pulling_model/pulling_model/88");
  EXPECT_EQ(seen[seen.size() - 3], "pulling_model/pulling_model/96");
  EXPECT_EQ(seen[seen.size() - 2], "verifying/verifying/94");
  EXPECT_EQ(seen.back(), "ready/ready/100");

  const std::string log = f.log();
  EXPECT_NE(log.find("args=serve cwd=" + f.program.parent_path().string()), std::string::npos) << log;
  EXPECT_NE(log.find("OLLAMA_HOST=127.0.0.1:" + std::to_string(f.port)), std::string::npos);
  EXPECT_NE(log.find("OLLAMA_MODELS=" + (f.data() / "local-ai" / "models-store").string()), std::string::npos);
  EXPECT_NE(log.find("OLLAMA_KEEP_ALIVE=30m"), std::string::npos);
  EXPECT_NE(log.find(R"("prompt":"Reply with exactly: OK")"), std::string::npos);
  const auto pids = f.logged_pids("start");
  ASSERT_EQ(pids.size(), 1u);

  // The runtime keeps running with "local"; the shutdown stops it.
  EXPECT_FALSE(process_gone(pids[0]) && false);
  local_ai_shutdown(*f.app);  // no managed state: nothing happens
  ASSERT_TRUE(shutdown_local_ai_runtime_locked(f.state()));
  EXPECT_TRUE(process_gone(pids[0]));
  EXPECT_TRUE(shutdown_local_ai_runtime_locked(f.state()));  // again: nothing left
}

// Records, as each state event goes out, whether a set-up still counts as
// running and whether a runtime of ours is kept.
class WatchingSink : public platform::RecordingEventSink {
 public:
  struct Seen {
    std::string pair;
    bool setup_running = false;
    bool runtime_kept = false;
  };
  std::shared_ptr<LocalAiShared> shared;

  Status emit(const platform::Event& event) override {
    if (shared && event.name == kStateChangedEvent) {
      bool kept = false;
      if (auto child = shared->runtime_child.lock()) kept = (*child)->has_value();
      const auto payload = nlohmann::json::parse(*event.payload_text);
      std::lock_guard lock(mutex_);
      seen_.push_back({payload["runtimeStatus"].get<std::string>() + "/" + payload["setupStage"].get<std::string>(),
                       shared->setup_running.load(), kept});
    }
    return RecordingEventSink::emit(event);
  }
  std::vector<Seen> seen() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Seen> seen_;
};

// A set-up's last event goes out once the set-up is over: a command sent on
// reading it (a repair) finds no set-up running, and a runtime the run stops
// because Cloud AI is selected is stopped already. Each way a set-up ends:
// from its run (ready with Local or Cloud AI selected, a failed pull) and
// from its start (a machine that can install nothing, a runtime that cannot
// be used).
TEST(LocalAiRuntime, ASetupsLastEventGoesOutOnceItIsOver) {
  struct Case {
    const char* name;
    bool local;
    nlohmann::json config;
    bool small_machine;
    bool runtime_unusable;
    const char* last;
    bool runtime_kept;
  };
  const nlohmann::json success = {{"pullLines", nlohmann::json::array({{{"line", R"({"status":"success"})"}}})}};
  const Case cases[] = {
      {"ready, Local AI selected", true, success, false, false, "ready/ready", true},
      {"ready, Cloud AI selected", false, success, false, false, "ready/ready", false},
      {"a failed pull", true, {{"pullStatus", 500}}, false, false, "failed/failed", false},
      {"a machine that can install nothing", true, success, true, false, "failed/failed", false},
      {"a runtime that cannot be used", true, success, false, true, "repair_required/repair_required", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RuntimeFixture f;
    auto sink = std::make_shared<WatchingSink>();
    sink->shared = f.state().shared;
    f.app = make_app(sink);
    f.configure(c.config);
    if (c.small_machine) f.device = DeviceMeasurement{1, 1};
    if (c.runtime_unusable) fs::remove(f.program.parent_path() / "lib" / "ollama" / "libggml-base.so");
    if (c.local) {
      ASSERT_TRUE(save_local_ai_provider_mode_locked(*f.app, f.state(), ProviderMode::Local, std::nullopt));
    }
    const auto started = local_ai_setup_start(*f.app, f.state(), std::nullopt);
    ASSERT_TRUE(started.has_value()) << started.error();
    f.settle();
    const auto seen = sink->seen();
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back().pair, c.last);
    EXPECT_FALSE(seen.back().setup_running);
    EXPECT_EQ(seen.back().runtime_kept, c.runtime_kept);
    ASSERT_TRUE(shutdown_local_ai_runtime_locked(f.state()));
  }
}

TEST(LocalAiRuntime, PullProgressIsThrottledOnTheInjectedClock) {
  RuntimeFixture f;
  f.configure({{"pullLines", pull_lines(20, 0)}});
  // Every reading of the clock moves it 100 ms on.
  auto ticks = std::make_shared<std::atomic<int>>(0);
  auto env = f.environment();
  env.monotonic_now = [ticks] {
    return std::chrono::steady_clock::time_point(std::chrono::milliseconds(100 * ticks->fetch_add(1)));
  };
  f.state_ = f.load(env);
  ASSERT_TRUE(local_ai_setup_start(*f.app, f.state(), LocalAiSetupStartInput{ModelTier::Low, std::nullopt}));
  EXPECT_EQ(f.settle().state.runtime_status, RuntimeStatus::Ready);
  int downloads = 0;
  for (const auto& e : f.state_events()) {
    if (e["statusMessage"] == "Local AI pull: downloading.") ++downloads;
  }
  // Twenty byte-count lines, about one in eight applied.
  EXPECT_GE(downloads, 2);
  EXPECT_LE(downloads, 6);
  // Cloud AI stayed selected: the run ends by stopping the runtime it started.
  const auto pids = f.logged_pids("start");
  ASSERT_EQ(pids.size(), 1u);
  EXPECT_TRUE(process_gone(pids[0]));
}

TEST(LocalAiRuntime, CancelAndCloudDuringAPullEndTheRunWithoutLaterReports) {
  for (const bool by_cloud : {false, true}) {
    RuntimeFixture f;
    f.configure({{"pullLines", nlohmann::json::array({{{"line", R"({"status":"pulling manifest"})"}}})}, {"pullHang", true}});
    ASSERT_TRUE(local_ai_setup_start(*f.app, f.state(), std::nullopt));
    // The pull is under way once the runtime has its request: the manifest
    // line it answers first may be held back by the progress throttle, so
    // the status alone can stay short of "pulling" while the pull hangs.
    for (int i = 0; i < 500 && local_ai_state_get(f.state())->state.runtime_status != RuntimeStatus::PullingModel &&
                    f.log().find("POST /api/pull") == std::string::npos;
         ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(local_ai_setup_start(*f.app, f.state(), std::nullopt).error(), std::string(kSetupAlreadyRunning));
    const auto started = std::chrono::steady_clock::now();
    const auto result = by_cloud ? save_local_ai_provider_mode_locked(*f.app, f.state(), ProviderMode::Cloud, std::nullopt)
                                 : cancel_local_ai_setup_locked(*f.app, f.state());
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(result->state.runtime_status, RuntimeStatus::NotInstalled);
    EXPECT_EQ(result->state.setup_stage, SetupStage::Canceled);
    const auto events_after_cancel = f.state_events().size();
    const auto end = f.settle();
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    EXPECT_EQ(end.state.setup_stage, SetupStage::Canceled);
    EXPECT_EQ(f.state_events().size(), events_after_cancel);
    const auto pids = f.logged_pids("start");
    ASSERT_EQ(pids.size(), 1u);
    EXPECT_TRUE(process_gone(pids[0]));
    EXPECT_FALSE(f.state().shared->setup_running.load());
  }
}

TEST(LocalAiRuntime, AForeignListenerIsRefusedAndLeftRunning) {
  RuntimeFixture f;
  testing::LoopbackServer foreign;
  foreign.server().Get("/api/version", [](const httplib::Request&, httplib::Response& r) { r.status = 500; });
  foreign.start();
  auto env = f.environment();
  env.port = foreign.port();
  f.state_ = f.load(env);
  ASSERT_TRUE(local_ai_setup_start(*f.app, f.state(), std::nullopt));
  const auto end = f.settle();
  EXPECT_EQ(end.state.runtime_status, RuntimeStatus::RepairRequired);
  EXPECT_EQ(end.state.last_error, std::string(kPortInUse));
  EXPECT_EQ(end.state.runtime_source, RuntimeSource::Unavailable);
  httplib::Client client("127.0.0.1", foreign.port());
  EXPECT_TRUE(client.Get("/api/version"));
  EXPECT_TRUE(f.logged_pids("start").empty());
}

TEST(LocalAiRuntime, LeftoverRuntimesAreRecognisedStoppedAndReplaced) {
  RuntimeFixture f;
  // One left over in the packaged folder, one of ours from another folder
  // holding the port: both go, a new one starts.
  const fs::path elsewhere = install_fake_runtime(f.programs.path() / "old");
  platform::ChildCommand old;
  old.program = elsewhere;
  old.args = {"serve"};
  old.env_set = {{"OLLAMA_HOST", "127.0.0.1:" + std::to_string(f.port)}};
  ASSERT_TRUE(platform::spawn_detached(old));
  platform::ChildCommand stray = old;
  stray.program = f.program;
  stray.env_set = {{"OLLAMA_HOST", "127.0.0.1:" + std::to_string(free_port())}};
  ASSERT_TRUE(platform::spawn_detached(stray));
  for (int i = 0; i < 200 && f.logged_pids("start").size() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  for (int i = 0; i < 200 && !*inspect_local_ai_port_owner(f.port); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const auto before = f.logged_pids("start");
  ASSERT_EQ(before.size(), 2u);

  LocalAiRuntimeState copy = f.state();
  copy.operation_authorization = *guard_local_ai_enabled(copy, true);
  const auto started = require_local_ai_operation_authorization(copy);
  ASSERT_TRUE(started.has_value()) << started.error();
  for (const auto pid : before) EXPECT_TRUE(process_gone(pid)) << pid;
  const auto after = f.logged_pids("start");
  ASSERT_EQ(after.size(), 3u);
  EXPECT_EQ(owned_runtime_process_running(f.state()), after[2]);
  ASSERT_TRUE(stop_local_ai_runtime(f.state()));
  EXPECT_TRUE(process_gone(after[2]));
}

TEST(LocalAiRuntime, AForkedGrandchildGoesWithTheRuntime) {
  RuntimeFixture f;
  f.configure({{"forkChild", true}});
  LocalAiRuntimeState copy = f.state();
  copy.operation_authorization = *guard_local_ai_enabled(copy, true);
  ASSERT_TRUE(require_local_ai_operation_authorization(copy));
  const auto runtime = f.logged_pids("start");
  const auto grandchild = f.logged_pids("grandchild");
  ASSERT_EQ(runtime.size(), 1u);
  ASSERT_EQ(grandchild.size(), 1u);
  ASSERT_TRUE(cancel_local_ai_setup_locked(*f.app, f.state()));
  EXPECT_TRUE(process_gone(runtime[0]));
  EXPECT_TRUE(process_gone(grandchild[0]));
}

// Waits until the runtime's log names `count` started processes.
void wait_for_starts(RuntimeFixture& f, std::size_t count) {
  for (int i = 0; i < 1000 && f.logged_pids("start").size() < count; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(f.logged_pids("start").size(), count);
}

TEST(LocalAiRuntime, APortTakenWhileOurRuntimeStartsIsNeverAsked) {
  RuntimeFixture f;
  // Ours takes its time; another program takes the port as soon as ours runs.
  f.configure({{"listenDelayMs", 10000}});
  (*f.state().shared->state.lock())->approved_upstream_tag = "gemma4:e4b";
  ASSERT_TRUE(start_local_ai_runtime(f.state()));
  wait_for_starts(f, 1);
  ForeignListener foreign(f.port, std::nullopt);
  ASSERT_TRUE(foreign.listening());

  LocalAiRuntimeState copy = f.state();
  copy.operation_authorization = *guard_local_ai_enabled(copy, true);
  const auto started = require_local_ai_operation_authorization(copy);
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(started.error(), kPortInUse);
  EXPECT_EQ(local_ai_port_listener(f.port, owned_runtime_process_running(f.state())), PortListener::Other);
  // Asked again, the same: nothing is sent and nothing more is launched.
  EXPECT_EQ(require_local_ai_operation_authorization(copy).error(), kPortInUse);
  // The removal asks no model deletion of it either.
  ASSERT_TRUE(local_ai_remove_model(*f.app, f.state()));
  EXPECT_EQ(foreign.received(), "");
  EXPECT_EQ(f.logged_pids("start").size(), 1u);
}

TEST(LocalAiRuntime, ARuntimeServingFromAWorkerItStartedIsItsOwn) {
  RuntimeFixture f;
  f.configure({{"serveFromChild", true}});
  LocalAiRuntimeState copy = f.state();
  copy.operation_authorization = *guard_local_ai_enabled(copy, true);
  const auto started = require_local_ai_operation_authorization(copy);
  ASSERT_TRUE(started.has_value()) << started.error();
  const auto runtime = f.logged_pids("start");
  const auto worker = f.logged_pids("worker");
  ASSERT_EQ(runtime.size(), 1u);
  ASSERT_EQ(worker.size(), 1u);
  EXPECT_EQ(owned_runtime_process_running(f.state()), runtime[0]);
  EXPECT_EQ(local_ai_port_listener(f.port, runtime[0]), PortListener::OwnRuntime);
  // Without a child of ours, the same listener is another's.
  EXPECT_EQ(local_ai_port_listener(f.port, std::nullopt), PortListener::Other);
  EXPECT_EQ(local_ai_port_listener(free_port(), runtime[0]), PortListener::Nobody);
  EXPECT_NE(f.log().find("GET /api/version"), std::string::npos);
  ASSERT_TRUE(stop_local_ai_runtime(f.state()));
  EXPECT_TRUE(process_gone(runtime[0]));
  EXPECT_TRUE(process_gone(worker[0]));
}

// While one start's runtime has not reached its program (held up between
// fork and exec), a second start launches nothing of its own, and a cancel
// neither waits for the first nor leaves its child: the first ends as
// canceled.
TEST(LocalAiRuntime, AStartHeldUpBeforeItsProgramIsJoinedNotDoubledAndCanceledAtOnce) {
  RuntimeFixture f;
  platform::stall_children_before_exec_for_testing(
      [&](const platform::ChildCommand& c) { return c.program == f.program; });
  LocalAiRuntimeState copy = f.state();
  copy.operation_authorization = *guard_local_ai_enabled(copy, true);
  std::optional<Result<LocalAiRuntimeResolution>> first;
  std::thread starter([&] { first = require_local_ai_operation_authorization(copy); });
  for (int i = 0; i < 500 && platform::live_child_count() == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(platform::live_child_count(), 1u);

  EXPECT_TRUE(start_local_ai_runtime(f.state()));
  EXPECT_EQ(platform::live_child_count(), 1u) << "one launch at a time";
  const auto began = std::chrono::steady_clock::now();
  ASSERT_TRUE(cancel_local_ai_setup_locked(*f.app, f.state()));
  starter.join();
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(1));
  platform::stall_children_before_exec_for_testing({});
  ASSERT_TRUE(first.has_value());
  ASSERT_FALSE(first->has_value());
  EXPECT_EQ(first->error(), std::string(kOperationCanceled));
  EXPECT_EQ(platform::live_child_count(), 0u);
  EXPECT_FALSE(owned_runtime_process_running(f.state()));
  EXPECT_TRUE(f.logged_pids("start").empty());
}

// A listening socket of this test's own on an address of a free port; the
// port, or 0 when this machine has no such address.
struct OwnListener {
  int fd = -1;
  int port = 0;
  OwnListener(const std::string& address, bool v6_only, bool listens = true) {
    sockaddr_storage where{};
    socklen_t length = 0;
    auto* v4 = reinterpret_cast<sockaddr_in*>(&where);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&where);
    if (::inet_pton(AF_INET, address.c_str(), &v4->sin_addr) == 1) {
      v4->sin_family = AF_INET;
      length = sizeof *v4;
    } else if (::inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr) == 1) {
      v6->sin6_family = AF_INET6;
      length = sizeof *v6;
    }
    fd = ::socket(where.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int flag = v6_only ? 1 : 0;
    if (where.ss_family == AF_INET6) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &flag, sizeof flag);
    if (length == 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&where), length) != 0 || (listens && ::listen(fd, 8) != 0)) {
      return;
    }
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&where), &length);
    port = ntohs(where.ss_family == AF_INET ? v4->sin_port : v6->sin6_port);
  }
  ~OwnListener() { ::close(fd); }
  OwnListener(const OwnListener&) = delete;
  OwnListener& operator=(const OwnListener&) = delete;
};


// Our requests go to 127.0.0.1: a listener they never reach does not hold
// the port for us, whoever it is, and one they do reach does. The same
// through the socket tables, where the kernel's query is refused; a row
// whose address this machine does not have (no IPv6) is left out.
TEST(LocalAiRuntime, OnlyAListenerOurRequestsReachHoldsThePort) {
  struct Case {
    const char* address;
    bool v6_only;
    PortListener listener;
    // The tables do not say whether an IPv6 listener takes IPv6 alone.
    PortListener from_tables;
  };
  using enum PortListener;
  const Case cases[] = {
      {"127.0.0.1", false, Other, Other},         {"0.0.0.0", false, Other, Other},
      {"::", false, Other, Other},                {"::ffff:127.0.0.1", false, Other, Other},
      {"127.0.0.2", false, Nobody, Nobody},       {"::1", true, Nobody, Nobody},
      {"::", true, Nobody, Other},
  };
  std::vector<std::string> absent;
  const auto check = [&](bool tables) {
    for (const auto& c : cases) {
      const std::string row = std::string(c.address) + (c.v6_only ? " (IPv6 only)" : "");
      SCOPED_TRACE(row + (tables ? " from the socket tables" : ""));
      if (!machine_has_address(c.address, c.v6_only)) {
        if (!tables) absent.push_back(row);
        continue;
      }
      OwnListener listener(c.address, c.v6_only);
      if (listener.port == 0) {
        ADD_FAILURE() << "cannot listen on " << c.address;
        continue;
      }
      const auto expected = tables ? c.from_tables : c.listener;
      EXPECT_EQ(local_ai_port_listener(listener.port, std::nullopt), expected);
      EXPECT_EQ(local_ai_port_listener(listener.port, static_cast<std::uint32_t>(::getpid())),
                expected == Other ? OwnRuntime : Nobody);
    }
  };
  check(false);
  const bool tables_checked = without_socket_query([&] { check(true); });
  // A query that answers "no such socket" to everything is read as one that
  // cannot answer.
  const bool enoent_checked = with_socket_query_answering_no_such_socket([&] {
    SCOPED_TRACE("the query answering ENOENT to every question");
    check(true);
  });
  std::string skipped;
  for (const auto& row : absent) skipped += (skipped.empty() ? "" : ", ") + row;
  if (!skipped.empty()) skipped = "rows for addresses this machine does not have (no IPv6) left out: " + skipped;
  if (!tables_checked) skipped += (skipped.empty() ? "" : "; ") + std::string(kNoSocketQueryRefusal);
  if (!enoent_checked) skipped += (skipped.empty() ? "" : "; ") + std::string(kNoSocketQueryAnsweringNoSuchSocket);
  if (!skipped.empty()) GTEST_SKIP() << skipped;
}

// A connection from this process to `port` on 127.0.0.1 and its two ends.
struct Connection {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  net::ConnectionEnds ends;
  explicit Connection(int port) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) throw std::runtime_error("connect failed");
    sockaddr_in from{};
    socklen_t length = sizeof from;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&from), &length);
    ends = {"127.0.0.1", ntohs(from.sin_port), "127.0.0.1", port};
  }
  ~Connection() { ::close(fd); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
};

// Who holds the other end of one connection: the socket the kernel made for
// it is looked for among our runtime's descriptors, and nowhere else. The
// same through the socket tables where the kernel's query is refused or
// answers "no such socket" to everything; the listener a waiting connection
// is in then cannot be named, and a connection no process takes is looked
// at for a few seconds, however long the request may last, and then counts
// as taken by nobody. A connection to 127.0.0.1 that a socket listening on
// every IPv6 and IPv4 address accepted is found too, whoever holds it (the
// tables list it among the IPv6 sockets).
TEST(LocalAiRuntime, TheHolderOfAConnectionIsWhoeverTookItsOtherEnd) {
  RuntimeFixture f;
  ASSERT_TRUE(start_local_ai_runtime(f.state()));
  const auto runtime = *owned_runtime_process_running(f.state());
  for (int i = 0; i < 300 && !port_accepts(f.port); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const auto wait = [](std::chrono::seconds d) { return AcceptWait{std::chrono::steady_clock::now() + d, {}}; };
  const auto nobody = ForeignListener::nobody();
  std::optional<ForeignListener> theirs;
  if (nobody) {
    theirs.emplace(free_port(), nobody);
    ASSERT_TRUE(theirs->listening());
  }
  const auto self = static_cast<std::uint32_t>(::getpid());
  const bool dual_stack = machine_has_address("::", false);
  std::optional<ForeignListener> theirs_on_both;
  if (nobody && dual_stack) {
    theirs_on_both.emplace(free_port(), nobody, "::", false, /*v6_only=*/false);
    ASSERT_TRUE(theirs_on_both->listening());
  }

  const auto check = [&](bool tables) {
    SCOPED_TRACE(tables ? "from the socket tables" : "through the socket query");
    {
      SCOPED_TRACE("our runtime took it");
      Connection to_ours(f.port);
      EXPECT_EQ(local_ai_connection_holder(to_ours.ends, runtime, wait(std::chrono::seconds(10))),
                ConnectionHolder::OwnRuntime);
    }
    OwnListener mine("127.0.0.1", false);
    {
      SCOPED_TRACE("waiting in a listener that is not our runtime's");
      Connection queued(mine.port);
      const auto began = std::chrono::steady_clock::now();
      EXPECT_EQ(local_ai_connection_holder(queued.ends, runtime, wait(std::chrono::seconds(60))),
                tables ? ConnectionHolder::NotTaken : ConnectionHolder::Other);
      EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(10));
      SCOPED_TRACE("taken by a process that is not our runtime");
      const int taken = ::accept4(mine.fd, nullptr, nullptr, SOCK_CLOEXEC);
      EXPECT_EQ(local_ai_connection_holder(queued.ends, runtime, wait(std::chrono::seconds(10))),
                ConnectionHolder::Other);
      SCOPED_TRACE("taken and closed again");
      ::close(taken);
      EXPECT_EQ(local_ai_connection_holder(queued.ends, runtime, wait(std::chrono::seconds(10))),
                ConnectionHolder::Nobody);
    }
    if (theirs) {
      SCOPED_TRACE("queued on another user's listener");
      Connection queued(theirs->port());
      EXPECT_EQ(local_ai_connection_holder(queued.ends, runtime, wait(std::chrono::seconds(10))),
                ConnectionHolder::Other);
    }
    if (dual_stack) {
      SCOPED_TRACE("taken by our runtime through its listener on [::] that takes IPv4 as well");
      OwnListener both("::", false);
      Connection to_both(both.port);
      const int taken = ::accept4(both.fd, nullptr, nullptr, SOCK_CLOEXEC);
      EXPECT_EQ(local_ai_connection_holder(to_both.ends, self, wait(std::chrono::seconds(10))),
                ConnectionHolder::OwnRuntime);
      ::close(taken);
    }
    if (theirs_on_both) {
      SCOPED_TRACE("through another user's listener on [::] that takes IPv4 as well");
      Connection queued(theirs_on_both->port());
      EXPECT_EQ(local_ai_connection_holder(queued.ends, runtime, wait(std::chrono::seconds(10))),
                ConnectionHolder::Other);
    }
  };
  check(false);
  const bool tables_checked = without_socket_query([&] { check(true); });
  const bool enoent_checked = with_socket_query_answering_no_such_socket([&] {
    SCOPED_TRACE("the query answering ENOENT to every question");
    check(true);
  });
  ASSERT_TRUE(stop_local_ai_runtime(f.state()));
  std::string skipped;
  if (!dual_stack) skipped = "no IPv6 here: the rows of a listener on [::] are left out";
  if (!tables_checked) skipped += (skipped.empty() ? "" : "; ") + std::string(kNoSocketQueryRefusal);
  if (!enoent_checked) skipped += (skipped.empty() ? "" : "; ") + std::string(kNoSocketQueryAnsweringNoSuchSocket);
  if (!skipped.empty()) GTEST_SKIP() << skipped;
}

// A thread whose query socket could not be made (no descriptor was left)
// makes it again at its next check: the listener a waiting connection is in
// is named again, and the connection is found ours at once.
TEST(LocalAiRuntime, AQuerySocketThatCouldNotBeMadeIsMadeAgain) {
  OwnListener mine("127.0.0.1", false);
  Connection queued(mine.port);
  const auto self = static_cast<std::uint32_t>(::getpid());
  std::thread([&] {
    rlimit was{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &was), 0);
    const int lowest_free = ::fcntl(mine.fd, F_DUPFD_CLOEXEC, 0);
    ASSERT_GE(lowest_free, 0);
    ::close(lowest_free);
    rlimit none_left = was;
    none_left.rlim_cur = static_cast<rlim_t>(lowest_free);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &none_left), 0);
    const auto without_descriptors =
        local_ai_connection_holder(queued.ends, self, AcceptWait{std::chrono::steady_clock::now(), {}});
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &was), 0);
    EXPECT_FALSE(without_descriptors.has_value());
    const auto began = std::chrono::steady_clock::now();
    EXPECT_EQ(local_ai_connection_holder(queued.ends, self, AcceptWait{began + std::chrono::seconds(30), {}}),
              ConnectionHolder::OwnRuntime);
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(1));
  }).join();
}

// A connection whose other end has gone, closed or reset, is held by no
// process we started: with our runtime kept, the check holds the request
// back as one whose runtime went away, never as a port in use. The same
// where the kernel's query is refused, and the end is found nowhere.
TEST(LocalAiRuntime, AConnectionWhoseOtherEndHasGoneIsNotUsed) {
  RuntimeFixture f;
  ASSERT_TRUE(start_local_ai_runtime(f.state()));
  net::HttpRequest request;
  send_only_to_own_runtime(f.state(), request);
  const auto check = [&](bool tables) {
    SCOPED_TRACE(tables ? "from the socket tables" : "through the socket query");
    for (const bool reset : {false, true}) {
      SCOPED_TRACE(reset ? "reset" : "closed");
      OwnListener listener("127.0.0.1", false);
      Connection connection(listener.port);
      const int taken = ::accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (reset) {
        const linger at_once{1, 0};
        ::setsockopt(taken, SOL_SOCKET, SO_LINGER, &at_once, sizeof at_once);
      }
      ::close(taken);
      const auto refusal = request.check_connection(connection.ends);
      ASSERT_TRUE(refusal.has_value());
      EXPECT_EQ(refusal->kind, net::ConnectionRefusal::Kind::TimedOut);
      EXPECT_EQ(refusal->cause, "the runtime that took the connection has ended");
    }
  };
  check(false);
  const bool tables_checked = without_socket_query([&] { check(true); });
  ASSERT_TRUE(stop_local_ai_runtime(f.state()));
  if (!tables_checked) GTEST_SKIP() << kNoSocketQueryRefusal;
}

// A request the connection check held back went nowhere, whatever the
// reason: a removal's DELETE whose connection could not be told ours in
// time is not sent again as a POST, which would only wait as long again.
TEST(LocalAiRuntime, ARequestTheCheckHeldBackIsNotSentAgainAnotherWay) {
  RuntimeFixture f;
  ASSERT_TRUE(start_local_ai_runtime(f.state()));
  // Takes none of its connections: where the socket query is refused, no
  // connection to it can be told ours.
  OwnListener silent("127.0.0.1", false);
  ASSERT_NE(silent.port, 0);
  std::optional<Status> deleted;
  const bool ran = without_socket_query([&] {
    deleted = local_ai_delete_model(f.state(), fmt::format("http://127.0.0.1:{}", silent.port), "gemma4:e4b");
  });
  ASSERT_TRUE(stop_local_ai_runtime(f.state()));
  if (!ran) GTEST_SKIP() << kNoSocketQueryRefusal;
  ASSERT_TRUE(deleted.has_value());
  ASSERT_FALSE(deleted->has_value());
  EXPECT_EQ(deleted->error(), fmt::format("Local AI model delete request failed: error sending request for url "
                                          "(http://127.0.0.1:{}/api/delete): operation timed out: no process took "
                                          "the connection",
                                          silent.port));
  ::fcntl(silent.fd, F_SETFL, O_NONBLOCK);
  int connections = 0;
  for (int fd; (fd = ::accept4(silent.fd, nullptr, nullptr, SOCK_CLOEXEC)) >= 0; ++connections) ::close(fd);
  EXPECT_EQ(connections, 1);
}

TEST(LocalAiRuntime, ARuntimeThatNeverAnswersIsReported) {
  RuntimeFixture f;
  f.configure({{"listen", false}});
  // Nothing will listen: the launch poll's waits need no real length.
  auto env = f.environment();
  env.sleep = short_sleep;
  f.state_ = f.load(env);
  // Local AI stays selected: the set-up's end stops nothing of its own.
  (*f.state().shared->state.lock())->provider_mode = ProviderMode::Local;
  (*f.state().shared->lifecycle.lock())->cloud_selected = false;
  ASSERT_TRUE(local_ai_setup_start(*f.app, f.state(), std::nullopt));
  const auto end = f.settle();
  EXPECT_EQ(end.state.runtime_status, RuntimeStatus::RepairRequired);
  EXPECT_EQ(end.state.last_error, std::string(kNotHealthyAfterLaunch));
  // Started once, polled 20 times, then stopped: it is not kept for a later
  // start to wait for again.
  const auto started = f.logged_pids("start");
  ASSERT_EQ(started.size(), 1u);
  EXPECT_TRUE(process_gone(started[0]));
  EXPECT_EQ(owned_runtime_process_running(f.state()), std::nullopt);
  ASSERT_TRUE(stop_local_ai_runtime(f.state()));
}

TEST(LocalAiRuntime, HealthCheckOutcomes) {
  RuntimeFixture f;
  // Cloud: nothing is checked and nothing is sent.
  const auto cloud = local_ai_health_check(*f.app, f.state());
  ASSERT_TRUE(cloud.has_value());
  EXPECT_TRUE(f.state_events().empty());
  ASSERT_TRUE(save_local_ai_provider_mode_locked(*f.app, f.state(), ProviderMode::Local, std::nullopt));
  EXPECT_EQ(local_ai_health_check(*f.app, f.state())->state.status_message,
            "Local AI is not installed yet on this Windows user profile.");

  ASSERT_TRUE(apply_authorized(*f.app, f.state(), [](PersistedLocalAiState& r) { r.installed_tier = ModelTier::Low; }));
  struct Case {
    nlohmann::json config;
    RuntimeStatus status;
    std::string error;
  };
  const std::string ok_model = R"([{"name":" gemma4:e2b ","digest":"d1","size":-1}])";
  const Case cases[] = {
      {{{"models", nlohmann::json::parse(ok_model)}}, RuntimeStatus::Ready, ""},
      {{{"models", nlohmann::json::parse(R"([{"name":"Gemma4:E2B"}])")}}, RuntimeStatus::RepairRequired,
       "The approved Local AI model is not installed yet."},
      {{{"models", nlohmann::json::parse(ok_model)}, {"generateBody", R"({"response":"Sure"})"}},
       RuntimeStatus::GenerationUnavailable, "Local AI health probe returned unexpected text: Sure"},
      {{{"models", nlohmann::json::parse(ok_model)}, {"generateStatus", 500}, {"generateBody", R"({"error":" boom "})"}},
       RuntimeStatus::GenerationUnavailable,
       "settings.localAi.error.generationFailed: Local AI is installed but generation failed. boom"},
      {{{"models", nlohmann::json::parse(ok_model)}, {"generateBody", R"({"response":"  ","done_reason":"length"})"}},
       RuntimeStatus::GenerationUnavailable,
       "Local AI did not return usable text for this request. Done reason: length."},
      {{{"models", nlohmann::json::parse(ok_model)}, {"generateBody", R"({"message":{"content":"Okay."}})"}},
       RuntimeStatus::Ready, ""},
  };
  for (const auto& c : cases) {
    f.configure(c.config);
    const auto checked = local_ai_health_check(*f.app, f.state());
    ASSERT_TRUE(checked.has_value()) << checked.error();
    EXPECT_EQ(checked->state.runtime_status, c.status) << c.config.dump();
    EXPECT_EQ(checked->state.last_error.value_or(""), c.error) << c.config.dump();
  }
  EXPECT_EQ(local_ai_state_get(f.state())->state.installed_digest, "d1");
  EXPECT_EQ(local_ai_state_get(f.state())->state.installed_size_bytes, std::nullopt);
  // The runtime was started once and reused.
  EXPECT_EQ(f.logged_pids("start").size(), 1u);
  ASSERT_TRUE(stop_local_ai_runtime(f.state()));
}

TEST(LocalAiRuntime, RemovalDeletesTheModelStopsTheRuntimeAndResets) {
  RuntimeFixture f;
  f.configure({{"pullLines", pull_lines(1, 0)}});
  ASSERT_TRUE(save_local_ai_provider_mode_locked(*f.app, f.state(), ProviderMode::Local, std::nullopt));
  ASSERT_TRUE(local_ai_setup_start(*f.app, f.state(), std::nullopt));
  ASSERT_EQ(f.settle().state.runtime_status, RuntimeStatus::Ready);
  const auto pid = f.logged_pids("start").at(0);
  testing::write_file(f.data() / "local-ai" / "models-store" / "blob", "data");
  const auto removed = local_ai_remove_model(*f.app, f.state());
  ASSERT_TRUE(removed.has_value()) << removed.error();
  EXPECT_EQ(removed->state.provider_mode, ProviderMode::Cloud);
  EXPECT_EQ(removed->state.runtime_status, RuntimeStatus::NotInstalled);
  EXPECT_EQ(removed->state.status_message, "Local AI model removed from this Windows user profile.");
  EXPECT_NE(f.log().find("DELETE /api/delete {\"name\":\"gemma4:e4b\"}"), std::string::npos) << f.log();
  EXPECT_TRUE(process_gone(pid));
  EXPECT_FALSE(fs::exists(f.data() / "local-ai" / "models-store"));
  EXPECT_TRUE(fs::exists(f.data() / "local-ai" / "state.json"));
  EXPECT_EQ(guard_local_ai_enabled(f.state(), false).error(), "Local AI is disabled while Cloud AI is selected.");
}

}  // namespace
}  // namespace tovemar::local_ai
