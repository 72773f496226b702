// First-run sample content.
#include "db_setup/sample_content.h"

#include <optional>
#include <string>

#include "db/statements.h"
#include "util/ids.h"
#include "util/time.h"

namespace tovemar::db_setup {

namespace {

// Fills an empty local database with a small fixed set of tasks and notes. One instant is turned
// into a local day number; then, for tasks first and notes second, the rows of user "local" are
// counted and the samples are inserted when that count is zero. The counting and the inserting
// share this user id, so a seeded table is found non-empty on the next run. No transaction is
// opened here: when the caller holds one, the samples commit or roll back with it.
constexpr std::string_view kLocalUser = "local";

// One row of sample data, with times relative to the seeding instant. tag_ids is already JSON
// array text and is bound as it stands.
struct SampleTask {
  std::string_view title;
  std::optional<int> due_offset_days;  // from today; none: no due date
  std::string_view priority;
  std::string_view tag_ids;
  bool done;
  std::int64_t touched_before_ms;  // last touched this long before now
};

// The touch offsets shrink from 30000 to 2000 ms, so the rows get distinct times and the last
// entry is the most recent. The offset -1 gives a task due yesterday.
constexpr SampleTask kSampleTasks[] = {
    {"Finalize sprint notes", -1, "high", R"(["work"])", false, 30000},
    {"Review Tovemar shell", 0, "medium", R"(["planning"])", false, 20000},
    {"Prepare release checklist", 4, "low", R"(["work"])", false, 10000},
    {"Backlog grooming", std::nullopt, "medium", R"(["personal"])", false, 5000},
    {"Draft onboarding flow", 0, "high", R"(["planning"])", true, 2000},
};

struct SampleNote {
  std::string_view title;
  std::string_view body_md;
  bool pinned;
  std::string_view tag_ids;
};

constexpr SampleNote kSampleNotes[] = {
    {"Weekly focus", "# Weekly focus\n\n- Ship sidebar polish\n- Review hotkey conflicts", true, R"(["planning"])"},
    {"Daily scratchpad", "Quick capture space for ideas and snippets.", false, R"(["work"])"},
};

// The lambda reduces a database error to its message, which lets callers append error() straight
// to their own text.
Result<std::int64_t> count_rows(db::Connection& conn, std::string_view sql, std::string_view user_id) {
  const auto n = TRY(db::query_optional(conn, sql, [](const db::DbError& e) { return e.message; }, db::first_i64, user_id));
  return n.value_or(0);
}

// Adding to a day number leaves month and year ends to civil_from_days.
std::string local_day_offset(std::int64_t today_days, int offset) {
  return time::format_date(time::civil_from_days(today_days + offset));
}

Status insert_tasks(db::Connection& conn, std::int64_t now, std::int64_t today_days) {
  // ?9 fills last_touched_at, created_at and updated_at alike.
  constexpr std::string_view kInsert = R"sql(
INSERT INTO tasks (id, user_id, title, due_date, is_done, in_inbox, priority, tag_ids, last_touched_at,
                   created_at, updated_at, completed_at)
VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?9, ?9, ?10)
)sql";
  for (const auto& t : kSampleTasks) {
    std::optional<std::string> due;
    if (t.due_offset_days) due = local_day_offset(today_days, *t.due_offset_days);
    // Same rule as the inbox repair in the schema step: open and undated. Of the samples, "Backlog
    // grooming" alone meets it.
    const bool in_inbox = !due && !t.done;
    const std::optional<std::int64_t> completed_at = t.done ? std::optional<std::int64_t>(now) : std::nullopt;
    auto stmt = conn.prepare(kInsert);
    if (!stmt) return fail("DB seed insert failed for tasks: " + stmt.error().message);
    auto bound = stmt->bind_all(ids::generate_entity_id("task"), kLocalUser, t.title, due, t.done, in_inbox,
                                t.priority, t.tag_ids, now - t.touched_before_ms, completed_at);
    if (!bound) return fail("DB seed insert failed for tasks: " + bound.error().message);
    if (auto r = stmt->run(); !r) return fail("DB seed insert failed for tasks: " + r.error().message);
  }
  return {};
}

Status insert_notes(db::Connection& conn, std::int64_t now) {
  // ?8 sets both times, and the literal 0 makes the notes non-private.
  constexpr std::string_view kInsert = R"sql(
INSERT INTO notes (id, user_id, title, body_md, is_pinned, tag_ids, author_user_id, is_private, created_at, updated_at)
VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, 0, ?8, ?8)
)sql";
  for (const auto& n : kSampleNotes) {
    auto stmt = conn.prepare(kInsert);
    if (!stmt) return fail("DB seed insert failed for notes: " + stmt.error().message);
    auto bound = stmt->bind_all(ids::generate_entity_id("note"), kLocalUser, n.title, n.body_md, n.pinned, n.tag_ids,
                                kLocalUser, now);
    if (!bound) return fail("DB seed insert failed for notes: " + bound.error().message);
    if (auto r = stmt->run(); !r) return fail("DB seed insert failed for notes: " + r.error().message);
  }
  return {};
}

}  // namespace

// Archived and soft-deleted rows count too, so they also keep the samples out.
Result<std::int64_t> query_task_count_for_seed(db::Connection& conn, std::string_view user_id) {
  return count_rows(conn, "SELECT COUNT(*) FROM tasks WHERE user_id = ?1", user_id);
}

Result<std::int64_t> query_note_count_for_seed(db::Connection& conn, std::string_view user_id) {
  return count_rows(conn, "SELECT COUNT(*) FROM notes WHERE user_id = ?1", user_id);
}

Status insert_first_run_samples(db::Connection& conn) { return insert_first_run_samples(conn, time::now_millis()); }

Status insert_first_run_samples(db::Connection& conn, std::int64_t now_ms) {
  // Dates follow the local calendar at the moment of seeding.
  const auto today = time::parse_date(time::local_date_of_millis(now_ms));
  // If the local date can't be parsed, the UTC day number is used: 1,700,000,000,000 / 86,400,000
  // gives day 19675.
  const std::int64_t today_days = today ? time::days_from_civil(*today) : now_ms / 86'400'000;

  auto tasks = query_task_count_for_seed(conn, kLocalUser);
  if (!tasks) return fail("DB seed check failed for tasks: " + tasks.error());
  if (*tasks == 0) TRY_VOID(insert_tasks(conn, now_ms, today_days));

  auto notes = query_note_count_for_seed(conn, kLocalUser);
  if (!notes) return fail("DB seed check failed for notes: " + notes.error());
  if (*notes == 0) TRY_VOID(insert_notes(conn, now_ms));
  return {};
}

}  // namespace tovemar::db_setup
