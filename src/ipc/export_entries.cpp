// Entries of the export commands: the snapshot, the bundle write, the folder
// chooser and the opener of a finished export.
#include "state/runtime_state.h"
#include "db/database_state.h"
#include "features/export/export_commands.h"
#include "features/export/export_snapshot.h"
#include "ipc/entries.h"

namespace tovemar::ipc {

void register_export_entries(Dispatcher& d) {
  using namespace tovemar::exports;
  d.sync("export_snapshot_get", export_snapshot_get, State<state::AppRuntimeState>("runtime"),
         State<db::DatabaseState>("dbState"), Arg<std::string>("workspaceId"));
  d.sync("export_open_folder", export_open_folder, Arg<std::string>("path"));
  d.async("export_write_bundle", export_write_bundle_job, Arg<ExportWriteBundleInput>("input"));
  d.async("export_choose_directory", export_choose_directory, AppArg("app"),
          SharedState<state::AppRuntimeState>("runtime"));
}

}  // namespace tovemar::ipc
