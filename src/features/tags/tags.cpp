// Tag lookups, creation by name and the task tag removal rule.
#include "features/tags/tags.h"

#include <set>

#include "db/connection.h"
#include "db/row.h"
#include "db/statements.h"
#include "json/coerce.h"
#include "util/ids.h"
#include "util/text.h"
#include "util/time.h"

namespace tovemar::tags {

namespace {

// Finds tags by name, creates the ones that are missing and decides whether a task may lose tags.
// Ensuring a tag goes through the lookup by name first and inserts only when that finds nothing.
// The removal rule stands apart: it compares the stored tag ids of a task with the proposed ones
// and changes nothing. Tasks of the workspace named here are exempt from it.
constexpr std::string_view kDefaultWorkspace = "default";

}  // namespace

// Both names are trimmed and lower-cased in the query, so " Home" matches "home". SQLite's
// built-in LOWER folds ASCII letters only. Without an ORDER BY, which row is returned is not fixed
// if several match.
Result<std::optional<LiveTag>> tag_find_live_by_name(db::Connection& conn, std::string_view workspace_id,
                                                     std::string_view name) {
  return db::query_optional(
      conn, R"sql(
SELECT id, server_version FROM tags
WHERE workspace_id = ?1 AND deleted_at IS NULL AND LOWER(TRIM(name)) = LOWER(TRIM(?2))
LIMIT 1)sql",
      "DB tag sync lookup by name failed",
      [](const db::Statement& row) -> db::DbResult<LiveTag> {
        return LiveTag{TRY(row.get_text(0)), TRY(row.get_i64(1))};
      },
      workspace_id, name);
}

Result<std::optional<EnsuredTag>> tag_ensure_by_name(db::Connection& conn, std::string_view workspace_id,
                                                     std::string_view name, bool report_unsynced) {
  const std::string trimmed = text::trimmed(name);
  if (trimmed.empty()) return std::optional<EnsuredTag>();
  // Text shaped like a UUID is taken to be a tag id already and returned without checking that
  // such a tag exists.
  if (ids::parses_as_uuid(trimmed)) return std::optional<EnsuredTag>(EnsuredTag{trimmed, std::nullopt});
  if (auto found = TRY(tag_find_live_by_name(conn, workspace_id, trimmed))) {
    EnsuredTag tag{std::move(found->id), std::nullopt};
    // New rows start at server_version 0, so a tag is announced again on each reporting call until
    // it has a positive version. The name given is the caller's trimmed spelling: "home" for a
    // stored "Home".
    if (report_unsynced && found->server_version <= 0) tag.name_to_announce = trimmed;
    return std::optional<EnsuredTag>(std::move(tag));
  }
  // Names are unique per workspace only through this lookup before insert;
  // the schema has no index for it.
  const std::string id = ids::new_uuid_v4();
  const std::int64_t now = time::now_millis();
  TRY(db::run_write(conn, R"sql(
INSERT INTO tags(id, workspace_id, name, color, server_version, deleted_at, created_at, updated_at)
VALUES (?1, ?2, ?3, NULL, 0, NULL, ?4, ?4))sql",
                    "DB local tag ensure failed", id, workspace_id, trimmed, now));
  // None does not mean that nothing was written: the row is already inserted here, and its id is
  // returned only to a caller that asked for the report.
  if (!report_unsynced) return std::optional<EnsuredTag>();
  return std::optional<EnsuredTag>(EnsuredTag{id, trimmed});
}

Status task_tags_removal_guard(db::Connection& conn, std::string_view task_id,
                               const std::vector<std::string>& new_tag_ids) {
  constexpr std::string_view kContext = "DB task tag validation failed";
  auto stmt = conn.prepare("SELECT workspace_id, tag_ids FROM tasks WHERE user_id = ?1 AND id = ?2");
  if (!stmt) return fail(db::db_error_with_context(stmt.error(), kContext));
  if (auto b = stmt->bind_all(std::string_view("local"), task_id); !b) {
    return fail(db::db_error_with_context(b.error(), kContext));
  }
  const auto has_row = stmt->step();
  if (!has_row) return fail(db::db_error_with_context(has_row.error(), kContext));
  if (!*has_row) return fail(std::string(kTaskNotFound));
  // As the task reader reads them: an unreadable workspace is "", the list
  // column must be text, and text that is not an array of strings is empty.
  const std::string workspace = db::row_get_optional_text(*stmt, "workspace_id").value_or("");
  // Read before the exemption for the default workspace, so an unreadable tag column is an error
  // there as well.
  auto list_text = stmt->get_text(1);
  if (!list_text) return fail(db::db_error_with_context(list_text.error(), kContext));
  if (workspace == kDefaultWorkspace) return {};
  const auto current = json::parse_json_string_list(*list_text);
  // The transparent comparison lets the loop below search with a string_view without building a
  // string.
  std::set<std::string, std::less<>> wanted;
  for (const auto& t : new_tag_ids) wanted.insert(text::trimmed(t));
  for (const auto& t : current) {
    const std::string_view id = text::trim(t);
    if (id.empty()) continue;
    // Only a lost id is refused. With a and b stored, the new list b, a, c passes, while b, c
    // fails because a is gone.
    if (!wanted.contains(id)) return fail(std::string(kTagRemovalRestricted));
  }
  return {};
}

}  // namespace tovemar::tags
