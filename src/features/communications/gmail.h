// Reading a connected Google account's mail from the Gmail API into the
// e-mail item store: one folder page (the list, then every listed message in
// full) and the store of one message resource.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "features/communications/google_http.h"
#include "features/communications/provider_accounts.h"
#include "features/communications/token_lease.h"
#include "db/database_state.h"
#include "db/sqlite.h"
#include "json/traits.h"
#include "json/value.h"
#include "util/result.h"

namespace tovemar::communications {

struct GoogleGmailListItem {
  std::string id;
};
TOVEMAR_RECORD(GoogleGmailListItem, field("id", &GoogleGmailListItem::id))
TOVEMAR_RECORD_DECLARE(GoogleGmailListItem)

struct GoogleGmailListResponse {
  std::optional<std::vector<GoogleGmailListItem>> messages;
  std::optional<std::string> next_page_token;
};
TOVEMAR_RECORD(GoogleGmailListResponse, field("messages", &GoogleGmailListResponse::messages),
               field("nextPageToken", &GoogleGmailListResponse::next_page_token))
TOVEMAR_RECORD_DECLARE(GoogleGmailListResponse)

// The list answer's body; the reader's own message on failure.
Result<GoogleGmailListResponse> gmail_list_response_from_json_map(std::string_view text);

// How a Gmail caller reaches its database: every step runs through `run`,
// which may take locks and prove the file is still current first (an empty
// one runs on `conn` directly). The lease's row writes go the same way.
struct MailDatabase {
  db::DatabaseState& state;
  db::Connection& conn;
  AccountRowWrites run;

  Status with(const std::function<Status(db::Connection&)>& step) const {
    return run ? run(step) : step(conn);
  }
  LeaseOptions lease_options() const { return LeaseOptions{{}, run}; }
};

// "/gmail/v1/users/me/messages/" and the id as one percent-encoded path
// segment, so an id from an answer can never name another resource.
std::string gmail_message_url(std::string_view message_id);

struct GmailFolderPage {
  std::int64_t stored = 0;
  std::optional<std::string> next_page_token;
};

// One page of the folder: with `replace` the stored folder is replaced by
// it, without it the page is added.
Result<GmailFolderPage> sync_gmail_folder(const MailDatabase& db, const ConnectedProviderAccountRecord& account,
                                          std::string_view folder, const std::optional<std::string>& page_token,
                                          bool replace);

// One message resource in "full" format as a row of the folder.
Status store_gmail_message(db::Connection& conn, const ConnectedProviderAccountRecord& account,
                           std::string_view folder, const json::Value& message);

// Marks the account expired after a 401 of Gmail; the update's own error
// when it fails, else "communications.account.accountAccessExpired".
std::string gmail_access_expired(const MailDatabase& db, const ConnectedProviderAccountRecord& account);

inline constexpr std::string_view kAccountAccessExpired = "communications.account.accountAccessExpired";
inline constexpr std::string_view kEmailUnavailable = "communications.emailUnavailable";

}  // namespace tovemar::communications
