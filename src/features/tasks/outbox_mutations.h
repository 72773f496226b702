// The outbox rows native task code queues itself: the personal top-three
// ranks and the creation of tasks made from notes and recurring series.
// Every other change is queued by the interface.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "db/sqlite.h"
#include "features/tasks/task_record.h"
#include "util/result.h"

namespace tovemar::tasks {

inline constexpr std::string_view kFocusRankEntity = "personal_work_item_focus_rank";

// One 'pending' row; runs inside the caller's transaction, if any. Answers
// the new mutation id, or "DB outbox enqueue failed: <message>".
Result<std::string> insert_outbox_mutation(db::Connection& conn, std::string_view device_id,
                                           std::string_view workspace_id, std::string_view entity,
                                           std::string_view op, std::string_view entity_id,
                                           std::optional<std::int64_t> base_version, std::string_view payload,
                                           std::int64_t now_ms);

// The creation payload: compact, keys in byte order, instants as RFC 3339
// UTC with "+00:00" and a fraction only when the milliseconds are not zero.
std::string task_create_payload_json(const TaskRecord& task);

// Queues the creation of a stored task, except in the workspace "default"
// (compared exactly), which never leaves the device. The device id error,
// or "Task saved locally but could not be queued: <message>".
Status enqueue_task_create_mutation(db::Connection& conn, const TaskRecord& task);

}  // namespace tovemar::tasks
