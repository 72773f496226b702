// Entries of the updater commands; their failures reject with {kind, message}.
#include "ipc/entries.h"
#include "features/updater/check_and_stage.h"
#include "features/updater/feed_fetch.h"
#include "features/updater/install_reservation.h"
#include "features/updater/updater_state.h"

namespace tovemar::ipc {

// Exposes the updater to the interface: reading its state, handling an install reservation,
// fetching the feed, and checking and staging. Reserving takes the expected version, while
// releasing and readying take a token string. Checking and staging is the one command registered
// as async.
void register_updater_entries(Dispatcher& d) {
  d.sync("updater_state_get", updater::updater_state_get, AppArg("app"));
  d.sync("updater_install_reserve", updater::updater_install_reserve, AppArg("app"),
         Arg<std::string>("expectedVersion"));
  d.sync("updater_install_release", updater::updater_install_release, AppArg("app"), Arg<std::string>("token"));
  // The blockers list is optional, so an omitted list stays distinct from an empty one.
  d.sync("updater_install_ready", updater::updater_install_ready, AppArg("app"), Arg<std::string>("token"),
         Arg<std::optional<std::vector<std::string>>>("blockers"));
  // Works from its input record alone, without the app handle.
  d.sync("fetch_update_feed", updater::fetch_update_feed, Arg<updater::FetchUpdateFeedInput>("input"));
  d.async("updater_check_and_stage", updater::updater_check_and_stage, AppArg("app"));
}

}  // namespace tovemar::ipc
