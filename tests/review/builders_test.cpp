// The computed parts of the workspace review snapshot on hand-made lists:
// bucket labels and widths, the timeline and its order, active epics,
// breakdown order, milestone readiness and the file-related test.
#include <gtest/gtest.h>

#include "features/review/snapshot_builders.h"
#include "support/sqlite_helpers.h"
#include "util/time.h"

namespace tovemar::review {
namespace {

using tasks::TaskPriority;
using tasks::TaskRecord;
using tasks::WorkItemType;
using tasks::WorkItemVisibility;

// Turns a date into its count of days since 1970-01-01. The parse result is opened unchecked, so
// pass valid dates only.
std::int64_t day(const char* date) { return time::days_from_civil(*time::parse_date(date)); }
// Midday UTC in milliseconds, twelve hours from either midnight: 1970-01-02 is day 1, so it gives
// 86,400,000 + 43,200,000 = 129,600,000.
std::int64_t noon(const char* date) { return day(date) * 86'400'000 + 43'200'000; }

// Sets the id, a title and the type; the other fields keep their defaults, and a test fills in
// just those its rule depends on.
TaskRecord work(const std::string& id, WorkItemType type = WorkItemType::Task) {
  TaskRecord t;
  t.id = id;
  t.title = "T " + id;
  t.item_type = type;
  return t;
}

// Flattens the bars to texts like "e:2025-02-27..2025-03-04", so one comparison covers the order,
// the ids and both dates.
std::vector<std::string> bar_ids(const std::vector<ReviewTimelineItem>& bars) {
  std::vector<std::string> out;
  for (const auto& b : bars) out.push_back(b.task.id + ":" + b.start_date + ".." + b.end_date);
  return out;
}

// The month is named once when both ends share month and year. In the last case the month is March
// twice but the years differ, so it is named twice; the year itself does not appear.
TEST(ReviewBuilders, BucketLabelsUseEnglishMonths) {
  const struct {
    const char* first;
    const char* last;
    const char* label;
  } cases[] = {{"2025-03-05", "2025-03-05", "Mar 5"},
               {"2025-03-03", "2025-03-08", "Mar 3-8"},
               {"2025-03-29", "2025-04-02", "Mar 29-Apr 2"},
               {"2024-12-30", "2025-01-02", "Dec 30-Jan 2"},
               {"2024-03-01", "2025-03-02", "Mar 1-Mar 2"}};
  for (const auto& c : cases) EXPECT_EQ(bucket_label(day(c.first), day(c.last)), c.label) << c.first;
}

// A 7-day window gets one bucket a day. The longer ones here have a width of a sixth of the
// window, rounded up, with the rest in the last bucket: 14 / 6 gives 3, so four buckets of 3 days
// and one of 2.
TEST(ReviewBuilders, CompletionSeriesCutsTheWindowIntoBuckets) {
  const struct {
    std::int64_t days;
    std::vector<std::int64_t> widths;
  } cases[] = {{7, {1, 1, 1, 1, 1, 1, 1}}, {14, {3, 3, 3, 3, 2}}, {11, {2, 2, 2, 2, 2, 1}},
               {30, {5, 5, 5, 5, 5, 5}},   {90, {15, 15, 15, 15, 15, 15}}};
  const std::int64_t today = day("2025-03-31");
  for (const auto& c : cases) {
    // Both ends belong to the window, hence the minus one: 7 days ending on the 31st start on the
    // 25th.
    const ReviewWindow window{today - (c.days - 1), today};
    const auto series = build_completion_series({}, {}, window);
    ASSERT_EQ(series.size(), c.widths.size()) << c.days;
    std::int64_t start = window.first_day;
    for (std::size_t i = 0; i < series.size(); ++i) {
      EXPECT_EQ(series[i].key, time::format_date(time::civil_from_days(start))) << c.days << " #" << i;
      EXPECT_EQ(series[i].label, bucket_label(start, start + c.widths[i] - 1)) << c.days << " #" << i;
      EXPECT_EQ(series[i].created_count + series[i].completed_count, 0);
      // The next bucket must start the day after this one ends, so a gap or an overlap shows up as
      // a wrong key in the next round.
      start += c.widths[i];
    }
  }
  // Thirty days ending on March 31 start on March 2, and the first five-day bucket runs to the
  // 6th.
  const auto thirty = build_completion_series({}, {}, ReviewWindow{today - 29, today});
  EXPECT_EQ(thirty.front().key, "2025-03-02");
  EXPECT_EQ(thirty.front().label, "Mar 2-6");
}

// Timestamps are turned into calendar days in the local zone, so the zone is fixed to make noon
// fall on the intended date.
TEST(ReviewBuilders, CompletionSeriesCountsCreatedAndDoneDays) {
  testing::ScopedTimeZone tz("UTC");
  const ReviewWindow window{day("2025-03-18"), day("2025-03-31")};  // 14 days: widths 3,3,3,3,2
  auto created = work("a");
  created.created_at = noon("2025-03-20");  // bucket 0 (18..20)
  auto finished = work("b", WorkItemType::Todo);
  finished.is_done = true;
  finished.created_at = noon("2025-03-01");  // before the window
  finished.updated_at = noon("2025-03-31");  // no completedAt: the update counts, last bucket
  auto outside = work("c");
  // One day after the window ends, so this creation must not be counted.
  outside.created_at = noon("2025-04-01");
  const auto series = build_completion_series({created, outside}, {finished}, window);
  ASSERT_EQ(series.size(), 5u);
  EXPECT_EQ(series[0].created_count, 1);
  EXPECT_EQ(series[4].completed_count, 1);
  std::int64_t total = 0;
  for (const auto& b : series) total += b.created_count + b.completed_count;
  // One creation and one completion. The creations on March 1 and April 1 would raise this if they
  // were pushed into the nearest bucket.
  EXPECT_EQ(total, 2);
}

// An epic's bar runs from the earliest start to the latest due date of its shared children, here
// c2's February 27 to c1's March 4.
TEST(ReviewBuilders, TimelineFoldsChildTasksIntoTheirEpic) {
  auto epic = work("e", WorkItemType::Epic);
  epic.start_date = "2025-01-01";  // its own dates give way to its children's span
  auto child1 = work("c1");
  // The spaces check that the epic id is trimmed before it is matched.
  child1.epic_id = " e ";
  child1.start_date = "2025-03-01";
  child1.due_date = "2025-03-04";
  auto child2 = work("c2");
  child2.epic_id = "e";
  child2.start_date = "2025-02-27";
  child2.due_date = "2025-03-02";
  auto private_child = work("p");
  private_child.epic_id = "e";
  // A private child must not stretch the epic's bar to the whole year, which would reveal its
  // dates, yet it is still counted as a child.
  private_child.visibility = WorkItemVisibility::Private;
  private_child.start_date = "2025-01-01";
  private_child.due_date = "2025-12-31";
  auto orphan = work("o");  // names no open epic: a bar of its own, still counted
  orphan.epic_id = "gone";
  orphan.start_date = "2025-05-09";
  orphan.due_date = "2025-05-02";  // start after due: a one-day bar
  // Without a due date there is no bar, even though a start is set.
  auto undated = work("u");
  undated.start_date = "2025-01-01";
  // An epic with no children falls back on its own dates, and a due date alone makes a one-day
  // bar. Being private does not remove it.
  auto lone_epic = work("le", WorkItemType::Epic);
  lone_epic.due_date = "2025-06-01";
  lone_epic.visibility = WorkItemVisibility::Private;

  const auto out = build_epics_and_timeline({epic, child1, child2, private_child, orphan, undated, lone_epic});
  EXPECT_EQ(bar_ids(out.timeline_preview),
            (std::vector<std::string>{"e:2025-02-27..2025-03-04", "o:2025-05-02..2025-05-02",
                                      "le:2025-06-01..2025-06-01"}));
  // The 3 are c1, c2 and the private child. Counting goes by the epic id named in the task,
  // whether or not such an epic is in the list.
  EXPECT_EQ(out.child_counts, (std::map<std::string, std::int64_t>{{"e", 3}, {"gone", 1}}));
}

// Bars sort by start, then end, then priority, then focus rank, and the first four are kept.
// "long" has high priority but ends later, so it follows "medium", and "late" is the fifth and
// drops out.
TEST(ReviewBuilders, TimelineOrderAndLimit) {
  std::vector<TaskRecord> open;
  auto dated = [&](const std::string& id, const char* start, const char* due, TaskPriority p,
                   std::optional<std::int64_t> rank = std::nullopt, std::int64_t created = 0) {
    auto t = work(id);
    t.start_date = start;
    t.due_date = due;
    t.priority = p;
    t.focus_rank = rank;
    t.created_at = created;
    open.push_back(t);
  };
  dated("late", "2025-03-05", "2025-03-05", TaskPriority::High);
  dated("long", "2025-03-01", "2025-03-09", TaskPriority::High);
  dated("medium", "2025-03-01", "2025-03-03", TaskPriority::Medium);
  dated("high", "2025-03-01", "2025-03-03", TaskPriority::High, 2);
  // Created later than "high" but with the better rank, so coming first shows that rank is
  // compared before creation time.
  dated("ranked", "2025-03-01", "2025-03-03", TaskPriority::High, 1, 9);
  const auto out = build_epics_and_timeline(open);
  EXPECT_EQ(bar_ids(out.timeline_preview),
            (std::vector<std::string>{"ranked:2025-03-01..2025-03-03", "high:2025-03-01..2025-03-03",
                                      "medium:2025-03-01..2025-03-03", "long:2025-03-01..2025-03-09"}));
  EXPECT_TRUE(out.child_counts.empty());
}

// Creation times run from 10 for e0 down to 5 for e5, so the order of the list is the reverse of
// the order expected.
TEST(ReviewBuilders, ActiveEpicsAreTheUnrankedOldestFirst) {
  std::vector<TaskRecord> open;
  for (int i = 0; i < 6; ++i) {
    auto e = work("e" + std::to_string(i), WorkItemType::Epic);
    e.created_at = 10 - i;
    open.push_back(e);
  }
  auto tie = work("a-tie", WorkItemType::Epic);
  // The same creation time as e5. Its title and its id both sort before e5's, so it comes first.
  tie.created_at = 5;
  tie.title = "A first";
  open.push_back(tie);
  // A focus rank takes e0 out of the active epics, leaving five plus the tie. The count of 6
  // covers them all, while the preview stops at four and so ends with e3.
  open[0].focus_rank = 1;
  const auto out = build_epics_and_timeline(open);
  EXPECT_EQ(out.active_epic_count, 6);
  std::vector<std::string> ids;
  for (const auto& e : out.active_epics_preview) ids.push_back(e.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"a-tie", "e5", "e4", "e3"}));
}

// The larger count comes first and equal counts go by user id. "zed" is added before "amy", so
// input order alone would give the wrong result.
TEST(ReviewBuilders, BreakdownsByCountThenId) {
  std::vector<TaskRecord> open;
  auto assigned = [&](const std::string& user, int n, WorkItemType type = WorkItemType::Task) {
    for (int i = 0; i < n; ++i) {
      auto t = work(user + std::to_string(i), type);
      t.assignee_user_id = user;
      open.push_back(t);
    }
  };
  assigned("zed", 3);
  assigned("amy", 2);
  // Trimmed to the same user, this brings amy to 2 + 1 = 3 and level with zed.
  assigned(" amy ", 1);
  assigned("max", 5);
  // To-dos do not count, or this person would come second with 4. The blank assignee below is left
  // out as well.
  assigned("todo-person", 4, WorkItemType::Todo);
  assigned("   ", 2);
  EXPECT_EQ(assignee_breakdown(open),
            (std::vector<ReviewBreakdownEntry>{{"max", 5}, {"amy", 3}, {"zed", 3}}));
}

// A task belongs to a milestone when it is due on or before its date, and counts as finished only
// if it was done by then too.
TEST(ReviewBuilders, MilestoneReadiness) {
  testing::ScopedTimeZone tz("UTC");
  const std::int64_t today = day("2025-03-10");
  auto due = [](const std::string& id, const char* date) {
    auto t = work(id);
    t.due_date = date;
    return t;
  };
  auto open1 = due("o1", "2025-03-10");
  auto open2 = due("o2", " 2025-03-10 ");
  auto late = due("late", "2025-03-01");
  late.is_done = true;
  late.completed_at = noon("2025-03-11");  // done after the first milestone
  auto early = due("early", "2025-03-01");
  // The status alone marks this task as done, since is_done is not set.
  early.status = tasks::TaskStatus::Done;  // no completedAt: its update counts
  early.updated_at = noon("2025-03-02");
  auto todo = due("todo", "2025-03-01");
  // Due early enough for all three milestones kept, but left out of the totals because it is a
  // to-do.
  todo.item_type = WorkItemType::Todo;

  const std::vector<ReviewWorkspaceMilestoneSeed> seeds = {
      {"m-today", "Today", "2025-03-10", "blue"}, {"m-first", "First", "2025-03-05", "red"},
      {"m-13", "Bad", "2025-13-01", "x"},          {"m-word", "Word", "soon", "x"},
      {"m-before", "Before", "2025-02-01", "x"},   {"m-late", "Late", "2025-03-20", "green"}};
  const auto out = build_milestone_readiness(seeds, {open1, open2}, {late, early, todo}, today);
  // The two seeds without a real date are dropped, and so is the one in February, before any task
  // here is due. The rest come back in date order.
  ASSERT_EQ(out.size(), 3u);
  // Due by the 5th are late and early, and only early was finished by then: 1 of 2. By the 10th
  // both open tasks join and late is still unfinished, so 1 of 4; by the 20th late counts too, so
  // 2 of 4.
  EXPECT_EQ(out[0], (ReviewMilestoneReadiness{"m-first", "First", "2025-03-05", "red", "past", 2, 1, 0.5}));
  EXPECT_EQ(out[1], (ReviewMilestoneReadiness{"m-today", "Today", "2025-03-10", "blue", "today", 4, 1, 0.25}));
  EXPECT_EQ(out[2], (ReviewMilestoneReadiness{"m-late", "Late", "2025-03-20", "green", "upcoming", 4, 2, 0.5}));

  std::vector<ReviewWorkspaceMilestoneSeed> nine;
  // The digit is appended to the text, giving March 11 to 19, so this loop can't go past 9.
  for (int i = 1; i <= 9; ++i) nine.push_back({"m" + std::to_string(i), "", "2025-03-1" + std::to_string(i), ""});
  // Latest first on input. The six latest milestones are kept, and they are still returned in
  // rising date order.
  std::reverse(nine.begin(), nine.end());
  const auto kept = build_milestone_readiness(nine, {open1}, {}, today);
  std::vector<std::string> ids;
  for (const auto& m : kept) ids.push_back(m.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"m4", "m5", "m6", "m7", "m8", "m9"}));
}

// A hint in any one of the four texts is enough, in upper or lower case, and a missing entity type
// does not rule a notification out. The last two rows hold no hint in any of them.
TEST(ReviewBuilders, FileRelatedNotifications) {
  const struct {
    std::optional<std::string> entity_type;
    const char* type;
    const char* title;
    const char* body;
    bool expected;
  } cases[] = {{"FileShare", "comment", "Hello", "", true},
               {std::nullopt, "comment", "New PDF ready", "", true},
               {std::nullopt, "comment", "Hi", "someone uploaded it", true},
               {std::nullopt, "Image", "", "", true},
               {"task", "comment", "Meeting", "Notes", false},
               {std::nullopt, "mention", "Welcome", "you were mentioned", false}};
  for (const auto& c : cases) {
    notifications::NotificationLocalRecord n;
    n.entity_type = c.entity_type;
    n.type = c.type;
    n.title = c.title;
    n.body = c.body;
    EXPECT_EQ(is_file_related(n), c.expected) << c.title << c.body;
  }
  notifications::NotificationLocalRecord keyed;
  keyed.id = "n1";
  EXPECT_EQ(uploaded_file_key(keyed), "n1");
  // The entity id, once trimmed, is the key, so several notifications about one file share it. A
  // missing or blank one falls back to the notification's own id.
  keyed.entity_id = "  f1 ";
  EXPECT_EQ(uploaded_file_key(keyed), "f1");
  keyed.entity_id = " ";
  EXPECT_EQ(uploaded_file_key(keyed), "n1");
}

// A missing length means 30 days, while a given one is moved to the nearest bound of 7 to 90: -5
// becomes 7 and 365 becomes 90.
TEST(ReviewBuilders, WindowLengthIsHeldToItsBounds) {
  const struct {
    std::optional<std::int64_t> given;
    std::int64_t expected;
  } cases[] = {{std::nullopt, 30}, {3, 7}, {365, 90}, {-5, 7}, {45, 45}, {7, 7}, {90, 90}};
  for (const auto& c : cases) EXPECT_EQ(review_window_length(c.given), c.expected);
}

}  // namespace
}  // namespace tovemar::review
