// The local calendar mirror, provider_calendar_events: week arithmetic on
// "YYYY-MM-DD" texts, the padded week window, the stored-week query with
// each event's origin and badges, the week replacement and single-event
// write of Google event objects, the detail and edit-context reads, and the
// Google event body built from the editor's input. Nothing here reaches the
// network; every function works on the caller's connection.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "features/communications/calendar_records.h"
#include "features/communications/provider_accounts.h"
#include "db/sqlite.h"
#include "json/value.h"
#include "util/result.h"

namespace tovemar::communications {

inline constexpr std::string_view kFailedLoadCalendar = "communications.failedLoadCalendar";
// Followed directly, without a space, by the database's text.
inline constexpr std::string_view kFailedLoadCalendarDetail = "communications.failedLoadCalendar:";
inline constexpr std::string_view kEditorTitleRequired = "communications.calendar.editor.titleRequired";
inline constexpr std::string_view kEditorInvalidDateTime = "communications.calendar.editor.invalidDateTime";
inline constexpr std::string_view kEditorInvalidRange = "communications.calendar.editor.invalidRange";

inline constexpr std::string_view kOriginGoogleEvent = "google_event";
inline constexpr std::string_view kOriginCustomerBooking = "customer_booking";
inline constexpr std::string_view kOriginTeamEvent = "team_event";

// The Monday of the week holding the day: an RFC 3339 date-time is taken as
// its date in the process time zone, anything else must be exactly
// "YYYY-MM-DD". Failure: "communications.failedLoadCalendar".
Result<std::string> parse_week_start(std::string_view text);
// The date re-formatted and the date six days later (the input need not be
// a Monday). Failure: "communications.failedLoadCalendar".
Result<std::pair<std::string, std::string>> week_end_from_start(std::string_view week_start);
// The padded window (timeMin, timeMax): midnight UTC of the day before and
// of eight days after. Failure: "communications.failedLoadCalendar".
Result<std::pair<std::string, std::string>> calendar_week_bounds(std::string_view week_start);

// "{n} minutes before" / "{n} minuter före" for a positive count, else
// "No reminder" / "Ingen påminnelse"; Swedish when the locale normalises to
// "sv".
std::string reminder_summary_text(std::string_view locale, std::optional<std::int64_t> minutes);
// "customer_booking", "team_event" or "google_event" from the title and the
// notes' "source:" lines.
std::string calendar_origin_kind(std::string_view title, std::string_view notes);
// The busy label, then "All day" for an all-day event, in the locale.
std::vector<std::string> calendar_badges(std::string_view locale, std::string_view busy_state, bool all_day);

// The account's stored events overlapping the padded window of the week,
// by starts_at text, the most recently updated first on a tie. Database
// failures: "communications.failedLoadCalendar:" and the database's text.
Result<std::vector<CommunicationsCalendarEventItemRecord>> query_calendar_week(
    db::Connection& conn, const ConnectedProviderAccountRecord& account, std::string_view week_start);

struct StoredCalendarEvent {
  std::string id;
  std::string provider_event_id;
};

// Maps one Google event object to its row and writes it (rows of the same
// event under another start go), inside the caller's transaction when one
// is open and in one of its own otherwise.
Result<StoredCalendarEvent> parse_google_calendar_event(db::Connection& conn,
                                                        const ConnectedProviderAccountRecord& account,
                                                        std::string_view week_start, const nlohmann::json& event,
                                                        const Clock& clock = {});

// Replaces the account's rows overlapping the week's padded window by the
// events (a JSON array), stamps the week's sync state fresh for five minutes
// and the account's calendar sync time, all in one transaction. Returns the
// number of events written.
Result<std::int64_t> store_calendar_week_events(db::Connection& conn, const ConnectedProviderAccountRecord& account,
                                                std::string_view week_start, const nlohmann::json& events,
                                                const Clock& clock = {});

// The detail of the row with that id (any account); none when there is none.
Result<std::optional<CommunicationsCalendarEventDetailRecord>> read_calendar_event_detail(db::Connection& conn,
                                                                                          std::string_view event_id);

struct StoredEditContext {
  std::string provider_event_id;
  std::string week_start;
  std::optional<CommunicationsCalendarEditContextRecord> edit_context;
};
Result<std::optional<StoredEditContext>> read_event_edit_context(db::Connection& conn, std::string_view event_id);

// Whether that row belongs to that account; the database's own error.
db::DbResult<bool> calendar_event_exists(db::Connection& conn, std::string_view event_id,
                                         std::string_view account_id);

// Every stored row of that Google event of the account, whatever its week.
Status delete_calendar_event_row(db::Connection& conn, std::string_view account_id,
                                 std::string_view provider_event_id);

struct GoogleEventBody {
  std::string week_start;
  json::Value body;
};
// The Google Calendar event the editor's input describes, with the Monday
// of its week; timed events are read in the process time zone. Errors: the
// editor keys.
Result<GoogleEventBody> build_google_event_body(const CommunicationsCalendarEventUpsertInput& input);

}  // namespace tovemar::communications
