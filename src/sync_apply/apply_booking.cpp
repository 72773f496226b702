// The booking mirror's share of a sync run: the family step of the six
// booking entity types, and the bootstrap's booking rows. Both hand their
// objects to the booking appliers, so a row reads the same however it came.
#include <nlohmann/json.hpp>

#include "db/statements.h"
#include "features/booking/booking_appliers.h"
#include "json/coerce.h"
#include "sync_apply/apply_steps.h"
#include "sync_apply/apply_values.h"
#include "sync_apply/bootstrap_apply.h"
#include "util/time.h"

namespace tovemar::sync_apply {

namespace {

using Json = nlohmann::json;

// The statement a pulled "delete" runs on each type but the settings: the
// row stays, marked, and only a row of the run's workspace is touched.
struct BookingDelete {
  std::string_view entity_type;
  std::string_view sql;
  std::string_view context;
  bool marks = true;  // binds the deletion time as ?3
};
constexpr BookingDelete kBookingDeletes[] = {
    {"booking_link",
     "UPDATE workspace_booking_links SET deleted_at = ?3, updated_at = ?3 WHERE workspace_id = ?1 AND id = ?2",
     "DB booking link delete failed"},
    {"booking_question",
     "UPDATE workspace_booking_questions SET deleted_at = ?3, updated_at = ?3 WHERE workspace_id = ?1 AND id = ?2",
     "DB booking question delete failed"},
    {"confirmed_booking",
     "UPDATE workspace_confirmed_bookings SET deleted_at = ?3, updated_at = ?3 WHERE workspace_id = ?1 AND id = ?2",
     "DB confirmed booking delete failed"},
    {"booking_availability_slot",
     "UPDATE workspace_booking_availability_slots SET deleted_at = ?3, updated_at = ?3 WHERE workspace_id = ?1 AND "
     "id = ?2",
     "DB booking slot delete failed"},
    // Answers carry no deletion mark: the row goes.
    {"booking_answer", "DELETE FROM workspace_booking_answers WHERE workspace_id = ?1 AND id = ?2",
     "DB booking answer delete failed", false},
};

template <class Dto, class Adapter>
Result<Json> object_of(const Dto& dto, Adapter adapter) {
  auto object = TRY(adapter(dto));
  return std::move(*object);
}

// A bootstrap record's deletion time: its `deletedAt` member read leniently.
std::optional<std::int64_t> bootstrap_deleted_at(const Json& object) {
  const Json* d = member(object, "deletedAt");
  return d ? json::value_as_i64_lenient(*d) : std::nullopt;
}

}  // namespace

Status apply_pulled_booking_change(db::Connection& conn, std::string_view workspace_id, std::string_view entity_type,
                                   std::string_view entity_id, std::string_view op, const json::Value& value) {
  const Json& data = *value;
  const std::int64_t now = time::now_millis();
  const Json set = change_set_object(data);
  const Json* deleted_member = member(data, "deletedAt");
  const std::optional<std::int64_t> deleted_at =
      deleted_member ? parse_pulled_deleted_at(*deleted_member) : std::nullopt;

  if (op == "delete") {
    for (const auto& d : kBookingDeletes) {
      if (d.entity_type != entity_type) continue;
      if (d.marks) {
        TRY(db::run_write(conn, d.sql, d.context, workspace_id, entity_id, deleted_at.value_or(now)));
      } else {
        TRY(db::run_write(conn, d.sql, d.context, workspace_id, entity_id));
      }
      return {};
    }
  }
  // Every other op, and any op of the settings (which are never deleted one
  // by one): the applier writes the whole row, so an upsert without
  // `deletedAt` clears a stored deletion.
  if (entity_type == "booking_settings") return booking::apply_booking_settings_change(conn, workspace_id, set, now);
  if (entity_type == "booking_question") {
    return booking::apply_booking_question_change(conn, workspace_id, entity_id, set, deleted_at, now);
  }
  if (entity_type == "booking_link") {
    return booking::apply_booking_link_change(conn, workspace_id, entity_id, set, deleted_at, now);
  }
  if (entity_type == "booking_availability_slot") {
    return booking::apply_booking_slot_change(conn, workspace_id, entity_id, set, deleted_at, now);
  }
  if (entity_type == "confirmed_booking") {
    return booking::apply_confirmed_booking_change(conn, workspace_id, entity_id, set, deleted_at, now);
  }
  if (entity_type == "booking_answer") {
    return booking::apply_booking_answer_change(conn, workspace_id, entity_id, set, now);
  }
  return {};
}

Status apply_bootstrap_booking_rows(db::Connection& conn, std::string_view workspace_id, std::int64_t now,
                                    const SyncBootstrapSnapshotV1& snapshot, SyncBootstrapImportedCounts& counts) {
  for (const auto& r : snapshot.booking_settings) {
    const Json o = TRY(object_of(r, booking::booking_settings_dto_to_object));
    TRY_VOID(booking::apply_booking_settings_change(conn, workspace_id, o, now));
  }
  counts.booking_settings = static_cast<std::int64_t>(snapshot.booking_settings.size());
  for (const auto& r : snapshot.booking_questions) {
    const Json o = TRY(object_of(r, booking::booking_question_dto_to_object));
    TRY_VOID(booking::apply_booking_question_change(conn, workspace_id, r.id, o, bootstrap_deleted_at(o), now));
  }
  counts.booking_questions = static_cast<std::int64_t>(snapshot.booking_questions.size());
  for (const auto& r : snapshot.booking_links) {
    const Json o = TRY(object_of(r, booking::booking_link_dto_to_object));
    TRY_VOID(booking::apply_booking_link_change(conn, workspace_id, r.id, o, bootstrap_deleted_at(o), now));
  }
  counts.booking_links = static_cast<std::int64_t>(snapshot.booking_links.size());
  for (const auto& r : snapshot.booking_availability_slots) {
    const Json o = TRY(object_of(r, booking::booking_slot_dto_to_object));
    TRY_VOID(booking::apply_booking_slot_change(conn, workspace_id, r.id, o, bootstrap_deleted_at(o), now));
  }
  counts.booking_availability_slots = static_cast<std::int64_t>(snapshot.booking_availability_slots.size());
  for (const auto& r : snapshot.confirmed_bookings) {
    const Json o = TRY(object_of(r, booking::confirmed_booking_dto_to_object));
    TRY_VOID(booking::apply_confirmed_booking_change(conn, workspace_id, r.id, o, bootstrap_deleted_at(o), now));
  }
  counts.confirmed_bookings = static_cast<std::int64_t>(snapshot.confirmed_bookings.size());
  for (const auto& r : snapshot.booking_answers) {
    const Json o = TRY(object_of(r, booking::booking_answer_dto_to_object));
    TRY_VOID(booking::apply_booking_answer_change(conn, workspace_id, r.id, o, now));
  }
  counts.booking_answers = static_cast<std::int64_t>(snapshot.booking_answers.size());
  return {};
}

}  // namespace tovemar::sync_apply
