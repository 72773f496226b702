// The command bodies: the read frame, the actionable list, the exports and
// the review actions.
#include "sync_recovery/commands.h"

#include <cstdio>

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "db/active_database.h"
#include "db/connection.h"
#include "db/settings.h"
#include "features/notes/store/note_writes.h"
#include "features/tasks/task_create.h"
#include "json/json.h"
#include "session/device_identity.h"
#include "session/draft_retirement.h"
#include "session/token_store.h"
#include "outbox/outbox_writers.h"
#include "sync_recovery/actions.h"
#include "sync_recovery/codes.h"
#include "sync_recovery/locators.h"
#include "sync_recovery/scope.h"
#include "util/files.h"
#include "util/ids.h"
#include "util/text.h"
#include "util/time.h"
#include "workspace_access/guards.h"

namespace tovemar::sync_recovery {

// Carries out the recovery commands: it takes the locks, proves the workspace scope, and turns the
// outcome into a record or an error code. Plain reads run inside with_read_scope. An export builds
// its bytes in that same frame under the sync lock, lets the lock go, writes a temporary file,
// then takes the lock again to recheck the scope and rename. Review actions run inside
// run_review_action, which holds the sync lock throughout and afterwards decides whether the
// locator survives. Those locators come from sync_recovery_list_actionable and live in the
// registry in runtime.sync_recovery_state, so a listing has to come before an action.
TOVEMAR_RECORD_DEFINE(SyncRecoveryActionableItem)
TOVEMAR_RECORD_DEFINE(SyncRecoveryActionableDocument)
TOVEMAR_RECORD_DEFINE(SyncRecoveryActionResult)
TOVEMAR_RECORD_DEFINE(SyncRecoveryExportResult)
TOVEMAR_RECORD_DEFINE(RecoveryNoteCreateInput)

namespace {

// Spells out the result type, for places such as an assignment to an existing result or a return
// that should name it.
template <class T>
Result<T> fail_code(std::string_view c) {
  return std::unexpected(std::string(c));
}

// The frame of the read and export commands, run under the lifecycle lock:
// scope, access, the reads, the re-check.
template <class F>
auto with_read_scope(db::DatabaseState& state, std::string_view workspace_id, F&& reads)
    -> decltype(reads(std::declval<SyncRecoveryScope&>())) {
  using R = decltype(reads(std::declval<SyncRecoveryScope&>()));
  // Held until the return, so it covers both the reads and the re-check. An export already holds
  // the sync lock when it gets here, which makes the order sync lock first, lifecycle lock second.
  auto life = state.lifecycle->lock();
  if (!life) return fail(std::string(code::kScopeStale));
  auto scope = TRY(resolve_sync_recovery_scope(state, workspace_id));
  // Access is checked on the scope's own connection and before any read, so a refused caller gets
  // the guard's error and the callback never runs.
  TRY(workspace_access::require_workspace_access(scope.connection, **life, workspace_id));
  // Kept in a variable because the scope still has to be verified after the reads. Whatever the
  // callback stored through its captures counts only once this frame succeeds.
  R result = reads(scope);
  // An error from the reads is returned as it is and takes precedence over a stale scope.
  if (!result) return result;
  // A scope that changed while the reads ran turns a good result into an error, so data of the
  // former scope is not handed out.
  TRY_VOID(verify_sync_recovery_scope_current(state, scope));
  return result;
}

// --- Export files -----------------------------------------------------------------

std::optional<std::string> trimmed_present(const std::optional<std::string>& v) {
  // Absent and blank both come out as nullopt: a value of three spaces counts as missing, and " u1
  // " becomes "u1".
  if (!v) return std::nullopt;
  std::string t = text::trimmed(*v);
  if (t.empty()) return std::nullopt;
  return t;
}

// With the sync lock held: the scope under the token-store and active-path
// locks and the database's write lock, then the move into place. The
// transaction writes nothing and always rolls back.
Status commit_recovery_export_file(db::DatabaseState& state, const ExportScope& scope,
                                   const std::filesystem::path& temp, const std::filesystem::path& dest) {
  // This lock and the active-path lock below stay held until the function returns, so the values
  // compared here are still guarded by them when the rename happens.
  auto tokens = state.token_store->lock();
  if (!tokens) return fail(std::string(code::kScopeStale));
  auto active = state.active_path->lock();
  if (!active) return fail(std::string(code::kScopeStale));
  // The database that was read must still be the active one. Otherwise the export would be put in
  // place after a switch to another database.
  if (!files::same_path(**active, scope.database_path)) return fail(std::string(code::kScopeStale));
  const auto record = TRY(session::load_token_store(state.app_data_dir, **tokens, session::draft_retirement_journal()));
  // A missing or blank user id is nullopt and can't equal the filled optional, so it counts as
  // stale. The time stamp must match exactly: a store saved again with a new stamp fails even for
  // the same user.
  if (!record || trimmed_present(record->user_id) != std::optional(scope.user_id) ||
      record->updated_at != scope.token_updated_at) {
    return fail(std::string(code::kScopeStale));
  }
  // A token store without an active workspace passes here; only a different one is refused. The
  // database setting below is stricter and must be present and equal.
  if (const auto ws = trimmed_present(record->active_workspace_id); ws && *ws != scope.workspace_id) {
    return fail(std::string(code::kScopeStale));
  }
  auto conn = TRY(db::open_database_connection(scope.database_path));
  // IMMEDIATE takes SQLite's write lock at once instead of at the first write, so no other
  // connection can commit a new active_workspace_id between the check below and the rename.
  auto tx = db::Transaction::begin(conn, "BEGIN IMMEDIATE");
  if (!tx) return fail(db::db_error_code(tx.error()));
  const auto setting = TRY(db::settings_get(conn, "active_workspace_id"));
  if (!setting || *setting != scope.workspace_id) return fail(std::string(code::kScopeStale));
  // On POSIX a rename within one file system replaces an existing destination in a single step, so
  // a reader sees the old file or the new one, not a partial one. It comes last of the steps that
  // can fail, so an error from this function means the destination was not touched.
  if (::rename(temp.c_str(), dest.c_str()) != 0) return fail(std::string(code::kExportRenameFailed));
  // The rename itself lives in the directory entry, which is why the folder is synced and not just
  // the file. A bare file name has an empty parent and stands for the current directory.
  files::sync_directory(dest.parent_path().empty() ? std::filesystem::path(".") : dest.parent_path());
  return {};
}

// Turns an encoding failure into the export code before any file has been created.
template <class Document>
Result<std::string> pretty(const Document& doc) {
  auto bytes = json::to_pretty_text(doc);
  if (!bytes) return fail(std::string(code::kExportEncodeFailed));
  return std::move(*bytes);
}

// --- Review actions ----------------------------------------------------------------

using Action = std::function<Result<SyncRecoveryActionResult>(ResolvedActionScope&)>;

// Runs one action from scope to result and then settles the fate of its locator. Failing to get
// the sync lock returns early, before that step, so the locator is left in the registry.
Result<SyncRecoveryActionResult> run_review_action(state::AppRuntimeState& runtime, db::DatabaseState& state,
                                                   const std::string& workspace_id, const std::string& token,
                                                   const Action& action) {
  auto sync_lock = runtime.sync_lock.lock();
  if (!sync_lock) return fail_code<SyncRecoveryActionResult>(code::kLockFailed);
  // The inner lambda catches the early returns of TRY. Without it a failed scope would leave the
  // whole function and skip the code translation and the locator removal below.
  Result<SyncRecoveryActionResult> result = [&]() -> Result<SyncRecoveryActionResult> {
    auto scope = TRY(resolve_action_scope(state, workspace_id));
    return action(scope);
  }();
  // To the caller of an action, a scope that changed or could not be listed means the same as an
  // outdated locator. This must come before the keep test, which looks at the translated code.
  if (!result && (result.error() == code::kActionListFailed || result.error() == code::kScopeStale)) {
    result = fail_code<SyncRecoveryActionResult>(code::kActionLocatorStale);
  }
  // The locator stays usable when the user may try again: a "cancelled" outcome, a busy database
  // or an invalid draft. Everything else uses it up, so "entity_exists" and "resolving" remove it
  // just as a stale-locator error does.
  const bool keep = result ? result->outcome == "cancelled"
                           : result.error() == code::kBusy || result.error() == code::kActionInvalidDraft;
  if (!keep) {
    auto registry = runtime.sync_recovery_state.lock();
    // When the registry cannot be locked, the stale-locator code replaces whatever the action
    // returned.
    if (!registry) {
      result = fail_code<SyncRecoveryActionResult>(code::kActionLocatorStale);
    } else {
      remove_action_locator(**registry, token);
    }
  }
  if (!result) return fail(map_recovery_action_error(result.error()));
  return result;
}

// The registry lock lasts only for this lookup and the entry comes back by value. It has to be
// free again by the time run_review_action locks the same registry to remove the token.
Result<ActionLocatorEntry> look_up(state::AppRuntimeState& runtime, const std::string& token,
                                   const RecoveryActionScope& scope, RecoveryActionKind kind) {
  auto registry = runtime.sync_recovery_state.lock();
  if (!registry) return fail_code<ActionLocatorEntry>(code::kActionLocatorStale);
  return lookup_action_locator(**registry, token, scope, kind);
}

// Takes the write lock before the action's checks, so what they find can't be changed by another
// connection before the commit. The database's own code is passed on; if that is kBusy,
// run_review_action keeps the locator.
Result<db::Transaction> begin(db::Connection& conn) {
  auto tx = db::Transaction::begin(conn, "BEGIN IMMEDIATE");
  if (!tx) return fail(db::db_error_code(tx.error()));
  return std::move(*tx);
}

// Turns a failed commit into its database code, which then goes through the same keep-or-remove
// test as an error from begin.
Status commit(db::Transaction& tx) {
  if (auto done = tx.commit(); !done) return fail(db::db_error_code(done.error()));
  return {};
}

// Gives the spelling used in the outbox payload. Task leaves the switch by break, so it shares the
// final return with a value outside the enum.
std::string_view item_type_word(tasks::WorkItemType t) {
  switch (t) {
    case tasks::WorkItemType::Todo: return "todo";
    case tasks::WorkItemType::Epic: return "epic";
    case tasks::WorkItemType::Task: break;
  }
  return "task";
}
// Medium doubles as the fallback, in the same way as "task" above.
std::string_view priority_word(tasks::TaskPriority p) {
  switch (p) {
    case tasks::TaskPriority::Low: return "low";
    case tasks::TaskPriority::High: return "high";
    case tasks::TaskPriority::Medium: break;
  }
  return "medium";
}
// New doubles as the fallback. OnHold is written "on_hold", with an underscore, unlike the
// camel-case payload keys.
std::string_view status_word(tasks::TaskStatus s) {
  switch (s) {
    case tasks::TaskStatus::Ongoing: return "ongoing";
    case tasks::TaskStatus::Waiting: return "waiting";
    case tasks::TaskStatus::Blocked: return "blocked";
    case tasks::TaskStatus::Done: return "done";
    case tasks::TaskStatus::OnHold: return "on_hold";
    case tasks::TaskStatus::New: break;
  }
  return "new";
}

// An absent value becomes an explicit null, so the key stays in the payload instead of
// disappearing.
nlohmann::json optional_json(const std::optional<std::string>& v) {
  return v ? nlohmann::json(*v) : nlohmann::json(nullptr);
}

// Builds the payload from the record that the insert returned, not from the user's input, so the
// queued mutation describes the task as task_insert reported it.
Result<std::string> task_payload(const tasks::TaskRecord& t) {
  try {
    nlohmann::json p = nlohmann::json::object();
    p["assigneeUserId"] = optional_json(t.assignee_user_id);
    p["authorUserId"] = t.author_user_id;
    p["bodyMd"] = t.body_md;
    p["createdAt"] = time::millis_to_rfc3339(t.created_at);
    p["dueDate"] = optional_json(t.due_date);
    p["epicId"] = optional_json(t.epic_id);
    p["isDone"] = t.is_done;
    p["itemType"] = std::string(item_type_word(t.item_type));
    p["mentionUserIds"] = t.mention_user_ids;
    p["priority"] = std::string(priority_word(t.priority));
    p["startDate"] = optional_json(t.start_date);
    p["status"] = std::string(status_word(t.status));
    p["tagIds"] = t.tag_ids;
    p["title"] = t.title;
    p["updatedAt"] = time::millis_to_rfc3339(t.updated_at);
    // Only Private is singled out; any other visibility is sent as "shared".
    p["visibility"] = t.visibility == tasks::WorkItemVisibility::Private ? "private" : "shared";
    // dump throws on text that is not valid UTF-8, which is the main reason for the catch below.
    // The error then leaves the open transaction uncommitted.
    return p.dump();
  } catch (const nlohmann::json::exception&) {
    return fail(std::string(code::kActionFailed));
  }
}

Result<std::string> note_payload(const notes::NoteRecord& n, const RecoveryNoteCreateInput& draft) {
  try {
    nlohmann::json p = nlohmann::json::object();
    p["bodyMd"] = n.body_md;
    p["createdAt"] = time::millis_to_rfc3339(n.created_at);
    // These three keys appear only if the draft named them, yet their values come from the stored
    // note. A draft without is_private is inserted as false but sends no isPrivate key at all.
    if (draft.is_private) p["isPrivate"] = n.is_private;
    // With a section in the draft the key is present even if the stored note has none, in which
    // case it is null.
    if (draft.section_id) p["sectionId"] = optional_json(n.section_id);
    if (draft.shared_with_user_ids) p["sharedWithUserIds"] = n.shared_with_user_ids;
    p["tagIds"] = n.tag_ids;
    p["title"] = n.title;
    p["updatedAt"] = time::millis_to_rfc3339(n.updated_at);
    return p.dump();
  } catch (const nlohmann::json::exception&) {
    return fail(std::string(code::kActionFailed));
  }
}

// What an insert callback hands back to create_from_review for the outbox mutation: the JSON text
// of the new row and that row's version.
struct Inserted {
  std::string payload;
  std::int64_t version = 0;
};

// The create transaction shared by tasks and notes; `insert` makes the row
// under the item's entity id and answers its payload and version.
Result<SyncRecoveryActionResult> create_from_review(
    state::AppRuntimeState& runtime, ResolvedActionScope& resolved, const std::string& token, RecoveryActionKind kind,
    std::string_view entity, const std::function<Result<Inserted>(db::Connection&, const std::string&)>& insert) {
  // From here to the commit, an early return leaves the transaction uncommitted and so rolls back
  // the new row, the mutation and the attempt together.
  const auto& scope = resolved.scope;
  auto& conn = resolved.connection;
  const auto locator = TRY(look_up(runtime, token, scope, kind));
  auto tx = TRY(begin(conn));
  // Finding the token in the registry is not enough. The entry is also resolved against the
  // database, inside the transaction, so the answer still holds when the row is inserted.
  TRY_VOID(resolve_action_locator(conn, scope, locator, kind));
  // Creating needs a membership in the scope; sync_recovery_discard makes no such test of its own.
  if (!scope.membership) return fail(std::string(code::kActionLocatorStale));
  // The category follows the requested kind, so a note item can't be turned into a task. The id
  // returned here is used for the existence check, the new row and the mutation alike.
  const std::string entity_id = TRY(check_recovery_item_reviewable(
      conn, scope.workspace_id, locator.recovery_id,
      kind == RecoveryActionKind::CreateTask ? ReviewCategory::Task : ReviewCategory::Note));
  // Wrapped in a lambda so that a failure to prepare, bind or step lands in one place and becomes
  // kActionFailed instead of a database code.
  auto exists = [&]() -> db::DbResult<bool> {
    auto stmt = TRY(conn.prepare(kind == RecoveryActionKind::CreateTask
                                     ? "SELECT EXISTS(SELECT 1 FROM tasks WHERE id = ?1)"
                                     : "SELECT EXISTS(SELECT 1 FROM notes WHERE id = ?1)"));
    TRY_VOID(stmt.bind_all(entity_id));
    TRY(stmt.step());
    // SELECT EXISTS yields exactly one row holding 0 or 1, so one step is enough.
    return TRY(stmt.get_i64(0)) != 0;
  }();
  if (!exists) return fail(std::string(code::kActionFailed));
  // An existing row is an outcome, not an error. Nothing has been written by the create yet, the
  // transaction is left uncommitted, and the locator is removed because the outcome is not
  // "cancelled".
  if (*exists) return SyncRecoveryActionResult{"entity_exists", "open", "retained"};
  const auto inserted = insert(conn, entity_id);
  // The callback's code is passed on unchanged, so an invalid draft keeps its locator.
  if (!inserted) return fail(inserted.error());
  // One time stamp serves both the mutation and the resolution attempt.
  const std::int64_t now = time::now_millis();
  // If this creates a device id, it does so in the same transaction and is undone with the rest on
  // failure.
  const std::string device = TRY(session::sync_get_or_create_device_id(conn));
  const std::string mutation_id = TRY(outbox::insert_outbox_mutation(conn, device, scope.workspace_id, entity, "create",
                                                                   entity_id, inserted->version, inserted->payload,
                                                                   now));
  // The mutation id ties the review item to the queued create. Row, mutation and attempt must
  // commit together: a row without its mutation would have no queued create, and an attempt
  // without one would point at nothing.
  TRY_VOID(begin_recovery_resolution_attempt(conn, scope.workspace_id, locator.recovery_id, mutation_id, now));
  TRY_VOID(commit(tx));
  // The item is reported as "resolving", not resolved, since at this point the create has only
  // been queued.
  return SyncRecoveryActionResult{"resolving", "resolving", "retained"};
}

}  // namespace

Status write_sync_recovery_export_file(const std::filesystem::path& dest, const std::string& bytes,
                                       state::AppRuntimeState& runtime, db::DatabaseState& state,
                                       const ExportScope& scope) {
  // A plain file name such as "a.json" has no parent path, and an empty path can't be created or
  // tested as a directory.
  const std::filesystem::path folder = dest.parent_path().empty() ? std::filesystem::path(".") : dest.parent_path();
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  // create_directories returns false without an error when the folder already exists, so its
  // return value says nothing useful. The error code and a second look at the folder decide
  // instead.
  if (ec || !std::filesystem::is_directory(folder, ec)) return fail(std::string(code::kExportDirectoryFailed));
  // Placing it in the destination's own folder lets the later rename stay within one file system.
  // For "out/a.json" the name is "out/.a.json.tmp-" followed by a new UUID, so two exports don't
  // share a temporary file.
  const auto temp = folder / ("." + dest.filename().string() + ".tmp-" + ids::new_uuid_v4());
  // A truthy return means the write failed. This step runs without the sync lock, which is taken
  // only for the check and the rename.
  if (files::write_new_file_synced(temp, bytes)) return fail(std::string(code::kExportWriteFailed));
  Status committed;
  {
    auto sync_lock = runtime.sync_lock.lock();
    if (!sync_lock) {
      committed = fail(std::string(code::kLockFailed));
    } else {
      committed = commit_recovery_export_file(state, scope, temp, dest);
    }
  }
  // The rename is the last step that can fail, so on an error the temporary file still has its own
  // name.
  if (!committed) ::unlink(temp.c_str());
  return committed;
}

std::string map_recovery_action_error(std::string_view c) {
  // Database codes outside this list become kActionFailed, while a busy one stays visible to the
  // caller.
  for (const std::string_view kept :
       {code::kBusy, code::kLockFailed, code::kScopeStale, code::kExplicitWorkspaceRequired, code::kActionFailed,
        code::kActionListFailed, code::kActionLocatorStale, code::kActionInvalidDraft, code::kActionNotSupported,
        code::kActionNotReviewable, code::kActionIntegrityFailed}) {
    if (c == kept) return std::string(c);
  }
  return std::string(code::kActionFailed);
}

Result<SyncRecoveryDiagnostics> sync_recovery_diagnostics(state::AppRuntimeState&, db::DatabaseState& state,
                                                          const std::string& workspace_id) {
  return with_read_scope(state, workspace_id, [&](SyncRecoveryScope& scope) -> Result<SyncRecoveryDiagnostics> {
    // The repair runs first because the diagnostics take its audit result as input.
    const auto audit = TRY(repair_recovery_reads(scope.connection, workspace_id));
    return read_recovery_diagnostics(scope.connection, workspace_id, audit);
  });
}

Result<SyncRecoverySafeDocument> sync_recovery_list_safe(state::AppRuntimeState&, db::DatabaseState& state,
                                                         const std::string& workspace_id,
                                                         const std::optional<std::int64_t>& limit) {
  return with_read_scope(state, workspace_id, [&](SyncRecoveryScope& scope) {
    // A missing limit means 100; a given one, zero and negatives included, is passed on unchanged.
    return read_safe_recovery_snapshot(scope.connection, workspace_id, limit.value_or(100), time::now_rfc3339());
  });
}

Result<SyncRecoveryExportEstimate> sync_recovery_full_export_estimate(state::AppRuntimeState&, db::DatabaseState& state,
                                                                      const std::string& workspace_id) {
  return with_read_scope(state, workspace_id, [&](SyncRecoveryScope& scope) {
    return estimate_full_recovery_export(scope.connection, workspace_id);
  });
}

Result<SyncRecoveryActionableDocument> sync_recovery_list_actionable(state::AppRuntimeState& runtime,
                                                                     db::DatabaseState& state,
                                                                     const std::string& workspace_id,
                                                                     const std::optional<std::int64_t>& limit) {
  // Wrapping the body lets every TRY inside fail with its raw code and leaves the mapping to one
  // place at the end.
  auto run = [&]() -> Result<SyncRecoveryActionableDocument> {
    auto resolved = TRY(resolve_action_scope(state, workspace_id));
    auto& conn = resolved.connection;
    const auto audit = TRY(repair_recovery_reads(conn, workspace_id));
    SyncRecoveryActionableDocument doc;
    doc.diagnostics = TRY(read_recovery_diagnostics(conn, workspace_id, audit));
    std::vector<ActionableRow> rows;
    // A failed audit repair or even one integrity problem withholds the rows. The document is
    // still returned with its diagnostics and an empty item list, so the caller can see why there
    // is nothing to act on.
    if (!doc.diagnostics.audit_repair_failed && doc.diagnostics.recovery_attempt_integrity_count == 0) {
      rows = TRY(list_actionable_rows(conn, workspace_id, limit.value_or(100)));
    }
    auto registry = runtime.sync_recovery_state.lock();
    if (!registry) return fail(std::string(code::kActionLocatorStale));
    doc.generated_at = time::now_rfc3339();
    // tokens[i] below belongs to rows[i], so the tokens must come back one per row and in the same
    // order. Each is issued for this scope and is looked up again with the scope of the later
    // action.
    const auto tokens = issue_action_locators(**registry, resolved.scope, rows);
    for (std::size_t i = 0; i < rows.size(); ++i) {
      const auto& s = rows[i].item;
      // The values are matched to members by position. Most neighbours are strings, so a changed
      // member order in SyncRecoveryActionableItem would still compile and swap fields silently.
      doc.items.push_back({s.source_kind, s.source_status, s.classification, s.safe_reason, s.lifecycle,
                           s.requires_user_review, s.entity_category, s.operation_category, s.content_availability,
                           s.attempt_state, tokens[i]});
    }
    return doc;
  };
  auto doc = run();
  // A stale scope keeps its own code here, whereas run_review_action turns it into a stale
  // locator.
  if (!doc) return fail(map_recovery_action_error(doc.error()));
  return doc;
}

std::filesystem::path resolve_sync_recovery_export_path(const db::DatabaseState& state,
                                                        const std::optional<std::string>& dest_path,
                                                        std::string_view file_name) {
  const std::string dest = text::trimmed(dest_path.value_or(""));
  std::filesystem::path folder;
  if (dest.empty()) {
    if (auto downloads = files::user_folder("DOWNLOAD", "Downloads", false)) {
      folder = *downloads;
    } else if (auto documents = files::user_folder("DOCUMENTS", "Documents", false)) {
      folder = *documents;
    } else {
      folder = state.app_data_dir;
    }
  } else {
    std::error_code ec;
    const std::filesystem::path given(dest);
    // An existing "/tmp/out" is used as the folder. If "/tmp/out.json" is no folder, "/tmp" is
    // used and the name "out.json" is dropped in favour of file_name. A lookup error counts as not
    // a folder.
    folder = std::filesystem::is_directory(given, ec) ? given : given.parent_path();
  }
  return folder / std::string(file_name);
}

Result<SyncRecoveryExportResult> sync_recovery_export_safe(state::AppRuntimeState& runtime, db::DatabaseState& state,
                                                           const std::string& workspace_id,
                                                           const std::optional<std::string>& dest_path) {
  // Declared outside the block because the callback fills them and the write needs them after the
  // connection and the lock are gone.
  std::string bytes;
  ExportScope values;
  std::int64_t exported = 0;
  {
    // The block ends this lock before write_sync_recovery_export_file takes the same one again.
    // The scope may change in that gap, which is why the values below are compared once more.
    auto sync_lock = runtime.sync_lock.lock();
    if (!sync_lock) return fail(std::string(code::kLockFailed));
    TRY_VOID(with_read_scope(state, workspace_id, [&](SyncRecoveryScope& scope) -> Status {
      auto doc = TRY(read_safe_recovery_export(scope.connection, workspace_id, time::now_rfc3339()));
      bytes = TRY(pretty(doc));
      // The count comes from the diagnostics inside the exported document itself.
      exported = doc.diagnostics.incident_total;
      values = {scope.database_path, scope.workspace_id, scope.user_id, scope.token_updated_at};
      return {};
    }));
  }
  const auto dest = resolve_sync_recovery_export_path(state, dest_path, kSafeExportFileName);
  TRY_VOID(write_sync_recovery_export_file(dest, bytes, runtime, state, values));
  return SyncRecoveryExportResult{true, exported};
}

Result<SyncRecoveryExportResult> sync_recovery_export_full(state::AppRuntimeState& runtime, db::DatabaseState& state,
                                                           const std::string& workspace_id,
                                                           const std::optional<std::string>& dest_path,
                                                           bool warning_confirmed) {
  // Refused before any lock is taken or any data is read.
  if (!warning_confirmed) return fail(std::string(code::kFullExportConfirmationRequired));
  std::string bytes;
  ExportScope values;
  std::int64_t exported = 0;
  {
    auto sync_lock = runtime.sync_lock.lock();
    if (!sync_lock) return fail(std::string(code::kLockFailed));
    TRY_VOID(with_read_scope(state, workspace_id, [&](SyncRecoveryScope& scope) -> Status {
      // The document read below supplies no count here, so the estimate does, on the same
      // connection and under the same locks.
      exported = TRY(estimate_full_recovery_export(scope.connection, workspace_id)).item_count;
      auto doc = TRY(read_full_recovery_document(scope.connection, workspace_id, time::now_rfc3339()));
      bytes = TRY(pretty(doc));
      values = {scope.database_path, scope.workspace_id, scope.user_id, scope.token_updated_at};
      return {};
    }));
  }
  const auto dest = resolve_sync_recovery_export_path(state, dest_path, kFullExportFileName);
  TRY_VOID(write_sync_recovery_export_file(dest, bytes, runtime, state, values));
  return SyncRecoveryExportResult{true, exported};
}

Result<SyncRecoveryActionResult> sync_recovery_discard(state::AppRuntimeState& runtime, db::DatabaseState& state,
                                                       const std::string& workspace_id,
                                                       const std::string& action_locator, bool confirmed) {
  return run_review_action(runtime, state, workspace_id, action_locator,
                           [&](ResolvedActionScope& resolved) -> Result<SyncRecoveryActionResult> {
                             const auto& scope = resolved.scope;
                             auto& conn = resolved.connection;
                             const auto locator =
                                 TRY(look_up(runtime, action_locator, scope, RecoveryActionKind::Discard));
                             // Makes SQLite overwrite deleted content with zeros instead of only
                             // marking the space free. It is a setting of the connection, so it is
                             // set on the one that deletes, and a failure stops the discard before
                             // the transaction begins.
                             if (!conn.exec("PRAGMA secure_delete = ON")) return fail(std::string(code::kActionFailed));
                             auto tx = TRY(begin(conn));
                             TRY_VOID(resolve_action_locator(conn, scope, locator, RecoveryActionKind::Discard));
                             // The confirmed flag is judged in here, not before the locks. If the
                             // outcome is "cancelled", run_review_action keeps the locator for
                             // another try.
                             const auto done = TRY(discard_recovery_item(conn, scope.workspace_id, locator.recovery_id,
                                                                         confirmed, time::now_millis()));
                             TRY_VOID(commit(tx));
                             return SyncRecoveryActionResult{done.outcome, done.lifecycle, done.content};
                           });
}

Result<SyncRecoveryActionResult> sync_recovery_task_create_from_review(state::AppRuntimeState& runtime,
                                                                       db::DatabaseState& state,
                                                                       const std::string& workspace_id,
                                                                       const std::string& action_locator,
                                                                       const tasks::TaskCreateInput& input) {
  return run_review_action(
      runtime, state, workspace_id, action_locator, [&](ResolvedActionScope& resolved) {
        return create_from_review(
            runtime, resolved, action_locator, RecoveryActionKind::CreateTask, "task",
            [&](db::Connection& conn, const std::string& id) -> Result<Inserted> {
              const auto task = tasks::task_insert(conn, resolved.scope.workspace_id, id, input);
              // Whatever the reason for the failed insert, the code is kActionInvalidDraft, so the
              // user can correct the draft and use the same locator again.
              if (!task) return fail(std::string(code::kActionInvalidDraft));
              return Inserted{TRY(task_payload(*task)), task->version};
            });
      });
}

Result<SyncRecoveryActionResult> sync_recovery_note_create_from_review(state::AppRuntimeState& runtime,
                                                                       db::DatabaseState& state,
                                                                       const std::string& workspace_id,
                                                                       const std::string& action_locator,
                                                                       const RecoveryNoteCreateInput& input) {
  return run_review_action(
      runtime, state, workspace_id, action_locator, [&](ResolvedActionScope& resolved) {
        return create_from_review(
            runtime, resolved, action_locator, RecoveryActionKind::CreateNote, "note",
            [&](db::Connection& conn, const std::string& id) -> Result<Inserted> {
              notes::NoteInsertInput draft;
              draft.workspace_id = resolved.scope.workspace_id;
              // The author is the user of the resolved scope; the input has no field for it.
              draft.author_user_id = resolved.scope.user_id;
              draft.id = id;
              draft.title = input.title;
              draft.body_md = input.body_md;
              draft.tag_ids = input.tag_ids;
              draft.shared_with_user_ids = input.shared_with_user_ids;
              draft.section_id = input.section_id;
              // The row needs a definite value, so absent becomes false. note_payload still sees
              // the original draft and leaves the key out.
              draft.is_private = input.is_private.value_or(false);
              const auto note = notes::note_insert(conn, draft);
              if (!note) return fail(std::string(code::kActionInvalidDraft));
              return Inserted{TRY(note_payload(*note, input)), note->version};
            });
      });
}

}  // namespace tovemar::sync_recovery
