/*
 * Stores links from a provider's item to a task or note and counts them per source item. The two
 * commands check the session, open the account database and hand over to the functions that take a
 * connection; those do no access checks of their own. Creating a link ends with the same count
 * query that the read command uses, so both answer in the same form. Database errors pass through
 * links_failed, which puts the module's key before the text.
 */
#include "features/communications/links.h"

#include "features/communications/account_database.h"
#include "features/communications/provider_accounts.h"
#include "session/token_commands.h"
#include "util/ids.h"
#include "util/time.h"

namespace tovemar::communications {

TOVEMAR_RECORD_DEFINE(CommunicationsSourceLinkCreateInput)
TOVEMAR_RECORD_DEFINE(CommunicationsSourceLinkCountInput)
TOVEMAR_RECORD_DEFINE(CommunicationsSourceLinkCounts)

namespace {

// The five conflict columns need a unique index over exactly that set, or SQLite refuses to
// prepare the statement. The first id and time survive because the SET list leaves them out.
constexpr std::string_view kUpsertLink = R"(
INSERT INTO provider_entity_links (id, provider_account_id, provider_kind, source_kind, source_item_id, target_kind,
                                   target_id, target_workspace_id, target_visibility, origin, created_at)
VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)
ON CONFLICT (provider_account_id, source_kind, source_item_id, target_kind, target_id) DO UPDATE SET
  provider_kind = excluded.provider_kind, target_workspace_id = excluded.target_workspace_id,
  target_visibility = excluded.target_visibility, origin = excluded.origin)";

// SUM over no rows is NULL, so COALESCE turns an item without links into 0 and 0. Two "task" rows
// and one of another kind give 2 and 0.
constexpr std::string_view kCountLinks = R"(
SELECT COALESCE(SUM(CASE WHEN target_kind = 'task' THEN 1 ELSE 0 END), 0),
       COALESCE(SUM(CASE WHEN target_kind = 'note' THEN 1 ELSE 0 END), 0)
FROM provider_entity_links
WHERE provider_account_id = ?1 AND source_kind = ?2 AND source_item_id = ?3)";

std::string links_failed(const db::DbError& e) { return std::string(kLinksFailedDetail) + e.message; }

}  // namespace

Result<CommunicationsSourceLinkCounts> count_source_links(db::Connection& conn, std::string_view account_id,
                                                          std::string_view source_kind,
                                                          std::string_view source_item_id) {
  auto stmt = conn.prepare(kCountLinks);
  if (!stmt) return fail(links_failed(stmt.error()));
  if (auto b = stmt->bind_all(account_id, source_kind, source_item_id); !b) return fail(links_failed(b.error()));
  auto row = stmt->step();
  if (!row) return fail(links_failed(row.error()));
  CommunicationsSourceLinkCounts out;
  // An aggregate without GROUP BY yields one row even when nothing matches; without a row the
  // counts would stay at their zero defaults.
  if (*row) {
    auto tasks = stmt->get_i64(0);
    if (!tasks) return fail(links_failed(tasks.error()));
    auto notes = stmt->get_i64(1);
    if (!notes) return fail(links_failed(notes.error()));
    out.task_count = *tasks;
    out.note_count = *notes;
  }
  out.has_any = out.task_count > 0 || out.note_count > 0;
  return out;
}

Result<CommunicationsSourceLinkCounts> upsert_provider_entity_link(db::Connection& conn,
                                                                   const CommunicationsSourceLinkCreateInput& input) {
  // A fresh id is made on every call and goes unused when the link already exists.
  const std::string id = ids::generate_entity_id("provider-link");
  const std::int64_t created_at = std::max<std::int64_t>(time::now_millis(), 0);
  auto stmt = conn.prepare(kUpsertLink);
  if (!stmt) return fail(links_failed(stmt.error()));
  // The order must follow ?1 to ?11 in kUpsertLink.
  if (auto b = stmt->bind_all(id, input.provider_account_id, input.provider_kind, input.source_kind,
                              input.source_item_id, input.target_kind, input.target_id, input.target_workspace_id,
                              input.target_visibility, input.origin, created_at);
      !b) {
    return fail(links_failed(b.error()));
  }
  if (auto ran = stmt->run(); !ran) return fail(links_failed(ran.error()));
  // Runs after the write on the same connection, so the new link is included.
  return count_source_links(conn, input.provider_account_id, input.source_kind, input.source_item_id);
}

Result<CommunicationsSourceLinkCounts> communications_link_create(db::DatabaseState& state,
                                                                  const CommunicationsSourceLinkCreateInput& input) {
  if (input.provider_kind == kProviderImap) return fail(std::string(kMailScopeChanged));
  // "local" is the user id of a session without a signed-in account; the test comes before the
  // database is opened.
  if (session::current_user_id(state) == "local") return fail(std::string(kSignInRequired));
  auto db = TRY(open_account_database(state));
  const auto kind = account_provider_kind(db.conn, input.provider_account_id);
  // Two levels: a failed lookup is reported as a links failure, while a lookup that worked but
  // found no account falls to the scope answer below.
  if (!kind) return fail(std::string(kLinksFailed));
  // Both the stored kind and the caller's must be Google, so the provider_kind written to the link
  // agrees with the account's.
  if (!*kind || **kind != kProviderGoogle || input.provider_kind != kProviderGoogle) {
    return fail(std::string(kMailScopeChanged));
  }
  return upsert_provider_entity_link(db.conn, input);
}

Result<CommunicationsSourceLinkCounts> communications_link_counts_get(db::DatabaseState& state,
                                                                      const CommunicationsSourceLinkCountInput& input) {
  if (session::current_user_id(state) == "local") return fail(std::string(kSignInRequired));
  auto db = TRY(open_account_database(state));
  // An unknown account is no error here: nothing matches and the counts are zero.
  return count_source_links(db.conn, input.provider_account_id, input.source_kind, input.source_item_id);
}

}  // namespace tovemar::communications
