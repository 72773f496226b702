// The task commands through tovemar-headless: creating, listing, reading,
// editing and moving tasks through their states, and the argument errors
// the entries answer before any operation runs.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/answers.h"
#include "support/headless.h"
#include "support/temp_dir.h"

namespace tovemar::tasks {
namespace {

using nlohmann::json;
using testing::HeadlessProcess;
using testing::TempDir;

// Drives the task commands through a host process and checks the JSON they answer, both records
// and error texts. Each test gets its own home directory and host, so lists and counts see only
// the tasks that test made. Within a test the steps build on each other: a task is created, its id
// is carried into later commands, and the list commands then show where it ended up. Reordering
// steps therefore changes what later checks see.
class TasksHeadless : public ::testing::Test {
 protected:
  // The qualified name is required: a plain `ok` here would find this member instead of the shared
  // helper. The same goes for `error` below.
  json ok(const std::string& cmd, const json& args) { return tovemar::testing::ok(host, cmd, args); }
  std::string error(const std::string& cmd, const json& args) { return tovemar::testing::error(host, cmd, args); }
  static std::vector<std::string> titles(const json& list) {
    std::vector<std::string> out;
    for (const auto& t : list) out.push_back(t["title"]);
    return out;
  }

  // Declared before `host` because members are built in order and destroyed in reverse: the
  // directory exists before the process starts and outlasts it.
  TempDir home;
  HeadlessProcess host{home.path().string(), {{"TZ", "UTC"}}};
};

TEST_F(TasksHeadless, CreateAnswersTheTaskRecordOrItsErrors) {
  const auto task = ok("task_create", {{"title", "  Zeta report  "}});
  EXPECT_EQ(task["title"], "Zeta report");
  EXPECT_EQ(task["workspaceId"], "default");
  EXPECT_EQ(task["status"], "new");
  EXPECT_EQ(task["inInbox"], true);
  EXPECT_EQ(task["authorUserId"], "local");
  // Pins the number of fields in the record, so adding or dropping one fails here.
  EXPECT_EQ(task.size(), 38u);
  EXPECT_EQ(task["id"].get<std::string>().size(), 36u);

  EXPECT_EQ(error("task_create", {{"title", "   "}}), "Task title cannot be empty");
  // A missing title is a different case from a blank one, and the check asks only that the error
  // mentions the field.
  EXPECT_NE(error("task_create", json::object()).find("title"), std::string::npos);
  EXPECT_EQ(error("tasks_create", {{"input", {{"title", "x"}, {"dueDate", "tomorrow"}}}}),
            "Due date must be in YYYY-MM-DD format");
  // No session was made in this home, so a creation tied to one is refused although its title is
  // valid.
  EXPECT_EQ(error("tasks_create", {{"input", {{"title", "x"}}},
                                   {"transcriptTaskSource",
                                    {{"sessionId", "s"}, {"expectedUpdatedAt", 1},
                                     {"actionPoint", {{"id", "a"}, {"text", "t"}}}}}}),
            "task_scope_changed");
  const auto full = ok("tasks_create", {{"input", {{"title", "Zeta plan"}, {"dueDate", "2024-01-02"},
                                                    {"priority", "high"}, {"tagIds", {"t1"}}}}});
  EXPECT_EQ(full["dueDate"], "2024-01-02");
  // A due date keeps the new task out of the inbox, whereas the undated one above landed in it.
  EXPECT_EQ(full["inInbox"], false);
  EXPECT_EQ(full["authorUserId"], "local");
}

TEST_F(TasksHeadless, ListsFiltersAndStateChanges) {
  const auto a = ok("task_create", {{"title", "Zeta one"}});
  const auto b = ok("tasks_create", {{"input", {{"title", "Zeta two"}, {"dueDate", "2024-01-02"},
                                                 {"priority", "low"}}}});
  const auto open = ok("tasks_list_open", {{"filters", {{"query", "zeta"}}}});
  for (const char* key : {"inbox", "dueOverdue", "future", "noDate", "focus", "stale"}) {
    EXPECT_TRUE(open[key].is_array()) << key;
  }
  EXPECT_EQ(titles(open["inbox"]), std::vector<std::string>{"Zeta one"});
  EXPECT_EQ(titles(open["dueOverdue"]), std::vector<std::string>{"Zeta two"});
  // The filters may also be given as an array, read by position: two nulls leave the first filters
  // unset and the third selects the priority.
  EXPECT_EQ(titles(ok("tasks_list_open", {{"filters", {nullptr, nullptr, "low"}}})["dueOverdue"]),
            std::vector<std::string>{"Zeta two"});

  const std::string id = a["id"];
  EXPECT_EQ(ok("task_snooze", {{"id", id}, {"mode", "tomorrow"}})["inInbox"], false);
  // Mode names are case-sensitive, so "Tomorrow" is refused where "tomorrow" has just worked.
  EXPECT_NE(error("task_snooze", {{"id", id}, {"mode", "Tomorrow"}}).find("unknown variant `Tomorrow`"),
            std::string::npos);
  EXPECT_EQ(ok("task_apply_triage", {{"input", {id, "someday", nullptr}}})["priority"], "medium");
  EXPECT_EQ(ok("task_set_title", {{"input", {{"taskId", id}, {"title", " Zeta first "}}}})["title"], "Zeta first");
  EXPECT_EQ(ok("task_set_priority", {{"id", id}, {"priority", "high"}})["priority"], "high");
  EXPECT_EQ(ok("task_set_focus", {{"input", {{"id", id}, {"focusRank", 2}}}})["focusRank"], 2);
  EXPECT_EQ(error("task_set_focus", {{"input", {{"id", id}, {"focusRank", 4}}}}),
            "Focus rank must be 1, 2, 3, or null.");
  // Both the id and the rank are bad here, and the access error wins, so the task is checked
  // before the rank.
  EXPECT_EQ(error("task_set_focus", {{"input", {{"id", "nope"}, {"focusRank", 4}}}}), "workspace_access_denied");
  EXPECT_TRUE(host.call("task_touch", {{"id", id}})["result"].is_null());

  const auto done = ok("task_toggle_done", {{"id", id}});
  EXPECT_EQ(done["isDone"], true);
  // The rank of 2 set earlier is cleared by completing the task.
  EXPECT_TRUE(done["focusRank"].is_null());
  EXPECT_EQ(titles(ok("tasks_list_done", {{"filters", {{"query", "zeta"}}}})), std::vector<std::string>{"Zeta first"});
  EXPECT_EQ(ok("task_get_visible", {{"id", " " + id + " "}})["id"], id);
  // Reading an unknown id answers null, while the changing commands answer an access error.
  EXPECT_TRUE(ok("task_get_visible", {{"id", "missing"}}).is_null());

  const std::string id2 = b["id"];
  EXPECT_EQ(ok("task_set_status", {{"input", {{"taskId", id2}, {"status", "blocked"}}}})["status"], "blocked");
  // The message shows 'on_hold' for the input "onhold", so the spelling is normalised before the
  // status is judged.
  EXPECT_EQ(error("task_set_status", {{"input", {{"taskId", id2}, {"status", "onhold"}}}}),
            "Status 'on_hold' is not allowed for task.");
  EXPECT_EQ(ok("tasks_get_due_counts", {{"date", "2024-01-02"}})["dueOverdue"], 0);  // blocked is left out
  // The shape is right but there is no month 13, so the date is checked as a calendar date and not
  // only by pattern.
  EXPECT_EQ(error("tasks_get_due_counts", {{"date", "2024-13-01"}}), "Due date must be in YYYY-MM-DD format");
  EXPECT_EQ(ok("task_archive", {{"input", {{"id", id2}, {"archived", true}}}})["inInbox"], false);
  EXPECT_EQ(titles(ok("tasks_list_archived", {{"filters", {{"query", "zeta"}}}})),
            std::vector<std::string>{"Zeta two"});
  EXPECT_EQ(ok("tasks_run_cleanup_now", json::object())["ok"], true);
  EXPECT_EQ(ok("task_delete_permanent", {{"taskId", id2}})["ok"], true);
  // Deleting twice is not a silent success: with the row gone, the second call fails the access
  // check.
  EXPECT_EQ(error("task_delete_permanent", {{"taskId", id2}}), "workspace_access_denied");
}

TEST_F(TasksHeadless, RecurrenceAndMissedOccurrences) {
  const auto t = ok("tasks_create", {{"input", {{"title", "Zeta water"}, {"dueDate", "2024-03-01"}}}});
  const std::string id = t["id"];
  const auto repeating =
      ok("task_set_recurrence", {{"id", id}, {"patch", {{"enabled", true}, {"rule", "daily"}, {"interval", 2}}}});
  EXPECT_EQ(repeating["isRecurring"], true);
  // The anchor is taken from the due date the task had when recurrence was switched on.
  EXPECT_EQ(repeating["recurAnchorDate"], "2024-03-01");
  // Skipping closes this occurrence as done and opens the next one, two days after 2024-03-01 by
  // the interval, hence 2024-03-03 below.
  const auto skipped = ok("task_resolve_missed", {{"taskId", id}, {"action", "skip_occurrence"}});
  EXPECT_EQ(skipped["isDone"], true);
  const auto open = ok("tasks_list_open", {{"filters", {{"query", "zeta water"}}}});
  // Stops the test here if the list is empty, because the next lines index its first element. A
  // count of one also shows that the skipped occurrence is no longer open.
  ASSERT_EQ(open["dueOverdue"].size(), 1u);
  EXPECT_EQ(open["dueOverdue"][0]["dueDate"], "2024-03-03");
  // The key joins the id of the first task, not that of the new occurrence, with the new due date.
  EXPECT_EQ(open["dueOverdue"][0]["recurInstanceKey"], id + "|2024-03-03");
  // Comparing `find` with 0 requires the message to start with this text.
  EXPECT_EQ(error("task_resolve_missed", {{"taskId", id}, {"action", "later"}}).find("invalid args `action`"), 0u);
}

}  // namespace
}  // namespace tovemar::tasks
