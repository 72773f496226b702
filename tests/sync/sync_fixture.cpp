/*
 * Builds a complete sync environment in a temporary folder and changes it through SQL and real
 * commands. The constructor copies a prepared database twice, makes the state select the copy of
 * u1 and opens conn as a separate connection to that same file. It then calls the helpers that
 * tests use later to alter one fact, such as access, a setting or the session; those that write
 * SQL need conn to be open. Mutations enter through the enqueue command or straight into the
 * outbox table, and run() drives one cycle over them.
 */
#include "sync/sync_fixture.h"

#include <fmt/format.h>

#include "db_setup/database_selection.h"
#include "support/sqlite_helpers.h"
#include "sync/sync_cycle.h"

namespace tovemar::testing {

std::string uuid_n(int n) { return fmt::format("00000000-0000-4000-8000-{:012}", n); }

// Members are built in declaration order, so dir exists before the two paths use it, and backend
// before session_record() asks for its origin.
SyncFixture::SyncFixture() : local_file(dir / "tovemar.sqlite3"), user_file(dir / "u1.sqlite3") {
  copy_prepared_database(local_file);
  copy_prepared_database(user_file);
  state = std::make_unique<db::DatabaseState>(dir.path(), local_file);
  {
    // The lock is released at the end of the block, before the helpers run.
    auto lifecycle = state->lifecycle->lock();
    EXPECT_TRUE(db_setup::select_active_database(*state, **lifecycle, std::string("u1"), user_file));
  }
  conn = open_test_db(user_file);
  catalog(kSyncWsA);
  set_setting("sync_enabled", "true");
  set_setting("active_workspace_id", kSyncWsA);
  complete_bootstrap();
  store_session(session_record());
}

SyncFixture::~SyncFixture() = default;

void SyncFixture::catalog(const std::string& workspace_id, const std::string& access_state) {
  exec_sql(conn, "INSERT OR REPLACE INTO workspace_server_catalog(account_user_id, workspace_id, access_state, "
                 "first_seen_at, transition_generation) VALUES ('u1', '" +
                     workspace_id + "', '" + access_state + "', 1, 0)");
}

void SyncFixture::set_setting(const std::string& key, const std::string& value) {
  exec_sql(conn, "INSERT OR REPLACE INTO settings(key, value) VALUES ('" + key + "', '" + value + "')");
}

session::TokenStoreRecord SyncFixture::session_record() const {
  return session::TokenStoreRecord{"ACCESS-1", "REFRESH-1", "device-1", backend.origin(), kSyncWsA,
                                   std::string("u1"), std::nullopt, 1, 2};
}

void SyncFixture::store_session(std::optional<session::TokenStoreRecord> record) {
  // ASSERT returns from this helper only, so the calling test goes on after a failed write. Tests
  // pass nullopt to take the stored session away.
  ASSERT_TRUE(session::write_token_store(dir.path(), record, {}));
}

sync::OutboxMutationRecord SyncFixture::enqueue(const std::string& mutation_id, const std::string& entity,
                                                const std::string& op, const std::string& entity_id,
                                                const std::string& payload, std::optional<std::int64_t> created_at) {
  sync::OutboxEnqueueInput input;
  input.mutation_id = mutation_id;
  input.device_id = "device-1";
  input.workspace_id = kSyncWsA;
  input.entity = entity;
  input.op = op;
  input.entity_id = entity_id.empty() ? uuid_n(900) : entity_id;
  input.payload_json = payload;
  input.client_ts = 1'700'000'000;
  auto row = sync::sync_outbox_enqueue(runtime, *state, input);
  EXPECT_TRUE(row) << row.error();
  if (created_at) {
    // The returned row was produced before this update, so it keeps the created_at that the
    // command gave it.
    exec_sql(conn, fmt::format("UPDATE outbox SET created_at = {} WHERE mutation_id = '{}'", *created_at,
                               mutation_id));
  }
  return row.value_or(sync::OutboxMutationRecord{});
}

void SyncFixture::plant_row(const std::string& mutation_id, const std::string& workspace_id,
                            const std::string& status, std::int64_t created_at, const std::string& entity,
                            const std::string& op, const std::string& payload) {
  // The payload is an argument and not part of the format string, so its braces are left alone.
  exec_sql(conn, fmt::format("INSERT INTO outbox(mutation_id, device_id, workspace_id, entity, op, entity_id, "
                             "base_version, payload_json, client_ts, status, last_error, created_at, updated_at) "
                             "VALUES ('{}', 'device-1', '{}', '{}', '{}', '{}', NULL, '{}', 1700000000, '{}', NULL, "
                             "{}, {})",
                             mutation_id, workspace_id, entity, op, uuid_n(900), payload, status, created_at,
                             created_at));
}

void SyncFixture::complete_bootstrap(const std::string& workspace_id) {
  // An existing row keeps its other columns, such as the cursor; INSERT OR REPLACE would reset
  // them.
  exec_sql(conn, "INSERT INTO sync_state(workspace_id, bootstrap_status) VALUES ('" + workspace_id +
                     "', 'completed') ON CONFLICT(workspace_id) DO UPDATE SET bootstrap_status = 'completed'");
}

sync::SyncRunResult SyncFixture::run(bool manual_retry, std::optional<std::string> backend_url) {
  // A failed cycle is recorded and a default result returned, so the test's own checks still run.
  auto result = sync::run_sync_cycle(runtime, *state, std::nullopt, backend_url, manual_retry, std::nullopt);
  EXPECT_TRUE(result) << result.error();
  return result.value_or(sync::SyncRunResult{});
}

std::int64_t SyncFixture::count(const std::string& sql) { return query_int(conn, sql); }
std::optional<std::string> SyncFixture::value(const std::string& sql) { return query_value(conn, sql); }

}  // namespace tovemar::testing
