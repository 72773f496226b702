// The workspace review snapshot and the done-item references on a seeded
// database, every member compared with a value worked out by hand from the
// seed below. Dates are relative to today (TZ pinned to UTC), instants at
// noon of their day.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "state/runtime_state.h"
#include "db/database_state.h"
#include "features/review/snapshot_builders.h"
#include "features/review/workspace_snapshot.h"
#include "json/json.h"
#include "support/sqlite_helpers.h"
#include "util/time.h"

namespace tovemar::review {
namespace {

using testing::exec_sql;

// The seed goes into workspace 'default' while 'ws-active' is the active one, so a snapshot that
// followed the active workspace would miss the seeded rows.
class ReviewSnapshot : public testing::PreparedDatabaseTest {
 protected:
  void SetUp() override {
    PreparedDatabaseTest::SetUp();
    today_ = time::days_from_civil(*time::parse_date(time::local_today()));
    exec_sql(conn_, "INSERT OR REPLACE INTO settings(key, value) VALUES ('active_workspace_id', 'ws-active')");
    seed();
  }
  // Gives the bare date for comparisons in C++; q() adds the quotes needed inside SQL.
  std::string d(int n) const { return time::format_date(time::civil_from_days(today_ + n)); }
  std::string q(int n) const { return "'" + d(n) + "'"; }
  // Noon leaves twelve hours on either side, so the instant lies clearly inside its day. Day
  // number 20000 gives 1,728,000,000,000 + 43,200,000 = 1,728,043,200,000.
  std::string noon(int n) const { return std::to_string((today_ + n) * 86'400'000 + 43'200'000); }
  // Creation, update and last touch all start at noon of the same day, and the author is 'local'.
  // extra runs as a second statement and can replace any of these, the workspace included.
  void add(const std::string& id, const std::string& type, const std::string& title, int created,
           const std::string& extra) {
    exec_sql(conn_, "INSERT INTO tasks(id, user_id, workspace_id, item_type, title, author_user_id, in_inbox, "
                    "created_at, updated_at, last_touched_at) VALUES ('" + id + "', 'local', 'default', '" + type +
                        "', '" + title + "', 'local', 0, " + noon(created) + ", " + noon(created) + ", " +
                        noon(created) + ")");
    if (!extra.empty()) exec_sql(conn_, "UPDATE tasks SET " + extra + " WHERE id = '" + id + "'");
  }
  // entity_type and entity_id are pasted as they are, so callers pass NULL or a value with its own
  // quotes; the other texts are quoted here.
  void notification(const std::string& id, std::int64_t created, const std::string& type, const std::string& title,
                    const std::string& body, const std::string& entity_type, const std::string& entity_id,
                    const std::string& workspace = "default") {
    exec_sql(conn_, "INSERT INTO notifications_local(id, workspace_id, type, title, body, entity_type, entity_id, "
                    "created_at) VALUES ('" + id + "', '" + workspace + "', '" + type + "', '" + title + "', '" +
                        body + "', " + entity_type + ", " + entity_id + ", " + std::to_string(created) + ")");
  }
  // The expected numbers below are counted from these rows, so changing one usually shifts several
  // totals, the bucket series and the milestone figures.
  void seed() {
    // Open and visible.
    add("t1", "task", "One", -3,
        "start_date = " + q(-4) + ", due_date = " + q(-2) + ", assignee_ids = '[\"local\"]', priority = 'high'");
    // Created 40 days ago, outside the 30-day window, and blocked, so the due counts take it in
    // only when the setting includes blocked tasks.
    add("t2", "task", "Two", -40, "due_date = " + q(0) + ", assignee_ids = '[\"bob\"]', status = 'blocked'");
    // Private but written by 'local', hence visible, unlike x5 of another author. The blanks
    // around the epic id are ignored: this task and t6 make up the two children of e1.
    add("t3", "task", "Three", -1, "visibility = 'private', due_date = " + q(7) + ", epic_id = ' e1 '");
    // Due on day 8, one past the due-soon range, and its assignee list holds just blanks, which
    // counts as unassigned.
    add("t4", "task", "Four", -5,
        "due_date = " + q(8) + ", assignee_ids = '[\"  \"]', status = 'waiting', focus_rank = 1");
    add("t5", "todo", "Five", 0, "due_date = " + q(-1));
    add("e1", "epic", "Epic one", -10, "start_date = " + q(1) + ", due_date = " + q(3) + ", status = 'on_hold'");
    add("e2", "epic", "Epic two", -20, "focus_rank = 2, due_date = " + q(-3));
    // Written by 'bob' and assigned to 'local', so it counts as assigned to me but not as assigned
    // by me or created by me.
    add("t6", "task", "Six", -50,
        "start_date = " + q(2) + ", assignee_ids = '[\"local\"]', author_user_id = 'bob', status = 'ongoing', "
        "epic_id = 'e1'");
    // Done and visible.
    add("d1", "task", "Done one", -6,
        "is_done = 1, status = 'done', completed_at = " + noon(-2) + ", assignee_ids = '[\"bob\"]', due_date = " +
            q(-3));
    // Has no completion time, so its update time, yesterday, stands in and puts it into the range
    // although it was created 35 days ago.
    add("d2", "task", "Done two", -35,
        "is_done = 1, status = 'done', updated_at = " + noon(-1) + ", assignee_ids = '[\"local\"]', due_date = " +
            q(-1));
    add("d3", "todo", "Done three", -2, "is_done = 1, completed_at = " + noon(0));
    // Completed 40 days ago: it is part of the done count of four but not of the three completed
    // within the range.
    add("e3", "epic", "Done epic", -45, "is_done = 1, completed_at = " + noon(-40));
    // Counted by the due count only, or by nothing.
    add("x1", "task", "Archived", -1, "due_date = " + q(-1) + ", archived_at = 5");
    add("x2", "task", "Deleted", -1, "due_date = " + q(-1) + ", deleted_at = 5");
    // A blank title keeps the task out of the open work but not out of the due count.
    add("x3", "task", "  ", -1, "due_date = " + q(0));
    add("x4", "task", "Elsewhere", -1, "due_date = " + q(-1) + ", workspace_id = 'ws-b'");
    add("x5", "task", "Carols", -1, "visibility = 'private', author_user_id = 'carol', due_date = " + q(0));
    add("x6", "task", "Archived done", -1, "is_done = 1, completed_at = " + noon(-1) + ", archived_at = 5");

    // The file preview recognises uploads in several ways: here by entity type, in other rows by
    // words or a file name in the text.
    notification("n1", 100, "comment", "Shared", "", "'FileShare'", "'f1'");
    // Refers to the same file as n3 once the blanks are trimmed. One entry per file is kept, the
    // newer one, so n3 at 300 stands for both.
    notification("n2", 200, "comment", "Report.pdf added", "", "NULL", "' f2 '");
    notification("n3", 300, "comment", "Hi", "uploaded", "NULL", "'f2'");
    notification("n4", 400, "mention", "Hi", "hello", "NULL", "NULL");
    // A blank entity id does not keep the notification out of the preview.
    notification("n5", 50, "comment", "An image", "", "NULL", "'  '");
    notification("n6", 10, "comment", "attachment", "", "NULL", "'f6'");
    notification("n7", 5, "file", "", "", "NULL", "'f7'");
    // The newest of all, but in another workspace, so it must not lead the preview.
    notification("n8", 1000, "file", "", "", "NULL", "'f8'", "ws-b");

    // ms2 has month 13, which is no valid date. It still adds to the milestone count of 3 but gets
    // no readiness entry.
    for (const auto& [id, date, name, color] :
         std::vector<std::tuple<std::string, std::string, std::string, std::string>>{
             {"ms1", d(-1), "Beta", "red"}, {"ms2", "2025-13-01", "Bad", "grey"}, {"ms3", d(10), "Launch", "green"}}) {
      exec_sql(conn_, "INSERT INTO planning_milestones(id, user_id, workspace_id, name, milestone_date, color_token, "
                      "created_by_user_id, created_at, updated_at) VALUES ('" + id + "', 'local', 'default', '" +
                          name + "', '" + date + "', '" + color + "', 'local', 1, 1)");
    }
  }
  static std::vector<std::string> ids(const std::vector<tasks::TaskRecord>& list) {
    std::vector<std::string> out;
    for (const auto& t : list) out.push_back(t.id);
    return out;
  }

  // Set up before the other members, so that today_, the seeded instants and the snapshot agree on
  // where a day begins.
  testing::ScopedTimeZone tz_{"UTC"};
  std::int64_t today_ = 0;
  state::AppRuntimeState runtime_;
  db::DatabaseState state_{dir_.path(), path_};
};

TEST_F(ReviewSnapshot, EveryMemberFromTheSeed) {
  // A blank id is the default workspace, whatever workspace is active.
  const auto got = review_get_workspace_snapshot(state_, runtime_, std::string("  "), std::nullopt);
  ASSERT_TRUE(got) << got.error();
  const auto& s = *got;
  EXPECT_EQ(s.workspace_id, "default");
  // t1, t5, e2 and the deleted, blank-titled and invisible x2, x3, x5; not
  // the blocked t2, the archived x1 or x4 of another workspace.
  EXPECT_EQ(s.due_overdue_count, 6);
  EXPECT_EQ(s.overdue_count, 2);   // t1, the to-do t5; never the epic e2
  EXPECT_EQ(s.due_soon_count, 1);  // t3 on today + 7; t2 is blocked, t4 is a day late
  EXPECT_EQ(ids(s.active_epics_preview), std::vector<std::string>{"e1"});
  EXPECT_EQ(s.active_epic_count, 1);
  EXPECT_EQ(s.active_epic_child_counts, (std::map<std::string, std::int64_t>{{"e1", 2}}));
  std::vector<std::string> bars;
  // Joins id and dates into one text so that a single comparison covers order, membership and both
  // ends. An item without a start date, such as t2, begins on its due date; the bars are sorted by
  // start.
  for (const auto& b : s.timeline_preview_items) bars.push_back(b.task.id + ":" + b.start_date + ".." + b.end_date);
  EXPECT_EQ(bars, (std::vector<std::string>{"t1:" + d(-4) + ".." + d(-2), "e2:" + d(-3) + ".." + d(-3),
                                            "t2:" + d(0) + ".." + d(0), "e1:" + d(1) + ".." + d(3)}));
  EXPECT_EQ(s.assigned_to_me_count, 2);      // t1, t6
  EXPECT_EQ(s.assigned_by_me_count, 2);      // t1 (to oneself), t2
  EXPECT_EQ(s.assigned_to_others_count, 1);  // t2
  EXPECT_EQ(s.unassigned_task_count, 2);     // t3, t4 (blank)
  // The larger count comes first. In the done breakdown below both have 1, and bob precedes local
  // by name.
  EXPECT_EQ(s.assignee_breakdown, (std::vector<ReviewBreakdownEntry>{{"local", 2}, {"bob", 1}}));
  EXPECT_EQ(s.created_by_breakdown, (std::vector<ReviewBreakdownEntry>{{"local", 4}}));  // t1, t3, t4, d1
  // Goes by assignee, not author: d1 was written by 'local' but is credited to 'bob'.
  EXPECT_EQ(s.done_by_breakdown, (std::vector<ReviewBreakdownEntry>{{"bob", 1}, {"local", 1}}));
  EXPECT_EQ(s.personal_overdue_count, 1);  // t1
  // t3 is due soon but unassigned and t2 is assigned to 'bob', while t6, assigned to 'local', has
  // no due date.
  EXPECT_EQ(s.personal_due_soon_count, 0);
  EXPECT_EQ(s.shared_task_count, 4);  // t1, t2, t4, t6
  std::vector<std::string> files;
  for (const auto& n : s.uploaded_files_preview) files.push_back(n.id);
  // Newest first: 300, 100, 50, 10. n4 at 400 mentions no file and is left out.
  EXPECT_EQ(files, (std::vector<std::string>{"n3", "n1", "n5", "n6"}));
  EXPECT_EQ(s.open_work_count, 8);
  EXPECT_EQ(s.scheduled_count, 5);  // t1, t2, t3, t5, t6; not t4 (ranked) or the epics
  // d1, d2, d3 and e3; the archived x6 is not counted.
  EXPECT_EQ(s.done_count, 4);
  EXPECT_EQ(s.blocked_count, 1);
  EXPECT_EQ(s.waiting_count, 2);             // t4 waiting, e1 on hold
  EXPECT_EQ(s.created_in_range_count, 8);    // t1 t3 t4 t5 e1 e2 d1 d3
  EXPECT_EQ(s.completed_in_range_count, 3);  // d1, d2 by its update, d3
  EXPECT_DOUBLE_EQ(s.completion_rate, 3.0 / 11.0);

  // 30 days: six buckets of five, the first on today − 29.
  const std::vector<std::int64_t> created = {0, 1, 0, 1, 2, 4};
  // The completions on days -2, -1 and 0 all fall into the last bucket, days -4 to 0. Creations
  // spread further: e2 on day -20 closes the second bucket and e1 on day -10 the fourth.
  const std::vector<std::int64_t> completed = {0, 0, 0, 0, 0, 3};
  ASSERT_EQ(s.completion_series.size(), 6u);
  for (int i = 0; i < 6; ++i) {
    // Bucket i covers first to first + 4 inclusive, so the last one runs from today - 4 to today.
    // Its key is the first day.
    const std::int64_t first = today_ - 29 + 5 * i;
    EXPECT_EQ(s.completion_series[i], (ReviewCompletionBucket{time::format_date(time::civil_from_days(first)),
                                                              bucket_label(first, first + 4), created[i],
                                                              completed[i]}))
        << i;
  }

  EXPECT_EQ(s.milestone_count, 3);
  ASSERT_EQ(s.milestone_readiness.size(), 2u);
  // Tasks due by yesterday are t1, d1 and d2, two of them done. The epic e2 and the to-do t5 are
  // also due by then but do not count.
  EXPECT_EQ(s.milestone_readiness[0], (ReviewMilestoneReadiness{"ms1", "Beta", d(-1), "red", "past", 3, 2, 2.0 / 3.0}));
  // By day 10 the tasks t2, t3 and t4 join, making six with two done; t6 has no due date and stays
  // out.
  EXPECT_EQ(s.milestone_readiness[1],
            (ReviewMilestoneReadiness{"ms3", "Launch", d(10), "green", "upcoming", 6, 2, 2.0 / 6.0}));
  EXPECT_FALSE(s.resource_summary);

  const auto text = json::to_text(s);
  ASSERT_TRUE(text);
  // ordered_json keeps the keys as they were written, which the checks of the first and last key
  // depend on.
  const auto parsed = nlohmann::ordered_json::parse(*text);
  ASSERT_EQ(parsed.size(), 31u);
  EXPECT_EQ(parsed.begin().key(), "workspaceId");
  EXPECT_EQ(std::prev(parsed.end()).key(), "resourceSummary");
  // An unset summary is written as null, so the key is present and the total stays at 31.
  EXPECT_TRUE(parsed["resourceSummary"].is_null());
  EXPECT_EQ(parsed["timelinePreviewItems"][0].size(), 3u);
  EXPECT_EQ(parsed["uploadedFilesPreview"][0].size(), 9u);
}

TEST_F(ReviewSnapshot, OptionsSetTheWindowAndStandInForMilestones) {
  ReviewWorkspaceSnapshotOptions options;
  // Values below the minimum are raised, not refused: 3 becomes a window of seven days, from today
  // - 6 to today.
  options.time_range_days = 3;  // 7 days: one bucket a day
  // Given overrides take the place of the stored milestones and are not added to them, hence a
  // count of 1 and not 4.
  options.milestone_overrides = std::vector<ReviewWorkspaceMilestoneSeed>{{"o1", "Override", d(0), "blue"}};
  const auto got = review_get_workspace_snapshot(state_, runtime_, std::nullopt, options);
  ASSERT_TRUE(got) << got.error();
  ASSERT_EQ(got->completion_series.size(), 7u);
  EXPECT_EQ(got->completion_series.front().key, d(-6));
  EXPECT_EQ(got->completion_series.back().label, bucket_label(today_, today_));
  // In 7 days: t1 t3 t4 t5 d1 d3 created, d1 d2 d3 completed.
  EXPECT_EQ(got->created_in_range_count, 6);
  EXPECT_EQ(got->completed_in_range_count, 3);
  EXPECT_EQ(got->milestone_count, 1);
  ASSERT_EQ(got->milestone_readiness.size(), 1u);
  // Due by today: t1, t2, d1, d2; done by today: d1, d2.
  EXPECT_EQ(got->milestone_readiness[0],
            (ReviewMilestoneReadiness{"o1", "Override", d(0), "blue", "today", 4, 2, 0.5}));

  // An empty list is not the same as no list: it means no milestones at all, while an unset option
  // uses the stored ones.
  options.milestone_overrides = std::vector<ReviewWorkspaceMilestoneSeed>{};
  const auto none = review_get_workspace_snapshot(state_, runtime_, std::string("default"), options);
  ASSERT_TRUE(none) << none.error();
  EXPECT_EQ(none->milestone_count, 0);
  EXPECT_TRUE(none->milestone_readiness.empty());
}

TEST_F(ReviewSnapshot, BlockedTasksCountWhenTheSettingSaysSo) {
  exec_sql(conn_, "INSERT OR REPLACE INTO settings(key, value) VALUES ('include_blocked_in_reminders', 'true')");
  // Blocking t1 as well shows that the setting reaches the overdue and personal counts, which
  // would otherwise drop to 1 and 0.
  exec_sql(conn_, "UPDATE tasks SET status = 'blocked' WHERE id = 't1'");
  const auto got = review_get_workspace_snapshot(state_, runtime_, std::nullopt, std::nullopt);
  ASSERT_TRUE(got) << got.error();
  // The six from the plain seed plus t2; t1 stays in although it is now blocked.
  EXPECT_EQ(got->due_overdue_count, 7);  // t2 joins
  EXPECT_EQ(got->overdue_count, 2);
  EXPECT_EQ(got->due_soon_count, 2);  // t2, t3
  EXPECT_EQ(got->personal_overdue_count, 1);
  EXPECT_EQ(got->blocked_count, 2);
}

// The seed puts a task and a notification into 'ws-b', so the refusal is not a matter of an empty
// workspace. Both entries give the same error text.
TEST_F(ReviewSnapshot, InaccessibleWorkspaceIsRefused) {
  const auto refused = review_get_workspace_snapshot(state_, runtime_, std::string("ws-b"), std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "workspace_access_denied");
  const auto refs = review_get_workspace_done_item_refs(state_, runtime_, "ws-b");
  ASSERT_FALSE(refs);
  EXPECT_EQ(refs.error(), "workspace_access_denied");
}

TEST_F(ReviewSnapshot, DoneItemReferencesLeaveOutToDos) {
  const auto refs = review_get_workspace_done_item_refs(state_, runtime_, " ");
  ASSERT_TRUE(refs) << refs.error();
  std::vector<ReviewDoneItemRef> sorted = *refs;
  // The test relies on no particular order of the references, so a copy is sorted by id before
  // comparing.
  std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
  // No date window applies here: e3, completed 40 days ago, is included. The to-do d3 and the
  // archived x6 are not.
  EXPECT_EQ(sorted, (std::vector<ReviewDoneItemRef>{{"d1", "task"}, {"d2", "task"}, {"e3", "epic"}}));
}

}  // namespace
}  // namespace tovemar::review
