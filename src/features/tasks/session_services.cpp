// The session routines in force for the task operations.
#include "features/tasks/session_services.h"

#include <atomic>

namespace tovemar::tasks {

namespace {

// Keeps the installed device id and user id routines in process-wide atomic pointers, which the
// two lookups read and call, or answer for themselves while a pointer is null.
std::atomic<Result<std::string> (*)(db::Connection&)> g_device_id{nullptr};
std::atomic<std::string (*)(db::DatabaseState&)> g_current_user_id{nullptr};

}  // namespace

void install_task_session_services(TaskSessionServices services) {
  g_device_id.store(services.device_id);
  g_current_user_id.store(services.current_user_id);
}

Result<std::string> device_id_of(db::Connection& conn) {
  // Loaded once into a local, so the null test and the call below use the same pointer.
  const auto source = g_device_id.load();
  if (!source) return fail(std::string(kNoDeviceIdSource));
  return source(conn);
}

std::string current_user_id(db::DatabaseState& state) {
  const auto source = g_current_user_id.load();
  return source ? source(state) : std::string("local");
}

}  // namespace tovemar::tasks
