// Task commands through tovemar-headless on a signed-in user's database:
// tasks made from a note's checklist lines and action points, and the
// personal top three of a server workspace with its queued changes.
#include <gtest/gtest.h>

#include "db/db_test_support.h"
#include "support/answers.h"
#include "support/headless.h"
#include "support/signed_in_host.h"
#include "support/temp_dir.h"

namespace tovemar::tasks {
namespace {

using nlohmann::json;
using testing::HeadlessProcess;
using V = std::vector<std::string>;

constexpr const char* kWs = testing::kServerWorkspace;

class TasksHeadlessWorkspace : public ::testing::Test, protected testing::SignedInHome {
 protected:
  // The first answer waits for the host's start-up, which a loaded machine
  // can stretch well past the per-call time-out. A user's database starts
  // without sample content.
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(testing::sign_in_abc(host));
  }
  void sql(const std::string& text) { testing::exec_sql(user_db(), text); }
  std::int64_t count(const std::string& text) { return testing::query_int(user_db(), text); }

  json ok(const std::string& cmd, const json& args) { return tovemar::testing::ok(host, cmd, args); }
  std::string error(const std::string& cmd, const json& args) { return tovemar::testing::error(host, cmd, args); }
  static V field_of(const json& list, const char* key) {
    V out;
    for (const auto& item : list) out.push_back(item[key].is_string() ? item[key].get<std::string>() : item[key].dump());
    return out;
  }

  // The account's server workspace made accessible and active, with sync on:
  // the top three is then each user's own.
  void enter_server_workspace() {
    sql(std::string("INSERT INTO workspace_server_catalog(account_user_id, workspace_id, access_state, first_seen_at, "
                    "transition_generation) VALUES ('abc', '") +
        kWs + "', 'accessible', 1, 1);"
              "INSERT OR REPLACE INTO settings(key, value) VALUES ('sync_enabled', 'true');"
              "INSERT OR REPLACE INTO settings(key, value) VALUES ('active_workspace_id', '" +
        kWs + "')");
  }

  HeadlessProcess host{home.path().string(), {{"TZ", "UTC"}}};
};

TEST_F(TasksHeadlessWorkspace, NoteChecklistLinesBecomeTasksOnce) {
  sql("INSERT INTO notes(id, user_id, workspace_id, title, body_md, created_at, updated_at) VALUES "
      "('n1', 'local', 'default', 'Plan', '- [ ] Alpha\n* [x] Shipped\n1. [ ] Beta', 1, 1),"
      "('n2', 'local', 'default', 'Rent', '- [ ] Pay rent @due(2025-03-01) !h #home\n- [x] Filed', 1, 1),"
      "('elsewhere', 'local', 'other-ws', 'Other', '- [ ] Hidden', 1, 1)");

  const auto first = ok("note_extract_tasks", {{"noteId", "n1"}, {"defaultDueMode", "none"}});
  EXPECT_EQ(field_of(first["created"], "title"), (V{"Alpha", "Beta"}));
  EXPECT_EQ(field_of(first["created"], "workspaceId"), (V{"default", "default"}));
  ASSERT_EQ(first["linked"].size(), 2u);
  EXPECT_EQ(field_of(first["linked"], "taskId"), field_of(first["created"], "id"));
  // A second run links the same tasks and creates none; the mode may be left out.
  const auto again = ok("note_extract_tasks", {{"noteId", "n1"}});
  EXPECT_TRUE(again["created"].empty());
  EXPECT_EQ(again["linked"], first["linked"]);

  const auto points = ok("note_action_points_sync", {{"noteId", "n2"}, {"includeChecked", false}});
  EXPECT_EQ(points["createdCount"], 1);
  EXPECT_EQ(points["updatedCount"], 0);
  ASSERT_EQ(points["createdTaskIds"].size(), 1u);
  const auto task = ok("task_get_visible", {{"id", points["createdTaskIds"][0]}});
  EXPECT_EQ(task["title"], "Pay rent");
  EXPECT_EQ(task["dueDate"], "2025-03-01");
  EXPECT_EQ(task["priority"], "high");
  EXPECT_EQ(task["tagIds"], json::array({"home"}));
  // With the checked lines included the filed one becomes a task as well.
  EXPECT_EQ(ok("note_action_points_sync", {{"noteId", "n2"}, {"includeChecked", true}})["createdCount"], 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM outbox"), 0) << "the default workspace never leaves the device";

  // Another workspace's note, a missing one and bad arguments change nothing.
  const auto tasks_before = count("SELECT COUNT(*) FROM tasks");
  for (const char* note : {"elsewhere", "missing"}) {
    EXPECT_EQ(error("note_extract_tasks", {{"noteId", note}}), "workspace_access_denied") << note;
    EXPECT_EQ(error("note_action_points_sync", {{"noteId", note}}), "workspace_access_denied") << note;
  }
  EXPECT_EQ(error("note_extract_tasks", {{"noteId", "n1"}, {"defaultDueMode", "later"}}).find(
                "invalid args `defaultDueMode`"),
            0u);
  EXPECT_EQ(error("note_action_points_sync", json::object()).find("invalid args `noteId`"), 0u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM tasks"), tasks_before);
}

TEST_F(TasksHeadlessWorkspace, PersonalTopThreeInAServerWorkspace) {
  enter_server_workspace();
  V ids;
  for (const char* title : {"One", "Two", "Three", "Four"}) ids.push_back(ok("task_create", {{"title", title}})["id"]);
  const auto rank = [&](int task, std::optional<int> r) {
    return json{{"input", {{"id", ids[task]}, {"focusRank", r ? json(*r) : json()}}}};
  };

  for (int i = 0; i < 3; ++i) EXPECT_EQ(ok("task_set_focus", rank(i, 3 - i))["focusRank"], 3 - i);
  EXPECT_EQ(error("task_set_focus", rank(3, 1)), "tasks.top3.full");
  EXPECT_EQ(ok("task_set_focus", rank(2, std::nullopt))["focusRank"], nullptr);
  EXPECT_EQ(error("task_set_focus", rank(3, 2)), "tasks.top3.rankConflict");
  EXPECT_EQ(ok("task_set_focus", rank(3, 1))["focusRank"], 1);

  // The ranks are the user's own rows: the task column stays empty, lists
  // show the personal ranks in rank order.
  EXPECT_EQ(count("SELECT COUNT(*) FROM tasks WHERE focus_rank IS NOT NULL"), 0);
  const auto open = ok("tasks_list_open", json::object());
  EXPECT_EQ(field_of(open["focus"], "title"), (V{"Four", "Two", "One"}));
  EXPECT_EQ(field_of(open["focus"], "focusRank"), (V{"1", "2", "3"}));

  // Completing a ranked task frees its place and queues the removal; every
  // queued change carries this file's device id.
  EXPECT_EQ(ok("task_toggle_done", {{"id", ids[1]}})["isDone"], true);
  EXPECT_EQ(field_of(ok("tasks_list_open", json::object())["focus"], "title"), (V{"Four", "One"}));
  EXPECT_EQ(testing::query_text(user_db(), "SELECT group_concat(op || ':' || entity_id, ' ') FROM "
                                           "(SELECT op, entity_id FROM outbox WHERE entity = "
                                           "'personal_work_item_focus_rank' ORDER BY created_at, rowid)"),
            "set:" + ids[0] + " set:" + ids[1] + " set:" + ids[2] + " remove:" + ids[2] + " set:" + ids[3] +
                " remove:" + ids[1]);
  EXPECT_EQ(count(std::string("SELECT COUNT(*) FROM outbox WHERE workspace_id <> '") + kWs + "'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM device"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM outbox WHERE device_id <> (SELECT id FROM device)"), 0);
}

TEST_F(TasksHeadlessWorkspace, TaskFromATranscriptActionPointCommitsWithItsLink) {
  sql("INSERT INTO transcription_sessions(id, workspace_id, source_kind, source_filename, status, "
      "action_points_state, action_points_json, created_at, updated_at) VALUES ('s1', 'default', 'uploaded_file', "
      "'a.wav', 'completed', 'ready', '[{\"id\":\"p1\",\"text\":\"Call Bob\"}]', 1, 100)");
  // Only a token stamped with the auth session generation passes (the
  // upload scope capture of the transcription commands stamps it); no sign-in
  // has happened in this process.
  auto token = ok("workspace_access_capture_operation", json::object());
  token["authSessionGeneration"] = 0;
  const json source = {{"sessionId", "s1"}, {"expectedUpdatedAt", 100}, {"actionPoint", {{"id", "p1"}, {"text", "call bob"}}}};
  const auto create = [&](const std::string& title, const json& src) {
    return host.call("tasks_create", {{"input", {{"title", title}}}, {"expectedOperation", token},
                                      {"transcriptTaskSource", src}});
  };

  // A failure after the task is made takes the task back with it.
  sql("CREATE TRIGGER refuse_link BEFORE UPDATE ON transcription_sessions BEGIN SELECT RAISE(ABORT, 'injected'); END");
  EXPECT_EQ(create("Call Bob", source)["error"], "DB transcription session update failed: injected");
  EXPECT_EQ(count("SELECT COUNT(*) FROM tasks"), 0);
  sql("DROP TRIGGER refuse_link");

  const auto made = create("Call Bob", source);
  ASSERT_EQ(made["ok"], true) << made;
  const std::string id = made["result"]["id"];
  EXPECT_EQ(testing::query_text(user_db(), "SELECT created_task_ids_json FROM transcription_sessions"),
            "[\"" + id + "\"]");
  EXPECT_EQ(testing::query_text(user_db(), "SELECT json_extract(action_points_json, '$[0].createdTaskId') FROM "
                                           "transcription_sessions"),
            id);
  // The same point again answers the same task; a point the session does
  // not hold is stale.
  EXPECT_EQ(create("Other title", source)["result"]["id"], id);
  json unknown = source;
  unknown["actionPoint"]["id"] = "p2";
  EXPECT_EQ(create("Call Bob", unknown)["error"], "ai.transcription.suggestionsStale");
  EXPECT_EQ(count("SELECT COUNT(*) FROM tasks"), 1);
  EXPECT_EQ(error("tasks_create", {{"input", {{"title", "x"}}}, {"transcriptTaskSource", source}}),
            "task_scope_changed")
      << "a transcript source needs an operation token";
  token.erase("authSessionGeneration");
  EXPECT_EQ(create("Call Bob", source)["error"], "task_scope_changed") << "an unstamped token never passes";
}

}  // namespace
}  // namespace tovemar::tasks
