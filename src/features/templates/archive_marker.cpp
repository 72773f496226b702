// The workspace archive marker commands. The lookup and the following write
// are not in a transaction: the guard's lifecycle lock keeps other
// workspace commands out meanwhile.
#include "features/templates/archive_marker.h"

#include "db/active_workspace.h"
#include "db/connection.h"
#include "db/statements.h"
#include "features/tags/tags.h"
#include "util/ids.h"
#include "util/text.h"
#include "util/time.h"
#include "workspace_access/archive_payload.h"
#include "workspace_access/workspace_guard.h"

namespace tovemar::templates {

// Reads, writes and tombstones the tag row that marks the active workspace as archived. Each
// command opens the guarded connection, takes the active workspace id from it and keeps the guard
// in a local until it returns, so its lookup and its write share one connection under one lock.
// Reading runs from the tag row through the outbox check to the decoded payload; writing runs the
// other way and encodes the payload before it looks for the row. The default workspace is turned
// away before any tag is read: get and clear answer null, set answers an error.
TOVEMAR_RECORD_DEFINE(WorkspaceArchiveState)
TOVEMAR_RECORD_DEFINE(WorkspaceArchiveWriteResult)

namespace {

namespace wa = workspace_access;

constexpr std::string_view kDefaultWorkspace = "default";

// Holds only what the read command needs from the row. `color` stays empty both for SQL null and
// for a value that cannot be read as text, so state_of treats the two alike.
struct Marker {
  std::string id;
  std::optional<std::string> color;
  std::int64_t server_version = 0;
  std::int64_t updated_at = 0;
};

// The guard travels with the id because it owns the connection the commands work on. Keep this
// value alive for as long as a reference from `guard.connection()` is in use.
struct Workspace {
  wa::NativeWorkspaceGuard guard;
  std::string id;
};

Result<Workspace> open_active_workspace(db::DatabaseState& db) {
  auto guard = TRY(wa::open_workspace_connection(db, std::nullopt));
  // The id has to be read before the guard is moved into the result below.
  std::string id = TRY(db::active_workspace_id(guard.connection()));
  return Workspace{std::move(guard), std::move(id)};
}

// Both sides of the name comparison are trimmed and lowercased, so a row whose name differs only
// in ASCII case or outer spaces is still found. Tombstoned rows are skipped. LIMIT 1 without an
// ORDER BY promises no particular row should several match.
Result<std::optional<Marker>> find_marker(db::Connection& conn, std::string_view workspace) {
  constexpr std::string_view kContext = "Workspace archive tag lookup failed";
  auto stmt = conn.prepare(R"sql(
SELECT id, color, server_version, updated_at FROM tags
WHERE workspace_id = ?1 AND deleted_at IS NULL AND LOWER(TRIM(name)) = LOWER(TRIM(?2))
LIMIT 1)sql");
  if (!stmt) return fail(db::db_error_with_context(stmt.error(), kContext));
  if (auto b = stmt->bind_all(workspace, kWorkspaceArchiveTagName); !b) {
    return fail(db::db_error_with_context(b.error(), kContext));
  }
  // The result has two layers: the outer one says whether the step worked, the inner one whether
  // there was a row. No row is a normal answer and must not be reported as an error.
  const auto has_row = stmt->step();
  if (!has_row) return fail(db::db_error_with_context(has_row.error(), kContext));
  if (!*has_row) return std::optional<Marker>();
  Marker m;
  auto id = stmt->get_text(0);
  if (!id) return fail(db::db_error_with_context(id.error(), kContext));
  m.id = std::move(*id);
  // A colour that is not text counts as no payload.
  if (auto color = stmt->get_optional_text(1)) m.color = std::move(*color);
  auto version = stmt->get_i64(2);
  if (!version) return fail(db::db_error_with_context(version.error(), kContext));
  m.server_version = *version;
  auto updated = stmt->get_i64(3);
  if (!updated) return fail(db::db_error_with_context(updated.error(), kContext));
  m.updated_at = *updated;
  return std::optional<Marker>(std::move(m));
}

// Whether the marker's change waits to be pushed (pending or sent).
Result<bool> queued_in_outbox(db::Connection& conn, std::string_view workspace, std::string_view tag_id) {
  constexpr std::string_view kContext = "DB outbox entity lookup failed";
  auto stmt = conn.prepare(R"sql(
SELECT 1 FROM outbox
WHERE workspace_id = ?1 AND LOWER(TRIM(entity)) = LOWER(TRIM(?2)) AND entity_id = ?3
  AND status IN ('pending', 'sent')
LIMIT 1)sql");
  if (!stmt) return fail(db::db_error_with_context(stmt.error(), kContext));
  // The query folds the entity text, so a row stored as " Tag " matches as well, while workspace,
  // entity id and status must match exactly.
  if (auto b = stmt->bind_all(workspace, std::string_view("tag"), tag_id); !b) {
    return fail(db::db_error_with_context(b.error(), kContext));
  }
  const auto has_row = stmt->step();
  if (!has_row) return fail(db::db_error_with_context(has_row.error(), kContext));
  return *has_row;
}

// Uses the payload only as a whole. If its `archived_at` is blank, its user id is dropped too, and
// the answer carries the row's update time with no user.
WorkspaceArchiveState state_of(const Marker& marker) {
  // The empty `archived_at` is a placeholder; both ways out of this function fill it.
  WorkspaceArchiveState state{marker.id, "", std::nullopt, marker.server_version};
  const std::string color = text::trimmed(marker.color.value_or(""));
  if (!color.empty()) {
    if (auto payload = wa::decode_workspace_archive_payload(color)) {
      if (auto at = text::normalize_optional_text(payload->archived_at)) {
        state.archived_at = std::move(*at);
        state.archived_by_user_id = text::normalize_optional_text(payload->archived_by_user_id);
        return state;
      }
    }
  }
  state.archived_at = time::millis_to_rfc3339(marker.updated_at);
  return state;
}

}  // namespace

Result<std::optional<WorkspaceArchiveState>> workspace_archive_state_get(state::AppRuntimeState&,
                                                                         db::DatabaseState& db) {
  auto ws = TRY(open_active_workspace(db));
  if (ws.id == kDefaultWorkspace) return std::optional<WorkspaceArchiveState>();
  auto& conn = ws.guard.connection();
  const auto marker = TRY(find_marker(conn, ws.id));
  if (!marker) return std::optional<WorkspaceArchiveState>();
  // An unconfirmed marker counts only while its change is on its way.
  if (marker->server_version <= 0 && !TRY(queued_in_outbox(conn, ws.id, marker->id))) {
    return std::optional<WorkspaceArchiveState>();
  }
  return std::optional<WorkspaceArchiveState>(state_of(*marker));
}

Result<WorkspaceArchiveWriteResult> workspace_archive_state_set(state::AppRuntimeState&, db::DatabaseState& db,
                                                                const std::string& archived_at,
                                                                const std::optional<std::string>& archived_by_user_id) {
  auto ws = TRY(open_active_workspace(db));
  if (ws.id == kDefaultWorkspace) return fail(std::string(kDefaultCannotBeArchived));
  auto& conn = ws.guard.connection();
  // Only blankness is tested here; the text is not parsed as a time. The trimmed form is what goes
  // into the payload.
  const std::string at = text::trimmed(archived_at);
  if (at.empty()) return fail(std::string(kArchivedAtRequired));
  const auto payload = wa::encode_workspace_archive_payload(
      wa::WorkspaceArchivePayload{at, text::normalize_optional_text(archived_by_user_id)});
  // Failing here leaves the tags table untouched, since no write has run yet.
  if (!payload) return fail("Workspace archive payload encode failed: " + payload.error());
  const std::int64_t now = time::now_millis();
  const std::string now_text = time::millis_to_rfc3339(now);
  const auto marker = TRY(tags::tag_find_live_by_name(conn, ws.id, kWorkspaceArchiveTagName));
  if (!marker) {
    const std::string id = ids::new_uuid_v4();
    // The new row starts at server version 0, so workspace_archive_state_get answers null until an
    // outbox entry for this id is pending or sent, or the version rises above 0.
    TRY(db::run_write(conn, R"sql(
INSERT INTO tags(id, workspace_id, name, color, server_version, deleted_at, created_at, updated_at)
VALUES (?1, ?2, ?3, ?4, 0, NULL, ?5, ?5))sql",
                      "Workspace archive tag create failed", id, ws.id, kWorkspaceArchiveTagName, *payload, now));
    return WorkspaceArchiveWriteResult{id, 0, true, now_text, now_text};
  }
  // `server_version` is left alone, so the version read with the marker is still right for the
  // answer below. The creation time is not looked up and is answered as null.
  TRY(db::run_write(conn, R"sql(
UPDATE tags SET name = ?1, color = ?2, deleted_at = NULL, updated_at = ?3 WHERE id = ?4)sql",
                    "Workspace archive tag update failed", kWorkspaceArchiveTagName, *payload, now, marker->id));
  return WorkspaceArchiveWriteResult{marker->id, marker->server_version, false, std::nullopt, now_text};
}

Result<std::optional<WorkspaceArchiveWriteResult>> workspace_archive_state_clear(state::AppRuntimeState&,
                                                                                 db::DatabaseState& db) {
  auto ws = TRY(open_active_workspace(db));
  if (ws.id == kDefaultWorkspace) return std::optional<WorkspaceArchiveWriteResult>();
  auto& conn = ws.guard.connection();
  const auto marker = TRY(tags::tag_find_live_by_name(conn, ws.id, kWorkspaceArchiveTagName));
  if (!marker) return std::optional<WorkspaceArchiveWriteResult>();
  const std::int64_t now = time::now_millis();
  // Setting `deleted_at` is enough to hide the marker, as find_marker takes only rows where it is
  // null. `color` is not in the statement and so keeps its value.
  TRY(db::run_write(conn, "UPDATE tags SET deleted_at = ?1, updated_at = ?1 WHERE id = ?2",
                    "Workspace archive tag clear failed", now, marker->id));
  return std::optional<WorkspaceArchiveWriteResult>(
      WorkspaceArchiveWriteResult{marker->id, marker->server_version, false, std::nullopt, time::millis_to_rfc3339(now)});
}

}  // namespace tovemar::templates
