// The command vocabulary, the dispatcher and the entry protocol, through
// test-only entries that cover every parameter kind and every protocol text.
#include <gtest/gtest.h>

#include <condition_variable>
#include <thread>
#include <mutex>
#include <set>

#include <nlohmann/json.hpp>

#include "ipc/dispatcher.h"
#include "ipc/entries.h"
#include "platform/app.h"

namespace tovemar::ipc::test_entries {

// Checks the command table, the dispatcher and the blocking pool, mostly through entries that the
// tests register under real command names. An invocation carries a payload, a window label, the
// app and a responder. The dispatcher looks up the entry by name, binds its declared parameters
// from the payload, the window or the managed states, runs the body, and sends the result or error
// through the responder. Counter is the managed state that reveals whether a body ran. Synchronous
// and asynchronous entries share this path, but the latter bind and answer from a task.
struct Counter {
  int calls = 0;
};
// No test hands this type to manage, so an entry that asks for it gets the missing-state error.
struct NeverManaged {};

// The tests send this both as an object and as an array. In an object note may be left out, but an
// array must have exactly two elements, with an explicit null for an empty note.
struct PairInput {
  std::string id;
  std::optional<std::string> note;
};
// The field order here is also the element order when the record is read from an array, and the
// key order when it is written.
TOVEMAR_RECORD(PairInput, field("id", &PairInput::id), field("note", &PairInput::note))

enum class Mode { Tomorrow, NextWeek };
// Variant names are matched exactly, so "Tomorrow" is refused. The object form {"next_week":null}
// is accepted as well as the plain string.
TOVEMAR_ENUM(Mode, {Mode::Tomorrow, "tomorrow"}, {Mode::NextWeek, "next_week"})

struct Failure {
  std::string kind;
  std::string message;
};
// Because the error type is itself a record, a failing entry rejects with a JSON object instead of
// a string.
TOVEMAR_RECORD(Failure, field("kind", &Failure::kind), field("message", &Failure::message))

}  // namespace tovemar::ipc::test_entries

namespace tovemar::ipc {
namespace {

using namespace test_entries;
using platform::Answer;
using platform::CommandInvocation;

TEST(IpcCommandTable, HoldsTheVocabulary) {
  const auto all = all_commands();
  ASSERT_FALSE(all.empty());
  // insert reports false for a name already in the set, which is how a repeated command is caught.
  std::set<std::string_view> names;
  for (std::size_t i = 0; i < all.size(); ++i) {
    const auto& c = all[i];
    EXPECT_TRUE(names.insert(c.name).second) << "repeated: " << c.name;
    EXPECT_TRUE(c.kind == CommandKind::Sync || c.kind == CommandKind::Async) << c.name;
    // Every name must lie within the two length constants, so adding a shorter or longer command
    // means moving them too.
    EXPECT_GE(c.name.size(), kMinCommandLength) << c.name;
    EXPECT_LE(c.name.size(), kMaxCommandLength) << c.name;
    for (char ch : c.name) EXPECT_TRUE((ch >= 'a' && ch <= 'z') || ch == '_') << c.name;
    // Sorted by length, then bytes: the lookup relies on it.
    if (i > 0) {
      const auto& prev = all[i - 1].name;
      // Length decides before spelling: "task_create" with 11 characters comes after "note_get"
      // with 8, and only names of equal length are compared by their bytes.
      EXPECT_TRUE(prev.size() < c.name.size() || (prev.size() == c.name.size() && prev < c.name))
          << prev << " before " << c.name;
    }
    // Every name is found, at its own place.
    EXPECT_EQ(find_command(c.name), std::optional<std::size_t>(i)) << c.name;
  }

  struct KindCase {
    const char* name;
    CommandKind kind;
  };
  // Pins the kind of some commands. The kind matters beyond the table, because registering an
  // entry with the other kind ends the process.
  const KindCase kinds[] = {{"note_get", CommandKind::Sync},
                            {"app_quit", CommandKind::Sync},
                            {"communications_account_update_broker_metadata", CommandKind::Sync},
                            {"resource_planning_local_create_resource", CommandKind::Sync},
                            {"updater_check_and_stage", CommandKind::Async},
                            {"db_purge_deleted_account_data", CommandKind::Async},
                            {"local_ai_state_get", CommandKind::Async},
                            {"communications_email_send", CommandKind::Async},
                            {"transcription_start_uploaded_file", CommandKind::Async},
                            {"task_create", CommandKind::Sync}};
  for (const auto& k : kinds) {
    const auto index = find_command(k.name);
    ASSERT_TRUE(index) << k.name;
    EXPECT_EQ(all[*index].kind, k.kind) << k.name;
  }
  // Most of these are near misses of a real name: one letter short or long, a capital, a trailing
  // blank, a hyphen. The lookup must be exact, without trimming or case folding.
  for (const char* unknown : {"", "note_ge", "Note_get", "note_get ", "note-get", "note_gett",
                              "communications_account_update_broker_metadataa", "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"}) {
    EXPECT_FALSE(find_command(unknown)) << unknown;
  }
}

// A small application with a recording event sink and the states that the
// test entries inject.
class IpcEntryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sink_ = std::make_shared<platform::RecordingEventSink>();
    app_ = std::make_shared<platform::App>(sink_, platform::Folders{"/tmp", "/tmp", "/tmp"}, platform::App::Options{2, 2});
    counter_ = std::make_shared<Counter>();
    // The fixture keeps its own pointer to the managed counter, so tests can read the count that
    // the entry bodies change.
    app_->states().manage(counter_);
  }
  // The runtime is stopped here, before the fixture's members are destroyed, while the objects
  // used by entry bodies still exist.
  void TearDown() override { app_->shutdown_runtime(); }

  // Dispatches and waits for the answer (asynchronous ones come from a task).
  std::optional<Answer> call(const std::string& name, const std::string& payload,
                             std::optional<std::string> window = "main", bool bytes = false) {
    std::mutex m;
    std::condition_variable cv;
    std::optional<Answer> answer;
    CommandInvocation inv;
    inv.name = name;
    if (bytes) {
      // The type stored in body selects the payload form: a plain string stands for a bytes
      // payload, a json::Value for parsed JSON.
      inv.payload.body = payload;
    } else {
      inv.payload.body = json::Value(nlohmann::json::parse(payload));
    }
    inv.window_label = std::move(window);
    inv.app = app_;
    // The responder may run on another thread, so the answer is written under the mutex that the
    // wait below also uses.
    inv.responder = platform::CommandResponder([&](Answer a) {
      std::lock_guard lock(m);
      answer = std::move(a);
      cv.notify_all();
    });
    // invoke_handler returns false when no entry handles the name. The caller then has to answer
    // itself, which gives unknown commands their text.
    if (!d_.invoke_handler(inv)) {
      inv.responder.reject_text(command_not_found(inv.name));
    }
    std::unique_lock lock(m);
    // A synchronous entry may have answered already; the predicate is checked first, so the wait
    // then returns at once. After ten seconds without an answer the result is empty.
    cv.wait_for(lock, std::chrono::seconds(10), [&] { return answer.has_value(); });
    return answer;
  }

  // Folds the outcomes into one string, with a missing answer or an unexpected success shown in
  // angle brackets. An error arrives as a JSON string and is parsed, which removes its quotes. An
  // error that is an object would make the conversion throw, so such answers are inspected through
  // call.
  std::string error_of(const std::string& name, const std::string& payload, std::optional<std::string> window = "main",
                       bool bytes = false) {
    auto a = call(name, payload, std::move(window), bytes);
    if (!a) return "<no answer>";
    if (a->ok) return "<ok " + a->json_text + ">";
    return nlohmann::json::parse(a->json_text).get<std::string>();
  }

  // Returns the JSON text unparsed, so a string result keeps its quotes in the expectations.
  std::string result_of(const std::string& name, const std::string& payload) {
    auto a = call(name, payload);
    if (!a) return "<no answer>";
    if (!a->ok) return "<error " + a->json_text + ">";
    return a->json_text;
  }

  std::shared_ptr<platform::RecordingEventSink> sink_;
  platform::AppHandle app_;
  std::shared_ptr<Counter> counter_;
  // GoogleTest builds a new fixture for each test, so entries registered in one test are not
  // present in the next.
  Dispatcher d_;
};

// Test entries borrow real command names; the behaviour is the test's own.
TEST_F(IpcEntryTest, EveryProtocolText) {
  // The descriptors after the body match its parameters one by one and are bound in that order.
  // With a bad id and a bad mode together, the error names id.
  d_.sync("task_snooze",
          [](Counter& c, std::string id, Mode mode) -> Result<std::string> {
            ++c.calls;
            return id + (mode == Mode::Tomorrow ? ":tomorrow" : ":next_week");
          },
          State<Counter>("runtime"), Arg<std::string>("id"), Arg<Mode>("mode"));
  d_.sync("note_archive", [](NeverManaged&, std::string) { return true; }, State<NeverManaged>("dbState"),
          Arg<std::string>("noteId"));
  d_.sync("app_finish_notes_focus_quit", [](platform::WindowHandle w, std::string) { return w.label; },
          WindowArg("window"), Arg<std::string>("requestId"));
  // A failure returned by the body reaches the caller as its plain text, without the "invalid
  // args" prefix that binding errors get.
  d_.sync("task_set_body",
          [](Counter& c, PairInput in) -> Result<PairInput> {
            ++c.calls;
            if (in.id == "fail") return fail("DB task body failed: \"quoted\": x");
            return in;
          },
          State<Counter>("runtime"), Arg<PairInput>("input"));
  d_.sync("template_list", [](std::optional<bool> include) { return include.has_value() ? *include : false; },
          Arg<std::optional<bool>>("includeArchived"));
  // A body that returns nothing still answers: the caller receives null.
  d_.sync("task_touch", [](Counter& c, std::string) { ++c.calls; }, State<Counter>("runtime"), Arg<std::string>("id"));
  d_.sync("updater_install_reserve",
          [](std::string v) -> std::expected<std::string, Failure> { return std::unexpected(Failure{"busy", v}); },
          Arg<std::string>("expectedVersion"));
  d_.sync("hotkey_status", [](Counter& c) { return c.calls; }, State<Counter>("state"));
  // The body succeeds, but 0xff is not valid UTF-8, so writing the result fails and the answer
  // becomes an error that gives the byte's index, 3.
  d_.sync("note_get", [](std::string) -> Result<std::string> { return std::string("bad\xff"); },
          Arg<std::string>("noteId"));

  struct Case {
    const char* name;
    const char* payload;
    std::string expected;
  };
  // The expected texts are compared in full, since they are the protocol a caller sees. A payload
  // that is an array has no members, so its first key counts as missing even though a value stands
  // in that position.
  const Case errors[] = {
      {"task_snooze", "{}", "invalid args `id` for command `task_snooze`: command task_snooze missing required key id"},
      {"task_snooze", R"({"id":5,"mode":"x"})",
       "invalid args `id` for command `task_snooze`: invalid type: integer `5`, expected a string"},
      {"task_snooze", R"({"id":"a","mode":"Tomorrow"})",
       "invalid args `mode` for command `task_snooze`: unknown variant `Tomorrow`, expected `tomorrow` or `next_week`"},
      {"task_snooze", R"({"id":"a","mode":null})",
       "invalid args `mode` for command `task_snooze`: invalid type: null, expected string or map"},
      {"task_snooze", R"(["a","tomorrow"])", "invalid args `id` for command `task_snooze`: command task_snooze missing required key id"},
      {"note_archive", R"({"noteId":"n"})",
       "state not managed for field `dbState` on command `note_archive`. You must call `.manage()` before using this command"},
      {"task_set_body", R"({"input":7})",
       "invalid args `input` for command `task_set_body`: invalid type: integer `7`, expected struct PairInput"},
      {"task_set_body", R"({"input":["a"]})",
       "invalid args `input` for command `task_set_body`: invalid length 1, expected struct PairInput with 2 elements"},
      {"task_set_body", R"({"input":["a",null,3]})",
       "invalid args `input` for command `task_set_body`: invalid length 3, expected fewer elements in array"},
      {"task_set_body", R"({"input":{"note":"x"}})", "invalid args `input` for command `task_set_body`: missing field `id`"},
      {"task_set_body", R"({"input":{"id":"fail"}})", "DB task body failed: \"quoted\": x"},
      {"template_list", R"({"includeArchived":"yes"})",
       "invalid args `includeArchived` for command `template_list`: invalid type: string \"yes\", expected a boolean"},
      {"note_get", R"({"noteId":"n"})", "JSON error: invalid UTF-8 byte at index 3: 0xFF"},
      {"nope", "{}", "Command nope not found"},
      {"", "{}", "Command  not found"},
      {"task_create", "{}", "Command task_create not found"},  // in the vocabulary, entry not built
  };
  for (const auto& c : errors) EXPECT_EQ(error_of(c.name, c.payload), c.expected) << c.name << " " << c.payload;

  // The payload member "runtime" has the same name as the state parameter but has no effect,
  // because states are taken from the app and not from the payload.
  EXPECT_EQ(result_of("task_snooze", R"({"id":"a","mode":{"next_week":null},"runtime":"ignored"})"), "\"a:next_week\"");
  // The input is read from an array yet written as an object, and the unknown member "extra" is
  // ignored.
  EXPECT_EQ(result_of("task_set_body", R"({"input":["a",null],"extra":1})"), R"({"id":"a","note":null})");
  EXPECT_EQ(result_of("template_list", "{}"), "false");
  EXPECT_EQ(result_of("template_list", R"({"includeArchived":null})"), "false");
  EXPECT_EQ(result_of("template_list", "[true]"), "false");  // not an object: no members
  EXPECT_EQ(result_of("template_list", R"({"includeArchived":true})"), "true");
  EXPECT_EQ(result_of("task_touch", R"({"id":"t"})"), "null");
  EXPECT_EQ(result_of("app_finish_notes_focus_quit", R"({"requestId":"r"})"), "\"main\"");

  // An error record rejects with its object.
  const auto reserve = call("updater_install_reserve", R"({"expectedVersion":"1.2.3"})");
  ASSERT_TRUE(reserve);
  EXPECT_FALSE(reserve->ok);
  // The version passed in comes back as the message, which shows that the body ran and that its
  // own error value was sent.
  EXPECT_EQ(reserve->json_text, R"({"kind":"busy","message":"1.2.3"})");

  // A caller that is not a webview window.
  EXPECT_EQ(error_of("app_finish_notes_focus_quit", R"({"requestId":"r"})", std::nullopt),
            "current webview is not a WebviewWindow");

  // Byte payloads: refused by every payload key, optional ones included;
  // accepted by an entry without payload keys.
  EXPECT_EQ(error_of("template_list", "raw", "main", true),
            "invalid args `includeArchived` for command `template_list`: command template_list expected a value for key "
            "includeArchived but the IPC call used a bytes payload");
  // The body returns the counter without changing it, so the value read here is the expected
  // answer.
  const int before = counter_->calls;
  const auto hotkey = call("hotkey_status", "raw", "main", true);
  ASSERT_TRUE(hotkey && hotkey->ok);
  EXPECT_EQ(hotkey->json_text, std::to_string(before));

  // A failed binding calls nothing.
  const int calls = counter_->calls;
  // id binds correctly and mode is missing, so this covers a failure after part of the parameters
  // has already been bound.
  error_of("task_snooze", R"({"id":"a"})");
  EXPECT_EQ(counter_->calls, calls);
}

TEST_F(IpcEntryTest, AsynchronousBodiesReportFromTheTask) {
  // Atomic because the body sets it from a task while the test thread reads it.
  std::atomic<bool> ran{false};
  d_.async("export_write_bundle",
           [&ran](Counter& c, std::string dest) -> Result<std::string> {
             ran = true;
             ++c.calls;
             return dest;
           },
           State<Counter>("dbState"), Arg<std::string>("dest"));
  // Built by hand instead of through call, so that the return value of invoke_handler can be
  // checked apart from the answer that follows.
  CommandInvocation inv;
  inv.name = "export_write_bundle";
  inv.payload.body = json::Value(nlohmann::json::object());
  inv.app = app_;
  std::promise<Answer> promise;
  inv.responder = platform::CommandResponder([&](Answer a) { promise.set_value(std::move(a)); });
  // Dispatched without reading anything: the missing key is reported later.
  EXPECT_TRUE(d_.invoke_handler(inv));
  // Blocks until the task has answered, so the check of ran below cannot come too early.
  const auto answer = promise.get_future().get();
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(nlohmann::json::parse(answer.json_text),
            "invalid args `dest` for command `export_write_bundle`: command export_write_bundle missing required key dest");
  // The binding failed inside the task, before the body was entered. The complete payload that
  // follows does reach it.
  EXPECT_FALSE(ran);
  EXPECT_EQ(result_of("export_write_bundle", R"({"dest":"/x"})"), "\"/x\"");
  EXPECT_TRUE(ran);
}

TEST(IpcBlockingPool, JoinReportsAThrowingJob) {
  platform::AsyncRuntime rt(1, 1);
  auto ok = rt.spawn_blocking([] { return 41 + 1; }).join();
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, 42);
  // The exception stays within the job and comes back from join as an error carrying its what()
  // text. The lambda needs its explicit int return type because it has no return statement to
  // deduce one from.
  auto failed = rt.spawn_blocking([]() -> int { throw std::runtime_error("disk on fire"); }).join();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().description, "task panicked: disk on fire");
}

TEST(IpcDispatcherDeath, EntriesMustMatchTheVocabulary) {
  // In this style GoogleTest runs the test binary again for the dying statement instead of only
  // forking, which suits a process that may have other threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The statement runs in a child process and builds its own dispatcher there, so the abort does
  // not touch this process. The text is matched against what the child writes to stderr.
  EXPECT_DEATH({ Dispatcher d; d.sync("not_a_command", [] { return 1; }); }, "outside the vocabulary");
  // The name exists, but the table lists it as asynchronous, so registering it with sync is
  // refused.
  EXPECT_DEATH({ Dispatcher d; d.sync("updater_check_and_stage", [] { return 1; }); }, "wrong kind");
}

TEST(IpcEntries, RealEntriesRegisterOnce) {
  Dispatcher d;
  // A real entry with an unknown name or the wrong kind would end the process here, so getting
  // past this call is itself part of the check.
  register_all_entries(d);
  EXPECT_TRUE(d.has_entry("hotkey_status"));
}

}  // namespace
}  // namespace tovemar::ipc

namespace tovemar::ipc {
namespace {

// Blocking work of asynchronous commands runs on the blocking pool without a
// worker thread waiting for it: with one worker, two commands whose jobs wait
// for each other still both run.
TEST(IpcBlockingWork, AnswersFromTheBlockingPoolWithoutHoldingAWorker) {
  auto sink = std::make_shared<platform::RecordingEventSink>();
  // The first option is the number of workers. With just one, a command that kept it while waiting
  // for its job would stop the second command from starting.
  auto app = std::make_shared<platform::App>(sink, platform::Folders{}, platform::App::Options{1, 4});
  std::atomic<int> started{0};
  Dispatcher d;
  d.async("export_write_bundle", [&started](std::string mode) {
    using Outcome = Result<std::string>;
    // The body returns a description of the work instead of doing it: first the job for the
    // blocking pool, then a handler that turns a job that threw into an ordinary result. mode is
    // captured by value because the body has returned by the time the job runs, while started is a
    // local of the test and outlives it.
    return platform::BlockingJob<Outcome>{
        [&started, mode]() -> Outcome {
          // Each job counts itself before it waits, otherwise both would wait for a count that
          // never comes. The wait is bounded at 2000 sleeps of 1 ms, so if the jobs ran one after
          // the other, the first would give up and return "a:1".
          ++started;
          if (mode == "throw") throw std::runtime_error("boom");
          // Waits until the other command's job has started too.
          for (int i = 0; i < 2000 && started.load() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
          return mode + ":" + std::to_string(started.load());
        },
        [](const platform::JoinError& e) -> Outcome { return fail("Export writer worker failed: " + e.description); }};
  }, Arg<std::string>("mode"));

  std::mutex m;
  std::condition_variable cv;
  // Guarded by m, since the responders add to it from other threads.
  std::vector<Answer> answers;
  auto dispatch = [&](const char* mode) {
    CommandInvocation inv;
    inv.name = "export_write_bundle";
    inv.payload.body = json::Value(nlohmann::json{{"mode", mode}});
    inv.app = app;
    inv.responder = platform::CommandResponder([&](Answer a) {
      std::lock_guard lock(m);
      answers.push_back(std::move(a));
      cv.notify_all();
    });
    // ASSERT_TRUE leaves only this lambda when it fails, not the whole test; the waits on the
    // number of answers below would then fail in turn.
    ASSERT_TRUE(d.invoke_handler(inv));
  };
  dispatch("a");
  dispatch("b");
  {
    std::unique_lock lock(m);
    // Both answers must be in before the throwing command is sent, so that its answer is certain
    // to be the third, at index 2.
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return answers.size() == 2; }));
  }
  // Which job answers first is not fixed, so only the suffix is checked. The closing quote belongs
  // to the JSON text.
  for (const auto& a : answers) {
    EXPECT_TRUE(a.ok);
    EXPECT_TRUE(a.json_text.ends_with(":2\"")) << a.json_text;  // both jobs ran side by side
  }
  // This job throws right after counting itself and never enters the wait, so it needs no partner.
  dispatch("throw");
  {
    std::unique_lock lock(m);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return answers.size() == 3; }));
  }
  EXPECT_FALSE(answers[2].ok);
  // The text after the prefix is the description from the JoinError, so this shows that the
  // handler given with the job was used.
  EXPECT_EQ(nlohmann::json::parse(answers[2].json_text), "Export writer worker failed: task panicked: boom");
  // Stops the runtime while the mutex, the answers and the counter still exist, since jobs and
  // responders refer to them.
  app->shutdown_runtime();
}

}  // namespace
}  // namespace tovemar::ipc
