// Entries of the database commands: the active database file, the recovery
// check and the removal of a user's local data.
#include "state/runtime_state.h"
#include "db_setup/account_purge.h"
#include "db_setup/database_selection.h"
#include "ipc/entries.h"

namespace tovemar::ipc {

namespace {

constexpr std::string_view kPurgeWorkerFailed = "Deleted-account cleanup worker failed";

// Reads its arguments inside the task, then removes the files on the
// blocking pool with an owned copy of the state; nothing waits for the job.
void db_purge_deleted_account_data_task(CommandInvocation& inv) {
  auto state = Binder<SharedState<db::DatabaseState>>::bind(inv, SharedState<db::DatabaseState>("dbState"));
  if (!state) return inv.responder.reject_text(state.error());
  auto user_id = read_arg<std::string>(inv, "userId");
  if (!user_id) return inv.responder.reject_text(user_id.error());

  using Outcome = decltype(db_setup::db_purge_deleted_account_data(**state, *user_id));
  answer_when_done(inv, platform::BlockingJob<Outcome>{
                            [copy = db::DatabaseState(**state), user = std::move(*user_id)]() mutable {
                              return db_setup::db_purge_deleted_account_data(copy, user);
                            },
                            [](const platform::JoinError&) -> Outcome { return fail(std::string(kPurgeWorkerFailed)); }});
}

}  // namespace

void register_database_entries(Dispatcher& d) {
  d.sync("db_use_user", db_setup::db_use_user, AppArg("appHandle"), State<state::AppRuntimeState>("runtime"),
         State<db::DatabaseState>("dbState"), Arg<std::string>("userId"));
  d.sync("db_use_local", db_setup::db_use_local, AppArg("appHandle"), State<db::DatabaseState>("dbState"));
  d.sync("db_check_recovery", db_setup::db_check_recovery, State<db::DatabaseState>("dbState"));
  d.sync("db_delete_user_data", db_setup::db_delete_user_data, State<db::DatabaseState>("dbState"),
         Arg<std::string>("userId"));
  d.async_raw("db_purge_deleted_account_data", db_purge_deleted_account_data_task);
}

}  // namespace tovemar::ipc
