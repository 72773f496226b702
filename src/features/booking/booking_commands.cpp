// The booking read commands: one guarded connection, one or two SELECTs.
#include "features/booking/booking_commands.h"

#include "db/connection.h"
#include "workspace_access/workspace_guard.h"

namespace tovemar::booking {

namespace {

// The three failure contexts of one list: preparing, binding, and stepping
// or reading a row.
struct ListTexts {
  std::string_view prepare;
  std::string_view query;
  // Shared by a failed step and by a row that steps well but cannot be turned into a record, so
  // this text alone does not tell the two apart.
  std::string_view parse;
};

// The views point at string literals, which live for the whole program, so the tables can be
// passed by reference freely.
constexpr ListTexts kQuestionTexts{"DB booking questions prepare failed", "DB booking questions query failed",
                                   "DB booking questions row parse failed"};
constexpr ListTexts kLinkTexts{"DB booking links prepare failed", "DB booking links query failed",
                               "DB booking links row parse failed"};
constexpr ListTexts kSlotTexts{"DB booking slots prepare failed", "DB booking slots query failed",
                               "DB booking slots row parse failed"};
constexpr ListTexts kBookingTexts{"DB confirmed bookings prepare failed", "DB confirmed bookings query failed",
                                  "DB confirmed bookings row parse failed"};
// Used by the booking detail, whose second query can therefore fail with an answers text instead
// of kDetailQueryFailed.
constexpr ListTexts kAnswerTexts{"DB booking answers prepare failed", "DB booking answers query failed",
                                 "DB booking answers row parse failed"};

// For row readers, whose errors are plain text; database errors go through db_error_with_context
// instead. The context "DB booking links row parse failed" and the message "x" give "DB booking
// links row parse failed: x".
std::string with_context(std::string_view context, std::string_view message) {
  return std::string(context) + ": " + std::string(message);
}

// Joins fixed pieces of SQL only. Ids must not be added here; they are bound as ?1 and ?2.
std::string select_sql(std::string_view columns, std::string_view rest) {
  return "SELECT " + std::string(columns) + " " + std::string(rest);
}

// Every row of the statement, read by `from_row`; the first failing row
// fails the whole list.
template <class Rec, class... Params>
Result<std::vector<Rec>> list_rows(db::Connection& conn, const std::string& sql, const ListTexts& texts,
                                   Result<Rec> (*from_row)(const db::Statement&), const Params&... params) {
  auto stmt = conn.prepare(sql);
  if (!stmt) return fail(db::db_error_with_context(stmt.error(), texts.prepare));
  // Values are bound by position, so the order of params must follow the numbering in the SQL: the
  // workspace is ?1, and the booking id, where used, is ?2.
  if (auto bound = stmt->bind_all(params...); !bound) {
    return fail(db::db_error_with_context(bound.error(), texts.query));
  }
  std::vector<Rec> out;
  while (true) {
    // Three outcomes: an error, true with a row ready to read, or false at the end. The error must
    // be tested before the flag is read.
    const auto has_row = stmt->step();
    if (!has_row) return fail(db::db_error_with_context(has_row.error(), texts.parse));
    if (!*has_row) break;
    // Reads the row the statement stands on, so it has to run before the next step moves on.
    auto rec = from_row(*stmt);
    if (!rec) return fail(with_context(texts.parse, rec.error()));
    out.push_back(std::move(*rec));
  }
  // No rows is a success with an empty list.
  return out;
}

// The first row of the statement, or none; every failure is `context`.
template <class Rec, class... Params>
Result<std::optional<Rec>> first_row(db::Connection& conn, const std::string& sql, std::string_view context,
                                     Result<Rec> (*from_row)(const db::Statement&), const Params&... params) {
  auto stmt = conn.prepare(sql);
  if (!stmt) return fail(db::db_error_with_context(stmt.error(), context));
  if (auto bound = stmt->bind_all(params...); !bound) return fail(db::db_error_with_context(bound.error(), context));
  // Stepped once only, so further rows would be ignored; the callers add LIMIT 1 to match.
  const auto has_row = stmt->step();
  if (!has_row) return fail(db::db_error_with_context(has_row.error(), context));
  // Finding nothing is not a failure here. The caller decides: settings pass the empty result on,
  // while the detail turns it into an error.
  if (!*has_row) return std::optional<Rec>();
  auto rec = from_row(*stmt);
  if (!rec) return fail(with_context(context, rec.error()));
  return std::optional<Rec>(std::move(*rec));
}

// The guard is a local that outlives the query, because list_rows works on its connection until
// the last row is read. The workspace bound as ?1 is the one the guard reports, not the argument
// itself. If opening fails, TRY returns that error and no SQL is run.
template <class Rec>
Result<std::vector<Rec>> guarded_list(db::DatabaseState& db_state, const std::string& workspace_id,
                                      std::string_view columns, std::string_view rest, const ListTexts& texts,
                                      Result<Rec> (*from_row)(const db::Statement&)) {
  auto guard = TRY(workspace_access::open_workspace_connection(db_state, workspace_id));
  return list_rows(guard.connection(), select_sql(columns, rest), texts, from_row, guard.workspace_id());
}

}  // namespace

// A workspace with no settings row gives an empty optional, which callers must tell apart from an
// error. The runtime state is unnamed because it is not used.
Result<std::optional<WorkspaceBookingSettingsRecord>> workspace_booking_settings_get(state::AppRuntimeState&,
                                                                                     db::DatabaseState& db_state,
                                                                                     const std::string& workspace_id) {
  auto guard = TRY(workspace_access::open_workspace_connection(db_state, workspace_id));
  return first_row(guard.connection(),
                   select_sql(kBookingSettingsColumns,
                              "FROM workspace_booking_settings WHERE workspace_id = ?1 LIMIT 1"),
                   kSettingsQueryFailed, booking_settings_record_from_row, guard.workspace_id());
}

// Questions sharing an order_index fall back to id, so the order stays the same from call to call.
Result<std::vector<WorkspaceBookingQuestionRecord>> workspace_booking_questions_list(state::AppRuntimeState&,
                                                                                     db::DatabaseState& db_state,
                                                                                     const std::string& workspace_id) {
  return guarded_list(db_state, workspace_id, kBookingQuestionColumns,
                      "FROM workspace_booking_questions WHERE workspace_id = ?1 AND deleted_at IS NULL "
                      "ORDER BY order_index ASC, id ASC",
                      kQuestionTexts, booking_question_record_from_row);
}

// The most recently updated link comes first, and links updated at the same instant are ordered by
// id.
Result<std::vector<WorkspaceBookingLinkRecord>> workspace_booking_links_list(state::AppRuntimeState&,
                                                                             db::DatabaseState& db_state,
                                                                             const std::string& workspace_id) {
  return guarded_list(db_state, workspace_id, kBookingLinkColumns,
                      "FROM workspace_booking_links WHERE workspace_id = ?1 AND deleted_at IS NULL "
                      "ORDER BY updated_at DESC, id ASC",
                      kLinkTexts, booking_link_record_from_row);
}

// With a slot starting at 500 and another that has no start but was created at 300, the second is
// listed first.
Result<std::vector<WorkspaceBookingAvailabilitySlotRecord>> workspace_booking_availability_slots_list(
    state::AppRuntimeState&, db::DatabaseState& db_state, const std::string& workspace_id) {
  // A slot without a start (a recurring window) is placed by its creation.
  return guarded_list(db_state, workspace_id, kBookingSlotColumns,
                      "FROM workspace_booking_availability_slots WHERE workspace_id = ?1 AND deleted_at IS NULL "
                      "ORDER BY COALESCE(starts_at, created_at) ASC, id ASC",
                      kSlotTexts, booking_slot_record_from_row);
}

// Only the deletion time filters rows, so the list is not narrowed by status and callers must look
// at it themselves. Earliest start comes first.
Result<std::vector<WorkspaceConfirmedBookingRecord>> workspace_confirmed_bookings_list(
    state::AppRuntimeState&, db::DatabaseState& db_state, const std::string& workspace_id) {
  return guarded_list(db_state, workspace_id, kConfirmedBookingColumns,
                      "FROM workspace_confirmed_bookings WHERE workspace_id = ?1 AND deleted_at IS NULL "
                      "ORDER BY starts_at ASC, id ASC",
                      kBookingTexts, confirmed_booking_record_from_row);
}

// Runs two queries through one guard: the booking first, then its answers, which are not read if
// the booking is not found.
Result<WorkspaceConfirmedBookingDetail> workspace_confirmed_booking_detail(state::AppRuntimeState&,
                                                                           db::DatabaseState& db_state,
                                                                           const std::string& workspace_id,
                                                                           const std::string& booking_id) {
  auto guard = TRY(workspace_access::open_workspace_connection(db_state, workspace_id));
  // Matching on workspace as well as id means that a booking id belonging to another workspace
  // finds no row.
  auto booking = TRY(first_row(guard.connection(),
                               select_sql(kConfirmedBookingColumns,
                                          "FROM workspace_confirmed_bookings WHERE workspace_id = ?1 AND id = ?2 "
                                          "AND deleted_at IS NULL LIMIT 1"),
                               kDetailQueryFailed, confirmed_booking_record_from_row, guard.workspace_id(),
                               booking_id));
  // An unknown id, a deleted booking and one from another workspace all give this same error. The
  // test must come before the optional is dereferenced below.
  if (!booking) return fail(std::string(kBookingNotFound));
  WorkspaceConfirmedBookingDetail detail;
  detail.booking = std::move(*booking);
  // The answers have no deletion filter of their own; the check on the booking above decides
  // whether they are shown. A booking without answers gives an empty list, while one unreadable
  // answer fails the whole detail.
  detail.answers = TRY(list_rows(guard.connection(),
                                 select_sql(kBookingAnswerColumns,
                                            "FROM workspace_booking_answers WHERE workspace_id = ?1 AND "
                                            "booking_id = ?2 ORDER BY order_index_snapshot ASC, id ASC"),
                                 kAnswerTexts, booking_answer_record_from_row, guard.workspace_id(), booking_id));
  return detail;
}

}  // namespace tovemar::booking
