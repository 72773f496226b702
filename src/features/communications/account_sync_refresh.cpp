/*
 * Runs one refresh of the Google account in a fixed order: mark its row "syncing", fetch mail,
 * fetch the calendar week, write the final status. The mail step is a function installed at run
 * time, while the calendar step is called directly. A mail failure does not stop the calendar
 * fetch. The fetches may let the lifecycle lock go, so it is taken back before the final status is
 * written.
 */
#include "features/communications/account_sync_refresh.h"

#include <algorithm>
#include <array>
#include <mutex>
#include <utility>

#include "features/communications/calendar_store.h"
#include "features/communications/email_items.h"
#include "features/communications/mail_commands.h"
#include "session/token_commands.h"
#include "util/text.h"
#include "util/time.h"

namespace tovemar::communications {

namespace {

constexpr std::string_view kEmailUnavailable = "communications.emailUnavailable";

// Written once at registration, before any command runs; the mutex only
// keeps a late install from racing a running refresh.
std::mutex g_mail_refresh_mutex;
MailFolderRefresh g_mail_refresh;

// Returns a copy, so the mutex is not held while the refresh makes its requests.
MailFolderRefresh installed_mail_refresh() {
  std::lock_guard lock(g_mail_refresh_mutex);
  return g_mail_refresh;
}

// Keys are matched whole, so a message with extra detail after the key gets no code.
constexpr std::array<std::pair<std::string_view, std::string_view>, 6> kErrorCodes = {{
    {"communications.notSignedIn", "not_signed_in"},
    {"communications.account.signInRequired", "not_signed_in"},
    {"communications.emailUnavailable", "email_unavailable"},
    {"communications.calendarUnavailable", "calendar_unavailable"},
    {"communications.account.providerUnavailable", "provider_unavailable"},
    {"communications.account.accountAccessExpired", "account_access_expired"},
}};

Result<std::optional<ConnectedProviderAccountRecord>> first_google_account(db::Connection& conn) {
  auto accounts = TRY(list_connected_provider_accounts(conn, kProviderGoogle));
  if (accounts.empty()) return std::optional<ConnectedProviderAccountRecord>();
  return std::optional<ConnectedProviderAccountRecord>(std::move(accounts.front()));
}

}  // namespace

void install_mail_folder_refresh(MailFolderRefresh refresh) {
  std::lock_guard lock(g_mail_refresh_mutex);
  g_mail_refresh = std::move(refresh);
}

std::optional<std::string> sync_error_code_for_message(std::string_view message) {
  for (const auto& [key, code] : kErrorCodes) {
    if (key == message) return std::string(code);
  }
  return std::nullopt;
}

Status finish_account_sync(db::Connection& conn, std::string_view account_id, std::string_view final_status,
                           const std::optional<std::string>& message, const Clock& clock) {
  const auto accounts = TRY(list_connected_provider_accounts(conn, kProviderGoogle));
  const auto own = std::find_if(accounts.begin(), accounts.end(),
                                [&](const ConnectedProviderAccountRecord& a) { return a.id == account_id; });
  // A missing row or another status counts as success with nothing written. The row is read again
  // here because the caller's copy predates the fetches.
  if (own == accounts.end() || own->status != kStatusSyncing) return {};
  // A message without a known code is still recorded, with a null code.
  const auto code = message ? sync_error_code_for_message(*message) : std::nullopt;
  return update_account_status(conn, account_id, final_status, code, message, clock);
}

Result<CommunicationsSyncRefreshResult> communications_sync_refresh(
    db::DatabaseState& state, const std::optional<CommunicationsSyncRefreshInput>& input,
    const CalendarOptions& options) {
  if (session::current_user_id(state) == "local") return fail(std::string(kSignInRequired));
  auto db = TRY(CalendarDatabase::open(state));
  const auto account = TRY(require_google_account(db.conn()));
  const CommunicationsSyncRefreshInput given = input.value_or(CommunicationsSyncRefreshInput{});

  CommunicationsSyncRefreshResult result;
  // This answer is a successful result carrying an error message, given before the row is marked
  // "syncing", so there is no status to put back.
  if (account.token_authority != kAuthorityBrokered) {
    result.account = account;
    result.error_message = std::string(kLegacyUnavailable);
    return result;
  }
  // Taken before "syncing" is written. If the account was "connected" and the mail fetch fails,
  // the row goes back to "connected" with the error beside it.
  const std::string remembered = account.status;
  TRY_VOID(update_account_status(db.conn(), account.id, kStatusSyncing, std::nullopt, std::nullopt, options.clock));

  // Ends a refresh that cannot report a result: the status is put back with
  // the message recorded, and the message is the command's error.
  const auto failure_path = [&](std::string message) -> Result<CommunicationsSyncRefreshResult> {
    // The mail step may have returned with the lock let go. If taking it back or writing the row
    // fails, that error is returned instead of the message.
    TRY_VOID(db.relock());
    TRY_VOID(finish_account_sync(db.conn(), account.id, remembered, message, options.clock));
    return fail(std::move(message));
  };

  std::optional<std::string> mail_error;
  if (const auto refresh = installed_mail_refresh()) {
    auto fetched = refresh(state, db, account, normalize_email_folder(given.email_folder));
    if (fetched) {
      result.refreshed_email_count = *fetched;
    } else {
      mail_error = std::move(fetched.error());
    }
  } else {
    mail_error = std::string(kEmailUnavailable);
  }

  // Without a given week, today's date is used: 172,800,000 milliseconds divided by 86,400,000 a
  // day gives day 2.
  const std::string week_text = given.week_start ? *given.week_start : time::format_date(time::civil_from_days(
                                                                           time::now_millis() / 86'400'000));
  auto monday = parse_week_start(week_text);
  // The row already says "syncing" by now, so a bad week must leave through failure_path.
  if (!monday) return failure_path(std::move(monday.error()));

  std::optional<std::string> calendar_error;
  if (auto fetched = fetch_google_calendar_week(state, db, account, *monday, options)) {
    result.refreshed_calendar_count = *fetched;
  } else {
    calendar_error = std::move(fetched.error());
  }
  // Without the lock no row may be written, so this returns directly and not through failure_path.
  if (auto held = db.relock(); !held) return fail(std::move(held.error()));

  // When both steps fail, the mail error is reported and the calendar error is dropped.
  const std::optional<std::string> refresh_error = mail_error ? mail_error : calendar_error;
  if (!refresh_error) {
    if (auto done = update_account_status(db.conn(), account.id, kStatusConnected, std::nullopt, std::nullopt,
                                          options.clock);
        !done) {
      return failure_path(std::move(done.error()));
    }
    auto listed = first_google_account(db.conn());
    if (!listed) return failure_path(std::move(listed.error()));
    result.account = std::move(*listed);
    return result;
  }
  // A failed read must leave through failure_path while the row still says "syncing", because
  // finish_account_sync ignores other statuses. The accounts are read again below to pick up the
  // status it writes.
  if (auto listed = first_google_account(db.conn()); !listed) return failure_path(std::move(listed.error()));
  result.error_code = sync_error_code_for_message(*refresh_error);
  TRY_VOID(finish_account_sync(db.conn(), account.id, remembered, refresh_error, options.clock));
  result.account = TRY(first_google_account(db.conn()));
  result.error_message = refresh_error;
  return result;
}

}  // namespace tovemar::communications
