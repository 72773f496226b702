// The workspace assistant run and question answering on a bound database:
// what is read, the prompt the model receives, the answer record, and the
// final access check after the model has answered.
#include <gtest/gtest.h>

#include <future>
#include <map>
#include <regex>

#include "json/json.h"
#include "util/text.h"
#include "features/local_ai/assist/workspace_assist.h"
#include "local_ai_fixture.h"
#include "workspace_access/workspace_fixture.h"

namespace tovemar::local_ai {
namespace {

using nlohmann::json;
using namespace testing::local_ai_support;
using testing::kWsA;

// Request ids are random, so they are masked before texts are compared. The pattern accepts only
// lowercase version 4 ids, with a 4 opening the third group and 8, 9, a or b the fourth; any other
// id stays visible.
std::string without_uuids(const std::string& text) {
  static const std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  return std::regex_replace(text, uuid, "UUID");
}

template <class T>
std::string text_of(const T& record) {
  // value() throws when the record cannot be turned into text, so such a failure ends the test
  // instead of comparing an empty string.
  return without_uuids(tovemar::json::to_text(record).value());
}

class LocalAiWorkspaceAssist : public testing::BoundWorkspaceTest {
 protected:
  void SetUp() override {
    BoundWorkspaceTest::SetUp();
    // This has to follow the base set-up. The 4 matters later: the last test moves it to 5 while
    // the model is answering.
    catalog(kWsA, "accessible", 4);
  }
  // The texts go into the SQL as they are, so they must not contain a single quote. The update
  // time has no default because the order of the notes depends on it.
  void note(const std::string& id, const std::string& ws, const std::string& title, const std::string& body,
            std::int64_t updated, bool is_private = false, bool pinned = false, std::int64_t created = 1000) {
    testing::exec_sql(conn, "INSERT INTO notes (id, workspace_id, title, body_md, is_private, is_pinned, created_at, "
                            "updated_at) VALUES ('" + id + "', '" + ws + "', '" + title + "', '" + body + "', " +
                                std::to_string(is_private) + ", " + std::to_string(pinned) + ", " +
                                std::to_string(created) + ", " + std::to_string(updated) + ")");
  }
  void task(const std::string& id, const std::string& ws, const std::string& title, const std::string& body,
            const std::string& type = "task", std::int64_t created = 2000, std::int64_t updated = 3000) {
    testing::exec_sql(conn, "INSERT INTO tasks (id, user_id, workspace_id, title, body_md, item_type, created_at, "
                            "updated_at, last_touched_at) VALUES ('" + id + "', 'local', '" + ws + "', '" + title +
                                "', '" + body + "', '" + type + "', " + std::to_string(created) + ", " +
                                std::to_string(updated) + ", 1)");
  }
  std::string prompt() {
    const auto bodies = gen.generate_bodies();
    return bodies.empty() ? "<none>" : json::parse(bodies.back())["prompt"].get<std::string>();
  }
  std::size_t generations() { return gen.generate_bodies().size(); }
  Result<LocalAiAnswer> run(const std::string& ws, const std::string& action, std::optional<std::string> message) {
    return local_ai_workspace_run(state, runtime, gen.state, LocalAiWorkspaceRunInput{ws, action, std::move(message), "sv"});
  }
  Result<LocalAiQueryAnswer> query(const std::string& ws, const std::string& question,
                                   std::optional<bool> include_sources = std::nullopt) {
    return local_ai_workspace_query(state, runtime, gen.state,
                                    LocalAiWorkspaceQueryInput{ws, question, "workspace_qa", include_sources, std::nullopt});
  }

  GenerateFixture gen;
};

TEST_F(LocalAiWorkspaceAssist, RunReadsOnlyWhenTheRequestNeedsTheWorkspace) {
  note("n1", "default", "Plan", "Body", 10);
  task("t1", "default", "Ship", "");
  gen.configure({{"generateBody", R"({"response":" Hi! "})"}});

  // A short message without a keyword: the message alone, nothing read.
  auto out = run("  ", "  ask_about_workspace ", "  thanks ");
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(prompt(), "thanks");
  EXPECT_EQ(text_of(*out), R"({"answer":"Hi!","sources":[],"suggestions":[],"meta":{"provider":"local","model":"Gemma 4 E4B","requestId":"ask_about_workspace-UUID","action":"ask_about_workspace"}})");

  // No message: nothing read, yet the default request holds "workspace".
  out = run("default", "ask_about_workspace", std::nullopt);
  ASSERT_TRUE(out) << out.error();
  EXPECT_TRUE(out->sources.empty());
  // Both lists say "none" although the default workspace holds a note and a task, which shows that
  // they were not read.
  EXPECT_EQ(prompt(), "Action: ask_about_workspace\nUser request: Help with this workspace request.\nVisible Tasks:\n- "
                      "none\nVisible notes:\n- none\nAnswer naturally for the user. Use the visible workspace context "
                      "when it helps, say when specific workspace data is unavailable, and never claim to create or "
                      "send anything automatically.");
  // This action gets 640 tokens at temperature 0.3; the empty action further down gets 360 at 0.2.
  EXPECT_EQ(json::parse(gen.generate_bodies().back())["options"], json::parse(R"({"num_predict":640,"temperature":0.3})"));

  // A keyword in any case reads the lists; an empty action is its own action.
  out = run("default", "ask_about_workspace", "What is the PLAN?");
  ASSERT_TRUE(out) << out.error();
  // The one note and the one task stored above.
  EXPECT_EQ(out->sources.size(), 2u);
  out = run("default", "", std::nullopt);
  ASSERT_TRUE(out) << out.error();
  EXPECT_TRUE(prompt().starts_with("Action: \nUser request: Help")) << prompt();
  EXPECT_EQ(out->meta.action, "");
  EXPECT_EQ(json::parse(gen.generate_bodies().back())["options"], json::parse(R"({"num_predict":360,"temperature":0.2})"));

  // A workspace the account cannot reach is refused before the model.
  const auto before = generations();
  EXPECT_EQ(run("not-a-workspace", "x", std::nullopt).error(), "workspace_access_denied");
  EXPECT_EQ(generations(), before);
}

TEST_F(LocalAiWorkspaceAssist, RunPromptSourcesAndFollowUpSuggestions) {
  // Notes come pinned first, then the most recently changed.
  note("n-empty", kWsA, " ", "  ", 100);
  note("n-body", kWsA, "", "Second body", 90, true);
  note("n-titled", kWsA, "  Budget  ", std::string(250, 'b'), 80);
  // The update times fall from 10 to 4, so these come after the three notes above, with "Old 0"
  // first.
  for (int i = 0; i < 7; ++i) note("n-old" + std::to_string(i), kWsA, "Old " + std::to_string(i), "x", 10 - i);
  // This is the most recent note of all, so it would head the list if workspaces were mixed.
  note("n-other", "default", "Elsewhere", "x", 500);
  task("t-todo", kWsA, "Call " + std::string(130, 'c'), "  Todo body  ", "todo");
  task("t-epic", kWsA, "Epic", "", "epic");
  for (int i = 0; i < 8; ++i) task("t-more" + std::to_string(i), kWsA, "More " + std::to_string(i), "");
  gen.configure({{"generateBody", R"({"response":"Done."})"}});

  // The blanks before the workspace id must be trimmed too: masking replaces only the id, so they
  // would show up in the suggestions below.
  const auto out = run(std::string("  ") + kWsA, "suggest_tasks_from_notes", "  what next  ");
  ASSERT_TRUE(out) << out.error();
  const auto p = prompt();
  // A task title is cut to 120 characters in the prompt: 5 for "Call ", 112 of the letter c and 3
  // dots.
  EXPECT_TRUE(p.starts_with("Action: suggest_tasks_from_notes\nUser request: what next\nVisible Tasks:\n- Task: Call " +
                            std::string(112, 'c') + "...\n- Task: Epic\n- Task: More 0\n")) << p;
  // A note's body is cut to 180 characters, 177 and the dots, and the blanks around "Budget" are
  // gone. The list ends at "Old 2", so six of the ten notes are shown.
  EXPECT_NE(p.find("\nVisible notes:\n- Note:  | \n- Note:  | Second body\n- Note: Budget | " + std::string(177, 'b') +
                   "...\n- Note: Old 0 | x\n- Note: Old 1 | x\n- Note: Old 2 | x\nAnswer naturally"),
            std::string::npos) << p;
  // The 16 line breaks make 17 lines: five fixed ones, six notes and therefore six of the ten
  // tasks.
  EXPECT_EQ(std::count(p.begin(), p.end(), '\n'), 16);

  const std::string ws = "UUID";  // the workspace id is a UUID too
  // The part that all three suggestions share; it starts with the quote that closes the summary.
  const std::string tail = R"(","actionType":"create_task","allowedActionTypes":["create_task","create_todo"],"payload":)";
  // Sources are the first two notes and the first two tasks, with full titles and null for a blank
  // excerpt. Suggestions skip the blank note and stop at three. A note without a title is called
  // by its place, "note 1". Descriptions are cut to 220 characters, 217 and the dots, and a
  // private note gives a private suggestion.
  EXPECT_EQ(text_of(*out),
            R"({"answer":"Done.","sources":[{"type":"note","title":" ","identifier":"n-empty","excerpt":null},)"
            R"({"type":"note","title":"","identifier":"n-body","excerpt":"Second body"},)"
            R"({"type":"todo","title":"Call )" + std::string(130, 'c') + R"(","identifier":"t-todo","excerpt":"Todo body"},)"
            R"({"type":"epic","title":"Epic","identifier":"t-epic","excerpt":null}],"suggestions":[)"
            R"({"suggestionId":"local-ai-suggestion-n-body-0","sourceToolKey":"workspace-ai-assistant","workspaceId":")" + ws +
            R"(","title":"Review follow-up 1","summary":"Suggested locally from recent workspace notes.)" + tail +
            R"({"description":"Second body","priority":"medium","title":"Follow up on note 1","visibility":"private"}},)"
            R"({"suggestionId":"local-ai-suggestion-n-titled-1","sourceToolKey":"workspace-ai-assistant","workspaceId":")" + ws +
            R"(","title":"Follow up: Budget","summary":"Suggested locally from recent workspace notes.)" + tail +
            R"({"description":")" + std::string(217, 'b') + R"(...","priority":"medium","title":"Follow up on Budget","visibility":"shared"}},)"
            R"({"suggestionId":"local-ai-suggestion-n-old0-2","sourceToolKey":"workspace-ai-assistant","workspaceId":")" + ws +
            R"(","title":"Follow up: Old 0","summary":"Suggested locally from recent workspace notes.)" + tail +
            R"({"description":"x","priority":"medium","title":"Follow up on Old 0","visibility":"shared"}}],)"
            R"("meta":{"provider":"local","model":"Gemma 4 E4B","requestId":"suggest_tasks_from_notes-UUID","action":"suggest_tasks_from_notes"}})");
}

TEST_F(LocalAiWorkspaceAssist, QueryHitsPromptAndTimes) {
  // The negative creation time is on purpose: a time before 1970 is reported as the epoch itself.
  note("n1", kWsA, "Alpha one", "  ", 40, false, false, -5000);
  // The 999 milliseconds are dropped, not rounded up, so the time expected below ends in :20.
  note("n2", kWsA, "Alpha two", std::string(300, 'z'), 30, false, false, 1'700'000'000'999);
  note("n3", kWsA, "Alpha three", "b", 20, false, false, 999);
  // A fourth matching note, one more than the three that are returned; the three tasks likewise
  // exceed their limit of two.
  note("n4", kWsA, "Alpha four", "b", 10);
  // The two times are one second apart, on either side of the end of the year 9999.
  task("t1", kWsA, "Alpha todo", "tb", "todo", 253'402'300'799'000, 253'402'300'800'000);
  task("t2", kWsA, "Alpha epic", "", "epic");
  task("t3", kWsA, "Alpha task", "");
  gen.configure({{"generateBody", R"({"response":"From the notes."})"}});

  auto out = query(kWsA, " alpha");
  ASSERT_TRUE(out) << out.error();
  ASSERT_EQ(out->sources.size(), 5u);
  // Three note hits, then two task hits, named by kind and full title only.
  const auto p = prompt();
  // The two blanks after "Question:" are right: the question keeps its leading space in the
  // prompt.
  EXPECT_TRUE(p.starts_with("Question:  alpha\nVisible local sources:\n- note: Alpha ")) << p;
  EXPECT_TRUE(p.ends_with(
      "\nAnswer using only these workspace-local sources. If the sources are incomplete, say which detail is missing "
      "instead of inventing it."));
  // Which three of the four notes are returned is not fixed, so the expected list is built from
  // the hits themselves. The last line break is cut off below because the next text brings its
  // own.
  std::string lines;
  for (const auto& hit : out->sources) {
    lines += "- " + hit.source_kind + ": " + hit.title + "\n";
    EXPECT_EQ(hit.workspace_id, kWsA);
  }
  EXPECT_NE(p.find(lines.substr(0, lines.size() - 1) + "\nAnswer using"), std::string::npos) << p;
  EXPECT_EQ(json::parse(gen.generate_bodies().back())["options"], json::parse(R"({"num_predict":360,"temperature":0.2})"));
  std::map<std::string, LocalAiSearchHit> by_id;
  for (std::size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(out->sources[i].source_kind, i < 3 ? "note" : "task");
    by_id[out->sources[i].source_id] = out->sources[i];
  }
  // The checks on single hits run only for those that were returned, for the same reason.
  if (by_id.contains("n1")) {
    EXPECT_EQ(text_of(by_id["n1"]), R"({"sourceKind":"note","sourceId":"n1","workspaceId":"UUID","title":"Alpha one","snippet":null,"createdAt":"1970-01-01T00:00:00Z","updatedAt":"1970-01-01T00:00:00Z"})");
  }
  if (by_id.contains("n2")) {
    // Snippets are cut like note bodies in the other prompt: 177 characters and three dots make
    // 180.
    EXPECT_EQ(by_id["n2"].snippet, std::string(177, 'z') + "...");
    EXPECT_EQ(by_id["n2"].created_at, "2023-11-14T22:13:20Z");
  }
  if (by_id.contains("n3")) {
    EXPECT_EQ(by_id["n3"].created_at, "1970-01-01T00:00:00Z");
  }
  // A task at the last four-digit second keeps its time; one past it is now.
  if (by_id.contains("t1")) {
    EXPECT_EQ(by_id["t1"].created_at, "9999-12-31T23:59:59Z");
    // The current time cannot be known in advance, so only the century and the length of 20 are
    // checked, the length of "1970-01-01T00:00:00Z".
    EXPECT_EQ(by_id["t1"].updated_at->substr(0, 2), "20");
    EXPECT_EQ(by_id["t1"].updated_at->size(), 20u);
  }
  EXPECT_EQ(text_of(out->meta), R"({"usedSources":5,"mode":"workspace_qa","result":"ok"})");

  // Without sources the hits are still counted.
  out = query(kWsA, "alpha two", false);
  ASSERT_TRUE(out) << out.error();
  EXPECT_TRUE(out->sources.empty());
  // Only one title holds both words. The hit was used for the answer even though it is not listed.
  EXPECT_EQ(out->meta.used_sources, 1u);
}

TEST_F(LocalAiWorkspaceAssist, QueryWithoutHitsNeverAsksTheModel) {
  note("n1", kWsA, "Alpha", "b", 10);
  (*gen.state.shared->lifecycle.lock())->cloud_selected = true;
  const auto out = query(kWsA, "nothing like it");
  ASSERT_TRUE(out) << out.error();
  // Cloud is selected, yet this succeeds: without hits the question never gets as far as the check
  // that would refuse it.
  EXPECT_EQ(text_of(*out),
            R"({"answer":"I couldn't find relevant local notes or tasks for that question in this workspace yet.",)"
            R"("sources":[],"suggestions":[],"meta":{"usedSources":0,"mode":"workspace_qa","result":"no_relevant_sources"}})");
  EXPECT_EQ(generations(), 0u);
  // With hits, the generation's refusal is the answer.
  EXPECT_EQ(query(kWsA, "alpha").error(), "Local AI is disabled while Cloud AI is selected.");
  // Access is checked before generation, so an unknown workspace gets this error and not the one
  // about Cloud.
  EXPECT_EQ(query("ws-x", "alpha").error(), "workspace_access_denied");
}

TEST_F(LocalAiWorkspaceAssist, AnswerDroppedWhenTheWorkspaceMovesOnWhileTheModelAnswers) {
  note("n1", kWsA, "Alpha plan", "b", 10);
  // Each of the two rounds gets a delay of two seconds, which leaves time to change the catalogue
  // before the answer arrives.
  gen.configure({{"generateBody", R"({"response":"Late."})"}, {"generateDelaysMs", {2000, 2000}}});
  for (const bool is_query : {false, true}) {
    // The round before left the catalogue at 5, so each round starts again from 4.
    catalog(kWsA, "accessible", 4);
    // The lambda refers to locals of this round; get() below waits for it before they go out of
    // scope.
    auto pending = std::async(std::launch::async, [&] {
      if (is_query) {
        auto q = query(kWsA, "alpha");
        return q ? std::string("ok") : q.error();
      }
      auto r = run(kWsA, "generate_weekly_update", std::nullopt);
      return r ? std::string("ok") : r.error();
    });
    // The guard is free while the model answers: the catalogue can move on.
    const auto seen = generations();
    // The catalogue must not change before the request has reached the model, or the first access
    // check would refuse it instead of the last. The wait is bounded at 2000 times 10 ms, or 20
    // seconds.
    for (int i = 0; i < 2000 && generations() == seen; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // The workspace is still accessible; only the number moves from 4 to 5, and that is enough to
    // drop the answer.
    catalog(kWsA, "accessible", 5);
    EXPECT_EQ(pending.get(), "workspace_access_denied") << is_query;
  }
}

}  // namespace
}  // namespace tovemar::local_ai
