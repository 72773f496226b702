// Fixtures of the communications account tests: a signed-in session on a
// prepared device-local database with one open connection, rows written
// straight into connected_provider_accounts, and legacy secrets sealed with
// the user's key.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "features/communications/provider_accounts.h"
#include "db/sqlite.h"
#include "session/session_test_support.h"

namespace tovemar::testing {

class AccountsFixture : public SessionFixture {
 protected:
  AccountsFixture();
  ~AccountsFixture() override;

  // Stores a session of "u1" with that base address and device id.
  void sign_in(const std::string& api_base_url, const std::string& device_id = "device-1",
               const std::string& access_token = "ACCESS-1");
  // Runs SQL on the fixture's connection; fails the test on an error.
  void exec(const std::string& sql);
  // A row with the given id, kind, provider account id and updated_at, the
  // other columns at their defaults.
  void insert_account(const std::string& id, const std::string& kind, const std::string& provider_account_id,
                      std::int64_t updated_at);
  // A usable brokered Google account "acc-1" (backend id "bp-1") with all
  // four capabilities.
  communications::ConnectedProviderAccountRecord brokered_account();
  // A legacy secret for the account, sealed with the user's key.
  void put_secret(const std::string& account_id, const std::string& payload_json);
  void put_secret_blob(const std::string& account_id, const std::string& blob);
  // One column of one account row, as text ("NULL" for NULL).
  std::string column(const std::string& account_id, const std::string& name);

  db::Connection conn;
};

}  // namespace tovemar::testing
