/*
 * Keeps a local table of calendar events in step with Google's and turns editor input back into
 * the event form Google takes. A Google event object is mapped to one row, either alone or from
 * the week replacement, which first clears the padded window and then writes each event within one
 * transaction. The week query uses the same overlap condition as that clearing, so a refresh
 * removes just the rows the week would have shown. What does not fit a column travels as JSON in
 * edit_context_json, which the detail and edit-context reads decode. Calendar dates are shifted as
 * day numbers, while starts and ends are stored as text and compared as instants through
 * julianday.
 */
#include "features/communications/calendar_store.h"

#include <algorithm>
#include <array>
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "db/statements.h"
#include "features/communications/google_http.h"
#include "features/communications/sync_state.h"
#include "db/settings.h"
#include "json/json.h"
#include "util/text.h"
#include "util/time.h"

namespace tovemar::communications {

namespace {

using Json = nlohmann::json;

// Shared by the week query and the week replacement: an event belongs to a
// window when it overlaps it at all, strictly at both ends.
constexpr std::string_view kOverlap =
    "julianday(ends_at) > julianday(?2) AND julianday(starts_at) < julianday(?3)";

// The key ends in a colon and the database's text follows it directly, so the part before the
// colon stays the same whatever went wrong. failed() gives the bare key, for failures that have no
// further text.
std::string failed_detail(std::string_view message) {
  return std::string(kFailedLoadCalendarDetail) + std::string(message);
}
std::string failed() { return std::string(kFailedLoadCalendar); }

// Goes by the normalised locale, not the raw setting, so the spellings that normalise to "sv" all
// select Swedish; every other result falls to the English texts.
bool swedish(std::string_view locale) { return db::normalize_supported_locale(locale) == "sv"; }

// Replaces the parser's own failure by the one key the week functions answer with, so their
// callers see a single error for any malformed date.
Result<time::CivilDate> strict_date(std::string_view text) {
  auto date = time::parse_date_strict(text);
  if (!date) return fail(failed());
  return *date;
}

// Works on the day number, so month and year ends carry by themselves: 2024-02-28 shifted by 2
// gives 2024-03-01. A negative count goes back.
std::string shift_days(const time::CivilDate& date, std::int64_t days) {
  return time::format_date(time::civil_from_days(time::days_from_civil(date) + days));
}

// Leading white space removed; the rest kept.
std::string_view trim_start(std::string_view s) {
  // The offset is a pointer difference, which holds only because the trimmed text is a view into s
  // itself. A blank text has no first character to measure from and returns early.
  const std::string_view inner = text::trim(s);
  if (inner.empty()) return {};
  return s.substr(static_cast<std::size_t>(inner.data() - s.data()));
}

// Returns an owned string, since lower-casing makes new text. Views cut from it must not outlive
// it.
std::string lowered_trimmed(std::string_view s) { return text::unicode_lower(text::trim(s)); }

// Accepts any JSON value, not only objects, so lookups can be chained through nested fields
// without checking each level. A field holding JSON null is still found and gives a pointer to it.
// The pointer looks into the given object and lasts only as long as that object stays alive and
// unchanged.
const Json* member(const Json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// A value of another type counts as absent instead of making get<std::string>() throw, so an oddly
// typed field in an event cannot raise an exception here.
std::optional<std::string> string_member(const Json& object, const char* key) {
  const Json* v = member(object, key);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

// Trimmed; none when absent, not a string or blank.
std::optional<std::string> trimmed_member(const Json& object, const char* key) {
  auto v = string_member(object, key);
  if (!v) return std::nullopt;
  std::string t = text::trimmed(*v);
  if (t.empty()) return std::nullopt;
  return t;
}

// A blank zone counts as none, which lets the caller go on to the other side of the event. A zone
// that is not blank is returned as written, untrimmed.
std::optional<std::string> zone_of(const Json& side) {
  auto zone = string_member(side, "timeZone");
  if (zone && !text::is_blank(*zone)) return zone;
  return std::nullopt;
}

// Takes the first override whose minutes are a usable whole number, in array order, not the
// smallest. Entries without minutes, or with a fraction or text there, are passed over. Zero and
// negative numbers are returned as they are; reminder_summary_text later shows them as no
// reminder.
std::optional<std::int64_t> first_override_minutes(const Json& event) {
  const Json* reminders = member(event, "reminders");
  const Json* overrides = reminders ? member(*reminders, "overrides") : nullptr;
  if (!overrides || !overrides->is_array()) return std::nullopt;
  for (const auto& o : *overrides) {
    const Json* minutes = member(o, "minutes");
    if (!minutes) continue;
    // Tested before the signed case because the library's is_number_integer is also true for
    // unsigned numbers. A value above the signed 64-bit maximum would change its meaning in the
    // cast, so that entry is skipped and the search goes on.
    if (minutes->is_number_unsigned()) {
      const auto u = minutes->get<std::uint64_t>();
      if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return static_cast<std::int64_t>(u);
      }
      continue;
    }
    if (minutes->is_number_integer()) return minutes->get<std::int64_t>();
  }
  return std::nullopt;
}

// The conflict key is account, event and start, so storing the same occurrence again updates the
// row in place. The update leaves id and created_at alone; ?18 fills both time stamps on insert,
// but only updated_at moves afterwards.
constexpr std::string_view kUpsertEvent = R"(
INSERT INTO provider_calendar_events (id, provider_account_id, provider_kind, provider_event_id, title, starts_at,
  ends_at, timezone, location_summary, attendee_count, attendees_summary, notes_preview, reminder_minutes,
  busy_state, is_all_day, week_start, edit_context_json, created_at, updated_at)
VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, ?18)
ON CONFLICT(provider_account_id, provider_event_id, starts_at) DO UPDATE SET
  provider_kind = excluded.provider_kind, title = excluded.title, ends_at = excluded.ends_at,
  timezone = excluded.timezone, location_summary = excluded.location_summary,
  attendee_count = excluded.attendee_count, attendees_summary = excluded.attendees_summary,
  notes_preview = excluded.notes_preview, reminder_minutes = excluded.reminder_minutes,
  busy_state = excluded.busy_state, is_all_day = excluded.is_all_day, week_start = excluded.week_start,
  edit_context_json = excluded.edit_context_json, updated_at = excluded.updated_at)";

// The upsert alone would leave a rescheduled event's old row behind, because the start is part of
// its conflict key. Starts are compared as text here, so the same instant written with another
// offset also counts as a different start, and its old row goes.
constexpr std::string_view kDeleteMovedEvent =
    "DELETE FROM provider_calendar_events WHERE provider_account_id=?1 AND provider_event_id=?2 AND starts_at <> ?3";

}  // namespace

// For a date-time the process time zone decides the week. 2024-05-05T23:30:00Z is already Monday 6
// May where clocks run two hours ahead of UTC and gives 2024-05-06, while the plain date
// 2024-05-05, a Sunday, gives 2024-04-29.
Result<std::string> parse_week_start(std::string_view text) {
  time::CivilDate day{};
  if (const auto instant = time::parse_rfc3339(text)) {
    // A local year beyond four digits cannot be written back as a week.
    const auto local = time::parse_date_strict(time::local_date_of_millis(*instant));
    if (!local) return fail(failed());
    day = *local;
  } else {
    day = TRY(strict_date(text));
  }
  const std::int64_t days = time::days_from_civil(day);
  // The weekday counts from Monday as 0, so subtracting it lands on the Monday. For Thursday
  // 2024-05-09 the weekday is 3 and the result 2024-05-06; a Monday stays where it is.
  return time::format_date(time::civil_from_days(days - time::weekday_from_days(days)));
}

Result<std::pair<std::string, std::string>> week_end_from_start(std::string_view week_start) {
  const auto date = TRY(strict_date(week_start));
  // Six days on, so both ends belong to the week: 2024-05-06 gives 2024-05-12.
  return std::pair{time::format_date(date), shift_days(date, 6)};
}

Result<std::pair<std::string, std::string>> calendar_week_bounds(std::string_view week_start) {
  const auto date = TRY(strict_date(week_start));
  // For 2024-05-06 the window runs from 2024-05-05T00:00:00Z to 2024-05-14T00:00:00Z, nine days in
  // all. Local midnight may lie hours before or after midnight UTC, and the extra day on each side
  // keeps events at the local edges of the week inside. It also lets in events of the neighbouring
  // weeks, so an answer for this window is wider than the seven days.
  return std::pair{shift_days(date, -1) + "T00:00:00Z", shift_days(date, 8) + "T00:00:00Z"};
}

std::string reminder_summary_text(std::string_view locale, std::optional<std::int64_t> minutes) {
  const bool sv = swedish(locale);
  // No value, zero and a negative count all read as no reminder, so callers can pass the stored
  // number unchecked.
  if (minutes && *minutes > 0) {
    return sv ? fmt::format("{} minuter före", *minutes) : fmt::format("{} minutes before", *minutes);
  }
  return sv ? "Ingen påminnelse" : "No reminder";
}

// The title is tested first and settles the matter before the notes are read. After that the first
// notes line with a recognised source wins, and lines that name an unknown source are passed over.
// With nothing recognised the event counts as an ordinary Google event.
std::string calendar_origin_kind(std::string_view title, std::string_view notes) {
  if (text::unicode_lower(trim_start(title)).starts_with("customer booking-")) {
    return std::string(kOriginCustomerBooking);
  }
  constexpr std::array<std::string_view, 3> kTeam = {"team_event", "team event", "teamhändelse"};
  constexpr std::array<std::string_view, 3> kBooking = {"kundbokning", "customer_booking", "customer booking"};
  const auto is_one_of = [](std::string_view v, const auto& list) {
    return std::find(list.begin(), list.end(), v) != list.end();
  };
  std::size_t begin = 0;
  // The bound includes notes.size() because a text ending in a newline leaves begin exactly there;
  // substr then gives an empty last line, which is skipped. When no newline is left, begin is set
  // one past the size, and that ends the loop.
  while (begin <= notes.size()) {
    const std::size_t newline = notes.find('\n', begin);
    std::string_view raw = notes.substr(begin, newline == std::string_view::npos ? std::string_view::npos
                                                                                 : newline - begin);
    begin = newline == std::string_view::npos ? notes.size() + 1 : newline + 1;
    if (raw.ends_with('\r')) raw.remove_suffix(1);
    const std::string line = lowered_trimmed(raw);
    if (line.empty()) continue;
    constexpr std::string_view kSourcePrefix = "tovemar source:";
    // This marker needs an exact value after the colon: "Tovemar source: Team_Event" is lowered to
    // "team_event" and matches. With any other value the line falls through to the general test
    // below, where its key is "tovemar source" and so is skipped.
    if (line.size() >= kSourcePrefix.size() && line.starts_with(kSourcePrefix)) {
      const std::string_view rest = text::trim(std::string_view(line).substr(kSourcePrefix.size()));
      if (is_one_of(rest, kTeam)) return std::string(kOriginTeamEvent);
      if (is_one_of(rest, kBooking)) return std::string(kOriginCustomerBooking);
    }
    const std::size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    const std::string_view key = text::trim(std::string_view(line).substr(0, colon));
    if (key != "source" && key != "källa") continue;
    const std::string_view value = text::trim(std::string_view(line).substr(colon + 1));
    // Bookings are searched for anywhere in the value, so "Source: web, customer booking" counts
    // as one. The team names below must make up the whole value. Bookings are tested first and win
    // when both could apply.
    if (value.find("customer booking") != std::string_view::npos ||
        value.find("kundbokning") != std::string_view::npos) {
      return std::string(kOriginCustomerBooking);
    }
    if (is_one_of(value, kTeam)) return std::string(kOriginTeamEvent);
  }
  return std::string(kOriginGoogleEvent);
}

std::vector<std::string> calendar_badges(std::string_view locale, std::string_view busy_state, bool all_day) {
  const bool sv = swedish(locale);
  std::vector<std::string> badges;
  if (busy_state == "tentative") {
    badges.emplace_back(sv ? "Preliminär" : "Tentative");
  } else if (busy_state == "focus") {
    badges.emplace_back(sv ? "Fokus" : "Focus");
  } else {
    // Any state other than the two above, an unknown one included, shows as busy, so there is
    // always a first badge.
    badges.emplace_back(sv ? "Upptagen" : "Busy");
  }
  if (all_day) badges.emplace_back(sv ? "Heldag" : "All day");
  return badges;
}

Result<std::vector<CommunicationsCalendarEventItemRecord>> query_calendar_week(
    db::Connection& conn, const ConnectedProviderAccountRecord& account, std::string_view week_start) {
  // Read once before the walk, so all rows of an answer use the same language for reminders and
  // badges.
  const std::string locale = ui_locale_or_default(conn);
  const auto [time_min, time_max] = TRY(calendar_week_bounds(week_start));
  // The overlap condition is put in twice, for the count and for the rows, and both share the
  // parameters ?1 to ?3. They must stay identical: the count sizes the answer. julianday reads the
  // offset in a text, so rows are selected by instant, whereas ORDER BY starts_at sorts the plain
  // text.
  const std::string sql = fmt::format(R"(
SELECT id, provider_account_id, provider_kind, provider_event_id, title, starts_at, ends_at, timezone,
       location_summary, attendee_count, reminder_minutes, busy_state, is_all_day, notes_preview,
       (SELECT count(*) FROM provider_calendar_events WHERE provider_account_id = ?1 AND {0}) AS week_rows
FROM provider_calendar_events
WHERE provider_account_id = ?1 AND {0}
ORDER BY starts_at ASC, updated_at DESC)",
                                      kOverlap);
  // Each row is read straight into its place in the answer, not built aside
  // and moved in through the reader's results (three moves of a record of
  // about 450 bytes per row, for weeks of a thousand events). The answer is
  // made at its size on the first row: grown by doubling, it would be moved
  // at every step and peak at about twice what it keeps. The size is counted
  // by the same statement, in its one snapshot, so it is the number of rows
  // that follow. A subquery, not count(*) OVER (): the window would hold
  // every row once more before the sort, where the subquery only walks the
  // account's index again.
  std::vector<CommunicationsCalendarEventItemRecord> items;
  const db::prefixed on_error{kFailedLoadCalendarDetail};
  auto walked = db::for_each_row(
      conn, sql, on_error,
      [&](const db::Statement& row) -> db::DbStatus {
        // Column 14 carries the same count on every row, so it is needed only on the first. With
        // no rows the callback does not run and the answer is an empty list, not an error.
        if (items.empty()) items.reserve(static_cast<std::size_t>(TRY(row.get_i64(14))));
        CommunicationsCalendarEventItemRecord& item = items.emplace_back();
        item.id = TRY(row.get_text(0));
        item.provider_account_id = TRY(row.get_text(1));
        item.provider_kind = TRY(row.get_text(2));
        item.provider_event_id = TRY(row.get_text(3));
        item.title = TRY(row.get_text(4));
        item.starts_at = TRY(row.get_text(5));
        item.ends_at = TRY(row.get_text(6));
        item.timezone = TRY(row.get_text(7));
        item.location_summary = TRY(row.get_text(8));
        item.attendee_count = TRY(row.get_i64(9));
        const auto minutes = TRY(row.get_optional_i64(10));
        item.busy_state = TRY(row.get_text(11));
        item.is_all_day = TRY(row.get_i64(12)) != 0;
        // The notes are read only to work out the origin and are not kept in the item.
        const std::string notes = TRY(row.get_text(13));
        item.origin_kind = calendar_origin_kind(item.title, notes);
        item.reminder_summary = reminder_summary_text(locale, minutes);
        item.badges = calendar_badges(locale, item.busy_state, item.is_all_day);
        return {};
      },
      account.id, time_min, time_max);
  if (!walked) return fail(std::move(walked).error());
  return items;
}

// Checks and maps the whole event before it touches the database, so a missing id or start, or a
// context that cannot be written as JSON, fails without a change. Only the id and the start are
// required; other fields have a fallback. The week_start given is stored as it is, so callers pass
// an already normalised Monday.
Result<StoredCalendarEvent> parse_google_calendar_event(db::Connection& conn,
                                                        const ConnectedProviderAccountRecord& account,
                                                        std::string_view week_start, const Json& event,
                                                        const Clock& clock) {
  const auto event_id = string_member(event, "id");
  if (!event_id) return fail(failed());
  static const Json kEmpty = Json::object();
  const Json* start_member = member(event, "start");
  const Json* end_member = member(event, "end");
  const Json& start = start_member ? *start_member : kEmpty;
  const Json& end = end_member ? *end_member : kEmpty;

  std::string starts_at;
  if (auto dt = string_member(start, "dateTime")) {
    starts_at = std::move(*dt);
  } else if (auto d = string_member(start, "date")) {
    // An all-day date becomes midnight UTC so that one column can hold both kinds of start and
    // julianday can compare them. It is a marker for the day, not the local instant at which the
    // day begins.
    starts_at = *d + "T00:00:00Z";
  } else {
    return fail(failed());
  }
  // Without a usable end the event ends where it starts. Such an event of no length still overlaps
  // a window it lies strictly inside. For all-day events Google's end date is the day after the
  // last one, and it is stored that way.
  std::string ends_at = starts_at;
  if (auto dt = string_member(end, "dateTime")) {
    ends_at = std::move(*dt);
  } else if (auto d = string_member(end, "date")) {
    ends_at = *d + "T00:00:00Z";
  }

  // The start's zone is preferred, then the end's, then UTC. zone_source records which case
  // applied, since a stored "UTC" alone would not tell a zone Google sent from the one filled in
  // here. The ambiguity flag outranks both other answers, even when a zone is present.
  auto zone = zone_of(start);
  if (!zone) zone = zone_of(end);
  const std::string timezone = zone ? *zone : "UTC";
  const Json* ambiguous = member(event, "tovemarTimeZoneAmbiguous");
  const std::string zone_source = ambiguous && ambiguous->is_boolean() && ambiguous->get<bool>() ? "ambiguous"
                                  : zone                                                        ? "explicit"
                                                                                                : "absent";

  CommunicationsCalendarEditContextRecord context;
  std::int64_t attendee_count = 0;
  std::vector<std::string> display;
  if (const Json* attendees = member(event, "attendees"); attendees && attendees->is_array()) {
    // Counts every entry, while the lists below keep only what they can use: the summary needs a
    // name or an email, the edit context needs an email. Three entries, one of them with neither,
    // give a count of 3 and two names in the summary.
    attendee_count = static_cast<std::int64_t>(attendees->size());
    for (const auto& a : *attendees) {
      const auto email = string_member(a, "email");
      const auto name = string_member(a, "displayName");
      if (name) {
        display.push_back(*name);
      } else if (email) {
        display.push_back(*email);
      }
      if (email) context.attendees.push_back({*email, name});
    }
  }
  std::string attendees_summary;
  for (std::size_t i = 0; i < display.size(); ++i) {
    if (i > 0) attendees_summary += ", ";
    attendees_summary += display[i];
  }

  const auto reminder_minutes = first_override_minutes(event);
  const auto transparency = string_member(event, "transparency");
  // Events that do not block time are stored as "tentative" and all others, including those
  // without the field, as "busy". The "focus" state known to calendar_badges does not come from
  // this mapping.
  const std::string busy_state =
      transparency && text::ascii_lower(*transparency) == "transparent" ? "tentative" : "busy";
  const std::string notes_preview = text::trimmed(string_member(event, "description").value_or(""));
  const bool is_all_day = member(start, "date") != nullptr;

  context.reminder_minutes = reminder_minutes;
  // In the context a blank description is none, whereas the notes_preview column holds an empty
  // text for it. The column takes the whole trimmed description; nothing is cut off.
  context.description = trimmed_member(event, "description");
  context.etag = trimmed_member(event, "etag");
  context.recurring_event_id = trimmed_member(event, "recurringEventId");
  if (const Json* recurrence = member(event, "recurrence"); recurrence && recurrence->is_array()) {
    std::vector<std::string> lines;
    for (const auto& r : *recurrence) {
      if (r.is_string()) lines.push_back(r.get<std::string>());
    }
    // An array sets the field even when no text was in it, so an empty list stays distinct from an
    // event that has no recurrence at all.
    context.recurrence = std::move(lines);
  }
  context.time_zone_source = zone_source;
  auto context_text = json::to_text(context);
  if (!context_text) return fail(failed_detail(context_text.error()));

  const std::string title = string_member(event, "summary").value_or("");
  const std::string location = string_member(event, "location").value_or("");
  // Built from the same three values as the upsert's conflict key, so storing an occurrence again
  // yields the id its row already has. A moved event gets a new id, because the start is part of
  // it; a caller holding the old one must take the id returned here.
  const std::string row_id = account.id + ":" + *event_id + ":" + starts_at;
  const std::int64_t now = clock_now(clock);

  std::optional<db::Transaction> own;
  // SQLite does not nest transactions, so one is opened only when the caller has none. The delete
  // and the insert then take effect together in both cases: a lone write commits below, while
  // within a week replacement the commit is left to that function.
  if (!conn.in_transaction()) {
    auto tx = db::Transaction::begin(conn);
    if (!tx) return fail(failed_detail(tx.error().message));
    own.emplace(std::move(*tx));
  }
  // A week stores each of its events with the same two statements: the
  // connection keeps them compiled.
  const db::prefixed failed_text{kFailedLoadCalendarDetail};
  // Has no limit by week, so an event moved here from any other week loses its old row as well.
  TRY_VOID(db::execute(conn, kDeleteMovedEvent, failed_text, account.id, *event_id, starts_at));
  TRY_VOID(db::execute(conn, kUpsertEvent, failed_text, row_id, account.id, account.provider_kind, *event_id, title,
                       starts_at, ends_at, timezone, location, attendee_count, attendees_summary, notes_preview,
                       reminder_minutes, busy_state, is_all_day, week_start, *context_text, now));
  if (own) {
    if (auto done = own->commit(); !done) return fail(failed_detail(done.error().message));
  }
  return StoredCalendarEvent{row_id, *event_id};
}

// All or nothing: one event that cannot be mapped or written returns before the commit, and the
// success stamps are not reached either. An empty array is a valid answer; it clears the window
// and still marks the week as synced.
Result<std::int64_t> store_calendar_week_events(db::Connection& conn, const ConnectedProviderAccountRecord& account,
                                                std::string_view week_start, const Json& events,
                                                const Clock& clock) {
  const auto [time_min, time_max] = TRY(calendar_week_bounds(week_start));
  // Immediate: the replacement reads nothing before it writes, and a
  // second refresh of the same week then waits under the busy time-out
  // instead of failing at its first write.
  auto tx = db::Transaction::begin(conn);
  if (!tx) return fail(failed());
  const std::string remove =
      fmt::format("DELETE FROM provider_calendar_events WHERE provider_account_id = ?1 AND {}", kOverlap);
  // Clears the padded nine days, not just the seven, so the events passed in should cover the same
  // window. Rows near the edges may have been written for a neighbouring week; when they are
  // written again they carry this call's week_start, so that column tells the last week stored,
  // not always the one the event lies in.
  TRY_VOID(db::execute(conn, remove, db::fixed{kFailedLoadCalendar}, account.id, time_min, time_max));
  std::int64_t written = 0;
  if (events.is_array()) {
    for (const auto& event : events) {
      TRY(parse_google_calendar_event(conn, account, week_start, event, clock));
      // Counts events handled, not rows left: the same event given twice adds 2 here but leaves
      // one row, the later one.
      ++written;
    }
  }
  // Taken once and handed on as a fixed clock, so the week's sync state and the account's sync
  // time carry the very same moment and the freshness period is counted from it.
  const std::int64_t synced_at = clock_now(clock);
  TRY_VOID(upsert_provider_sync_state(conn, account.id, kScopeCalendarWeek, week_start, std::nullopt, synced_at,
                                      synced_at + kSyncFreshForMs, [synced_at] { return synced_at; }));
  TRY_VOID(record_account_sync_success(conn, account.id, std::nullopt, synced_at, [synced_at] { return synced_at; }));
  if (!tx->commit()) return fail(failed());
  return written;
}

Result<std::optional<CommunicationsCalendarEventDetailRecord>> read_calendar_event_detail(db::Connection& conn,
                                                                                          std::string_view event_id) {
  using Answer = std::optional<CommunicationsCalendarEventDetailRecord>;
  const std::string locale = ui_locale_or_default(conn);
  auto stmt = conn.prepare(R"(
SELECT id, provider_event_id, title, starts_at, ends_at, timezone, location_summary, attendees_summary,
       notes_preview, reminder_minutes, busy_state, edit_context_json, is_all_day
FROM provider_calendar_events WHERE id = ?1 LIMIT 1)");
  if (!stmt) return fail(failed_detail(stmt.error().message));
  if (auto b = stmt->bind(1, event_id); !b) return fail(failed_detail(b.error().message));
  // The step has three outcomes: an error, no row, and a row. No row is a successful answer
  // holding none, so callers can tell an unknown id from a failed read.
  auto row = stmt->step();
  if (!row) return fail(failed_detail(row.error().message));
  if (!*row) return Answer();
  // Run on the spot as a lambda so that TRY leaves only this block with the database's own error,
  // which is then turned into the prefixed key in one place. The numbers are positions in the
  // SELECT above and must move with it; is_all_day stands last, at 12.
  auto read = [&]() -> db::DbResult<CommunicationsCalendarEventDetailRecord> {
    CommunicationsCalendarEventDetailRecord d;
    const auto minutes = TRY(stmt->get_optional_i64(9));
    const std::string context_text = TRY(stmt->get_text(11));
    d.edit_context = read_edit_context_text(context_text);
    // Without a readable context, or with one that does not name the source, nothing tells where
    // the stored zone came from, so it is reported as ambiguous instead of explicit.
    d.timezone_source = d.edit_context && d.edit_context->time_zone_source ? *d.edit_context->time_zone_source
                                                                           : std::string("ambiguous");
    d.id = TRY(stmt->get_text(0));
    d.provider_event_id = TRY(stmt->get_text(1));
    d.title = TRY(stmt->get_text(2));
    d.is_all_day = TRY(stmt->get_i64(12)) != 0;
    d.starts_at = TRY(stmt->get_text(3));
    d.ends_at = TRY(stmt->get_text(4));
    d.timezone = TRY(stmt->get_text(5));
    d.location_summary = TRY(stmt->get_text(6));
    d.attendees_summary = TRY(stmt->get_text(7));
    d.notes_preview = TRY(stmt->get_text(8));
    d.reminder_summary = reminder_summary_text(locale, minutes);
    d.busy_state = TRY(stmt->get_text(10));
    return d;
  }();
  if (!read) return fail(failed_detail(read.error().message));
  return Answer(std::move(*read));
}

// Fetches only what is needed to edit an event: its Google id, the week it was stored under and
// the decoded context. An unknown id answers none, as in read_calendar_event_detail, while a row
// without a readable context still answers, with edit_context empty.
Result<std::optional<StoredEditContext>> read_event_edit_context(db::Connection& conn, std::string_view event_id) {
  using Answer = std::optional<StoredEditContext>;
  auto stmt = conn.prepare(
      "SELECT provider_event_id, week_start, edit_context_json FROM provider_calendar_events WHERE id = ?1 LIMIT 1");
  if (!stmt) return fail(failed_detail(stmt.error().message));
  if (auto b = stmt->bind(1, event_id); !b) return fail(failed_detail(b.error().message));
  auto row = stmt->step();
  if (!row) return fail(failed_detail(row.error().message));
  if (!*row) return Answer();
  auto read = [&]() -> db::DbResult<StoredEditContext> {
    StoredEditContext stored;
    stored.provider_event_id = TRY(stmt->get_text(0));
    stored.week_start = TRY(stmt->get_text(1));
    stored.edit_context = read_edit_context_text(TRY(stmt->get_text(2)));
    return stored;
  }();
  if (!read) return fail(failed_detail(read.error().message));
  return Answer(std::move(*read));
}

// Both the id and the account must match, so a row of another account answers false just like a
// missing one.
db::DbResult<bool> calendar_event_exists(db::Connection& conn, std::string_view event_id,
                                         std::string_view account_id) {
  auto stmt = TRY(conn.prepare(
      "SELECT EXISTS(SELECT 1 FROM provider_calendar_events WHERE id=?1 AND provider_account_id=?2)"));
  TRY_VOID(stmt.bind_all(event_id, account_id));
  // SELECT EXISTS yields one row holding 0 or 1, so the answer lies in the column and not in
  // whether a row came.
  const bool row = TRY(stmt.step());
  if (!row) return false;
  return TRY(stmt.get_i64(0)) != 0;
}

// Goes by Google's event id, not the row id, so the caller need not know the start that the row id
// contains.
Status delete_calendar_event_row(db::Connection& conn, std::string_view account_id,
                                 std::string_view provider_event_id) {
  return db::execute(conn,
                     "DELETE FROM provider_calendar_events WHERE provider_account_id = ?1 AND provider_event_id = ?2",
                     db::prefixed{kFailedLoadCalendarDetail}, account_id, provider_event_id);
}

// Checks run from title to dates to times, and the first failure is the one reported. There are
// three ways to give the time: whole days, wall times in the process time zone, or two exact
// instants with a zone. No database or clock is used here.
Result<GoogleEventBody> build_google_event_body(const CommunicationsCalendarEventUpsertInput& input) {
  const auto invalid = [] { return fail(std::string(kEditorInvalidDateTime)); };
  const auto range = [] { return fail(std::string(kEditorInvalidRange)); };
  const std::string title = text::trimmed(input.title);
  if (title.empty()) return fail(std::string(kEditorTitleRequired));
  // A request to keep the exact times needs both instants. Without this check an input lacking
  // both would go on to the wall-time branch and be rebuilt from the hour and minute fields.
  if (input.preserve_time == true && !input.all_day && (!input.starts_at || !input.ends_at)) return invalid();
  const auto start_date = time::parse_date_strict(input.date);
  if (!start_date) return invalid();
  const auto end_date = time::parse_date_strict(input.end_date ? *input.end_date : input.date);
  if (!end_date) return invalid();
  // The same day is allowed, also for timed events; whether the end comes after the start within
  // that day is checked in the branches below.
  if (time::days_from_civil(*end_date) < time::days_from_civil(*start_date)) return range();
  // The week always follows input.date, even when the exact instants are what is sent.
  const std::string week_start = TRY(parse_week_start(time::format_date(*start_date)));

  Json start;
  Json end;
  if (input.all_day) {
    start = {{"date", time::format_date(*start_date)}};
    // Google's end date is exclusive, so a day is added to the last day of the event: 6 to 7 May
    // 2024 is sent as 2024-05-06 and 2024-05-08, and a single day ends on the next.
    end = {{"date", shift_days(*end_date, 1)}};
  } else if (!input.starts_at && !input.ends_at) {
    // Wall times are read in the process time zone, so a zone given along with them is refused
    // instead of being silently ignored.
    if (input.timezone) return invalid();
    const auto start_time = time::parse_hour_minute_strict(input.start);
    const auto end_time = time::parse_hour_minute_strict(input.end);
    if (!start_time || !end_time) return invalid();
    // A wall time that occurs twice: the earlier instant starts, the later
    // one ends, so the event covers the whole ambiguous hour.
    const auto starts = time::local_instants(*start_date, start_time->hour, start_time->minute);
    const auto ends = time::local_instants(*end_date, end_time->hour, end_time->minute);
    if (starts.empty() || ends.empty()) return invalid();
    // Compared as instants, not clock readings. On a night when 02:30 occurs twice, 02:30 to 02:30
    // passes and lasts an hour; on any other day equal times are one instant and are refused.
    if (ends.back() <= starts.front()) return range();
    const auto start_text = time::format_local_rfc3339(starts.front());
    const auto end_text = time::format_local_rfc3339(ends.back());
    if (!start_text || !end_text) return invalid();
    start = {{"dateTime", *start_text}};
    end = {{"dateTime", *end_text}};
  } else if (!input.starts_at || !input.ends_at) {
    return invalid();
  } else {
    const auto starts = time::parse_rfc3339(*input.starts_at);
    const auto ends = time::parse_rfc3339(*input.ends_at);
    if (!starts || !ends) return invalid();
    if (!input.timezone || text::is_blank(*input.timezone)) return invalid();
    if (*ends <= *starts) return range();
    // The texts are sent as they came, with their offsets; parsing served only to check them and
    // their order. The two may have different offsets, since they were compared as instants.
    start = {{"dateTime", *input.starts_at}};
    end = {{"dateTime", *input.ends_at}};
    // "absent" marks an event for which Google sent no zone and UTC was filled in on storing.
    // Leaving the field out keeps that filled-in zone from being written back as if it had been
    // chosen. The input must still carry a zone to get this far.
    if (input.time_zone_source != "absent") {
      start["timeZone"] = *input.timezone;
      end["timeZone"] = *input.timezone;
    }
  }

  // Made an explicit array because a default Json is null: with no attendees the body must hold an
  // empty list. Blank addresses are dropped, duplicates are kept.
  Json attendees = Json::array();
  for (const auto& address : input.attendees) {
    std::string trimmed = text::trimmed(address);
    if (!trimmed.empty()) attendees.push_back({{"email", std::move(trimmed)}});
  }
  Json overrides = Json::array();
  // With useDefault false below, an empty override list means no reminder at all, not the
  // calendar's default. A count of 15 gives one popup entry, which first_override_minutes reads
  // back as 15.
  if (input.reminder_minutes && *input.reminder_minutes > 0) {
    overrides.push_back({{"method", "popup"}, {"minutes", *input.reminder_minutes}});
  }
  Json body = {{"summary", title},
               {"location", text::trimmed(input.location)},
               {"description", text::trimmed(input.notes)},
               {"attendees", std::move(attendees)},
               {"reminders", {{"useDefault", false}, {"overrides", std::move(overrides)}}},
               {"start", std::move(start)},
               {"end", std::move(end)}};
  return GoogleEventBody{week_start, json::Value(std::move(body))};
}

}  // namespace tovemar::communications
