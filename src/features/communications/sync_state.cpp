/*
 * Keeps one row of sync progress per account, scope kind and scope value, and decides from it
 * whether that scope must be fetched again. The freshness check reads through
 * read_provider_sync_state, so it works on what the last upsert stored. Database errors carry the
 * provider-unavailable detail, while an absent row is an ordinary empty result that the check
 * turns into a refresh.
 */
#include "features/communications/sync_state.h"

namespace tovemar::communications {

namespace {

constexpr std::string_view kSelectState = R"(
SELECT next_cursor, synced_at, stale_after FROM provider_sync_state
WHERE provider_account_id = ?1 AND scope_kind = ?2 AND scope_value = ?3)";

// The id joins the three key parts: account a1, kind email_folder and value INBOX give
// a1:email_folder:INBOX. ON CONFLICT needs a unique index on exactly those three columns. An
// update overwrites next_cursor even with NULL, so the page token of an earlier fetch does not
// outlive a write without one.
constexpr std::string_view kUpsertState = R"(
INSERT INTO provider_sync_state (id, provider_account_id, scope_kind, scope_value, next_cursor, synced_at,
                                 stale_after, last_error_code, last_error_message, last_error_at, updated_at)
VALUES (?1 || ':' || ?2 || ':' || ?3, ?1, ?2, ?3, ?4, ?5, ?6, NULL, NULL, NULL, ?7)
ON CONFLICT (provider_account_id, scope_kind, scope_value) DO UPDATE SET
  next_cursor = excluded.next_cursor, synced_at = excluded.synced_at, stale_after = excluded.stale_after,
  last_error_code = NULL, last_error_message = NULL, last_error_at = NULL, updated_at = excluded.updated_at)";

}  // namespace

Result<std::optional<ProviderSyncState>> read_provider_sync_state(db::Connection& conn, std::string_view account_id,
                                                                  std::string_view scope_kind,
                                                                  std::string_view scope_value) {
  auto stmt = conn.prepare(kSelectState);
  if (!stmt) return fail(provider_unavailable_detail(stmt.error()));
  if (auto b = stmt->bind_all(account_id, scope_kind, scope_value); !b) {
    return fail(provider_unavailable_detail(b.error()));
  }
  auto row = stmt->step();
  if (!row) return fail(provider_unavailable_detail(row.error()));
  if (!*row) return std::optional<ProviderSyncState>();
  ProviderSyncState out;
  // Columns are read by position, so these indexes must follow the order of the SELECT list.
  auto cursor = stmt->get_optional_text(0);
  if (!cursor) return fail(provider_unavailable_detail(cursor.error()));
  auto synced = stmt->get_optional_i64(1);
  if (!synced) return fail(provider_unavailable_detail(synced.error()));
  auto stale = stmt->get_optional_i64(2);
  if (!stale) return fail(provider_unavailable_detail(stale.error()));
  out.next_cursor = std::move(*cursor);
  out.synced_at = *synced;
  out.stale_after = *stale;
  return std::optional<ProviderSyncState>(std::move(out));
}

Status upsert_provider_sync_state(db::Connection& conn, std::string_view account_id, std::string_view scope_kind,
                                  std::string_view scope_value, const std::optional<std::string>& next_cursor,
                                  std::int64_t synced_at, std::int64_t stale_after, const Clock& clock) {
  auto stmt = conn.prepare(kUpsertState);
  if (!stmt) return fail(provider_unavailable_detail(stmt.error()));
  // The arguments fill ?1 to ?7 in this order; the first three serve both the id and the key
  // columns.
  if (auto b = stmt->bind_all(account_id, scope_kind, scope_value, next_cursor, synced_at, stale_after,
                              clock_now(clock));
      !b) {
    return fail(provider_unavailable_detail(b.error()));
  }
  if (auto ran = stmt->run(); !ran) return fail(provider_unavailable_detail(ran.error()));
  return {};
}

Result<bool> sync_state_needs_refresh(db::Connection& conn, std::string_view account_id, std::string_view scope_kind,
                                      std::string_view scope_value, const Clock& clock) {
  // A failed read is returned as an error and not taken for a stale scope.
  const auto state = TRY(read_provider_sync_state(conn, account_id, scope_kind, scope_value));
  if (!state || !state->synced_at) return true;
  // The limit itself already counts as stale: with stale_after 1,300,000 the scope is fresh at
  // 1,299,999 and due at 1,300,000.
  return state->stale_after && *state->stale_after <= clock_now(clock);
}

}  // namespace tovemar::communications
