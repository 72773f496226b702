// The computed parts of the workspace review snapshot.
#include "features/review/snapshot_builders.h"

#include <algorithm>
#include <array>
#include <ctime>
#include <set>

#include <fmt/format.h>

#include "util/text.h"
#include "util/time.h"

namespace tovemar::review {

namespace {

using tasks::TaskRecord;
using tasks::TaskStatus;
using tasks::WorkItemType;

// Computes the snapshot's figures and previews in memory from the open and done task lists. Stored
// instants are first turned into local day numbers, which the look-back window and the completion
// buckets work with, while due and start dates stay text and are compared as such. Creation
// figures walk both lists, but completion figures for the window walk the done list alone.
// Previews are sorted before they are cut to their limits, so the cut keeps the leading entries of
// the intended order.
constexpr std::size_t kPreviewLimit = 4;
constexpr std::size_t kMilestoneLimit = 6;

bool is_task(const TaskRecord& t) { return t.item_type == WorkItemType::Task; }

bool is_blank(const std::optional<std::string>& s) { return !s || text::is_blank(*s); }

std::string trimmed_or_empty(const std::optional<std::string>& s) { return s ? text::trimmed(*s) : std::string(); }

int priority_rank(tasks::TaskPriority p) {
  switch (p) {
    case tasks::TaskPriority::High:
      return 0;
    case tasks::TaskPriority::Medium:
      return 1;
    case tasks::TaskPriority::Low:
      return 2;
  }
  // Reached for a value outside the named priorities, which then ranks as Medium.
  return 1;
}

std::optional<std::int64_t> created_day(const TaskRecord& t) { return local_day_of_millis(t.created_at); }

// A record without a completion instant, or one whose instant cannot be converted, has no day and
// is left out of the window counts.
std::optional<std::int64_t> done_day(const TaskRecord& t) {
  const auto at = done_instant(t);
  return at ? local_day_of_millis(*at) : std::nullopt;
}

// A one-day bar, or the span from start to end; start is pulled back to end
// when it lies after it.
ReviewTimelineItem bar(const TaskRecord& t, std::string start, std::string end) {
  if (start > end) start = end;
  return ReviewTimelineItem{t, std::move(start), std::move(end)};
}

constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Months run from 1 to 12 here, hence the step down to the zero-based table.
std::string month_day(const time::CivilDate& d) { return fmt::format("{} {}", kMonths[d.month - 1], d.day); }

}  // namespace

std::int64_t review_window_length(std::optional<std::int64_t> time_range_days) {
  return time_range_days ? std::clamp<std::int64_t>(*time_range_days, 7, 90) : 30;
}

std::optional<std::int64_t> local_day_of_millis(std::int64_t millis) {
  // Floor to whole seconds, so instants before 1970 land on the right day.
  std::int64_t seconds = millis / 1000;
  // Division rounds toward zero, so -1 ms gives 0 seconds with remainder -1. The step down makes
  // it second -1, which in UTC falls on 1969-12-31 and not on 1970-01-01.
  if (millis % 1000 < 0) --seconds;
  const std::time_t when = static_cast<std::time_t>(seconds);
  std::tm tm{};
  if (!localtime_r(&when, &tm)) return std::nullopt;
  // tm_year counts from 1900 and tm_mon from 0. Since the fields are local, the day number follows
  // the local calendar and not UTC midnights.
  return time::days_from_civil({tm.tm_year + 1900LL, tm.tm_mon + 1, tm.tm_mday});
}

// A completion time wins even when the record is not marked done. The fallback to updated_at means
// that a later update of a done record without completed_at moves its completion day.
std::optional<std::int64_t> done_instant(const TaskRecord& record) {
  if (record.completed_at) return record.completed_at;
  if (record.is_done || record.status == TaskStatus::Done) return record.updated_at;
  return std::nullopt;
}

// Dates compare as text, then priority, Top 3 rank with none counting as 99, creation time and
// title. Bars equal in all of these keep their input order under the stable sort.
bool timeline_order(const ReviewTimelineItem& a, const ReviewTimelineItem& b) {
  if (a.start_date != b.start_date) return a.start_date < b.start_date;
  if (a.end_date != b.end_date) return a.end_date < b.end_date;
  const int pa = priority_rank(a.task.priority), pb = priority_rank(b.task.priority);
  if (pa != pb) return pa < pb;
  const std::int64_t ra = a.task.focus_rank.value_or(99), rb = b.task.focus_rank.value_or(99);
  if (ra != rb) return ra < rb;
  if (a.task.created_at != b.task.created_at) return a.task.created_at < b.task.created_at;
  return a.task.title < b.task.title;
}

// Takes the open list in three passes: task counts per epic, the preview of active epics, and the
// timeline. On the timeline an epic with dated children stands in for them with one bar, so those
// children get none of their own.
EpicsAndTimeline build_epics_and_timeline(const std::vector<TaskRecord>& open) {
  EpicsAndTimeline out;
  for (const auto& t : open) {
    if (is_task(t) && !is_blank(t.epic_id)) ++out.child_counts[text::trimmed(*t.epic_id)];
  }

  std::vector<TaskRecord> active;
  for (const auto& t : open) {
    // Epics that hold a Top 3 rank are left out of both the preview and the active count, though
    // they can still have a timeline bar.
    if (t.item_type == WorkItemType::Epic && !t.focus_rank) active.push_back(t);
  }
  std::stable_sort(active.begin(), active.end(), [](const TaskRecord& a, const TaskRecord& b) {
    if (a.created_at != b.created_at) return a.created_at < b.created_at;
    return a.title < b.title;
  });
  // Counted before the cut, so seven active epics report 7 while the preview holds 4.
  out.active_epic_count = static_cast<std::int64_t>(active.size());
  if (active.size() > kPreviewLimit) active.resize(kPreviewLimit);
  out.active_epics_preview = std::move(active);

  // Open epics by their untrimmed id, walked in list order for their bars.
  std::map<std::string, std::vector<ReviewTimelineItem>> children;
  // Points into the caller's list, which is not changed here, so the pointers hold for the whole
  // call. A repeated epic id fails the emplace and is not added twice.
  std::vector<const TaskRecord*> epics;
  for (const auto& t : open) {
    if (t.item_type == WorkItemType::Epic && children.emplace(t.id, std::vector<ReviewTimelineItem>{}).second) {
      epics.push_back(&t);
    }
  }
  std::vector<ReviewTimelineItem> bars;
  for (const auto& t : open) {
    if (!is_task(t) || t.visibility != tasks::WorkItemVisibility::Shared || t.is_done || t.archived_at ||
        is_blank(t.due_date)) {
      continue;
    }
    std::string end = text::trimmed(*t.due_date);
    // A task without a start date becomes a one-day bar on its due date.
    std::string start = is_blank(t.start_date) ? end : text::trimmed(*t.start_date);
    auto item = bar(t, std::move(start), std::move(end));
    const std::string epic = trimmed_or_empty(t.epic_id);
    // A task with no epic id, or one that names no epic in the open list, keeps a bar of its own.
    if (const auto it = epic.empty() ? children.end() : children.find(epic); it != children.end()) {
      it->second.push_back(std::move(item));
    } else {
      bars.push_back(std::move(item));
    }
  }
  for (const TaskRecord* epic : epics) {
    const auto& kids = children[epic->id];
    if (!kids.empty()) {
      // The span runs from the earliest child start to the latest child end, and the epic's own
      // dates are ignored. Children on 03-02 to 03-05 and 03-04 to 03-09 give 03-02 to 03-09.
      std::string start = kids.front().start_date, end = kids.front().end_date;
      for (const auto& k : kids) {
        start = std::min(start, k.start_date);
        end = std::max(end, k.end_date);
      }
      bars.push_back(ReviewTimelineItem{*epic, std::move(start), std::move(end)});
      continue;
    }
    // An epic without dated children falls back on its own dates. Either date alone gives a
    // one-day bar, and neither gives no bar.
    if (epic->is_done || epic->archived_at) continue;
    const std::string due = trimmed_or_empty(epic->due_date);
    const std::string start = is_blank(epic->start_date) ? due : text::trimmed(*epic->start_date);
    if (start.empty()) continue;
    bars.push_back(bar(*epic, start, due.empty() ? start : due));
  }
  std::stable_sort(bars.begin(), bars.end(), timeline_order);
  if (bars.size() > kPreviewLimit) bars.resize(kPreviewLimit);
  out.timeline_preview = std::move(bars);
  return out;
}

// Adds to the counters in out, apart from done_count, which is assigned, so they must start at
// zero. The counters overlap: one task can be overdue, assigned to the user and blocked at once.
void count_work(ReviewWorkspaceSnapshot& out, const std::vector<TaskRecord>& open, const std::vector<TaskRecord>& done,
                std::string_view today, std::string_view soon_end, const std::string& user_id, bool include_blocked,
                const ReviewWindow& window) {
  auto due_before_today = [&](const TaskRecord& t) { return t.due_date && std::string_view(*t.due_date) < today; };
  // Both ends are included, so a task due today is due soon and not yet overdue.
  auto due_soon = [&](const TaskRecord& t) {
    return t.due_date && today <= std::string_view(*t.due_date) && std::string_view(*t.due_date) <= soon_end;
  };
  for (const auto& t : open) {
    const bool not_blocked = include_blocked || t.status != TaskStatus::Blocked;
    const bool epic = t.item_type == WorkItemType::Epic;
    if (!epic && not_blocked && due_before_today(t)) ++out.overdue_count;
    if (!epic && not_blocked && due_soon(t)) ++out.due_soon_count;
    if (is_task(t)) {
      const bool assigned = !is_blank(t.assignee_user_id);
      const bool mine = t.assignee_user_id && *t.assignee_user_id == user_id;
      if (mine) ++out.assigned_to_me_count;
      // Includes tasks the user assigned to themselves, so such a task counts both here and as
      // assigned to me.
      if (t.author_user_id == user_id && assigned) ++out.assigned_by_me_count;
      if (assigned && *t.assignee_user_id != user_id) ++out.assigned_to_others_count;
      if (!assigned) ++out.unassigned_task_count;
      // The personal counts ignore include_blocked. With it false, a blocked overdue task of the
      // user's raises personal_overdue_count but not overdue_count.
      if (mine && due_before_today(t)) ++out.personal_overdue_count;
      if (mine && due_soon(t)) ++out.personal_due_soon_count;
      if (t.visibility == tasks::WorkItemVisibility::Shared) ++out.shared_task_count;
    }
    ++out.open_work_count;
    // A start date alone is enough for a plain task, but other items need a due date. Epics and
    // Top 3 items are left out.
    if (!epic && !t.focus_rank && (!is_blank(t.due_date) || (is_task(t) && !is_blank(t.start_date)))) {
      ++out.scheduled_count;
    }
    if (t.status == TaskStatus::Blocked) ++out.blocked_count;
    if (t.status == TaskStatus::Waiting || t.status == TaskStatus::OnHold) ++out.waiting_count;
  }
  out.done_count = static_cast<std::int64_t>(done.size());
  // Finished work was created too, so both lists are needed for the creation count.
  for (const auto* list : {&open, &done}) {
    for (const auto& t : *list) {
      if (const auto day = created_day(t); day && window.contains(*day)) ++out.created_in_range_count;
    }
  }
  for (const auto& t : done) {
    if (const auto day = done_day(t); day && window.contains(*day)) ++out.completed_in_range_count;
  }
}

// Equal counts keep the map's order through the stable sort: a with 2, b with 5 and c with 2 come
// out as b, a, c.
std::vector<ReviewBreakdownEntry> breakdown_entries(const std::map<std::string, std::int64_t>& counts) {
  std::vector<ReviewBreakdownEntry> out;
  for (const auto& [user, count] : counts) out.push_back({user, count});
  // The map already gives byte order of the ids.
  std::stable_sort(out.begin(), out.end(),
                   [](const ReviewBreakdownEntry& a, const ReviewBreakdownEntry& b) { return a.count > b.count; });
  return out;
}

std::vector<ReviewBreakdownEntry> assignee_breakdown(const std::vector<TaskRecord>& open) {
  std::map<std::string, std::int64_t> counts;
  for (const auto& t : open) {
    // Trimming the key merges ids that differ in surrounding space alone.
    if (is_task(t) && !is_blank(t.assignee_user_id)) ++counts[text::trimmed(*t.assignee_user_id)];
  }
  return breakdown_entries(counts);
}

std::vector<ReviewBreakdownEntry> created_by_breakdown(const std::vector<TaskRecord>& open,
                                                       const std::vector<TaskRecord>& done,
                                                       const ReviewWindow& window) {
  std::map<std::string, std::int64_t> counts;
  for (const auto* list : {&open, &done}) {
    for (const auto& t : *list) {
      const auto day = created_day(t);
      if (day && window.contains(*day) && is_task(t) && !text::is_blank(t.author_user_id)) {
        ++counts[text::trimmed(t.author_user_id)];
      }
    }
  }
  return breakdown_entries(counts);
}

// Credits the assignee of each task finished in the window; tasks without an assignee are left
// out, so the sum can be below the completed count.
std::vector<ReviewBreakdownEntry> done_by_breakdown(const std::vector<TaskRecord>& done, const ReviewWindow& window) {
  std::map<std::string, std::int64_t> counts;
  for (const auto& t : done) {
    const auto day = done_day(t);
    if (day && window.contains(*day) && is_task(t) && !is_blank(t.assignee_user_id)) {
      ++counts[text::trimmed(*t.assignee_user_id)];
    }
  }
  return breakdown_entries(counts);
}

// The month is written once when both days share month and year. No year appears, so a range
// across New Year reads like "Dec 30-Jan 4".
std::string bucket_label(std::int64_t first_day, std::int64_t last_day) {
  const auto a = time::civil_from_days(first_day);
  if (first_day == last_day) return month_day(a);
  const auto b = time::civil_from_days(last_day);
  if (a.year == b.year && a.month == b.month) return fmt::format("{} {}-{}", kMonths[a.month - 1], a.day, b.day);
  return month_day(a) + "-" + month_day(b);
}

// Splits the window into daily buckets up to 10 days and into at most 6 wider ones beyond that.
// Thirty days give 6 buckets of 5, and 31 days give a width of 6 with a single day in the last
// bucket.
std::vector<ReviewCompletionBucket> build_completion_series(const std::vector<TaskRecord>& open,
                                                            const std::vector<TaskRecord>& done,
                                                            const ReviewWindow& window) {
  const std::int64_t days = window.today - window.first_day + 1;
  const std::int64_t count = days <= 10 ? std::max<std::int64_t>(days, 1) : 6;
  // Rounds up, so the buckets together reach at least to today.
  const std::int64_t width = (days + count - 1) / count;
  std::vector<ReviewCompletionBucket> buckets;
  for (std::int64_t i = 0; i < count; ++i) {
    const std::int64_t start = window.first_day + i * width;
    // Rounding up can use up the days early: 13 days have a width of 3 and fill 5 buckets, and the
    // sixth would start after today.
    if (start > window.today) break;
    const std::int64_t end = std::min(start + width - 1, window.today);
    buckets.push_back({time::format_date(time::civil_from_days(start)), bucket_label(start, end), 0, 0});
  }
  // A window that starts after today has no buckets. Leaving here also avoids a division by a
  // width of 0, which arises when first_day is tomorrow.
  if (buckets.empty()) return buckets;
  const auto bucket_of = [&](std::int64_t day) -> ReviewCompletionBucket& {
    const auto i = std::min<std::int64_t>((day - window.first_day) / width,
                                          static_cast<std::int64_t>(buckets.size()) - 1);
    return buckets[static_cast<std::size_t>(i)];
  };
  for (const auto* list : {&open, &done}) {
    for (const auto& t : *list) {
      if (const auto day = created_day(t); day && window.contains(*day)) ++bucket_of(*day).created_count;
    }
  }
  for (const auto& t : done) {
    if (const auto day = done_day(t); day && window.contains(*day)) ++bucket_of(*day).completed_count;
  }
  return buckets;
}

// Tasks are matched to a milestone by date alone, so one task can count toward several milestones.
// Expected are the tasks due by its date, and ready are those of them finished by that day: 4
// expected with 3 finished in time give 0.75, even if the fourth was finished later.
std::vector<ReviewMilestoneReadiness> build_milestone_readiness(
    const std::vector<ReviewWorkspaceMilestoneSeed>& milestones, const std::vector<TaskRecord>& open,
    const std::vector<TaskRecord>& done, std::int64_t today) {
  struct Dated {
    const TaskRecord* task;
    std::string due;
  };
  std::vector<Dated> dated;
  for (const auto* list : {&open, &done}) {
    for (const auto& t : *list) {
      if (is_task(t) && !is_blank(t.due_date)) dated.push_back({&t, text::trimmed(*t.due_date)});
    }
  }
  std::vector<ReviewMilestoneReadiness> out;
  for (const auto& m : milestones) {
    const auto date = time::parse_date(text::trim(m.milestone_date));
    // A milestone whose date does not parse is skipped without failing the whole list.
    if (!date) continue;
    const std::int64_t day = time::days_from_civil(*date);
    std::int64_t expected = 0, done_by = 0;
    for (const auto& d : dated) {
      // The trimmed due date against the milestone's date as given.
      if (d.due > m.milestone_date) continue;
      ++expected;
      if (const auto finished = done_day(*d.task); finished && *finished <= day) ++done_by;
    }
    // Leaves out milestones with nothing expected and keeps the ratio below from dividing by zero.
    if (expected == 0) continue;
    out.push_back({m.id, m.name, m.milestone_date, m.color_token,
                   day < today ? "past" : (day == today ? "today" : "upcoming"), expected, done_by,
                   static_cast<double>(done_by) / static_cast<double>(expected)});
  }
  std::stable_sort(out.begin(), out.end(), [](const ReviewMilestoneReadiness& a, const ReviewMilestoneReadiness& b) {
    return a.milestone_date < b.milestone_date;
  });
  // The list is ascending, so the cut takes from the front: of nine milestones the first three go
  // and the latest six stay.
  if (out.size() > kMilestoneLimit) out.erase(out.begin(), out.end() - kMilestoneLimit);
  return out;
}

bool is_file_related(const notifications::NotificationLocalRecord& record) {
  if (text::ascii_lower(record.entity_type.value_or("")).find("file") != std::string::npos) return true;
  // The spaces keep a word from forming across the border of two fields. The search is for
  // substrings, so "files" matches "file".
  const std::string haystack = text::ascii_lower(record.type + " " + record.title + " " + record.body);
  static constexpr std::array<std::string_view, 7> kWords = {"file",     "upload", "uploaded", "attachment",
                                                            "document", "pdf",    "image"};
  return std::any_of(kWords.begin(), kWords.end(),
                     [&](std::string_view w) { return haystack.find(w) != std::string::npos; });
}

// Notifications about the same entity share a key, while one without an entity id falls back on
// its own id, so such records do not all meet under one empty key.
std::string uploaded_file_key(const notifications::NotificationLocalRecord& record) {
  return is_blank(record.entity_id) ? record.id : text::trimmed(*record.entity_id);
}

}  // namespace tovemar::review
