// The Google access-token lease: every Gmail and Calendar call carries a
// short-lived token that the backend leases to the signed-in session for one
// connected account and one purpose. The lease decides whether an account may
// be leased for at all, keeps leased tokens in the in-memory cache of
// DatabaseState until a minute before they expire, asks the backend, checks
// its answer and records every outcome on the account row.
//
// Blocking callers (mail, calendar) must not hold the lifecycle lock across
// the exchange: they let it go before the lease and pass relocking_row_writes,
// which takes it again and proves with an operation token that the
// connection's file is still the active one before the lease writes the row.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "features/communications/provider_accounts.h"
#include "db/database_state.h"
#include "db/sqlite.h"
#include "json/traits.h"
#include "state/scope_tokens.h"
#include "util/result.h"

namespace tovemar::communications {

inline constexpr std::string_view kLegacyUnavailable = "communications.account.legacyUnavailable";
inline constexpr std::string_view kLeasingUnavailable = "broker token leasing unavailable";
inline constexpr std::string_view kSourceNotReady = "broker token source not ready";
inline constexpr std::string_view kProviderAccountMissing = "broker provider account missing";
inline constexpr std::string_view kTokenLeasePath = "/communications/google/token-lease";
// A cached token is used until this long before its expiry.
inline constexpr std::int64_t kLeaseReuseMarginMs = 60'000;

enum class BrokerLeasePurpose { GmailModify, CalendarEventsReadwrite };
TOVEMAR_ENUM(BrokerLeasePurpose, {BrokerLeasePurpose::GmailModify, "gmail_modify"},
             {BrokerLeasePurpose::CalendarEventsReadwrite, "calendar_events_readwrite"})

std::string_view purpose_text(BrokerLeasePurpose purpose);
// The scope the leased token must carry.
std::string_view purpose_scope(BrokerLeasePurpose purpose);

struct CommunicationsBrokerTokenLeaseProviderAccountResponse {
  std::string id;
  std::string status;
  std::string scope_status;
};
TOVEMAR_RECORD(CommunicationsBrokerTokenLeaseProviderAccountResponse,
               field("id", &CommunicationsBrokerTokenLeaseProviderAccountResponse::id),
               field("status", &CommunicationsBrokerTokenLeaseProviderAccountResponse::status),
               field("scopeStatus", &CommunicationsBrokerTokenLeaseProviderAccountResponse::scope_status))
TOVEMAR_RECORD_DECLARE(CommunicationsBrokerTokenLeaseProviderAccountResponse)

// The access token is a secret: it lives in the cache and in the caller's
// request only.
struct CommunicationsBrokerTokenLeaseResponse {
  std::string access_token;
  std::optional<std::string> expires_at;
  std::optional<std::int64_t> ttl_seconds;
  std::vector<std::string> scopes;
  std::string purpose;
  CommunicationsBrokerTokenLeaseProviderAccountResponse provider_account;
};
TOVEMAR_RECORD(CommunicationsBrokerTokenLeaseResponse,
               field("accessToken", &CommunicationsBrokerTokenLeaseResponse::access_token),
               field("expiresAt", &CommunicationsBrokerTokenLeaseResponse::expires_at),
               field("ttlSeconds", &CommunicationsBrokerTokenLeaseResponse::ttl_seconds),
               field("scopes", &CommunicationsBrokerTokenLeaseResponse::scopes),
               field("purpose", &CommunicationsBrokerTokenLeaseResponse::purpose),
               field("providerAccount", &CommunicationsBrokerTokenLeaseResponse::provider_account))
TOVEMAR_RECORD_DECLARE(CommunicationsBrokerTokenLeaseResponse)

// Runs the account-row writes that follow the exchange on a connection of
// the caller's choosing; an error ends them with its text.
using AccountRowWrites = std::function<Status(const std::function<Status(db::Connection&)>& write)>;

struct LeaseOptions {
  Clock clock;
  // Empty: the writes run on the lease's connection as they come.
  AccountRowWrites row_writes;
};

// The token for the account and purpose, from the cache or a new lease.
// The texts (first failing step wins): "communications.account.
// legacyUnavailable", "broker token leasing unavailable", "broker token
// source not ready", "broker provider account missing", the session
// store's error, "communications.account.signInRequired", and
// "communications.account.providerUnavailable" (with ":" and the
// database's text when the success cannot be recorded) for everything the
// backend or the network does, a refusal included.
Result<std::string> lease_broker_token(db::DatabaseState& state, db::Connection& conn,
                                       const ConnectedProviderAccountRecord& account, BrokerLeasePurpose purpose,
                                       const LeaseOptions& options = {});

// Row writes on `conn` for a caller that let go of the lifecycle lock for
// the exchange: each takes it again and runs only while `token` (a bound
// token captured under the lock for the connection's file) is current.
// Poisoned lock or a token no longer current: "mail_scope_changed". The
// caller keeps `conn` alive as long as the writes.
AccountRowWrites relocking_row_writes(db::DatabaseState& state, db::Connection& conn,
                                      state::NativeWorkspaceOperationToken token);

}  // namespace tovemar::communications
