// Template lookup, list and the custom template commands. Each command
// writes with one statement; the read-back that forms its answer is a
// statement of its own, so a failing read-back leaves the write in place.
#include "features/templates/templates.h"

#include <algorithm>

#include <fmt/format.h>
#include <sqlite3.h>

#include "db/active_database.h"
#include "db/active_workspace.h"
#include "db/connection.h"
#include "db/statements.h"
#include "json/json.h"
#include "session/token_commands.h"
#include "util/ids.h"
#include "util/text.h"
#include "util/time.h"
#include "workspace_access/guards.h"
#include "workspace_access/workspace_guard.h"

namespace tovemar::templates {

namespace {

namespace wa = workspace_access;

// Looks up, lists, creates, edits, archives and restores rows of `templates`. Commands on an
// existing template go through open_for_template, read the current row, refuse system templates,
// write, and answer with a fresh read by template_get_by_id. The guard stays in scope to the end
// of each command, also where the work runs on a second connection. Create, update and restore
// turn a constraint error into the name conflict text; the test looks at the low byte of the code,
// so an extended code such as SQLITE_CONSTRAINT_UNIQUE (2067, low byte 19) counts too.
bool is_constraint(const db::DbError& e) { return (e.code & 0xff) == SQLITE_CONSTRAINT; }

// A list that cannot be serialised is stored as an empty array, so the write goes on without tags.
std::string tags_json(const std::vector<std::string>& tags) { return json::to_text(tags).value_or("[]"); }

// The guard, after proving the template belongs to its workspace. The id is
// checked as passed, untrimmed.
Result<wa::NativeWorkspaceGuard> open_for_template(db::DatabaseState& db, std::string_view id) {
  auto guard = TRY(wa::open_workspace_connection(db, std::nullopt));
  TRY_VOID(wa::require_entity_in_workspace(guard.connection(), guard.lifecycle(), guard.workspace_id(),
                                           wa::kTemplateWorkspaceQuery, id));
  // Ownership passes to the caller, who must hold the guard until the command's work is done. When
  // the check above fails, the guard is released before the error is returned.
  return guard;
}

}  // namespace

// The one text for a name clash, given by create, update and restore alike.
std::string template_name_conflict(std::string_view name) {
  return fmt::format("A template named \"{}\" already exists. Rename before restoring.", name);
}

// Finds a template the active workspace may see: its own rows, plus system rows stored under no
// workspace, the active one or "default". An empty active workspace id lifts the workspace
// condition altogether. Archived rows are returned, which delete and restore rely on for their
// answers; deleted rows count as not found.
Result<TemplateRecord> template_get_by_id(db::Connection& conn, std::string_view id) {
  const std::string workspace = TRY(db::active_workspace_id(conn));
  constexpr std::string_view kContext = "DB template lookup failed";
  // Only the column list is formatted into the text, and the values are bound. Because the text is
  // a format string, a literal brace added to the SQL would have to be doubled.
  return db::query_one(conn, fmt::format(R"sql(
SELECT {} FROM templates
WHERE user_id = ?1 AND id = ?2 AND deleted_at IS NULL
  AND ((is_system = 1 AND (workspace_id = '' OR workspace_id = ?3 OR workspace_id = 'default'))
       OR ?3 = '' OR workspace_id = ?3)
LIMIT 1)sql",
                                         kTemplateColumns),
                       db::per_stage{"DB template lookup prepare failed", kContext, kContext, kContext},
                       kTemplateNotFound, read_template_row, kLocalOwner, id, workspace);
}

// Trims, lowercases and removes duplicates, keeping the order of first appearance: " Work ",
// "work", "" and "Home" become "work" and "home". Only ASCII letters are folded, so accented
// capitals stay distinct from their small forms. An absent list gives an empty one.
std::vector<std::string> normalize_template_auto_tags(const std::optional<std::vector<std::string>>& tags) {
  std::vector<std::string> out;
  if (!tags) return out;
  for (const auto& t : *tags) {
    std::string tag = text::ascii_lower(text::trim(t));
    if (tag.empty() || std::ranges::find(out, tag) != out.end()) continue;
    out.push_back(std::move(tag));
  }
  return out;
}

// An absent flag means that archived templates are left out. NOCASE puts "apple" before "Banana",
// where a plain byte comparison would put the capital first.
Result<std::vector<TemplateRecord>> template_list(state::AppRuntimeState&, db::DatabaseState& db,
                                                  const std::optional<bool>& include_archived) {
  // Not read again below, but it must stay in scope: its lock covers the query on the second
  // connection.
  auto guard = TRY(wa::open_workspace_connection(db, std::nullopt));
  auto conn = TRY(db::open_active_database(db));
  const std::string workspace = TRY(db::active_workspace_id(conn));
  // System templates come first whatever their names; custom ones only of
  // the active workspace.
  return db::query_rows(conn, fmt::format(R"sql(
SELECT {} FROM templates
WHERE user_id = ?1 AND deleted_at IS NULL AND (?2 = 1 OR archived_at IS NULL)
  AND ((is_system = 1 AND (workspace_id = '' OR workspace_id = 'default'))
       OR (is_system = 0 AND workspace_id = ?3))
ORDER BY is_system DESC, name COLLATE NOCASE)sql",
                                          kTemplateColumns),
                        db::per_stage{"DB template list prepare failed", "DB template list query failed",
                                      "DB template list row iteration failed", "DB template parse failed"},
                        read_template_row, kLocalOwner, include_archived.value_or(false), workspace);
}

Result<TemplateRecord> template_create(state::AppRuntimeState&, db::DatabaseState& db,
                                       const TemplateCreateInput& input) {
  auto guard = TRY(wa::open_workspace_connection(db, std::nullopt));
  auto conn = TRY(db::open_active_database(db));
  const std::string workspace = TRY(db::active_workspace_id(conn));
  // The name is checked before the title format, so input with both blank reports the name. The
  // body is neither trimmed nor required.
  const std::string name = text::trimmed(input.name);
  if (name.empty()) return fail(std::string(kTemplateNameRequired));
  const std::string title_format = text::trimmed(input.title_format);
  if (title_format.empty()) return fail(std::string(kTitleFormatRequired));
  const auto tags = normalize_template_auto_tags(input.auto_tags);
  const std::int64_t now = time::now_millis();
  const std::string id = ids::generate_entity_id("template");
  const std::string creator = session::current_user_id(db);
  // `is_system` is fixed at 0, so this command can only make custom templates. Both times bind to
  // ?9 and start out equal.
  TRY(db::run_write(
      conn, R"sql(
INSERT INTO templates (id, user_id, workspace_id, created_by_user_id, name, is_system, title_format, body_md,
                       auto_tags, created_at, updated_at)
VALUES (?1, ?2, ?3, ?4, ?5, 0, ?6, ?7, ?8, ?9, ?9))sql",
      db::busy_or{[&](const db::DbError& e) {
        if (is_constraint(e)) return template_name_conflict(name);
        return db::db_error_with_context(e, "DB template create failed");
      }},
      id, kLocalOwner, workspace, creator, name, title_format, input.body_md, tags_json(tags), now));
  return template_get_by_id(conn, id);
}

Result<TemplateRecord> template_update(state::AppRuntimeState&, db::DatabaseState& db, const std::string& template_id,
                                       const TemplateUpdateInput& patch) {
  auto guard = TRY(open_for_template(db, template_id));
  auto& conn = guard.connection();
  const TemplateRecord current = TRY(template_get_by_id(conn, template_id));
  if (current.is_system) return fail(std::string(kSystemCannotBeEdited));
  // Starts from the stored value and is replaced only if the patch has one. That lets the UPDATE
  // set all four columns every time without changing those left out of the patch.
  std::string name = current.name;
  if (patch.name) {
    name = text::trimmed(*patch.name);
    // A blank name that was passed is an error and is not taken as "leave it alone"; the title
    // format below follows the same rule.
    if (name.empty()) return fail(std::string(kTemplateNameRequired));
  }
  std::string title_format = current.title_format;
  if (patch.title_format) {
    title_format = text::trimmed(*patch.title_format);
    if (title_format.empty()) return fail(std::string(kTitleFormatRequired));
  }
  // Refers to one of two strings without copying; `patch` and `current` both outlive the write.
  const std::string& body = patch.body_md ? *patch.body_md : current.body_md;
  // A present but empty list clears the tags, while an absent one keeps the stored tags as they
  // are, without normalising them again.
  const auto tags = patch.auto_tags ? normalize_template_auto_tags(patch.auto_tags) : current.auto_tags;
  // Archived templates can be edited and stay archived.
  TRY(db::run_write(
      conn, R"sql(
UPDATE templates SET name = ?1, title_format = ?2, body_md = ?3, auto_tags = ?4, updated_at = ?5
WHERE user_id = ?6 AND id = ?7)sql",
      [&](const db::DbError& e) {
        // Names the new name, the one that clashed, and not the one still stored.
        if (is_constraint(e)) return template_name_conflict(name);
        return db::db_error_with_context(e, "DB template update failed");
      },
      name, title_format, body, tags_json(tags), time::now_millis(), kLocalOwner, template_id));
  return template_get_by_id(conn, template_id);
}

// Deleting only archives: the row stays, with `deleted_at` untouched. That is why the final lookup
// still finds it and why template_restore can bring it back.
Result<TemplateRecord> template_delete(state::AppRuntimeState&, db::DatabaseState& db, const std::string& template_id) {
  auto guard = TRY(open_for_template(db, template_id));
  auto conn = TRY(db::open_active_database(db));
  const TemplateRecord current = TRY(template_get_by_id(conn, template_id));
  if (current.is_system) return fail(std::string(kSystemCannotBeDeleted));
  const std::int64_t now = time::now_millis();
  // An archived template is archived again, with the new time and user.
  const auto changed = TRY(db::run_write(
      conn, R"sql(
UPDATE templates SET archived_at = ?1, archived_by_user_id = ?2, updated_at = ?1
WHERE user_id = ?3 AND id = ?4 AND deleted_at IS NULL)sql",
      "DB template delete failed", now,
      session::current_user_id(db), kLocalOwner, template_id));
  // The read above and this write are separate statements, so the write repeats the `deleted_at`
  // condition. No changed row means the template is gone by now, and the answer is the same as for
  // an unknown id.
  if (changed == 0) return fail(std::string(kTemplateNotFound));
  return template_get_by_id(conn, template_id);
}

// There is no test for being archived: restoring a live custom template succeeds and only moves
// its update time.
Result<TemplateRecord> template_restore(state::AppRuntimeState&, db::DatabaseState& db,
                                        const std::string& template_id) {
  auto guard = TRY(open_for_template(db, template_id));
  auto conn = TRY(db::open_active_database(db));
  const TemplateRecord current = TRY(template_get_by_id(conn, template_id));
  if (current.is_system) return fail(std::string(kSystemCannotBeRestored));
  // The partial unique index refuses the restore while a live template of
  // the workspace has the name; the template then stays archived.
  const auto changed = TRY(db::run_write(
      conn, R"sql(
UPDATE templates SET archived_at = NULL, archived_by_user_id = NULL, updated_at = ?1
WHERE user_id = ?2 AND id = ?3 AND deleted_at IS NULL)sql",
      [&](const db::DbError& e) {
        // A restore does not rename, so the stored name is the one that clashes.
        if (is_constraint(e)) return template_name_conflict(current.name);
        return db::db_error_with_context(e, "DB template restore failed");
      },
      time::now_millis(), kLocalOwner, template_id));
  if (changed == 0) return fail(std::string(kTemplateNotFound));
  return template_get_by_id(conn, template_id);
}

}  // namespace tovemar::templates
