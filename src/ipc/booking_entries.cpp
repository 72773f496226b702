// Entries of the booking read commands. Each binds the runtime and database
// states, then `workspaceId` (and, for the detail, `bookingId`), and calls
// the operation of the same name.
#include "features/booking/booking_commands.h"
#include "ipc/entries.h"

namespace tovemar::ipc {

void register_booking_entries(Dispatcher& d) {
  using namespace tovemar::booking;
  const State<state::AppRuntimeState> rt("runtime");
  const State<db::DatabaseState> db("dbState");
  const Arg<std::string> ws("workspaceId");

  d.sync("workspace_booking_settings_get", workspace_booking_settings_get, rt, db, ws);
  d.sync("workspace_booking_questions_list", workspace_booking_questions_list, rt, db, ws);
  d.sync("workspace_booking_links_list", workspace_booking_links_list, rt, db, ws);
  d.sync("workspace_booking_availability_slots_list", workspace_booking_availability_slots_list, rt, db, ws);
  d.sync("workspace_confirmed_bookings_list", workspace_confirmed_bookings_list, rt, db, ws);
  d.sync("workspace_confirmed_booking_detail", workspace_confirmed_booking_detail, rt, db, ws,
         Arg<std::string>("bookingId"));
}

}  // namespace tovemar::ipc
