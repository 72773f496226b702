/*
 * Exercises the application plumbing piece by piece: one-time command answers, the registry of
 * shared states, events sent through a sink, exit requests, the data folder lookup and the worker
 * runtime. Answers and events go to in-memory collectors, so each test drives an object and then
 * reads what was collected. The folder test changes environment variables of the whole process,
 * and the runtime test waits on promises that its tasks fulfil.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "platform/app.h"
#include "platform/invocation.h"

namespace tovemar::platform {
namespace {

TEST(PlatformResponder, AnswersExactlyOnce) {
  std::vector<Answer> answers;
  CommandResponder r([&](Answer a) { answers.push_back(std::move(a)); });
  // Copies share the answered state: once `r` has resolved, the rejection through `copy` is
  // dropped just like the second resolve.
  CommandResponder copy = r;
  r.resolve("1");
  copy.reject_text("late");
  r.resolve("2");
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_TRUE(answers[0].ok);
  EXPECT_EQ(answers[0].json_text, "1");
}

TEST(PlatformResponder, RejectsTextAsJsonString) {
  std::optional<Answer> answer;
  CommandResponder r([&](Answer a) { answer = std::move(a); });
  r.reject_text("DB failed: \"x\"\n");
  ASSERT_TRUE(answer);
  EXPECT_FALSE(answer->ok);
  // The text holds quotes and a newline, so parsing it back shows it was escaped into a valid JSON
  // string.
  EXPECT_EQ(nlohmann::json::parse(answer->json_text), "DB failed: \"x\"\n");
}

struct TheRuntime {};

// A state registered twice or fetched before it is registered is a
// programming error: the process stops, naming the type.
TEST(PlatformApp, StateRegistryMisuseStopsTheProcess) {
  // The pattern is a regular expression, hence the escaped parentheses. The statement runs in a
  // child process, so this one survives.
  EXPECT_DEATH(
      {
        ManagedStateRegistry states;
        states.manage(std::make_shared<TheRuntime>());
        states.manage(std::make_shared<TheRuntime>());
      },
      "state for type 'tovemar::platform::\\(anonymous namespace\\)::TheRuntime' is already being managed");
  EXPECT_DEATH(
      {
        ManagedStateRegistry states;
        (void)states.get<TheRuntime>("TheRuntime");
      },
      "state\\(\\) called before manage\\(\\) for TheRuntime");
}

TEST(PlatformApp, StatesEventsAndExit) {
  auto sink = std::make_shared<RecordingEventSink>();
  auto app = std::make_shared<App>(sink, Folders{}, App::Options{1, 1});
  // `try_get` answers null for a type that was not registered, where `get` stops the process.
  EXPECT_EQ(app->states().try_get<int>(), nullptr);
  app->states().manage(std::make_shared<int>(7));
  EXPECT_EQ(*app->states().try_get<int>(), 7);

  EXPECT_TRUE(app->emit("tovemar://database-recovery", json::Value(nlohmann::json{{"backupPath", "/x"}})));
  EXPECT_TRUE(app->emit_to("main", "communications://flush-draft-before-close", json::Value(nlohmann::json("tok"))));
  // The refused event is not recorded: three sends leave two events. A broadcast has no target,
  // while `emit_to` keeps its window name.
  sink->fail_next("no windows");
  EXPECT_EQ(app->emit("x", json::Value()).error(), "no windows");
  const auto events = sink->events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].target, std::nullopt);
  EXPECT_EQ(events[1].target, "main");

  // Starts at -1 so that exit code 0 can be told from a handler that did not run.
  int seen = -1;
  app->on_exit_request([&](int code) { seen = code; });
  app->request_exit(0);
  EXPECT_EQ(seen, 0);
  EXPECT_EQ(app->exit_requested(), 0);
  app->shutdown_runtime();
}

TEST(PlatformFolders, FollowXdgDataHome) {
  const char* old_home = std::getenv("HOME");
  // Copied before `setenv`, which may invalidate the pointer from `getenv`.
  const std::string saved_home = old_home ? old_home : "";
  setenv("HOME", "/home/someone", 1);
  setenv("XDG_DATA_HOME", "/data", 1);
  EXPECT_EQ(resolve_folders()->roaming_app_data, "/data/cloud.oderin.tovemar");
  setenv("XDG_DATA_HOME", "relative", 1);  // ignored: not absolute
  EXPECT_EQ(resolve_folders()->roaming_app_data, "/home/someone/.local/share/cloud.oderin.tovemar");
  unsetenv("XDG_DATA_HOME");
  setenv("HOME", saved_home.c_str(), 1);
}

}  // namespace
}  // namespace tovemar::platform

namespace tovemar::platform {
namespace {
TEST(PlatformRuntime, TimersAndDetachedTasks) {
  AsyncRuntime rt(2, 1);
  std::promise<int> fired;
  rt.run_after(std::chrono::milliseconds(1), [&] { fired.set_value(1); });
  // Blocks until the timer has run, so `fired` is not left behind while the callback still needs
  // it.
  EXPECT_EQ(fired.get_future().get(), 1);
  std::promise<void> after_throw;
  rt.spawn([] { throw std::runtime_error("detached failure"); });
  rt.spawn([&] { after_throw.set_value(); });
  after_throw.get_future().get();  // a throwing task does not take the pool down
  rt.shutdown();
}
}  // namespace
}  // namespace tovemar::platform
