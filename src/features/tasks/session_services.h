// What the task operations need of the session layer, which sits above this
// library: the device id of a database file (queued mutations carry it) and
// the signed-in user. The task entries install the session's routines; until
// then the stand-ins answer as a file without a session would: the user
// "local", and no device id (kNoDeviceIdSource).
#pragma once

#include <string>
#include <string_view>

#include "db/database_state.h"
#include "db/sqlite.h"
#include "util/result.h"

namespace tovemar::tasks {

inline constexpr std::string_view kNoDeviceIdSource = "DB device read failed: no device id source installed";

struct TaskSessionServices {
  // The file's device id, created inside the caller's transaction when there
  // is none yet.
  Result<std::string> (*device_id)(db::Connection&) = nullptr;
  // The user id of the stored session, "local" without one.
  std::string (*current_user_id)(db::DatabaseState&) = nullptr;
};

// Installs the routines for the whole process; members left empty put the
// stand-in back.
void install_task_session_services(TaskSessionServices services);

Result<std::string> device_id_of(db::Connection& conn);
std::string current_user_id(db::DatabaseState& state);

}  // namespace tovemar::tasks
