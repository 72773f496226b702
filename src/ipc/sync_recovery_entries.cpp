// Entries of the sync recovery commands: the reads, the actionable list,
// the two exports and the three review actions. Each binds the application
// and the database state, then its payload keys in order.
#include "ipc/entries.h"
#include "sync_recovery/commands.h"

namespace tovemar::ipc {

// Registers the recovery commands, each scoped by a required workspaceId that follows the two
// state binders. Reads and exports add an optional limit or destination path where they have one.
// The review actions add an actionLocator, which names the item to act on, and then their own
// input or confirmation.
void register_sync_recovery_entries(Dispatcher& d) {
  using namespace tovemar::sync_recovery;
  const State<state::AppRuntimeState> app_rt("app");
  const State<db::DatabaseState> db("dbState");

  d.sync("sync_recovery_diagnostics", sync_recovery_diagnostics, app_rt, db, Arg<std::string>("workspaceId"));
  d.sync("sync_recovery_list_safe", sync_recovery_list_safe, app_rt, db, Arg<std::string>("workspaceId"),
         Arg<std::optional<std::int64_t>>("limit"));
  d.sync("sync_recovery_list_actionable", sync_recovery_list_actionable, app_rt, db, Arg<std::string>("workspaceId"),
         Arg<std::optional<std::int64_t>>("limit"));
  d.sync("sync_recovery_full_export_estimate", sync_recovery_full_export_estimate, app_rt, db,
         Arg<std::string>("workspaceId"));
  d.sync("sync_recovery_export_safe", sync_recovery_export_safe, app_rt, db, Arg<std::string>("workspaceId"),
         Arg<std::optional<std::string>>("destPath"));
  // The full export demands the warningConfirmed flag as a required key, which the export above
  // does not have. The flag's value is passed to the operation, not checked here.
  d.sync("sync_recovery_export_full", sync_recovery_export_full, app_rt, db, Arg<std::string>("workspaceId"),
         Arg<std::optional<std::string>>("destPath"), Arg<bool>("warningConfirmed"));
  // Workspace and locator are both strings, so swapping these binders would compile and mix them
  // up.
  d.sync("sync_recovery_task_create_from_review", sync_recovery_task_create_from_review, app_rt, db,
         Arg<std::string>("workspaceId"), Arg<std::string>("actionLocator"), Arg<tasks::TaskCreateInput>("input"));
  d.sync("sync_recovery_note_create_from_review", sync_recovery_note_create_from_review, app_rt, db,
         Arg<std::string>("workspaceId"), Arg<std::string>("actionLocator"), Arg<RecoveryNoteCreateInput>("input"));
  // As with the full export, the confirmation reaches the operation as a plain bool; this entry
  // does not act on it.
  d.sync("sync_recovery_discard", sync_recovery_discard, app_rt, db, Arg<std::string>("workspaceId"),
         Arg<std::string>("actionLocator"), Arg<bool>("confirmed"));
}

}  // namespace tovemar::ipc
