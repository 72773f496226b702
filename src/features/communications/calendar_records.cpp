/*
 * Defines what TOVEMAR_RECORD_DECLARE announces for each record in calendar_records.h and turns
 * stored edit context text back into a record. The reader hands on no parse error, so its caller
 * sees either a whole record or nothing.
 */
#include "features/communications/calendar_records.h"

#include "json/json.h"

namespace tovemar::communications {

// A record added to the header with a DECLARE line needs its DEFINE line here as well.
TOVEMAR_RECORD_DEFINE(CommunicationsCalendarEditAttendeeRecord)
TOVEMAR_RECORD_DEFINE(CommunicationsCalendarEditContextRecord)
TOVEMAR_RECORD_DEFINE(CommunicationsCalendarEventItemRecord)
TOVEMAR_RECORD_DEFINE(CommunicationsCalendarEventDetailRecord)
TOVEMAR_RECORD_DEFINE(CommunicationsCalendarWeekRecord)
TOVEMAR_RECORD_DEFINE(CommunicationsCalendarWeekInput)
TOVEMAR_RECORD_DEFINE(CommunicationsCalendarDetailInput)
TOVEMAR_RECORD_DEFINE(CommunicationsCalendarEventDeleteInput)
TOVEMAR_RECORD_DEFINE(CommunicationsCalendarEventUpsertInput)
TOVEMAR_RECORD_DEFINE(CommunicationsCalendarEventCreateInput)
TOVEMAR_RECORD_DEFINE(CommunicationsCalendarEventUpdateInput)
TOVEMAR_RECORD_DEFINE(CommunicationsCalendarEventWriteResult)
TOVEMAR_RECORD_DEFINE(CommunicationsCalendarAvailabilityInput)
TOVEMAR_RECORD_DEFINE(CommunicationsCalendarAvailabilityResult)
TOVEMAR_RECORD_DEFINE(CommunicationsSyncRefreshInput)
TOVEMAR_RECORD_DEFINE(CommunicationsSyncRefreshResult)

std::optional<CommunicationsCalendarEditContextRecord> read_edit_context_text(std::string_view text) {
  // The stored text is read as written: a repeated key makes it unreadable.
  auto read = json::from_text<CommunicationsCalendarEditContextRecord>(text);
  if (!read) return std::nullopt;
  // The parsed record is local, so its attendee list and texts are moved out instead of copied.
  return std::move(*read);
}

}  // namespace tovemar::communications
