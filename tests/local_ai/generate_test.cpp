// Local generation against the fake runtime: the request it receives, how
// the answer is read, the failure texts, the one retry and a cancel while
// the model answers.
#include <signal.h>

#include <memory>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "features/local_ai/assist/generate.h"
#include "features/local_ai/runtime/runtime_state.h"
#include "local_ai_fixture.h"

namespace tovemar::local_ai {
namespace {

using namespace testing::local_ai_support;
namespace fs = std::filesystem;

// Checks local_ai_generate end to end by scripting a fake runtime through the fixture's configure
// and then comparing both the returned value or error text and the request bodies the runtime
// logged. Delays are listed by request number, counted from the runtime's launch, so tests that
// need a slow answer first send a warm-up as request 0 and shape the requests after it. The tests
// for retries, restarts and cancels also change shared state, or the runtime process itself,
// between or during calls. Each test builds its own fixture, so no request count carries over.
TEST(LocalAiGenerate, SendsTheBudgetedRequestAndReadsTheFirstUsableMember) {
  GenerateFixture f;
  f.configure({{"generateBody", R"({"response":"   ","message":{"content":"  Hej d\u00e5  "},"content":"later"})"}});
  const auto out = local_ai_generate(f.state, "note_review", "review_note_draft", "  Review this.\n");
  ASSERT_TRUE(out.has_value()) << out.error();
  EXPECT_EQ(out->text, "Hej d\xC3\xA5");
  EXPECT_EQ(out->model, "Gemma 4 E4B");
  // Counted after trimming: "Review this." has 12 characters without its leading spaces and
  // newline.
  EXPECT_EQ(out->prompt_chars, 12u);
  EXPECT_EQ(out->prompt_char_limit, 5200u);
  const auto bodies = f.generate_bodies();
  ASSERT_EQ(bodies.size(), 1u);
  const auto body = nlohmann::json::parse(bodies[0]);
  // The exact size makes an unexpected extra key fail: model, system, prompt, stream, keep_alive
  // and options.
  EXPECT_EQ(body.size(), 6u);
  EXPECT_EQ(body["model"], "gemma4:e4b");
  EXPECT_EQ(body["system"], std::string(kLocalAiSystemPrompt));
  EXPECT_EQ(body["system"].get<std::string>().size(), 325u);
  EXPECT_EQ(body["prompt"], "Review this.");
  EXPECT_EQ(body["stream"], false);
  EXPECT_EQ(body["keep_alive"], "30m");
  // The float temperature goes out as its shortest decimal.
  EXPECT_NE(bodies[0].find(R"("options":{"num_predict":640,"temperature":0.15})"), std::string::npos) << bodies[0];

  // The label is the installed model version when there is one.
  (*f.state.shared->state.lock())->installed_model_version = "gemma4:e4b@sha256:fake";
  EXPECT_EQ(local_ai_generate(f.state, "note_review", "x", "p")->model, "gemma4:e4b@sha256:fake");
}

TEST(LocalAiGenerate, RefusalsBeforeAnyRequest) {
  GenerateFixture f;
  f.install(ModelTier::Low, "gemma4:e2b");
  EXPECT_EQ(local_ai_generate(f.state, "meeting_assistant", "meeting_analyze", "p").error(), kTierNotSupported);
  // Feature names are matched by case, so the capital N is refused although "note_review" gets
  // past this check below.
  EXPECT_EQ(local_ai_generate(f.state, "Note_review", "review_note_draft", "p").error(), kTierNotSupported);
  f.install(ModelTier::Low, std::nullopt);
  EXPECT_EQ(local_ai_generate(f.state, "note_review", "x", "p").error(),
            "Local AI does not have an approved upstream model yet.");
  // The missing tier is reported even though a model is named.
  f.install(std::nullopt, "gemma4:e2b");
  EXPECT_EQ(local_ai_generate(f.state, "note_review", "x", "p").error(), "Local AI is not installed yet.");
  (*f.state.shared->lifecycle.lock())->cloud_selected = true;
  // The tier is still missing from the step above, so this also fixes the order: the cloud choice
  // is reported before the missing install.
  EXPECT_EQ(local_ai_generate(f.state, "note_review", "x", "p").error(), kCloudSelected);
  EXPECT_TRUE(f.generate_bodies().empty());
}

TEST(LocalAiGenerate, FailureTexts) {
  GenerateFixture f;
  const std::string failed(kGenerationFailedPrefix);
  // Longer than an error may be: 400 characters are cut to 177 plus "...", 180 in all.
  const std::string plain(400, 'q');
  struct Case {
    int status;
    std::string body;
    std::string error;
  };
  // A failed status trims the runtime's error text, and falls back to the status line when the
  // body is empty or blank; an error inside a 200 answer keeps its spaces. With no usable text,
  // "length" has its own message, other reasons are quoted, and a missing reason or a body that is
  // not an object reads "unknown".
  const Case cases[] = {
      {500, R"({"error":"  model crashed  "})", failed + "model crashed"},
      {500, "", failed + "HTTP 500 Internal Server Error"},
      {503, "  \n ", failed + "HTTP 503 Service Unavailable"},
      {500, plain, failed + std::string(177, 'q') + "..."},
      {200, R"({"error":"  kept as is "})", failed + "  kept as is "},
      {200, R"({"response":"  ","done_reason":"length"})",
       "Local AI started an answer but the installed model tier ran out of output room. Try a shorter request or a "
       "higher Local AI tier."},
      {200, R"({"response":7,"done_reason":"stop"})", "Local AI did not return usable text for this request. Done reason: stop."},
      {200, R"({"message":{"content":1}})", "Local AI did not return usable text for this request. Done reason: unknown."},
      {200, R"(["response"])", "Local AI did not return usable text for this request. Done reason: unknown."},
  };
  for (const auto& c : cases) {
    f.configure({{"generateStatus", c.status}, {"generateBody", c.body}});
    const auto out = local_ai_generate(f.state, "communications_ai", "summarize", "p");
    ASSERT_FALSE(out.has_value()) << c.body;
    EXPECT_EQ(out.error(), c.error);
  }
  // Only the prefix is compared, as the rest of the message depends on the parser.
  f.configure({{"generateBody", "not json"}});
  EXPECT_TRUE(local_ai_generate(f.state, "communications_ai", "summarize", "p")
                  .error()
                  .starts_with("Local AI generate response parse failed: "));
}

TEST(LocalAiGenerate, ATimedOutFirstAttemptIsRetriedOnce) {
  GenerateFixture f;
  const LocalAiGenerateTiming timing{std::chrono::milliseconds(1500), std::chrono::milliseconds(10)};
  // Start the runtime first so that only the generate calls are timed.
  ASSERT_TRUE(local_ai_generate(f.state, "note_review", "x", "warm up", timing).has_value());
  // Request 0 was the warm-up. Request 1 takes 3000 ms against the 1500 ms limit and times out;
  // request 2, the retry, is past the end of the list and is answered without delay.
  f.configure({{"generateDelaysMs", {0, 3000}}});
  const auto retried = local_ai_generate(f.state, "note_review", "x", "p", timing);
  ASSERT_TRUE(retried.has_value()) << retried.error();
  EXPECT_EQ(retried->text, "OK");
  EXPECT_EQ(f.generate_bodies().size(), 3u);

  // Requests 3 and 4 are both too slow, so the retry fails too. A total of five bodies shows that
  // no third attempt follows.
  f.configure({{"generateDelaysMs", {0, 0, 0, 3000, 3000}}});
  const auto failed = local_ai_generate(f.state, "note_review", "x", "p", timing);
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().starts_with("Local AI generate request failed: ")) << failed.error();
  EXPECT_EQ(f.generate_bodies().size(), 5u);
}

std::size_t count_of(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  // Stepping by one character also counts overlapping matches: "aa" is found twice in "aaa".
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(LocalAiGenerate, TheRuntimeIsAskedItsVersionOncePerLaunch) {
  GenerateFixture f;
  ASSERT_TRUE(local_ai_generate(f.state, "note_review", "x", "first").has_value());
  // Taken as a baseline instead of a fixed number, so the test does not depend on how often a
  // launch asks.
  const auto asked = count_of(testing::read_file(f.log_path), "GET /api/version");
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(local_ai_generate(f.state, "note_review", "x", "again").has_value());
  EXPECT_EQ(count_of(testing::read_file(f.log_path), "GET /api/version"), asked);
  EXPECT_EQ(f.generate_bodies().size(), 4u);
  // A new runtime is looked at and asked anew before its first generation.
  ASSERT_TRUE(stop_local_ai_runtime(f.state));
  ASSERT_TRUE(local_ai_generate(f.state, "note_review", "x", "after a restart").has_value());
  EXPECT_GT(count_of(testing::read_file(f.log_path), "GET /api/version"), asked);
  EXPECT_EQ(count_of(testing::read_file(f.log_path), "start pid="), 2u);
}

TEST(LocalAiGenerate, TheRetryGoesOnlyToOurRuntime) {
  GenerateFixture f;
  // A retry pause no other wait of the generation has.
  constexpr auto kPause = std::chrono::milliseconds(7);
  const LocalAiGenerateTiming timing{std::chrono::milliseconds(1000), kPause};
  ASSERT_TRUE(local_ai_generate(f.state, "note_review", "x", "warm up", timing).has_value());
  const auto runtime = owned_runtime_process_running(f.state);
  ASSERT_TRUE(runtime);
  // The first attempt times out; while the generation waits to retry, our
  // runtime ends and another program takes its port.
  f.configure({{"generateDelaysMs", {0, 5000}}});
  std::unique_ptr<ForeignListener> foreign;
  // Runs inside the generation's own wait, which places the port's change of owner exactly between
  // the two attempts. The check on foreign keeps it to a single swap.
  f.on_sleep = [&](std::chrono::milliseconds d) {
    if (d != kPause || foreign) return;
    ::kill(static_cast<pid_t>(*runtime), SIGKILL);
    // The listener can take the port only once the killed runtime has let go of it; this waits up
    // to 500 times 10 ms, about five seconds.
    for (int i = 0; i < 500 && port_accepts(f.port); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    foreign = std::make_unique<ForeignListener>(f.port, std::nullopt);
  };
  const auto out = local_ai_generate(f.state, "note_review", "x", "a private note", timing);
  // Without this, the empty received() below could simply mean that the swap never happened.
  ASSERT_TRUE(foreign && foreign->listening());
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error(), kPortInUse);
  EXPECT_EQ(foreign->received(), "");
}

TEST(LocalAiGenerate, ACancelWhileTheModelAnswersDiscardsTheAnswer) {
  GenerateFixture f;
  ASSERT_TRUE(local_ai_generate(f.state, "note_review", "x", "warm up").has_value());
  // The answer to request 1 takes 800 ms and the cancel comes after about 300 ms, so it lands
  // while the request is open.
  f.configure({{"generateDelaysMs", {0, 800}}});
  std::thread cancel([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // The lock is a temporary held to the end of this statement, so the counter changes under it
    // and it is released at once.
    ++(*f.state.shared->lifecycle.lock())->operation_counter;
  });
  const auto out = local_ai_generate(f.state, "note_review", "x", "p");
  // Join before any ASSERT: a failed one returns from the test, and destroying a thread that is
  // still joinable ends the whole process.
  cancel.join();
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error(), kOperationCanceled);
}

}  // namespace
}  // namespace tovemar::local_ai
