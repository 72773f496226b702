// The connected provider accounts: the account record every communications
// command answers with, the one read path of connected_provider_accounts
// (with the legacy capability override), the status and last-sync updates
// the mail, calendar and lease paths call, and the capability flags an OAuth
// scope list grants.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/database_state.h"
#include "db/sqlite.h"
#include "json/traits.h"
#include "util/result.h"

namespace tovemar::communications {

inline constexpr std::string_view kProviderAccountsTable = "connected_provider_accounts";
// The database core words a poisoned token cache with the same text.
inline constexpr std::string_view kProviderUnavailable = db::kProviderUnavailable;
// Followed directly, without a space, by a database or JSON reader's text.
inline constexpr std::string_view kProviderUnavailableDetail = "communications.account.providerUnavailable:";
inline constexpr std::string_view kSignInRequired = "communications.account.signInRequired";
inline constexpr std::string_view kMailScopeChanged = "mail_scope_changed";

inline constexpr std::string_view kProviderGoogle = "google";
inline constexpr std::string_view kProviderImap = "imap";

inline constexpr std::string_view kStatusConnected = "connected";
inline constexpr std::string_view kStatusSyncing = "syncing";
inline constexpr std::string_view kStatusError = "error";
inline constexpr std::string_view kStatusReauthRequired = "reauth_required";

inline constexpr std::string_view kAuthorityBrokered = "backend_brokered_oauth";
inline constexpr std::string_view kAuthorityLocalDesktop = "local_desktop_oauth";
inline constexpr std::string_view kAuthorityUserCredential = "USER_CREDENTIAL";

// The clock of the account writes, in milliseconds since the Unix epoch; an
// empty one reads the wall clock (0 before 1970).
using Clock = std::function<std::int64_t()>;
std::int64_t clock_now(const Clock& clock);

struct ProviderCapabilityFlagsRecord {
  bool email_readonly = true;
  bool calendar_readonly = true;
  bool email_write = false;
  bool calendar_write = false;
  friend bool operator==(const ProviderCapabilityFlagsRecord&, const ProviderCapabilityFlagsRecord&) = default;
};
TOVEMAR_RECORD(ProviderCapabilityFlagsRecord,
               field("emailReadonly", &ProviderCapabilityFlagsRecord::email_readonly),
               field("calendarReadonly", &ProviderCapabilityFlagsRecord::calendar_readonly),
               field("emailWrite", &ProviderCapabilityFlagsRecord::email_write),
               field("calendarWrite", &ProviderCapabilityFlagsRecord::calendar_write))
TOVEMAR_RECORD_DECLARE(ProviderCapabilityFlagsRecord)

struct ProviderSyncHealthRecord {
  std::optional<std::string> last_error_code;
  std::optional<std::string> last_error_message;
  std::optional<std::int64_t> last_error_at;
  friend bool operator==(const ProviderSyncHealthRecord&, const ProviderSyncHealthRecord&) = default;
};
TOVEMAR_RECORD(ProviderSyncHealthRecord, field("lastErrorCode", &ProviderSyncHealthRecord::last_error_code),
               field("lastErrorMessage", &ProviderSyncHealthRecord::last_error_message),
               field("lastErrorAt", &ProviderSyncHealthRecord::last_error_at))
TOVEMAR_RECORD_DECLARE(ProviderSyncHealthRecord)

struct ConnectedProviderAccountRecord {
  std::string id;
  std::string provider_kind;
  std::string provider_account_id;
  std::string display_label;
  std::string email;
  std::string status;
  ProviderCapabilityFlagsRecord capabilities;
  bool write_enabled = false;
  std::optional<std::int64_t> last_synced_at;
  std::optional<std::int64_t> last_email_synced_at;
  std::optional<std::int64_t> last_calendar_synced_at;
  std::optional<ProviderSyncHealthRecord> sync_health;
  std::string token_authority;
  std::optional<std::string> backend_provider_account_id;
  std::optional<std::string> last_broker_status;
  std::optional<std::string> last_broker_scope_status;
  std::optional<std::int64_t> last_broker_checked_at;
  bool broker_reauth_required = false;
  std::optional<bool> broker_lease_enabled;
  std::optional<std::int64_t> broker_lease_verified_at;
  std::vector<std::string> broker_lease_verified_purposes;
  friend bool operator==(const ConnectedProviderAccountRecord&, const ConnectedProviderAccountRecord&) = default;
};
TOVEMAR_RECORD(ConnectedProviderAccountRecord, field("id", &ConnectedProviderAccountRecord::id),
               field("providerKind", &ConnectedProviderAccountRecord::provider_kind),
               field("providerAccountId", &ConnectedProviderAccountRecord::provider_account_id),
               field("displayLabel", &ConnectedProviderAccountRecord::display_label),
               field("email", &ConnectedProviderAccountRecord::email),
               field("status", &ConnectedProviderAccountRecord::status),
               field("capabilities", &ConnectedProviderAccountRecord::capabilities),
               field("writeEnabled", &ConnectedProviderAccountRecord::write_enabled),
               field("lastSyncedAt", &ConnectedProviderAccountRecord::last_synced_at),
               field("lastEmailSyncedAt", &ConnectedProviderAccountRecord::last_email_synced_at),
               field("lastCalendarSyncedAt", &ConnectedProviderAccountRecord::last_calendar_synced_at),
               field("syncHealth", &ConnectedProviderAccountRecord::sync_health),
               field("tokenAuthority", &ConnectedProviderAccountRecord::token_authority),
               field("backendProviderAccountId", &ConnectedProviderAccountRecord::backend_provider_account_id),
               field("lastBrokerStatus", &ConnectedProviderAccountRecord::last_broker_status),
               field("lastBrokerScopeStatus", &ConnectedProviderAccountRecord::last_broker_scope_status),
               field("lastBrokerCheckedAt", &ConnectedProviderAccountRecord::last_broker_checked_at),
               field("brokerReauthRequired", &ConnectedProviderAccountRecord::broker_reauth_required),
               field("brokerLeaseEnabled", &ConnectedProviderAccountRecord::broker_lease_enabled),
               field("brokerLeaseVerifiedAt", &ConnectedProviderAccountRecord::broker_lease_verified_at),
               field("brokerLeaseVerifiedPurposes",
                     &ConnectedProviderAccountRecord::broker_lease_verified_purposes))
TOVEMAR_RECORD_DECLARE(ConnectedProviderAccountRecord)

// The full Google OAuth scope names.
inline constexpr std::string_view kScopeGmailReadonly = "https://www.googleapis.com/auth/gmail.readonly";
inline constexpr std::string_view kScopeGmailModify = "https://www.googleapis.com/auth/gmail.modify";
inline constexpr std::string_view kScopeGmailSend = "https://www.googleapis.com/auth/gmail.send";
inline constexpr std::string_view kScopeGmailCompose = "https://www.googleapis.com/auth/gmail.compose";
inline constexpr std::string_view kScopeMailFull = "https://mail.google.com/";
inline constexpr std::string_view kScopeCalendarReadonly = "https://www.googleapis.com/auth/calendar.readonly";
inline constexpr std::string_view kScopeCalendar = "https://www.googleapis.com/auth/calendar";
inline constexpr std::string_view kScopeCalendarEvents = "https://www.googleapis.com/auth/calendar.events";

// The flags a space-separated scope list grants; pieces are compared with
// the known scopes ignoring ASCII case. None counts as empty.
ProviderCapabilityFlagsRecord capabilities_from_scopes(const std::optional<std::string>& scope);

// The accounts of one provider kind (compared exactly), most recently
// updated first, with the capabilities of a legacy token payload where one
// is stored. Database failures: "communications.account.providerUnavailable:"
// and the database's text; a legacy payload that cannot be read fails the
// whole listing with its own text.
Result<std::vector<ConnectedProviderAccountRecord>> list_connected_provider_accounts(db::Connection& conn,
                                                                                     std::string_view provider_kind);

// The provider kind of the row with that id; none when there is no row. The
// error is the database's own.
db::DbResult<std::optional<std::string>> account_provider_kind(db::Connection& conn, std::string_view account_id);

// The mailbox whose providerAccountId is exactly that text; none:
// "mail_scope_changed".
Result<ConnectedProviderAccountRecord> find_imap_account(db::Connection& conn, std::string_view provider_account_id);

// Sets the status and the last error (both none clears its time) of one
// account. No matching row is no error.
Status update_account_status(db::Connection& conn, std::string_view account_id, std::string_view status,
                             const std::optional<std::string>& error_code,
                             const std::optional<std::string>& error_message, const Clock& clock = {});

// Records a successful provider read: the given sync times (and the overall
// one when either is given), the last error cleared, the status kept.
Status record_account_sync_success(db::Connection& conn, std::string_view account_id,
                                   std::optional<std::int64_t> email_synced_at,
                                   std::optional<std::int64_t> calendar_synced_at, const Clock& clock = {});

// "communications.account.providerUnavailable:" and the error's message.
std::string provider_unavailable_detail(const db::DbError& error);
std::string provider_unavailable_detail(std::string_view message);

}  // namespace tovemar::communications
