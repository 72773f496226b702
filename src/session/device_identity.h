// The device id of a database file: made the first time it is asked for and
// never changed in that file afterwards.
#pragma once

#include <string>
#include <string_view>

#include "db/sqlite.h"
#include "util/result.h"

namespace tovemar::session {

inline constexpr std::string_view kDeviceName = "Tovemar Desktop";

// The id of the oldest row of `device`; a new random UUID v4 row named
// "Tovemar Desktop" when there is none (or the oldest id is NULL). Busy is
// not special here: "DB device read failed: " or "DB device insert failed: "
// and the database's text.
Result<std::string> sync_get_or_create_device_id(db::Connection& conn);

}  // namespace tovemar::session
