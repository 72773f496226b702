// Entries of the updater commands; their failures reject with {kind, message}.
#include "ipc/entries.h"
#include "updater_cache/install_reservation.h"
#include "updater_cache/updater_state.h"

namespace tovemar::ipc {

void register_updater_entries(Dispatcher& d) {
  d.sync("updater_state_get", updater_cache::updater_state_get, AppArg("app"));
  d.sync("updater_install_reserve", updater_cache::updater_install_reserve, AppArg("app"),
         Arg<std::string>("expectedVersion"));
  d.sync("updater_install_release", updater_cache::updater_install_release, AppArg("app"), Arg<std::string>("token"));
}

}  // namespace tovemar::ipc
