// Outbox rows written by native code.
#include "outbox/outbox_writers.h"

#include <fmt/format.h>

#include "json/writer.h"
#include "util/ids.h"
#include "util/time.h"

namespace tovemar::outbox {

namespace {

// Splits the instant into a day number, which civil_from_days turns into a date, and the
// milliseconds left within that day, from which the clock fields are divided out.
std::optional<std::string> payload_instant(std::int64_t millis) {
  // The division rounds down, not towards zero, so instants before 1970 still get a time of day
  // from 0 to 86'399'999. For -1 the day is -(86'400'000 / 86'400'000) = -1 and rem is 86'399'999,
  // which prints as 1969-12-31T23:59:59.999+00:00.
  const std::int64_t days = millis >= 0 ? millis / 86'400'000 : -((-millis + 86'399'999) / 86'400'000);
  const std::int64_t rem = millis - days * 86'400'000;
  const auto date = time::civil_from_days(days);
  // Checked before formatting, because {:04} sets only a minimum width: year 10000 would come out
  // with five digits.
  if (date.year < 0 || date.year > 9999) return std::nullopt;
  const std::int64_t secs = rem / 1000;
  const std::int64_t ms = rem % 1000;
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", date.year, date.month, date.day, secs / 3600,
                                (secs / 60) % 60, secs % 60);
  // The zero padding carries the value: 7 ms must read .007, not .7.
  if (ms != 0) out += fmt::format(".{:03}", ms);
  out += "+00:00";
  return out;
}

void optional_string(json::Writer& w, const std::optional<std::string>& v) {
  if (v) {
    w.string(*v);
  } else {
    w.null();
  }
}

void string_list(json::Writer& w, const std::vector<std::string>& items) {
  w.begin_array();
  for (const auto& s : items) w.string(s);
  w.end_array();
}

}  // namespace

// The division drops the fraction, so 1'999 gives 1. Without the test for negatives -5'000 would
// give -5; with it the answer is 0.
std::int64_t outbox_client_seconds(std::int64_t now_ms) { return now_ms < 0 ? 0 : now_ms / 1000; }

Result<std::string> insert_outbox_mutation(db::Connection& conn, std::string_view device_id,
                                           std::string_view workspace_id, std::string_view entity,
                                           std::string_view op, std::string_view entity_id,
                                           std::optional<std::int64_t> base_version, std::string_view payload,
                                           std::int64_t now_ms) {
  // ?10 appears twice, so created_at and updated_at start out equal, in milliseconds, while
  // client_ts (?9) holds seconds. The values are bound in the order ?1 to ?10, so the column list
  // and the bind_all call must change together.
  static constexpr std::string_view kSql = R"(
INSERT INTO outbox(mutation_id, device_id, workspace_id, entity, op, entity_id, base_version, payload_json,
                   client_ts, status, last_error, created_at, updated_at)
VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, 'pending', NULL, ?10, ?10))";
  const std::string mutation_id = ids::new_uuid_v4();
  auto stmt = conn.prepare(kSql);
  if (!stmt) return fail(std::string(kOutboxEnqueueFailed) + stmt.error().message);
  if (auto b = stmt->bind_all(mutation_id, device_id, workspace_id, entity, op, entity_id, base_version, payload,
                              outbox_client_seconds(now_ms), now_ms);
      !b) {
    return fail(std::string(kOutboxEnqueueFailed) + b.error().message);
  }
  if (auto r = stmt->run(); !r) return fail(std::string(kOutboxEnqueueFailed) + r.error().message);
  return mutation_id;
}

// The key order is kept by hand, so a new key has to be written at its sorted place. The task's id
// and workspace are not in the payload; enqueue_task_create_mutation stores them in columns of the
// row.
std::string task_create_payload_json(const TaskCreateMutationSource& t) {
  json::Writer w;
  w.begin_object();
  w.key("assigneeUserId");
  optional_string(w, t.assignee_user_id);
  w.key("authorUserId");
  w.string(t.author_user_id);
  w.key("bodyMd");
  w.string(t.body_md);
  w.key("createdAt");
  optional_string(w, payload_instant(t.created_at));
  w.key("dueDate");
  optional_string(w, t.due_date);
  w.key("epicId");
  optional_string(w, t.epic_id);
  w.key("isDone");
  w.boolean(t.is_done);
  w.key("itemType");
  w.string(t.item_type);
  w.key("mentionUserIds");
  string_list(w, t.mention_user_ids);
  w.key("priority");
  w.string(t.priority);
  w.key("startDate");
  optional_string(w, t.start_date);
  w.key("status");
  w.string(t.status);
  w.key("tagIds");
  string_list(w, t.tag_ids);
  w.key("title");
  w.string(t.title);
  w.key("updatedAt");
  optional_string(w, payload_instant(t.updated_at));
  w.key("visibility");
  w.string(t.visibility);
  w.end_object();
  // The plain string result has no room for an error, so a failed writer shows up as an empty
  // object.
  if (!w.ok()) return "{}";
  return w.take();
}

Status enqueue_task_create_mutation(db::Connection& conn, const TaskCreateMutationSource& task,
                                    DeviceIdSource device_id_source) {
  // Tested before anything else, so for such a task no device id is requested or created, and the
  // caller gets success.
  if (task.workspace_id == "default") return {};
  const std::string payload = task_create_payload_json(task);
  const std::int64_t now = time::now_millis();
  const std::string mutation_id = ids::new_uuid_v4();
  // Runs on the caller's connection ahead of the insert. Its error goes up unchanged, without the
  // kTaskNotQueued prefix that the later failures carry.
  const std::string device_id = TRY(device_id_source(conn));
  // A creation has no earlier version to build on, so base_version is NULL. last_error is not
  // listed and takes the column's default.
  static constexpr std::string_view kSql = R"(
INSERT INTO outbox(mutation_id, device_id, workspace_id, entity, op, entity_id, base_version, payload_json,
                   client_ts, status, created_at, updated_at)
VALUES (?1, ?2, ?3, 'task', 'create', ?4, NULL, ?5, ?6, 'pending', ?7, ?7))";
  auto stmt = conn.prepare(kSql);
  if (!stmt) return fail(std::string(kTaskNotQueued) + stmt.error().message);
  if (auto b = stmt->bind_all(mutation_id, device_id, task.workspace_id, task.id, payload,
                              outbox_client_seconds(now), now);
      !b) {
    return fail(std::string(kTaskNotQueued) + b.error().message);
  }
  if (auto r = stmt->run(); !r) return fail(std::string(kTaskNotQueued) + r.error().message);
  return {};
}

}  // namespace tovemar::outbox
