// How task code reaches the native outbox writers of sync: the writers
// themselves, and the task record turned into what a queued creation carries.
#pragma once

#include "db/sqlite.h"
#include "features/tasks/task_record.h"
#include "outbox/outbox_writers.h"
#include "util/result.h"

namespace tovemar::tasks {

using outbox::insert_outbox_mutation;
using outbox::kFocusRankEntity;

outbox::TaskCreateMutationSource task_create_mutation_source(const TaskRecord& task);

// Queues the creation of a stored task (nothing in the workspace "default").
Status enqueue_task_create_mutation(db::Connection& conn, const TaskRecord& task);

}  // namespace tovemar::tasks
