// The local workspace list and its replaces.
#include "workspace_access/local_workspaces.h"

#include <set>

#include <fmt/format.h>

#include "db/connection.h"
#include "db/statements.h"
#include "util/text.h"
#include "util/time.h"
#include "workspace_access/catalog_rows.h"
#include "workspace_access/default_workspace.h"
#include "workspace_access/error_codes.h"
#include "workspace_access/workspace_guard.h"

namespace tovemar::workspace_access {

namespace {

// Lists the device's workspaces and replaces them as a whole. Both public replaces take the
// lifecycle lock, check who is signed in, open a write transaction and then share one routine that
// purges caches, clears the table and inserts the new rows. The signed-in variant repeats its
// scope check after the transaction begins and again at commit, because the session can change
// while it waits. The shared routine neither begins nor commits a transaction, so its steps stand
// or fall with the caller's.
constexpr std::string_view kLifecyclePoisoned = "Workspace access lifecycle poisoned";
constexpr std::string_view kPathUnavailable = "Workspace access path unavailable";
constexpr std::string_view kReplaceCommitFailed = "DB workspace replace commit failed";

std::string with_db_text(std::string_view context, const db::DbError& err) {
  return fmt::format("{}{}", context, err.message);
}

// The rows are collected into a vector before returning, so the caller can run its deletes without
// a read still open on the same table.
Result<std::vector<std::string>> existing_non_default_ids(db::Connection& conn) {
  constexpr std::string_view kParseFailed = "DB workspace replace existing parse failed: ";
  return db::query_rows(conn, "SELECT id FROM workspaces_local WHERE id <> ?1",
                        db::per_stage_prefixed{"DB workspace replace existing prepare failed: ",
                                               "DB workspace replace existing query failed: ", kParseFailed,
                                               kParseFailed},
                        db::first_text, kDefaultWorkspaceId);
}

}  // namespace

Status purge_workspace_chat_cache(db::Connection& conn, std::string_view workspace_id, std::string_view context,
                                  Manifest manifest) {
  const std::string_view id = text::trim(workspace_id);
  if (id.empty()) return {};
  static constexpr StoreId kChatCacheStores[] = {store::kChatMessagesCache, store::kChatReadStateCache};
  // The manifest is checked before the first delete, so a mismatch leaves both caches untouched.
  TRY_VOID(check_chat_cache_handlers(kChatCacheStores, manifest));
  TRY_VOID(db::execute(conn, "DELETE FROM workspace_chat_messages_cache WHERE workspace_id = ?1",
                       db::prefixed{fmt::format("DB {} workspace chat message cache clear failed: ", context)}, id));
  TRY_VOID(db::execute(conn, "DELETE FROM workspace_chat_read_state_cache WHERE workspace_id = ?1",
                       db::prefixed{fmt::format("DB {} workspace chat read state cache clear failed: ", context)}, id));
  return {};
}

Status replace_local_workspaces(db::Connection& conn, const std::optional<std::string>& account_user_id,
                                const std::vector<WorkspaceLocalRecord>& workspaces, Manifest manifest) {
  // std::less<> lets the set be searched with a string_view, without building a string for each
  // lookup.
  std::set<std::string, std::less<>> keep;
  for (const auto& w : workspaces) {
    const std::string_view id = text::trim(w.id);
    if (!id.empty() && id != kDefaultWorkspaceId) keep.emplace(id);
  }
  // The old ids have to be read before the table is cleared below, or there would be nothing left
  // to compare. If the table holds w1 and w2 and the new list is w2 and w3, only w1 loses its chat
  // cache; w2 keeps it although its row is deleted and inserted again.
  for (const auto& id : TRY(existing_non_default_ids(conn))) {
    // Both sides of the comparison are trimmed, so an id that differs only in surrounding blanks
    // does not count as having left the list.
    if (!keep.contains(text::trim(id))) TRY_VOID(purge_workspace_chat_cache(conn, id, "workspace replace", manifest));
  }
  TRY_VOID(db::execute(conn, "DELETE FROM workspaces_local WHERE id <> ?1", db::prefixed{"DB workspace clear failed: "},
                       kDefaultWorkspaceId));
  // One timestamp is taken for the catalogue entries and the default row, while the other rows
  // keep the updated_at of their record.
  const std::int64_t now = time::now_millis();
  for (const auto& w : workspaces) {
    if (text::is_blank(w.id) || w.id == kDefaultWorkspaceId) continue;
    TRY_VOID(db::execute(conn,
                         "INSERT INTO workspaces_local(id, name, shortcut, role, updated_at) "
                         "VALUES (?1, ?2, ?3, ?4, ?5)",
                         db::prefixed{"DB workspace insert failed: "}, w.id, w.name, w.shortcut, w.role, w.updated_at));
    if (account_user_id) {
      TRY(seed_catalog_row_for_local_workspace(conn, *account_user_id, w.id, w.name, w.shortcut, w.role, now));
    }
  }
  // The clearing above spared the default row, so a plain INSERT could collide with it; OR REPLACE
  // also restores the row when it was absent.
  return db::execute(conn,
                     "INSERT OR REPLACE INTO workspaces_local(id, name, shortcut, role, updated_at) "
                     "VALUES (?1, ?2, NULL, ?3, ?4)",
                     db::prefixed{"DB default workspace upsert failed: "}, kDefaultWorkspaceId, "Default", "LOCAL",
                     now);
}

Result<std::vector<WorkspaceLocalRecord>> workspaces_local_list(db::DatabaseState& state,
                                                                ActiveDatabaseOpener open_active) {
  auto conn = TRY(open_active(state));
  // Runs before the query so that the list contains the default row even in a database that had
  // none.
  TRY_VOID(ensure_default_workspace(conn));
  constexpr std::string_view kParseFailed = "DB workspace parse failed: ";
  return db::query_rows(
      conn, R"(
    SELECT id, name, shortcut, role, updated_at FROM workspaces_local
    ORDER BY CASE WHEN id = ?1 THEN 0 ELSE 1 END, name COLLATE NOCASE ASC)",
      db::per_stage_prefixed{"DB workspace list prepare failed: ", "DB workspace list query failed: ", kParseFailed,
                             kParseFailed},
      [](const db::Statement& row) -> db::DbResult<WorkspaceLocalRecord> {
        // Only the shortcut may be NULL; a NULL in another column is a read error that fails the
        // whole list instead of dropping that row.
        return WorkspaceLocalRecord{TRY(row.get_text(0)), TRY(row.get_text(1)), TRY(row.get_optional_text(2)),
                                    TRY(row.get_text(3)), TRY(row.get_i64(4))};
      },
      kDefaultWorkspaceId);
}

Result<OkResult> workspaces_local_replace(db::DatabaseState& state, const std::vector<WorkspaceLocalRecord>& workspaces,
                                          ActiveDatabaseOpener open_active) {
  auto lifecycle = state.lifecycle->lock();
  if (!lifecycle) return fail(std::string(kLifecyclePoisoned));
  // The lifecycle lock stays held until the commit, so no account can be bound between this test
  // and the end of the replace.
  if ((*lifecycle)->bound_account_user_id) return fail_code(kWorkspaceAccessDenied);
  auto conn = TRY(open_active(state));
  // BEGIN IMMEDIATE takes SQLite's write lock at once, so no other connection can change the table
  // between reading the old ids and deleting the rows.
  auto tx = db::Transaction::begin(conn, "BEGIN IMMEDIATE");
  if (!tx) return fail(with_db_text("DB workspace replace tx failed: ", tx.error()));
  TRY_VOID(replace_local_workspaces(conn, std::nullopt, workspaces));
  if (auto r = tx->commit(); !r) return fail(with_db_text("DB workspace replace commit failed: ", r.error()));
  return OkResult{};
}

Result<bool> workspaces_local_replace_for_user(state::AppRuntimeState& runtime, db::DatabaseState& state,
                                               const state::NativeWorkspaceScopeToken& scope, std::string_view user_id,
                                               const std::vector<WorkspaceLocalRecord>& workspaces,
                                               StoredSessionUser stored_session_user) {
  const std::string_view user = text::trim(user_id);
  if (user.empty()) return false;
  auto lifecycle_guard = state.lifecycle->lock();
  if (!lifecycle_guard) return fail(std::string(kLifecyclePoisoned));
  auto& lifecycle = **lifecycle_guard;
  if (!scope_holds(runtime, state, lifecycle, scope)) return false;
  // An unbound account is an empty optional and never equals the non-blank user, so being signed
  // out also ends here with false.
  if (lifecycle.bound_account_user_id != user) return false;
  // A failure to load the stored session is returned as an error, unlike a differing user, which
  // gives false.
  if (text::normalize_optional_text(TRY(stored_session_user(state))) != user) return false;
  std::filesystem::path path;
  {
    // The path is copied inside this block so that the active-path lock is released before the
    // database is opened.
    auto active = state.active_path->lock();
    if (!active) return fail(std::string(kPathUnavailable));
    path = **active;
  }
  auto conn = TRY(db::open_existing_database(path));
  auto tx = db::Transaction::begin(conn, "BEGIN IMMEDIATE");
  if (!tx) return fail(with_db_text("DB workspace replace tx failed: ", tx.error()));
  // BEGIN IMMEDIATE may have waited for another writer, so the scope is checked again before
  // anything is changed.
  if (!scope_holds(runtime, state, lifecycle, scope)) return false;
  TRY_VOID(replace_local_workspaces(conn, std::string(user), workspaces));
  // The transaction is moved into the final step, which commits only if the scope is still
  // current.
  return commit_if_scope_current(runtime, state, lifecycle, scope, std::move(*tx), kReplaceCommitFailed);
}

}  // namespace tovemar::workspace_access
