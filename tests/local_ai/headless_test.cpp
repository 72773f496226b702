// The local AI commands through tovemar-headless: the default snapshot, the
// argument errors, events, a setup against the fake runtime, a quit during a
// pull, and a host killed during a setup.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <regex>

#include "local_ai_fixture.h"
#include "support/headless.h"
#include "support/process_io.h"
#include "support/temp_dir.h"

namespace tovemar::local_ai {
namespace {

using nlohmann::json;
using testing::HeadlessProcess;
using testing::TempDir;
using namespace testing::local_ai_support;

struct HostSetup {
  TempDir home;
  ProgramDir resources;
  fs::path program = install_fake_runtime(resources.path());
  fs::path config = home.path() / "fake.json";
  fs::path log = home.path() / "fake.log";
  int port = free_port();

  std::map<std::string, std::string> env() const {
    return {{"TOVEMAR_RESOURCE_DIR", resources.path().string()},
            {"TOVEMAR_LOCAL_AI_PORT", std::to_string(port)},
            {"TOVEMAR_FAKE_RUNTIME_CONFIG", config.string()},
            {"TOVEMAR_FAKE_RUNTIME_LOG", log.string()}};
  }
  std::vector<std::uint32_t> runtime_pids(const std::string& kind = "start") const {
    return runtime_pids_in_log(log, kind);
  }
};

// The next state event whose runtime status is one of `statuses`; none
// within `limit`.
std::optional<json> wait_for_any_status(HeadlessProcess& host, const std::vector<std::string>& statuses,
                                        std::chrono::milliseconds limit = std::chrono::seconds(40)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    const auto msg = host.read_message(std::chrono::milliseconds(100));
    if (!msg || !msg->contains("event")) continue;
    const auto status = (*msg)["payload"].value("runtimeStatus", "");
    if (std::find(statuses.begin(), statuses.end(), status) != statuses.end()) return (*msg)["payload"];
  }
  return std::nullopt;
}

// Waits for a state event with the runtime status.
bool wait_for_status(HeadlessProcess& host, const std::string& status) {
  for (int i = 0; i < 400; ++i) {
    const auto msg = host.read_message(std::chrono::milliseconds(100));
    if (msg && msg->contains("event") && (*msg)["payload"].value("runtimeStatus", "") == status) return true;
  }
  return false;
}

TEST(LocalAiHeadless, CommandsAnswerTheSnapshotAndEmitOneEventPerChange) {
  TempDir home;
  HeadlessProcess host(home.path().string());
  const auto state = host.call("local_ai_state_get");
  ASSERT_EQ(state["ok"], true) << state.dump();
  EXPECT_EQ(state["result"].size(), 28u);
  EXPECT_TRUE(state["result"]["storageUsageBytes"].is_null());
  EXPECT_EQ(state["result"]["catalog"].size(), 3u);
  EXPECT_EQ(state["result"]["providerMode"], "cloud");

  const auto missing = host.call("local_ai_preferences_set");
  EXPECT_EQ(missing["error"],
            "invalid args `patch` for command `local_ai_preferences_set`: command local_ai_preferences_set missing "
            "required key patch");
  const auto bad = host.call("local_ai_preferences_set", {{"patch", {{"selectedTier", "medium"}}}});
  EXPECT_EQ(bad["error"], "invalid args `patch` for command `local_ai_preferences_set`: unknown variant `medium`, "
                          "expected one of `low`, `standard`, `high`");
  EXPECT_EQ(host.call("local_ai_diagnostics_get")["result"], json::parse(R"({"storageUsageBytes":0})"));

  const auto saved = host.call("local_ai_preferences_set", {{"patch", json::object()}});
  ASSERT_EQ(saved["ok"], true);
  EXPECT_EQ(saved["result"]["statusMessage"], "Local AI preferences saved.");
  const auto canceled = host.call("local_ai_setup_cancel");
  EXPECT_EQ(canceled["result"]["setupStage"], "canceled");
  std::vector<json> events;
  for (const auto& e : host.events()) {
    if (e["event"] == "tovemar://local-ai-state-changed") events.push_back(e);
  }
  ASSERT_EQ(events.size(), 2u);
  EXPECT_TRUE(events[0]["target"].is_null());
  EXPECT_EQ(events[0]["payload"], saved["result"]);
  EXPECT_EQ(events[1]["payload"], canceled["result"]);
  EXPECT_GT(host.call("local_ai_diagnostics_get")["result"]["storageUsageBytes"].get<std::uint64_t>(), 0u);
}

TEST(LocalAiHeadless, SetupToReadyThenQuitDuringARepairPull) {
  HostSetup s;
  testing::write_file(s.config, json{{"pullLines", json::array({{{"line", R"({"status":"success"})"}}})}}.dump());
  {
    HeadlessProcess host(s.home.path().string(), s.env());
    ASSERT_TRUE(host.wait_until_up());
    ASSERT_EQ(host.call("local_ai_preferences_set", {{"patch", {{"providerMode", "local"}}}})["ok"], true);
    const auto started = host.call("local_ai_setup_start", {{"input", nullptr}});
    ASSERT_EQ(started["ok"], true) << started.dump();
    ASSERT_TRUE(wait_for_status(host, "ready"));
    // The repair's pull never ends; quitting must not wait for it.
    testing::write_file(s.config, json{{"pullLines", json::array({{{"line", R"({"status":"pulling manifest"})"}}})},
                                       {"pullHang", true}}.dump());
    ASSERT_EQ(host.call("local_ai_repair_runtime")["ok"], true);
    // The manifest line waits for the progress interval, so no pull event comes yet.
    ASSERT_TRUE(wait_for_status(host, "ready_for_pull"));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const auto t0 = std::chrono::steady_clock::now();
    host.close_input();
    EXPECT_EQ(host.wait_exit(std::chrono::seconds(20)), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(8));
  }
  for (const auto pid : s.runtime_pids()) EXPECT_TRUE(process_gone(pid)) << pid;
  // The interrupted repair is marked at the next start.
  HeadlessProcess again(s.home.path().string(), s.env());
  ASSERT_TRUE(again.wait_until_up());
  const auto state = again.call("local_ai_state_get");
  EXPECT_EQ(state["result"]["runtimeStatus"], "repair_required");
  EXPECT_EQ(state["result"]["statusMessage"], "Local AI setup was interrupted and needs repair.");
}

// The host's runtime is slow to take its port, and another program, of the
// same user or of another one, takes it the moment the runtime has started:
// the setup ends with "portInUse" and that program is sent nothing.
TEST(LocalAiHeadless, APortTakenWhileTheRuntimeStartsIsNeverSentAnything) {
  struct Case {
    const char* name;
    std::optional<uid_t> as_user;
  };
  const auto nobody = ForeignListener::nobody();
  const Case cases[] = {{"same user", std::nullopt}, {"another user", nobody}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.as_user && (::getuid() != 0 || !nobody)) {
      ADD_FAILURE() << "running a listener as another user needs root and the user nobody";
      continue;
    }
    HostSetup s;
    // Far longer than the test: ours never gets the port in time.
    testing::write_file(s.config, json{{"listenDelayMs", 20000}}.dump());
    HeadlessProcess host(s.home.path().string(), s.env());
    ASSERT_EQ(host.call("local_ai_preferences_set", {{"patch", {{"providerMode", "local"}}}})["ok"], true);
    const auto started = host.call("local_ai_setup_start", {{"input", nullptr}});
    ASSERT_EQ(started["ok"], true) << started.dump();
    for (int i = 0; i < 2000 && s.runtime_pids().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(s.runtime_pids().size(), 1u);
    ForeignListener foreign(s.port, c.as_user);
    ASSERT_TRUE(foreign.listening());

    std::optional<json> ended;
    for (int i = 0; i < 400 && !ended; ++i) {
      const auto msg = host.read_message(std::chrono::milliseconds(100));
      if (msg && msg->contains("event") && (*msg)["payload"].value("runtimeStatus", "") == "repair_required") {
        ended = (*msg)["payload"];
      }
    }
    ASSERT_TRUE(ended.has_value());
    EXPECT_EQ((*ended)["lastError"], std::string(kPortInUse));
    EXPECT_EQ(foreign.received(), "");
    // Still nothing once the host has gone, its runtime with it.
    host.close_input();
    EXPECT_EQ(host.wait_exit(std::chrono::seconds(20)), 0);
    EXPECT_EQ(foreign.received(), "");
    for (const auto pid : s.runtime_pids()) EXPECT_TRUE(process_gone(pid)) << pid;
  }
}

// A host whose runtime never reaches its program (held up between fork and
// exec, as inside a sanitizer's runtime), with a setup waiting for it.
std::unique_ptr<HeadlessProcess> host_with_a_stalled_runtime(const HostSetup& s) {
  auto env = s.env();
  env["TOVEMAR_HEADLESS_STALL_BEFORE_EXEC"] = "tovemar-local-ai-runtime";
  auto host = std::make_unique<HeadlessProcess>(s.home.path().string(), env);
  EXPECT_EQ(host->call("local_ai_preferences_set", {{"patch", {{"providerMode", "local"}}}})["ok"], true);
  EXPECT_EQ(host->call("local_ai_setup_start", {{"input", nullptr}})["ok"], true);
  for (int i = 0; i < 2000 && testing::unstarted_children(host->pid()).empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(testing::unstarted_children(host->pid()).size(), 1u) << "the runtime stalls";
  return host;
}

// Quitting, the end of input and a cancel are each answered at once while
// the runtime's start is held up, and the host ends within two seconds with
// no child left. With none of them, the start gives up at its limit and the
// setup ends as a launch that failed.
TEST(LocalAiHeadless, ARuntimeThatNeverStartsHoldsUpNeitherQuitNorCancel) {
  // Its limit passes while the other cases run.
  HostSetup limited_setup;
  const auto limited_began = std::chrono::steady_clock::now();
  auto limited = host_with_a_stalled_runtime(limited_setup);

  struct Case {
    const char* name;
    std::function<void(HeadlessProcess&)> act;
  };
  const Case cases[] = {
      {"app_quit", [](HeadlessProcess& host) { EXPECT_EQ(host.call("app_quit")["ok"], true); }},
      {"end of input", [](HeadlessProcess& host) { host.close_input(); }},
      {"local_ai_setup_cancel",
       [](HeadlessProcess& host) {
         const auto canceled = host.call("local_ai_setup_cancel");
         EXPECT_EQ(canceled["result"]["setupStage"], "canceled") << canceled.dump();
         for (int i = 0; i < 100 && !testing::unstarted_children(host.pid()).empty(); ++i) {
           std::this_thread::sleep_for(std::chrono::milliseconds(10));
         }
         EXPECT_TRUE(testing::unstarted_children(host.pid()).empty()) << "the cancel stops the start";
         host.close_input();
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HostSetup s;
    auto host = host_with_a_stalled_runtime(s);
    const auto stalled = testing::unstarted_children(host->pid());
    const auto t0 = std::chrono::steady_clock::now();
    c.act(*host);
    EXPECT_EQ(host->wait_exit(std::chrono::seconds(2)), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
    for (const auto pid : stalled) EXPECT_TRUE(process_gone(static_cast<std::uint32_t>(pid))) << pid;
    EXPECT_TRUE(s.runtime_pids().empty()) << "the runtime never ran";
  }

  SCOPED_TRACE("start limit");
  const auto ended = wait_for_any_status(*limited, {"repair_required", "ready_for_pull"},
                                         kRuntimeStartLimit + std::chrono::seconds(20));
  ASSERT_TRUE(ended.has_value());
  EXPECT_EQ((*ended)["lastError"], std::string("Local AI runtime launch failed: ") + platform::kStartTimedOutText);
  EXPECT_GE(std::chrono::steady_clock::now() - limited_began, kRuntimeStartLimit);
  EXPECT_TRUE(testing::unstarted_children(limited->pid()).empty());
  limited->close_input();
  EXPECT_EQ(limited->wait_exit(std::chrono::seconds(2)), 0);
  EXPECT_TRUE(limited_setup.runtime_pids().empty());
}

// A launched runtime that never answers is not kept: the set-up that
// waited for it stops it (with what it started), so Repair launches a new
// one instead of waiting for the same process again.
TEST(LocalAiHeadless, ARuntimeThatNeverAnswersIsStoppedAndRepairLaunchesAnother) {
  HostSetup s;
  testing::write_file(s.config, json{{"listen", false}, {"forkChild", true}}.dump());
  HeadlessProcess host(s.home.path().string(), s.env());
  ASSERT_EQ(host.call("local_ai_preferences_set", {{"patch", {{"providerMode", "local"}}}})["ok"], true);
  ASSERT_EQ(host.call("local_ai_setup_start", {{"input", nullptr}})["ok"], true);
  const auto failed = wait_for_any_status(host, {"ready", "repair_required", "failed"});
  ASSERT_TRUE(failed.has_value());
  EXPECT_EQ((*failed)["lastError"], std::string(kNotHealthyAfterLaunch)) << failed->dump();
  const auto silent = s.runtime_pids();
  const auto worker = s.runtime_pids("grandchild");
  ASSERT_EQ(silent.size(), 1u);
  ASSERT_EQ(worker.size(), 1u);
  EXPECT_TRUE(process_gone(silent[0])) << "the runtime that never answered was kept";
  EXPECT_TRUE(process_gone(worker[0])) << "what it started was kept";

  // The next runtime answers: Repair reaches "ready" with a runtime of its own.
  testing::write_file(s.config, json{{"pullLines", json::array({{{"line", R"({"status":"success"})"}}})}}.dump());
  ASSERT_EQ(host.call("local_ai_repair_runtime")["ok"], true);
  const auto repaired = wait_for_any_status(host, {"ready", "repair_required", "failed"});
  ASSERT_TRUE(repaired.has_value());
  EXPECT_EQ((*repaired)["runtimeStatus"], "ready") << repaired->dump();
  const auto runtimes = s.runtime_pids();
  ASSERT_EQ(runtimes.size(), 2u);
  EXPECT_NE(runtimes[1], runtimes[0]);
  host.close_input();
  EXPECT_EQ(host.wait_exit(std::chrono::seconds(20)), 0);
  for (const auto pid : s.runtime_pids()) EXPECT_TRUE(process_gone(pid)) << pid;
}

// A resource folder given relative to the host's working folder: the
// runtime the set-up checks is the one it starts, and the set-up reaches
// "ready".
TEST(LocalAiHeadless, ARelativeResourceFolderReachesReady) {
  for (const std::string prefix : {"", "./"}) {
    SCOPED_TRACE(prefix);
    HostSetup s;
    testing::write_file(s.config, json{{"pullLines", json::array({{{"line", R"({"status":"success"})"}}})}}.dump());
    auto env = s.env();
    env["TOVEMAR_RESOURCE_DIR"] = prefix + s.resources.path().filename().string();
    HeadlessProcess host(s.home.path().string(), env, {}, {}, s.resources.path().parent_path().string());
    ASSERT_EQ(host.call("local_ai_preferences_set", {{"patch", {{"providerMode", "local"}}}})["ok"], true);
    ASSERT_EQ(host.call("local_ai_setup_start", {{"input", nullptr}})["ok"], true);
    const auto ended = wait_for_any_status(host, {"ready", "repair_required", "failed"});
    ASSERT_TRUE(ended.has_value());
    EXPECT_EQ((*ended)["runtimeStatus"], "ready") << ended->dump();
    host.close_input();
    EXPECT_EQ(host.wait_exit(std::chrono::seconds(20)), 0);
    for (const auto pid : s.runtime_pids()) EXPECT_TRUE(process_gone(pid)) << pid;
  }
}

TEST(LocalAiHeadless, AHostKilledDuringASetupLeavesAReadableStateAndAnOrphanThatIsStopped) {
  HostSetup s;
  testing::write_file(s.config, json{{"pullLines", json::array({{{"line", R"({"status":"pulling manifest"})"}}})},
                                     {"pullHang", true}}.dump());
  const std::chrono::milliseconds delays[] = {std::chrono::milliseconds(0), std::chrono::milliseconds(150),
                                              std::chrono::milliseconds(2000)};
  for (const auto delay : delays) {
    {
      HeadlessProcess host(s.home.path().string(), s.env());
      host.send_line(R"({"id":1,"cmd":"local_ai_setup_start","args":{}})");
      std::this_thread::sleep_for(delay);
      host.kill_hard();
    }
    const fs::path file = s.home.path() / ".local/share/cloud.oderin.tovemar/local-ai/state.json";
    if (fs::exists(file)) {
      EXPECT_TRUE(read_state_file(testing::read_file(file)).has_value()) << testing::read_file(file);
    }
    HeadlessProcess again(s.home.path().string(), s.env());
    const auto state = again.call("local_ai_state_get")["result"];
    EXPECT_NE(state["runtimeStatus"], "pulling_model");
    EXPECT_NE(state["runtimeStatus"], "preparing");
    const auto orphans = s.runtime_pids();
    // The next start stops whatever runtime the killed host left behind.
    EXPECT_EQ(again.call("local_ai_setup_cancel")["ok"], true);
    for (const auto pid : orphans) EXPECT_TRUE(process_gone(pid)) << pid;
  }
}

// The death signal of a killed host reaches only the runtime it started:
// a worker the runtime forked runs on, holding the model's memory. The next
// start stops it before local AI is used at all.
TEST(LocalAiHeadless, AWorkerAKilledHostsRuntimeLeftIsStoppedAtTheNextStart) {
  HostSetup s;
  testing::write_file(s.config, json{{"forkChild", true},
                                     {"pullLines", json::array({{{"line", R"({"status":"success"})"}}})}}.dump());
  {
    HeadlessProcess host(s.home.path().string(), s.env());
    ASSERT_EQ(host.call("local_ai_preferences_set", {{"patch", {{"providerMode", "local"}}}})["ok"], true);
    ASSERT_EQ(host.call("local_ai_setup_start", {{"input", nullptr}})["ok"], true);
    ASSERT_TRUE(wait_for_status(host, "ready"));
    host.kill_hard();
  }
  const auto runtimes = s.runtime_pids();
  const auto workers = s.runtime_pids("grandchild");
  ASSERT_EQ(runtimes.size(), 1u);
  ASSERT_EQ(workers.size(), 1u);
  EXPECT_TRUE(process_gone(runtimes[0]));
  ASSERT_FALSE(process_gone(workers[0])) << "the worker went with the host";

  HeadlessProcess again(s.home.path().string(), s.env());
  EXPECT_EQ(again.call("local_ai_state_get")["ok"], true);
  EXPECT_TRUE(process_gone(workers[0]));
  // Nothing was started for it.
  EXPECT_EQ(s.runtime_pids().size(), 1u);

  // A runtime a running host started, with its worker, is in use: another
  // host of the same installation starting (on another data folder) leaves
  // both alone.
  ASSERT_EQ(again.call("local_ai_setup_start", {{"input", nullptr}})["ok"], true);
  ASSERT_TRUE(wait_for_status(again, "ready"));
  ASSERT_EQ(s.runtime_pids().size(), 2u);
  ASSERT_EQ(s.runtime_pids("grandchild").size(), 2u);
  testing::TempDir other_home;
  HeadlessProcess other(other_home.path().string(), s.env());
  EXPECT_EQ(other.call("local_ai_state_get")["ok"], true);
  EXPECT_FALSE(process_gone(s.runtime_pids()[1]));
  EXPECT_FALSE(process_gone(s.runtime_pids("grandchild")[1]));
}

}  // namespace
}  // namespace tovemar::local_ai
