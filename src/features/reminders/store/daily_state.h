// The per-day review state (`daily_state`, one row per local day of the
// owner "local"): creating and reading today's row, and the writers of its
// single columns. Every writer first creates the row, so whichever feature
// comes first on a new day starts it with every flag at 0.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "db/sqlite.h"
#include "util/result.h"

namespace tovemar::reminders {

struct DailyStateRecord {
  bool due_nudge_sent = false;
  bool eod_nudge_sent = false;
  bool daily_start_shown = false;
  std::optional<std::int64_t> last_review_opened_at;
  friend bool operator==(const DailyStateRecord&, const DailyStateRecord&) = default;
};

// Creates the day's row when missing (an existing row stays as it is), then
// reads it; a flag is true only when its column holds exactly 1.
// "DB daily state ensure failed: ..." / "DB daily state read failed: ...".
Result<DailyStateRecord> ensure_daily_state(db::Connection& conn, std::string_view day);

// The column writers, each after creating the row ("DB daily state ensure
// failed: ..."); each statement commits on its own.
// "DB daily state due flag update failed: ..."
Status mark_due_nudge_sent(db::Connection& conn, std::string_view day);
// "DB daily state eod flag update failed: ..."
Status mark_eod_nudge_sent(db::Connection& conn, std::string_view day);
// "DB daily start shown update failed: ..."
Status mark_daily_start_shown(db::Connection& conn, std::string_view day);
// A later opening overwrites the time. "DB daily review update failed: ..."
Status mark_review_opened(db::Connection& conn, std::string_view day, std::int64_t now_ms);

}  // namespace tovemar::reminders
