// The default workspace's data summary, its migration and the rebuilt
// outbox mutations.
#include "workspace_access/default_data.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "db/statements.h"
#include "json/coerce.h"
#include "util/ids.h"
#include "util/text.h"
#include "util/time.h"
#include "workspace_access/default_workspace.h"
#include "workspace_access/error_codes.h"

namespace tovemar::workspace_access {

namespace {

// Counts what the default workspace holds and moves it into another local workspace, rebuilding
// the outbox on the way. Both paths treat rows with the default id and rows with an empty
// workspace_id alike. A migration reads the rows into typed structs, moves and clears the tables
// in one transaction, then turns each struct into a create or delete mutation for the target.
// Reading has to come first, since the moves change the workspace_id the queries filter on. The
// store manifest selects the stores the summary counts and must agree with the lists here before a
// migration writes.
constexpr std::string_view kLocalOwner = "local";

// The stores the migration moves and the ones it clears, in the order the
// store manifest's default-data policy lists them; the summary counts the
// moved ones.
constexpr StoreId kMoveCandidates[] = {store::kTasks, store::kNotes, store::kNoteSections, store::kTemplates,
                                       store::kTags};
// Both lists also go to check_default_data_handlers, so a store added to kMoves or kCleanups below
// needs its entry here as well.
constexpr StoreId kClearCandidates[] = {store::kOutbox, store::kSyncState, store::kNotificationsLocal};

// Plain concatenation: the context has to bring its own trailing colon and space.
std::string with_db_text(std::string_view context, const db::DbError& err) {
  return fmt::format("{}{}", context, err.message);
}

// The args are bound in order from ?1. COUNT(*) without GROUP BY returns exactly one row, even for
// an empty table, so the "no row" text is only there to satisfy query_one.
template <class... Args>
Result<std::int64_t> count(db::Connection& conn, std::string_view sql, std::string_view failure, const Args&... args) {
  return db::query_one(conn, sql, db::prefixed{failure}, db::no_rows_error{"no row"}, db::first_i64, args...);
}

// The table name is formatted into the SQL because it cannot be bound, so it must come from the
// manifest or a literal, never from input. There is no owner filter: rows of every user_id count.
Result<std::int64_t> count_default_workspace_rows(db::Connection& conn, std::string_view table) {
  return count(conn, fmt::format("SELECT COUNT(*) FROM {} WHERE workspace_id = ?1 OR workspace_id = ''", table),
               fmt::format("DB {} count failed: ", table), kDefaultWorkspaceId);
}

// Reads every row with `convert`; the failure texts name the kind and stage.
template <class Row, class Convert, class... Args>
Result<std::vector<Row>> load_rows(db::Connection& conn, std::string_view kind, std::string_view sql,
                                   Convert convert, const Args&... args) {
  // The bind stage is reported as "query" and whatever follows it as "parse": a task row whose
  // title cannot be read gives "DB migration task parse failed: " and the database's text.
  const auto failure = [kind](db::Stage stage, const db::DbError& e) {
    const std::string_view step =
        stage == db::Stage::Prepare ? "prepare" : (stage == db::Stage::Bind ? "query" : "parse");
    return with_db_text(fmt::format("DB migration {} {} failed: ", kind, step), e);
  };
  return db::query_rows(conn, sql, failure, convert, args...);
}

// A null or unreadable column gives an empty list and the load goes on, unlike the columns read
// with TRY, where one failure ends the whole load.
std::vector<std::string> string_list(const db::Statement& stmt, int column) {
  const auto text = stmt.get_optional_text(column);
  return text && *text ? json::parse_json_string_list(**text) : std::vector<std::string>();
}

std::string payload_text(const nlohmann::json& payload) {
  // dump() throws on a string that is not valid UTF-8; the payload then becomes an empty object
  // instead of the exception leaving this function.
  try {
    return payload.dump();
  } catch (const nlohmann::json::exception&) {
    return "{}";
  }
}

// A missing value becomes JSON null, so the key stays in the payload.
nlohmann::json optional_text(const std::optional<std::string>& v) { return v ? nlohmann::json(*v) : nlohmann::json(); }

// A removed row becomes a delete with an empty object, and the payload built by the caller is
// dropped. The base version is kept for both ops.
MigrationMutation mutation(std::string_view entity, const std::string& id, std::int64_t base_version, bool removed,
                           const nlohmann::json& create_payload) {
  // The values follow the field order entity, op, entity_id. All three are strings, so a swap
  // would still compile.
  return MigrationMutation{std::string(entity), removed ? "delete" : "create", id, base_version,
                           removed ? std::string("{}") : payload_text(create_payload)};
}

}  // namespace

// The base version is the first usable one of server_version, version and 0: server_version 7 and
// version 3 give 7, server_version 0 and version 3 give 3, and both null give 0. Notes and
// templates use the same rule.
Result<std::vector<MigrationTaskRow>> load_migration_tasks(db::Connection& conn) {
  return load_rows<MigrationTaskRow>(
      conn, "task", R"(
        SELECT id, title, due_date, priority, status, is_done, archived_at, deleted_at, tag_ids, created_at,
               updated_at, COALESCE(NULLIF(server_version, 0), version, 0) AS base_version
        FROM tasks WHERE user_id = ?1 AND (workspace_id = ?2 OR workspace_id = ''))",
      [](const db::Statement& s) -> db::DbResult<MigrationTaskRow> {
        // The indexes below are positions in the SELECT list, so a column added in the middle
        // shifts all those after it.
        MigrationTaskRow r;
        r.id = TRY(s.get_text(0));
        r.title = TRY(s.get_text(1));
        r.due_date = TRY(s.get_optional_text(2));
        r.priority = TRY(s.get_text(3));
        r.status = TRY(s.get_text(4));
        // Only 1 counts as done; any other stored number reads as false.
        r.is_done = TRY(s.get_i64(5)) == 1;
        r.archived_at = TRY(s.get_optional_i64(6));
        r.deleted_at = TRY(s.get_optional_i64(7));
        r.tag_ids = string_list(s, 8);
        r.created_at = TRY(s.get_i64(9));
        r.updated_at = TRY(s.get_i64(10));
        r.base_version = TRY(s.get_i64(11));
        return r;
      },
      kLocalOwner, kDefaultWorkspaceId);
}

Result<std::vector<MigrationNoteRow>> load_migration_notes(db::Connection& conn) {
  return load_rows<MigrationNoteRow>(
      conn, "note", R"(
        SELECT id, title, body_md, archived_at, deleted_at, tag_ids, section_id, created_at, updated_at,
               COALESCE(NULLIF(server_version, 0), version, 0) AS base_version
        FROM notes WHERE user_id = ?1 AND (workspace_id = ?2 OR workspace_id = ''))",
      [](const db::Statement& s) -> db::DbResult<MigrationNoteRow> {
        MigrationNoteRow r;
        r.id = TRY(s.get_text(0));
        r.title = TRY(s.get_text(1));
        r.body = TRY(s.get_text(2));
        r.archived_at = TRY(s.get_optional_i64(3));
        r.deleted_at = TRY(s.get_optional_i64(4));
        r.tag_ids = string_list(s, 5);
        r.section_id = TRY(s.get_optional_text(6));
        r.created_at = TRY(s.get_i64(7));
        r.updated_at = TRY(s.get_i64(8));
        r.base_version = TRY(s.get_i64(9));
        return r;
      },
      kLocalOwner, kDefaultWorkspaceId);
}

// Sections are read for every owner, as this query filters on the workspace alone. Their base
// version is server_version, with no fallback to a version column.
Result<std::vector<MigrationNoteSectionRow>> load_migration_note_sections(db::Connection& conn) {
  return load_rows<MigrationNoteSectionRow>(
      conn, "note section", R"(
        SELECT id, name, created_at, updated_at, deleted_at, server_version
        FROM note_sections WHERE workspace_id = ?1 OR workspace_id = '')",
      [](const db::Statement& s) -> db::DbResult<MigrationNoteSectionRow> {
        MigrationNoteSectionRow r;
        r.id = TRY(s.get_text(0));
        r.name = TRY(s.get_text(1));
        r.created_at = TRY(s.get_i64(2));
        r.updated_at = TRY(s.get_i64(3));
        r.deleted_at = TRY(s.get_optional_i64(4));
        // A server_version that cannot be read counts as 0 here instead of failing the load.
        r.base_version = s.get_i64(5).value_or(0);
        return r;
      },
      kDefaultWorkspaceId);
}

Result<std::vector<MigrationTemplateRow>> load_migration_templates(db::Connection& conn) {
  return load_rows<MigrationTemplateRow>(
      conn, "template", R"(
        SELECT id, name, is_system, title_format, body_md, auto_tags, created_at, updated_at, deleted_at,
               COALESCE(NULLIF(server_version, 0), version, 0) AS base_version
        FROM templates WHERE user_id = ?1 AND is_system = 0 AND (workspace_id = ?2 OR workspace_id = ''))",
      [](const db::Statement& s) -> db::DbResult<MigrationTemplateRow> {
        MigrationTemplateRow r;
        r.id = TRY(s.get_text(0));
        r.name = TRY(s.get_text(1));
        // Always false for the rows loaded here, since the query admits only is_system = 0; the
        // payload's isSystem is therefore false too.
        r.is_system = TRY(s.get_i64(2)) == 1;
        r.title_format = TRY(s.get_text(3));
        r.body = TRY(s.get_text(4));
        r.auto_tags = string_list(s, 5);
        r.created_at = TRY(s.get_i64(6));
        r.updated_at = TRY(s.get_i64(7));
        r.deleted_at = TRY(s.get_optional_i64(8));
        r.base_version = TRY(s.get_i64(9));
        return r;
      },
      kLocalOwner, kDefaultWorkspaceId);
}

// Like sections, tags are read without an owner filter and take server_version alone as base
// version, but here a failed read of it ends the load.
Result<std::vector<MigrationTagRow>> load_migration_tags(db::Connection& conn) {
  return load_rows<MigrationTagRow>(
      conn, "tag", R"(
        SELECT id, name, color, created_at, updated_at, deleted_at, server_version
        FROM tags WHERE workspace_id = ?1 OR workspace_id = '')",
      [](const db::Statement& s) -> db::DbResult<MigrationTagRow> {
        MigrationTagRow r;
        r.id = TRY(s.get_text(0));
        r.name = TRY(s.get_text(1));
        r.color = TRY(s.get_optional_text(2));
        r.created_at = TRY(s.get_i64(3));
        r.updated_at = TRY(s.get_i64(4));
        r.deleted_at = TRY(s.get_optional_i64(5));
        r.base_version = TRY(s.get_i64(6));
        return r;
      },
      kDefaultWorkspaceId);
}

// The overloads share one name so that the generic loop in the migration can pick the right one by
// row type. Each pair below becomes one key of a JSON object.
MigrationMutation migration_mutation(const MigrationTaskRow& row) {
  const nlohmann::json payload = {{"createdAt", time::millis_to_rfc3339(row.created_at)},
                                  {"dueDate", optional_text(row.due_date)},
                                  {"isDone", row.is_done},
                                  {"priority", row.priority},
                                  {"status", row.status},
                                  {"tagIds", row.tag_ids},
                                  {"title", row.title},
                                  {"updatedAt", time::millis_to_rfc3339(row.updated_at)}};
  // Tests whether the times are present, not their value: an archived_at of 0 still makes this a
  // delete. Tasks and notes can be archived, the other three kinds only deleted.
  return mutation("task", row.id, row.base_version, row.archived_at || row.deleted_at, payload);
}

MigrationMutation migration_mutation(const MigrationNoteRow& row) {
  const nlohmann::json payload = {{"bodyMd", row.body},
                                  {"createdAt", time::millis_to_rfc3339(row.created_at)},
                                  {"sectionId", optional_text(row.section_id)},
                                  {"tagIds", row.tag_ids},
                                  {"title", row.title},
                                  {"updatedAt", time::millis_to_rfc3339(row.updated_at)}};
  return mutation("note", row.id, row.base_version, row.archived_at || row.deleted_at, payload);
}

// The names in the payload are camelCase, but the entity itself is "note_section", with an
// underscore.
MigrationMutation migration_mutation(const MigrationNoteSectionRow& row) {
  const nlohmann::json payload = {{"createdAt", time::millis_to_rfc3339(row.created_at)},
                                  {"name", row.name},
                                  {"updatedAt", time::millis_to_rfc3339(row.updated_at)}};
  return mutation("note_section", row.id, row.base_version, row.deleted_at.has_value(), payload);
}

// autoTagsJson carries the parsed list as a JSON array, not the text stored in the column.
MigrationMutation migration_mutation(const MigrationTemplateRow& row) {
  const nlohmann::json payload = {{"autoTagsJson", row.auto_tags},
                                  {"bodyMd", row.body},
                                  {"createdAt", time::millis_to_rfc3339(row.created_at)},
                                  {"isSystem", row.is_system},
                                  {"name", row.name},
                                  {"titleFormat", row.title_format},
                                  {"updatedAt", time::millis_to_rfc3339(row.updated_at)}};
  return mutation("template", row.id, row.base_version, row.deleted_at.has_value(), payload);
}

MigrationMutation migration_mutation(const MigrationTagRow& row) {
  const nlohmann::json payload = {{"color", optional_text(row.color)},
                                  {"createdAt", time::millis_to_rfc3339(row.created_at)},
                                  {"name", row.name},
                                  {"updatedAt", time::millis_to_rfc3339(row.updated_at)}};
  return mutation("tag", row.id, row.base_version, row.deleted_at.has_value(), payload);
}

Status enqueue_migration_mutation(db::Connection& conn, std::string_view device_id, std::string_view workspace_id,
                                  const MigrationMutation& m, std::int64_t now_millis) {
  // The division drops the remainder: 1999 gives 1. A reading of -5 gives 0 here, while created_at
  // and updated_at still store -5.
  const std::int64_t client_ts = now_millis < 0 ? 0 : now_millis / 1000;
  // Eleven placeholder uses take ten values, because ?10 fills both created_at and updated_at. The
  // order of the arguments below must match the numbering.
  return db::execute(conn, R"(
      INSERT INTO outbox(mutation_id, device_id, workspace_id, entity, op, entity_id, base_version, payload_json,
                         client_ts, status, last_error, created_at, updated_at)
      VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, 'pending', NULL, ?10, ?10))",
                     db::prefixed{"DB migration outbox enqueue failed: "}, ids::new_uuid_v4(), device_id, workspace_id,
                     m.entity, m.op, m.entity_id, m.base_version, m.payload_json, client_ts, now_millis);
}

Result<DefaultWorkspaceLocalDataSummary> default_workspace_local_data_summary(db::DatabaseState& state,
                                                                            ActiveDatabaseOpener open_active,
                                                                            Manifest manifest) {
  auto conn = TRY(open_active(state));
  DefaultWorkspaceLocalDataSummary out;
  // Maps a store to the counter it fills. The default branch stands for tags, the one remaining
  // move candidate; a sixth candidate without its own case would overwrite the tag count.
  const auto field_of = [&](StoreId id) -> std::int64_t& {
    switch (id) {
      case store::kTasks: return out.tasks;
      case store::kNotes: return out.notes;
      case store::kNoteSections: return out.note_sections;
      case store::kTemplates: return out.templates;
      default: return out.tags;
    }
  };
  // A candidate the manifest does not have moved is not visited, so its counter stays 0 and adds
  // nothing to has_data.
  for (const StoreId id : default_data_moved_stores(kMoveCandidates, manifest)) {
    const std::string_view table = manifest_entry(id, manifest).table_name;
    if (table.empty()) return fail("DB default migration manifest table missing");
    // Templates need their own query: built-in ones and those of other owners are left out,
    // matching what load_migration_templates reads.
    if (id == store::kTemplates) {
      field_of(id) = TRY(count(conn,
                               "SELECT COUNT(*) FROM templates WHERE user_id = ?1 AND is_system = 0 "
                               "AND (workspace_id = ?2 OR workspace_id = '')",
                               "DB default custom template count failed: ", kLocalOwner, kDefaultWorkspaceId));
    } else {
      field_of(id) = TRY(count_default_workspace_rows(conn, table));
    }
  }
  // Counted whatever the manifest says, as the outbox is cleared and not moved.
  out.outbox = TRY(count_default_workspace_rows(conn, "outbox"));
  // The sum is taken before the comparison, so one leftover outbox row is enough to report data
  // even when the other five counts are 0.
  out.has_data = out.tasks + out.notes + out.note_sections + out.templates + out.tags + out.outbox > 0;
  return out;
}

Result<DefaultWorkspaceMigrationResult> migrate_default_workspace_data(db::DatabaseState& state,
                                                                      std::string_view target_workspace_id,
                                                                      ActiveDatabaseOpener open_active,
                                                                      DeviceIdSource device_id_source,
                                                                      Manifest manifest) {
  // Trimmed once and used in this form from here on: " ws1 " is looked up, written and queued as
  // "ws1". A target of blanks only becomes empty and is refused on the next line.
  const std::string target(text::trim(target_workspace_id));
  if (target.empty()) return fail("Target workspace is required.");
  // Moving the default workspace onto itself would end with its fresh rows still matching the
  // filter, so it is refused. The comparison is exact and case-sensitive.
  if (target == kDefaultWorkspaceId) return fail("Target workspace must be a non-default workspace.");
  auto conn = TRY(open_active(state));
  // Only the existence of a row matters; the value 1 it returns is dropped. Without a match, the
  // second text is the error.
  TRY(db::query_one(conn, "SELECT 1 FROM workspaces_local WHERE id = ?1 LIMIT 1",
                    db::prefixed{"DB workspace lookup failed: "}, "Target workspace does not exist locally.",
                    db::first_i64, target));
  // These reads must stay ahead of the updates: once a row carries the target id, the filters on
  // the default workspace no longer find it and it would get no mutation.
  const auto tasks = TRY(load_migration_tasks(conn));
  const auto notes = TRY(load_migration_notes(conn));
  const auto sections = TRY(load_migration_note_sections(conn));
  const auto templates = TRY(load_migration_templates(conn));
  const auto tags = TRY(load_migration_tags(conn));

  // BEGIN IMMEDIATE ... commit: "DB migration transaction failed: " /
  // "DB migration commit failed: ". Dropped without commit it rolls back
  // every move, clean-up, device row and mutation of this run.
  auto tx = db::Transaction::begin(conn, "BEGIN IMMEDIATE");
  if (!tx) return fail(with_db_text("DB migration transaction failed: ", tx.error()));
  // The statements below move and clear exactly these stores.
  TRY_VOID(check_default_data_handlers(kMoveCandidates, kClearCandidates, manifest));
  // Each entry pairs a statement with its failure text, and all take the target as ?1 and the
  // default id as ?2, so one loop can run them. Built-in templates stay where they are.
  constexpr std::string_view kMoves[][2] = {
      {"UPDATE tasks SET workspace_id = ?1 WHERE workspace_id = ?2 OR workspace_id = ''",
       "DB migration task move failed: "},
      {"UPDATE notes SET workspace_id = ?1 WHERE workspace_id = ?2 OR workspace_id = ''",
       "DB migration note move failed: "},
      {"UPDATE note_sections SET workspace_id = ?1 WHERE workspace_id = ?2 OR workspace_id = ''",
       "DB migration note section move failed: "},
      {"UPDATE templates SET workspace_id = ?1 WHERE is_system = 0 AND (workspace_id = ?2 OR workspace_id = '')",
       "DB migration template move failed: "},
      {"UPDATE tags SET workspace_id = ?1 WHERE workspace_id = ?2 OR workspace_id = ''",
       "DB migration tag move failed: "},
  };
  for (const auto& [sql, failure] : kMoves) {
    TRY_VOID(db::execute(conn, sql, db::prefixed{failure}, target, kDefaultWorkspaceId));
  }
  // The old outbox rows name the default workspace, so they are dropped and replaced by the
  // mutations queued below. Those carry the target id and would not match these filters.
  constexpr std::string_view kCleanups[][2] = {
      {"DELETE FROM outbox WHERE workspace_id = ?1 OR workspace_id = ''", "DB migration outbox cleanup failed: "},
      {"DELETE FROM sync_state WHERE workspace_id = ?1 OR workspace_id = ''",
       "DB migration sync state cleanup failed: "},
      {"DELETE FROM notifications_local WHERE workspace_id = ?1 OR workspace_id = ''",
       "DB migration notifications cleanup failed: "},
  };
  for (const auto& [sql, failure] : kCleanups) {
    TRY_VOID(db::execute(conn, sql, db::prefixed{failure}, kDefaultWorkspaceId));
  }
  // Called while the transaction is open, so a device id created here is kept only if the
  // migration commits.
  const std::string device_id = TRY(device_id_source(conn));
  // One reading for all mutations, so they share client_ts and created_at; neither column tells
  // their order within a run.
  const std::int64_t now = time::now_millis();

  // Filled by position, so the order must follow the fields of the struct. The last value starts
  // at 0 and is raised once per queued mutation: 3 tasks and 2 tags end at 5.
  DefaultWorkspaceMigrationResult result{tasks.size(), notes.size(), sections.size(), templates.size(), tags.size(),
                                         0};
  // The first failed insert ends the loop and, through TRY_VOID, the whole migration, leaving the
  // transaction uncommitted.
  auto enqueue_all = [&](const auto& rows) -> Status {
    for (const auto& row : rows) {
      TRY_VOID(enqueue_migration_mutation(conn, device_id, target, migration_mutation(row), now));
      ++result.rebuilt_outbox;
    }
    return {};
  };
  TRY_VOID(enqueue_all(tasks));
  // Sections are queued before notes, since a note's payload can name its section in sectionId.
  TRY_VOID(enqueue_all(sections));
  TRY_VOID(enqueue_all(notes));
  TRY_VOID(enqueue_all(templates));
  TRY_VOID(enqueue_all(tags));
  // The counts go back only after the commit has succeeded, so a caller never gets numbers for a
  // move that was rolled back.
  if (auto r = tx->commit(); !r) return fail(with_db_text("DB migration commit failed: ", r.error()));
  return result;
}

}  // namespace tovemar::workspace_access
