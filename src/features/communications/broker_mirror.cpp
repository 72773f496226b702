/*
 * Writes the backend's view of a Google account into connected_provider_accounts. One operation
 * finds the row by Google's account id and inserts or refreshes it, working out status, label and
 * token authority from the input; the other changes only the broker columns of a row named by its
 * local id. Database failures are passed through provider_unavailable_detail before they are
 * returned. The two commands put open_for_mirror in front, and the lock it takes stays held until
 * the operation has read its row back.
 */
#include "features/communications/broker_mirror.h"

#include "features/communications/account_database.h"
#include "features/communications/provider_secrets.h"
#include "json/json.h"
#include "session/token_commands.h"
#include "util/ids.h"
#include "util/text.h"

namespace tovemar::communications {

TOVEMAR_RECORD_DEFINE(CommunicationsBrokerAccountMirrorInput)
TOVEMAR_RECORD_DEFINE(CommunicationsBrokerMetadataUpdateInput)
TOVEMAR_RECORD_DEFINE(CommunicationsMailAccountMirrorInput)

namespace {

constexpr std::string_view kFindGoogleMirror = R"(
SELECT id, token_authority FROM connected_provider_accounts
WHERE provider_kind = 'google' AND provider_account_id = ?1
LIMIT 1)";

// The conflict branch leaves created_at, the sync times, the last error and the verified lease
// columns alone, so mirroring an account again does not erase them. On insert, ?7 fills the
// created, updated and broker-checked times alike.
constexpr std::string_view kWriteGoogleMirror = R"(
INSERT INTO connected_provider_accounts (
  id, provider_kind, provider_account_id, display_label, email, status, capabilities_json,
  last_synced_at, last_email_synced_at, last_calendar_synced_at, last_error_code, last_error_message, last_error_at,
  created_at, updated_at, token_authority, backend_provider_account_id, last_broker_status, last_broker_scope_status,
  last_broker_checked_at, broker_reauth_required, broker_lease_enabled, broker_lease_verified_at,
  broker_lease_verified_purposes_json)
VALUES (?1, 'google', ?2, ?3, ?4, ?5, ?6, NULL, NULL, NULL, NULL, NULL, NULL, ?7, ?7, ?8, ?9, ?10, ?11, ?7, ?12, ?13,
        NULL, '[]')
ON CONFLICT (id) DO UPDATE SET
  display_label = excluded.display_label, email = excluded.email, status = excluded.status,
  capabilities_json = excluded.capabilities_json, token_authority = excluded.token_authority,
  backend_provider_account_id = excluded.backend_provider_account_id,
  last_broker_status = excluded.last_broker_status, last_broker_scope_status = excluded.last_broker_scope_status,
  last_broker_checked_at = excluded.last_broker_checked_at,
  broker_reauth_required = excluded.broker_reauth_required, broker_lease_enabled = excluded.broker_lease_enabled,
  updated_at = excluded.updated_at)";

// Only a Google row: the answer is that row, so an id that names none (or
// names a mailbox) must change nothing.
constexpr std::string_view kUpdateMetadata = R"(
UPDATE connected_provider_accounts
SET token_authority = COALESCE(?2, token_authority), backend_provider_account_id = ?3, last_broker_status = ?4,
    last_broker_scope_status = ?5, broker_reauth_required = ?6, broker_lease_enabled = ?7,
    last_broker_checked_at = ?8, updated_at = ?8
WHERE id = ?1 AND provider_kind = 'google')";

// Builds one space-separated scope string: {"a", "b"} gives "a b" and an empty list gives "".
std::string joined_scopes(const std::vector<std::string>& scopes) {
  std::string out;
  for (const auto& s : scopes) {
    if (!out.empty()) out += ' ';
    out += s;
  }
  return out;
}

// The Google row just written, found by its id.
Result<ConnectedProviderAccountRecord> read_back(db::Connection& conn, const std::string& id) {
  auto accounts = TRY(list_connected_provider_accounts(conn, kProviderGoogle));
  for (auto& account : accounts) {
    if (account.id == id) return std::move(account);
  }
  return fail(std::string(kProviderUnavailable));
}

struct ExistingMirror {
  std::string id;
  std::string token_authority;
};

Result<std::optional<ExistingMirror>> find_google_mirror(db::Connection& conn, const std::string& provider_account_id) {
  auto stmt = conn.prepare(kFindGoogleMirror);
  if (!stmt) return fail(provider_unavailable_detail(stmt.error()));
  if (auto b = stmt->bind(1, provider_account_id); !b) return fail(provider_unavailable_detail(b.error()));
  auto row = stmt->step();
  if (!row) return fail(provider_unavailable_detail(row.error()));
  // No row is not an error: the empty optional tells the caller to make a new id.
  if (!*row) return std::optional<ExistingMirror>();
  auto id = stmt->get_text(0);
  if (!id) return fail(provider_unavailable_detail(id.error()));
  auto authority = stmt->get_text(1);
  if (!authority) return fail(provider_unavailable_detail(authority.error()));
  return std::optional<ExistingMirror>(ExistingMirror{std::move(*id), std::move(*authority)});
}

// The signed-in check, the database and the emptied token cache that both
// commands begin with.
Result<AccountDatabase> open_for_mirror(db::DatabaseState& state) {
  // Checked first, so a signed-out call neither takes the lock nor empties the token cache.
  if (session::current_user_id(state) == "local") return fail(std::string(kSignInRequired));
  auto db = TRY(open_account_database(state));
  // Emptied before the row changes, so the cache stays empty even when the write that follows
  // fails.
  TRY_VOID(db::clear_provider_token_cache(state));
  return db;
}

}  // namespace

Result<ConnectedProviderAccountRecord> ensure_broker_mirror(db::Connection& conn,
                                                            const CommunicationsBrokerAccountMirrorInput& input,
                                                            const Clock& clock) {
  const std::string provider_account_id = text::trimmed(input.provider_account_id);
  const std::string backend_account_id = text::trimmed(input.backend_provider_account_id);
  // The ids are trimmed first, so one made of spaces counts as missing. Both are needed: one is
  // the lookup key, the other is stored as the backend's reference.
  if (provider_account_id.empty() || backend_account_id.empty()) return fail(std::string(kProviderUnavailable));
  const std::int64_t now = clock_now(clock);

  std::string id;
  // A new account starts as brokered; only the check on an existing row below can change that.
  std::string authority(kAuthorityBrokered);
  if (const auto existing = TRY(find_google_mirror(conn, provider_account_id))) {
    // Reusing the stored id sends the write into the ON CONFLICT branch, so the row is updated and
    // not duplicated.
    id = existing->id;
    // An account that still holds the credentials of the earlier local
    // sign-in stays on them until the backend's token source is chosen.
    if (TRY(read_provider_account_secret(conn, id)) && existing->token_authority != kAuthorityBrokered) {
      // Both conditions count. A row without a stored secret moves to brokered, and a row already
      // brokered stays so even when a secret is still there.
      authority = std::string(kAuthorityLocalDesktop);
    }
  } else {
    id = ids::new_uuid_v4();
  }

  const auto capabilities = json::to_text(capabilities_from_scopes(joined_scopes(input.scopes)));
  if (!capabilities) return fail(provider_unavailable_detail(capabilities.error()));

  // The backend's verdict. "Connected" and "full" in any ASCII case, but
  // untrimmed: " connected" is not connected.
  const bool backend_connected = text::ascii_lower(input.status) == "connected";
  // An unset lease flag is not equal to false, so only an explicit false counts. Status
  // "CONNECTED" with the flag false and no reauth needed is stored as "LEASE_DISABLED"; with the
  // flag unset it is stored as "CONNECTED".
  const bool lease_disabled =
      input.broker_lease_enabled == false && backend_connected && !input.broker_reauth_required;
  const std::string last_broker_status = lease_disabled ? std::string("LEASE_DISABLED") : text::trimmed(input.status);
  // The lease flag plays no part here, so an account with its lease disabled can still be
  // connected. "Connected" with scope status "partial" is not usable and asks for a new sign-in.
  const bool usable =
      !input.broker_reauth_required && backend_connected && text::ascii_lower(input.scope_status) == "full";
  const std::string_view status = usable ? kStatusConnected : kStatusReauthRequired;

  const std::string display_name = input.display_name ? text::trimmed(*input.display_name) : std::string();
  const std::string email = input.email ? text::trimmed(*input.email) : std::string();
  // The first non-empty value wins, so a display name of only spaces falls through to the email
  // and then to "Google".
  const std::string label = !display_name.empty() ? display_name : !email.empty() ? email : std::string("Google");

  auto stmt = conn.prepare(kWriteGoogleMirror);
  if (!stmt) return fail(provider_unavailable_detail(stmt.error()));
  // The order must match ?1 to ?13 in kWriteGoogleMirror. The stored reauth flag follows usable,
  // not the input flag, so it is also 1 when only the scopes fall short. A missing email is passed
  // as an empty string.
  if (auto b = stmt->bind_all(id, provider_account_id, label, email, status, *capabilities, now, authority,
                              backend_account_id, last_broker_status, text::trimmed(input.scope_status),
                              static_cast<std::int64_t>(usable ? 0 : 1), input.broker_lease_enabled);
      !b) {
    return fail(provider_unavailable_detail(b.error()));
  }
  if (auto ran = stmt->run(); !ran) return fail(provider_unavailable_detail(ran.error()));
  return read_back(conn, id);
}

Result<ConnectedProviderAccountRecord> update_broker_metadata(db::Connection& conn,
                                                              const CommunicationsBrokerMetadataUpdateInput& input,
                                                              const Clock& clock) {
  const std::int64_t now = clock_now(clock);
  // Left unset, this lets COALESCE keep the stored authority; true selects brokered and false
  // local desktop.
  std::optional<std::string> authority;
  if (input.use_broker_token_source) {
    authority = std::string(*input.use_broker_token_source ? kAuthorityBrokered : kAuthorityLocalDesktop);
  }
  auto stmt = conn.prepare(kUpdateMetadata);
  if (!stmt) return fail(provider_unavailable_detail(stmt.error()));
  // Only the authority has a COALESCE. The other columns are overwritten on each call, so a caller
  // must pass the values it wants kept; a missing reauth flag is written as 0. The account's
  // status and capabilities are not touched.
  if (auto b = stmt->bind_all(input.local_account_id, authority, input.backend_provider_account_id,
                              input.last_broker_status, input.last_broker_scope_status,
                              static_cast<std::int64_t>(input.broker_reauth_required == true ? 1 : 0),
                              input.broker_lease_enabled, now);
      !b) {
    return fail(provider_unavailable_detail(b.error()));
  }
  if (auto ran = stmt->run(); !ran) return fail(provider_unavailable_detail(ran.error()));
  // An UPDATE that matches no row still succeeds, so this read is what turns an unknown id into an
  // error.
  return read_back(conn, input.local_account_id);
}

Result<ConnectedProviderAccountRecord> communications_account_ensure_broker_mirror(
    db::DatabaseState& state, const CommunicationsBrokerAccountMirrorInput& input) {
  auto db = TRY(open_for_mirror(state));
  return ensure_broker_mirror(db.conn, input);
}

Result<ConnectedProviderAccountRecord> communications_account_update_broker_metadata(
    db::DatabaseState& state, const CommunicationsBrokerMetadataUpdateInput& input) {
  auto db = TRY(open_for_mirror(state));
  return update_broker_metadata(db.conn, input);
}

}  // namespace tovemar::communications
