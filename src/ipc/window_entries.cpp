// Entries of the application windows.
#include "app/runtime_state.h"
#include "ipc/entries.h"

namespace tovemar::ipc {

namespace {
bool hotkey_status(app::AppRuntimeState& state) { return state.main_hotkey_registered.load(); }
}  // namespace

void register_window_entries(Dispatcher& d) {
  d.sync("hotkey_status", hotkey_status, State<app::AppRuntimeState>("state"));
}

}  // namespace tovemar::ipc
