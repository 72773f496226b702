// Task reads and writes on a prepared database file: the row reader, the
// searches and list groups, creation, edits, state changes, recurrence,
// housekeeping, the top three and tasks from note checklists.
#include <functional>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "db/connection.h"
#include "features/tags/tags.h"
#include "features/tasks/checklist.h"
#include "features/tasks/note_extraction.h"
#include "features/tasks/recurrence.h"
#include "features/tasks/task_create.h"
#include "features/tasks/task_edits.h"
#include "features/tasks/task_focus.h"
#include "features/tasks/task_housekeeping.h"
#include "features/tasks/task_queries.h"
#include "features/tasks/session_services.h"
#include "json/json.h"
#include "session/device_identity.h"
#include "session/token_commands.h"
#include "support/sqlite_helpers.h"
#include "util/time.h"

namespace tovemar::tasks {
namespace {

// The entries hand the task operations the session's routines; these tests
// call the operations directly, so they install them once for the run.
class SessionServicesEnvironment : public ::testing::Environment {
 public:
  // GoogleTest runs this once before the first test, so the routines are in place before an
  // operation asks for a device id or the current user.
  void SetUp() override {
    install_task_session_services({session::sync_get_or_create_device_id, session::current_user_id});
  }
};
// Registration happens while the globals are initialised, ahead of the test run. GoogleTest takes
// ownership of the environment, so it must not be deleted here.
[[maybe_unused]] const auto* const kSessionServices =
    ::testing::AddGlobalTestEnvironment(new SessionServicesEnvironment);

using testing::exec_sql;
using testing::query_int;
using testing::query_value;
using V = std::vector<std::string>;

// Tests run on a fresh prepared database through conn_. Rows are written with plain SQL, which
// lets a test store values that the task operations themselves would refuse.
class TasksStore : public testing::PreparedDatabaseTest {
 protected:
  // A row with every required column; `extra` is "col = value, ..." applied after.
  void add(const std::string& id, const std::string& title, const std::string& extra = "",
           std::int64_t created = 1) {
    // The values are spliced into the SQL text, so an id or title must not contain a single quote.
    // All three timestamps start at the same small number, which makes orders by creation time
    // predictable.
    exec_sql(conn_, "INSERT INTO tasks(id, user_id, workspace_id, title, in_inbox, created_at, updated_at, last_touched_at) "
                    "VALUES ('" + id + "', 'local', 'default', '" + title + "', 0, " + std::to_string(created) + ", " +
                        std::to_string(created) + ", " + std::to_string(created) + ")");
    // Running as a second statement lets extra override what the insert has fixed, such as
    // workspace_id or in_inbox.
    if (!extra.empty()) exec_sql(conn_, "UPDATE tasks SET " + extra + " WHERE id = '" + id + "'");
  }
  TaskRecord get(const std::string& id) {
    auto t = task_get_by_id(conn_, id);
    EXPECT_TRUE(t) << t.error();
    // A failed read is reported above, and an empty record lets the test carry on instead of
    // dereferencing an error.
    return t ? *t : TaskRecord{};
  }
  static V ids(const std::vector<TaskRecord>& list) {
    V out;
    for (const auto& t : list) out.push_back(t.id);
    return out;
  }
  V search(bool done, TaskListFilters f = {}, std::string_view user = "local") {
    auto r = tasks_search(conn_, "default", user, done, f);
    EXPECT_TRUE(r) << r.error();
    return r ? ids(*r) : V{};
  }
};

TEST_F(TasksStore, RowReaderDerivesAndFallsBack) {
  // A completion time outweighs the stored status, so the row reads as Done although is_done stays
  // false.
  add("a", "A", "completed_at = 5, status = 'ongoing', is_done = 0");
  // Stored values are compared exactly: is_done = 2 is not true, 'Epic' with a capital falls back
  // to Task, and 'private ' with its trailing space falls back to Shared.
  add("b", "B", "is_done = 2, status = 'waiting', item_type = 'Epic', visibility = 'private '");
  // The first id of the list becomes the assignee. A server_version of 0 is still a value and
  // beats the version column, so the result is 0 and not 7. Text in deleted_at reads as not
  // deleted.
  add("c", "C", "assignee_ids = '[\"u1\",\"u2\"]', server_version = 0, version = 7, deleted_at = 'x'");
  // The assignee column holds a bare JSON string instead of an array, which gives no assignee
  // instead of an error.
  add("d", "D", "assignee_ids = '\"u1\"', server_version = 3, version = 7, item_type = 'epic', status = 'blocked'");
  add("e", "E", "assignee_ids = '[1]', tag_ids = 'nope'");
  const auto a = get("a");
  EXPECT_FALSE(a.is_done);
  EXPECT_EQ(a.status, TaskStatus::Done);
  const auto b = get("b");
  EXPECT_FALSE(b.is_done);
  EXPECT_EQ(b.item_type, WorkItemType::Task);
  EXPECT_EQ(b.visibility, WorkItemVisibility::Shared);
  EXPECT_EQ(b.status, TaskStatus::Waiting);
  const auto c = get("c");
  EXPECT_EQ(c.assignee_user_id, "u1");
  EXPECT_EQ(c.version, 0);
  EXPECT_FALSE(c.deleted_at);
  const auto d = get("d");
  EXPECT_FALSE(d.assignee_user_id);
  EXPECT_EQ(d.version, 3);
  EXPECT_EQ(d.status, TaskStatus::New);  // blocked is not an Epic's status
  const auto e = get("e");
  EXPECT_FALSE(e.assignee_user_id);
  EXPECT_EQ(e.version, 0);
  EXPECT_TRUE(e.tag_ids.empty());

  // Not every bad value is forgiven: text in archived_at fails the whole lookup, while the same in
  // deleted_at above was read as empty.
  add("f", "F", "archived_at = 'yesterday'");
  const auto f = task_get_by_id(conn_, "f");
  ASSERT_FALSE(f);
  EXPECT_TRUE(f.error().starts_with("DB task lookup failed: ")) << f.error();

  const auto text = json::to_text(a);
  ASSERT_TRUE(text);
  const auto parsed = nlohmann::ordered_json::parse(*text);
  // The record is written with a fixed number of fields, so adding or dropping one has to be
  // reflected here. Parsing into ordered_json keeps the written order, which the check on the
  // first key relies on.
  EXPECT_EQ(parsed.size(), 38u);
  EXPECT_EQ(parsed.begin().key(), "id");
  // An unset optional is written as null and not left out.
  EXPECT_TRUE(parsed["stuckDays"].is_null());
}

// A task is stale once it has gone untouched for the threshold number of days. To be stuck as well
// it needs a due date, here one that lies before the given today.
TEST_F(TasksStore, StuckAndStaleDays) {
  const std::int64_t day = 86'400'000;
  const std::int64_t now = 100 * day;
  std::vector<TaskRecord> r(5);
  r[0].due_date = "2024-01-01";
  // Seven full days meet the threshold of 7, while the next record, touched one millisecond later,
  // misses it.
  r[0].last_touched_at = now - 7 * day;  // exactly the threshold
  r[1].due_date = "2024-01-01";
  r[1].last_touched_at = now - 7 * day + 1;
  r[2].last_touched_at = now - 30 * day;  // no due date: stale, never stuck
  r[3].is_done = true;
  r[4].due_date = "2024-01-01";
  // Untouched since time zero, this record has been idle for all of the 100 days that now stands
  // for.
  r[4].last_touched_at = 0;
  annotate_stuck_and_stale_days(r, 7, "2024-01-02", now);
  EXPECT_EQ(r[0].stuck_days, 7);
  EXPECT_EQ(r[0].stale_days, 7);
  EXPECT_FALSE(r[1].stuck_days);
  EXPECT_FALSE(r[1].stale_days);
  EXPECT_FALSE(r[2].stuck_days);
  EXPECT_EQ(r[2].stale_days, 30);
  EXPECT_FALSE(r[3].stale_days);
  EXPECT_EQ(r[4].stuck_days, 100);
  // The same records are annotated again, and values from the earlier call must not linger: r[2]
  // had 30 stale days and loses them.
  annotate_stuck_and_stale_days(r, 1000, "2024-01-02", now);
  EXPECT_FALSE(r[2].stale_days);  // 365 days needed
  annotate_stuck_and_stale_days(r, 0, "2024-01-02", now);
  // Days are whole ones rounded down, so seven days less one millisecond count as 6.
  EXPECT_EQ(r[1].stale_days, 6);  // threshold 1
}

// The rows differ in one respect apiece, so an id that appears or is absent in a result points to
// the rule responsible.
TEST_F(TasksStore, SearchFiltersVisibilityAndKeys) {
  add("t1", "Buy 50% milk", "priority = 'high', tag_ids = '[\"x\"]'");
  add("t2", "Buy milk_now");
  add("t3", "Other", "work_item_key = 'BUY-7'");
  add("t4", "   ");
  add("t5", "Buy archived", "archived_at = 1");
  add("t6", "Buy deleted", "deleted_at = 1");
  add("t7", "Buy private", "author_user_id = 'u2', visibility = 'private'");
  add("t8", "Buy private assigned", "author_user_id = 'u2', visibility = 'private', assignee_ids = '[\"me\"]'");
  add("t9", "Buy todo", "author_user_id = 'u2', item_type = 'todo', mention_user_ids = '[\"me\"]'");
  add("d1", "Buy done", "is_done = 1");
  EXPECT_EQ(search(false), (V{"t1", "t2", "t3"}));
  EXPECT_EQ(search(false, {}, "u2"), (V{"t1", "t2", "t3", "t7", "t8", "t9"}));
  EXPECT_EQ(search(true), (V{"d1"}));
  // Percent and underscore are searched as plain characters. As LIKE wildcards they would match
  // the other titles too.
  EXPECT_EQ(search(false, {.query = "50%"}, "me"), (V{"t1"}));
  EXPECT_EQ(search(false, {.query = "_"}, "me"), (V{"t2"}));
  // A blank query does not filter. The user me sees the private t8 through its assignment and t9
  // through the mention, but not t7, which stays with its author.
  EXPECT_EQ(search(false, {.query = "  "}, "me"), (V{"t1", "t2", "t3", "t8", "t9"}));
  EXPECT_EQ(search(false, {.tag_id = " x "}, "me"), (V{"t1"}));
  EXPECT_EQ(search(false, {.priority = TaskPriority::High}, "me"), (V{"t1"}));
  // Title matches first, then key matches; a task matching both once.
  EXPECT_EQ(search(false, {.query = "buy"}, "me"), (V{"t1", "t2", "t8", "t9", "t3"}));
  // A one-letter query does not match inside a key, so BUY-7 is not found. Once the key is exactly
  // B, t3 appears, after the title matches.
  EXPECT_EQ(search(false, {.query = "b"}, "me"), (V{"t1", "t2", "t8", "t9"}));
  exec_sql(conn_, "UPDATE tasks SET work_item_key = 'B' WHERE id = 't3'");
  EXPECT_EQ(search(false, {.query = "b"}, "me"), (V{"t1", "t2", "t8", "t9", "t3"}));
}

TEST_F(TasksStore, ArchivedListOrderAndKeys) {
  add("a1", "Alpha", "archived_at = 10, updated_at = 1");
  add("a2", "Beta", "archived_at = 20, updated_at = 1");
  add("a3", "Gamma", "archived_at = 20, updated_at = 5, is_done = 1");
  add("a4", "Delta", "archived_at = 5, work_item_key = 'ALP-1'");
  add("a5", "Open Alpha");
  auto all = list_archived_tasks(conn_, "default", "local", {});
  ASSERT_TRUE(all);
  // The latest archive time comes first and the latest update breaks ties: a3 and a2 were both
  // archived at 20, and a3 was updated later. Done tasks are listed together with open ones.
  EXPECT_EQ(ids(*all), (V{"a3", "a2", "a1", "a4"}));
  auto q = list_archived_tasks(conn_, "default", "local", {.query = "alp"});
  ASSERT_TRUE(q);
  // Alpha matches by title and ALP-1 by key, with the title match first. The open task with a
  // matching title stays out.
  EXPECT_EQ(ids(*q), (V{"a1", "a4"}));
}

TEST_F(TasksStore, OpenGroupsAndOrders) {
  // This task has a due date in the past and a focus rank, but its inbox flag decides the group:
  // it is listed in the inbox and not among the overdue ones.
  add("inbox-new", "x", "in_inbox = 1, focus_rank = 2, due_date = '2024-01-01'", 5);
  add("inbox-old", "x", "in_inbox = 1", 3);
  add("today-low", "x", "due_date = '2024-06-10', priority = 'low'", 1);
  add("today-high", "x", "due_date = '2024-06-10', priority = 'high'", 9);
  add("yesterday", "x", "due_date = '2024-06-09'", 9);
  add("tomorrow", "x", "due_date = '2024-06-11', focus_rank = 1", 1);
  add("nodate", "x", "", 1);
  auto open = tasks_search(conn_, "default", "local", false, {});
  ASSERT_TRUE(open);
  // With now at 1 no time has passed since the rows were last touched, which is why the stale
  // group stays empty below.
  annotate_stuck_and_stale_days(*open, 7, "2024-06-10", 1);
  const auto g = group_open_tasks(*open, "2024-06-10", false);
  // The inbox runs from oldest to newest by creation time, 3 before 5.
  EXPECT_EQ(ids(g.inbox), (V{"inbox-old", "inbox-new"}));
  // The earlier due date comes first, and on the same date high priority goes before low, although
  // today-low was created earlier.
  EXPECT_EQ(ids(g.due_overdue), (V{"yesterday", "today-high", "today-low"}));
  EXPECT_EQ(ids(g.future), (V{"tomorrow"}));
  EXPECT_EQ(ids(g.no_date), (V{"nodate"}));
  // Focus repeats tasks from the other groups, ordered by rank: one is also in the future group,
  // the other also in the inbox.
  EXPECT_EQ(ids(g.focus), (V{"tomorrow", "inbox-new"}));
  EXPECT_TRUE(g.stale.empty());
  const auto text = json::to_text(g);
  ASSERT_TRUE(text);
  EXPECT_TRUE(text->starts_with(R"({"inbox":[)"));
}

TEST_F(TasksStore, CreationRules) {
  struct Case {
    std::string input;
    std::string expected;  // an error text, or "ok"
  };
  const Case cases[] = {
      {R"({"title":"   "})", "Task title cannot be empty"},
      {R"({"title":"t","dueDate":"tomorrow"})", "Due date must be in YYYY-MM-DD format"},
      {R"({"title":"t","startDate":"05/06/2024"})", "Due date must be in YYYY-MM-DD format"},
      {R"({"title":"t","itemType":"todo","assigneeUserId":"u","startDate":"2024-01-01"})",
       "ToDo cannot have an assignee."},
      {R"({"title":"t","itemType":"epic","dueDate":"2024-01-01"})", "Epic cannot have a due date."},
      {R"({"title":"t","startDate":"2024-02-01","dueDate":"2024-01-01"})", "ok"},
  };
  for (const auto& c : cases) {
    const auto in = json::from_text<TaskCreateInput>(c.input);
    ASSERT_TRUE(in) << in.error();
    const auto r = task_insert_with_new_id(conn_, "default", *in);
    EXPECT_EQ(r ? "ok" : r.error(), c.expected) << c.input;
  }
  // Just the single accepted case has left a row; the refused ones wrote nothing.
  EXPECT_EQ(query_int(conn_, "SELECT COUNT(*) FROM tasks"), 1);

  // Mentions are trimmed, freed of blanks and deduplicated, so three entries become "m". Tags are
  // trimmed and freed of blanks but not deduplicated, so "a" remains twice. The body keeps its
  // spaces.
  const auto todo = task_insert(conn_, "default", "todo-1",
                                *json::from_text<TaskCreateInput>(
                                    R"({"title":"  Todo  ","itemType":"todo","visibility":"shared",
                                        "mentionUserIds":["m", " m ", ""],"tagIds":["a"," ","a "],
                                        "dueDate":" 2024-03-01 ","bodyMd":" body "})"));
  ASSERT_TRUE(todo) << todo.error();
  EXPECT_EQ(todo->title, "Todo");
  EXPECT_EQ(todo->visibility, WorkItemVisibility::Shared);
  EXPECT_EQ(todo->mention_user_ids, V{"m"});
  EXPECT_EQ(todo->tag_ids, (V{"a", "a"}));
  // A task created with a due date skips the inbox, while the Epic below has none and lands there.
  EXPECT_FALSE(todo->in_inbox);
  EXPECT_EQ(todo->body_md, " body ");
  // A plain insert records "local" as the author; task_create_with_author stores the user it is
  // given.
  EXPECT_EQ(todo->author_user_id, "local");

  const auto epic = task_create_with_author(conn_, "user-9", "default",
                                            *json::from_text<TaskCreateInput>(
                                                R"({"title":"E","itemType":"epic","visibility":"private"})"));
  ASSERT_TRUE(epic) << epic.error();
  // An Epic asked to be private is stored as Shared, by the same shape rules that rules_test.cpp
  // checks directly.
  EXPECT_EQ(epic->visibility, WorkItemVisibility::Shared);
  EXPECT_TRUE(epic->in_inbox);
  EXPECT_EQ(epic->author_user_id, "user-9");
  EXPECT_EQ(epic->created_at, epic->last_touched_at);

  // The read-back sees the active workspace only.
  exec_sql(conn_, "INSERT OR REPLACE INTO settings(key, value) VALUES ('active_workspace_id', 'other')");
  const auto elsewhere = task_insert(conn_, "default", "x-1", quick_create_input("x"));
  EXPECT_EQ(elsewhere ? "ok" : elsewhere.error(), "Task not found");
}

TEST_F(TasksStore, CreationMapsABusyDatabase) {
  // The short time-out makes the insert give up after about 10 ms instead of holding up the test
  // run.
  ASSERT_TRUE(conn_.set_busy_timeout(10));
  db::Connection other = testing::open_test_db(path_);
  // BEGIN IMMEDIATE takes SQLite's write lock at once, without writing anything. The second
  // connection must be open on the same file for the lock to get in the way of conn_.
  exec_sql(other, "BEGIN IMMEDIATE");
  const auto r = task_insert_with_new_id(conn_, "default", quick_create_input("t"));
  // The lock is released before the result is checked, so a failed check does not leave the
  // transaction open.
  exec_sql(other, "ROLLBACK");
  EXPECT_EQ(r ? "ok" : r.error(), "database_busy_retryable");
}

TEST_F(TasksStore, FieldEdits) {
  // The start date of 1 April is what makes the due date of 1 March fail below. The missed flag
  // and the focus rank are there to be cleared by later edits.
  add("t", "Task", "due_date = '2024-05-01', focus_rank = 2, is_missed = 1, start_date = '2024-04-01'");
  add("todo", "Todo", "item_type = 'todo', visibility = 'private'");
  add("epic", "Epic", "item_type = 'epic'");
  add("epic-archived", "Old epic", "item_type = 'epic', archived_at = 1");

  EXPECT_EQ(task_set_title_on(conn_, {"t", "  "}).error(), "Task title cannot be empty");
  EXPECT_EQ(task_set_title_on(conn_, {"t", " New "})->title, "New");
  EXPECT_EQ(task_set_body_on(conn_, {"todo", ""}).error(), "ToDo does not support description.");
  EXPECT_EQ(task_set_body_on(conn_, {"t", ""})->body_md, "");

  EXPECT_EQ(task_set_due_date_on(conn_, {"t", "2024-02-30"}).error(), "Due date must be in YYYY-MM-DD format");
  EXPECT_EQ(task_set_due_date_on(conn_, {"t", "2024-03-01"}).error(), "Due date cannot be before start date.");
  EXPECT_EQ(task_set_due_date_on(conn_, {"epic", "2024-03-01"}).error(), "Epic cannot have a due date.");
  // A blank due date means clearing it, which an Epic may do because it ends up without one.
  EXPECT_EQ(task_set_due_date_on(conn_, {"epic", " "})->visibility, WorkItemVisibility::Shared);
  // A full timestamp is accepted and stored as a plain date. Setting a new due date also clears
  // the missed flag.
  const auto due = task_set_due_date_on(conn_, {"t", "2024-06-01T10:00:00Z"});
  ASSERT_TRUE(due) << due.error();
  EXPECT_EQ(due->due_date, "2024-06-01");
  EXPECT_FALSE(due->is_missed);

  EXPECT_EQ(task_set_planning_on(conn_, {"todo", std::nullopt, "2024-01-01", std::nullopt}).error(),
            "ToDo cannot have a start date.");
  EXPECT_EQ(task_set_planning_on(conn_, {"todo", WorkItemVisibility::Shared, std::nullopt, std::nullopt}).error(),
            "ToDo does not support manual visibility.");
  EXPECT_EQ(task_set_planning_on(conn_, {"t", std::nullopt, "x", std::nullopt}).error(),
            "Due date must be in YYYY-MM-DD format");
  // Planning replaces both dates together, so a date left out is cleared and not kept. To change
  // one date a caller has to send the other along.
  const auto cleared = task_set_planning_on(conn_, {"t", WorkItemVisibility::Private, std::nullopt, std::nullopt});
  ASSERT_TRUE(cleared) << cleared.error();
  EXPECT_FALSE(cleared->start_date);
  EXPECT_FALSE(cleared->due_date);
  EXPECT_EQ(cleared->visibility, WorkItemVisibility::Private);

  EXPECT_EQ(task_set_structure_on(conn_, {"todo", "u", std::nullopt}).error(),
            "Only Task supports assignee and Epic link.");
  EXPECT_EQ(task_set_structure_on(conn_, {"t", std::nullopt, "t"}).error(), "Task cannot link to itself.");
  // The target must be an Epic that is not archived, and a task cannot be its own target.
  EXPECT_EQ(task_set_structure_on(conn_, {"t", std::nullopt, "todo"}).error(), "Task can only link to an Epic.");
  EXPECT_EQ(task_set_structure_on(conn_, {"t", std::nullopt, "epic-archived"}).error(),
            "Task cannot link to an archived Epic.");
  // Both ids are trimmed. The task was made Private just above, and giving it an assignee and an
  // Epic turns it back to Shared.
  const auto linked = task_set_structure_on(conn_, {"t", " u1 ", " epic "});
  ASSERT_TRUE(linked) << linked.error();
  EXPECT_EQ(linked->epic_id, "epic");
  EXPECT_EQ(linked->assignee_user_id, "u1");
  EXPECT_EQ(linked->visibility, WorkItemVisibility::Shared);
  // As with planning, values left out are removed, so this call drops both the Epic link and the
  // assignee.
  const auto unlinked = task_set_structure_on(conn_, {"t", std::nullopt, std::nullopt});
  EXPECT_FALSE(unlinked->epic_id);
  EXPECT_FALSE(unlinked->assignee_user_id);

  // Moving a task to the inbox takes its focus rank away, because a task is either waiting to be
  // sorted or among the top three. The rank of 2 came from the setup row.
  const auto inbox = task_set_inbox_on(conn_, {"t", true});
  EXPECT_TRUE(inbox->in_inbox);
  EXPECT_FALSE(inbox->focus_rank);
  EXPECT_EQ(task_set_priority_on(conn_, "t", TaskPriority::Low)->priority, TaskPriority::Low);
  EXPECT_EQ(task_set_tags_on(conn_, {"t", {"a", " ", " b "}})->tag_ids, (V{"a", "b"}));
  EXPECT_EQ(task_set_tags_on(conn_, {"  ", {}}).error(), "taskId is required");
}

TEST_F(TasksStore, TagsMayOnlyGrowOutsideDefault) {
  add("t", "Task", "workspace_id = 'w1', tag_ids = '[\"a\",\" \",\"b\"]'");
  exec_sql(conn_, "INSERT OR REPLACE INTO settings(key, value) VALUES ('active_workspace_id', 'w1')");
  // The new list lacks "a", so the whole edit is refused. The stored text is then compared
  // literally to show that not even the blank entry was tidied up.
  EXPECT_EQ(task_set_tags_on(conn_, {"t", {"b"}}).error(), "task_tag_removal_restricted");
  EXPECT_EQ(query_value(conn_, "SELECT tag_ids FROM tasks WHERE id = 't'"), R"(["a"," ","b"])");
  // The blank entry may go without counting as a removal. Reordering and adding are allowed as
  // long as a and b are still there.
  EXPECT_EQ(task_set_tags_on(conn_, {"t", {"b", "a", "c"}})->tag_ids, (V{"b", "a", "c"}));
  add("d", "Default", "tag_ids = '[\"a\"]'");
  // A task in the default workspace may lose its tags, here all of them.
  EXPECT_TRUE(tags::task_tags_removal_guard(conn_, "d", {}));
}

TEST_F(TasksStore, StateChanges) {
  // A fixed zone keeps the expected dates, which come from the local date helpers, independent of
  // the machine's settings.
  testing::ScopedTimeZone tz("UTC");
  add("t", "Task", "in_inbox = 1, is_missed = 1, priority = 'high', focus_rank = 1, status = 'ongoing'");
  // Snoozing sets a new due date, so the task also leaves the inbox and is no longer missed.
  const auto snoozed = task_snooze_on(conn_, "t", TaskSnoozeMode::NextWeek);
  ASSERT_TRUE(snoozed) << snoozed.error();
  EXPECT_EQ(snoozed->due_date, local_date_plus_days(7));
  EXPECT_FALSE(snoozed->in_inbox);
  EXPECT_FALSE(snoozed->is_missed);

  EXPECT_EQ(task_apply_triage_on(conn_, {"t", "later", std::nullopt}).error(),
            "Bucket must be one of: today, tomorrow, this_week, someday");
  // The bucket name is trimmed and its case ignored. With no priority given triage sets Medium,
  // replacing the high priority the row started with.
  const auto triaged = task_apply_triage_on(conn_, {"t", " This_Week ", std::nullopt});
  ASSERT_TRUE(triaged) << triaged.error();
  EXPECT_EQ(triaged->priority, TaskPriority::Medium);
  EXPECT_EQ(triaged->due_date, local_end_of_week());
  // The someday bucket removes the due date instead of choosing a far one.
  EXPECT_FALSE(task_apply_triage_on(conn_, {"t", "someday", TaskPriority::Low})->due_date);

  // On hold belongs to Epics, so the status command applies the same rule per item type as the
  // text parser.
  EXPECT_EQ(task_set_status_on(conn_, {"t", TaskStatus::OnHold}, "local").error(),
            "Status 'on_hold' is not allowed for task.");
  const auto done = task_set_status_on(conn_, {"t", TaskStatus::Done}, "local");
  ASSERT_TRUE(done) << done.error();
  EXPECT_TRUE(done->is_done);
  EXPECT_EQ(done->focus_rank, 1);  // the status command leaves the rank

  // Reopening goes to New and does not bring back the earlier ongoing status. The completion time
  // is cleared with it.
  const auto reopened = task_toggle_done_on(conn_, "t", "local");
  ASSERT_TRUE(reopened) << reopened.error();
  EXPECT_EQ(reopened->status, TaskStatus::New);
  EXPECT_FALSE(reopened->completed_at);
  const auto completed = task_toggle_done_on(conn_, "t", "local");
  EXPECT_TRUE(completed->is_done);
  // Completing through the toggle gives up the focus rank, in contrast to the status command
  // above.
  EXPECT_FALSE(completed->focus_rank);

  // The flags are put back so that archiving has something to clear: it takes the task out of both
  // the inbox and the top three. Unarchiving resets the archive time.
  exec_sql(conn_, "UPDATE tasks SET in_inbox = 1, focus_rank = 3 WHERE id = 't'");
  const auto archived = task_archive_on(conn_, {"t", true}, "local");
  ASSERT_TRUE(archived) << archived.error();
  EXPECT_TRUE(archived->archived_at);
  EXPECT_FALSE(archived->in_inbox);
  EXPECT_FALSE(archived->focus_rank);
  EXPECT_FALSE(task_archive_on(conn_, {"t", false}, "local")->archived_at);
  // The task lives in the default workspace, so none of these changes is queued for sync.
  EXPECT_EQ(query_int(conn_, "SELECT COUNT(*) FROM outbox"), 0);

  const auto before = query_value(conn_, "SELECT title || due_date || priority FROM tasks WHERE id = 't'");
  exec_sql(conn_, "UPDATE tasks SET stuck_at = 5, last_touched_at = 1 WHERE id = 't'");
  ASSERT_TRUE(task_touch_on(conn_, "t"));
  EXPECT_EQ(query_value(conn_, "SELECT title || due_date || priority FROM tasks WHERE id = 't'"), before);
  // Touching clears the stuck mark and moves the last touch forward from the value 1 set above.
  EXPECT_EQ(query_int(conn_, "SELECT stuck_at IS NULL AND last_touched_at > 1 FROM tasks WHERE id = 't'"), 1);
}

TEST_F(TasksStore, RecurrenceSpawnsOncePerDate) {
  add("r", "Water plants", "body_md = 'notes', due_date = '2024-03-01', workspace_id = 'w1', tag_ids = '[\"g\"]'");
  add("todo", "Todo", "item_type = 'todo'");
  exec_sql(conn_, "INSERT OR REPLACE INTO settings(key, value) VALUES ('active_workspace_id', 'w1')");
  EXPECT_EQ(task_set_recurrence_on(conn_, "todo", {false, {}, {}, {}}).error(), "Task not found");
  exec_sql(conn_, "UPDATE tasks SET workspace_id = 'w1' WHERE id = 'todo'");
  EXPECT_EQ(task_set_recurrence_on(conn_, "todo", {false, {}, {}, {}}).error(),
            "Repeat settings are only available for Tasks.");
  EXPECT_EQ(task_set_recurrence_on(conn_, "r", {true, {}, {}, {}}).error(),
            "Recurrence rule is required when repeat is enabled");
  EXPECT_EQ(task_set_recurrence_on(conn_, "r", {true, RecurrenceRule::Daily, 0, {}}).error(),
            "Recurrence interval must be at least 1");
  // The weekday list holds nothing but an unknown name, which leaves it empty after normalising,
  // and a weekly rule given such a list is refused.
  EXPECT_EQ(task_set_recurrence_on(conn_, "r", {true, RecurrenceRule::Weekly, 1, V{"x"}}).error(),
            "Select at least one weekday for weekly recurrence");
  // The Weekdays rule has no use for an interval or a day list, so 5 is stored as 1 and MON is
  // dropped. The anchor is taken from the due date.
  const auto set = task_set_recurrence_on(conn_, "r", {true, RecurrenceRule::Weekdays, 5, V{"MON"}});
  ASSERT_TRUE(set) << set.error();
  EXPECT_EQ(set->recur_interval, 1);
  EXPECT_FALSE(set->recur_weekdays);
  EXPECT_EQ(set->recur_anchor_date, "2024-03-01");
  ASSERT_TRUE(task_set_recurrence_on(conn_, "r", {true, RecurrenceRule::Daily, 2, {}}));

  // Completing creates the next occurrence. After reopening, the second completion leads to the
  // same date, and the instance key r|2024-03-03 already exists, so no second task is made.
  ASSERT_TRUE(task_set_status_on(conn_, {"r", TaskStatus::Done}, "me"));
  ASSERT_TRUE(task_set_status_on(conn_, {"r", TaskStatus::New}, "me"));
  ASSERT_TRUE(task_toggle_done_on(conn_, "r", "me"));
  // Two days after 1 March gives 3 March. The tags carry over and the completing user becomes the
  // author, but the notes in the body do not come along, which is the empty field in the middle.
  EXPECT_EQ(testing::query_rows(conn_, "SELECT due_date, recur_instance_key, body_md, author_user_id, tag_ids, "
                                       "in_inbox FROM tasks WHERE id NOT IN ('r', 'todo')"),
            (V{"2024-03-03|r|2024-03-03||me|[\"g\"]|0"}));
  // The first task of a series is its own parent, so queries for its occurrences have to leave out
  // the task itself.
  EXPECT_EQ(query_value(conn_, "SELECT recur_parent_id FROM tasks WHERE id = 'r'"), "r");
  EXPECT_EQ(query_int(conn_, "SELECT COUNT(*) FROM outbox WHERE entity = 'task' AND op = 'create'"), 1);
  const auto payload = query_value(conn_, "SELECT payload_json FROM outbox");
  ASSERT_TRUE(payload);
  // The payload lists its keys in alphabetical order, and the empty body is sent as an empty
  // string.
  EXPECT_TRUE(payload->starts_with(R"({"assigneeUserId":null,"authorUserId":"me","bodyMd":"",)")) << *payload;
}

TEST_F(TasksStore, RecurrenceOffTheCalendarFailsAndKeepsTheCompletion) {
  // The interval is written straight to the row, and 9,000,000,000,000 days lead far past the last
  // date the calendar can hold.
  add("r", "Far", "due_date = '2024-03-01', is_recurring = 1, recur_rule = 'daily', recur_interval = 9000000000000");
  const auto r = task_set_status_on(conn_, {"r", TaskStatus::Done}, "local");
  EXPECT_EQ(r ? "ok" : r.error(), "Recurring task next date is out of range");
  // The completion stays although the call reports an error, so a caller must not take the error
  // to mean that nothing changed. A failed queue insert, by contrast, takes the completion back.
  EXPECT_EQ(query_int(conn_, "SELECT is_done FROM tasks WHERE id = 'r'"), 1);
  EXPECT_EQ(query_int(conn_, "SELECT COUNT(*) FROM tasks"), 1);
  // Rule names are matched with their case, so 'Daily' is refused rather than read as daily.
  add("bad", "Bad rule", "due_date = '2024-03-01', is_recurring = 1, recur_rule = 'Daily'");
  EXPECT_EQ(spawn_next_occurrence(conn_, get("bad"), "local").error(), "Recurring task has an invalid rule");
}

TEST_F(TasksStore, MissedResolutions) {
  testing::ScopedTimeZone tz("UTC");
  const std::string recurring = "is_recurring = 1, recur_rule = 'daily', due_date = '2024-03-01', is_missed = 1";
  add("now", "A", recurring);
  add("skip", "B", recurring + ", status = 'new'");
  add("snooze", "C", recurring);
  add("plain", "D", "is_missed = 1");
  EXPECT_EQ(task_resolve_missed_on(conn_, "plain", MissedResolutionAction::DoNow, "me").error(),
            "Task is not recurring.");
  // Doing a missed task now moves it to today and clears the flag. It creates no occurrence, as
  // the key list at the end shows.
  const auto now = task_resolve_missed_on(conn_, "now", MissedResolutionAction::DoNow, "me");
  ASSERT_TRUE(now) << now.error();
  EXPECT_EQ(now->due_date, time::local_today());
  EXPECT_FALSE(now->is_missed);
  const auto skip = task_resolve_missed_on(conn_, "skip", MissedResolutionAction::SkipOccurrence, "me");
  ASSERT_TRUE(skip) << skip.error();
  EXPECT_TRUE(skip->is_done);
  // Skipping sets the done flag but leaves the status column at new, so the two columns can differ
  // and the status text alone does not tell whether a task is finished.
  EXPECT_EQ(query_value(conn_, "SELECT status FROM tasks WHERE id = 'skip'"), "new");
  // Skipping a second time succeeds and adds nothing, because the occurrence for 2 March already
  // exists.
  ASSERT_TRUE(task_resolve_missed_on(conn_, "skip", MissedResolutionAction::SkipOccurrence, "me"));
  // Snoozing archives the missed task instead of completing it, and the next occurrence takes its
  // place.
  const auto snooze = task_resolve_missed_on(conn_, "snooze", MissedResolutionAction::SnoozeNextOccurrence, "me");
  ASSERT_TRUE(snooze) << snooze.error();
  EXPECT_TRUE(snooze->archived_at);
  EXPECT_EQ(testing::query_rows(conn_, "SELECT recur_instance_key FROM tasks WHERE recur_instance_key IS NOT NULL "
                                       "ORDER BY 1"),
            (V{"skip|2024-03-02", "snooze|2024-03-02"}));
}

TEST_F(TasksStore, DueCountsAndCleanup) {
  // Tokyo is nine hours ahead of UTC, so 16:00 UTC on 1 March is 01:00 on 2 March there. In a UTC
  // zone the timestamp case would count one task fewer.
  testing::ScopedTimeZone tz("Asia/Tokyo");
  add("due", "A", "due_date = '2024-03-01'");
  add("blocked", "B", "due_date = '2024-02-01', status = 'blocked'");
  add("later", "C", "due_date = '2024-03-02'");
  add("done", "D", "due_date = '2024-03-01', is_done = 1");
  // Overdue tasks count as well, but the blocked one is left out by default and the done one is
  // not counted, which leaves 1.
  EXPECT_EQ(*tasks_get_due_counts_on(conn_, "default", "2024-03-01"), 1);
  EXPECT_EQ(*tasks_get_due_counts_on(conn_, "default", "2024-03-01T16:00:00Z"), 2);  // Tokyo's 2 March
  EXPECT_EQ(tasks_get_due_counts_on(conn_, "default", "01/03/2024").error(), "Due date must be in YYYY-MM-DD format");
  // With the setting on, the blocked task from February joins the count. It is an update because
  // the prepared database already has this row.
  exec_sql(conn_, "UPDATE settings SET value = 'true' WHERE key = 'include_blocked_in_reminders'");
  EXPECT_EQ(*tasks_get_due_counts_on(conn_, "default", "2024-03-01"), 2);

  // Twenty days ago lies beyond the ten days set below, so age alone would qualify both done tasks
  // for archiving.
  const std::int64_t old = time::now_millis() - 20LL * 86'400'000;
  add("rec", "R", "is_recurring = 1, recur_rule = 'daily', due_date = '2024-01-01'");
  add("old-done", "O", "is_done = 1, completed_at = " + std::to_string(old));
  add("synced-done", "S", "is_done = 1, workspace_id = 'w9', completed_at = " + std::to_string(old));
  // The sync_state row marks w9 as a synced workspace, and the automatic archiving leaves its
  // tasks alone.
  exec_sql(conn_, "INSERT INTO sync_state(workspace_id) VALUES ('w9')");
  exec_sql(conn_, "UPDATE settings SET value = '10' WHERE key = 'tasks_auto_archive_days'");
  ASSERT_TRUE(tasks_run_cleanup_now_on(conn_));
  EXPECT_EQ(query_value(conn_, "SELECT missed_marked_on FROM tasks WHERE id = 'rec'"), time::local_today());
  EXPECT_EQ(query_int(conn_, "SELECT archived_at IS NOT NULL FROM tasks WHERE id = 'old-done'"), 1);
  EXPECT_EQ(query_int(conn_, "SELECT archived_at IS NULL FROM tasks WHERE id = 'synced-done'"), 1);
  // The cleanup has already marked the task for today, so a second pass finds nothing left to
  // mark.
  EXPECT_EQ(*mark_missed_recurring_tasks(conn_, time::local_today()), 0);
}

TEST_F(TasksStore, ColumnModeTopThree) {
  // Rank 1 is held in another workspace, to show that ranks in this mode are shared across
  // workspaces: giving it to b empties it on a.
  add("a", "A", "focus_rank = 1, workspace_id = 'other'");
  add("b", "B", "in_inbox = 1");
  add("c", "C", "focus_rank = 2, is_done = 1");
  add("d", "D", "focus_rank = 3, deleted_at = 1");
  const auto set = task_set_focus_on(conn_, "b", 1, "me");
  ASSERT_TRUE(set) << set.error();
  EXPECT_EQ(set->focus_rank, 1);
  // Giving a task a rank takes it out of the inbox, the reverse of the inbox edit that drops the
  // rank.
  EXPECT_FALSE(set->in_inbox);
  EXPECT_EQ(query_value(conn_, "SELECT focus_rank FROM tasks WHERE id = 'a'"), std::nullopt);
  // Two are b and d. The done task c does not count, and a has just lost its rank.
  EXPECT_EQ(*personal_top3_count(conn_, "default", "me"), 2);  // the deleted one counts here
  EXPECT_EQ(ids(*focus_tasks_list(conn_, "default", "me")), (V{"b", "d"}));
  EXPECT_FALSE(task_set_focus_on(conn_, "b", std::nullopt, "me")->focus_rank);
  EXPECT_EQ(query_int(conn_, "SELECT COUNT(*) FROM outbox"), 0);
}

TEST_F(TasksStore, PersonalModeTopThree) {
  // Sync being on and a workspace other than default being active together switch to ranks kept
  // per user.
  exec_sql(conn_, "INSERT OR REPLACE INTO settings(key, value) VALUES ('sync_enabled', 'true'), "
                  "('active_workspace_id', 'w1')");
  // Every row has rank 1 in its column, so a check that still read the column would find conflicts
  // from the first call on.
  for (const char* id : {"a", "b", "c", "d"}) add(id, id, "workspace_id = 'w1', focus_rank = 1");
  add("done", "done", "workspace_id = 'w1', is_done = 1");
  ASSERT_TRUE(*personal_focus_enabled(conn_));
  EXPECT_EQ(task_set_focus_on(conn_, "done", 1, "me").error(), "tasks.top3.inactiveItem");
  EXPECT_EQ(task_set_focus_on(conn_, "a", 1, "me")->focus_rank, 1);
  // While a place is free, a taken rank is reported as a conflict. Once three are set, the full
  // error comes first, even for rank 2, which is taken too.
  EXPECT_EQ(task_set_focus_on(conn_, "b", 1, "me").error(), "tasks.top3.rankConflict");
  ASSERT_TRUE(task_set_focus_on(conn_, "b", 2, "me"));
  ASSERT_TRUE(task_set_focus_on(conn_, "c", 3, "me"));
  EXPECT_EQ(task_set_focus_on(conn_, "d", 2, "me").error(), "tasks.top3.full");
  EXPECT_EQ(task_set_focus_on(conn_, "b", 2, "me")->focus_rank, 2);  // an existing rank may be set again
  // Lists show the user's ranks, not the column's.
  auto list = tasks_search(conn_, "w1", "me", false, {});
  ASSERT_TRUE(list);
  std::map<std::string, std::optional<std::int64_t>> ranks;
  for (const auto& t : *list) ranks[t.id] = t.focus_rank;
  EXPECT_EQ(ranks["d"], std::nullopt);
  EXPECT_EQ(ranks["c"], 3);
  EXPECT_EQ(*personal_top3_count(conn_, "w1", "me"), 3);
  // Completing a ranked task frees its place and queues the removal.
  ASSERT_TRUE(task_toggle_done_on(conn_, "c", "me"));
  EXPECT_EQ(*personal_top3_count(conn_, "w1", "me"), 2);
  // Setting b to its existing rank is queued again, which is the fourth row. Rowid settles the
  // order of changes made in the same millisecond.
  EXPECT_EQ(testing::query_rows(conn_, "SELECT op, payload_json FROM outbox ORDER BY created_at, rowid"),
            (V{"set|{\"rank\":1}", "set|{\"rank\":2}", "set|{\"rank\":3}", "set|{\"rank\":2}", "remove|{}"}));
  EXPECT_FALSE(task_set_focus_on(conn_, "d", std::nullopt, "me")->focus_rank);
  EXPECT_EQ(query_int(conn_, "SELECT COUNT(*) FROM outbox"), 5);  // nothing to remove, nothing queued
}

TEST_F(TasksStore, ExtractionCreatesOncePerLine) {
  testing::ScopedTimeZone tz("UTC");
  exec_sql(conn_, "INSERT INTO notes(id, user_id, workspace_id, title, body_md, is_private, created_at, updated_at) "
                  "VALUES ('n1', 'local', 'w1', 'N', '- [ ] Alpha\n* [x] Done\n1. [ ] Beta\n- [ ] Alpha', 1, 1, 1)");
  exec_sql(conn_, "INSERT OR REPLACE INTO settings(key, value) VALUES ('active_workspace_id', 'w1')");
  const auto note = notes::note_get_by_id(conn_, "n1");
  ASSERT_TRUE(note) << note.error();
  const auto first = note_extract_tasks_on(conn_, "w1", *note, ExtractDueMode::Tomorrow, "me");
  ASSERT_TRUE(first) << first.error();
  // Three tasks come from four lines: the checked one is skipped, and both Alphas count because
  // their keys contain different line indexes.
  ASSERT_EQ(first->created.size(), 3u);
  EXPECT_EQ(first->linked.size(), 3u);
  EXPECT_EQ(first->created[0].title, "Alpha");
  EXPECT_EQ(first->created[0].due_date, local_date_plus_days(1));
  EXPECT_FALSE(first->created[0].in_inbox);
  EXPECT_EQ(first->created[0].visibility, WorkItemVisibility::Private);
  EXPECT_EQ(first->created[0].author_user_id, "me");
  EXPECT_EQ(first->linked[0].checkbox_key, compute_checkbox_key("n1", 0, "Alpha"));
  EXPECT_EQ(query_int(conn_, "SELECT COUNT(*) FROM outbox WHERE entity = 'task'"), 3);

  // The stored keys lead back to the existing tasks, so the second run links them again without
  // creating any, even with another due mode.
  const auto again = note_extract_tasks_on(conn_, "w1", *note, ExtractDueMode::None, "me");
  ASSERT_TRUE(again) << again.error();
  EXPECT_TRUE(again->created.empty());
  EXPECT_EQ(again->linked, first->linked);
  EXPECT_EQ(query_int(conn_, "SELECT COUNT(*) FROM tasks"), 3);
}

TEST_F(TasksStore, ActionPointsRewriteTheirTasks) {
  exec_sql(conn_, "INSERT INTO notes(id, user_id, workspace_id, title, body_md, created_at, updated_at) "
                  "VALUES ('n1', 'local', 'default', 'N', '- [ ] Pay rent @due(2025-03-01) !h #home\n- [x] Done', 1, 1)");
  auto note = notes::note_get_by_id(conn_, "n1");
  ASSERT_TRUE(note) << note.error();
  // With checked lines left out, just the rent line becomes a task. Its tokens supply the date,
  // priority and tag, and the title is what remains.
  const auto first = note_action_points_sync_on(conn_, *note, false, "me");
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->created_count, 1);
  ASSERT_EQ(first->created_task_ids.size(), 1u);
  const auto task = get(first->created_task_ids[0]);
  EXPECT_EQ(task.title, "Pay rent");
  EXPECT_EQ(task.due_date, "2025-03-01");
  EXPECT_EQ(task.priority, TaskPriority::High);
  EXPECT_EQ(task.tag_ids, V{"home"});
  EXPECT_FALSE(task.in_inbox);
  EXPECT_EQ(query_int(conn_, "SELECT COUNT(*) FROM outbox"), 0);  // "default" never leaves the device

  // The tokens for date and priority are gone, but the title without tokens and the line index
  // stay the same, so the line still finds its task.
  exec_sql(conn_, "UPDATE notes SET body_md = '- [ ] Pay rent #home' WHERE id = 'n1'");
  note = notes::note_get_by_id(conn_, "n1");
  const auto second = note_action_points_sync_on(conn_, *note, true, "me");
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(second->created_count, 0);
  // The checked line no longer exists, so including checked lines creates nothing and the one
  // remaining line counts as an update.
  EXPECT_EQ(second->updated_count, 1);
  const auto rewritten = get(first->created_task_ids[0]);
  // A sync rewrites the task from the line: without its tokens the due date is cleared, the task
  // goes back to the inbox and the priority returns to Medium. Values set on the task by hand
  // would be replaced in the same way.
  EXPECT_FALSE(rewritten.due_date);
  EXPECT_TRUE(rewritten.in_inbox);
  EXPECT_EQ(rewritten.priority, TaskPriority::Medium);
}

}  // namespace
}  // namespace tovemar::tasks

namespace tovemar::tasks {
namespace {

// A task made on the device and its outbox row commit together: when the
// queueing fails, the task (and a recurring completion, skip or snooze) go
// back with it, and
// once the queue takes rows every made task has its row.
TEST_F(TasksStore, MadeTasksCommitWithTheirOutboxRows) {
  testing::ScopedTimeZone tz("UTC");
  exec_sql(conn_, "INSERT INTO notes(id, user_id, workspace_id, title, body_md, created_at, updated_at) VALUES "
                  "('n1', 'local', 'w1', 'N', '- [ ] Alpha\n- [ ] Beta', 1, 1),"
                  "('n2', 'local', 'w1', 'P', '- [ ] Pay rent !h\n- [ ] File taxes', 1, 1)");
  exec_sql(conn_, "INSERT OR REPLACE INTO settings(key, value) VALUES ('active_workspace_id', 'w1')");
  // The four recurring tasks are kept apart by case: r and s are completed, m1 is skipped and m2
  // is snoozed. The last three also carry the missed flag, which the rollback check below looks
  // for.
  add("r", "Daily", "workspace_id = 'w1', due_date = '2024-03-01', is_recurring = 1, recur_rule = 'daily'");
  for (const char* id : {"s", "m1", "m2"}) {
    add(id, id, "workspace_id = 'w1', due_date = '2024-03-01', is_recurring = 1, recur_rule = 'daily', is_missed = 1");
  }
  // The note is read afresh for each run, and a failed read is reported and replaced by an empty
  // record.
  const auto note = [&](const char* id) {
    auto n = notes::note_get_by_id(conn_, id);
    EXPECT_TRUE(n) << id << ": " << n.error();
    return n ? *n : notes::NoteRecord{};
  };
  struct Case {
    const char* name;
    std::function<Status()> run;
  };
  // The cases run twice, first with a queue that refuses rows and then with a working one. This
  // works because a failed run leaves the database as it was. TRY hands an error back, and the
  // value of a success is dropped.
  const Case cases[] = {
      {"note_extract_tasks",
       [&]() -> Status {
         TRY(note_extract_tasks_on(conn_, "w1", note("n1"), ExtractDueMode::None, "me"));
         return {};
       }},
      {"note_action_points_sync",
       [&]() -> Status {
         TRY(note_action_points_sync_on(conn_, note("n2"), false, "me"));
         return {};
       }},
      {"task_toggle_done",
       [&]() -> Status {
         TRY(task_toggle_done_on(conn_, "r", "me"));
         return {};
       }},
      {"task_set_status",
       [&]() -> Status {
         TRY(task_set_status_on(conn_, {"s", TaskStatus::Done}, "me"));
         return {};
       }},
      {"task_resolve_missed skip",
       [&]() -> Status {
         TRY(task_resolve_missed_on(conn_, "m1", MissedResolutionAction::SkipOccurrence, "me"));
         return {};
       }},
      {"task_resolve_missed snooze",
       [&]() -> Status {
         TRY(task_resolve_missed_on(conn_, "m2", MissedResolutionAction::SnoozeNextOccurrence, "me"));
         return {};
       }},
  };
  // The trigger lets the task insert through and fails the queueing after it, which is the moment
  // where a missing transaction would leave a task without its outbox row.
  exec_sql(conn_, "CREATE TRIGGER refuse_queue BEFORE INSERT ON outbox BEGIN SELECT RAISE(ABORT, 'injected'); END");
  for (const auto& c : cases) {
    const auto r = c.run();
    EXPECT_EQ(r ? "ok" : r.error(), "Task saved locally but could not be queued: injected") << c.name;
  }
  // These are the four rows from the setup. No checklist task or occurrence has stayed behind, and
  // no link to one either.
  EXPECT_EQ(query_int(conn_, "SELECT COUNT(*) FROM tasks"), 4);
  EXPECT_EQ(query_int(conn_, "SELECT COUNT(*) FROM extracted_tasks"), 0);
  // The missed flag has to be back as well, or at least untouched, for s, m1 and m2. The task r
  // did not have it and is matched by its id.
  EXPECT_EQ(query_int(conn_, "SELECT COUNT(*) FROM tasks WHERE is_done = 0 AND archived_at IS NULL AND "
                             "(id = 'r' OR is_missed = 1)"),
            4)
      << "every completion, skip and snooze went back with its occurrence";

  exec_sql(conn_, "DROP TRIGGER refuse_queue");
  for (const auto& c : cases) {
    const auto r = c.run();
    EXPECT_TRUE(r) << c.name << ": " << r.error();
  }
  // Four tasks from the setup, two lines from each of the two notes and one occurrence for each of
  // the four recurring tasks make 12.
  EXPECT_EQ(query_int(conn_, "SELECT COUNT(*) FROM tasks"), 12);
  // This looks for made tasks without a create row. The four setup tasks are excluded because they
  // were inserted with plain SQL and had nothing queued.
  EXPECT_EQ(query_int(conn_, "SELECT COUNT(*) FROM tasks t WHERE t.id NOT IN ('r', 's', 'm1', 'm2') AND NOT EXISTS "
                             "(SELECT 1 FROM outbox o WHERE o.entity_id = t.id AND o.op = 'create')"),
            0);
  for (const char* id : {"r", "s", "m1", "m2"}) {
    // Exactly one shows that the failed first run did not use up the occurrence or leave a second
    // one. The task itself is excluded because the first of a series is its own parent.
    EXPECT_EQ(query_int(conn_, std::string("SELECT COUNT(*) FROM tasks WHERE recur_parent_id = '") + id +
                                   "' AND id <> '" + id + "'"),
              1)
        << id;
  }
}

}  // namespace
}  // namespace tovemar::tasks
