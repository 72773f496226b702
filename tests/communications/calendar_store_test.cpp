// The calendar mirror without the network: week arithmetic and local time
// (UTC and Europe/Stockholm), the records' readers and writers, the event
// mapping, week replacement and query, detail reads and the event body
// builder.
#include <gtest/gtest.h>

#include <ctime>

#include <nlohmann/json.hpp>

#include "communications/accounts_test_support.h"
#include "features/communications/calendar_records.h"
#include "features/communications/calendar_store.h"
#include "features/communications/sync_state.h"
#include "json/json.h"
#include "support/temp_dir.h"
#include "util/time.h"

namespace tovemar::communications {
namespace {

using nlohmann::json;

// The error text, "" for a success.
template <class T>
std::string error_of(const Result<T>& r) {
  // The empty string doubles as the success mark, so a table can hold expected errors and
  // successes in one string column.
  return r ? std::string() : r.error();
}
using testing::AccountsFixture;

// TZ for the life of the object, read again by the C library both ways.
class ScopedZone {
 public:
  // The member initializer sets TZ before the body runs, so tzset() picks up the new zone and not
  // the one it replaces.
  explicit ScopedZone(const std::string& zone) : env_("TZ", zone) { tzset(); }

 private:
  // Holds the TZ override for as long as this object lives, which is why tests keep a named
  // ScopedZone in scope around each call that depends on local time.
  testing::ScopedEnv env_;
};

// Each input is turned into a local day first and then moved back to that day's Monday, so the
// same instant can belong to different weeks in different zones. A plain date has no offset and is
// taken as it stands.
TEST(CommunicationsCalendarTime, WeekStartsInUtcAndStockholm) {
  struct Case {
    const char* zone;
    const char* input;
    const char* monday;  // "" for the failure
  };
  // 2024-05-19 is a Sunday and goes back six days to the 13th, while Monday the 13th maps to
  // itself and 2025-01-01 goes back across the year. 23:30 at -05:00 is 04:30 UTC on the 20th,
  // hence the next week. The refused rows cover a leading blank, slashes, a time without the T, a
  // day that February lacks, trailing text and empty input.
  const Case cases[] = {
      {"UTC", "2024-05-15", "2024-05-13"},
      {"UTC", "2024-05-19", "2024-05-13"},
      {"UTC", "2024-05-13", "2024-05-13"},
      {"UTC", "2025-01-01", "2024-12-30"},
      {"UTC", "2024-05-19T23:30:00-05:00", "2024-05-20"},
      {"UTC", "2024-05-19T21:30:00Z", "2024-05-13"},
      // Two hours ahead of UTC in summer: Sunday 23:30 in UTC-5 is Monday.
      {"Europe/Stockholm", "2024-05-19T20:30:00Z", "2024-05-13"},
      {"Europe/Stockholm", "2024-05-19T22:30:00Z", "2024-05-20"},
      {"UTC", " 2024-05-15", ""},
      {"UTC", "2024/05/15", ""},
      {"UTC", "2024-05-15 10:00", ""},
      {"UTC", "2024-02-30", ""},
      {"UTC", "2024-05-15x", ""},
      {"UTC", "", ""},
  };
  for (const auto& c : cases) {
    // Built inside the loop so that the zone is in force before the parse and is given up before
    // the next row sets its own.
    ScopedZone zone(c.zone);
    const auto monday = parse_week_start(c.input);
    // Looks at the first character: an empty expected Monday starts with the terminator and so
    // selects the failure branch.
    if (*c.monday) {
      // On an unexpected failure the error text in angle brackets stands in for the date, so the
      // mismatch shows the reason.
      EXPECT_EQ(monday.value_or("<" + error_of(monday) + ">"), c.monday) << c.zone << " " << c.input;
    } else {
      EXPECT_EQ(error_of(monday), "communications.failedLoadCalendar") << c.input;
    }
  }
  // The end is the last day of the week, counted in: six days after the start, not the following
  // Monday.
  EXPECT_EQ(week_end_from_start("2024-05-13").value(), (std::pair<std::string, std::string>("2024-05-13", "2024-05-19")));
  // The start is not moved to a Monday here; Wednesday the 15th plus six days gives the 21st.
  // Callers that want whole calendar weeks must pass a Monday.
  EXPECT_EQ(week_end_from_start("2024-05-15").value().second, "2024-05-21");
  // The window is wider than the week by a day on both sides: it opens at midnight UTC on Sunday
  // the 12th and closes at midnight on the 21st, nine days in all instead of seven.
  EXPECT_EQ(calendar_week_bounds("2024-05-13").value(),
            (std::pair<std::string, std::string>("2024-05-12T00:00:00Z", "2024-05-21T00:00:00Z")));
  // A month without its leading zero is refused, so only the padded form of a date is usable as a
  // week key.
  EXPECT_EQ(calendar_week_bounds("2024-5-13").error(), "communications.failedLoadCalendar");
}

// local_instants returns every instant that shows the given wall time in the current zone: none in
// the spring gap, two in the autumn overlap and otherwise one. Callers must therefore handle an
// empty result and pick between two.
TEST(CommunicationsCalendarTime, LocalInstantsFindGapsAndOverlaps) {
  ScopedZone zone("Europe/Stockholm");
  // 2025-03-30 02:30 does not exist; 2025-10-26 02:30 happens twice.
  EXPECT_TRUE(time::local_instants({2025, 3, 30}, 2, 30).empty());
  // At 03:00 summer time the clock goes back to 02:00, so 02:30 is shown first at +02:00 and an
  // hour later at +01:00.
  const auto twice = time::local_instants({2025, 10, 26}, 2, 30);
  // An ASSERT, because the next lines index into the vector and must not run on a shorter one.
  ASSERT_EQ(twice.size(), 2u);
  // The instants come in time order: 02:30+02:00 is 00:30 UTC and 02:30+01:00 is 01:30 UTC.
  // Choosing the first or last element thus means choosing the earlier or later one.
  EXPECT_EQ(time::format_local_rfc3339(twice[0]).value(), "2025-10-26T02:30:00+02:00");
  EXPECT_EQ(time::format_local_rfc3339(twice[1]).value(), "2025-10-26T02:30:00+01:00");
  const auto once = time::local_instants({2025, 1, 10}, 9, 0);
  ASSERT_EQ(once.size(), 1u);
  EXPECT_EQ(time::format_local_rfc3339(once[0]).value(), "2025-01-10T09:00:00+01:00");
  // Overrides the Stockholm zone for the rest of the test; the two objects are destroyed in
  // reverse order, so the overrides unwind correctly nested.
  ScopedZone utc("UTC");
  // A zero offset is written as +00:00 and not as Z, which matters wherever these texts are
  // compared as strings.
  EXPECT_EQ(time::format_local_rfc3339(0).value(), "1970-01-01T00:00:00+00:00");

  // The strict form is exactly two digits, a colon and two digits, with hours up to 23 and minutes
  // up to 59. Seconds, a missing leading zero and surrounding blanks are all refused.
  for (const char* bad : {"24:00", "09:30:00", "9:30", "09:60", " 09:30", ""}) {
    EXPECT_FALSE(time::parse_hour_minute_strict(bad)) << bad;
  }
  EXPECT_EQ(time::parse_hour_minute_strict("23:59")->hour, 23);
}

// The input records can be read from an object by field name or from an array by position. The
// exact error texts are checked, so a change of wording or of a record's field count fails here.
TEST(CommunicationsCalendarRecords, ReadersAndWriters) {
  struct Case {
    json value;
    std::string message;
  };
  const auto read_week = [](const json& v) { return tovemar::json::from_value<CommunicationsCalendarWeekInput>(v); };
  EXPECT_TRUE(read_week(json::array({"2024-05-15", nullptr})));
  // An absent optional field reads as unset instead of failing.
  EXPECT_FALSE(read_week(json{{"weekStart", "2024-05-15"}})->force_refresh);
  // The positional form must carry every field, optional ones included: a single element is too
  // short although the object form may leave forceRefresh out.
  EXPECT_EQ(read_week(json::array({"2024-05-15"})).error(),
            "invalid length 1, expected struct CommunicationsCalendarWeekInput with 2 elements");
  // Surplus elements are an error too, with a wording of their own.
  EXPECT_EQ(read_week(json::array({"a", nullptr, 1})).error(), "invalid length 3, expected fewer elements in array");

  const auto read_upsert = [](const json& v) { return tovemar::json::from_value<CommunicationsCalendarEventUpsertInput>(v); };
  // Holds just the required fields, so taking any one away must fail, and the helpers below can
  // change one thing at a time from a known good input.
  const json minimal = {{"title", "T"}, {"date", "2025-03-10"}, {"allDay", true}, {"start", "09:00"},
                        {"end", "10:00"}, {"location", ""},      {"attendees", json::array()}, {"notes", ""}};
  const auto read = read_upsert(minimal);
  ASSERT_TRUE(read) << read.error();
  EXPECT_FALSE(read->reminder_minutes);
  // Sets one field on a fresh copy and returns the reader's error, or an empty string if the
  // changed input is still accepted.
  auto with = [&](const char* key, json v) {
    json copy = minimal;
    copy[key] = std::move(v);
    return error_of(read_upsert(copy));
  };
  // Removes the named fields from a copy, so one case cannot affect the next.
  auto without = [&](std::initializer_list<const char*> keys) {
    json copy = minimal;
    for (const char* k : keys) copy.erase(k);
    return error_of(read_upsert(copy));
  };
  // The helpers run while this table is built, so each value already holds an error text when the
  // loop compares it. Types are not converted: 15.0 is refused for an integer although it is a
  // whole number, and "true" is no boolean. With both notes and date gone, only date is reported.
  const Case cases[] = {
      {json(with("title", nullptr)), "invalid type: null, expected a string"},
      {json(with("reminderMinutes", 15.0)), "invalid type: floating point `15.0`, expected i64"},
      {json(with("reminderMinutes", "15")), "invalid type: string \"15\", expected i64"},
      {json(with("attendees", json::array({"a", nullptr}))), "invalid type: null, expected a string"},
      {json(with("attendees", "a")), "invalid type: string \"a\", expected a sequence"},
      {json(with("preserveTime", "true")), "invalid type: string \"true\", expected a boolean"},
      {json(without({"notes", "date"})), "missing field `date`"},
      {json(without({"allDay"})), "missing field `allDay`"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.value.get<std::string>(), c.message);
  EXPECT_EQ(read_upsert(json::array({"t"})).error(),
            "invalid length 1, expected struct CommunicationsCalendarEventUpsertInput with 15 elements");
  // The create record wraps the event under an input key, so the bare event fields are not
  // accepted in its place.
  EXPECT_EQ(tovemar::json::from_value<CommunicationsCalendarEventCreateInput>(minimal).error(), "missing field `input`");
  EXPECT_EQ(tovemar::json::from_value<CommunicationsCalendarEventUpdateInput>(json{{"eventId", 5}, {"input", minimal}}).error(),
            "invalid type: integer `5`, expected a string");
  // The positional form nests: the array gives the event id and the input, and the input itself
  // may still be an object.
  EXPECT_TRUE(tovemar::json::from_value<CommunicationsCalendarEventUpdateInput>(json::array({"e1", minimal})));
  EXPECT_EQ(tovemar::json::from_value<CommunicationsCalendarAvailabilityInput>(json::array({"2025-03-10"})).error(),
            "invalid length 1, expected struct CommunicationsCalendarAvailabilityInput with 9 elements");

  // Stored edit contexts: unreadable ones are simply none.
  EXPECT_FALSE(read_edit_context_text("null"));
  // The attendees list is the one field an object must have; an etag alone is not enough.
  EXPECT_FALSE(read_edit_context_text(R"({"etag":"x"})"));
  // A repeated key makes the whole text unreadable; neither of the two values wins.
  EXPECT_FALSE(read_edit_context_text(R"({"attendees":[],"etag":"a","etag":"b"})"));
  // Six elements are one short of the seven fields, while the next line, with all seven, is
  // accepted.
  EXPECT_FALSE(read_edit_context_text(R"([[],null,null,null,null,null])"));
  EXPECT_TRUE(read_edit_context_text(R"([[],null,null,null,null,null,null])"));
  const auto empty = read_edit_context_text(R"({"attendees":[]})");
  ASSERT_TRUE(empty);
  // The writer emits every field in a fixed order and spells unset ones as null, so a text read
  // with fields left out comes back in full form.
  EXPECT_EQ(tovemar::json::to_text(*empty).value(),
            R"({"attendees":[],"reminderMinutes":null,"description":null,"etag":null,"recurringEventId":null,)"
            R"("recurrence":null,"timeZoneSource":null})");
}

// The origin is derived from the title or from a source line in the notes, and anything unmatched
// is google_event. Locale choice for badges and reminder texts is checked alongside.
TEST(CommunicationsCalendarOrigin, TitlesNotesAndBadges) {
  struct Case {
    const char* title;
    const char* notes;
    const char* origin;
  };
  // The title must begin, after blanks and ignoring case, with the words and a hyphen directly
  // behind them; a space before the hyphen breaks the match. In notes any line may carry the
  // source, CRLF endings included, and KÄLLA shows that case folding covers letters beyond ASCII.
  // The label needs its colon attached, and extra words usually spoil the value, as "kundbokning
  // extra" shows.
  const Case cases[] = {
      {"Customer booking-Anna", "", "customer_booking"},
      {"  CUSTOMER BOOKING-Anna", "", "customer_booking"},
      {"Customer booking - Anna", "", "google_event"},
      {"Customer booking", "", "google_event"},
      {"x", "Källa: Kundbokning via webben", "customer_booking"},
      {"x", "intro\r\nSource: Team event\r\n", "team_event"},
      {"x", "source: team events", "google_event"},
      {"x", "Tovemar source: teamhändelse", "team_event"},
      {"x", "tovemar source: kundbokning extra", "google_event"},
      {"x", "KÄLLA: kundbokning", "customer_booking"},
      {"x", "\n\n  source :  customer_booking  ", "google_event"},
      {"x", "note: a\nsource: team_event", "team_event"},
  };
  for (const auto& c : cases) EXPECT_EQ(calendar_origin_kind(c.title, c.notes), c.origin) << c.title << "|" << c.notes;
  // The busy state comes first and the all-day badge is appended after it.
  EXPECT_EQ(calendar_badges("en", "tentative", true), (std::vector<std::string>{"Tentative", "All day"}));
  EXPECT_EQ(calendar_badges("sv", "tentative", true), (std::vector<std::string>{"Preliminär", "Heldag"}));
  EXPECT_EQ(calendar_badges("en", "busy", false), (std::vector<std::string>{"Busy"}));
  // A locale with a region such as sv_SE is treated as its language.
  EXPECT_EQ(calendar_badges("sv_SE", "focus", false), (std::vector<std::string>{"Fokus"}));
  EXPECT_EQ(reminder_summary_text("en", 1), "1 minutes before");
  EXPECT_EQ(reminder_summary_text("sv_SE", 30), "30 minuter före");
  // Locales without texts of their own fall back to English.
  EXPECT_EQ(reminder_summary_text("de", 30), "30 minutes before");
  // Zero, unset and negative minutes all read as no reminder, so a stored 0 shows the same text as
  // a NULL.
  EXPECT_EQ(reminder_summary_text("sv", 0), "Ingen påminnelse");
  EXPECT_EQ(reminder_summary_text("en", std::nullopt), "No reminder");
  EXPECT_EQ(reminder_summary_text("en", -5), "No reminder");
}

// Adds one connected account and a settable clock to the accounts fixture, plus helpers that look
// at the table directly, so the stored rows are checked apart from the store's own readers.
class CommunicationsCalendarStore : public AccountsFixture {
 protected:
  CommunicationsCalendarStore() { account = brokered_account(); }
  // Returns the chosen columns joined by a bar. Failures come back as text in angle brackets, so a
  // broken statement shows up in the comparison. The columns string is pasted into the SQL, which
  // lets a test pass expressions such as json_extract as well as names.
  std::string row(const std::string& id, const std::string& columns) {
    auto stmt = conn.prepare("SELECT " + columns + " FROM provider_calendar_events WHERE id = ?1");
    if (!stmt) return "<" + stmt.error().message + ">";
    (void)stmt->bind(1, id);
    auto found = stmt->step();
    if (!found || !*found) return "<no row>";
    std::string out;
    for (int i = 0; i < stmt->column_count(); ++i) {
      if (i) out += "|";
      // NULL is spelled out to keep it apart from an empty text.
      out += stmt->column_type(i) == db::ColumnType::Null ? "NULL" : stmt->column_text(i);
    }
    return out;
  }
  // Counts rows across all accounts and weeks, so it also sees those that a week query leaves out.
  std::int64_t count() {
    auto stmt = conn.prepare("SELECT count(*) FROM provider_calendar_events");
    (void)stmt->step();
    return stmt->column_i64(0);
  }
  // The parse also writes the row, so a test can read the table right after this call.
  Result<StoredCalendarEvent> put(const json& event, const std::string& week = "2024-05-13") {
    return parse_google_calendar_event(conn, account, week, event, clock);
  }
  ConnectedProviderAccountRecord account;
  std::int64_t now = 5'000;
  // Reads the member at each call, so assigning to now moves the time for all later writes.
  Clock clock = [this] { return now; };
};

TEST_F(CommunicationsCalendarStore, MapsGoogleEvents) {
  // Nearly every field holds a value that needs cleaning: a blank zone, odd case, padding, a
  // number among the recurrence rules, a fractional reminder and an attendee with no data.
  const json all_day = {{"id", "ev1"},
                        {"summary", "Offsite"},
                        {"start", {{"date", "2024-05-14"}, {"timeZone", "   "}}},
                        {"end", {{"date", "2024-05-15"}}},
                        {"transparency", "Transparent"},
                        {"description", "  Bring laptop \n"},
                        {"etag", " \"e1\" "},
                        {"recurrence", json::array({"RRULE:FREQ=WEEKLY", 3})},
                        {"reminders", {{"overrides", json::array({{{"minutes", 10.5}}, {{"minutes", 15}}})}}},
                        {"attendees", json::array({{{"email", "a@x"}}, {{"displayName", "B"}, {"email", "b@x"}},
                                                   {{"displayName", "C only"}}, json::object()})}};
  const auto stored = put(all_day);
  ASSERT_TRUE(stored) << stored.error();
  // The row id joins account, event id and start, with an all-day date written as midnight UTC.
  // The start is part of the key, so a moved event gets a new id.
  EXPECT_EQ(stored->id, "acc-1:ev1:2024-05-14T00:00:00Z");
  EXPECT_EQ(stored->provider_event_id, "ev1");
  // The count of 4 includes the empty attendee, while the summary lists the three that have a name
  // or an address, preferring the name. The fractional 10.5 is skipped and 15 becomes the
  // reminder; the blank zone falls back to UTC and Transparent, in whatever case, gives tentative.
  EXPECT_EQ(row(stored->id,
                "provider_kind, title, starts_at, ends_at, timezone, attendee_count, attendees_summary, "
                "notes_preview, reminder_minutes, busy_state, is_all_day, week_start, created_at"),
            "google|Offsite|2024-05-14T00:00:00Z|2024-05-15T00:00:00Z|UTC|4|a@x, B, C only|Bring laptop|15|"
            "tentative|1|2024-05-13|5000");
  // The edit context is stricter than the summary: only the two attendees with an email are kept.
  // The etag loses its outer blanks but keeps its own quotes, the number drops out of the
  // recurrence, and the blank zone is recorded as absent although the timezone column says UTC.
  EXPECT_EQ(row(stored->id, "edit_context_json"),
            R"({"attendees":[{"email":"a@x","displayName":null},{"email":"b@x","displayName":"B"}],)"
            R"("reminderMinutes":15,"description":"Bring laptop","etag":"\"e1\"","recurringEventId":null,)"
            R"("recurrence":["RRULE:FREQ=WEEKLY"],"timeZoneSource":"absent"})");

  // No end: the start; a zone in the end only; the ambiguity flag wins.
  const auto timed = put({{"id", "ev2"},
                          {"start", {{"dateTime", "2024-05-14T10:00:00+02:00"}}},
                          {"end", {{"timeZone", "Europe/Stockholm"}}},
                          {"reminders", {{"overrides", json::array({{{"minutes", 0}}})}}},
                          {"tovemarTimeZoneAmbiguous", true}});
  ASSERT_TRUE(timed) << timed.error();
  // A reminder of 0 is stored as 0 and not as NULL.
  EXPECT_EQ(row(timed->id, "ends_at, timezone, reminder_minutes, busy_state, is_all_day, json_extract(edit_context_json, '$.timeZoneSource')"),
            "2024-05-14T10:00:00+02:00|Europe/Stockholm|0|busy|0|ambiguous");

  // The event moved: its old start goes, the same version twice keeps id
  // and created_at.
  now = 6'000;
  // Same event id, start an hour later: the new row has another id, so the old one must be deleted
  // or the event would appear twice.
  const auto moved = put({{"id", "ev2"}, {"summary", "Later"}, {"start", {{"dateTime", "2024-05-14T11:00:00+02:00"}}}});
  ASSERT_TRUE(moved);
  EXPECT_EQ(row(timed->id, "id"), "<no row>");
  now = 7'000;
  ASSERT_TRUE(put({{"id", "ev2"}, {"summary", "Later!"}, {"start", {{"dateTime", "2024-05-14T11:00:00+02:00"}}}}));
  // Created at 6000 by the move and updated at 7000 by the repeat, which changed the title in
  // place.
  EXPECT_EQ(row(moved->id, "title, created_at, updated_at"), "Later!|6000|7000");

  // A numeric id, a missing start and a null event all give the same error key.
  for (const json& bad : {json{{"id", 5}, {"start", {{"date", "2024-05-14"}}}}, json{{"id", "x"}}, json(nullptr)}) {
    EXPECT_EQ(put(bad).error(), "communications.failedLoadCalendar") << bad;
  }
}

TEST_F(CommunicationsCalendarStore, ReplacesWeeksAndQueriesTheirWindow) {
  // The window for this week runs from 2024-05-12T00:00Z to 2024-05-21T00:00Z. One event ends
  // exactly at its opening and one starts exactly at its close, to test both edges; the other two
  // lie inside.
  const json first = json::array({
      {{"id", "late-sunday"}, {"start", {{"dateTime", "2024-05-12T22:00:00Z"}}}, {"end", {{"dateTime", "2024-05-12T23:00:00Z"}}}},
      {{"id", "ends-at-min"}, {"start", {{"dateTime", "2024-05-11T23:00:00Z"}}}, {"end", {{"dateTime", "2024-05-12T00:00:00Z"}}}},
      {{"id", "starts-at-max"}, {"start", {{"dateTime", "2024-05-21T00:00:00Z"}}}, {"end", {{"dateTime", "2024-05-21T01:00:00Z"}}}},
      {{"id", "booking"}, {"summary", "Customer booking-Anna"}, {"start", {{"date", "2024-05-14"}}}, {"end", {{"date", "2024-05-15"}}}},
  });
  // The result counts the events stored, including the two that the query will not return.
  ASSERT_EQ(store_calendar_week_events(conn, account, "2024-05-13", first, clock).value(), 4);
  const auto items = query_calendar_week(conn, account, "2024-05-13").value();
  // Touching an edge is not overlapping: an event must end after the window opens and start before
  // it closes.
  ASSERT_EQ(items.size(), 2u);
  // Items are ordered by start, not in the order of the input, so the Sunday event precedes the
  // booking on the 14th.
  EXPECT_EQ(items[0].provider_event_id, "late-sunday");
  EXPECT_EQ(items[1].origin_kind, "customer_booking");
  EXPECT_EQ(items[1].badges, (std::vector<std::string>{"Busy", "All day"}));
  EXPECT_EQ(tovemar::json::to_text(items[0]).value(),
            R"({"id":"acc-1:late-sunday:2024-05-12T22:00:00Z","providerAccountId":"acc-1","providerKind":"google",)"
            R"("providerEventId":"late-sunday","originKind":"google_event","title":"","startsAt":"2024-05-12T22:00:00Z",)"
            R"("endsAt":"2024-05-12T23:00:00Z","timezone":"UTC","locationSummary":"","attendeeCount":0,)"
            R"("reminderSummary":"No reminder","busyState":"busy","isAllDay":false,"badges":["Busy"]})");
  const auto state = read_provider_sync_state(conn, "acc-1", kScopeCalendarWeek, "2024-05-13").value();
  ASSERT_TRUE(state);
  EXPECT_EQ(state->synced_at, 5000);
  // The week counts as fresh for 300000 after the sync: 5000 + 300000 = 305000.
  EXPECT_EQ(state->stale_after, 305000);
  // The account row is stamped as well as the week's sync state, so both must move together.
  EXPECT_EQ(column("acc-1", "last_calendar_synced_at"), "5000");

  // An empty answer empties the window (the rows outside it stay) and still
  // stamps the week.
  now = 9'000;
  // An object instead of an array is taken as an answer without events, not as an error.
  ASSERT_EQ(store_calendar_week_events(conn, account, "2024-05-13", json::object(), clock).value(), 0);
  EXPECT_TRUE(query_calendar_week(conn, account, "2024-05-13").value().empty());
  // The two left are ends-at-min and starts-at-max, since deletion uses the same window as the
  // query.
  EXPECT_EQ(count(), 2);
  EXPECT_EQ(read_provider_sync_state(conn, "acc-1", kScopeCalendarWeek, "2024-05-13").value()->synced_at, 9000);

  // A bad event rolls the whole week back.
  ASSERT_EQ(store_calendar_week_events(conn, account, "2024-05-13", first, clock).value(), 4);
  now = 10'000;
  // The first event is valid and the second has no start, so the failure comes after writing has
  // begun.
  const json broken = json::array({{{"id", "ok"}, {"start", {{"date", "2024-05-15"}}}}, {{"id", "no-start"}}});
  EXPECT_EQ(store_calendar_week_events(conn, account, "2024-05-13", broken, clock).error(),
            "communications.failedLoadCalendar");
  // Both old events are back and the one with id ok is not added, so the deletion and the inserts
  // share one transaction.
  EXPECT_EQ(query_calendar_week(conn, account, "2024-05-13").value().size(), 2u);
  // The stamp is still 9000 although the clock reads 10000: a failed store leaves no sign of a
  // sync.
  EXPECT_EQ(column("acc-1", "last_calendar_synced_at"), "9000");
  EXPECT_EQ(store_calendar_week_events(conn, account, "13/05/2024", first, clock).error(),
            "communications.failedLoadCalendar");

  // A broken table: the query names the database's text.
  exec("ALTER TABLE provider_calendar_events RENAME COLUMN busy_state TO busy_state_old");
  // Database failures append their text to the error key after a colon, so a caller must match on
  // the prefix and not on the whole string.
  EXPECT_TRUE(query_calendar_week(conn, account, "2024-05-13").error().starts_with(
      "communications.failedLoadCalendar:no such column"));
}

TEST_F(CommunicationsCalendarStore, ReadsDetailsAndEditContexts) {
  // The detail reader takes its language from this setting and not from an argument, so it must be
  // stored before the read.
  exec("INSERT INTO settings (key, value) VALUES ('ui_locale', 'sv') ON CONFLICT(key) DO UPDATE SET value = 'sv'");
  const auto stored = put({{"id", "ev1"},
                           {"summary", "Plan"},
                           {"start", {{"dateTime", "2024-05-14T10:00:00Z"}, {"timeZone", "Europe/Stockholm"}}},
                           {"end", {{"dateTime", "2024-05-14T11:00:00Z"}}},
                           {"recurringEventId", "series-1"}})
                          .value();
  const auto detail = read_calendar_event_detail(conn, stored.id).value();
  ASSERT_TRUE(detail);
  // The start names its own zone, which makes the source explicit.
  EXPECT_EQ(detail->timezone_source, "explicit");
  EXPECT_EQ(detail->reminder_summary, "Ingen påminnelse");
  ASSERT_TRUE(detail->edit_context);
  EXPECT_EQ(detail->edit_context->recurring_event_id, "series-1");
  const std::string written = tovemar::json::to_text(*detail).value();
  EXPECT_TRUE(written.starts_with(R"({"id":")")) << written;
  // Fixes the position of editContext directly after busyState in the written text.
  EXPECT_NE(written.find(R"("reminderSummary":"Ingen påminnelse","busyState":"busy","editContext":{"attendees":[])"),
            std::string::npos)
      << written;

  // The text null stands for a row without a usable edit context.
  exec("UPDATE provider_calendar_events SET edit_context_json = 'null'");
  const auto plain = read_calendar_event_detail(conn, stored.id).value();
  // With no context to say where the zone came from, the source falls back to ambiguous.
  EXPECT_EQ(plain->timezone_source, "ambiguous");
  EXPECT_FALSE(plain->edit_context);
  // An unknown id is a success that holds nothing, unlike a database failure.
  EXPECT_FALSE(read_calendar_event_detail(conn, "nope").value());
  // The row is still found without a stored context, so callers get the event id and week needed
  // to address it.
  const auto context = read_event_edit_context(conn, stored.id).value();
  ASSERT_TRUE(context);
  EXPECT_EQ(context->provider_event_id, "ev1");
  EXPECT_EQ(context->week_start, "2024-05-13");
  EXPECT_TRUE(calendar_event_exists(conn, stored.id, "acc-1").value());
  // The account is part of the check: the right id under another account does not count.
  EXPECT_FALSE(calendar_event_exists(conn, stored.id, "acc-2").value());

  // Deletion goes by account and provider event id, not by the row id used for reading.
  ASSERT_TRUE(delete_calendar_event_row(conn, "acc-1", "ev1"));
  EXPECT_EQ(count(), 0);
  exec("UPDATE settings SET value = 'en' WHERE key = 'ui_locale'");
  // Comes last, since nothing in the table can be read afterwards; the next line shows a missing
  // table reported as an error and not as an unknown id.
  exec("DROP TABLE provider_calendar_events");
  EXPECT_TRUE(read_calendar_event_detail(conn, "x").error().starts_with("communications.failedLoadCalendar:no such table"));
}

// Builds a valid one-hour event on a Monday and lays the given changes over it, so each case
// states only what differs. The padded texts are there to show trimming.
json editor(json changes) {
  json input = {{"title", " Review "}, {"date", "2025-03-10"}, {"allDay", false}, {"start", "09:00"},
                {"end", "10:00"},      {"location", "  "},        {"attendees", json::array()}, {"notes", " n "}};
  for (auto& [k, v] : changes.items()) input[k] = v;
  return input;
}

// Goes through the record reader first, so the input must be one the reader accepts; only the
// editor's own rules are then left to fail.
Result<GoogleEventBody> build(const json& input) {
  return build_google_event_body(tovemar::json::from_value<CommunicationsCalendarEventUpsertInput>(input).value());
}

TEST(CommunicationsCalendarBody, EditorRulesInLocalTime) {
  // Wall times such as 09:00 take their offset from this zone, which is where the +01:00 and
  // +02:00 in the expected bodies come from.
  ScopedZone zone("Europe/Stockholm");
  struct Case {
    json changes;
    std::string error;
  };
  // The blank title is reported before the time problem in the same input. Explicit times need
  // start, end and a non-blank zone together, and each time needs an offset. They are compared as
  // instants: 10:00+01:00 is 09:00 UTC, equal to the given end, so the range is empty and refused.
  // The case at 02:30 on 2025-03-30 falls in the spring gap.
  const Case refusals[] = {
      {{{"title", "   "}, {"preserveTime", true}}, "communications.calendar.editor.titleRequired"},
      {{{"preserveTime", true}, {"startsAt", "2025-03-10T09:00:00+01:00"}}, "communications.calendar.editor.invalidDateTime"},
      {{{"date", "2025-3-10"}}, "communications.calendar.editor.invalidDateTime"},
      {{{"endDate", "2025-03-09"}}, "communications.calendar.editor.invalidRange"},
      {{{"end", "09:00"}}, "communications.calendar.editor.invalidRange"},
      {{{"start", "24:00"}}, "communications.calendar.editor.invalidDateTime"},
      {{{"start", "09:30:00"}}, "communications.calendar.editor.invalidDateTime"},
      {{{"timezone", "Europe/Stockholm"}}, "communications.calendar.editor.invalidDateTime"},
      {{{"date", "2025-03-30"}, {"start", "02:30"}, {"end", "04:00"}}, "communications.calendar.editor.invalidDateTime"},
      {{{"startsAt", "2025-03-10T09:00:00+01:00"}}, "communications.calendar.editor.invalidDateTime"},
      {{{"startsAt", "2025-03-10T09:00:00+01:00"}, {"endsAt", "2025-03-10T10:00:00+01:00"}, {"timezone", "  "}},
       "communications.calendar.editor.invalidDateTime"},
      {{{"startsAt", "2025-03-10T09:00:00"}, {"endsAt", "2025-03-10T10:00:00+01:00"}, {"timezone", "UTC"}},
       "communications.calendar.editor.invalidDateTime"},
      {{{"startsAt", "2025-03-10T10:00:00+01:00"}, {"endsAt", "2025-03-10T09:00:00Z"}, {"timezone", "UTC"}},
       "communications.calendar.editor.invalidRange"},
  };
  for (const auto& c : refusals) EXPECT_EQ(error_of(build(editor(c.changes))), c.error) << c.changes;

  // Addresses are trimmed and blank ones dropped, but duplicates stay, so four entries become two.
  const auto timed = build(editor({{"attendees", json::array({" a@x ", "", "  ", "a@x"})}, {"reminderMinutes", 10}}));
  ASSERT_TRUE(timed) << timed.error();
  EXPECT_EQ(timed->week_start, "2025-03-10");
  // The whole body is compared, so an extra key would fail too. Local times carry an offset and no
  // timeZone, and the given reminder turns the calendar's default off.
  EXPECT_EQ(timed->body.get(), (json{{"summary", "Review"},
                                     {"location", ""},
                                     {"description", "n"},
                                     {"attendees", json::array({{{"email", "a@x"}}, {{"email", "a@x"}}})},
                                     {"reminders", {{"useDefault", false},
                                                    {"overrides", json::array({{{"method", "popup"}, {"minutes", 10}}})}}},
                                     {"start", {{"dateTime", "2025-03-10T09:00:00+01:00"}}},
                                     {"end", {{"dateTime", "2025-03-10T10:00:00+01:00"}}}}));

  // The repeated hour: the earlier 02:30 starts, the later one ends.
  const auto overlap = build(editor({{"date", "2025-10-26"}, {"start", "02:30"}, {"end", "02:30"}}));
  // Equal wall times are refused on an ordinary day, but here they are an hour apart, 00:30 and
  // 01:30 UTC, and so form a valid range.
  ASSERT_TRUE(overlap) << overlap.error();
  EXPECT_EQ(overlap->body.get()["start"]["dateTime"], "2025-10-26T02:30:00+02:00");
  EXPECT_EQ(overlap->body.get()["end"]["dateTime"], "2025-10-26T02:30:00+01:00");

  // The start and timezone are nonsense on purpose: an all-day event must not look at them.
  const auto all_day = build(editor({{"allDay", true}, {"start", "x"}, {"timezone", "y"}, {"reminderMinutes", 0}}));
  ASSERT_TRUE(all_day);
  EXPECT_EQ(all_day->body.get()["start"], (json{{"date", "2025-03-10"}}));
  // The end date is exclusive, so a single day on the 10th ends on the 11th, and below an endDate
  // of the 12th is sent as the 13th.
  EXPECT_EQ(all_day->body.get()["end"], (json{{"date", "2025-03-11"}}));
  // A reminder of 0 gives an empty list of overrides.
  EXPECT_EQ(all_day->body.get()["reminders"]["overrides"], json::array());
  EXPECT_EQ(build(editor({{"allDay", true}, {"endDate", "2025-03-12"}}))->body.get()["end"],
            (json{{"date", "2025-03-13"}}));

  // These times lie on the 12th while the editor's date stays on the 10th, so the result shows
  // that explicit times win over date, start and end.
  const json explicit_times = {{"startsAt", "2025-03-12T09:00:00+01:00"}, {"endsAt", "2025-03-12T10:00:00+01:00"},
                               {"timezone", " Europe/Stockholm "}};
  const auto zoned = build(editor(explicit_times));
  ASSERT_TRUE(zoned);
  // The zone is sent as it was given, blanks included; trimming only decides whether it counts as
  // blank.
  EXPECT_EQ(zoned->body.get()["start"],
            (json{{"dateTime", "2025-03-12T09:00:00+01:00"}, {"timeZone", " Europe/Stockholm "}}));
  json absent = explicit_times;
  absent["timeZoneSource"] = "absent";
  // A source of absent means the event had no zone of its own, so none is written although the
  // input names one.
  EXPECT_EQ(build(editor(absent))->body.get()["end"], (json{{"dateTime", "2025-03-12T10:00:00+01:00"}}));
}

}  // namespace
}  // namespace tovemar::communications
