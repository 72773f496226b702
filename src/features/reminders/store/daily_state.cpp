// The per-day review state.
#include "features/reminders/store/daily_state.h"

#include <string>

namespace tovemar::reminders {

namespace {

constexpr std::string_view kOwner = "local";

template <class... Params>
Status run(db::Connection& conn, std::string_view sql, std::string_view context, const Params&... params) {
  auto stmt = conn.prepare(sql);
  if (!stmt) return fail(std::string(context) + ": " + stmt.error().message);
  if (auto bound = stmt->bind_all(params...); !bound) return fail(std::string(context) + ": " + bound.error().message);
  if (auto ran = stmt->run(); !ran) return fail(std::string(context) + ": " + ran.error().message);
  return {};
}

Status create_day_row(db::Connection& conn, std::string_view day) {
  return run(conn, R"(
INSERT OR IGNORE INTO daily_state(user_id, day, due_nudge_sent, eod_nudge_sent, daily_start_shown, last_review_opened_at)
VALUES (?1, ?2, 0, 0, 0, NULL))",
             "DB daily state ensure failed", kOwner, day);
}

}  // namespace

Result<DailyStateRecord> ensure_daily_state(db::Connection& conn, std::string_view day) {
  TRY_VOID(create_day_row(conn, day));
  constexpr std::string_view kContext = "DB daily state read failed: ";
  auto stmt = conn.prepare(R"(
SELECT due_nudge_sent, eod_nudge_sent, daily_start_shown, last_review_opened_at
FROM daily_state WHERE user_id = ?1 AND day = ?2)");
  if (!stmt) return fail(std::string(kContext) + stmt.error().message);
  if (auto bound = stmt->bind_all(kOwner, day); !bound) return fail(std::string(kContext) + bound.error().message);
  const auto has_row = stmt->step();
  if (!has_row) return fail(std::string(kContext) + has_row.error().message);
  if (!*has_row) return fail(std::string(kContext) + "Query returned no rows");
  DailyStateRecord out;
  bool* const flags[] = {&out.due_nudge_sent, &out.eod_nudge_sent, &out.daily_start_shown};
  for (int i = 0; i < 3; ++i) {
    const auto v = stmt->get_i64(i);
    if (!v) return fail(std::string(kContext) + v.error().message);
    *flags[i] = *v == 1;
  }
  const auto opened = stmt->get_optional_i64(3);
  if (!opened) return fail(std::string(kContext) + opened.error().message);
  out.last_review_opened_at = *opened;
  return out;
}

Status mark_due_nudge_sent(db::Connection& conn, std::string_view day) {
  TRY_VOID(create_day_row(conn, day));
  return run(conn, "UPDATE daily_state SET due_nudge_sent = 1 WHERE user_id = ?1 AND day = ?2",
             "DB daily state due flag update failed", kOwner, day);
}

Status mark_eod_nudge_sent(db::Connection& conn, std::string_view day) {
  TRY_VOID(create_day_row(conn, day));
  return run(conn, "UPDATE daily_state SET eod_nudge_sent = 1 WHERE user_id = ?1 AND day = ?2",
             "DB daily state eod flag update failed", kOwner, day);
}

Status mark_daily_start_shown(db::Connection& conn, std::string_view day) {
  TRY_VOID(create_day_row(conn, day));
  return run(conn, "UPDATE daily_state SET daily_start_shown = 1 WHERE user_id = ?1 AND day = ?2",
             "DB daily start shown update failed", kOwner, day);
}

Status mark_review_opened(db::Connection& conn, std::string_view day, std::int64_t now_ms) {
  TRY_VOID(create_day_row(conn, day));
  return run(conn, "UPDATE daily_state SET last_review_opened_at = ?3 WHERE user_id = ?1 AND day = ?2",
             "DB daily review update failed", kOwner, day, now_ms);
}

}  // namespace tovemar::reminders
