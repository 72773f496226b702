// The local mirror of the Google accounts whose access the backend brokers:
// creating or refreshing one with the backend's verdict on its status,
// scopes and lease, and recording a later verdict on one account.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "features/communications/provider_accounts.h"
#include "db/database_state.h"
#include "db/sqlite.h"
#include "json/traits.h"
#include "util/result.h"

namespace tovemar::communications {

struct CommunicationsBrokerAccountMirrorInput {
  std::string backend_provider_account_id;
  std::string provider_account_id;
  std::optional<std::string> email;
  std::optional<std::string> display_name;
  std::vector<std::string> scopes;
  std::string status;
  std::string scope_status;
  bool broker_reauth_required = false;
  std::optional<bool> broker_lease_enabled;
};
TOVEMAR_RECORD(CommunicationsBrokerAccountMirrorInput,
               field("backendProviderAccountId", &CommunicationsBrokerAccountMirrorInput::backend_provider_account_id),
               field("providerAccountId", &CommunicationsBrokerAccountMirrorInput::provider_account_id),
               field("email", &CommunicationsBrokerAccountMirrorInput::email),
               field("displayName", &CommunicationsBrokerAccountMirrorInput::display_name),
               field("scopes", &CommunicationsBrokerAccountMirrorInput::scopes),
               field("status", &CommunicationsBrokerAccountMirrorInput::status),
               field("scopeStatus", &CommunicationsBrokerAccountMirrorInput::scope_status),
               field("brokerReauthRequired", &CommunicationsBrokerAccountMirrorInput::broker_reauth_required),
               field("brokerLeaseEnabled", &CommunicationsBrokerAccountMirrorInput::broker_lease_enabled))
TOVEMAR_RECORD_DECLARE(CommunicationsBrokerAccountMirrorInput)

struct CommunicationsBrokerMetadataUpdateInput {
  std::string local_account_id;
  std::optional<std::string> backend_provider_account_id;
  std::optional<std::string> last_broker_status;
  std::optional<std::string> last_broker_scope_status;
  std::optional<bool> broker_reauth_required;
  std::optional<bool> broker_lease_enabled;
  std::optional<bool> use_broker_token_source;
};
TOVEMAR_RECORD(CommunicationsBrokerMetadataUpdateInput,
               field("localAccountId", &CommunicationsBrokerMetadataUpdateInput::local_account_id),
               field("backendProviderAccountId", &CommunicationsBrokerMetadataUpdateInput::backend_provider_account_id),
               field("lastBrokerStatus", &CommunicationsBrokerMetadataUpdateInput::last_broker_status),
               field("lastBrokerScopeStatus", &CommunicationsBrokerMetadataUpdateInput::last_broker_scope_status),
               field("brokerReauthRequired", &CommunicationsBrokerMetadataUpdateInput::broker_reauth_required),
               field("brokerLeaseEnabled", &CommunicationsBrokerMetadataUpdateInput::broker_lease_enabled),
               field("useBrokerTokenSource", &CommunicationsBrokerMetadataUpdateInput::use_broker_token_source))
TOVEMAR_RECORD_DECLARE(CommunicationsBrokerMetadataUpdateInput)

// A mailbox the backend serves with the user's own credentials, as the
// interface sends it for the mail store's mirror ("CONNECTED" or
// "REAUTH_REQUIRED"). Written back with these four keys in this order.
struct CommunicationsMailAccountMirrorInput {
  std::string id;
  std::string email;
  std::optional<std::string> display_name;
  std::string status;
  friend bool operator==(const CommunicationsMailAccountMirrorInput&,
                         const CommunicationsMailAccountMirrorInput&) = default;
};
TOVEMAR_RECORD(CommunicationsMailAccountMirrorInput, field("id", &CommunicationsMailAccountMirrorInput::id),
               field("email", &CommunicationsMailAccountMirrorInput::email),
               field("displayName", &CommunicationsMailAccountMirrorInput::display_name),
               field("status", &CommunicationsMailAccountMirrorInput::status))
TOVEMAR_RECORD_DECLARE(CommunicationsMailAccountMirrorInput)

// On an open connection, after the signed-in check and the cache clear.
// Both answer the row they wrote, read back by its id among the Google
// accounts; a row that is not there fails with
// "communications.account.providerUnavailable".
Result<ConnectedProviderAccountRecord> ensure_broker_mirror(db::Connection& conn,
                                                            const CommunicationsBrokerAccountMirrorInput& input,
                                                            const Clock& clock = {});
Result<ConnectedProviderAccountRecord> update_broker_metadata(db::Connection& conn,
                                                              const CommunicationsBrokerMetadataUpdateInput& input,
                                                              const Clock& clock = {});

// The commands: signed out "communications.account.signInRequired", then the
// database open, the token cache cleared, and the operation above.
Result<ConnectedProviderAccountRecord> communications_account_ensure_broker_mirror(
    db::DatabaseState& state, const CommunicationsBrokerAccountMirrorInput& input);
Result<ConnectedProviderAccountRecord> communications_account_update_broker_metadata(
    db::DatabaseState& state, const CommunicationsBrokerMetadataUpdateInput& input);

}  // namespace tovemar::communications
