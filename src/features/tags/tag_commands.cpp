// The tag name resolution command.
#include "features/tags/tag_commands.h"

#include "db/active_workspace.h"
#include "db/connection.h"
#include "util/ids.h"
#include "util/text.h"
#include "workspace_access/workspace_guard.h"

namespace tovemar::tags {

// Turns a list of tag references into a map from reference to display name, for the active
// workspace. Each reference starts out as its own name, and only one shaped like a UUID is looked
// up and may be replaced. A reference that finds nothing is therefore still present in the answer,
// while a database error ends the command without a map.
TOVEMAR_RECORD_DEFINE(LocalTagNamesInput)

namespace {

// None means no row that is undeleted in this workspace; a failed step is an error instead.
Result<std::optional<std::string>> live_tag_name(db::Connection& conn, std::string_view workspace_id,
                                                 std::string_view id) {
  constexpr std::string_view kContext = "DB tag lookup by id failed";
  auto stmt = conn.prepare("SELECT name FROM tags WHERE workspace_id = ?1 AND id = ?2 AND deleted_at IS NULL LIMIT 1");
  if (!stmt) return fail(db::db_error_with_context(stmt.error(), kContext));
  if (auto b = stmt->bind_all(workspace_id, id); !b) return fail(db::db_error_with_context(b.error(), kContext));
  const auto has_row = stmt->step();
  if (!has_row) return fail(db::db_error_with_context(has_row.error(), kContext));
  if (!*has_row) return std::optional<std::string>();
  auto name = stmt->get_text(0);
  if (!name) return fail(db::db_error_with_context(name.error(), kContext));
  return std::optional<std::string>(std::move(*name));
}

}  // namespace

Result<std::map<std::string, std::string>> local_tag_names_resolve(state::AppRuntimeState&, db::DatabaseState& db,
                                                                   const LocalTagNamesInput& input) {
  auto guard = TRY(workspace_access::open_workspace_connection(db, std::nullopt));
  auto& conn = guard.connection();
  const std::string workspace = TRY(db::active_workspace_id(conn));
  std::map<std::string, std::string> names;
  for (const auto& raw : input.tag_ids) {
    std::string key = text::trimmed(raw);
    // Tested after trimming, so " home " and "home" share one entry and a repeated id costs one
    // query.
    if (key.empty() || names.contains(key)) continue;
    std::string name = key;
    // The id is looked up as written: an upper-case spelling finds only a
    // tag stored in exactly that form.
    if (ids::parses_as_uuid(key)) {
      if (auto found = TRY(live_tag_name(conn, workspace, key))) name = std::move(*found);
    }
    // Both strings are moved, so this stays last in the loop.
    names.emplace(std::move(key), std::move(name));
  }
  return names;
}

}  // namespace tovemar::tags
