// The task record handed to the native outbox writers.
#include "features/tasks/outbox_mutations.h"

#include "features/tasks/session_services.h"

namespace tovemar::tasks {

// Copies a task record into the form the outbox writers take, turning its enums into their text,
// and queues it as a creation. Both steps work on the record as given, so it must be read back
// after the last write to the task.
outbox::TaskCreateMutationSource task_create_mutation_source(const TaskRecord& t) {
  return outbox::TaskCreateMutationSource{
      .id = t.id,
      .workspace_id = t.workspace_id,
      .item_type = std::string(json::enum_text(t.item_type)),
      .visibility = std::string(json::enum_text(t.visibility)),
      .author_user_id = t.author_user_id,
      .title = t.title,
      .body_md = t.body_md,
      .start_date = t.start_date,
      .due_date = t.due_date,
      .epic_id = t.epic_id,
      .priority = std::string(json::enum_text(t.priority)),
      .status = std::string(json::enum_text(t.status)),
      .is_done = t.is_done,
      .tag_ids = t.tag_ids,
      .mention_user_ids = t.mention_user_ids,
      .assignee_user_id = t.assignee_user_id,
      .created_at = t.created_at,
      .updated_at = t.updated_at,
  };
}

// Uses the caller's connection, so calling it inside the transaction that stores the task makes
// both commit together.
Status enqueue_task_create_mutation(db::Connection& conn, const TaskRecord& task) {
  return outbox::enqueue_task_create_mutation(conn, task_create_mutation_source(task), device_id_of);
}

}  // namespace tovemar::tasks
