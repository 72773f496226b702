// The user's "refresh now" of the Google account: the first page of one mail
// folder and one calendar week, with the account marked "syncing" meanwhile
// and its final status and last error written at the end.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "features/communications/calendar_commands.h"
#include "features/communications/calendar_records.h"
#include "db/database_state.h"
#include "db/sqlite.h"
#include "util/result.h"

namespace tovemar::communications {

// The mail side's folder refresh: the first page of the folder ("inbox",
// "sent" or "draft"), replacing the folder's stored messages and recording
// its sync state; returns the number of messages stored. It is called with
// the lifecycle lock held and lets it go (`db.release()`) around its token
// lease and Gmail requests, taking it back (`db.relock()`) before it writes.
using MailFolderRefresh = std::function<Result<std::int64_t>(
    db::DatabaseState& state, CalendarDatabase& db, const ConnectedProviderAccountRecord& account,
    const std::string& folder)>;
// Installed once by the mail side at registration; until then the mail step
// fails with "communications.emailUnavailable".
void install_mail_folder_refresh(MailFolderRefresh refresh);

// The stable code of an interface message key, or none.
std::optional<std::string> sync_error_code_for_message(std::string_view message);

// Gives the account its final status and last error, but only while its own
// row still says "syncing" (another writer's verdict, such as
// "reauth_required" from a 401, stays).
Status finish_account_sync(db::Connection& conn, std::string_view account_id, std::string_view final_status,
                           const std::optional<std::string>& message, const Clock& clock = {});

Result<CommunicationsSyncRefreshResult> communications_sync_refresh(
    db::DatabaseState& state, const std::optional<CommunicationsSyncRefreshInput>& input,
    const CalendarOptions& options = {});

}  // namespace tovemar::communications
