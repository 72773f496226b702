// The personal top three and the focus command's writes.
#include "features/tasks/task_focus.h"

#include <fmt/format.h>

#include <unordered_map>

#include "db/active_workspace.h"
#include "features/tasks/outbox_mutations.h"
#include "features/tasks/session_services.h"
#include "features/tasks/task_queries.h"
#include "features/tasks/task_statements.h"
#include "util/time.h"

namespace tovemar::tasks {

namespace {

using detail::run_write;

// Rank rows whose task is gone, done, archived or deleted hold no place.
constexpr std::string_view kStaleCleanupSql = R"(
DELETE FROM personal_work_item_focus_ranks
WHERE workspace_id = ?1 AND user_id = ?2
  AND task_id NOT IN (SELECT id FROM tasks WHERE workspace_id = ?1 AND user_id = ?3 AND is_done = 0
                      AND archived_at IS NULL AND deleted_at IS NULL))";

// Tells a move from a new entry: a task that already has a rank is not tested against the limit of
// three.
constexpr std::string_view kRankOfTaskSql = R"(
SELECT rank FROM personal_work_item_focus_ranks WHERE workspace_id = ?1 AND user_id = ?2 AND task_id = ?3 LIMIT 1)";

// The join repeats the conditions for an active task, so a leftover rank row of a finished task is
// not counted even where the stale cleanup has not run, as in personal_top3_count.
constexpr std::string_view kActiveCountSql = R"(
SELECT COUNT(*) FROM personal_work_item_focus_ranks AS r JOIN tasks AS t ON t.id = r.task_id
WHERE r.workspace_id = ?1 AND r.user_id = ?2 AND r.rank BETWEEN 1 AND 3 AND t.workspace_id = ?1
  AND t.user_id = ?3 AND t.is_done = 0 AND t.archived_at IS NULL AND t.deleted_at IS NULL)";

// Leaves out the task itself, so giving it the rank it already has is no conflict.
constexpr std::string_view kRankHolderSql = R"(
SELECT task_id FROM personal_work_item_focus_ranks
WHERE workspace_id = ?1 AND user_id = ?2 AND rank = ?3 AND task_id <> ?4 LIMIT 1)";

// The conflict key is workspace, user and task, so a task has at most one rank row per user and a
// move overwrites it instead of adding another.
constexpr std::string_view kUpsertRankSql = R"(
INSERT INTO personal_work_item_focus_ranks(workspace_id, user_id, task_id, rank, updated_at)
VALUES (?1, ?2, ?3, ?4, ?5)
ON CONFLICT(workspace_id, user_id, task_id) DO UPDATE SET rank = excluded.rank, updated_at = excluded.updated_at)";

// The count of deleted rows tells the callers whether there was a rank to remove, and so whether
// an outbox entry is due.
constexpr std::string_view kDeleteRankSql = R"(
DELETE FROM personal_work_item_focus_ranks WHERE workspace_id = ?1 AND user_id = ?2 AND task_id = ?3)";

// Unlike set_column_focus, this refuses a rank that another task holds instead of taking it away.
// The change and its outbox entry share one transaction.
Result<TaskRecord> set_personal_focus(db::Connection& conn, std::string_view task_id,
                                      std::optional<std::int64_t> rank, std::string_view user_id) {
  const std::string workspace = TRY(db::active_workspace_id(conn));
  const std::string device_id = TRY(device_id_of(conn));
  const TaskRecord task = TRY(task_get_by_id(conn, task_id));
  // Tested before the set and clear branches part, so an inactive task is refused for clearing
  // too.
  if (task.is_done || task.archived_at || task.deleted_at) return fail(std::string(kTop3InactiveItem));
  const std::int64_t now = time::now_millis();
  // The write lock is taken up front, so the count and the holder read below still hold when the
  // rank is written.
  auto tx = db::Transaction::begin(conn, "BEGIN IMMEDIATE");
  if (!tx) return fail("DB personal focus transaction begin failed: " + tx.error().message);
  if (rank) {
    // Must come before the holder lookup, which reads only the rank table: without it, the
    // leftover row of a finished task would block its rank.
    TRY(run_write(conn, kStaleCleanupSql, "DB personal focus stale cleanup failed", workspace, user_id,
                  kLocalOwner));
    const auto current =
        TRY(db::query_optional(conn, kRankOfTaskSql, "DB personal focus lookup failed", db::first_i64, workspace,
                               user_id, task_id));
    // With A on 1 and B on 3, A may move to 2. With all three ranks taken, a fourth task fails
    // here, while A moving to 2 passes this test and fails on the holder instead.
    if (!current) {
      const auto count = TRY(db::query_optional(conn, kActiveCountSql, "DB personal focus count failed", db::first_i64,
                                                workspace, user_id, kLocalOwner));
      if (count.value_or(0) >= 3) return fail(std::string(kTop3Full));
    }
    const auto holder = TRY(db::query_optional(conn, kRankHolderSql, "DB personal focus rank lookup failed",
                                               db::first_text, workspace, user_id, *rank, task_id));
    if (holder) return fail(std::string(kTop3RankConflict));
    TRY(run_write(conn, kUpsertRankSql, "DB personal focus upsert failed", workspace, user_id, task_id, *rank, now));
    // Doubled braces are literal ones in fmt, so rank 2 gives {"rank":2}.
    const std::string payload = fmt::format("{{\"rank\":{}}}", *rank);
    TRY(insert_outbox_mutation(conn, device_id, workspace, kFocusRankEntity, "set", task_id, std::nullopt, payload,
                               now));
  } else {
    const auto deleted =
        TRY(run_write(conn, kDeleteRankSql, "DB personal focus delete failed", workspace, user_id, task_id));
    // Clearing a task that had no rank still succeeds but queues nothing.
    if (deleted > 0) {
      TRY(insert_outbox_mutation(conn, device_id, workspace, kFocusRankEntity, "remove", task_id, std::nullopt,
                                 "{}", now));
    }
  }
  if (auto c = tx->commit(); !c) return fail("DB personal focus transaction commit failed: " + c.error().message);
  // The row carries the focus_rank column and not the personal rank, so the record goes through
  // the overlay, which works on a list, as a list of one.
  std::vector<TaskRecord> one{TRY(task_get_by_id(conn, task_id))};
  TRY_VOID(overlay_personal_focus_ranks(conn, workspace, user_id, one));
  return std::move(one.front());
}

// Here the newest request wins: the former holder of the rank loses it, and its update time is not
// changed.
Result<TaskRecord> set_column_focus(db::Connection& conn, std::string_view task_id,
                                    std::optional<std::int64_t> rank) {
  const std::int64_t now = time::now_millis();
  auto tx = db::Transaction::begin(conn, "BEGIN IMMEDIATE");
  if (!tx) return fail("DB focus transaction begin failed: " + tx.error().message);
  if (rank) {
    // A rank belongs to one task of the whole local database.
    TRY(run_write(conn, "UPDATE tasks SET focus_rank = NULL WHERE user_id = ?1 AND focus_rank = ?2 AND id <> ?3",
                  "DB focus rank rebalance failed", kLocalOwner, *rank, task_id));
    // Ranking a task also takes it out of the inbox; the clearing branch below does not put it
    // back.
    TRY(run_write(conn, R"(
UPDATE tasks SET focus_rank = ?1, in_inbox = 0, updated_at = ?2, last_touched_at = ?2, stuck_at = NULL
WHERE user_id = ?3 AND id = ?4)",
                  "DB task focus update failed", *rank, now, kLocalOwner, task_id));
  } else {
    TRY(run_write(conn, R"(
UPDATE tasks SET focus_rank = NULL, updated_at = ?1, last_touched_at = ?1, stuck_at = NULL
WHERE user_id = ?2 AND id = ?3)",
                  "DB task focus clear failed", now, kLocalOwner, task_id));
  }
  if (auto c = tx->commit(); !c) return fail("DB focus transaction commit failed: " + c.error().message);
  return task_get_by_id(conn, task_id);
}

}  // namespace

// More than a read: each call also passes the active workspace to the backfill of older rows, and
// a failure there fails the call. Sync switched on with the "default" workspace still answers
// false, which selects the focus_rank column.
Result<bool> personal_focus_enabled(db::Connection& conn) {
  const auto settings = TRY(db::read_sync_settings(conn));
  TRY_VOID(db::backfill_legacy_workspace_ids(conn, settings.active_workspace_id));
  return settings.sync_enabled && settings.active_workspace_id != "default";
}

Status overlay_personal_focus_ranks(db::Connection& conn, std::string_view workspace_id, std::string_view user_id,
                                    std::vector<TaskRecord>& records) {
  // Without personal focus the records keep the rank from their own column.
  if (!TRY(personal_focus_enabled(conn))) return {};
  // Column ranks are wiped first, so a task without a personal rank shows none instead of an old
  // column value.
  for (auto& r : records) r.focus_rank.reset();
  auto stmt = conn.prepare("SELECT task_id, rank FROM personal_work_item_focus_ranks WHERE workspace_id = ?1 AND user_id = ?2");
  if (!stmt) return fail("DB personal Top 3 rank query prepare failed: " + stmt.error().message);
  if (auto b = stmt->bind_all(workspace_id, user_id); !b) {
    return fail("DB personal Top 3 rank query failed: " + b.error().message);
  }
  // All of the user's ranks are loaded once and looked up by task id, which saves a query for each
  // record.
  std::unordered_map<std::string, std::int64_t> ranks;
  while (true) {
    const auto has_row = stmt->step();
    if (!has_row) return fail("DB personal Top 3 rank parse failed: " + has_row.error().message);
    if (!*has_row) break;
    auto id = stmt->get_text(0);
    if (!id) return fail("DB personal Top 3 rank parse failed: " + id.error().message);
    const auto rank = stmt->get_i64(1);
    if (!rank) return fail("DB personal Top 3 rank parse failed: " + rank.error().message);
    // A rank outside 1 to 3 is passed over, in line with the range in the count and list queries.
    if (*rank >= 1 && *rank <= 3) ranks.emplace(std::move(*id), *rank);
  }
  for (auto& r : records) {
    // Inactive tasks have already had their rank reset, so passing over them leaves them unranked
    // even if a rank row remains.
    if (r.is_done || r.archived_at || r.deleted_at) continue;
    if (const auto it = ranks.find(r.id); it != ranks.end()) r.focus_rank = it->second;
  }
  return {};
}

Result<std::int64_t> personal_top3_count(db::Connection& conn, std::string_view workspace_id,
                                         std::string_view user_id) {
  // Counts from the same place the ranks are written to in the current mode, so the number agrees
  // with what task_set_focus_on stores.
  if (TRY(personal_focus_enabled(conn))) {
    const auto n = TRY(db::query_optional(conn, kActiveCountSql, "DB personal Top 3 count query failed", db::first_i64,
                                          workspace_id, user_id, kLocalOwner));
    return n.value_or(0);
  }
  const auto n = TRY(db::query_optional(conn, R"(
SELECT COUNT(*) FROM tasks WHERE user_id = ?1 AND workspace_id = ?2 AND is_done = 0 AND archived_at IS NULL
  AND focus_rank BETWEEN 1 AND 3)",
                                        "DB top3 count query failed", db::first_i64, kLocalOwner, workspace_id));
  return n.value_or(0);
}

Result<std::vector<TaskRecord>> focus_tasks_list(db::Connection& conn, std::string_view workspace_id,
                                                 std::string_view user_id) {
  if (TRY(personal_focus_enabled(conn))) {
    static constexpr TaskQueryTexts kTexts{
        "DB personal focus task query prepare failed", "DB personal focus task query failed",
        "DB personal focus task row iteration failed", "DB personal focus task parse failed"};
    auto list = TRY(query_tasks(conn, R"(
SELECT t.* FROM tasks t JOIN personal_work_item_focus_ranks r ON r.task_id = t.id
WHERE t.user_id = ?1 AND t.workspace_id = ?2 AND t.is_done = 0 AND t.archived_at IS NULL AND t.deleted_at IS NULL
  AND r.workspace_id = ?2 AND r.user_id = ?3 AND r.rank BETWEEN 1 AND 3
ORDER BY r.rank ASC, t.updated_at DESC)",
                                kTexts, kLocalOwner, workspace_id, user_id));
    // The join selects and sorts by personal rank, but t.* still brings the column's value, so the
    // overlay must put the personal rank into each record.
    TRY_VOID(overlay_personal_focus_ranks(conn, workspace_id, user_id, list));
    return list;
  }
  static constexpr TaskQueryTexts kTexts{"DB focus task query prepare failed", "DB focus task query failed",
                                         "DB focus task row iteration failed", "DB focus task parse failed"};
  // Tasks with the same rank are ordered by the latest update first.
  return query_tasks(conn, R"(
SELECT * FROM tasks WHERE user_id = ?1 AND workspace_id = ?2 AND is_done = 0 AND archived_at IS NULL
  AND focus_rank BETWEEN 1 AND 3
ORDER BY focus_rank ASC, updated_at DESC)",
                     kTexts, kLocalOwner, workspace_id);
}

// The mode is asked anew on each call, so a change of the sync settings takes effect at the next
// write. The column path needs no user id, as it writes under the local owner.
Result<TaskRecord> task_set_focus_on(db::Connection& conn, std::string_view task_id,
                                     std::optional<std::int64_t> rank, std::string_view user_id) {
  if (TRY(personal_focus_enabled(conn))) return set_personal_focus(conn, task_id, rank, user_id);
  return set_column_focus(conn, task_id, rank);
}

// Opens no transaction of its own: the caller must have one open, or the deletion and its outbox
// entry could be stored apart. The caller also passes its time stamp, so the entry carries the
// same time as the change that caused it.
Status remove_personal_focus_row(db::Connection& conn, std::string_view workspace_id, std::string_view user_id,
                                 std::string_view task_id, std::string_view device_id, std::int64_t now_ms,
                                 std::string_view cleanup_context) {
  const auto deleted = TRY(run_write(conn, kDeleteRankSql, cleanup_context, workspace_id, user_id, task_id));
  if (deleted > 0) {
    TRY(insert_outbox_mutation(conn, device_id, workspace_id, kFocusRankEntity, "remove", task_id, std::nullopt,
                               "{}", now_ms));
  }
  return {};
}

}  // namespace tovemar::tasks
