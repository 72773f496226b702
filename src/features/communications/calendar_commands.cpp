/*
 * Shows, edits and checks availability in the Google account's calendar, with the local database
 * holding the stored weeks. The commands that contact Google check the sign-in, open a
 * CalendarDatabase under the lifecycle lock and read what they need from it. Leasing a token then
 * lets the lock go, so that requests to Google do not block other users of the database. Writes
 * after a request first call relock(), which fails if the workspace changed in the meantime. Event
 * changes go to Google first and reach the local rows only once Google has accepted them.
 */
#include "features/communications/calendar_commands.h"

#include <set>

#include <nlohmann/json.hpp>

#include "features/communications/calendar_store.h"
#include "features/communications/google_http.h"
#include "features/communications/mail_commands.h"
#include "features/communications/sync_state.h"
#include "db/active_database.h"
#include "json/json.h"
#include "session/token_commands.h"
#include "util/text.h"
#include "workspace_access/operation_token.h"

namespace tovemar::communications {

namespace {

using Json = nlohmann::json;

constexpr std::string_view kAccountAccessExpired = "communications.account.accountAccessExpired";
constexpr std::string_view kCalendarUnavailable = "communications.calendarUnavailable";

// With 250 events asked for per page, a week can hold at most 4 x 250 = 1000.
constexpr int kMaxWeekPages = 4;
constexpr std::string_view kAccessExpiredCode = "account_access_expired";
constexpr std::string_view kAccessExpiredMessage = "Calendar access expired.";
constexpr std::string_view kUnavailableCode = "calendar_unavailable";
constexpr std::string_view kUnavailableMessage = "Calendar provider unavailable.";

std::string text_of(std::string_view key) { return std::string(key); }

// The user id "local" stands for being signed out.
Status require_signed_in(db::DatabaseState& state) {
  if (session::current_user_id(state) == "local") return fail(text_of(kSignInRequired));
  return {};
}

net::HttpRequest google_request(std::string method, std::string url, const std::string& token) {
  net::HttpRequest request;
  request.method = std::move(method);
  request.url = std::move(url);
  request.headers = {{"Authorization", "Bearer " + token}};
  return request;
}

void with_json_body(net::HttpRequest& request, const Json& body) {
  request.headers.push_back({"Content-Type", "application/json"});
  request.body = body.dump();
}

// A 401 marks the account for a new sign-in with Google.
std::string access_expired(CalendarDatabase& db, const ConnectedProviderAccountRecord& account,
                           const CalendarOptions& options) {
  // The request ran with the lock let go, so it is taken back before the row is marked. If that or
  // the write fails, its text is returned in place of the key; callers wrap whichever they get in
  // fail().
  if (auto held = db.relock(); !held) return held.error();
  if (auto marked = update_account_status(db.conn(), account.id, kStatusReauthRequired,
                                          text_of(kAccessExpiredCode), text_of(kAccessExpiredMessage),
                                          options.clock);
      !marked) {
    return marked.error();
  }
  return text_of(kAccountAccessExpired);
}

// The token for a calendar request, leased with the lock let go.
Result<std::string> lease_calendar_token(db::DatabaseState& state, CalendarDatabase& db,
                                         const ConnectedProviderAccountRecord& account,
                                         const CalendarOptions& options) {
  // The lease gets its own way to write rows, which does not take this object's lock back. The
  // lock is therefore still free on return, and callers must call relock() before they write.
  db.release();
  return lease_broker_token(state, db.conn(), account, BrokerLeasePurpose::CalendarEventsReadwrite,
                            {.clock = options.clock, .row_writes = db.row_writes()});
}

// What an event write shares before its request: signed in, the database,
// the Google account, its write capability.
struct EditSession {
  // The lock is held inside this member, so moving the session moves the lock with it.
  CalendarDatabase db;
  ConnectedProviderAccountRecord account;
};

Result<EditSession> open_edit_session(db::DatabaseState& state) {
  TRY_VOID(require_signed_in(state));
  auto db = TRY(CalendarDatabase::open(state));
  auto account = TRY(require_google_account(db.conn()));
  // Checked before a token is leased, so an account that may only read fails without any request.
  if (!account.capabilities.calendar_write) return fail(text_of(kReconnectForWrites));
  return EditSession{std::move(db), std::move(account)};
}

// The outcome of one event write request: the answer of a 2xx, or the key.
Result<net::HttpResponse> send_event_write(const GoogleHttpClient& client, net::HttpRequest request,
                                           CalendarDatabase& db, const ConnectedProviderAccountRecord& account,
                                           std::string_view offline_key, std::string_view failed_key,
                                           const CalendarOptions& options) {
  auto answer = client.send(std::move(request));
  // No answer at all gives either the offline key or the general failure key, depending on the
  // transport error.
  if (!answer) return fail(offline_aware_error_key(answer.error(), offline_key, failed_key));
  // Tested before the range check below, which would otherwise turn a 401 into the general failure
  // and leave the account unmarked.
  if (answer->status == 401) return fail(access_expired(db, account, options));
  if (answer->status < 200 || answer->status > 299) return fail(text_of(failed_key));
  return std::move(*answer);
}

// The stored row the update or delete acts on; recurring series and their
// instances are left to Google's own editor.
Result<StoredEditContext> editable_event(CalendarDatabase& db, const std::string& event_id) {
  auto stored = TRY(read_event_edit_context(db.conn(), event_id));
  if (!stored) return fail(text_of(kFailedLoadCalendar));
  // A row stored without an edit context passes as not recurring, and so does one with an empty
  // recurrence list.
  if (const auto& context = stored->edit_context) {
    if (context->recurring_event_id || (context->recurrence && !context->recurrence->empty())) {
      return fail(text_of(kEditorRecurringReadonly));
    }
  }
  return std::move(*stored);
}

// The id is percent-encoded so that it stays one path segment. sendUpdates=all has Google notify
// the guests of the change.
std::string event_url(std::string_view provider_event_id) {
  return google_calendar_api_base_url() + std::string(kCalendarEventsPath) + "/" +
         net::percent_encode(provider_event_id) + "?sendUpdates=all";
}

// Stores Google's answer to a create or update under the week of its date.
Result<StoredCalendarEvent> store_answer(CalendarDatabase& db, const ConnectedProviderAccountRecord& account,
                                         const std::string& week_start, const net::HttpResponse& answer,
                                         const CalendarOptions& options) {
  // Google has already accepted the change by now, so an error from here on means only that the
  // local copy was not written.
  const auto parsed = json::parse(answer.body);
  if (!parsed) return fail(text_of(kEditorFailedSave));
  TRY_VOID(db.relock());
  return parse_google_calendar_event(db.conn(), account, week_start, parsed->get(), options.clock);
}

}  // namespace

// Keeps a pointer to the state, which must therefore outlive this object.
CalendarDatabase::CalendarDatabase(db::DatabaseState& state, PoisonGuard<db::DatabaseFileLifecycle> guard,
                                   db::Connection conn, state::NativeWorkspaceOperationToken token)
    : state_(&state), lifecycle_(std::move(guard)), conn_(std::move(conn)), token_(std::move(token)) {}

Result<CalendarDatabase> CalendarDatabase::open(db::DatabaseState& state) {
  auto guard = state.lifecycle->lock();
  if (!guard) return fail(text_of(kMailScopeChanged));
  auto conn = TRY(db::open_active_database(state));
  // Captured while the lock is held and on the same connection, so it describes the workspace that
  // was just opened. relock() later compares against it.
  auto token = TRY(workspace_access::capture_bound_operation_token(state, conn, **guard, "default"));
  return CalendarDatabase(state, std::move(*guard), std::move(conn), std::move(token));
}

// Only the lock goes; the connection and the token stay for a later relock(). Calling it twice
// does no harm.
void CalendarDatabase::release() { lifecycle_.reset(); }

Status CalendarDatabase::relock() {
  // With the lock already held this succeeds without checking the token again, so callers may call
  // it before each write without tracking whether the lock was let go.
  if (lifecycle_) return {};
  auto guard = state_->lifecycle->lock();
  if (!guard) return fail(text_of(kMailScopeChanged));
  // Checked under the new lock but before it is kept. On a mismatch the guard is dropped on return
  // and the object stays released, so its connection is not used to write into a changed
  // workspace.
  if (!workspace_access::operation_token_is_current(*state_, conn_, **guard, token_)) {
    return fail(text_of(kMailScopeChanged));
  }
  lifecycle_.emplace(std::move(*guard));
  return {};
}

AccountRowWrites CalendarDatabase::row_writes() { return relocking_row_writes(*state_, conn_, token_); }

Result<std::int64_t> fetch_google_calendar_week(db::DatabaseState& state, CalendarDatabase& db,
                                                const ConnectedProviderAccountRecord& account,
                                                std::string_view week_start, const CalendarOptions& options) {
  // From here the lock stays free through the whole page loop.
  const std::string token = TRY(lease_calendar_token(state, db, account, options));
  const auto client = TRY(build_google_http_client());
  const auto [time_min, time_max] = TRY(calendar_week_bounds(week_start));

  // Pages are gathered here and stored together after the last one, so a failure on any page
  // leaves the stored week as it was.
  Json events = Json::array();
  std::optional<std::string> page_token;
  std::set<std::string> used_tokens;
  int pages = 0;
  for (;;) {
    // singleEvents=true makes Google expand a recurring series into its instances, which
    // orderBy=startTime requires.
    std::string url = google_calendar_api_base_url() + std::string(kCalendarEventsPath) +
                      "?singleEvents=true&orderBy=startTime&maxResults=250&timeMin=" + net::percent_encode(time_min) +
                      "&timeMax=" + net::percent_encode(time_max);
    if (page_token) url += "&pageToken=" + net::percent_encode(*page_token);
    const auto answer = client.send(google_request("GET", std::move(url), token));
    // A request that gets no answer leaves the account's status alone, unlike the error answers
    // below.
    if (!answer) return fail(text_of(kFailedLoadCalendar));
    if (answer->status == 401) return fail(access_expired(db, account, options));
    if (answer->status < 200 || answer->status > 299) {
      // Other error answers are recorded on the account as an error status, which needs the lock
      // back first.
      TRY_VOID(db.relock());
      TRY_VOID(update_account_status(db.conn(), account.id, kStatusError, text_of(kUnavailableCode),
                                     text_of(kUnavailableMessage), options.clock));
      return fail(text_of(kCalendarUnavailable));
    }
    const auto parsed = json::parse(answer->body);
    if (!parsed) return fail(text_of(kFailedLoadCalendar));
    const Json& page = parsed->get();
    if (page.is_object()) {
      // A page without "items" counts as empty, but one whose "items" is not an array fails the
      // whole fetch.
      if (const auto items = page.find("items"); items != page.end()) {
        if (!items->is_array()) return fail(text_of(kFailedLoadCalendar));
        for (const auto& item : *items) events.push_back(item);
      }
    }
    // A missing, empty or non-string token marks the last page.
    std::optional<std::string> next;
    if (page.is_object()) {
      if (const auto it = page.find("nextPageToken"); it != page.end() && it->is_string()) {
        if (!it->get_ref<const std::string&>().empty()) next = it->get<std::string>();
      }
    }
    if (!next) break;
    // A token seen before would loop forever; a fifth page is more than a
    // week is allowed to hold.
    if (!used_tokens.insert(*next).second) return fail(text_of(kFailedLoadCalendar));
    // Counts only pages that name a next one. Four pages pass, because the first three bring the
    // count to 3 and the fourth ends the loop; a token on the fourth makes it 4 and fails.
    ++pages;
    if (pages >= kMaxWeekPages) return fail(text_of(kFailedLoadCalendar));
    page_token = std::move(next);
  }
  TRY_VOID(db.relock());
  return store_calendar_week_events(db.conn(), account, week_start, events, options.clock);
}

Result<CommunicationsCalendarWeekRecord> communications_calendar_week_get(db::DatabaseState& state,
                                                                          CommunicationsCalendarWeekInput input,
                                                                          const CalendarOptions& options) {
  TRY_VOID(require_signed_in(state));
  auto db = TRY(CalendarDatabase::open(state));
  const auto account = TRY(require_google_account(db.conn()));
  const std::string monday = TRY(parse_week_start(input.week_start));
  auto items = TRY(query_calendar_week(db.conn(), account, monday));

  // The stored week is enough unless a refresh is forced, nothing is stored, or the sync state
  // below says it is due. An unset force_refresh counts as false.
  bool refresh = input.force_refresh == true || items.empty();
  if (!refresh) {
    refresh = TRY(sync_state_needs_refresh(db.conn(), account.id, kScopeCalendarWeek, monday, options.clock));
  }
  std::optional<std::string> refresh_error;
  if (refresh) {
    auto fetched = fetch_google_calendar_week(state, db, account, monday, options);
    if (fetched) {
      // A successful fetch returns with the lock held again, so the new rows can be read directly.
      items = TRY(query_calendar_week(db.conn(), account, monday));
    } else if (!items.empty()) {
      // Stored events are still shown when the refresh fails, with the error beside them. Only a
      // week with nothing stored turns that error into the command's own.
      refresh_error = std::move(fetched.error());
    } else {
      return fail(std::move(fetched.error()));
    }
  }
  const auto [week_start, week_end] = TRY(week_end_from_start(monday));
  return CommunicationsCalendarWeekRecord{week_start, week_end, std::move(items), std::move(refresh_error)};
}

Result<CommunicationsCalendarEventDetailRecord> communications_calendar_detail_get(db::DatabaseState& state,
                                                                                  const std::string& event_id) {
  TRY_VOID(require_signed_in(state));
  auto db = TRY(CalendarDatabase::open(state));
  // Answers from the stored row alone, without a token or a request to Google.
  auto detail = TRY(read_calendar_event_detail(db.conn(), event_id));
  if (!detail) return fail(text_of(kFailedLoadCalendar));
  return std::move(*detail);
}

Result<CommunicationsCalendarEventWriteResult> communications_calendar_event_create(
    db::DatabaseState& state, const CommunicationsCalendarEventUpsertInput& input, const CalendarOptions& options) {
  auto session = TRY(open_edit_session(state));
  auto& db = session.db;
  const std::string token = TRY(lease_calendar_token(state, db, session.account, options));
  const auto client = TRY(build_google_http_client());
  // Input that cannot be turned into an event fails here, before anything is sent.
  const auto built = TRY(build_google_event_body(input));
  auto request = google_request(
      "POST", google_calendar_api_base_url() + std::string(kCalendarEventsPath) + "?sendUpdates=all", token);
  with_json_body(request, built.body.get());
  const auto answer = TRY(send_event_write(client, std::move(request), db, session.account, kEditorCannotSaveOffline,
                                           kEditorFailedSave, options));
  // The week comes from the input's date, not from Google's answer.
  auto stored = TRY(store_answer(db, session.account, built.week_start, answer, options));
  return CommunicationsCalendarEventWriteResult{std::move(stored.id), std::move(stored.provider_event_id)};
}

Status communications_calendar_event_update(db::DatabaseState& state,
                                            const CommunicationsCalendarEventUpdateInput& input,
                                            const CalendarOptions& options) {
  auto session = TRY(open_edit_session(state));
  auto& db = session.db;
  // Read while the lock is still held from opening; a recurring event is refused before a token is
  // leased.
  const auto stored = TRY(editable_event(db, input.event_id));
  const std::string token = TRY(lease_calendar_token(state, db, session.account, options));
  const auto client = TRY(build_google_http_client());
  const auto built = TRY(build_google_event_body(input.input));
  // PUT replaces the whole event, so the body has to carry all that should remain.
  auto request = google_request("PUT", event_url(stored.provider_event_id), token);
  // The version the user edited: Google refuses the change when the event
  // moved on since it was stored.
  if (stored.edit_context && stored.edit_context->etag) {
    request.headers.push_back({"If-Match", *stored.edit_context->etag});
  }
  with_json_body(request, built.body.get());
  const auto answer = TRY(send_event_write(client, std::move(request), db, session.account, kEditorCannotSaveOffline,
                                           kEditorFailedSave, options));
  // Only success matters to the caller; the stored ids are not returned.
  [[maybe_unused]] const auto written = TRY(store_answer(db, session.account, built.week_start, answer, options));
  return {};
}

Status communications_calendar_event_delete(db::DatabaseState& state, const std::string& event_id,
                                            const CalendarOptions& options) {
  auto session = TRY(open_edit_session(state));
  auto& db = session.db;
  const auto stored = TRY(editable_event(db, event_id));
  const std::string token = TRY(lease_calendar_token(state, db, session.account, options));
  const auto client = TRY(build_google_http_client());
  auto request = google_request("DELETE", event_url(stored.provider_event_id), token);
  [[maybe_unused]] const auto answer = TRY(send_event_write(client, std::move(request), db, session.account,
                                                            kEditorCannotDeleteOffline, kEditorFailedDelete, options));
  // Reached only after Google answered with a 2xx, so a refused or failed delete keeps the local
  // row.
  TRY_VOID(db.relock());
  return delete_calendar_event_row(db.conn(), session.account.id, stored.provider_event_id);
}

Result<CommunicationsCalendarAvailabilityResult> communications_calendar_freebusy_query(
    db::DatabaseState& state, const CommunicationsCalendarAvailabilityInput& input, const CalendarOptions& options) {
  TRY_VOID(require_signed_in(state));
  auto db = TRY(CalendarDatabase::open(state));
  const auto account = TRY(require_google_account(db.conn()));
  const std::string token = TRY(lease_calendar_token(state, db, account, options));
  const auto client = TRY(build_google_http_client());

  // Borrows the event builder so that dates, times and time zone are handled as for a saved event.
  // Only the start and end of the built body are used, so the title is a filler that is not sent.
  CommunicationsCalendarEventUpsertInput editor;
  editor.title = "Availability";
  editor.date = input.date;
  editor.end_date = input.end_date;
  editor.timezone = input.timezone;
  editor.starts_at = input.starts_at;
  editor.ends_at = input.ends_at;
  editor.all_day = input.all_day;
  editor.start = input.start;
  editor.end = input.end;
  const auto built = build_google_event_body(editor);
  // The builder's own error speaks of editing an event, so it is replaced by the availability key.
  if (!built) return fail(text_of(kAvailabilityUnavailable));
  const Json& body = built->body.get();
  std::string time_min;
  std::string time_max;
  if (input.all_day) {
    // All-day bodies carry bare dates, while the query needs times, so a start of 2024-05-06
    // becomes 2024-05-06T00:00:00Z.
    time_min = body["start"]["date"].get<std::string>() + "T00:00:00Z";
    time_max = body["end"]["date"].get<std::string>() + "T00:00:00Z";
  } else {
    time_min = body["start"]["dateTime"].get<std::string>();
    time_max = body["end"]["dateTime"].get<std::string>();
  }
  Json items = Json::array();
  for (const auto& address : input.attendee_emails) {
    std::string trimmed = text::trimmed(address);
    // Blank addresses are dropped, so they are not sent as calendars to check.
    if (!trimmed.empty()) items.push_back({{"id", std::move(trimmed)}});
  }
  auto request = google_request("POST", google_calendar_api_base_url() + std::string(kFreeBusyPath), token);
  with_json_body(request, Json{{"timeMin", time_min}, {"timeMax", time_max}, {"items", std::move(items)}});
  const auto answer = client.send(std::move(request));
  // A 401 is not singled out here: it gives the same key as any other failure, and the account
  // keeps its status.
  if (!answer || answer->status < 200 || answer->status > 299) return fail(text_of(kAvailabilityUnavailable));
  const auto parsed = json::parse(answer->body);
  if (!parsed) return fail(text_of(kAvailabilityUnavailable));

  CommunicationsCalendarAvailabilityResult result;
  const Json& page = parsed->get();
  const auto calendars = page.is_object() ? page.find("calendars") : page.end();
  if (page.is_object() && calendars != page.end() && calendars->is_object()) {
    for (const auto& [address, entry] : calendars->items()) {
      (void)address;
      ++result.checked_attendee_count;
      // A missing key, a value that is not an array and an empty array all count as having no
      // entries.
      const auto has_entries = [&entry](const char* key) {
        if (!entry.is_object()) return false;
        const auto it = entry.find(key);
        return it != entry.end() && it->is_array() && !it->empty();
      };
      // Errors are looked at first, so a calendar with both errors and busy times counts as
      // unavailable and not as busy.
      if (has_entries("errors")) {
        ++result.unavailable_attendee_count;
      } else if (has_entries("busy")) {
        ++result.busy_attendee_count;
      }
    }
  }
  // Calendars that could not be read are left out of the verdict. With 3 checked and 1
  // unavailable, 2 answered: 0 busy gives "free", 1 gives "mixed" and 2 gives "busy". If all 3 are
  // unavailable, or none was returned, the status is "unavailable".
  const std::int64_t answered = result.checked_attendee_count - result.unavailable_attendee_count;
  if (result.checked_attendee_count == 0 || answered == 0) {
    result.status = "unavailable";
  } else if (result.busy_attendee_count == 0) {
    result.status = "free";
  } else if (result.busy_attendee_count == answered) {
    result.status = "busy";
  } else {
    result.status = "mixed";
  }
  return result;
}

}  // namespace tovemar::communications
