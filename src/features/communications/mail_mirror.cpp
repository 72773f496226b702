// The mailbox mirror upsert.
#include "features/communications/mail_mirror.h"

#include <vector>

#include "features/communications/account_cleanup.h"
#include "json/json.h"
#include "util/ids.h"
#include "util/text.h"

namespace tovemar::communications {

namespace {

// Mirrors one IMAP mailbox into the local account table and leaves it as the only IMAP account
// there. The input is checked first, then the local id is found or made, the other IMAP accounts
// are purged, and the row is written in two statements and read back. The purge needs the local
// id, which tells it what to keep, and the second write needs the row left by the first.
constexpr std::string_view kFindMailbox =
    "SELECT id FROM connected_provider_accounts WHERE provider_kind='imap' AND provider_account_id=?1 LIMIT 1";
// Expects the local id, not the provider's; with a newly made id it therefore selects every stored
// IMAP account.
constexpr std::string_view kOtherMailboxes =
    "SELECT id FROM connected_provider_accounts WHERE provider_kind='imap' AND id<>?1";
// An existing row keeps created_at, its sync times and its last error, since the update part does
// not name them. Broker fields are reset either way. The status and token authority written here
// are provisional and replaced by the second write.
constexpr std::string_view kWriteMailbox = R"(
INSERT INTO connected_provider_accounts (
  id, provider_kind, provider_account_id, display_label, email, status, capabilities_json,
  last_synced_at, last_email_synced_at, last_calendar_synced_at, last_error_code, last_error_message, last_error_at,
  created_at, updated_at, token_authority, backend_provider_account_id, last_broker_status, last_broker_scope_status,
  last_broker_checked_at, broker_reauth_required, broker_lease_enabled, broker_lease_verified_at,
  broker_lease_verified_purposes_json)
VALUES (?1, 'imap', ?2, ?3, ?4, 'connected', ?5, NULL, NULL, NULL, NULL, NULL, NULL, ?6, ?6, 'local_desktop_oauth',
        NULL, NULL, NULL, NULL, 0, NULL, NULL, '[]')
ON CONFLICT (id) DO UPDATE SET
  provider_kind = excluded.provider_kind, provider_account_id = excluded.provider_account_id,
  display_label = excluded.display_label, email = excluded.email, status = excluded.status,
  capabilities_json = excluded.capabilities_json, updated_at = excluded.updated_at,
  token_authority = excluded.token_authority, backend_provider_account_id = NULL, last_broker_status = NULL,
  last_broker_scope_status = NULL, last_broker_checked_at = NULL, broker_reauth_required = 0,
  broker_lease_enabled = NULL, broker_lease_verified_at = NULL, broker_lease_verified_purposes_json = '[]')";
// Fills in the backend id that the first write has just set to NULL, so it must run after it.
constexpr std::string_view kFinalWrite =
    "UPDATE connected_provider_accounts SET backend_provider_account_id=?2, token_authority='USER_CREDENTIAL',\n"
    "       status=?3 WHERE id=?1";

// The bare key, for refused input and for a row that cannot be found again; database failures
// carry detail instead.
std::unexpected<std::string> unavailable() { return fail(std::string(kProviderUnavailable)); }

// Looks for the provider's id among the listed accounts, so the caller gets a full record as the
// rest of the program reads it. No match is an empty optional, not an error.
Result<std::optional<ConnectedProviderAccountRecord>> find_mailbox(db::Connection& conn, const std::string& id) {
  auto accounts = TRY(list_connected_provider_accounts(conn, kProviderImap));
  for (auto& account : accounts) {
    if (account.provider_account_id == id) return std::optional(std::move(account));
  }
  return std::optional<ConnectedProviderAccountRecord>();
}

}  // namespace

Result<ConnectedProviderAccountRecord> upsert_mail_mirror_account(db::Connection& conn,
                                                                  const CommunicationsMailAccountMirrorInput& input,
                                                                  const Clock& clock) {
  std::string status;
  // Only these two exact spellings are accepted; "connected" in lower case is refused. Together
  // with the id and email checks this precedes all database work, so refused input changes
  // nothing.
  if (input.status == "CONNECTED") {
    status = std::string(kStatusConnected);
  } else if (input.status == "REAUTH_REQUIRED") {
    status = std::string(kStatusReauthRequired);
  } else {
    return unavailable();
  }
  // An id with the pending prefix is refused, so such a mailbox never gets a row through here.
  if (text::is_blank(input.id) || input.id.starts_with(kPendingMailIdPrefix) || text::is_blank(input.email)) {
    return unavailable();
  }
  // The address replaces an absent name only; a name given as empty text stays empty.
  const std::string label = input.display_name ? *input.display_name : input.email;
  const std::int64_t now = clock_now(clock);

  std::string local_id;
  {
    auto stmt = conn.prepare(kFindMailbox);
    if (!stmt) return fail(provider_unavailable_detail(stmt.error()));
    if (auto b = stmt->bind_all(input.id); !b) return fail(provider_unavailable_detail(b.error()));
    const auto row = stmt->step();
    if (!row) return fail(provider_unavailable_detail(row.error()));
    // Reusing the stored id makes a repeated call update the same row, so data tied to that id
    // stays attached. A new mailbox gets a fresh UUID.
    local_id = *row ? stmt->column_text(0) : ids::new_uuid_v4();
  }
  // Built from an empty scope text, and before the purge, so a failed conversion leaves the other
  // accounts untouched.
  const auto capabilities = json::to_text(capabilities_from_scopes(std::string()));
  if (!capabilities) return fail(provider_unavailable_detail(capabilities.error()));

  // The ids are collected first and the statement is closed at the end of the block, so no select
  // is still reading the table while the purge removes rows from it.
  std::vector<std::string> others;
  {
    auto stmt = conn.prepare(kOtherMailboxes);
    if (!stmt) return fail(provider_unavailable_detail(stmt.error()));
    if (auto b = stmt->bind_all(local_id); !b) return fail(provider_unavailable_detail(b.error()));
    while (true) {
      const auto row = stmt->step();
      if (!row) return fail(provider_unavailable_detail(row.error()));
      if (!*row) break;
      others.push_back(stmt->column_text(0));
    }
  }
  // The first failing purge ends the call before the mailbox is written.
  for (const auto& other : others) TRY_VOID(purge_provider_account(conn, other));

  // Prepares, binds and runs one write; the arguments must follow the order of the numbered
  // parameters.
  auto run = [&](std::string_view sql, const auto&... args) -> Status {
    auto stmt = conn.prepare(sql);
    if (!stmt) return fail(provider_unavailable_detail(stmt.error()));
    if (auto b = stmt->bind_all(args...); !b) return fail(provider_unavailable_detail(b.error()));
    if (auto r = stmt->run(); !r) return fail(provider_unavailable_detail(r.error()));
    return {};
  };
  TRY_VOID(run(kWriteMailbox, local_id, input.id, label, input.email, *capabilities, now));
  // Confirms that the row can be found by the provider's id, and supplies the local id for the
  // second write.
  const auto written = TRY(find_mailbox(conn, input.id));
  if (!written) return unavailable();
  TRY_VOID(run(kFinalWrite, written->id, input.id, status));
  // Read again because the earlier record still holds the provisional status and token authority.
  auto mailbox = TRY(find_mailbox(conn, input.id));
  if (!mailbox) return unavailable();
  return std::move(*mailbox);
}

}  // namespace tovemar::communications
