// The workspace review snapshot and the done-item references.
#include "features/review/workspace_snapshot.h"

#include <cstdio>
#include <set>

#include <fmt/format.h>

#include "features/planning/planning_matrix.h"
#include "features/planning/planning_store.h"
#include "features/reminders/store/reminder_settings.h"
#include "features/review/snapshot_builders.h"
#include "features/tasks/task_housekeeping.h"
#include "features/tasks/task_queries.h"
#include "session/token_commands.h"
#include "util/text.h"
#include "util/time.h"
#include "workspace_access/workspace_guard.h"

namespace tovemar::review {

// Answers the review screen of one workspace with a snapshot of counts, previews and series, and
// separately with references to its done items. Both commands resolve the workspace id first and
// then work on the connection of the workspace guard. The snapshot fixes today and the day window,
// searches the open and the done tasks once each, and hands those two lists to the builders, so
// its task lists and breakdowns rest on the same rows. Milestones, uploaded files and the planning
// summary are read afterwards with queries of their own.
TOVEMAR_RECORD_DEFINE(ReviewWorkspaceMilestoneSeed)
TOVEMAR_RECORD_DEFINE(ReviewWorkspaceSnapshotOptions)
TOVEMAR_RECORD_DEFINE(ReviewWorkspaceSnapshot)
TOVEMAR_RECORD_DEFINE(ReviewDoneItemRef)

namespace {

constexpr std::size_t kUploadedFilesLimit = 4;

void print_line(const std::string& line) {
  std::fprintf(stderr, "%s\n", line.c_str());
  std::fflush(stderr);
}

std::string resolve_workspace_id(const std::optional<std::string>& given) {
  return text::normalize_optional_text(given).value_or("default");
}

// Missing tokens, a missing user id and a blank one all fall back to "local"; a failure to load
// the tokens is passed on and ends the snapshot.
Result<std::string> snapshot_user_id(db::DatabaseState& state) {
  const auto stored = TRY(session::auth_load_tokens(state));
  if (stored && stored->user_id && !text::is_blank(*stored->user_id)) return text::trimmed(*stored->user_id);
  return std::string("local");
}

// Overrides win without touching the database, even when the list is empty. A failed read of the
// stored milestones is printed and turned into an empty list, so the caller cannot tell it from a
// workspace that has none.
std::vector<ReviewWorkspaceMilestoneSeed> snapshot_milestones(db::Connection& conn, const std::string& workspace_id,
                                                              const std::optional<ReviewWorkspaceSnapshotOptions>& options) {
  if (options && options->milestone_overrides) return *options->milestone_overrides;
  auto stored = planning::resource_planning_local_list_milestones(conn, workspace_id);
  if (!stored) {
    print_line(fmt::format("Review workspace milestones failed for workspace {}: {}", workspace_id, stored.error()));
    return {};
  }
  std::vector<ReviewWorkspaceMilestoneSeed> out;
  for (auto& m : *stored) {
    out.push_back({std::move(m.id), std::move(m.name), std::move(m.milestone_date), std::move(m.color_token)});
  }
  return out;
}

// The newest 100 notifications of the workspace, read until four distinct
// files are found.
Result<std::vector<notifications::NotificationLocalRecord>> uploaded_files(db::Connection& conn,
                                                                          const std::string& workspace_id) {
  auto stmt = conn.prepare(fmt::format(
      "SELECT {} FROM notifications_local WHERE workspace_id = ?1 ORDER BY created_at DESC LIMIT 100",
      notifications::kNotificationColumns));
  if (!stmt) return fail(fmt::format("DB review workspace notifications prepare failed: {}", stmt.error().message));
  if (auto bound = stmt->bind_all(workspace_id); !bound) {
    return fail(fmt::format("DB review workspace notifications query failed: {}", bound.error().message));
  }
  std::vector<notifications::NotificationLocalRecord> out;
  std::set<std::string> keys;
  // The size is tested before stepping, so no further row is read or parsed once the fourth file
  // is in.
  while (out.size() < kUploadedFilesLimit) {
    const auto has_row = stmt->step();
    if (!has_row) {
      return fail(fmt::format("DB review workspace notification parse failed: {}", has_row.error().message));
    }
    if (!*has_row) break;
    auto record = notifications::notification_record_from_row(*stmt);
    if (!record) return fail(fmt::format("DB review workspace notification parse failed: {}", record.error().message));
    // The order of the tests matters: a notification that is not about a file is dropped before
    // its key is recorded. As rows come newest first, the first one with a key is kept and later
    // ones are skipped. File keys A, B, A, C, D give A, B, C, D, with the second A passed over.
    if (!is_file_related(*record) || !keys.insert(uploaded_file_key(*record)).second) continue;
    out.push_back(std::move(*record));
  }
  return out;
}

}  // namespace

Result<ReviewWorkspaceSnapshot> review_get_workspace_snapshot(
    db::DatabaseState& state, state::AppRuntimeState&, const std::optional<std::string>& workspace_id_arg,
    const std::optional<ReviewWorkspaceSnapshotOptions>& options) {
  const std::string workspace_id = resolve_workspace_id(workspace_id_arg);
  auto guard = TRY(workspace_access::open_workspace_connection(state, workspace_id));
  // A reference obtained from the guard, so the guard has to stay in scope for as long as conn is
  // used.
  auto& conn = guard.connection();
  const auto settings = TRY(reminders::reminders_get_settings(conn));
  const bool include_blocked = settings.include_blocked_in_reminders;

  const std::string today_text = text::trimmed(time::local_today());
  const auto today_date = time::parse_date(today_text);
  // The window and both date texts are computed from this day, so an unreadable date ends the
  // command here instead of falling back as the weekly review does.
  if (!today_date) return fail(fmt::format("Invalid date: {}", today_text));
  ReviewWindow window;
  window.today = time::days_from_civil(*today_date);
  const std::string soon_end = time::format_date(time::civil_from_days(window.today + 7));
  // Both ends belong to the window, hence the minus 1: the default of 30 days starts at today -
  // 29. A request for 3 days is held to 7 and starts at today - 6.
  window.first_day = window.today - (review_window_length(options ? options->time_range_days : std::nullopt) - 1);
  const std::string first_day_text = time::format_date(time::civil_from_days(window.first_day));
  const std::string user_id = TRY(snapshot_user_id(state));

  const auto open = TRY(tasks::tasks_search(conn, workspace_id, user_id, false, tasks::TaskListFilters{}));
  ReviewWorkspaceSnapshot s;
  s.workspace_id = workspace_id;
  s.due_overdue_count = TRY(tasks::count_due_overdue_tasks(conn, workspace_id, today_text, include_blocked));
  // The same search as for the open tasks with the flag turned to true, under the same workspace
  // and user, so both lists follow the same selection.
  const auto done = TRY(tasks::tasks_search(conn, workspace_id, user_id, true, tasks::TaskListFilters{}));

  auto epics = build_epics_and_timeline(open);
  s.active_epic_child_counts = std::move(epics.child_counts);
  s.active_epics_preview = std::move(epics.active_epics_preview);
  s.active_epic_count = epics.active_epic_count;
  s.timeline_preview_items = std::move(epics.timeline_preview);

  // Must come before the completion rate, because the created and completed counts of the range
  // that the rate divides are still 0 until this call has filled them.
  count_work(s, open, done, today_text, soon_end, user_id, include_blocked, window);
  s.assignee_breakdown = assignee_breakdown(open);
  s.created_by_breakdown = created_by_breakdown(open, done, window);
  s.done_by_breakdown = done_by_breakdown(done, window);
  const std::int64_t in_range = s.created_in_range_count + s.completed_in_range_count;
  s.completion_rate =
      in_range == 0 ? 0.0 : static_cast<double>(s.completed_in_range_count) / static_cast<double>(in_range);
  s.completion_series = build_completion_series(open, done, window);

  const auto milestones = snapshot_milestones(conn, workspace_id, options);
  s.milestone_count = static_cast<std::int64_t>(milestones.size());
  s.milestone_readiness = build_milestone_readiness(milestones, open, done, window.today);

  // Unlike the milestones and the planning summary, a failure here ends the whole snapshot.
  s.uploaded_files_preview = TRY(uploaded_files(conn, workspace_id));

  // Three outcomes: an error is printed and leaves the summary absent, an empty answer leaves it
  // absent silently, and a matrix has its five counts copied. The range is the review window, from
  // its first day to today.
  auto planning = planning::planning_matrix_for_range(conn, workspace_id, first_day_text, today_text);
  if (!planning) {
    print_line(fmt::format("Review workspace resource summary failed for workspace {}: {}", workspace_id,
                           planning.error()));
  } else if (*planning) {
    const auto& c = **planning;
    s.resource_summary = ReviewResourceSummary{
        static_cast<std::int64_t>(c.people_count), static_cast<std::int64_t>(c.machines_count),
        static_cast<std::int64_t>(c.places_count), static_cast<std::int64_t>(c.departments_count),
        static_cast<std::int64_t>(c.over_allocated_row_count)};
  }
  return s;
}

Result<std::vector<ReviewDoneItemRef>> review_get_workspace_done_item_refs(db::DatabaseState& state,
                                                                          state::AppRuntimeState&,
                                                                          const std::string& workspace_id_arg) {
  const std::string workspace_id = resolve_workspace_id(workspace_id_arg);
  auto guard = TRY(workspace_access::open_workspace_connection(state, workspace_id));
  const std::string user = session::current_user_id(state);
  const auto done = TRY(tasks::tasks_search(guard.connection(), workspace_id, user, true, tasks::TaskListFilters{}));
  std::vector<ReviewDoneItemRef> out;
  for (const auto& t : done) {
    if (t.item_type == tasks::WorkItemType::Todo) continue;
    out.push_back({t.id, t.item_type == tasks::WorkItemType::Epic ? "epic" : "task"});
  }
  return out;
}

}  // namespace tovemar::review
