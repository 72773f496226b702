// The calendar kinds of the mail-store command: the interface hands in
// calendar weeks and events it fetched through the backend, reads stored
// weeks and details back, and has editor input turned into Google event
// bodies. They run on the mail store's connection, under the locks and fence
// check the mail store holds.
#pragma once

#include <optional>
#include <string_view>

#include "features/communications/provider_accounts.h"
#include "db/sqlite.h"
#include "json/value.h"
#include "util/result.h"

namespace tovemar::communications {

// "calendarRead", "calendarWeek", "calendarDetail", "calendarOwned",
// "calendarInput", "calendarRemove": the kind's value or error text. Any
// other kind: none, for the mail store to handle.
std::optional<Result<json::Value>> run_calendar_store_kind(db::Connection& conn, std::string_view kind,
                                                           const nlohmann::json& operation,
                                                           const Clock& clock = {});

}  // namespace tovemar::communications
