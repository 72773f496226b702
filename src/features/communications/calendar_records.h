// The records of the calendar: the command inputs the interface sends, the
// week items, event details and stored edit context it receives, and the
// results of event writes and free/busy questions. Output records write
// every key, an absent value as null.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "features/communications/provider_accounts.h"
#include "json/traits.h"

namespace tovemar::communications {

// One guest in the stored edit context. The editor form sends attendees as plain strings, so a
// display name held here has no field of its own to come back in.
struct CommunicationsCalendarEditAttendeeRecord {
  std::string email;
  // Absent and empty are different values, both in the comparison below and in the JSON.
  std::optional<std::string> display_name;
  // Defaulted, so a member added later is compared without a change here.
  friend bool operator==(const CommunicationsCalendarEditAttendeeRecord&,
                         const CommunicationsCalendarEditAttendeeRecord&) = default;
};
// Binds each member to its JSON key. Members use underscores and keys use camel case, so
// display_name travels as displayName.
TOVEMAR_RECORD(CommunicationsCalendarEditAttendeeRecord,
               field("email", &CommunicationsCalendarEditAttendeeRecord::email),
               field("displayName", &CommunicationsCalendarEditAttendeeRecord::display_name))
TOVEMAR_RECORD_DECLARE(CommunicationsCalendarEditAttendeeRecord)

// Stored as JSON text in provider_calendar_events.edit_context_json.
struct CommunicationsCalendarEditContextRecord {
  // Order counts in the comparison: the same two guests listed the other way round make two
  // contexts unequal.
  std::vector<CommunicationsCalendarEditAttendeeRecord> attendees;
  // Same type as in the editor form, so a stored reminder can go back without conversion, its
  // absence included.
  std::optional<std::int64_t> reminder_minutes;
  std::optional<std::string> description;
  // In the Google Calendar API an etag identifies one version of a resource, so a stored one goes
  // stale once the event changes there.
  std::optional<std::string> etag;
  // Google sets recurringEventId on a single instance and recurrence on the series itself. A test
  // for a repeating event that looks at only one of the two members misses the other kind.
  std::optional<std::string> recurring_event_id;
  // Google gives these as RFC 5545 lines, such as "RRULE:FREQ=WEEKLY". An absent list and an empty
  // one do not compare equal.
  std::optional<std::vector<std::string>> recurrence;
  std::optional<std::string> time_zone_source;
  friend bool operator==(const CommunicationsCalendarEditContextRecord&,
                         const CommunicationsCalendarEditContextRecord&) = default;
};
// These keys are also the storage format: read_edit_context_text parses the stored text through
// this record, so renaming a key changes how rows already written are read.
TOVEMAR_RECORD(CommunicationsCalendarEditContextRecord,
               field("attendees", &CommunicationsCalendarEditContextRecord::attendees),
               field("reminderMinutes", &CommunicationsCalendarEditContextRecord::reminder_minutes),
               field("description", &CommunicationsCalendarEditContextRecord::description),
               field("etag", &CommunicationsCalendarEditContextRecord::etag),
               field("recurringEventId", &CommunicationsCalendarEditContextRecord::recurring_event_id),
               field("recurrence", &CommunicationsCalendarEditContextRecord::recurrence),
               field("timeZoneSource", &CommunicationsCalendarEditContextRecord::time_zone_source))
TOVEMAR_RECORD_DECLARE(CommunicationsCalendarEditContextRecord)

struct CommunicationsCalendarEventItemRecord {
  // Two identifiers travel side by side, this one and provider_event_id. Both are plain strings,
  // so the compiler does not catch one passed for the other.
  std::string id;
  std::string provider_account_id;
  // The kinds and busy_state are free text, not enums. The record accepts any value, so code that
  // branches on them needs a case for one it does not know.
  std::string provider_kind;
  std::string provider_event_id;
  std::string origin_kind;
  std::string title;
  // Both times are text, and nothing in the record checks that the end follows the start.
  std::string starts_at;
  std::string ends_at;
  std::string timezone;
  std::string location_summary;
  // Only the number is carried here; the guests themselves are listed in the edit context of the
  // event detail.
  std::int64_t attendee_count = 0;
  std::string reminder_summary;
  std::string busy_state;
  // Without the initializer a record built in C++ and left unset would hold an indeterminate
  // value.
  bool is_all_day = false;
  std::vector<std::string> badges;
  // Makes lists of items comparable too, though the week record that holds such a list declares no
  // comparison of its own.
  friend bool operator==(const CommunicationsCalendarEventItemRecord&,
                         const CommunicationsCalendarEventItemRecord&) = default;
};
// The table is kept by hand. A member left out of it would still count in the comparison above but
// would not appear in the JSON.
TOVEMAR_RECORD(CommunicationsCalendarEventItemRecord, field("id", &CommunicationsCalendarEventItemRecord::id),
               field("providerAccountId", &CommunicationsCalendarEventItemRecord::provider_account_id),
               field("providerKind", &CommunicationsCalendarEventItemRecord::provider_kind),
               field("providerEventId", &CommunicationsCalendarEventItemRecord::provider_event_id),
               field("originKind", &CommunicationsCalendarEventItemRecord::origin_kind),
               field("title", &CommunicationsCalendarEventItemRecord::title),
               field("startsAt", &CommunicationsCalendarEventItemRecord::starts_at),
               field("endsAt", &CommunicationsCalendarEventItemRecord::ends_at),
               field("timezone", &CommunicationsCalendarEventItemRecord::timezone),
               field("locationSummary", &CommunicationsCalendarEventItemRecord::location_summary),
               field("attendeeCount", &CommunicationsCalendarEventItemRecord::attendee_count),
               field("reminderSummary", &CommunicationsCalendarEventItemRecord::reminder_summary),
               field("busyState", &CommunicationsCalendarEventItemRecord::busy_state),
               field("isAllDay", &CommunicationsCalendarEventItemRecord::is_all_day),
               field("badges", &CommunicationsCalendarEventItemRecord::badges))
TOVEMAR_RECORD_DECLARE(CommunicationsCalendarEventItemRecord)

struct CommunicationsCalendarEventDetailRecord {
  // The detail pairs plain texts about the event with the structured values of edit_context. The
  // account, kind and badge members of the week item have no counterpart here.
  std::string id;
  std::string provider_event_id;
  std::string title;
  bool is_all_day = false;
  std::string starts_at;
  std::string ends_at;
  std::string timezone;
  // The key is timezoneSource with a small z, while the edit context and the editor form use
  // timeZoneSource. Code that copies between them by key has to allow for the difference.
  std::string timezone_source;
  std::string location_summary;
  // One string for all guests; separate addresses are found in the attendees of edit_context.
  std::string attendees_summary;
  std::string notes_preview;
  std::string reminder_summary;
  std::string busy_state;
  // The type matches what read_edit_context_text returns, so an event whose stored text cannot be
  // read can still have a detail, with null here. Check it before use.
  std::optional<CommunicationsCalendarEditContextRecord> edit_context;
  // Compares the edit context by value: two absent ones are equal, an absent and a present one are
  // not.
  friend bool operator==(const CommunicationsCalendarEventDetailRecord&,
                         const CommunicationsCalendarEventDetailRecord&) = default;
};
TOVEMAR_RECORD(CommunicationsCalendarEventDetailRecord, field("id", &CommunicationsCalendarEventDetailRecord::id),
               field("providerEventId", &CommunicationsCalendarEventDetailRecord::provider_event_id),
               field("title", &CommunicationsCalendarEventDetailRecord::title),
               field("isAllDay", &CommunicationsCalendarEventDetailRecord::is_all_day),
               field("startsAt", &CommunicationsCalendarEventDetailRecord::starts_at),
               field("endsAt", &CommunicationsCalendarEventDetailRecord::ends_at),
               field("timezone", &CommunicationsCalendarEventDetailRecord::timezone),
               field("timezoneSource", &CommunicationsCalendarEventDetailRecord::timezone_source),
               field("locationSummary", &CommunicationsCalendarEventDetailRecord::location_summary),
               field("attendeesSummary", &CommunicationsCalendarEventDetailRecord::attendees_summary),
               field("notesPreview", &CommunicationsCalendarEventDetailRecord::notes_preview),
               field("reminderSummary", &CommunicationsCalendarEventDetailRecord::reminder_summary),
               field("busyState", &CommunicationsCalendarEventDetailRecord::busy_state),
               field("editContext", &CommunicationsCalendarEventDetailRecord::edit_context))
TOVEMAR_RECORD_DECLARE(CommunicationsCalendarEventDetailRecord)

struct CommunicationsCalendarWeekRecord {
  // Goes out under weekStart, the same key the week input uses to ask for a week.
  std::string week_start;
  std::string week_end;
  // An empty list is a valid week, so its size does not tell a failed refresh from a week without
  // events.
  std::vector<CommunicationsCalendarEventItemRecord> items;
  // Stands beside the items and not in their place, so one answer can carry both events and an
  // error.
  std::optional<std::string> refresh_error;
};
TOVEMAR_RECORD(CommunicationsCalendarWeekRecord, field("weekStart", &CommunicationsCalendarWeekRecord::week_start),
               field("weekEnd", &CommunicationsCalendarWeekRecord::week_end),
               field("items", &CommunicationsCalendarWeekRecord::items),
               field("refreshError", &CommunicationsCalendarWeekRecord::refresh_error))
TOVEMAR_RECORD_DECLARE(CommunicationsCalendarWeekRecord)

struct CommunicationsCalendarWeekInput {
  // The Google fetch expects the Monday of the week as "YYYY-MM-DD". Here it is just a string, so
  // another weekday or a malformed date is not refused by the type.
  std::string week_start;
  // Has three states: absent, false and true. Testing the optional itself gives true even when
  // false was sent, so the value has to be read, for instance with value_or.
  std::optional<bool> force_refresh;
};
TOVEMAR_RECORD(CommunicationsCalendarWeekInput, field("weekStart", &CommunicationsCalendarWeekInput::week_start),
               field("forceRefresh", &CommunicationsCalendarWeekInput::force_refresh))
TOVEMAR_RECORD_DECLARE(CommunicationsCalendarWeekInput)

struct CommunicationsCalendarDetailInput {
  // communications_calendar_detail_get takes the bare string; this record gives it the JSON form
  // with the key eventId.
  std::string event_id;
};
TOVEMAR_RECORD(CommunicationsCalendarDetailInput, field("eventId", &CommunicationsCalendarDetailInput::event_id))
TOVEMAR_RECORD_DECLARE(CommunicationsCalendarDetailInput)

struct CommunicationsCalendarEventDeleteInput {
  // Same shape as the detail input but a type of its own, so either can gain a member without
  // touching the other.
  std::string event_id;
};
TOVEMAR_RECORD(CommunicationsCalendarEventDeleteInput,
               field("eventId", &CommunicationsCalendarEventDeleteInput::event_id))
TOVEMAR_RECORD_DECLARE(CommunicationsCalendarEventDeleteInput)

// The event editor's form. Reading checks JSON types only; the body
// builder validates the texts.
struct CommunicationsCalendarEventUpsertInput {
  // Create and update share this form; each wraps it under the key input.
  std::string title;
  // Has no absent state, only an empty string, while end_date can be truly missing.
  std::string date;
  std::optional<std::string> end_date;
  std::optional<std::string> timezone;
  // Times can come in two ways, as starts_at and ends_at or as start and end. The members do not
  // exclude each other, so both pairs may be filled in one input.
  std::optional<std::string> starts_at;
  std::optional<std::string> ends_at;
  std::optional<bool> preserve_time;
  // Has the same key and type as in the edit context, so the value can be sent back as it was
  // received.
  std::optional<std::string> time_zone_source;
  bool all_day = false;
  std::string start;
  std::string end;
  std::string location;
  // Entries arrive as sent: a list of "a", "a" and "" is still three entries after reading, with
  // the duplicate and the empty text kept.
  std::vector<std::string> attendees;
  // Absent and 0 are different answers. A negative number has the right JSON type too, so it
  // passes reading.
  std::optional<std::int64_t> reminder_minutes;
  std::string notes;
};
// Several members share a type, so a key bound to the wrong one still compiles; start and end are
// such a pair.
TOVEMAR_RECORD(CommunicationsCalendarEventUpsertInput,
               field("title", &CommunicationsCalendarEventUpsertInput::title),
               field("date", &CommunicationsCalendarEventUpsertInput::date),
               field("endDate", &CommunicationsCalendarEventUpsertInput::end_date),
               field("timezone", &CommunicationsCalendarEventUpsertInput::timezone),
               field("startsAt", &CommunicationsCalendarEventUpsertInput::starts_at),
               field("endsAt", &CommunicationsCalendarEventUpsertInput::ends_at),
               field("preserveTime", &CommunicationsCalendarEventUpsertInput::preserve_time),
               field("timeZoneSource", &CommunicationsCalendarEventUpsertInput::time_zone_source),
               field("allDay", &CommunicationsCalendarEventUpsertInput::all_day),
               field("start", &CommunicationsCalendarEventUpsertInput::start),
               field("end", &CommunicationsCalendarEventUpsertInput::end),
               field("location", &CommunicationsCalendarEventUpsertInput::location),
               field("attendees", &CommunicationsCalendarEventUpsertInput::attendees),
               field("reminderMinutes", &CommunicationsCalendarEventUpsertInput::reminder_minutes),
               field("notes", &CommunicationsCalendarEventUpsertInput::notes))
TOVEMAR_RECORD_DECLARE(CommunicationsCalendarEventUpsertInput)

struct CommunicationsCalendarEventCreateInput {
  // The form sits one level down in the JSON, under input, although
  // communications_calendar_event_create takes the form itself.
  CommunicationsCalendarEventUpsertInput input;
};
TOVEMAR_RECORD(CommunicationsCalendarEventCreateInput,
               field("input", &CommunicationsCalendarEventCreateInput::input))
TOVEMAR_RECORD_DECLARE(CommunicationsCalendarEventCreateInput)

struct CommunicationsCalendarEventUpdateInput {
  // Kept outside the form, so only an update names an existing event. The update command takes
  // this whole record.
  std::string event_id;
  // A full form and not a set of changes: plain members such as notes have no absent state, so an
  // empty text cannot be told from one left unchanged.
  CommunicationsCalendarEventUpsertInput input;
};
TOVEMAR_RECORD(CommunicationsCalendarEventUpdateInput,
               field("eventId", &CommunicationsCalendarEventUpdateInput::event_id),
               field("input", &CommunicationsCalendarEventUpdateInput::input))
TOVEMAR_RECORD_DECLARE(CommunicationsCalendarEventUpdateInput)

struct CommunicationsCalendarEventWriteResult {
  // The result of a create. Update and delete return a bare Status and hand back no identifiers.
  std::string event_id;
  std::string provider_event_id;
};
TOVEMAR_RECORD(CommunicationsCalendarEventWriteResult,
               field("eventId", &CommunicationsCalendarEventWriteResult::event_id),
               field("providerEventId", &CommunicationsCalendarEventWriteResult::provider_event_id))
TOVEMAR_RECORD_DECLARE(CommunicationsCalendarEventWriteResult)

struct CommunicationsCalendarAvailabilityInput {
  // The date and time members match those of the editor form in name and type, but preserve_time
  // and time_zone_source are not among them.
  std::string date;
  std::optional<std::string> end_date;
  std::optional<std::string> timezone;
  std::optional<std::string> starts_at;
  std::optional<std::string> ends_at;
  bool all_day = false;
  std::string start;
  std::string end;
  // The key is attendeeEmails here but attendees in the editor form.
  std::vector<std::string> attendee_emails;
};
TOVEMAR_RECORD(CommunicationsCalendarAvailabilityInput,
               field("date", &CommunicationsCalendarAvailabilityInput::date),
               field("endDate", &CommunicationsCalendarAvailabilityInput::end_date),
               field("timezone", &CommunicationsCalendarAvailabilityInput::timezone),
               field("startsAt", &CommunicationsCalendarAvailabilityInput::starts_at),
               field("endsAt", &CommunicationsCalendarAvailabilityInput::ends_at),
               field("allDay", &CommunicationsCalendarAvailabilityInput::all_day),
               field("start", &CommunicationsCalendarAvailabilityInput::start),
               field("end", &CommunicationsCalendarAvailabilityInput::end),
               field("attendeeEmails", &CommunicationsCalendarAvailabilityInput::attendee_emails))
TOVEMAR_RECORD_DECLARE(CommunicationsCalendarAvailabilityInput)

struct CommunicationsCalendarAvailabilityResult {
  // The command returns this record inside a Result, so the status belongs to an answered question
  // and is separate from an error of the command itself.
  std::string status;
  // The counts start at 0 and are independent members. Nothing here keeps the busy count at or
  // below the checked one; the code that fills them has to.
  std::int64_t checked_attendee_count = 0;
  std::int64_t busy_attendee_count = 0;
  std::int64_t unavailable_attendee_count = 0;
  friend bool operator==(const CommunicationsCalendarAvailabilityResult&,
                         const CommunicationsCalendarAvailabilityResult&) = default;
};
TOVEMAR_RECORD(CommunicationsCalendarAvailabilityResult,
               field("status", &CommunicationsCalendarAvailabilityResult::status),
               field("checkedAttendeeCount", &CommunicationsCalendarAvailabilityResult::checked_attendee_count),
               field("busyAttendeeCount", &CommunicationsCalendarAvailabilityResult::busy_attendee_count),
               field("unavailableAttendeeCount",
                     &CommunicationsCalendarAvailabilityResult::unavailable_attendee_count))
TOVEMAR_RECORD_DECLARE(CommunicationsCalendarAvailabilityResult)

struct CommunicationsSyncRefreshInput {
  // The two members are independent: either can be sent alone, and an input with neither is still
  // a well-formed record.
  std::optional<std::string> email_folder;
  std::optional<std::string> week_start;
};
TOVEMAR_RECORD(CommunicationsSyncRefreshInput, field("emailFolder", &CommunicationsSyncRefreshInput::email_folder),
               field("weekStart", &CommunicationsSyncRefreshInput::week_start))
TOVEMAR_RECORD_DECLARE(CommunicationsSyncRefreshInput)

struct CommunicationsSyncRefreshResult {
  // Holds the whole account record and not just its identifier.
  std::optional<ConnectedProviderAccountRecord> account;
  // Mail and calendar are counted apart. A 0 alone does not tell a failed refresh from one that
  // found nothing, so read the error members with it.
  std::int64_t refreshed_email_count = 0;
  std::int64_t refreshed_calendar_count = 0;
  // Code and message are separate optionals that nothing ties together, so test each before use.
  // They stand beside the counts, which lets one result report both refreshed entries and an
  // error.
  std::optional<std::string> error_code;
  std::optional<std::string> error_message;
};
TOVEMAR_RECORD(CommunicationsSyncRefreshResult, field("account", &CommunicationsSyncRefreshResult::account),
               field("refreshedEmailCount", &CommunicationsSyncRefreshResult::refreshed_email_count),
               field("refreshedCalendarCount", &CommunicationsSyncRefreshResult::refreshed_calendar_count),
               field("errorCode", &CommunicationsSyncRefreshResult::error_code),
               field("errorMessage", &CommunicationsSyncRefreshResult::error_message))
TOVEMAR_RECORD_DECLARE(CommunicationsSyncRefreshResult)

// The stored edit context; none when the text is not a readable one (the
// column default "null" included).
std::optional<CommunicationsCalendarEditContextRecord> read_edit_context_text(std::string_view text);

}  // namespace tovemar::communications
