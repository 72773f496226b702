/*
 * Gets a Google access token for one account and purpose, from the cache if it lasts long enough,
 * else by a POST to the backend. lease_broker_token first checks the account record it was given,
 * then the session, and goes to the network only on a cache miss. A lease that passes the checks
 * is recorded on the account row and then cached; certain refusals instead drop the cached token
 * and mark the row. Row writes go through run_on, so a caller can wrap them, as
 * relocking_row_writes does, while the cache has its own lock, which is not held during the
 * exchange.
 */
#include "features/communications/token_lease.h"

#include <algorithm>
#include <array>
#include <limits>

#include <nlohmann/json.hpp>

#include "db/statements.h"
#include "features/communications/google_http.h"
#include "json/json.h"
#include "session/backend_client.h"
#include "session/token_commands.h"
#include "util/text.h"
#include "util/time.h"
#include "workspace_access/operation_token.h"

namespace tovemar::communications {

TOVEMAR_RECORD_DEFINE(CommunicationsBrokerTokenLeaseProviderAccountResponse)
TOVEMAR_RECORD_DEFINE(CommunicationsBrokerTokenLeaseResponse)

namespace {

// One time, ?2, fills the verified, checked and updated columns. Clearing the reauth flag and
// setting the enabled flag lifts what the two refusal statements below set, so the account passes
// the leasing gate again.
constexpr std::string_view kRecordLeaseSuccess = R"(
UPDATE connected_provider_accounts
SET broker_lease_verified_at = ?2, broker_lease_verified_purposes_json = ?3, last_broker_status = 'CONNECTED',
    last_broker_checked_at = ?2, broker_reauth_required = 0, broker_lease_enabled = 1, updated_at = ?2
WHERE id = ?1)";

// With broker_lease_enabled at 0, a later lease on the reloaded account stops at the leasing gate
// before any request is sent.
constexpr std::string_view kRecordLeaseDisabled = R"(
UPDATE connected_provider_accounts
SET broker_lease_enabled = 0, broker_reauth_required = 0, last_broker_status = 'LEASE_DISABLED',
    last_broker_checked_at = ?2, updated_at = ?2
WHERE id = ?1)";

// Leaves broker_lease_enabled alone: the reauth flag by itself is enough to close the same gate.
constexpr std::string_view kRecordReauthRequired = R"(
UPDATE connected_provider_accounts
SET broker_reauth_required = 1, last_broker_status = 'REAUTH_REQUIRED', updated_at = ?2
WHERE id = ?1)";

constexpr std::string_view kLeaseFailedCode = "provider_oauth_lease_failed";
constexpr std::string_view kLeaseDisabledCode = "provider_oauth_lease_disabled";
// These codes share one effect in apply_refusal: the account is marked as needing a new sign-in.
constexpr std::array<std::string_view, 3> kReauthCodes = {"provider_oauth_reauth_required",
                                                          "provider_oauth_refresh_token_missing",
                                                          "provider_oauth_missing_required_scopes"};
constexpr std::string_view kAccessExpiredCode = "account_access_expired";

std::string unavailable() { return std::string(kProviderUnavailable); }

std::int64_t wall_now(const LeaseOptions& options) { return clock_now(options.clock); }

// A failed account write: the provider is unavailable, with the database's text.
constexpr auto kUnavailableText = [](const db::DbError& e) { return provider_unavailable_detail(e); };

// With row_writes set, conn is not used here: the write gets the connection the hook passes, and
// the hook may refuse without running it.
Status run_on(const LeaseOptions& options, db::Connection& conn,
              const std::function<Status(db::Connection&)>& write) {
  if (options.row_writes) return options.row_writes(write);
  return write(conn);
}

// The code of a refusal body: `code` when it is a string, else `error` when
// it is; trimmed, blank counts as none.
std::string refusal_code(const nlohmann::json& body) {
  // A code of another type does not hide the error field: {"code": 403, "error":
  // "provider_oauth_lease_disabled"} yields provider_oauth_lease_disabled. With neither string, or
  // a body that is no object, the general failure code is returned, which apply_refusal ignores.
  std::optional<std::string> chosen;
  if (body.is_object()) {
    if (const auto it = body.find("code"); it != body.end() && it->is_string()) {
      chosen = it->get<std::string>();
    } else if (const auto e = body.find("error"); e != body.end() && e->is_string()) {
      chosen = e->get<std::string>();
    }
  }
  if (!chosen) return std::string(kLeaseFailedCode);
  std::string code = text::trimmed(*chosen);
  return code;
}

// Adds a lifetime in seconds to a time in milliseconds: now 1,000 and ttl 3,600 give 3,601,000. A
// negative ttl counts as 0. The limit is tested by division before multiplying, because signed
// overflow is undefined; a ttl too large gives the maximum value.
std::int64_t saturating_expiry(std::int64_t now, std::int64_t ttl_seconds) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  const std::int64_t ttl = std::max<std::int64_t>(ttl_seconds, 0);
  if (ttl > (kMax - std::max<std::int64_t>(now, 0)) / 1000) return kMax;
  return now + ttl * 1000;
}

Status forget_cached(db::DatabaseState& state, const std::string& key) {
  auto cache = state.token_leases->lock();
  if (!cache) return fail(unavailable());
  (*cache)->erase(key);
  return {};
}

// The effect of a refusal code on the cache and the account row. Statement
// errors are ignored: the caller learns only that the lease failed.
Status apply_refusal(db::DatabaseState& state, db::Connection& conn, const ConnectedProviderAccountRecord& account,
                     const std::string& key, const std::string& code, std::int64_t now, const LeaseOptions& options) {
  const bool disabled = code == kLeaseDisabledCode;
  const bool reauth = std::find(kReauthCodes.begin(), kReauthCodes.end(), code) != kReauthCodes.end();
  // Other codes say nothing lasting about the account, so the cache and the row stay as they are.
  if (!disabled && !reauth) return {};
  TRY_VOID(forget_cached(state, key));
  // Freezes the clock, so the status update and the reauth marker carry the same time.
  const Clock at_now = [now] { return now; };
  // The refusal is answered whether or not the account row takes it.
  (void)run_on(options, conn, [&](db::Connection& c) -> Status {
    if (disabled) return db::execute(c, kRecordLeaseDisabled, kUnavailableText, account.id, now);
    // The reauth marker below is written whatever the status update did.
    (void)update_account_status(c, account.id, kStatusReauthRequired, std::string(kAccessExpiredCode),
                                std::nullopt, at_now);
    return db::execute(c, kRecordReauthRequired, kUnavailableText, account.id, now);
  });
  return {};
}

}  // namespace

// Sent in the request, compared with the answer, and part of the cache key and the verified list,
// so the spelling must stay the same across them. Whatever is not GmailModify counts as calendar;
// a new purpose needs its own branch here, in purpose_scope and in the capability check.
std::string_view purpose_text(BrokerLeasePurpose purpose) {
  return purpose == BrokerLeasePurpose::GmailModify ? "gmail_modify" : "calendar_events_readwrite";
}

std::string_view purpose_scope(BrokerLeasePurpose purpose) {
  return purpose == BrokerLeasePurpose::GmailModify ? kScopeGmailModify : kScopeCalendarEvents;
}

Result<std::string> lease_broker_token(db::DatabaseState& state, db::Connection& conn,
                                       const ConnectedProviderAccountRecord& account, BrokerLeasePurpose purpose,
                                       const LeaseOptions& options) {
  const std::string purpose_name(purpose_text(purpose));
  // 1-4: whether the account may be leased for at all, as the caller listed it.
  if (account.token_authority != kAuthorityBrokered) return fail(std::string(kLegacyUnavailable));
  // Only an explicit true passes.
  if (account.broker_lease_enabled != true || account.broker_reauth_required) {
    return fail(std::string(kLeasingUnavailable));
  }
  const bool capable = purpose == BrokerLeasePurpose::GmailModify ? account.capabilities.email_write
                                                                   : account.capabilities.calendar_write;
  if (account.status != kStatusConnected || !capable) return fail(std::string(kSourceNotReady));
  // A blank id is treated like a missing one, since it would otherwise go into the request and the
  // cache key.
  const std::string backend_account_id =
      account.backend_provider_account_id ? text::trimmed(*account.backend_provider_account_id) : std::string();
  if (backend_account_id.empty()) return fail(std::string(kProviderAccountMissing));

  // 5-8: the session, where to ask, and the cache key.
  auto session = TRY(session::auth_load_tokens(state));
  if (!session) return fail(std::string(kSignInRequired));
  const std::string access_token = text::trimmed(session->access_token);
  if (access_token.empty()) return fail(std::string(kSignInRequired));
  // A blank address falls back to the default. Trailing slashes go because the lease path begins
  // with one.
  std::string base_url = session->api_base_url ? text::trimmed(*session->api_base_url) : std::string();
  if (base_url.empty()) base_url = session::default_backend_base_url();
  while (!base_url.empty() && base_url.back() == '/') base_url.pop_back();
  const std::string device_id = text::trimmed(session->device_id);
  // For example b7:gmail_modify:d1. Without a device id the key ends in the colon, and the request
  // leaves deviceId out.
  const std::string key = backend_account_id + ":" + purpose_name + ":" + device_id;

  // 9-10: a token that still has more than a minute to live is reused.
  const std::int64_t now = wall_now(options);
  {
    // The lock ends with this block, before the network call. Two callers may therefore both miss
    // and both lease; the later one overwrites the entry.
    auto cache = state.token_leases->lock();
    if (!cache) return fail(unavailable());
    const auto& entries = **cache;
    // With now at 1,000,000, an expiry of 1,060,001 is reused and one of 1,060,000 is not.
    if (const auto it = entries.find(key); it != entries.end() && it->second.expires_at_ms - kLeaseReuseMarginMs > now) {
      return it->second.access_token;
    }
  }

  // 11-13: the exchange.
  const auto client = TRY(build_google_http_client());
  nlohmann::json body = nlohmann::json::object();
  if (!device_id.empty()) body["deviceId"] = device_id;
  body["providerAccountId"] = backend_account_id;
  body["purpose"] = purpose_name;
  net::HttpRequest request;
  request.method = "POST";
  request.url = session::join_backend_url(base_url, kTokenLeasePath);
  request.headers = {{"Authorization", "Bearer " + access_token},
                     {"Accept", "application/json"},
                     {"Content-Type", "application/json"}};
  request.body = body.dump();
  const auto answer = client.send(std::move(request));
  if (!answer) return fail(unavailable());

  // 14: the body is JSON whatever the status.
  auto parsed = json::parse(answer->body);
  // A refusal whose body is not JSON ends here, so it changes neither the cache nor the row.
  if (!parsed) return fail(unavailable());

  if (answer->status < 200 || answer->status > 299) {
    // The time used is the one read before the request. The caller gets the same text whether or
    // not the code had an effect.
    TRY_VOID(apply_refusal(state, conn, account, key, refusal_code(parsed->get()), now, options));
    return fail(unavailable());
  }

  // 15-16: the answer must be the lease asked for, for a usable account.
  auto lease = json::from_value<CommunicationsBrokerTokenLeaseResponse>(*parsed);
  if (!lease) return fail(unavailable());
  const std::string_view scope = purpose_scope(purpose);
  // Matching the id and purpose keeps a token from being cached under the key of another account
  // or purpose. The scope must appear in the list as an exact string.
  const bool accepted = lease->purpose == purpose_name && lease->provider_account.id == backend_account_id &&
                        lease->provider_account.status == "CONNECTED" &&
                        lease->provider_account.scope_status == "full" &&
                        std::find(lease->scopes.begin(), lease->scopes.end(), scope) != lease->scopes.end();
  if (!accepted) return fail(unavailable());

  // 17: the expiry.
  std::int64_t expires_at = 0;
  // An expiry that is absent or does not parse falls through to the ttl. With neither, the token
  // expires at once: this caller still gets it, but the reuse margin keeps it from being served
  // from the cache.
  if (const auto at = lease->expires_at ? time::parse_rfc3339(*lease->expires_at) : std::nullopt) {
    expires_at = *at;
  } else if (lease->ttl_seconds) {
    expires_at = saturating_expiry(wall_now(options), *lease->ttl_seconds);
  } else {
    expires_at = wall_now(options);
  }

  // 18-19: the verified purposes and the success on the account row.
  std::vector<std::string> purposes = account.broker_lease_verified_purposes;
  // Sorted only when something is added: gmail_modify joined by calendar_events_readwrite is
  // stored with the calendar purpose first.
  if (std::find(purposes.begin(), purposes.end(), purpose_name) == purposes.end()) {
    purposes.push_back(purpose_name);
    std::sort(purposes.begin(), purposes.end());
  }
  auto purposes_text = json::to_text(purposes);
  if (!purposes_text) return fail(provider_unavailable_detail(purposes_text.error()));
  // Done before caching, so if the row cannot be written, or the hook refuses, the new token is
  // neither cached nor returned.
  TRY_VOID(run_on(options, conn, [&](db::Connection& c) {
    return db::execute(c, kRecordLeaseSuccess, kUnavailableText, account.id, wall_now(options), *purposes_text);
  }));

  // 20-21: cached for the next calls of the same account, purpose and device.
  {
    auto cache = state.token_leases->lock();
    if (!cache) return fail(unavailable());
    (**cache)[key] = db::ProviderTokenLease{lease->access_token, expires_at};
  }
  // The cache entry above took a copy, so the token can be moved out here.
  return std::move(lease->access_token);
}

AccountRowWrites relocking_row_writes(db::DatabaseState& state, db::Connection& conn,
                                      state::NativeWorkspaceOperationToken token) {
  // The operation token is moved into the closure, but state and conn are held by reference and
  // must outlive it.
  return [&state, &conn, token = std::move(token)](const std::function<Status(db::Connection&)>& write) -> Status {
    // The guard lives until the lambda returns, so the lock covers both the check and the write.
    // The check runs again for each write.
    auto lifecycle = state.lifecycle->lock();
    if (!lifecycle) return fail(std::string(kMailScopeChanged));
    if (!workspace_access::operation_token_is_current(state, conn, **lifecycle, token)) {
      return fail(std::string(kMailScopeChanged));
    }
    return write(conn);
  };
}

}  // namespace tovemar::communications
