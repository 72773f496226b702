/*
 * Turns rows of connected_provider_accounts into account records and writes status, error and sync
 * times back. A listing runs in two passes: the first reads the rows with their stored capability
 * flags, the second looks up each account's secret, lets its scope replace those flags and then
 * derives write_enabled. The mailbox search filters that same listing, so it shares its order and
 * its failures. Both updates stamp the row with clock_now and word database errors with the
 * provider-unavailable prefix, while the provider kind lookup passes the database error on
 * unchanged.
 */
#include "features/communications/provider_accounts.h"

#include <algorithm>
#include <array>

#include "db/statements.h"
#include "features/communications/provider_secrets.h"
#include "json/json.h"
#include "util/text.h"
#include "util/time.h"

namespace tovemar::communications {

TOVEMAR_RECORD_DEFINE(ProviderCapabilityFlagsRecord)
TOVEMAR_RECORD_DEFINE(ProviderSyncHealthRecord)
TOVEMAR_RECORD_DEFINE(ConnectedProviderAccountRecord)

namespace {

// Columns are found by name, so their order here does not matter, but each name that columns_of
// asks for must be selected. created_at and updated_at do not reach the record; updated_at only
// sorts the rows.
constexpr std::string_view kSelectAccounts = R"(
SELECT id, provider_kind, provider_account_id, display_label, email, status, capabilities_json,
       last_synced_at, last_email_synced_at, last_calendar_synced_at,
       last_error_code, last_error_message, last_error_at, created_at, updated_at,
       token_authority, backend_provider_account_id, last_broker_status, last_broker_scope_status,
       last_broker_checked_at, broker_reauth_required, broker_lease_enabled, broker_lease_verified_at,
       broker_lease_verified_purposes_json
FROM connected_provider_accounts
WHERE provider_kind = ?1
ORDER BY updated_at DESC)";

constexpr std::string_view kSelectProviderKind = R"(SELECT provider_kind FROM connected_provider_accounts WHERE id=?1)";

// Either a code or a message is enough to stamp last_error_at: a code without a message at clock
// 5000 sets both last_error_at and updated_at to 5000. updated_at moves even when the status stays
// the same, which brings the account to the front of the listing.
constexpr std::string_view kUpdateStatus = R"(
UPDATE connected_provider_accounts
SET status = ?2, last_error_code = ?3, last_error_message = ?4,
    last_error_at = CASE WHEN ?3 IS NULL AND ?4 IS NULL THEN NULL ELSE ?5 END,
    updated_at = ?5
WHERE id = ?1)";

// A sync time that is not given keeps its stored value. With email time 100, no calendar time and
// clock 105, last_email_synced_at becomes 100, last_synced_at becomes 105 and the calendar time
// stays. With neither given, the three sync times stay, yet the error is still cleared and
// updated_at still moves.
constexpr std::string_view kRecordSyncSuccess = R"(
UPDATE connected_provider_accounts
SET last_synced_at = CASE WHEN ?2 IS NULL AND ?3 IS NULL THEN last_synced_at ELSE ?4 END,
    last_email_synced_at = COALESCE(?2, last_email_synced_at),
    last_calendar_synced_at = COALESCE(?3, last_calendar_synced_at),
    last_error_code = NULL, last_error_message = NULL, last_error_at = NULL,
    updated_at = ?4
WHERE id = ?1)";

// Mail scopes, calendar scopes, and which of them write.
constexpr std::array<std::string_view, 5> kEmailReadScopes = {kScopeGmailReadonly, kScopeGmailModify, kScopeGmailSend,
                                                              kScopeGmailCompose, kScopeMailFull};
// Each write scope also stands in the matching read list, so a granted write flag comes with its
// read flag. Keep that when adding a scope.
constexpr std::array<std::string_view, 4> kEmailWriteScopes = {kScopeGmailModify, kScopeGmailSend,
                                                               kScopeGmailCompose, kScopeMailFull};
constexpr std::array<std::string_view, 3> kCalendarReadScopes = {kScopeCalendarReadonly, kScopeCalendar,
                                                                 kScopeCalendarEvents};
constexpr std::array<std::string_view, 2> kCalendarWriteScopes = {kScopeCalendar, kScopeCalendarEvents};

// Compares whole names, not prefixes: the read-only calendar scope begins with the text of the
// full calendar scope but must not count as it, or it would grant writing.
template <std::size_t N>
bool any_of_scopes(std::string_view piece, const std::array<std::string_view, N>& scopes) {
  for (const auto s : scopes) {
    if (text::ascii_iequals(piece, s)) return true;
  }
  return false;
}

// Stored text that is not the full four-flag form reads as read-only.
ProviderCapabilityFlagsRecord read_capabilities(const std::string& text) {
  // A parse failure is absorbed here, so one unreadable text does not fail the listing. The
  // default record has both read flags on and both write flags off.
  auto flags = json::from_text<ProviderCapabilityFlagsRecord>(text);
  return flags ? *flags : ProviderCapabilityFlagsRecord{};
}

// Unreadable text gives an empty list instead of an error. Entries are trimmed and blank ones
// dropped, with order and duplicates kept: [" a ", "", "a"] becomes "a", "a".
std::vector<std::string> read_purposes(const std::string& text) {
  auto list = json::from_text<std::vector<std::string>>(text);
  std::vector<std::string> out;
  if (!list) return out;
  for (const auto& entry : *list) {
    std::string t = text::trimmed(entry);
    if (!t.empty()) out.push_back(std::move(t));
  }
  return out;
}

// Column positions of the account select, resolved once per statement and reused for each row. The
// fields are all int and columns_of fills them by position, so a field added or moved here needs
// the same change there; a mismatch would compile and read the wrong columns.
struct Columns {
  int id, provider_kind, provider_account_id, display_label, email, status, capabilities_json, last_synced_at,
      last_email_synced_at, last_calendar_synced_at, last_error_code, last_error_message, last_error_at,
      token_authority, backend_provider_account_id, last_broker_status, last_broker_scope_status,
      last_broker_checked_at, broker_reauth_required, broker_lease_enabled, broker_lease_verified_at,
      broker_lease_verified_purposes_json;
};

Columns columns_of(const db::Statement& s) {
  return Columns{s.column_index("id"),
                 s.column_index("provider_kind"),
                 s.column_index("provider_account_id"),
                 s.column_index("display_label"),
                 s.column_index("email"),
                 s.column_index("status"),
                 s.column_index("capabilities_json"),
                 s.column_index("last_synced_at"),
                 s.column_index("last_email_synced_at"),
                 s.column_index("last_calendar_synced_at"),
                 s.column_index("last_error_code"),
                 s.column_index("last_error_message"),
                 s.column_index("last_error_at"),
                 s.column_index("token_authority"),
                 s.column_index("backend_provider_account_id"),
                 s.column_index("last_broker_status"),
                 s.column_index("last_broker_scope_status"),
                 s.column_index("last_broker_checked_at"),
                 s.column_index("broker_reauth_required"),
                 s.column_index("broker_lease_enabled"),
                 s.column_index("broker_lease_verified_at"),
                 s.column_index("broker_lease_verified_purposes_json")};
}

// Reads one row; a missing column or a value of the wrong type fails.
db::DbResult<ConnectedProviderAccountRecord> read_row(const db::Statement& s, const Columns& c) {
// Leaves read_row with the getter's error at the first column that fails. The record is local, so
// a half-filled one never reaches the caller. The do-while form makes each use a single statement.
#define TOVEMAR_GET(target, getter, column)                 \
  do {                                                      \
    auto v = s.getter(column);                              \
    if (!v) return std::unexpected(std::move(v.error()));   \
    target = std::move(*v);                                 \
  } while (false)
  ConnectedProviderAccountRecord r;
  std::string capabilities_text;
  TOVEMAR_GET(capabilities_text, get_text, c.capabilities_json);
  r.capabilities = read_capabilities(capabilities_text);
  ProviderSyncHealthRecord health;
  TOVEMAR_GET(health.last_error_code, get_optional_text, c.last_error_code);
  TOVEMAR_GET(health.last_error_message, get_optional_text, c.last_error_message);
  TOVEMAR_GET(health.last_error_at, get_optional_i64, c.last_error_at);
  std::string purposes_text;
  TOVEMAR_GET(purposes_text, get_text, c.broker_lease_verified_purposes_json);
  r.broker_lease_verified_purposes = read_purposes(purposes_text);
  TOVEMAR_GET(r.id, get_text, c.id);
  TOVEMAR_GET(r.provider_kind, get_text, c.provider_kind);
  TOVEMAR_GET(r.provider_account_id, get_text, c.provider_account_id);
  TOVEMAR_GET(r.display_label, get_text, c.display_label);
  TOVEMAR_GET(r.email, get_text, c.email);
  TOVEMAR_GET(r.status, get_text, c.status);
  TOVEMAR_GET(r.last_synced_at, get_optional_i64, c.last_synced_at);
  TOVEMAR_GET(r.last_email_synced_at, get_optional_i64, c.last_email_synced_at);
  TOVEMAR_GET(r.last_calendar_synced_at, get_optional_i64, c.last_calendar_synced_at);
  // Set only when at least one error column has a value. After record_account_sync_success has
  // cleared all three, the next read leaves sync_health none.
  if (health.last_error_code || health.last_error_message || health.last_error_at) r.sync_health = health;
  TOVEMAR_GET(r.token_authority, get_text, c.token_authority);
  TOVEMAR_GET(r.backend_provider_account_id, get_optional_text, c.backend_provider_account_id);
  TOVEMAR_GET(r.last_broker_status, get_optional_text, c.last_broker_status);
  TOVEMAR_GET(r.last_broker_scope_status, get_optional_text, c.last_broker_scope_status);
  TOVEMAR_GET(r.last_broker_checked_at, get_optional_i64, c.last_broker_checked_at);
  std::int64_t reauth = 0;
  TOVEMAR_GET(reauth, get_i64, c.broker_reauth_required);
  r.broker_reauth_required = reauth != 0;
  // Unlike the reauth flag, this column may be null. Null stays none, so callers can tell an unset
  // lease flag from one that is switched off.
  std::optional<std::int64_t> lease_enabled;
  TOVEMAR_GET(lease_enabled, get_optional_i64, c.broker_lease_enabled);
  if (lease_enabled) r.broker_lease_enabled = *lease_enabled != 0;
  TOVEMAR_GET(r.broker_lease_verified_at, get_optional_i64, c.broker_lease_verified_at);
#undef TOVEMAR_GET
  // Only a starting value: the flag depends on the final capabilities, which
  // list_connected_provider_accounts settles after the secret lookup.
  r.write_enabled = false;
  return r;
}

}  // namespace

// The floor of 0 applies to the wall clock only; a value from a supplied clock is returned as it
// is, even when negative.
std::int64_t clock_now(const Clock& clock) {
  if (clock) return clock();
  return std::max<std::int64_t>(time::now_millis(), 0);
}

std::string provider_unavailable_detail(const db::DbError& error) {
  return std::string(kProviderUnavailableDetail) + error.message;
}

std::string provider_unavailable_detail(std::string_view message) {
  return std::string(kProviderUnavailableDetail) + std::string(message);
}

// Starts with all four flags off, because the record's own defaults would grant reading. The Gmail
// send scope with the read-only calendar scope gives email_readonly, email_write and
// calendar_readonly, but not calendar_write.
ProviderCapabilityFlagsRecord capabilities_from_scopes(const std::optional<std::string>& scope) {
  ProviderCapabilityFlagsRecord flags{false, false, false, false};
  if (!scope) return flags;
  for (const auto& raw : text::split_white_space(*scope)) {
    const std::string_view piece = text::trim(raw);
    if (piece.empty()) continue;
    // Flags only ever turn on, so the order of the pieces and repeated ones make no difference,
    // and an unknown scope changes nothing.
    flags.email_readonly = flags.email_readonly || any_of_scopes(piece, kEmailReadScopes);
    flags.calendar_readonly = flags.calendar_readonly || any_of_scopes(piece, kCalendarReadScopes);
    flags.email_write = flags.email_write || any_of_scopes(piece, kEmailWriteScopes);
    flags.calendar_write = flags.calendar_write || any_of_scopes(piece, kCalendarWriteScopes);
  }
  return flags;
}

// Reads all rows first and settles capabilities afterwards. One row or secret that cannot be read
// fails the whole listing; no partial list is returned.
Result<std::vector<ConnectedProviderAccountRecord>> list_connected_provider_accounts(db::Connection& conn,
                                                                                     std::string_view provider_kind) {
  std::vector<ConnectedProviderAccountRecord> out;
  {
    // The enclosing block ends the select statement's lifetime before the secret lookup is
    // prepared on the same connection.
    auto stmt = conn.prepare(kSelectAccounts);
    if (!stmt) return fail(provider_unavailable_detail(stmt.error()));
    if (auto b = stmt->bind(1, provider_kind); !b) return fail(provider_unavailable_detail(b.error()));
    const Columns columns = columns_of(*stmt);
    while (true) {
      auto row = stmt->step();
      if (!row) return fail(provider_unavailable_detail(row.error()));
      // A step that succeeds with false means there are no more rows; a failed step was already
      // returned above.
      if (!*row) break;
      auto record = read_row(*stmt, columns);
      if (!record) return fail(provider_unavailable_detail(record.error()));
      out.push_back(std::move(*record));
    }
  }
  // With no accounts there is nothing to look up, so the secret statement is not prepared and
  // cannot fail the call.
  if (out.empty()) return out;
  // One lookup statement for every account of the list.
  auto lookup = TRY(prepare_provider_account_secret_lookup(conn));
  for (auto& record : out) {
    // Secrets are looked up by the local row id, not by the provider account id.
    const auto payload = TRY(read_provider_account_secret(lookup, record.id));
    // A stored payload overrides the row's flags completely: one without a scope turns all four
    // off. With no payload the flags read from the row stay.
    if (payload) record.capabilities = capabilities_from_scopes(payload->scope);
    // Must follow the override above, or the flag would reflect capabilities that have just been
    // replaced.
    record.write_enabled = record.capabilities.email_write || record.capabilities.calendar_write;
  }
  return out;
}

db::DbResult<std::optional<std::string>> account_provider_kind(db::Connection& conn, std::string_view account_id) {
  auto stmt = conn.prepare(kSelectProviderKind);
  if (!stmt) return std::unexpected(stmt.error());
  if (auto b = stmt->bind(1, account_id); !b) return std::unexpected(b.error());
  auto row = stmt->step();
  if (!row) return std::unexpected(row.error());
  // No row is a successful answer holding none, which keeps an unknown id apart from a database
  // error.
  if (!*row) return std::optional<std::string>();
  auto kind = stmt->get_text(0);
  if (!kind) return std::unexpected(kind.error());
  return std::optional<std::string>(std::move(*kind));
}

// Lists every IMAP account and takes the first match, so of two rows with the same provider
// account id the most recently updated one wins. Since the listing reads all their secrets, an
// unreadable payload of another mailbox fails this search too.
Result<ConnectedProviderAccountRecord> find_imap_account(db::Connection& conn, std::string_view provider_account_id) {
  auto accounts = TRY(list_connected_provider_accounts(conn, kProviderImap));
  for (auto& account : accounts) {
    // The explicit move is needed because account is a reference into the vector; a plain return
    // would copy the record.
    if (account.provider_account_id == provider_account_id) return std::move(account);
  }
  return fail(std::string(kMailScopeChanged));
}

namespace {

// A failed account write: the provider is unavailable, with the database's text.
constexpr auto kUnavailableText = [](const db::DbError& e) { return provider_unavailable_detail(e); };

}  // namespace

Status update_account_status(db::Connection& conn, std::string_view account_id, std::string_view status,
                             const std::optional<std::string>& error_code,
                             const std::optional<std::string>& error_message, const Clock& clock) {
  // The values after the error mapper follow the numbering of the SQL, from ?1 for the account id
  // to ?5 for the clock; keep both in step.
  return db::execute(conn, kUpdateStatus, kUnavailableText, account_id, status, error_code, error_message,
                     clock_now(clock));
}

Status record_account_sync_success(db::Connection& conn, std::string_view account_id,
                                   std::optional<std::int64_t> email_synced_at,
                                   std::optional<std::int64_t> calendar_synced_at, const Clock& clock) {
  // The email and calendar times are the caller's, while the clock supplies ?4, used for
  // last_synced_at and updated_at, so the overall time can differ from both.
  return db::execute(conn, kRecordSyncSuccess, kUnavailableText, account_id, email_synced_at, calendar_synced_at,
                     clock_now(clock));
}

}  // namespace tovemar::communications
