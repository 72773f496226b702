// The daily review, the weekly review and the daily start prompt on a
// prepared database: what each list holds and in which order, the stuck and
// stale thresholds, the banner and the marks of the day.
#include <gtest/gtest.h>

#include "state/runtime_state.h"
#include "db/database_state.h"
#include "features/reminders/store/daily_state.h"
#include "features/review/daily_start.h"
#include "features/review/review_context.h"
#include "features/review/weekly_review.h"
#include "support/sqlite_helpers.h"
#include "util/time.h"

namespace tovemar::review {
namespace {

using testing::exec_sql;
using testing::query_int;
using testing::query_value;

// A day is 24 * 60 * 60 * 1000 = 86,400,000 milliseconds. The fixed length suits these tests
// because the fixture pins the zone to UTC, which has no clock changes.
constexpr std::int64_t kDayMs = 86'400'000;

// Keeps the order of the list, so comparing the result checks the sorting as well as the
// membership.
std::vector<std::string> ids(const std::vector<tasks::TaskRecord>& list) {
  std::vector<std::string> out;
  for (const auto& t : list) out.push_back(t.id);
  return out;
}

// The tests write rows with SQL through the base's conn_ and read them back through the functions
// under test, which get state_ on the base's path_. Expected dates are offsets from today_, so
// nothing here depends on the calendar day of the run.
class ReviewContextTest : public testing::PreparedDatabaseTest {
 protected:
  void SetUp() override {
    PreparedDatabaseTest::SetUp();
    // The helpers below insert into workspace 'default', so that one has to be active for the
    // review context to list their rows. REPLACE works whether or not the setting already has a
    // row.
    exec_sql(conn_, "INSERT OR REPLACE INTO settings(key, value) VALUES ('active_workspace_id', 'default')");
    // Holding today as a day number lets offsets cross month and year ends by plain addition.
    today_ = time::days_from_civil(*time::parse_date(time::local_today()));
  }
  // The quotes are part of the result, so it can be pasted straight into a SET list. With today at
  // 2024-03-01, d(-1) gives '2024-02-29' in quotes, while today() gives the bare date.
  std::string d(int n) const { return "'" + time::format_date(time::civil_from_days(today_ + n)) + "'"; }
  // The new task has just been touched, so it is neither stuck nor stale unless extra sets an
  // older last_touched_at.
  void add(const std::string& id, const std::string& extra, std::int64_t created = 1) {
    exec_sql(conn_, "INSERT INTO tasks(id, user_id, workspace_id, title, in_inbox, created_at, updated_at, "
                    "last_touched_at) VALUES ('" + id + "', 'local', 'default', 'T " + id + "', 0, " +
                        std::to_string(created) + ", 1, " + std::to_string(time::now_millis()) + ")");
    // A second statement lets extra override any column of the insert. An empty extra is skipped
    // because SET with no assignment is not valid SQL.
    if (!extra.empty()) exec_sql(conn_, "UPDATE tasks SET " + extra + " WHERE id = '" + id + "'");
  }
  void note(const std::string& id, const std::string& extra) {
    exec_sql(conn_, "INSERT INTO notes(id, user_id, workspace_id, title, created_at, updated_at) VALUES ('" + id +
                        "', 'local', 'default', 'N " + id + "', 1, 1)");
    if (!extra.empty()) exec_sql(conn_, "UPDATE notes SET " + extra + " WHERE id = '" + id + "'");
  }
  std::string today() const { return time::format_date(time::civil_from_days(today_)); }

  // Members are built in declaration order, so the zone is set before state_ exists and before
  // SetUp asks for today's date.
  testing::ScopedTimeZone tz_{"UTC"};
  std::int64_t today_ = 0;
  state::AppRuntimeState runtime_;
  db::DatabaseState state_{dir_.path(), path_};
};

// Works on records in memory with a fixed date and clock. Day 400 serves as now, so a task last
// touched at 0 has waited exactly 400 days.
TEST_F(ReviewContextTest, StuckDaysAtTheThreshold) {
  const std::int64_t now = 400 * kDayMs;
  std::vector<tasks::TaskRecord> r(5);
  for (auto& t : r) t.due_date = "2024-01-01";
  r[0].last_touched_at = now - 7 * kDayMs;
  // One millisecond short of seven days makes six whole days, which is below the threshold of 7,
  // so the field stays unset instead of holding 6.
  r[1].last_touched_at = now - 7 * kDayMs + 1;
  r[2].last_touched_at = -5;  // counts as 0
  r[3].due_date = "2024-01-02";  // after today
  r[4].is_done = true;
  apply_stuck_days(r, 7, "2024-01-01", now);
  EXPECT_EQ(r[0].stuck_days, 7);
  EXPECT_FALSE(r[1].stuck_days);
  EXPECT_EQ(r[2].stuck_days, 400);
  EXPECT_FALSE(r[3].stuck_days);
  EXPECT_FALSE(r[4].stuck_days);

  // The same records go through the stale check. Without a due date r[3] could not be stuck, yet
  // nine untouched days make it stale; r[1] again misses by a millisecond and r[4] is left out as
  // done.
  r[3].due_date.reset();
  r[3].last_touched_at = now - 9 * kDayMs;
  apply_stale_days(r, 7, now);
  EXPECT_EQ(r[0].stale_days, 7);
  EXPECT_FALSE(r[1].stale_days);
  EXPECT_EQ(r[3].stale_days, 9);  // stale needs no due date
  EXPECT_FALSE(r[4].stale_days);
}

// Selection and sorting are separate steps, and the input order differs from the expected one, so
// a missing sort would show.
TEST_F(ReviewContextTest, DueListAndCountDifferAndSortOpenOrder) {
  std::vector<tasks::TaskRecord> r(5);
  r[0].id = "inbox";
  // An inbox task stays out of the list even when due, with or without blocked tasks; the context
  // test below shows the count including such a task.
  r[0].in_inbox = true;
  r[0].due_date = "2024-01-01";
  r[1].id = "text-late";
  // At the sixth character '1' is greater than '0', so the unpadded date ranks after the limit
  // although 5 January is earlier.
  r[1].due_date = "2024-1-5";  // compares as text: after 2024-01-31
  r[2].id = "low";
  r[2].due_date = "2024-01-01";
  r[2].priority = tasks::TaskPriority::Low;
  r[3].id = "high";
  r[3].due_date = "2024-01-01";
  r[3].priority = tasks::TaskPriority::High;
  r[4].id = "blocked";
  r[4].due_date = "2024-01-01";
  // The last argument of the selection decides whether this task is let in. Having no priority
  // set, it then sorts between high and low.
  r[4].status = tasks::TaskStatus::Blocked;
  auto due = select_due_overdue_tasks(r, "2024-01-31", false);
  sort_open_tasks(due);
  EXPECT_EQ(ids(due), (std::vector<std::string>{"high", "low"}));
  due = select_due_overdue_tasks(r, "2024-01-31", true);
  sort_open_tasks(due);
  EXPECT_EQ(ids(due), (std::vector<std::string>{"high", "blocked", "low"}));
}

TEST_F(ReviewContextTest, ContextOfTheActiveWorkspace) {
  // Both tasks were due yesterday with the same priority, so the creation time breaks the tie: 1
  // comes before 2.
  add("due-old", "due_date = " + d(-1) + ", created_at = 1", 1);
  add("due-new", "due_date = " + d(-1), 2);
  add("today-high", "due_date = " + d(0) + ", priority = 'high'");
  add("inbox-due", "due_date = " + d(0) + ", in_inbox = 1");
  add("inbox", "in_inbox = 1");
  add("tomorrow", "due_date = " + d(1));
  add("ranked2", "focus_rank = 2");
  add("ranked1", "focus_rank = 1");
  // Eight days exceed the default threshold of seven. The context reads its clock later than this
  // line, so the whole-day result is 8 unless the test runs for another day.
  add("stuck", "due_date = " + d(-3) + ", last_touched_at = " + std::to_string(time::now_millis() - 8 * kDayMs));
  // The update times are 10 to 13 and the list holds the three latest, so p0 drops off.
  for (int i = 0; i < 4; ++i) note("p" + std::to_string(i), "is_pinned = 1, updated_at = " + std::to_string(10 + i));
  // With the latest update time of all, this note would lead the list if archived notes were not
  // left out.
  note("archived-pin", "is_pinned = 1, updated_at = 99, archived_at = 5");
  note("daily", "note_kind = 'daily', note_date = " + d(0));

  const auto ctx = review_get_context(state_, runtime_, std::nullopt);
  ASSERT_TRUE(ctx) << ctx.error();
  EXPECT_EQ(ctx->today, today());
  EXPECT_EQ(ctx->due_overdue_count, 5);  // the inbox task due today too
  EXPECT_EQ(ids(ctx->due_overdue_tasks),
            (std::vector<std::string>{"stuck", "due-old", "due-new", "today-high"}));
  EXPECT_EQ(ctx->due_overdue_tasks[0].stuck_days, 8);
  // Overdue alone does not make a task stuck: add() touched this one a moment ago.
  EXPECT_FALSE(ctx->due_overdue_tasks[1].stuck_days);
  EXPECT_EQ(ids(ctx->focus_tasks), (std::vector<std::string>{"ranked1", "ranked2"}));
  EXPECT_EQ(ctx->inbox_count, 2);
  std::vector<std::string> pinned;
  for (const auto& n : ctx->pinned_notes) pinned.push_back(n.id);
  EXPECT_EQ(pinned, (std::vector<std::string>{"p3", "p2", "p1"}));
  ASSERT_TRUE(ctx->daily_note);
  EXPECT_EQ(ctx->daily_note->id, "daily");
  EXPECT_TRUE(ctx->show_banner);
  // Merely reading the context creates today's row. Since the row is known to exist, the empty
  // value on the next line means that the opening time is NULL.
  EXPECT_EQ(query_int(conn_, "SELECT COUNT(*) FROM daily_state WHERE day = '" + today() + "'"), 1);
  EXPECT_FALSE(query_value(conn_, "SELECT last_review_opened_at FROM daily_state WHERE day = '" + today() + "'"));

  const std::int64_t before = time::now_millis();
  // Asking to mark the opening already affects this same answer: the banner is off although the
  // five tasks are still due.
  const auto marked = review_get_context(state_, runtime_, ReviewContextOptions{true});
  ASSERT_TRUE(marked) << marked.error();
  EXPECT_FALSE(marked->show_banner);
  EXPECT_GE(query_int(conn_, "SELECT last_review_opened_at FROM daily_state WHERE day = '" + today() + "'"), before);
}

// Takes the two conditions apart: first nothing is due by today, then something is due but the
// review has already been opened.
TEST_F(ReviewContextTest, BannerNeedsSomethingDueAndNoOpeningToday) {
  add("later", "due_date = " + d(2));
  auto ctx = review_get_context(state_, runtime_, ReviewContextOptions{false});
  ASSERT_TRUE(ctx) << ctx.error();
  EXPECT_FALSE(ctx->show_banner);
  EXPECT_FALSE(ctx->daily_note);
  add("now", "due_date = " + d(0));
  ASSERT_TRUE(review_mark_opened(runtime_, state_));
  ctx = review_get_context(state_, runtime_, std::nullopt);
  ASSERT_TRUE(ctx) << ctx.error();
  EXPECT_FALSE(ctx->show_banner);
}

TEST_F(ReviewContextTest, WeeklyReviewLists) {
  const std::int64_t now = time::now_millis();
  add("stale-nodate", "last_touched_at = " + std::to_string(now - 10 * kDayMs));
  add("stale-older", "due_date = " + d(-5) + ", last_touched_at = " + std::to_string(now - 20 * kDayMs));
  add("fresh-nodate", "");
  add("due-today", "due_date = " + d(0));
  // Seven days ahead is still inside the range and eight is outside. The high priority does not
  // lift this task above due-today, because the date is compared first.
  add("due-in7", "due_date = " + d(7) + ", priority = 'high'");
  add("due-in8", "due_date = " + d(8));
  // Touched at 0, this would be the stalest task of all, so its absence shows that done tasks are
  // skipped.
  add("done-stale", "is_done = 1, last_touched_at = 0");
  // Six and eight days fall on either side of the one-week limit for notes, and the list runs from
  // newest to oldest.
  note("recent", "created_at = " + std::to_string(now - 6 * kDayMs));
  note("newest", "created_at = " + std::to_string(now - 1000));
  note("old", "created_at = " + std::to_string(now - 8 * kDayMs));
  note("archived", "created_at = " + std::to_string(now) + ", archived_at = 5");

  const auto w = weekly_review_get_context(state_);
  ASSERT_TRUE(w) << w.error();
  EXPECT_EQ(ids(w->stale_tasks), (std::vector<std::string>{"stale-older", "stale-nodate"}));
  EXPECT_EQ(w->stale_tasks[0].stale_days, 20);
  EXPECT_EQ(ids(w->no_date_tasks), (std::vector<std::string>{"stale-nodate", "fresh-nodate"}));
  EXPECT_EQ(ids(w->due_next7_tasks), (std::vector<std::string>{"due-today", "due-in7"}));
  std::vector<std::string> notes;
  for (const auto& n : w->notes_this_week) notes.push_back(n.id);
  EXPECT_EQ(notes, (std::vector<std::string>{"newest", "recent"}));
  EXPECT_FALSE(w->last_weekly_review_at);

  const std::int64_t before = time::now_millis();
  ASSERT_TRUE(weekly_review_mark_done(state_));
  const auto after = weekly_review_get_context(state_);
  ASSERT_TRUE(after) << after.error();
  ASSERT_TRUE(after->last_weekly_review_at);
  EXPECT_GE(*after->last_weekly_review_at, before);
}

// The whole text has to be one integer, with an optional sign. A space or a fraction gives no
// value, and so does a number beyond the 64-bit maximum of about 9.2e18, which is not clamped.
TEST_F(ReviewContextTest, LastWeeklyReviewText) {
  const struct {
    const char* text;
    std::optional<std::int64_t> expected;
  } cases[] = {{"+17", 17}, {"-4", -4}, {" 17", std::nullopt}, {"17.0", std::nullopt},
               {"", std::nullopt}, {"99999999999999999999", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(parse_last_weekly_review_at(c.text), c.expected) << c.text;
}

TEST_F(ReviewContextTest, DailyStartPrompt) {
  auto status = app_daily_start_status(state_);
  ASSERT_TRUE(status) << status.error();
  // Nothing due, no inbox, an empty Top 3: the prompt is due.
  EXPECT_EQ(*status, (DailyStartStatus{today(), 0, 0, 0, true, false, true}));

  // One ranked task means the Top 3 is no longer empty, and with nothing due and an empty inbox
  // there is no reason left to prompt.
  add("ranked", "focus_rank = 1");
  status = app_daily_start_status(state_);
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(status->top3_count, 1);
  EXPECT_FALSE(status->should_show);

  // This single task raises both counts, and the prompt returns although the Top 3 still has an
  // entry.
  add("due", "due_date = " + d(0) + ", in_inbox = 1");
  status = app_daily_start_status(state_);
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(status->due_overdue, 1);
  EXPECT_EQ(status->inbox_count, 1);
  EXPECT_TRUE(status->should_show);

  // A plain UPDATE is enough because the prepared database already has this setting. Switching the
  // prompt off hides it but leaves the counts in the answer.
  exec_sql(conn_, "UPDATE settings SET value = 'false' WHERE key = 'daily_start_prompt_enabled'");
  status = app_daily_start_status(state_);
  ASSERT_TRUE(status) << status.error();
  EXPECT_FALSE(status->prompt_enabled);
  EXPECT_FALSE(status->should_show);
  EXPECT_EQ(status->due_overdue, 1);

  // Switched on again so that the mark for today is what holds the prompt back in the last check.
  exec_sql(conn_, "UPDATE settings SET value = 'true' WHERE key = 'daily_start_prompt_enabled'");
  ASSERT_TRUE(app_daily_start_mark_shown(state_));
  // Marking twice on one day has to succeed, and the stored flag stays 1 instead of counting up.
  ASSERT_TRUE(app_daily_start_mark_shown(state_));
  status = app_daily_start_status(state_);
  ASSERT_TRUE(status) << status.error();
  EXPECT_TRUE(status->shown_today);
  EXPECT_FALSE(status->should_show);
  EXPECT_EQ(query_int(conn_, "SELECT daily_start_shown FROM daily_state WHERE day = '" + today() + "'"), 1);
}

}  // namespace
}  // namespace tovemar::review
