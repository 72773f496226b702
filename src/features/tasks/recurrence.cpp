// Recurrence and missed occurrences.
#include "features/tasks/recurrence.h"

#include <algorithm>

#include "db/connection.h"
#include "features/tasks/outbox_mutations.h"
#include "features/tasks/task_queries.h"
#include "features/tasks/task_statements.h"
#include "features/tasks/work_items.h"
#include "util/ids.h"
#include "util/text.h"

namespace tovemar::tasks {

namespace {

using detail::run_write;

// Computes when a recurring task falls due next, inserts that occurrence, and handles changes of
// the rule and missed occurrences. plan_next_occurrence reads rule, interval and dates from a task
// and calls next_occurrence_date; insert_next_occurrence stores the result under the root of the
// series and queues its creation. continue_series and spawn_next_occurrence join these two and
// differ in how they report a series that cannot go on. Apart from task_resolve_missed_on, the
// code opens no transaction, so what must commit together depends on the caller's.
const std::int64_t kFirstDay = time::days_from_civil({1, 1, 1});
const std::int64_t kLastDay = time::days_from_civil({9999, 12, 31});

// Both ends are included: 9999-12-31 passes and the day after gives nothing, which
// plan_next_occurrence reports as a date out of range.
std::optional<time::CivilDate> checked_date(std::int64_t days) {
  if (days < kFirstDay || days > kLastDay) return std::nullopt;
  return time::civil_from_days(days);
}

// The interval comes from a stored row and may be huge. Signed overflow is undefined in C++, so it
// is detected and treated like a date out of range.
std::optional<time::CivilDate> add_days(std::int64_t base, std::int64_t n) {
  std::int64_t out = 0;
  if (__builtin_add_overflow(base, n, &out)) return std::nullopt;
  return checked_date(out);
}

std::optional<time::CivilDate> add_weeks(std::int64_t base, std::int64_t weeks) {
  std::int64_t days = 0;
  if (__builtin_mul_overflow(weeks, std::int64_t{7}, &days)) return std::nullopt;
  return add_days(base, days);
}

// Weekdays count from Monday as 0, so a Thursday (3) goes back three days and a Monday stays.
std::int64_t monday_on_or_before(std::int64_t days) { return days - time::weekday_from_days(days); }

// Counts months from year 0 and cuts the day to the length of the target month. 2024-01-31 plus 1
// is 2024 * 12 + 0 + 1 = 24289, which is year 2024, month 2, and day 31 becomes 29.
std::optional<time::CivilDate> add_months(const time::CivilDate& base, std::int64_t interval) {
  std::int64_t months = 0;
  if (__builtin_mul_overflow(base.year, std::int64_t{12}, &months)) return std::nullopt;
  if (__builtin_add_overflow(months, std::int64_t{base.month - 1}, &months)) return std::nullopt;
  if (__builtin_add_overflow(months, interval, &months)) return std::nullopt;
  const std::int64_t year = months / 12;
  const int month = static_cast<int>(months % 12) + 1;
  if (year < 1 || year > 9999) return std::nullopt;
  return time::CivilDate{year, month, std::min(base.day, time::days_in_month(year, month))};
}

// A missing rule and an unknown text both give nothing, and the caller treats them alike.
std::optional<RecurrenceRule> stored_rule(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return json::enum_from_text<RecurrenceRule>(*text);
}

}  // namespace

std::vector<int> parse_weekday_list(std::string_view text) {
  std::vector<int> out;
  std::size_t start = 0;
  // `<=` lets a text that ends in a comma yield one last empty piece; substr at size() is still
  // valid.
  while (start <= text.size()) {
    const auto comma = text.find(',', start);
    const auto piece = text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    std::string code(text::trim(piece));
    for (auto& c : code) {
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    // Unknown codes are dropped without an error, and order and duplicates are kept.
    if (const auto day = text::parse_weekday_code(code)) out.push_back(*day);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

std::optional<std::string> normalize_weekday_list(const std::vector<std::string>& entries) {
  std::vector<int> days;
  for (const auto& e : entries) {
    for (int d : parse_weekday_list(e)) {
      // One entry is one code: an entry holding a comma is not a code.
      if (e.find(',') == std::string::npos) days.push_back(d);
    }
  }
  if (days.empty()) return std::nullopt;
  // Sorted from Monday and without duplicates, so the same set of days is stored as the same text
  // however it was entered.
  std::sort(days.begin(), days.end());
  days.erase(std::unique(days.begin(), days.end()), days.end());
  std::string out;
  for (int d : days) {
    if (!out.empty()) out += ',';
    out += text::weekday_code(d);
  }
  return out;
}

// `interval` must be at least 1: the weekly branch divides by it, and a smaller value would not
// move the date forward. plan_next_occurrence sees to that.
std::optional<time::CivilDate> next_occurrence_date(RecurrenceRule rule, std::int64_t interval,
                                                    const std::optional<std::string>& weekdays,
                                                    const time::CivilDate& base, const time::CivilDate& anchor) {
  const std::int64_t base_days = time::days_from_civil(base);
  switch (rule) {
    case RecurrenceRule::Daily:
      return add_days(base_days, interval);
    case RecurrenceRule::Weekdays: {
      const int wd = time::weekday_from_days(base_days);
      // Friday is 4, so it moves 3 days to Monday; Saturday moves 2, Sunday 1, and any earlier day
      // just 1.
      return add_days(base_days, wd >= 4 ? 7 - wd : 1);
    }
    case RecurrenceRule::Monthly:
      return add_months(base, interval);
    case RecurrenceRule::Weekly: {
      const auto list = weekdays ? parse_weekday_list(*weekdays) : std::vector<int>{};
      if (list.empty()) return add_weeks(base_days, interval);
      // Weeks are counted from the anchor's week, not from the base, so a series keeps its rhythm.
      // With interval 2, Monday and Wednesday, anchor 2024-01-01 and base 2024-01-03, the 8th and
      // 10th are one week off and skipped (1 % 2 = 1), and the 15th is taken (2 % 2 = 0).
      const std::int64_t anchor_monday = monday_on_or_before(time::days_from_civil(anchor));
      for (std::int64_t k = 1; k <= 730; ++k) {
        const std::int64_t day = base_days + k;
        if (std::find(list.begin(), list.end(), time::weekday_from_days(day)) == list.end()) continue;
        const std::int64_t diff = monday_on_or_before(day) - anchor_monday;
        // Weeks before the anchor's week do not belong to the series.
        if (diff < 0) continue;
        if ((diff / 7) % interval == 0) return checked_date(day);
      }
      // An interval of more than about two years may have no matching day within the 730 tried;
      // the step is then whole weeks from the base, ignoring the listed days.
      return add_weeks(base_days, interval);
    }
  }
  return std::nullopt;
}

// Gives an empty success for a task that does not recur, and fails only when a recurring one has
// no usable rule or its date leaves the range. The step starts from the due date, not from today:
// a daily task due 2024-01-01 and finished on the 10th gets 2024-01-02.
Result<std::optional<NextOccurrence>> plan_next_occurrence(const TaskRecord& task) {
  if (!task.is_recurring) return std::optional<NextOccurrence>();
  const auto rule = stored_rule(task.recur_rule);
  if (!rule) return fail(std::string(kRecurringInvalidRule));
  // A stored interval below 1 counts as 1, which keeps the weekly division valid.
  const std::int64_t interval = std::max<std::int64_t>(task.recur_interval, 1);
  const std::string today = time::local_today();
  std::optional<time::CivilDate> base = task.due_date ? time::parse_date(*task.due_date) : std::nullopt;
  // Stands in for a due date that is missing or does not parse.
  if (!base) base = time::parse_date(today);
  std::optional<time::CivilDate> anchor =
      task.recur_anchor_date ? time::parse_date(*task.recur_anchor_date) : std::nullopt;
  if (!anchor) anchor = base;
  const auto next = next_occurrence_date(*rule, interval, task.recur_weekdays, *base, *anchor);
  if (!next) return fail(std::string(kRecurringDateOutOfRange));
  // The anchor is passed on as stored text, so each later occurrence counts its weeks from the
  // same start. A series without one takes the due date, or else today.
  return std::optional<NextOccurrence>(NextOccurrence{
      .rule = *rule,
      .interval = interval,
      .date = time::format_date(*next),
      .anchor = task.recur_anchor_date.value_or(task.due_date.value_or(today)),
  });
}

Status insert_next_occurrence(db::Connection& conn, const TaskRecord& task, const NextOccurrence& next,
                              std::string_view author_user_id) {
  // Every occurrence refers to the first task of its series, not to the one before it. For root
  // "t1" and date 2024-01-15 the instance key is "t1|2024-01-15".
  const std::string root = task.recur_parent_id.value_or(task.id);
  const std::string instance_key = root + "|" + next.date;
  const std::int64_t now = time::now_millis();
  // The first task becomes its own parent, so that one parent id finds the whole series, the first
  // task included.
  if (!task.recur_parent_id) {
    TRY(run_write(conn, R"(
UPDATE tasks SET recur_parent_id = id, updated_at = ?1, last_touched_at = ?1, stuck_at = NULL
WHERE user_id = ?2 AND id = ?3)",
                  "DB recurring parent update failed", now, kLocalOwner, task.id));
  }
  const std::string new_id = ids::generate_entity_id("task");
  // The partial unique index on (owner, root, instance key) makes a second
  // insert of the same occurrence a no-op.
  const auto inserted = TRY(run_write(conn, R"(
INSERT OR IGNORE INTO tasks(id, user_id, workspace_id, title, due_date, is_done, in_inbox, focus_rank, priority,
                            is_recurring, status, recur_rule, recur_interval, recur_weekdays, recur_anchor_date,
                            recur_parent_id, recur_instance_key, tag_ids, last_touched_at, created_at, updated_at,
                            stuck_at, missed_marked_on, archived_at, completed_at, is_missed, visibility,
                            author_user_id, assignee_ids)
VALUES (?1, ?2, ?3, ?4, ?5, 0, 0, NULL, ?6, 1, 'new', ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?14, ?14, NULL, NULL,
        NULL, NULL, 0, ?15, ?16, ?17))",
                                      "DB recurring task generation failed", new_id, kLocalOwner,
                                      task.workspace_id, task.title, next.date, json::enum_text(task.priority),
                                      json::enum_text(next.rule), next.interval, task.recur_weekdays, next.anchor,
                                      root, instance_key, string_list_json(task.tag_ids), now,
                                      json::enum_text(task.visibility), author_user_id,
                                      assignee_ids_json(task.assignee_user_id)));
  // The occurrence was already there, so its creation is not queued a second time.
  if (inserted == 0) return {};
  const TaskRecord created = TRY(task_get_by_id(conn, new_id));
  return enqueue_task_create_mutation(conn, created);
}

// Returns a planning error as a value, so the caller can still commit and report it afterwards. An
// empty value means that the series went on or that the task does not recur. Database errors
// remain failures.
Result<std::optional<std::string>> continue_series(db::Connection& conn, const TaskRecord& done,
                                                   std::string_view author_user_id) {
  auto next = plan_next_occurrence(done);
  if (!next) return std::optional<std::string>(std::move(next.error()));
  if (*next) TRY_VOID(insert_next_occurrence(conn, done, **next, author_user_id));
  return std::optional<std::string>();
}

// Unlike continue_series, fails when the next date cannot be planned, so the caller stops before
// its own change.
Status spawn_next_occurrence(db::Connection& conn, const TaskRecord& task, std::string_view author_user_id) {
  const auto next = TRY(plan_next_occurrence(task));
  if (!next) return {};
  return insert_next_occurrence(conn, task, *next, author_user_id);
}

Result<TaskRecord> task_set_recurrence_on(db::Connection& conn, std::string_view task_id,
                                          const TaskRecurrencePatch& patch) {
  const TaskRecord task = TRY(task_get_by_id(conn, task_id));
  if (task.item_type != WorkItemType::Task) return fail(std::string(kRecurrenceTasksOnly));
  const std::int64_t now = time::now_millis();
  static constexpr std::string_view kContext = "DB task recurrence update failed";
  if (!patch.enabled) {
    // The parent id is not cleared, so the task stays part of its series. The anchor is, so
    // switching recurrence on again starts from the due date or today.
    TRY(run_write(conn, R"(
UPDATE tasks SET is_recurring = 0, recur_rule = NULL, recur_interval = 1, recur_weekdays = NULL,
  recur_anchor_date = NULL, updated_at = ?1, last_touched_at = ?1, stuck_at = NULL
WHERE user_id = ?2 AND id = ?3)",
                  kContext, now, kLocalOwner, task_id));
    return task_get_by_id(conn, task_id);
  }
  if (!patch.rule) return fail(std::string(kRecurrenceRuleRequired));
  const std::int64_t interval = patch.interval.value_or(1);
  if (interval < 1) return fail(std::string(kRecurrenceIntervalTooSmall));
  std::optional<std::string> weekdays;
  // Only the weekly rule stores days; for the others a given list is ignored. Weekly without a
  // list is valid and repeats in whole weeks, but a list with no known code is refused.
  if (*patch.rule == RecurrenceRule::Weekly && patch.weekdays) {
    weekdays = normalize_weekday_list(*patch.weekdays);
    if (!weekdays) return fail(std::string(kRecurrenceWeekdayRequired));
  }
  // next_occurrence_date does not use the interval for this rule, so the stored value is fixed at
  // 1.
  const std::int64_t stored_interval = *patch.rule == RecurrenceRule::Weekdays ? 1 : interval;
  // An anchor already set is kept, so a change of rule does not shift which weeks count.
  const std::string anchor = task.recur_anchor_date.value_or(task.due_date.value_or(time::local_today()));
  TRY(run_write(conn, R"(
UPDATE tasks SET is_recurring = 1, recur_rule = ?1, recur_interval = ?2, recur_weekdays = ?3,
  recur_anchor_date = ?4, updated_at = ?5, last_touched_at = ?5, stuck_at = NULL
WHERE user_id = ?6 AND id = ?7)",
                kContext, json::enum_text(*patch.rule), stored_interval, weekdays, anchor, now, kLocalOwner,
                task_id));
  return task_get_by_id(conn, task_id);
}

Result<TaskRecord> task_resolve_missed_on(db::Connection& conn, std::string_view task_id,
                                          MissedResolutionAction action, std::string_view user_id) {
  const TaskRecord task = TRY(task_get_by_id(conn, task_id));
  if (!task.is_recurring) return fail(std::string(kTaskNotRecurring));
  const std::int64_t now = time::now_millis();
  // The resolution, the next occurrence and its outbox row commit together.
  auto tx = db::Transaction::begin(conn, "BEGIN IMMEDIATE");
  if (!tx) return fail(db::db_error_code_with_context(tx.error(), "DB missed resolution transaction begin failed"));
  // A skipped occurrence whose series cannot go on is still skipped, and
  // says why after the commit.
  std::optional<std::string> series_ended;
  switch (action) {
    case MissedResolutionAction::DoNow:
      // Only moves this occurrence to today; the next one is not created.
      TRY(run_write(conn, R"(
UPDATE tasks SET due_date = ?1, in_inbox = 0, is_missed = 0, missed_marked_on = NULL, updated_at = ?2,
  last_touched_at = ?2, stuck_at = NULL
WHERE user_id = ?3 AND id = ?4)",
                    "DB missed resolution failed", time::local_today(), now, kLocalOwner, task_id));
      break;
    case MissedResolutionAction::SkipOccurrence: {
      // The status text stays as it was: only the done flag completes it.
      TRY(run_write(conn, R"(
UPDATE tasks SET is_done = 1, completed_at = ?1, in_inbox = 0, focus_rank = NULL, is_missed = 0,
  missed_marked_on = NULL, updated_at = ?1, last_touched_at = ?1, stuck_at = NULL
WHERE user_id = ?2 AND id = ?3)",
                    "DB missed skip failed", now, kLocalOwner, task_id));
      // `task` was read before the update, so this is the earlier state: a task that was already
      // done does not start another occurrence.
      if (!task.is_done) {
        const TaskRecord done = TRY(task_get_by_id(conn, task_id));
        series_ended = TRY(continue_series(conn, done, user_id));
      }
      break;
    }
    case MissedResolutionAction::SnoozeNextOccurrence:
      // Runs before the archiving, so if no next occurrence can be planned the task is not
      // archived. The skip above does the opposite and goes through regardless.
      TRY_VOID(spawn_next_occurrence(conn, task, user_id));
      TRY(run_write(conn, R"(
UPDATE tasks SET archived_at = ?1, in_inbox = 0, focus_rank = NULL, is_missed = 0, missed_marked_on = NULL,
  updated_at = ?1, last_touched_at = ?1, stuck_at = NULL
WHERE user_id = ?2 AND id = ?3)",
                    "DB missed snooze failed", now, kLocalOwner, task_id));
      break;
  }
  // Read before the commit, while the write lock is held, so the answer shows this change and no
  // later one.
  const TaskRecord after = TRY(task_get_by_id(conn, task_id));
  if (auto c = tx->commit(); !c) {
    return fail(db::db_error_code_with_context(c.error(), "DB missed resolution transaction commit failed"));
  }
  // The skip is already stored when this failure is returned. Repeating the call would find the
  // task done and create no occurrence.
  if (series_ended) return fail(std::move(*series_ended));
  return after;
}

}  // namespace tovemar::tasks
