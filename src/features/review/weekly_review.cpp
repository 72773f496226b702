// The weekly review.
#include "features/review/weekly_review.h"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "db/active_database.h"
#include "db/active_workspace.h"
#include "db/settings.h"
#include "db/statements.h"
#include "features/reminders/store/reminder_settings.h"
#include "features/notes/store/note_sql.h"
#include "features/review/review_context.h"
#include "features/tasks/task_queries.h"
#include "json/coerce.h"
#include "session/token_commands.h"
#include "util/time.h"

namespace tovemar::review {

// Collects what the user looks over once a week and records when that was last done. Gathering
// opens the active database, finds its workspace, picks the stale, undated and soon due tasks out
// of the open ones, then adds the notes of the last seven days and the stored review time. Marking
// done overwrites that one setting with the present time, which the next gathering reads back. A
// failed database step ends the command with its error, so no partly filled context is returned.
TOVEMAR_RECORD_DEFINE(WeeklyReviewContext)

namespace {

constexpr std::int64_t kWeekMs = 604'800'000;

// A missing setting and a text that is no number both give none; only a failed read is an error.
Result<std::optional<std::int64_t>> read_last_review(db::Connection& conn) {
  const auto stored = TRY(db::settings_get(conn, kLastWeeklyReviewKey));
  return stored ? parse_last_weekly_review_at(*stored) : std::nullopt;
}

}  // namespace

std::optional<std::int64_t> parse_last_weekly_review_at(std::string_view text) { return json::parse_i64_text(text); }

Result<WeeklyReviewContext> weekly_review_get_context(db::DatabaseState& state) {
  auto conn = TRY(db::open_active_database(state));
  // Never blank: a file without the setting is given "default" on opening.
  const std::string workspace_id = TRY(db::active_workspace_id(conn));
  WeeklyReviewContext ctx;
  if (workspace_id.empty()) {
    ctx.last_weekly_review_at = TRY(read_last_review(conn));
    return ctx;
  }
  const auto settings = TRY(reminders::reminders_get_settings(conn));
  const std::int64_t now_ms = time::now_millis();
  const std::string today = time::local_today();
  const auto today_date = time::parse_date(today);
  const std::string in7 =
      today_date ? time::format_date(time::civil_from_days(time::days_from_civil(*today_date) + 7)) : today;
  const std::string user = session::current_user_id(state);
  auto open = TRY(tasks::tasks_search(conn, workspace_id, user, false, tasks::TaskListFilters{}));
  // Has to run before the loop, which tests stale_days against the same threshold.
  apply_stale_days(open, settings.stuck_days_threshold, now_ms);

  for (const auto& t : open) {
    if (t.stale_days.value_or(0) >= settings.stuck_days_threshold) ctx.stale_tasks.push_back(t);
    if (!t.due_date) ctx.no_date_tasks.push_back(t);
    // Text comparison matches date order for zero-padded year-month-day dates. Both ends count, so
    // on 28 January the range runs to 4 February, and overdue tasks stay out.
    if (t.due_date && today <= *t.due_date && *t.due_date <= in7) ctx.due_next7_tasks.push_back(t);
  }
  std::stable_sort(ctx.stale_tasks.begin(), ctx.stale_tasks.end(),
                   [](const tasks::TaskRecord& a, const tasks::TaskRecord& b) {
                     return a.last_touched_at < b.last_touched_at;
                   });
  sort_open_tasks(ctx.no_date_tasks);
  sort_open_tasks(ctx.due_next7_tasks);

  // Clamped because taking a week from a value near the lowest 64-bit number would overflow, which
  // is undefined for signed integers.
  const std::int64_t since =
      now_ms < std::numeric_limits<std::int64_t>::min() + kWeekMs ? std::numeric_limits<std::int64_t>::min()
                                                                  : now_ms - kWeekMs;
  // Notes are selected under the fixed user id "local", not the session user the tasks were
  // searched with.
  ctx.notes_this_week = TRY(db::query_rows(
      conn,
      fmt::format("SELECT {} FROM notes WHERE user_id = ?1 AND workspace_id = ?2 AND archived_at IS NULL AND "
                  "created_at >= ?3 ORDER BY created_at DESC",
                  notes::kNoteColumnsShort),
      notes::detail::QueryTexts{"DB weekly review notes prepare failed: ", "DB weekly review notes query failed: ",
                                "DB weekly review notes row iteration failed: ",
                                "DB weekly review note parse failed: "},
      notes::note_record_from_row,
      std::string_view("local"), workspace_id, since));
  ctx.last_weekly_review_at = TRY(read_last_review(conn));
  return ctx;
}

// Stored as decimal milliseconds, a form parse_last_weekly_review_at accepts.
Result<OkResult> weekly_review_mark_done(db::DatabaseState& state) {
  auto conn = TRY(db::open_active_database(state));
  TRY_VOID(db::settings_set(conn, kLastWeeklyReviewKey, std::to_string(time::now_millis())));
  return OkResult{};
}

}  // namespace tovemar::review
