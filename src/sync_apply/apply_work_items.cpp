// Pulled changes of tasks and notes: a placeholder row when needed, one
// UPDATE per member of `set` in byte order of the member names, the tags
// patch on the list those left, the deletion column and the touch.
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <variant>

#include <nlohmann/json.hpp>

#include "db/statements.h"
#include "features/tasks/work_items.h"
#include "json/coerce.h"
#include "sync_apply/apply_steps.h"
#include "sync_apply/apply_values.h"
#include "util/text.h"
#include "util/time.h"

namespace tovemar::sync_apply {

namespace {

using Json = nlohmann::json;
using Cell = std::variant<std::nullptr_t, std::int64_t, std::string>;

// What one member of `set` writes: the column, the value read from the
// member (the apply time at hand), and the member's failure text.
struct MemberWrite {
  // Spliced into the SQL text by write_cell, so it has to be a fixed column name and never text
  // taken from a change.
  std::string_view column;
  // Held as a view, like the column, so both must refer to text that outlives the table; string
  // literals do.
  std::string_view context;
  // An error from here stops the whole change, while a null cell is a normal result that stores
  // NULL. Readers therefore turn unusable values into a fallback cell and keep errors for failed
  // tag lookups.
  std::function<Result<Cell>(const Json&)> read;
};
using MemberTable = std::map<std::string, MemberWrite, std::less<>>;

// The fallback decides what an unreadable value does to the column: a null cell clears it, another
// cell resets it to a default.
Cell text_or(const std::optional<std::string>& t, Cell fallback) { return t ? Cell(*t) : fallback; }
Cell i64_or(const std::optional<std::int64_t>& v, Cell fallback) { return v ? Cell(*v) : fallback; }
// Comparing the optional with true sends both false and an unreadable value to 0, so a flag column
// never receives NULL from here.
Cell flag(const Json& v) { return std::int64_t{json::value_as_bool(v) == true ? 1 : 0}; }
Cell date_column(const Json& v) {
  // Blank text becomes none before the date is read, so blank and unreadable dates both clear the
  // column.
  const auto date = time::normalize_date_text(text::normalize_optional_text(json_value_as_text(v)));
  return date ? Cell(*date) : Cell(nullptr);
}

// Table and column names cannot be bound as SQL parameters, so they are joined into the statement;
// the value and the id are bound. Callers pass fixed names for both.
Status write_cell(db::Connection& conn, std::string_view table, std::string_view column, std::string_view context,
                  const Cell& cell, std::string_view entity_id) {
  const std::string sql = "UPDATE " + std::string(table) + " SET " + std::string(column) +
                          " = ?1 WHERE user_id = 'local' AND id = ?2";
  // Visiting the variant hands run_write the held type itself, so one statement text serves null,
  // integer and text cells.
  auto written = std::visit([&](const auto& v) { return db::run_write(conn, sql, context, v, entity_id); }, cell);
  if (!written) return fail(written.error());
  return {};
}

// The steps after the placeholder that tasks and notes share.
Status apply_patch(db::Connection& conn, std::string_view table, std::string_view noun,
                   std::string_view workspace_id, std::string_view entity_id, std::string_view op, const Json& data,
                   const MemberTable& members, std::int64_t now) {
  // Runs for existing rows too, so a row stored under another workspace moves to the one the
  // change came from. No transaction is opened in this function, so undoing earlier writes after a
  // failure is left to the caller.
  TRY(db::run_write(conn, "UPDATE " + std::string(table) + " SET workspace_id = ?1 WHERE user_id = 'local' AND id = ?2",
                    "DB " + std::string(noun) + " workspace update failed", workspace_id, entity_id));
  // Without a `set` object this is empty and the loop does nothing, but the tags patch, the
  // deletion and the touch below still run.
  const Json set = change_set_object(data);
  // The order matters when two members write one column: assigneeIds sorts before assigneeUserId,
  // so with both present assigneeUserId has the last word.
  for (const auto& [key, v] : set.items()) {
    const auto it = members.find(key);
    // A name outside the table is skipped without an error, so a member this code has no column
    // for does not block the rest of the change.
    if (it == members.end()) continue;
    const Cell cell = TRY(it->second.read(v));
    TRY_VOID(write_cell(conn, table, it->second.column, it->second.context, cell, entity_id));
  }
  if (const auto* tags = member(data, "tags")) {
    // A malformed patch is passed over and the stored tags stay as they are; it does not fail the
    // change.
    if (const auto patch = deserialize_sync_tags_patch(*tags)) {
      SyncTagsPatch resolved;
      // Both lists are resolved because pulled tag lists are stored as names. An unresolved id in
      // the removals would not match the stored name and would remove nothing.
      resolved.add = TRY(resolve_pulled_tag_refs(conn, workspace_id, patch->add));
      resolved.remove = TRY(resolve_pulled_tag_refs(conn, workspace_id, patch->remove));
      // The list is read after the `set` loop, so the patch builds on a tagIds member of the same
      // change: tagIds ["a"] with a patch adding "b" stores ["a","b"].
      auto load = [&]() -> db::DbResult<std::string> {
        auto stmt = TRY(conn.prepare("SELECT tag_ids FROM " + std::string(table) +
                                     " WHERE user_id = ?1 AND id = ?2 LIMIT 1"));
        TRY_VOID(stmt.bind_all("local", entity_id));
        // No row and a NULL column both count as an empty list, so additions still have something
        // to join.
        if (!TRY(stmt.step()) || stmt.column_type(0) == db::ColumnType::Null) return std::string("[]");
        return stmt.column_text(0);
      };
      auto stored = load();
      if (!stored) return fail(db::db_error_with_context(stored.error(), "DB " + std::string(noun) + " tags load failed"));
      const auto merged = apply_tags_patch_to_list(json::parse_json_string_list(*stored), resolved);
      TRY_VOID(write_cell(conn, table, "tag_ids", "DB " + std::string(noun) + " tags merge failed",
                          string_list_text(merged), entity_id));
    }
  }
  const std::string deleted_context = "DB " + std::string(noun) + " deletedAt patch failed";
  // The operation wins over the data: a delete stamps the apply time even when the change also
  // carries a deletedAt value.
  if (op == "delete") {
    TRY_VOID(write_cell(conn, table, "deleted_at", deleted_context, now, entity_id));
  } else if (const auto* deleted = member(data, "deletedAt")) {
    // A null deletedAt gives no instant and so writes NULL, which brings a deleted row back. A
    // change without the member leaves the column alone.
    TRY_VOID(write_cell(conn, table, "deleted_at", deleted_context, i64_or(parse_pulled_deleted_at(*deleted), nullptr),
                        entity_id));
  }
  // The test is for presence, not for a readable value. An unreadable updatedAt needs no touch
  // here, since its table entry has already written the same apply time as fallback.
  if (!member(set, "updatedAt")) {
    TRY_VOID(write_cell(conn, table, "updated_at", "DB " + std::string(noun) + " touched failed", now, entity_id));
  }
  return {};
}

// Wraps a reader that cannot fail in the result type the table expects, so the apply loop treats
// all entries alike.
std::function<Result<Cell>(const Json&)> pure(std::function<Cell(const Json&)> f) {
  return [f = std::move(f)](const Json& v) -> Result<Cell> { return f(v); };
}

// The returned function keeps a reference to the connection and a view of the workspace id, so the
// table holding it must not outlive either. Both callers use it up within one apply call.
std::function<Result<Cell>(const Json&)> tag_list(db::Connection& conn, std::string_view workspace_id) {
  return [&conn, workspace_id](const Json& v) -> Result<Cell> {
    // A value that is not an array reads as an empty list, so a null tagIds stores "[]" and clears
    // the tags.
    return string_list_text(TRY(resolve_pulled_tag_refs(conn, workspace_id, json_string_list_or_empty(v))));
  };
}

// Builds the table for one change, because the fallbacks hold that change's apply time and two
// readers query its workspace. A null value follows the fallback of its member: a null title
// stores empty text, a null noteKind stores NULL.
MemberTable note_members(db::Connection& conn, std::string_view workspace_id, std::int64_t now) {
  auto text = [](Cell fallback) { return pure([fallback](const Json& v) { return text_or(json_value_as_text(v), fallback); }); };
  auto lenient = [](Cell fallback) {
    return pure([fallback](const Json& v) { return i64_or(json::value_as_i64_lenient(v), fallback); });
  };
  // Accepts a section only when it is live and in the same workspace, so a note does not point at
  // a deleted or foreign section. Unlike the tag reader, this one turns a database error into a
  // null cell.
  auto section = [&conn, workspace_id](const Json& v) -> Result<Cell> {
    const auto id = json_value_as_text(v);
    if (!id) return Cell(nullptr);
    // A failing lookup keeps the note out of any section, like a missing one.
    auto lookup = [&]() -> db::DbResult<bool> {
      auto stmt = TRY(conn.prepare(
          "SELECT id FROM note_sections WHERE id = ?1 AND workspace_id = ?2 AND deleted_at IS NULL LIMIT 1"));
      TRY_VOID(stmt.bind_all(*id, workspace_id));
      return stmt.step();
    };
    const auto found = lookup();
    // The result is tested before it is read, since a failed lookup holds no boolean.
    return found && *found ? Cell(*id) : Cell(nullptr);
  };
  // Entries are looked up by name, so their order here has no effect on the order of the writes.
  return {
      {"archivedAt", {"archived_at", "DB note archived patch failed",
                      pure([](const Json& v) { return i64_or(json::value_as_i64(v), nullptr); })}},
      {"authorUserId", {"author_user_id", "DB note authorUserId patch failed", text(std::string())}},
      {"bodyMd", {"body_md", "DB note body patch failed", text(std::string())}},
      {"createdAt", {"created_at", "DB note createdAt patch failed", lenient(now)}},
      {"isPinned", {"is_pinned", "DB note pinned patch failed", pure(flag)}},
      {"isPrivate", {"is_private", "DB note isPrivate patch failed", pure(flag)}},
      {"noteDate", {"note_date", "DB note date patch failed", text(nullptr)}},
      {"noteKind", {"note_kind", "DB note kind patch failed", text(nullptr)}},
      {"sectionId", {"section_id", "DB note sectionId patch failed", section}},
      {"sharedWithUserIds", {"shared_with_user_ids", "DB note sharedWithUserIds patch failed",
                             pure([](const Json& v) { return Cell(string_list_text(json_string_list_or_empty(v))); })}},
      {"tagIds", {"tag_ids", "DB note tagIds patch failed", tag_list(conn, workspace_id)}},
      {"title", {"title", "DB note title patch failed", text(std::string())}},
      {"updatedAt", {"updated_at", "DB note updatedAt patch failed", lenient(now)}},
  };
}

// The text fallbacks repeat the placeholder's defaults, so a null member resets its column to the
// state of a new task: a null priority stores "medium", a null status "new", a null visibility
// "shared". Keep them in step with the INSERT in apply_pulled_task_change.
MemberTable task_members(db::Connection& conn, std::string_view workspace_id, std::int64_t now) {
  auto text = [](Cell fallback) { return pure([fallback](const Json& v) { return text_or(json_value_as_text(v), fallback); }); };
  auto lenient = [](Cell fallback) {
    return pure([fallback](const Json& v) { return i64_or(json::value_as_i64_lenient(v), fallback); });
  };
  // Both assignee members share this reader, and it keeps one person only: ["", "u1", "u2"] is
  // read as "u1". A plain string works as well as an array.
  auto assignee = pure([](const Json& v) { return Cell(tasks::assignee_ids_json(first_trimmed_string_in_array(v))); });
  return {
      {"archivedAt", {"archived_at", "DB task archivedAt patch failed", lenient(nullptr)}},
      {"assigneeIds", {"assignee_ids", "DB task assigneeUserId patch failed", assignee}},
      {"assigneeUserId", {"assignee_ids", "DB task assigneeUserId patch failed", assignee}},
      {"authorUserId", {"author_user_id", "DB task authorUserId patch failed", text(std::string())}},
      {"bodyMd", {"body_md", "DB task bodyMd patch failed", text(std::string())}},
      {"completedAt", {"completed_at", "DB task completedAt patch failed", lenient(nullptr)}},
      {"createdAt", {"created_at", "DB task createdAt patch failed", lenient(now)}},
      {"dueDate", {"due_date", "DB task dueDate patch failed", pure(date_column)}},
      {"epicId", {"epic_id", "DB task epicId patch failed", text(nullptr)}},
      {"focusRank", {"focus_rank", "DB task focusRank patch failed",
                     pure([](const Json& v) { return i64_or(json::value_as_i64(v), nullptr); })}},
      {"inInbox", {"in_inbox", "DB task inInbox patch failed", pure(flag)}},
      {"isDone", {"is_done", "DB task isDone patch failed", pure(flag)}},
      {"itemType", {"item_type", "DB task itemType patch failed", text(std::string("task"))}},
      {"mentionUserIds", {"mention_user_ids", "DB task mentionUserIds patch failed",
                          pure([](const Json& v) { return Cell(string_list_text(json_string_list_or_empty(v))); })}},
      {"priority", {"priority", "DB task priority patch failed", text(std::string("medium"))}},
      {"startDate", {"start_date", "DB task startDate patch failed", pure(date_column)}},
      {"status", {"status", "DB task status patch failed", text(std::string("new"))}},
      {"tagIds", {"tag_ids", "DB task tagIds patch failed", tag_list(conn, workspace_id)}},
      {"title", {"title", "DB task title patch failed", text(std::string())}},
      {"updatedAt", {"updated_at", "DB task updatedAt patch failed", lenient(now)}},
      {"visibility", {"visibility", "DB task visibility patch failed", text(std::string("shared"))}},
      {"workItemKey", {"work_item_key", "DB task workItemKey patch failed", text(nullptr)}},
  };
}

}  // namespace

// Inserts an empty row unless the id is already stored, then patches whichever row is there.
// INSERT OR IGNORE leaves an existing note's content untouched, so create, update and delete all
// take the same path.
Status apply_pulled_note_change(db::Connection& conn, std::string_view workspace_id, std::string_view entity_id,
                                std::string_view op, const json::Value& value) {
  // Read once, so the placeholder, the fallbacks, a deletion and the touch of one change all carry
  // the same instant.
  const std::int64_t now = time::now_millis();
  // Every change leaves a row, deletions included.
  TRY(db::run_write(conn,
                    "INSERT OR IGNORE INTO notes(id, user_id, workspace_id, title, body_md, author_user_id, is_pinned, "
                    "is_private, note_kind, note_date, archived_at, deleted_at, tag_ids, shared_with_user_ids, "
                    "created_at, updated_at, server_version) VALUES (?1, 'local', ?2, '', '', '', 0, 0, NULL, NULL, "
                    "NULL, NULL, '[]', '[]', ?3, ?3, 0)",
                    "DB note ensure failed", entity_id, workspace_id, now));
  return apply_patch(conn, "notes", "note", workspace_id, entity_id, op, *value,
                     note_members(conn, workspace_id, now), now);
}

// Looks for the row before inserting, unlike the note path, because an unknown task that is being
// deleted must not be created first. A stored task skips the placeholder and goes straight to the
// patch, where a deletion sets its deleted_at.
Status apply_pulled_task_change(db::Connection& conn, std::string_view workspace_id, std::string_view entity_id,
                                std::string_view op, const json::Value& value) {
  const Json& data = *value;
  const std::int64_t now = time::now_millis();
  const Json* deleted = member(data, "deletedAt");
  // A deletedAt of null is not a deletion, so it may still create the task. An unreadable
  // deletedAt is one, since it reads as now.
  const bool deleting = op == "delete" || (deleted && parse_pulled_deleted_at(*deleted).has_value());
  auto lookup = [&]() -> db::DbResult<bool> {
    auto stmt = TRY(conn.prepare("SELECT 1 FROM tasks WHERE user_id = ?1 AND id = ?2 LIMIT 1"));
    TRY_VOID(stmt.bind_all("local", entity_id));
    return stmt.step();
  };
  const auto stored = lookup();
  // A failed query is reported and not taken as a missing row, which could drop a deletion
  // unnoticed.
  if (!stored) return fail(db::db_error_with_context(stored.error(), "DB task existence query failed"));
  if (!*stored) {
    // A deletion of a task this device never had leaves no trace.
    if (deleting) return {};
    // The placeholder starts as an open, shared inbox task with server_version 0. Members present
    // in `set` then overwrite these defaults, and absent ones leave them standing.
    TRY(db::run_write(conn,
                      "INSERT OR IGNORE INTO tasks(id, user_id, workspace_id, item_type, visibility, author_user_id, "
                      "title, body_md, start_date, due_date, epic_id, focus_rank, is_done, in_inbox, priority, status, "
                      "is_recurring, recur_interval, tag_ids, assignee_ids, mention_user_ids, last_touched_at, "
                      "created_at, updated_at, server_version) VALUES (?1, 'local', ?2, 'task', 'shared', '', '', '', "
                      "NULL, NULL, NULL, NULL, 0, 1, 'medium', 'new', 0, 1, '[]', '[]', '[]', ?3, ?3, ?3, 0)",
                      "DB task ensure failed", entity_id, workspace_id, now));
  }
  return apply_patch(conn, "tasks", "task", workspace_id, entity_id, op, data, task_members(conn, workspace_id, now),
                     now);
}

}  // namespace tovemar::sync_apply
