/*
 * Sets up the database state that the communications account tests start from. One connection is
 * opened at construction, and the row, secret and column helpers all work through it, while the
 * session goes through the base fixture's store. The brokered account is built from the plain
 * insert plus an update, then read back through the real listing, so tests receive the record that
 * the features see.
 */
#include "communications/accounts_test_support.h"


#include "db/active_database.h"
#include "session/data_protection.h"

namespace tovemar::testing {

AccountsFixture::AccountsFixture() {
  // EXPECT is used because GoogleTest's fatal assertions cannot be used in a constructor. After a
  // failed open, conn stays default-constructed.
  auto opened = db::open_active_database(*state);
  EXPECT_TRUE(opened) << opened.error();
  if (opened) conn = std::move(*opened);
}

AccountsFixture::~AccountsFixture() = default;

void AccountsFixture::sign_in(const std::string& api_base_url, const std::string& device_id,
                              const std::string& access_token) {
  auto record = stored_record("u1", access_token);
  record.api_base_url = api_base_url;
  record.device_id = device_id;
  store(record);
}

// The ASSERT ends only this helper, not the calling test.
void AccountsFixture::exec(const std::string& sql) {
  const auto done = conn.exec(sql);
  ASSERT_TRUE(done) << done.error().message << "\n" << sql;
}

void AccountsFixture::insert_account(const std::string& id, const std::string& kind,
                                     const std::string& provider_account_id, std::int64_t updated_at) {
  auto stmt = conn.prepare(
      "INSERT INTO connected_provider_accounts (id, provider_kind, provider_account_id, created_at, updated_at) "
      "VALUES (?1, ?2, ?3, 1, ?4)");
  ASSERT_TRUE(stmt);
  ASSERT_TRUE(stmt->bind_all(id, kind, provider_account_id, updated_at));
  ASSERT_TRUE(stmt->run());
}

communications::ConnectedProviderAccountRecord AccountsFixture::brokered_account() {
  insert_account("acc-1", "google", "g-1", 10);
  exec(R"(UPDATE connected_provider_accounts SET token_authority = 'backend_brokered_oauth',
          backend_provider_account_id = 'bp-1', broker_lease_enabled = 1,
          capabilities_json = '{"emailReadonly":true,"calendarReadonly":true,"emailWrite":true,"calendarWrite":true}'
          WHERE id = 'acc-1')");
  auto listed = communications::list_connected_provider_accounts(conn, "google");
  // Expects the Google row to be the only one, so call this before inserting other Google
  // accounts. An empty listing yields a default record.
  EXPECT_TRUE(listed && listed->size() == 1);
  return listed && !listed->empty() ? listed->front() : communications::ConnectedProviderAccountRecord{};
}

void AccountsFixture::put_secret(const std::string& account_id, const std::string& payload_json) {
  put_secret_blob(account_id, session::dpapi_protect(payload_json).value());
}

void AccountsFixture::put_secret_blob(const std::string& account_id, const std::string& blob) {
  auto stmt = conn.prepare(
      "INSERT OR REPLACE INTO provider_account_secrets (provider_account_id, encrypted_payload, created_at, "
      "updated_at) VALUES (?1, ?2, 1, 1)");
  ASSERT_TRUE(stmt);
  ASSERT_TRUE(stmt->bind(1, account_id));
  // Bound as a blob with its explicit length, since sealed bytes may contain zeros. The span only
  // views the string, which outlives the run.
  ASSERT_TRUE(stmt->bind_blob(2, std::span(reinterpret_cast<const std::uint8_t*>(blob.data()), blob.size())));
  ASSERT_TRUE(stmt->run());
}

std::string AccountsFixture::column(const std::string& account_id, const std::string& name) {
  // The name is pasted into the SQL, as a column cannot be a bound parameter. That also lets
  // callers pass expressions such as "created_at || '|' || updated_at"; use literals only.
  auto stmt = conn.prepare("SELECT " + name + " FROM connected_provider_accounts WHERE id = ?1");
  if (!stmt) return "<" + stmt.error().message + ">";
  (void)stmt->bind(1, account_id);
  auto row = stmt->step();
  if (!row || !*row) return "<no row>";
  if (stmt->column_type(0) == db::ColumnType::Null) return "NULL";
  return stmt->column_text(0);
}

}  // namespace tovemar::testing
