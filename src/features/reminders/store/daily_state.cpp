// The per-day review state.
#include "features/reminders/store/daily_state.h"

#include <string>

#include "db/statements.h"

namespace tovemar::reminders {

namespace {

// Keeps one row per day for a fixed owner and changes its columns one at a time. Each public
// function first runs the same insert, which leaves an existing row alone, so the read or update
// after it has a row to work on. The two are separate statements: if the second fails, a newly
// made row stays, with its flags at 0.
constexpr std::string_view kOwner = "local";

// OR IGNORE skips a row only where the table's uniqueness rule refuses it, so repeat calls rely on
// user and day being unique together.
Status create_day_row(db::Connection& conn, std::string_view day) {
  return db::execute(conn, R"(
INSERT OR IGNORE INTO daily_state(user_id, day, due_nudge_sent, eod_nudge_sent, daily_start_shown, last_review_opened_at)
VALUES (?1, ?2, 0, 0, 0, NULL))",
                     "DB daily state ensure failed", kOwner, day);
}

}  // namespace

Result<DailyStateRecord> ensure_daily_state(db::Connection& conn, std::string_view day) {
  TRY_VOID(create_day_row(conn, day));
  return db::query_one(
      conn, R"(
SELECT due_nudge_sent, eod_nudge_sent, daily_start_shown, last_review_opened_at
FROM daily_state WHERE user_id = ?1 AND day = ?2)",
      db::prefixed{"DB daily state read failed: "}, db::no_rows_error{},
      [](const db::Statement& row) -> db::DbResult<DailyStateRecord> {
        DailyStateRecord out;
        // The pointers follow the order of the SELECT list; a column added or moved there must be
        // moved here too, along with the index 3 below.
        bool* const flags[] = {&out.due_nudge_sent, &out.eod_nudge_sent, &out.daily_start_shown};
        for (int i = 0; i < 3; ++i) *flags[i] = TRY(row.get_i64(i)) == 1;
        // NULL until mark_review_opened has run for the day, hence the optional read.
        out.last_review_opened_at = TRY(row.get_optional_i64(3));
        return out;
      },
      kOwner, day);
}

Status mark_due_nudge_sent(db::Connection& conn, std::string_view day) {
  TRY_VOID(create_day_row(conn, day));
  // Only this column is touched, so flags set by other features on the same day survive, and a
  // repeat call changes nothing.
  return db::execute(conn, "UPDATE daily_state SET due_nudge_sent = 1 WHERE user_id = ?1 AND day = ?2",
                     "DB daily state due flag update failed", kOwner, day);
}

Status mark_eod_nudge_sent(db::Connection& conn, std::string_view day) {
  TRY_VOID(create_day_row(conn, day));
  return db::execute(conn, "UPDATE daily_state SET eod_nudge_sent = 1 WHERE user_id = ?1 AND day = ?2",
                     "DB daily state eod flag update failed", kOwner, day);
}

Status mark_daily_start_shown(db::Connection& conn, std::string_view day) {
  TRY_VOID(create_day_row(conn, day));
  return db::execute(conn, "UPDATE daily_state SET daily_start_shown = 1 WHERE user_id = ?1 AND day = ?2",
                     "DB daily start shown update failed", kOwner, day);
}

Status mark_review_opened(db::Connection& conn, std::string_view day, std::int64_t now_ms) {
  TRY_VOID(create_day_row(conn, day));
  // The time is bound last, as ?3, although it comes first in the SQL text.
  return db::execute(conn, "UPDATE daily_state SET last_review_opened_at = ?3 WHERE user_id = ?1 AND day = ?2",
                     "DB daily review update failed", kOwner, day, now_ms);
}

}  // namespace tovemar::reminders
