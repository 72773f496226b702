// Pulled changes of tags, templates, note sections, personal focus ranks and
// task-note links.
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "db/statements.h"
#include "features/notes/commands/note_commands.h"
#include "json/coerce.h"
#include "sync/apply_hooks.h"
#include "sync_apply/apply_steps.h"
#include "sync_apply/apply_values.h"
#include "util/text.h"
#include "util/time.h"

namespace tovemar::sync_apply {

namespace {

using Json = nlohmann::json;

// The deletion column shared by tags, templates and note sections: an op
// "delete" stamps now, a `deletedAt` member writes its reading (null
// undeletes), no member leaves the column alone.
struct Deletion {
  // Needed beside `value` because an empty value is itself something to write: it clears the
  // column, while false here means no write at all.
  bool write = false;
  std::optional<std::int64_t> value;
};
// The op is tested first, so a "delete" that also carries `deletedAt` stamps now and ignores the
// member.
Deletion soft_deletion(std::string_view op, const Json& data, std::int64_t now) {
  if (op == "delete") return {true, now};
  if (const auto* d = member(data, "deletedAt")) return {true, parse_pulled_deleted_at(*d)};
  return {};
}

// An unreadable time becomes the fallback instead of an empty value, so a patched time column
// still gets a number.
std::int64_t lenient_time_or(const Json& v, std::int64_t fallback) {
  return json::value_as_i64_lenient(v).value_or(fallback);
}

// Whether the query finds a row; any failure is "<context>: <message>".
Result<bool> exists(db::Connection& conn, std::string_view sql, std::string_view context, const auto&... params) {
  // The row is read through first_i64, so the query has to select an integer first, as "SELECT 1"
  // does.
  return TRY(db::query_optional(conn, sql, context, db::first_i64, params...)).has_value();
}

}  // namespace

// Makes sure the row exists, then patches one column for each member that was sent. A delete of an
// unknown tag therefore still creates a row, with an empty name and a deletion time.
Status apply_pulled_tag_change(db::Connection& conn, std::string_view workspace_id, std::string_view entity_id,
                               std::string_view op, const json::Value& value) {
  const Json& data = *value;
  const std::int64_t now = time::now_millis();
  // OR IGNORE leaves a stored tag as it is; the empty name and null color matter just for a new
  // row until a patch replaces them.
  TRY(db::run_write(conn,
                    "INSERT OR IGNORE INTO tags(id, workspace_id, name, color, server_version, deleted_at, "
                    "created_at, updated_at) VALUES (?1, ?2, '', NULL, 0, NULL, ?3, ?3)",
                    "DB tag ensure failed", entity_id, workspace_id, now));
  const Json set = change_set_object(data);
  // A column name cannot be a bound parameter, so it is joined into the SQL; callers must pass
  // literals, never text from the change. Each call also sets workspace_id, and since updated_at
  // is written on every path, the tag always ends up in the run's workspace.
  auto update = [&](std::string_view column, std::string_view context, const auto& v) -> Status {
    TRY(db::run_write(conn, "UPDATE tags SET " + std::string(column) + " = ?1, workspace_id = ?2 WHERE id = ?3",
                      context, v, workspace_id, entity_id));
    return {};
  };
  if (const auto* name = member(set, "name")) {
    // A name with no text reading is skipped and the stored one stays, whereas a color with no
    // text reading is written as empty and clears the column.
    if (const auto t = json_value_as_text(*name)) TRY_VOID(update("name", "DB tag name patch failed", *t));
  }
  if (const auto* color = member(set, "color")) {
    TRY_VOID(update("color", "DB tag color patch failed", json_value_as_text(*color)));
  }
  if (const auto* created = member(set, "createdAt")) {
    TRY_VOID(update("created_at", "DB tag createdAt patch failed", lenient_time_or(*created, now)));
  }
  if (const auto* updated = member(set, "updatedAt")) {
    TRY_VOID(update("updated_at", "DB tag updatedAt patch failed", lenient_time_or(*updated, now)));
  }
  // The deletion is looked up in `data` itself, while the other members come from the object
  // change_set_object returned.
  if (const auto deletion = soft_deletion(op, data, now); deletion.write) {
    TRY_VOID(update("deleted_at", "DB tag deleted patch failed", deletion.value));
  }
  // Without a backend time the local clock marks the change; with one, the patch above has already
  // written it.
  if (!member(set, "updatedAt")) TRY_VOID(update("updated_at", "DB tag touched failed", now));
  return {};
}

Status apply_pulled_template_change(db::Connection& conn, std::string_view workspace_id, std::string_view entity_id,
                                    std::string_view op, const json::Value& value) {
  const Json& data = *value;
  const std::int64_t now = time::now_millis();
  const Json set = change_set_object(data);
  // System templates are the application's own; the backend never rewrites them.
  if (const auto* system = member(set, "isSystem"); system && json::value_as_bool(*system) == true) return {};
  TRY(db::run_write(conn,
                    "INSERT OR IGNORE INTO templates(id, user_id, workspace_id, name, is_system, title_format, "
                    "body_md, auto_tags, created_at, updated_at, server_version, archived_at, archived_by_user_id, "
                    "deleted_at) VALUES (?1, 'local', ?2, '', 0, '', '', '[]', ?3, ?3, 0, NULL, NULL, NULL)",
                    "DB template ensure failed", entity_id, workspace_id, now));
  // Matches on the 'local' user as well as the id, the same user the ensure step inserts with.
  auto update = [&](std::string_view column, std::string_view context, const auto& v) -> Status {
    TRY(db::run_write(conn, "UPDATE templates SET " + std::string(column) + " = ?1 WHERE user_id = 'local' AND id = ?2",
                      context, v, entity_id));
    return {};
  };
  // Written apart from the members, so the template moves to the run's workspace even when the
  // change names no column.
  TRY_VOID(update("workspace_id", "DB template workspace update failed", workspace_id));
  // Anything but an array is stored as an empty list, so a null `autoTags` clears the tags instead
  // of keeping them.
  auto auto_tags = [](const Json& v) {
    return string_list_text(v.is_array() ? json_values_to_trimmed_strings(v) : std::vector<std::string>{});
  };
  // nlohmann keeps object members in byte order of their names.
  for (const auto& [key, v] : set.items()) {
    // Keys without a branch are skipped with no error, so a member new to the backend does not
    // stop the run.
    if (key == "archivedAt") {
      TRY_VOID(update("archived_at", "DB template archivedAt patch failed", json::value_as_i64_lenient(v)));
    } else if (key == "archivedByUserId") {
      TRY_VOID(update("archived_by_user_id", "DB template archivedByUserId patch failed", json_value_as_text(v)));
    } else if (key == "autoTags" || key == "autoTagsJson") {
      // Both names write the same column. If both are sent, "autoTagsJson" sorts after "autoTags"
      // and its value stays.
      TRY_VOID(update("auto_tags", "DB template autoTags patch failed", auto_tags(v)));
    } else if (key == "bodyMd") {
      // A body with no text reading becomes an empty text, not NULL; name and titleFormat follow
      // the same rule, while the two user id members may be cleared.
      TRY_VOID(update("body_md", "DB template body patch failed", json_value_as_text(v).value_or("")));
    } else if (key == "createdAt") {
      TRY_VOID(update("created_at", "DB template createdAt patch failed", lenient_time_or(v, now)));
    } else if (key == "createdByUserId") {
      TRY_VOID(update("created_by_user_id", "DB template createdByUserId patch failed", json_value_as_text(v)));
    } else if (key == "isSystem") {
      // A true value has already returned near the top, so what gets here is false or unreadable
      // and writes 0.
      TRY_VOID(update("is_system", "DB template isSystem patch failed",
                      std::int64_t{json::value_as_bool(v) == true ? 1 : 0}));
    } else if (key == "name") {
      TRY_VOID(update("name", "DB template name patch failed", json_value_as_text(v).value_or("")));
    } else if (key == "titleFormat") {
      TRY_VOID(update("title_format", "DB template titleFormat patch failed", json_value_as_text(v).value_or("")));
    } else if (key == "updatedAt") {
      TRY_VOID(update("updated_at", "DB template updatedAt patch failed", lenient_time_or(v, now)));
    }
  }
  // Runs after the member loop, so a "delete" that carries other members stores those too and
  // marks the row.
  if (const auto deletion = soft_deletion(op, data, now); deletion.write) {
    TRY_VOID(update("deleted_at", "DB template deletedAt patch failed", deletion.value));
  }
  if (!member(set, "updatedAt")) TRY_VOID(update("updated_at", "DB template touched failed", now));
  return {};
}

Status apply_pulled_note_section_change(db::Connection& conn, std::string_view workspace_id,
                                        std::string_view entity_id, std::string_view op, const json::Value& value) {
  const Json& data = *value;
  const std::int64_t now = time::now_millis();
  const Json set = change_set_object(data);
  const Json* deleted_member = member(data, "deletedAt");
  const std::optional<std::int64_t> deleted_reading =
      deleted_member ? parse_pulled_deleted_at(*deleted_member) : std::nullopt;
  // A readable `deletedAt` time counts as a deletion under any op; a null one does not and goes on
  // to clear the mark.
  const bool deleting = op == "delete" || deleted_reading.has_value();

  const bool stored = TRY(exists(conn, "SELECT 1 FROM note_sections WHERE id = ?1 LIMIT 1",
                                 "DB note section existence query failed", entity_id));
  if (!stored) {
    // Deleting a section that was never stored ends here, so unlike a tag it leaves no marked row.
    if (deleting) return {};
    TRY(db::run_write(conn,
                      "INSERT OR IGNORE INTO note_sections(id, workspace_id, name, server_version, deleted_at, "
                      "created_at, updated_at) VALUES (?1, ?2, '', 0, NULL, ?3, ?3)",
                      "DB note section ensure failed", entity_id, workspace_id, now));
  }
  // `assignments` is joined into the SQL and must be a literal. It uses ?1 for the value, since ?2
  // is taken by the section id.
  auto update = [&](std::string_view assignments, std::string_view context, const auto& v) -> Status {
    TRY(db::run_write(conn, "UPDATE note_sections SET " + std::string(assignments) + " WHERE id = ?2", context, v,
                      entity_id));
    return {};
  };
  TRY_VOID(update("workspace_id = ?1", "DB note section workspace update failed", workspace_id));
  // A name also revives a deleted section, even without a `deletedAt` member. This has to come
  // before the deletion writes below: the other way round, a delete that carries a name would end
  // up undeleted.
  if (const auto* name = member(set, "name")) {
    TRY_VOID(update("name = ?1, deleted_at = NULL", "DB note section name patch failed",
                    json_value_as_text(*name).value_or("")));
  }
  if (const auto* created = member(set, "createdAt")) {
    TRY_VOID(update("created_at = ?1", "DB note section createdAt patch failed", lenient_time_or(*created, now)));
  }
  if (const auto* updated = member(set, "updatedAt")) {
    TRY_VOID(update("updated_at = ?1", "DB note section updatedAt patch failed", lenient_time_or(*updated, now)));
  }
  // A "delete" stamps the local time even when `deletedAt` holds another; for other ops the
  // member's own reading is written, and an empty one clears the mark.
  if (op == "delete") {
    TRY_VOID(update("deleted_at = ?1", "DB note section deletedAt patch failed", now));
  } else if (deleted_member) {
    TRY_VOID(update("deleted_at = ?1", "DB note section deletedAt patch failed", deleted_reading));
  }
  // The section row stays in the table, so nothing about the delete itself would release its
  // notes. They are detached here, limited to the local user's notes in this workspace.
  if (deleting) {
    TRY(db::run_write(conn,
                      "UPDATE notes SET section_id = NULL WHERE user_id = 'local' AND workspace_id = ?1 AND "
                      "section_id = ?2",
                      "DB note section detach on delete failed", workspace_id, entity_id));
  }
  if (!member(set, "updatedAt")) TRY_VOID(update("updated_at = ?1", "DB note section touched failed", now));
  return {};
}

Status apply_pulled_focus_rank_change(db::Connection& conn, std::string_view workspace_id, std::string_view user_id,
                                      std::string_view entity_id, std::string_view op, const json::Value& value) {
  const Json& data = *value;
  const Json set = change_set_object(data);
  // A member of `data` wins even when it holds null; `set` only fills in.
  auto lookup = [&](std::string_view name) -> const Json* {
    if (const auto* m = member(data, name)) return m;
    return member(set, name);
  };
  // A change that names another user is dropped as a success. One with no userId, or an unreadable
  // one, is taken as the run's user.
  if (const auto* user = lookup("userId")) {
    if (const auto named = json_value_as_text(*user); named && *named != user_id) return {};
  }
  // The entity id serves as the task id unless a `taskId` member has a text reading.
  std::string task_id(entity_id);
  if (const auto* t = lookup("taskId")) {
    if (auto named = json_value_as_text(*t)) task_id = std::move(*named);
  }
  // Deletes by workspace, user and task, so it removes the task whatever rank it holds, and does
  // nothing if it holds none.
  auto remove_rank = [&](std::string_view context) -> Status {
    TRY(db::run_write(conn,
                      "DELETE FROM personal_work_item_focus_ranks WHERE workspace_id = ?1 AND user_id = ?2 AND "
                      "task_id = ?3",
                      context, workspace_id, user_id, task_id));
    return {};
  };
  // The presence of `deletedAt` in `data` is enough here; its value is not read.
  if (op == "tombstone" || op == "delete" || op == "remove" || member(data, "deletedAt")) {
    return remove_rank("DB personal Top 3 pull delete failed");
  }
  const Json* rank_member = lookup("rank");
  const auto rank = rank_member ? json::value_as_i64(*rank_member) : std::nullopt;
  // A missing, unreadable or out-of-range rank, such as 0 or 4, changes nothing, and a rank stored
  // earlier stays.
  if (!rank || *rank < 1 || *rank > 3) return {};
  // A task qualifies when it is in this workspace and neither done, archived nor deleted.
  const bool open = TRY(exists(conn,
                               "SELECT 1 FROM tasks WHERE id = ?1 AND workspace_id = ?2 AND user_id = 'local' AND "
                               "is_done = 0 AND archived_at IS NULL AND deleted_at IS NULL LIMIT 1",
                               "DB personal Top 3 pull task lookup failed", task_id, workspace_id));
  // A task that does not qualify, or is not stored here, loses any rank it had, and the incoming
  // one is not kept for later.
  if (!open) return remove_rank("DB personal Top 3 inactive cleanup failed");
  const Json* updated = lookup("updatedAt");
  const std::int64_t updated_at =
      (updated ? json::value_as_i64_lenient(*updated) : std::nullopt).value_or(time::now_millis());
  // Frees the slot first so that a rank has one task. With A at 2, a change putting B at 2 deletes
  // A's row; if B was at 1, the upsert below moves it and rank 1 is left empty. Excluding B itself
  // lets a repeated change simply update its row.
  TRY(db::run_write(conn,
                    "DELETE FROM personal_work_item_focus_ranks WHERE workspace_id = ?1 AND user_id = ?2 AND "
                    "rank = ?3 AND task_id <> ?4",
                    "DB personal Top 3 pull rank rebalance failed", workspace_id, user_id, *rank, task_id));
  TRY(db::run_write(conn,
                    "INSERT INTO personal_work_item_focus_ranks(workspace_id, user_id, task_id, rank, updated_at) "
                    "VALUES (?1, ?2, ?3, ?4, ?5) ON CONFLICT(workspace_id, user_id, task_id) DO UPDATE SET "
                    "rank = excluded.rank, updated_at = excluded.updated_at",
                    "DB personal Top 3 pull upsert failed", workspace_id, user_id, task_id, *rank, updated_at));
  return {};
}

Status apply_pulled_task_note_link_change(db::Connection& conn, std::string_view workspace_id,
                                          std::string_view entity_id, std::string_view op, const json::Value& value) {
  const Json& data = *value;
  std::string task_id(entity_id);
  if (const auto* t = member(data, "taskId")) {
    // A blank `taskId` is passed over too, so the entity id stands in for it.
    if (auto named = json_value_as_text(*t); named && !text::is_blank(*named)) task_id = std::move(*named);
  }
  const Json* note_member = member(data, "noteId");
  const auto note_id = note_member ? json_value_as_text(*note_member) : std::nullopt;
  if (op == "link") {
    if (!note_id) return {};
    // Both ends must be visible in this workspace before the old links are cleared; otherwise the
    // change is skipped as a success and existing links stay.
    if (!TRY(notes::task_note_link_task_visible(conn, workspace_id, task_id))) return {};
    if (!TRY(notes::task_note_link_note_visible(conn, workspace_id, *note_id))) return {};
    const Json* created = member(data, "createdAt");
    const std::int64_t created_at =
        (created ? json::value_as_i64_lenient(*created) : std::nullopt).value_or(time::now_millis());
    const Json* updated = member(data, "updatedAt");
    // Falls back to the creation time, not to now, so a link sent without `updatedAt` gets two
    // equal times.
    const std::int64_t updated_at = (updated ? json::value_as_i64_lenient(*updated) : std::nullopt).value_or(created_at);
    // Keeps links one to one by clearing both ends. With T1-N1 and T2-N2 stored, linking T1 to N2
    // removes both rows and leaves T1-N2 alone.
    TRY(db::run_write(conn, "DELETE FROM task_note_links WHERE user_id = 'local' AND (task_id = ?1 OR note_id = ?2)",
                      "DB task-note link replace clear failed", task_id, *note_id));
    TRY(db::run_write(conn,
                      "INSERT INTO task_note_links(user_id, task_id, note_id, created_at, updated_at) "
                      "VALUES ('local', ?1, ?2, ?3, ?4)",
                      "DB task-note link apply failed", task_id, *note_id, created_at, updated_at));
    return {};
  }
  if (op == "unlink" || op == "delete") {
    // With a note named, just that pair goes: an unlink of T1-N1 that arrives after T1 was linked
    // to N2 leaves the new link. With no note, whatever the task is linked to is removed.
    if (note_id) {
      TRY(db::run_write(conn, "DELETE FROM task_note_links WHERE user_id = 'local' AND task_id = ?1 AND note_id = ?2",
                        "DB task-note link unlink failed", task_id, *note_id));
    } else {
      TRY(db::run_write(conn, "DELETE FROM task_note_links WHERE user_id = 'local' AND task_id = ?1",
                        "DB task-note link safe unlink failed", task_id));
    }
  }
  // An op that is neither a link nor a removal ends here as a success without touching the table.
  return {};
}

// Builds the table that maps each entity type to its step. A new type needs an entry here as well
// as its function.
void install_sync_apply_steps() {
  sync::PulledChangeSteps steps;
  steps.by_entity_type = {
      {"task", apply_pulled_task_change},
      {"note", apply_pulled_note_change},
      {"tag", apply_pulled_tag_change},
      {"template", apply_pulled_template_change},
      {"note_section", apply_pulled_note_section_change},
      {"task_note_link", apply_pulled_task_note_link_change},
      {"invoice", apply_pulled_invoice_change},
  };
  for (const char* type : {"booking_settings", "booking_question", "booking_link", "booking_availability_slot",
                           "confirmed_booking", "booking_answer"}) {
    // A step receives no entity type, but the booking function chooses by it, so each entry is a
    // lambda that carries its type. It holds its own string, which lives as long as the stored
    // step.
    steps.by_entity_type.emplace(type, [type = std::string(type)](db::Connection& conn, std::string_view ws,
                                                                   std::string_view id, std::string_view op,
                                                                   const json::Value& data) {
      return apply_pulled_booking_change(conn, ws, type, id, op, data);
    });
  }
  for (const char* type : {"hiring_session", "hiring_workflow_step", "job_posting", "intake_form_template",
                           "candidate_record", "intake_submission", "match_evaluation", "clarification_answer"}) {
    // The hiring types share one function in the same way.
    steps.by_entity_type.emplace(type, [type = std::string(type)](db::Connection& conn, std::string_view ws,
                                                                   std::string_view id, std::string_view op,
                                                                   const json::Value& data) {
      return apply_pulled_hiring_change(conn, ws, type, id, op, data);
    });
  }
  // Kept in a separate table because this step also takes the user id, which the other steps have
  // no parameter for.
  steps.by_entity_type_with_user = {{"personal_work_item_focus_rank", apply_pulled_focus_rank_change}};
  // Handed over in one call once both tables are filled, so no half-built set is installed.
  sync::install_pulled_change_steps(std::move(steps));
}

}  // namespace tovemar::sync_apply
