// The daily review context and the open-task rules it shares.
#include "features/review/review_context.h"

#include <algorithm>

#include <fmt/format.h>

#include "db/statements.h"
#include "features/notes/store/daily_notes.h"
#include "features/reminders/store/daily_state.h"
#include "features/reminders/store/reminder_settings.h"
#include "features/notes/store/note_sql.h"
#include "features/tasks/task_focus.h"
#include "features/tasks/task_housekeeping.h"
#include "features/tasks/task_queries.h"
#include "session/token_commands.h"
#include "util/time.h"
#include "workspace_access/workspace_guard.h"

namespace tovemar::review {

// Builds the daily review from one guarded connection: settings first, then counts, open tasks,
// Top 3, notes and the state of the day. The open tasks are loaded once, given their stuck days
// and then filtered, so the due list carries those values along. The helpers outside the anonymous
// namespace work on lists or a connection handed to them and take the date and time as arguments,
// which keeps one call consistent with itself.
TOVEMAR_RECORD_DEFINE(ReviewContextOptions)
TOVEMAR_RECORD_DEFINE(ReviewContext)

namespace {

constexpr std::int64_t kDayMs = 86'400'000;
// Bound as user_id in the inbox and pinned note queries, in place of the id of the session user.
constexpr std::string_view kOwner = "local";
constexpr std::int64_t kPinnedNotesLimit = 3;

// Writes the full days since the last touch, or null below the threshold. With a threshold of 3,
// an elapsed 5.5 days gives 5 and 2.9 days gives null; a threshold of 0 acts as 1. A touch time
// later than now makes elapsed negative, which also gives null.
void whole_days_if_at_least(std::int64_t last_touched_at, std::int64_t threshold_days, std::int64_t now_ms,
                                    std::optional<std::int64_t>& out) {
  // The upper bound also keeps t * kDayMs small: 365 days are 31,536,000,000 ms, which needs 64
  // bits.
  const std::int64_t t = std::clamp<std::int64_t>(threshold_days, 1, 365);
  const std::int64_t touched = std::max<std::int64_t>(last_touched_at, 0);
  // now_ms and touched are both at least 0, so the difference cannot overflow.
  const std::int64_t elapsed = now_ms - touched;
  out = elapsed < t * kDayMs ? std::nullopt : std::optional<std::int64_t>(std::max(elapsed / kDayMs, t));
}

}  // namespace

Result<std::int64_t> count_inbox_tasks(db::Connection& conn, std::string_view workspace_id) {
  constexpr std::string_view kContext = "DB inbox count query failed";
  auto stmt = conn.prepare(R"(
SELECT COUNT(*) FROM tasks
WHERE user_id = ?1 AND workspace_id = ?2 AND is_done = 0 AND archived_at IS NULL AND in_inbox = 1)");
  if (!stmt) return fail(fmt::format("{}: {}", kContext, stmt.error().message));
  if (auto bound = stmt->bind_all(kOwner, workspace_id); !bound) {
    return fail(fmt::format("{}: {}", kContext, bound.error().message));
  }
  const auto has_row = stmt->step();
  if (!has_row) return fail(fmt::format("{}: {}", kContext, has_row.error().message));
  // COUNT(*) without GROUP BY yields one row even when nothing matches, so an empty inbox normally
  // arrives as a 0 in that row.
  if (!*has_row) return 0;
  const auto n = stmt->get_i64(0);
  if (!n) return fail(fmt::format("{}: {}", kContext, n.error().message));
  return *n;
}

// Rewrites stuck_days on every record, so a value left from earlier cannot survive. Dates are
// compared as text, which matches calendar order for YYYY-MM-DD.
void apply_stuck_days(std::vector<tasks::TaskRecord>& records, std::int64_t threshold_days, std::string_view today,
                      std::int64_t now_ms) {
  for (auto& t : records) {
    if (t.is_done || !t.due_date || std::string_view(*t.due_date) > today) {
      t.stuck_days.reset();
      continue;
    }
    whole_days_if_at_least(t.last_touched_at, threshold_days, now_ms, t.stuck_days);
  }
}

void apply_stale_days(std::vector<tasks::TaskRecord>& records, std::int64_t threshold_days, std::int64_t now_ms) {
  for (auto& t : records) {
    if (t.is_done || t.archived_at) {
      t.stale_days.reset();
      continue;
    }
    whole_days_if_at_least(t.last_touched_at, threshold_days, now_ms, t.stale_days);
  }
}

// Does not look at is_done or archived_at, so the caller must pass a list already limited to open
// tasks.
std::vector<tasks::TaskRecord> select_due_overdue_tasks(const std::vector<tasks::TaskRecord>& records,
                                                        std::string_view today, bool include_blocked) {
  std::vector<tasks::TaskRecord> out;
  for (const auto& t : records) {
    if (t.in_inbox || !t.due_date || std::string_view(*t.due_date) > today) continue;
    if (!include_blocked && t.status == tasks::TaskStatus::Blocked) continue;
    out.push_back(t);
  }
  return out;
}

void sort_open_tasks(std::vector<tasks::TaskRecord>& records) {
  std::stable_sort(records.begin(), records.end(), tasks::default_task_order);
}

void sort_focus_tasks(std::vector<tasks::TaskRecord>& records) {
  std::stable_sort(records.begin(), records.end(), [](const tasks::TaskRecord& a, const tasks::TaskRecord& b) {
    return a.focus_rank.value_or(99) < b.focus_rank.value_or(99);
  });
}

Result<std::vector<notes::NoteRecord>> load_pinned_notes(db::Connection& conn, std::string_view workspace_id) {
  const std::string sql = fmt::format(
      "SELECT {} FROM notes WHERE user_id = ?1 AND workspace_id = ?2 AND is_pinned = 1 AND archived_at IS NULL "
      "ORDER BY updated_at DESC LIMIT ?3",
      notes::kNoteColumnsShort);
  return db::query_rows(
      conn, sql,
      notes::detail::QueryTexts{"DB pinned notes query prepare failed: ", "DB pinned notes query failed: ",
                                "DB pinned notes row iteration failed: ", "DB pinned note parse failed: "},
      notes::note_record_from_row, kOwner, workspace_id, kPinnedNotesLimit);
}

Result<ReviewContext> review_get_context(db::DatabaseState& state, state::AppRuntimeState&,
                                         const std::optional<ReviewContextOptions>& options) {
  auto guard = TRY(workspace_access::open_workspace_connection(state, std::nullopt));
  auto& conn = guard.connection();
  const std::string& workspace_id = guard.workspace_id();
  ReviewContext ctx;
  // The date is read once and passed to each step, so a midnight during the load cannot mix two
  // days in one context.
  ctx.today = time::local_today();
  const std::int64_t now_ms = time::now_millis();
  // Must stay ahead of ensure_daily_state below, whose last_review_opened_at decides the banner.
  if (options && options->mark_opened.value_or(false)) {
    TRY_VOID(reminders::mark_review_opened(conn, ctx.today, now_ms));
  }
  const auto settings = TRY(reminders::reminders_get_settings(conn));
  const std::string user = session::current_user_id(state);
  ctx.due_overdue_count =
      TRY(tasks::count_due_overdue_tasks(conn, workspace_id, ctx.today, settings.include_blocked_in_reminders));
  ctx.inbox_count = TRY(count_inbox_tasks(conn, workspace_id));
  auto open = TRY(tasks::tasks_search(conn, workspace_id, user, false, tasks::TaskListFilters{}));
  apply_stuck_days(open, settings.stuck_days_threshold, ctx.today, now_ms);
  // Has to follow apply_stuck_days, because the selection copies the records. The count above
  // comes from its own query and not from the size of this list.
  ctx.due_overdue_tasks = select_due_overdue_tasks(open, ctx.today, settings.include_blocked_in_reminders);
  sort_open_tasks(ctx.due_overdue_tasks);
  ctx.focus_tasks = TRY(tasks::focus_tasks_list(conn, workspace_id, user));
  // The Top 3 comes from a separate query, so these records need their own pass.
  apply_stuck_days(ctx.focus_tasks, settings.stuck_days_threshold, ctx.today, now_ms);
  sort_focus_tasks(ctx.focus_tasks);
  ctx.pinned_notes = TRY(load_pinned_notes(conn, workspace_id));
  ctx.daily_note = TRY(notes::daily_note_find(conn, workspace_id, ctx.today));
  const auto day = TRY(reminders::ensure_daily_state(conn, ctx.today));
  // The banner needs both conditions: no opening recorded for the day, and at least one task
  // counted as due or overdue.
  ctx.show_banner = !day.last_review_opened_at && ctx.due_overdue_count > 0;
  return ctx;
}

Status review_mark_opened(state::AppRuntimeState&, db::DatabaseState& state) {
  auto guard = TRY(workspace_access::open_workspace_connection(state, std::nullopt));
  return reminders::mark_review_opened(guard.connection(), time::local_today(), time::now_millis());
}

}  // namespace tovemar::review
