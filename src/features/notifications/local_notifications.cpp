// The local notification commands.
#include "features/notifications/local_notifications.h"

#include <algorithm>

#include <fmt/format.h>

#include "platform/notifications.h"
#include "util/text.h"
#include "util/time.h"
#include "workspace_access/error_codes.h"
#include "workspace_access/guards.h"
#include "workspace_access/operation_token.h"
#include "workspace_access/workspace_guard.h"

namespace tovemar::notifications {

// Reads and writes notification rows for one workspace at a time, and hands a desktop notification
// to the platform. Each table command first opens a guarded workspace connection and then works
// with the connection, lifecycle and workspace id that the guard holds. Listing turns rows into
// records by column position, so the query and the row reader depend on the shared column list.
// Storing makes its checks and its writes inside one transaction, so a refusal halfway stores
// nothing.
TOVEMAR_RECORD_DEFINE(NotificationLocalRecord)

namespace {

// Applies only when the caller gives no limit; it does not pass through the clamp.
constexpr std::int64_t kDefaultListLimit = 100;
constexpr std::int64_t kMaxListLimit = 500;

// One text for every refusal, so a caller cannot tell a mixed batch from an outdated token or an
// id held by another workspace.
std::string denied() { return std::string(workspace_access::kWorkspaceAccessDenied); }

// Puts the failed step before the database's own text, as in "DB local notifications tx failed:
// <message>".
std::string with_context(std::string_view context, const db::DbError& err) {
  return fmt::format("{}: {}", context, err.message);
}

}  // namespace

// Columns are read by position, 0 to 8, so a change to the order of kNotificationColumns must be
// made here too. The first column that fails ends the read with its error, and the half-filled
// record is dropped.
db::DbResult<NotificationLocalRecord> notification_record_from_row(const db::Statement& row) {
  NotificationLocalRecord r;
  auto take_text = [&](int i, std::string& out) -> db::DbStatus {
    auto v = row.get_text(i);
    if (!v) return std::unexpected(v.error());
    out = std::move(*v);
    return {};
  };
  // Entity type and entity id may be null in the table; null becomes an empty optional, not an
  // empty string.
  auto take_optional_text = [&](int i, std::optional<std::string>& out) -> db::DbStatus {
    auto v = row.get_optional_text(i);
    if (!v) return std::unexpected(v.error());
    out = std::move(*v);
    return {};
  };
  if (auto s = take_text(0, r.id); !s) return std::unexpected(s.error());
  if (auto s = take_text(1, r.workspace_id); !s) return std::unexpected(s.error());
  if (auto s = take_text(2, r.type); !s) return std::unexpected(s.error());
  if (auto s = take_text(3, r.title); !s) return std::unexpected(s.error());
  if (auto s = take_text(4, r.body); !s) return std::unexpected(s.error());
  if (auto s = take_optional_text(5, r.entity_type); !s) return std::unexpected(s.error());
  if (auto s = take_optional_text(6, r.entity_id); !s) return std::unexpected(s.error());
  auto created = row.get_i64(7);
  if (!created) return std::unexpected(created.error());
  r.created_at = *created;
  // Stays empty for an item that has no stored read time.
  auto read = row.get_optional_i64(8);
  if (!read) return std::unexpected(read.error());
  r.read_at = *read;
  return r;
}

Result<std::vector<NotificationLocalRecord>> notifications_local_list(state::AppRuntimeState&, db::DatabaseState& state,
                                                                      const std::string& workspace_id,
                                                                      std::optional<std::int64_t> limit) {
  auto guard = TRY(workspace_access::open_workspace_connection(state, workspace_id));
  // Zero or -5 becomes 1, 2000 becomes 500, and a missing limit gives 100. The lower bound matters
  // because SQLite takes a negative LIMIT as no limit at all.
  const std::int64_t row_limit = limit ? std::clamp<std::int64_t>(*limit, 1, kMaxListLimit) : kDefaultListLimit;
  // Only the constant column list is formatted into the text; the workspace id and the limit are
  // bound. Items with the same creation time come in no fixed order, since there is no second sort
  // key.
  auto stmt = guard.connection().prepare(fmt::format(
      "SELECT {} FROM notifications_local WHERE workspace_id = ?1 ORDER BY created_at DESC LIMIT ?2",
      kNotificationColumns));
  if (!stmt) return fail(with_context("DB local notifications prepare failed", stmt.error()));
  if (auto bound = stmt->bind_all(guard.workspace_id(), row_limit); !bound) {
    return fail(with_context("DB local notifications query failed", bound.error()));
  }
  std::vector<NotificationLocalRecord> out;
  // A step has three outcomes: an error, no further row, or a row to read. An error partway drops
  // the records gathered so far, so a caller gets the full list or none.
  for (;;) {
    const auto has_row = stmt->step();
    if (!has_row) return fail(with_context("DB local notifications parse failed", has_row.error()));
    if (!*has_row) break;
    auto record = notification_record_from_row(*stmt);
    if (!record) return fail(with_context("DB local notifications parse failed", record.error()));
    out.push_back(std::move(*record));
  }
  return out;
}

Result<OkResult> notifications_local_upsert(state::AppRuntimeState&, db::DatabaseState& state,
                                            const state::NativeWorkspaceOperationToken& operation,
                                            const std::vector<NotificationLocalRecord>& items) {
  // Must come before the first item is looked at, as front() on an empty vector is undefined.
  if (items.empty()) return OkResult{};
  // The first item sets the workspace for the batch. " w1 " and "w1" agree because both sides are
  // trimmed; "w1" and "w2" refuse the batch before the database is opened.
  const std::string workspace_id = text::trimmed(items.front().workspace_id);
  for (const auto& item : items) {
    if (text::trim(item.workspace_id) != workspace_id) return fail(denied());
  }

  auto guard = TRY(workspace_access::open_workspace_connection(state, workspace_id));
  auto& conn = guard.connection();
  // Begun before the access, token and ownership checks, so that what they read and what is
  // written below belong to the same transaction. Each early return from here on leaves it
  // uncommitted.
  auto tx = db::Transaction::begin(conn);
  if (!tx) return fail(with_context("DB local notifications tx failed", tx.error()));
  TRY(workspace_access::require_workspace_access(conn, guard.lifecycle(), workspace_id));
  if (!workspace_access::operation_token_matches_workspace(state, conn, guard.lifecycle(), operation, workspace_id)) {
    return fail(denied());
  }

  // An id is the interface's choice, so one workspace could name another's
  // item; taking it over would move that item out of its workspace.
  for (const auto& item : items) {
    const auto stored = workspace_access::read_one_text(conn, "SELECT workspace_id FROM notifications_local WHERE id = ?1",
                                                        {item.id});
    // The outer result is the lookup itself: if it fails, the batch is refused instead of being
    // written unchecked. An empty inner value passes, which is how a new id gets through.
    if (!stored) return fail(denied());
    if (*stored && text::trim(**stored) != workspace_id) return fail(denied());
  }

  // A stored id is updated in place. With a stored read time of 500, an incoming null leaves 500
  // and an incoming 700 replaces it. If an id occurs twice in a batch, the later item wins by the
  // same rule.
  auto stmt = conn.prepare(R"(
INSERT INTO notifications_local(id, workspace_id, type, title, body, entity_type, entity_id, created_at, read_at)
VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)
ON CONFLICT(id) DO UPDATE SET
  workspace_id = excluded.workspace_id, type = excluded.type, title = excluded.title, body = excluded.body,
  entity_type = excluded.entity_type, entity_id = excluded.entity_id, created_at = excluded.created_at,
  read_at = COALESCE(excluded.read_at, notifications_local.read_at))");
  if (!stmt) return fail(with_context("DB local notifications upsert failed", stmt.error()));
  for (const auto& item : items) {
    // The one prepared statement serves the whole batch, and SQLite refuses new bindings on a
    // statement that has been stepped and not reset.
    stmt->reset();
    // The trimmed id the checks used: an untrimmed one would escape the
    // workspace's purge and its listing.
    if (auto bound = stmt->bind_all(item.id, workspace_id, item.type, item.title, item.body, item.entity_type,
                                    item.entity_id, item.created_at, item.read_at);
        !bound) {
      return fail(with_context("DB local notifications upsert failed", bound.error()));
    }
    if (auto ran = stmt->run(); !ran) return fail(with_context("DB local notifications upsert failed", ran.error()));
  }
  if (auto committed = tx->commit(); !committed) {
    return fail(with_context("DB local notifications commit failed", committed.error()));
  }
  return OkResult{};
}

Result<OkResult> notifications_local_mark_read(state::AppRuntimeState&, db::DatabaseState& state, const std::string& id,
                                               std::optional<std::int64_t> read_at) {
  auto guard = TRY(workspace_access::open_workspace_connection(state, std::nullopt));
  auto& conn = guard.connection();
  // The UPDATE below selects by id alone, so this check is what keeps the change inside the active
  // workspace; it has to run first.
  TRY_VOID(workspace_access::require_notification_in_workspace(conn, guard.lifecycle(), guard.workspace_id(), id));
  // Unlike the upsert, this replaces a read time that is already stored, so marking an item twice
  // keeps the later call's value.
  const std::int64_t at = read_at.value_or(time::now_millis());
  auto stmt = conn.prepare("UPDATE notifications_local SET read_at = ?2 WHERE id = ?1");
  if (!stmt) return fail(with_context("DB local notifications mark read failed", stmt.error()));
  if (auto bound = stmt->bind_all(id, at); !bound) {
    return fail(with_context("DB local notifications mark read failed", bound.error()));
  }
  if (auto ran = stmt->run(); !ran) return fail(with_context("DB local notifications mark read failed", ran.error()));
  return OkResult{};
}

// The handle is dereferenced here, so it must refer to an application.
Result<OkResult> desktop_notify(const platform::AppHandle& app, const std::string& title, const std::string& body) {
  TRY_VOID(platform::send_desktop_notification(*app, title, body));
  return OkResult{};
}

}  // namespace tovemar::notifications
