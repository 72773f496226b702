// The calendar commands against Google Calendar: the week view with its
// refresh, event detail, create, update and delete, and free/busy. Each runs
// on the blocking pool with a connection of its own, holding the lifecycle
// lock while it reads or writes and letting it go across every Google
// request; before writing again it proves the database file is still the
// one it opened.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "features/communications/calendar_records.h"
#include "features/communications/provider_accounts.h"
#include "features/communications/token_lease.h"
#include "db/database_state.h"
#include "db/lifecycle_state.h"
#include "db/sqlite.h"
#include "state/scope_tokens.h"
#include "util/poison.h"
#include "util/result.h"

namespace tovemar::communications {

inline constexpr std::string_view kEditorRecurringReadonly = "communications.calendar.editor.recurringReadonly";
inline constexpr std::string_view kEditorCannotSaveOffline = "communications.calendar.editor.cannotSaveOffline";
inline constexpr std::string_view kEditorFailedSave = "communications.calendar.editor.failedSave";
inline constexpr std::string_view kEditorCannotDeleteOffline = "communications.calendar.editor.cannotDeleteOffline";
inline constexpr std::string_view kEditorFailedDelete = "communications.calendar.editor.failedDelete";
inline constexpr std::string_view kAvailabilityUnavailable = "communications.calendar.availabilityUnavailable";

inline constexpr std::string_view kCalendarEventsPath = "/calendar/v3/calendars/primary/events";
inline constexpr std::string_view kFreeBusyPath = "/calendar/v3/freeBusy";

// The clock of the freshness checks and the rows written.
struct CalendarOptions {
  Clock clock;
};

// The active database of one blocking command. Opened under the lifecycle
// lock with an operation token bound to the file; `release` lets the lock
// go for a network wait and `relock` takes it back, refusing with
// "mail_scope_changed" when the file is no longer the one opened.
class CalendarDatabase {
 public:
  static Result<CalendarDatabase> open(db::DatabaseState& state);
  db::Connection& conn() { return conn_; }
  void release();
  Status relock();
  // Account-row writes of a token lease made while the lock is let go.
  AccountRowWrites row_writes();

 private:
  CalendarDatabase(db::DatabaseState& state, PoisonGuard<db::DatabaseFileLifecycle> guard, db::Connection conn,
                   state::NativeWorkspaceOperationToken token);
  db::DatabaseState* state_;
  std::optional<PoisonGuard<db::DatabaseFileLifecycle>> lifecycle_;
  db::Connection conn_;
  state::NativeWorkspaceOperationToken token_;
};

// Fetches the week (Monday "YYYY-MM-DD") from Google, at most four pages of
// 250 events, and replaces the stored week with it. Returns the number of
// events stored. The lock is let go for the lease and the requests and held
// again when this returns.
Result<std::int64_t> fetch_google_calendar_week(db::DatabaseState& state, CalendarDatabase& db,
                                                const ConnectedProviderAccountRecord& account,
                                                std::string_view week_start, const CalendarOptions& options = {});

Result<CommunicationsCalendarWeekRecord> communications_calendar_week_get(db::DatabaseState& state,
                                                                          CommunicationsCalendarWeekInput input,
                                                                          const CalendarOptions& options = {});
Result<CommunicationsCalendarEventDetailRecord> communications_calendar_detail_get(db::DatabaseState& state,
                                                                                  const std::string& event_id);
Result<CommunicationsCalendarEventWriteResult> communications_calendar_event_create(
    db::DatabaseState& state, const CommunicationsCalendarEventUpsertInput& input,
    const CalendarOptions& options = {});
Status communications_calendar_event_update(db::DatabaseState& state,
                                            const CommunicationsCalendarEventUpdateInput& input,
                                            const CalendarOptions& options = {});
Status communications_calendar_event_delete(db::DatabaseState& state, const std::string& event_id,
                                            const CalendarOptions& options = {});
Result<CommunicationsCalendarAvailabilityResult> communications_calendar_freebusy_query(
    db::DatabaseState& state, const CommunicationsCalendarAvailabilityInput& input,
    const CalendarOptions& options = {});

}  // namespace tovemar::communications
