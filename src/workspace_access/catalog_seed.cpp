// Server catalogue seeding.
#include "workspace_access/catalog_seed.h"

#include <fmt/format.h>

#include "db/connection.h"
#include "util/time.h"
#include "workspace_access/catalog_rows.h"
#include "workspace_access/guards.h"
#include "workspace_access/scope_user_id.h"
#include "workspace_access/store_manifest.h"
#include "workspace_access/guards.h"
#include "workspace_access/workspace_ids.h"

namespace tovemar::workspace_access {

namespace {
// Fills the server workspace catalogue from ids the device holds. The account entry reads the
// local tables and the command entry passes only given ids; both go through
// seed_workspace_catalog_rows, which adds up the rows its inserts changed. Local workspaces go in
// before ids found in data, so an id new to the catalogue that occurs in both enters as
// 'accessible' with its name, and the later insert is ignored.
std::unexpected<std::string> seed_failed() { return fail(std::string(kCatalogSeedFailed)); }
}  // namespace

Result<std::int64_t> insert_unknown_catalog_row(db::Connection& conn, std::string_view account_user_id,
                                                std::string_view workspace_id, std::int64_t now) {
  // OR IGNORE relies on the pair of account and workspace being unique, as the ON CONFLICT of the
  // accessible upsert does. The WHERE filters again for direct callers: ' Local ' becomes 'local'
  // and yields no row to insert.
  constexpr std::string_view kSql = R"sql(
INSERT OR IGNORE INTO workspace_server_catalog(
  account_user_id, workspace_id, last_name, last_shortcut, last_role,
  access_state, first_seen_at, last_seen_accessible_at, transition_generation)
SELECT ?1, ?2, ?3, NULL, ?4, 'unknown', ?5, NULL, 0
WHERE length(trim(?2)) > 0 AND lower(trim(?2)) NOT IN ('default', 'local')
)sql";
  auto stmt = conn.prepare(kSql);
  // ?3 and ?4, the name and the role, are bound as null, since an id alone tells neither.
  if (!stmt || !stmt->bind_all(account_user_id, workspace_id, nullptr, nullptr, now) || !stmt->run()) {
    return seed_failed();
  }
  return conn.changes();
}

Result<std::uint64_t> seed_workspace_catalog_rows(db::Connection& conn, std::string_view account_user_id,
                                                  const std::vector<std::string>& workspace_ids, bool local_sources) {
  // One clock reading for the whole run, so rows added together share their first_seen_at.
  const std::int64_t now = time::now_millis();
  std::uint64_t written = 0;
  if (local_sources) {
    auto local = conn.prepare("SELECT id, name, shortcut, role FROM workspaces_local");
    if (!local) return seed_failed();
    while (true) {
      const auto row = local->step();
      if (!row) return seed_failed();
      if (!*row) break;
      const auto id = local->get_text(0);
      const auto name = local->get_text(1);
      const auto shortcut = local->get_optional_text(2);
      const auto role = local->get_text(3);
      // A null shortcut passes this check as an empty optional; !shortcut is true only when
      // reading the column failed.
      if (!id || !name || !shortcut || !role) return seed_failed();
      // The default workspace and other local-only ids have no canonical form.
      const auto canonical = canonical_server_workspace_id(*id);
      if (!canonical) continue;
      written += TRY(upsert_accessible_catalog_row(conn, account_user_id, *canonical, *name, *shortcut, *role, now));
    }
    for (const auto& store : direct_discovery_stores()) {
      // Table and column names cannot be bound as parameters, so they are formatted in from the
      // store list. An id that occurs in two stores counts once, because its second insert changes
      // 0 rows.
      auto stmt = conn.prepare(fmt::format("SELECT DISTINCT {} FROM {}", store.column, store.table));
      if (!stmt) return seed_failed();
      while (true) {
        const auto row = stmt->step();
        if (!row) return seed_failed();
        if (!*row) break;
        // A NULL or non-text id fails the whole seeding.
        const auto value = stmt->get_text(0);
        if (!value) return seed_failed();
        const auto canonical = canonical_server_workspace_id(*value);
        if (!canonical) continue;
        written += TRY(insert_unknown_catalog_row(conn, account_user_id, *canonical, now));
      }
    }
  }
  for (const auto& id : workspace_ids) {
    const auto canonical = canonical_server_workspace_id(id);
    if (!canonical) continue;
    written += TRY(insert_unknown_catalog_row(conn, account_user_id, *canonical, now));
  }
  return written;
}

Result<std::uint64_t> seed_workspace_catalog_for_account(db::Connection& conn, std::string_view user_id) {
  const std::string account = TRY(normalize_scope_user_id(user_id));
  // Inside the schema step of the account's file it commits with that step.
  if (conn.in_transaction()) return seed_workspace_catalog_rows(conn, account, {}, true);
  // SQLite does not nest BEGIN, so this is reached only with no transaction open. If the seeding
  // fails, TRY returns and tx is dropped without a commit.
  auto tx = db::Transaction::begin(conn);
  if (!tx) return seed_failed();
  const std::uint64_t written = TRY(seed_workspace_catalog_rows(conn, account, {}, true));
  if (!tx->commit()) return seed_failed();
  return written;
}

Result<ScopedOutcome<WorkspaceCatalogSeedResult>> workspace_access_seed_external_ids(
    state::AppRuntimeState& runtime, db::DatabaseState& state, const state::NativeWorkspaceScopeToken& scope,
    const std::vector<std::string>& workspace_ids) {
  using Out = ScopedOutcome<WorkspaceCatalogSeedResult>;
  // The sync lock comes before the lifecycle lock; code that takes both in the other order could
  // deadlock with this. Both are held until the function returns.
  auto sync = runtime.sync_lock.lock();
  if (!sync) return seed_failed();
  auto lifecycle = state.lifecycle->lock();
  if (!lifecycle) return seed_failed();
  const ScopeContext ctx{runtime, state, **lifecycle, scope};
  if (!scope_is_current(ctx)) return Out::stale();
  const auto path = active_path_copy(state);
  if (!path) return seed_failed();
  auto conn = TRY(db::open_database_connection(*path));
  auto tx = db::Transaction::begin(conn);
  if (!tx) return seed_failed();
  // The scope is checked again once the transaction is open and before the first insert, so a
  // change noticed here leaves the catalogue as it was.
  if (!scope_is_current(ctx)) return Out::stale();
  // The account exactly as the scope holds it.
  const std::uint64_t written =
      TRY(seed_workspace_catalog_rows(conn, scope.expected_account_user_id, workspace_ids, false));
  // A false result is reported as stale, not as an error; only a failed commit step carries the
  // seed code.
  if (!TRY(commit_scoped(ctx, std::move(*tx), kCatalogSeedFailed))) return Out::stale();
  return Out::applied({written});
}

}  // namespace tovemar::workspace_access
