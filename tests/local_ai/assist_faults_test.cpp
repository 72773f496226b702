// Faults around the assistance commands: a blocking step that throws answers
// "Local AI worker failed: " and leaves the local AI state as it was, and a
// quit ends a generation that is waiting on the model.
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>

#include "state/runtime_state.h"
#include "db/database_state.h"
#include "ipc/dispatcher.h"
#include "ipc/entries.h"
#include "json/json.h"
#include "features/local_ai/assist/generate.h"
#include "local_ai_fixture.h"
#include "support/sqlite_helpers.h"

namespace tovemar::local_ai {
namespace {

using nlohmann::json;
using namespace testing::local_ai_support;

// Runs a command through the real dispatcher and turns its callback answer into a return value, so
// that a test can call commands one after another.
struct Dispatching {
  ipc::Dispatcher d;
  std::shared_ptr<platform::App> app;
  explicit Dispatching(std::shared_ptr<platform::App> a) : app(std::move(a)) { ipc::register_local_ai_entries(d); }

  platform::Answer call(const std::string& name, const json& payload) {
    std::mutex m;
    std::condition_variable cv;
    std::optional<platform::Answer> answer;
    platform::CommandInvocation inv;
    inv.name = name;
    inv.payload.body = tovemar::json::Value(payload);
    inv.window_label = "main";
    inv.app = app;
    inv.responder = platform::CommandResponder([&](platform::Answer a) {
      // The answer may come from another thread. Notifying while the lock is held keeps the
      // condition variable alive, since call() cannot return before the lock is released.
      std::lock_guard lock(m);
      answer = std::move(a);
      cv.notify_all();
    });
    // False here means that no command of this name is registered. The lock below is taken only
    // after this call, because a handler that answers at once runs the responder on this same
    // thread and would otherwise block on it.
    EXPECT_TRUE(d.invoke_handler(inv)) << name;
    std::unique_lock lock(m);
    // The predicate also covers an answer that came before the wait began. After 20 s the wait
    // gives up.
    cv.wait_for(lock, std::chrono::seconds(20), [&] { return answer.has_value(); });
    // The fallback is itself a quoted JSON string, so a caller that parses it gets a failed
    // comparison and not a parse exception.
    return answer.value_or(platform::Answer{false, "\"<no answer>\""});
  }
};

TEST(LocalAiAssistFaults, AThrowingStepAnswersWorkerFailedAndChangesNothing) {
  Fixture f;
  // Shared and atomic because the clock below keeps its own reference and may be called from
  // worker threads while the test flips the flag.
  auto broken = std::make_shared<std::atomic<bool>>(false);
  auto env = f.environment();
  // The clock works until the flag is set, so the state can be loaded and prepared normally with a
  // fixed time.
  env.now_millis = [broken] {
    if (broken->load()) throw std::runtime_error("clock stopped");
    return std::int64_t{1'700'000'000'000};
  };
  auto state = std::make_shared<LocalAiRuntimeState>(f.load(env));
  (*state->shared->lifecycle.lock())->cloud_selected = false;
  {
    // The guard lives in its own block so that the lock is released before any command needs the
    // state.
    auto guard = state->shared->state.lock();
    (*guard)->installed_tier = ModelTier::Standard;
    (*guard)->approved_upstream_tag = "gemma4:e4b";
  }
  const auto db_file = f.dir.path() / "tovemar.sqlite3";
  testing::copy_prepared_database(db_file);
  {
    // The connection closes at the end of this block, before DatabaseState is given the same file.
    // The note's title matches the question "alpha" asked below.
    auto conn = testing::open_test_db(db_file);
    testing::exec_sql(conn, "INSERT INTO notes (id, workspace_id, title, created_at, updated_at) "
                            "VALUES ('n1', 'default', 'Alpha', 1, 1)");
  }
  f.app->states().manage(std::make_shared<db::DatabaseState>(f.dir.path(), db_file));
  f.app->states().manage(std::make_shared<state::AppRuntimeState>());
  Dispatching ipc{f.app};

  // The meeting analysis takes the state itself, and words its absence as
  // the other commands do.
  const json meeting = {{"workspaceId", "w"}, {"mode", "summary"}, {"input", {{"text", "Notes."}}}};
  // The local AI state is deliberately not managed yet. Moving the manage(state) call above this
  // one would remove the case being tested.
  auto answer = ipc.call("local_ai_meeting_analyze", {{"input", meeting}});
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(json::parse(answer.json_text),
            "state not managed for field `localAiState` on command "
            "`local_ai_meeting_analyze`. You must call `.manage()` before using this command");
  f.app->states().manage(state);

  // A snapshot of the state as text, taken while the clock still works and compared at the end,
  // after all the failing calls.
  const auto before = tovemar::json::to_text(local_ai_state_get(*state).value()).value();
  broken->store(true);
  const json draft = {{"workspaceId", "w"}, {"mode", "new"}, {"tone", "t"}, {"length", "l"}, {"language", "sv"},
                      {"instructions", "Hi"}, {"recipients", {{"to", json::array()}, {"cc", json::array()}, {"bcc", json::array()}}},
                      {"contextRefs", json::array()}, {"resolvedContextItems", json::array()}};
  // The inputs come in both accepted forms: the draft is an object, while this is an array of the
  // record's 12 elements in declared order, with null for those not given.
  const json rewrite = {"w", "shorter", nullptr, "t", "l", nullptr, "body", "Sel", "Full", nullptr, json::array(), json::array()};
  const json mail = {"S", "A", "a@x", "me", "now", "Body.", nullptr};
  // An inner list such as {"input", {...}} becomes an object member because nlohmann turns a list
  // of pairs that each start with a string into an object; the lists of plain values inside stay
  // arrays.
  const std::vector<std::pair<std::string, json>> calls = {
      {"local_ai_workspace_run", {{"input", {"default", "ask_about_workspace", "thanks", nullptr}}}},
      {"local_ai_workspace_query", {{"input", {"default", "alpha", nullptr, nullptr, nullptr}}}},
      {"local_ai_note_review", {{"input", {"w", nullptr, "Body.", nullptr, nullptr}}}},
      {"local_ai_meeting_events_list", {{"workspaceId", "w"}}},
      {"local_ai_meeting_analyze", {{"input", meeting}}},
      {"local_ai_communications_email_analyze", {{"input", {"w", "summarize", nullptr, mail}}}},
      {"local_ai_communications_calendar_analyze", {{"input", {"w", "summarize_event", nullptr, {"T", "a", "b", nullptr, nullptr, nullptr}}}}},
      {"local_ai_email_draft_generate", {{"input", draft}}},
      {"local_ai_email_draft_rewrite", {{"input", rewrite}}}};
  for (const auto& [name, payload] : calls) {
    // The catalogue is read afresh, which stamps it with the broken clock.
    if (auto cache = state->shared->catalog_cache.lock()) (*cache)->reset();
    // Each command must give the same error whichever of its steps met the exception, with the
    // exception's own text at the end.
    answer = ipc.call(name, payload);
    EXPECT_FALSE(answer.ok) << name;
    EXPECT_EQ(json::parse(answer.json_text), "Local AI worker failed: task panicked: clock stopped") << name;
  }
  // The clock is mended before the state is read again, so that the comparison shows what the
  // calls did and not a fresh failure.
  broken->store(false);
  EXPECT_EQ(tovemar::json::to_text(local_ai_state_get(*state).value()).value(), before);
  f.app->shutdown_runtime();
}

TEST(LocalAiAssistFaults, QuittingEndsAGenerationWaitingOnTheModel) {
  GenerateFixture f;
  // The runtime holds its answer for 20 s, far beyond the limits below, so an early end can come
  // only from the quit.
  f.configure({{"generateDelaysMs", {20000}}});
  // Runs on its own thread, because the call blocks until the generation ends and the test has to
  // raise the flag meanwhile.
  auto pending = std::async(std::launch::async, [&] { return local_ai_generate(f.state, "note_review", "x", "Hi"); });
  // Waits up to 20 s (2000 times 10 ms) until the runtime has the request. Raising the flag sooner
  // would test a generation that never started.
  for (int i = 0; i < 2000 && f.generate_bodies().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(f.generate_bodies().size(), 1u);
  // Only the quit flag: the runtime still runs and would answer in 20 s.
  const auto raised = std::chrono::steady_clock::now();
  f.state.shared->quitting.store(true);
  // Must hold before get() is called, which would otherwise block until the generation ended by
  // itself.
  ASSERT_EQ(pending.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_LT(std::chrono::steady_clock::now() - raised, std::chrono::seconds(3));
  EXPECT_EQ(pending.get().error(), "Local AI operation canceled.");
  // A generation asked for after the quit never reaches the runtime.
  EXPECT_EQ(local_ai_generate(f.state, "note_review", "x", "Hi").error(), "Local AI operation canceled.");
  // Still the one request from before the quit, so the second generation was refused without being
  // sent.
  EXPECT_EQ(f.generate_bodies().size(), 1u);
}

}  // namespace
}  // namespace tovemar::local_ai
