// The outbox rows that native code queues itself: the plain insert every
// native writer shares, and the queued creation of a task made on the device
// (from a note checklist, an action point or a recurring series). Every
// other change is queued by the interface through the outbox commands.
//
// This is the lowest layer of sync, so that feature libraries (tasks,
// invoices, recovery) can queue their mutations without depending on the
// sync cycle above them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/sqlite.h"
#include "util/result.h"

namespace tovemar::outbox {

inline constexpr std::string_view kFocusRankEntity = "personal_work_item_focus_rank";
inline constexpr std::string_view kOutboxEnqueueFailed = "DB outbox enqueue failed: ";
inline constexpr std::string_view kTaskNotQueued = "Task saved locally but could not be queued: ";

// Whole seconds of a millisecond instant, never below 0: the client time of
// natively queued rows.
std::int64_t outbox_client_seconds(std::int64_t now_ms);

// One 'pending' row with a fresh UUID v4 mutation id, on the caller's
// connection and inside its transaction, if any. There is no conflict
// clause: an id already stored fails the insert. Answers the mutation id, or
// "DB outbox enqueue failed: <message>".
Result<std::string> insert_outbox_mutation(db::Connection& conn, std::string_view device_id,
                                           std::string_view workspace_id, std::string_view entity,
                                           std::string_view op, std::string_view entity_id,
                                           std::optional<std::int64_t> base_version, std::string_view payload,
                                           std::int64_t now_ms);

// What the queued creation of a task carries, in the wire words of its
// enumerations ("todo", "shared", "medium", "new", ...).
struct TaskCreateMutationSource {
  std::string id;
  std::string workspace_id;
  std::string item_type;
  std::string visibility;
  std::string author_user_id;
  std::string title;
  std::string body_md;
  std::optional<std::string> start_date;
  std::optional<std::string> due_date;
  std::optional<std::string> epic_id;
  std::string priority;
  std::string status;
  bool is_done = false;
  std::vector<std::string> tag_ids;
  std::vector<std::string> mention_user_ids;
  std::optional<std::string> assignee_user_id;
  std::int64_t created_at = 0;  // milliseconds
  std::int64_t updated_at = 0;
};

// The creation payload: compact, keys in byte order, instants as RFC 3339
// UTC with "+00:00" and a fraction only when the milliseconds are not zero
// (null when the year cannot be written with four digits).
std::string task_create_payload_json(const TaskCreateMutationSource& task);

// The device id of the file (created in the caller's transaction when there
// is none yet). The session layer, above the features, owns it; callers pass
// its routine in.
using DeviceIdSource = Result<std::string> (*)(db::Connection&);

// Queues the creation of a stored task, except in the workspace "default"
// (compared exactly), which never leaves the device. The device id error,
// or "Task saved locally but could not be queued: <message>".
Status enqueue_task_create_mutation(db::Connection& conn, const TaskCreateMutationSource& task,
                                    DeviceIdSource device_id);

}  // namespace tovemar::outbox
