// Entries of the asynchronous communications commands of the calendar and
// the account refresh: each reads its input, hands the operation to the
// blocking pool and answers its result, or the command's fixed key when the
// job does not complete. The retired local Google sign-in always refuses.
#include "features/communications/account_sync_refresh.h"
#include "features/communications/async_job.h"
#include "features/communications/calendar_commands.h"
#include "features/communications/gmail.h"
#include "features/communications/token_lease.h"
#include "ipc/entries.h"

namespace tovemar::ipc {

namespace {

using db::DatabaseState;
using namespace tovemar::communications;

// The refresh's mail step: the folder's first page, replacing what is stored.
// The lifecycle lock is let go for the lease and the Gmail requests; every
// write takes it back and proves the file is still the one it began on.
Result<std::int64_t> refresh_mail_folder(DatabaseState& state, CalendarDatabase& db,
                                         const ConnectedProviderAccountRecord& account, const std::string& folder) {
  db.release();
  // The mail code works through the refresh's own connection and row-write handle, so no second
  // connection is opened here.
  const MailDatabase mail{state, db.conn(), db.row_writes()};
  auto page = sync_gmail_folder(mail, account, folder, std::nullopt, true);
  // The lock is taken back before the page's outcome is looked at, so a failed page still leaves
  // db relocked for the caller. If both the page and the relock failed, the relock's error is the
  // one answered.
  TRY_VOID(db.relock());
  if (!page) return fail(page.error());
  // The count of stored messages is the step's result; a failed page has already left with its own
  // error, unchanged.
  return page->stored;
}

// Touches neither argument; they are there to match the two binders given at registration. It
// answers a plain Status at once, with no job, although it is registered as asynchronous.
Status connect_google(const platform::AppHandle&, DatabaseState&) { return fail(std::string(kLegacyUnavailable)); }

// The input is moved into the closure because the job may run after this function has returned and
// its parameter is gone. For the same reason the closure uses the state handed to it as `s` and
// does not capture `state`. An absent input is passed on as an empty optional, so the operation
// decides what that means.
auto sync_refresh(DatabaseState& state, std::optional<CommunicationsSyncRefreshInput> input) {
  return communications_blocking_job<CommunicationsSyncRefreshResult>(
      state, kProviderUnavailable, [input = std::move(input)](DatabaseState& s) {
        return communications_sync_refresh(s, input);
      });
}

auto week_get(DatabaseState& state, CommunicationsCalendarWeekInput input) {
  return communications_blocking_job<CommunicationsCalendarWeekRecord>(
      state, kProviderUnavailable, [input = std::move(input)](DatabaseState& s) {
        return communications_calendar_week_get(s, input);
      });
}

// Only the event id travels into the job; nothing else of the input reaches the operation.
auto detail_get(DatabaseState& state, CommunicationsCalendarDetailInput input) {
  return communications_blocking_job<CommunicationsCalendarEventDetailRecord>(
      state, kProviderUnavailable, [id = std::move(input.event_id)](DatabaseState& s) {
        return communications_calendar_detail_get(s, id);
      });
}

// The command's argument wraps the editor's content in a member that is itself called `input`;
// that inner value alone is moved into the job.
auto event_create(DatabaseState& state, CommunicationsCalendarEventCreateInput input) {
  return communications_blocking_job<CommunicationsCalendarEventWriteResult>(
      state, kEditorFailedSave, [editor = std::move(input.input)](DatabaseState& s) {
        return communications_calendar_event_create(s, editor);
      });
}

// There is no payload to answer, hence `void`: success or an error key is all the caller gets.
// Unlike the create, the operation takes the whole input, so nothing is unpacked here.
auto event_update(DatabaseState& state, CommunicationsCalendarEventUpdateInput input) {
  return communications_blocking_job<void>(state, kEditorFailedSave, [input = std::move(input)](DatabaseState& s) {
    return communications_calendar_event_update(s, input);
  });
}

// Takes just the id, as the detail does, but has its own key, so a lost delete can be told from a
// lost save.
auto event_delete(DatabaseState& state, CommunicationsCalendarEventDeleteInput input) {
  return communications_blocking_job<void>(state, kEditorFailedDelete,
                                           [id = std::move(input.event_id)](DatabaseState& s) {
                                             return communications_calendar_event_delete(s, id);
                                           });
}

auto freebusy_query(DatabaseState& state, CommunicationsCalendarAvailabilityInput input) {
  return communications_blocking_job<CommunicationsCalendarAvailabilityResult>(
      state, kAvailabilityUnavailable, [input = std::move(input)](DatabaseState& s) {
        return communications_calendar_freebusy_query(s, input);
      });
}

}  // namespace

// Binders stand in the order of the entry function's parameters, and each binder's type has to fit
// the parameter it fills; changing one side means changing the other.
void register_communications_calendar_entries(Dispatcher& d) {
  // Hands the mail step over as a function, which the account refresh then calls for a folder. It
  // is installed along with the commands, before the refresh command is registered and can be
  // dispatched.
  install_mail_folder_refresh(refresh_mail_folder);
  d.async("communications_account_connect_google", connect_google, AppArg("app"), State<DatabaseState>("dbState"));
  // The optional type lets this command be called without an input; the calendar commands below
  // bind theirs as required types.
  d.async("communications_sync_refresh", sync_refresh, State<DatabaseState>("dbState"),
          Arg<std::optional<CommunicationsSyncRefreshInput>>("input"));
  d.async("communications_calendar_week_get", week_get, State<DatabaseState>("dbState"),
          Arg<CommunicationsCalendarWeekInput>("input"));
  d.async("communications_calendar_detail_get", detail_get, State<DatabaseState>("dbState"),
          Arg<CommunicationsCalendarDetailInput>("input"));
  d.async("communications_calendar_event_create", event_create, State<DatabaseState>("dbState"),
          Arg<CommunicationsCalendarEventCreateInput>("input"));
  d.async("communications_calendar_event_update", event_update, State<DatabaseState>("dbState"),
          Arg<CommunicationsCalendarEventUpdateInput>("input"));
  d.async("communications_calendar_event_delete", event_delete, State<DatabaseState>("dbState"),
          Arg<CommunicationsCalendarEventDeleteInput>("input"));
  d.async("communications_calendar_freebusy_query", freebusy_query, State<DatabaseState>("dbState"),
          Arg<CommunicationsCalendarAvailabilityInput>("input"));
}

}  // namespace tovemar::ipc
