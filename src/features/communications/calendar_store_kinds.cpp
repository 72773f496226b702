/*
 * Runs one calendar command, chosen by its kind text, on the caller's database connection and
 * answers JSON or an error code. An unknown kind is turned away first; a known one has its account
 * checked against the stored Google accounts before its own fields are looked at. Weeks and events
 * handed in go through the calendar store and are then read back, so the answer shows what the
 * database holds and does not echo the input. Week answers from both the reading and the storing
 * kind are built by the same code and share one shape.
 */
#include "features/communications/calendar_store_kinds.h"

#include <algorithm>
#include <iterator>

#include <nlohmann/json.hpp>

#include "features/communications/calendar_store.h"
#include "features/communications/sync_state.h"
#include "json/json.h"

namespace tovemar::communications {

namespace {

using Json = nlohmann::json;

std::string scope_changed() { return std::string(kMailScopeChanged); }
std::string failed() { return std::string(kFailedLoadCalendar); }

// The pointer refers into the operation and lives no longer than it does. A key that is present
// with a JSON null still gives a non-null pointer.
const Json* member(const Json& operation, const char* key) {
  if (!operation.is_object()) return nullptr;
  const auto it = operation.find(key);
  return it == operation.end() ? nullptr : &*it;
}

// A value of another type counts as absent, so a null backendAccountId means the same as leaving
// it out.
std::optional<std::string> string_member(const Json& operation, const char* key) {
  const Json* v = member(operation, key);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

// The brokered Google account the operation names, exactly as the interface
// knows it; anything else means the interface's view is out of date.
Result<ConnectedProviderAccountRecord> calendar_account(db::Connection& conn, const Json& operation) {
  const auto local_id = string_member(operation, "localAccountId");
  if (!local_id) return fail(scope_changed());
  auto accounts = TRY(list_connected_provider_accounts(conn, kProviderGoogle));
  const auto it = std::find_if(accounts.begin(), accounts.end(),
                               [&](const ConnectedProviderAccountRecord& a) { return a.id == *local_id; });
  if (it == accounts.end()) return fail(scope_changed());
  const auto backend_id = string_member(operation, "backendAccountId");
  // The backend id must agree in both directions. If the operation gives "b1", the stored id must
  // be "b1"; if it gives none, the stored account must have none either.
  if (backend_id ? it->backend_provider_account_id != *backend_id : it->backend_provider_account_id.has_value()) {
    return fail(scope_changed());
  }
  if (it->token_authority != kAuthorityBrokered) return fail(scope_changed());
  return std::move(*it);
}

// The record is written to JSON text and parsed again, which gives a tree that can be placed
// inside a larger answer. A failure on either leg becomes the same load error.
template <class T>
Result<Json> as_value(const T& record) {
  auto text = json::to_text(record);
  if (!text) return fail(failed());
  auto parsed = json::parse(*text);
  if (!parsed) return fail(failed());
  return std::move(parsed->get());
}

// A missing or non-string weekStart is a load error, while a text that does not parse keeps the
// parser's own error.
Result<std::string> monday_of(const Json& operation) {
  const auto week = string_member(operation, "weekStart");
  if (!week) return fail(failed());
  return parse_week_start(*week);
}

Result<Json> read_week(db::Connection& conn, const ConnectedProviderAccountRecord& account,
                       const std::string& monday, const Clock& clock) {
  const auto [week_start, week_end] = TRY(week_end_from_start(monday));
  const auto items = TRY(query_calendar_week(conn, account, monday));
  const auto state = TRY(read_provider_sync_state(conn, account.id, kScopeCalendarWeek, monday));
  bool fresh = false;
  // Without a sync record, or with one that has no synced_at, the week is not fresh. A synced week
  // without stale_after counts as fresh; with one, it must lie strictly after the present, so a
  // stale_after equal to now is already stale.
  if (state && state->synced_at) fresh = !state->stale_after || *state->stale_after > clock_now(clock);
  Json value = Json::object();
  value["weekStart"] = week_start;
  value["weekEnd"] = week_end;
  value["items"] = TRY(as_value(items));
  value["fresh"] = fresh;
  return value;
}

Result<Json> detail_value(db::Connection& conn, const std::string& event_id) {
  auto detail = TRY(read_calendar_event_detail(conn, event_id));
  if (!detail) return fail(failed());
  return as_value(*detail);
}

// The last kind has no test of its own: whatever matches no branch runs the removal at the end. A
// kind added to kKinds therefore needs its own branch here, or it would delete rows.
Result<Json> run_kind(db::Connection& conn, std::string_view kind, const Json& operation, const Clock& clock) {
  // This runs for calendarInput too, which uses nothing from the account but still fails when the
  // interface's view of it is out of date.
  const auto account = TRY(calendar_account(conn, operation));
  if (kind == "calendarRead") return read_week(conn, account, TRY(monday_of(operation)), clock);
  if (kind == "calendarWeek") {
    const std::string monday = TRY(monday_of(operation));
    const Json* events = member(operation, "events");
    if (!events || !events->is_array()) return fail(failed());
    [[maybe_unused]] const auto stored = TRY(store_calendar_week_events(conn, account, monday, *events, clock));
    return read_week(conn, account, monday, clock);
  }
  if (kind == "calendarDetail") {
    const std::string monday = TRY(monday_of(operation));
    const Json* event = member(operation, "event");
    // A missing event is passed on as JSON null, so the parser decides how to refuse it. The
    // answer is then looked up by the id the parser returns.
    const auto stored = TRY(parse_google_calendar_event(conn, account, monday, event ? *event : Json(), clock));
    return detail_value(conn, stored.id);
  }
  if (kind == "calendarOwned") {
    const auto event_id = string_member(operation, "eventId");
    if (!event_id) return fail(failed());
    // There are three outcomes: the lookup failed, the event is not under this account, or it is.
    // The detail is read by event id alone, so this check is what ties the answer to the account.
    const auto owned = calendar_event_exists(conn, *event_id, account.id);
    if (!owned) return fail(failed());
    if (!*owned) return fail(scope_changed());
    return detail_value(conn, *event_id);
  }
  if (kind == "calendarInput") {
    const Json* input = member(operation, "input");
    auto editor = json::from_value<CommunicationsCalendarEventUpsertInput>(input ? *input : Json());
    // Input that cannot be converted gets this one code, whichever field was at fault.
    if (!editor) return fail(std::string(kEditorInvalidDateTime));
    auto built = TRY(build_google_event_body(*editor));
    Json value = Json::object();
    value["weekStart"] = built.week_start;
    value["body"] = std::move(built.body.get());
    return value;
  }
  // calendarRemove: the event's rows, then every week's freshness, so the
  // next read of any week goes back to the backend.
  const auto provider_event_id = string_member(operation, "providerEventId");
  if (!provider_event_id) return fail(failed());
  TRY_VOID(delete_calendar_event_row(conn, account.id, *provider_event_id));
  auto stmt = conn.prepare(
      "DELETE FROM provider_sync_state WHERE provider_account_id=?1 AND scope_kind='calendar_week'");
  if (!stmt || !stmt->bind(1, account.id) || !stmt->run()) return fail(failed());
  return Json();
}

}  // namespace

std::optional<Result<json::Value>> run_calendar_store_kind(db::Connection& conn, std::string_view kind,
                                                           const Json& operation, const Clock& clock) {
  static constexpr std::string_view kKinds[] = {"calendarRead",  "calendarWeek",  "calendarDetail",
                                                "calendarOwned", "calendarInput", "calendarRemove"};
  if (std::find(std::begin(kKinds), std::end(kKinds), kind) == std::end(kKinds)) return std::nullopt;
  auto value = run_kind(conn, kind, operation, clock);
  if (!value) return Result<json::Value>(fail(std::move(value.error())));
  return Result<json::Value>(json::Value(std::move(*value)));
}

}  // namespace tovemar::communications
