// The six booking upserts.
#include "features/booking/booking_appliers.h"

#include <string>

#include <nlohmann/json.hpp>

#include "db/statements.h"
#include "json/coerce.h"

namespace tovemar::booking {

namespace {

using Json = nlohmann::json;

// Members by exact key, each read by its column's kind; none when missing or
// unreadable.
class Members {
 public:
  explicit Members(const Json& object) : object_(object) {}

  const Json* find(std::string_view key) const {
    if (!object_.is_object()) return nullptr;
    const auto it = object_.find(key);
    return it == object_.end() ? nullptr : &*it;
  }
  std::optional<std::string> text(std::string_view key) const {
    const Json* m = find(key);
    return m ? json::value_as_text(*m) : std::nullopt;
  }
  std::optional<std::int64_t> integer(std::string_view key) const {
    const Json* m = find(key);
    return m ? json::value_as_i64(*m) : std::nullopt;
  }
  std::optional<std::int64_t> instant(std::string_view key) const {
    const Json* m = find(key);
    return m ? json::value_as_i64_lenient(*m) : std::nullopt;
  }
  std::optional<std::int64_t> flag(std::string_view key) const {
    const Json* m = find(key);
    const auto b = m ? json::value_as_bool(*m) : std::nullopt;
    if (!b) return std::nullopt;
    return *b ? 1 : 0;
  }
  // The inner member of an object-valued member; none when the outer one is
  // not an object.
  Members inner(std::string_view key) const {
    const Json* m = find(key);
    return Members(m && m->is_object() ? *m : kEmpty);
  }

  // created_at: `createdAt`, else the fallback; updated_at: `updatedAt`,
  // else that created_at.
  std::pair<std::int64_t, std::int64_t> times(std::int64_t fallback) const {
    const std::int64_t created = instant("createdAt").value_or(fallback);
    return {created, instant("updatedAt").value_or(created)};
  }

 private:
  static inline const Json kEmpty = Json::object();
  const Json& object_;
};

template <class... Params>
Status upsert(db::Connection& conn, std::string_view sql, std::string_view context, const Params&... params) {
  TRY(db::run_write(conn, sql, context, params...));
  return {};
}

}  // namespace

Status apply_booking_settings_change(db::Connection& conn, std::string_view workspace_id, const Json& change,
                                     std::int64_t fallback) {
  const Members m(change);
  const auto [created, updated] = m.times(fallback);
  return upsert(conn, R"(
INSERT INTO workspace_booking_settings(workspace_id, display_name, cancellation_mode, created_at, updated_at,
                                       server_version)
VALUES (?1, ?2, ?3, ?4, ?5, ?6)
ON CONFLICT(workspace_id) DO UPDATE SET display_name = excluded.display_name,
  cancellation_mode = excluded.cancellation_mode, created_at = excluded.created_at,
  updated_at = excluded.updated_at, server_version = excluded.server_version)",
                kSettingsUpsertFailed, workspace_id, m.text("displayName").value_or("Bookings"),
                m.inner("cancellationPolicy").text("mode").value_or("CONTACT_COMPANY_ONLY"), created, updated,
                m.integer("serverVersion").value_or(0));
}

Status apply_booking_question_change(db::Connection& conn, std::string_view workspace_id, std::string_view id,
                                     const Json& change, std::optional<std::int64_t> deleted_at,
                                     std::int64_t fallback) {
  const Members m(change);
  const auto [created, updated] = m.times(fallback);
  return upsert(conn, R"(
INSERT INTO workspace_booking_questions(id, workspace_id, label, description, question_type, required, active,
                                        order_index, created_by_user_id, updated_by_user_id, deleted_at,
                                        created_at, updated_at, server_version)
VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14)
ON CONFLICT(id) DO UPDATE SET workspace_id = excluded.workspace_id, label = excluded.label,
  description = excluded.description, question_type = excluded.question_type, required = excluded.required,
  active = excluded.active, order_index = excluded.order_index, created_by_user_id = excluded.created_by_user_id,
  updated_by_user_id = excluded.updated_by_user_id, deleted_at = excluded.deleted_at,
  created_at = excluded.created_at, updated_at = excluded.updated_at, server_version = excluded.server_version)",
                kQuestionUpsertFailed, id, workspace_id, m.text("label").value_or(""), m.text("description"),
                m.text("type").value_or("SHORT_TEXT"), m.flag("required").value_or(0),
                m.flag("active").value_or(1), m.integer("orderIndex").value_or(0),
                m.text("createdByUserId").value_or(""), m.text("updatedByUserId"), deleted_at, created, updated,
                m.integer("serverVersion").value_or(0));
}

Status apply_booking_link_change(db::Connection& conn, std::string_view workspace_id, std::string_view id,
                                 const Json& change, std::optional<std::int64_t> deleted_at, std::int64_t fallback) {
  const Members m(change);
  const auto [created, updated] = m.times(fallback);
  return upsert(conn, R"(
INSERT INTO workspace_booking_links(id, workspace_id, public_id, title, description, duration_minutes, status,
                                    timezone, created_by_user_id, published_at, disabled_at, deleted_at,
                                    created_at, updated_at, server_version)
VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15)
ON CONFLICT(id) DO UPDATE SET workspace_id = excluded.workspace_id, public_id = excluded.public_id,
  title = excluded.title, description = excluded.description, duration_minutes = excluded.duration_minutes,
  status = excluded.status, timezone = excluded.timezone, created_by_user_id = excluded.created_by_user_id,
  published_at = excluded.published_at, disabled_at = excluded.disabled_at, deleted_at = excluded.deleted_at,
  created_at = excluded.created_at, updated_at = excluded.updated_at, server_version = excluded.server_version)",
                kLinkUpsertFailed, id, workspace_id, m.text("publicId").value_or(""), m.text("title").value_or(""),
                m.text("description"), m.integer("durationMinutes").value_or(30), m.text("status").value_or("DRAFT"),
                m.text("timezone").value_or("UTC"), m.text("createdByUserId").value_or(""),
                m.instant("publishedAt"), m.instant("disabledAt"), deleted_at, created, updated,
                m.integer("serverVersion").value_or(0));
}

Status apply_booking_slot_change(db::Connection& conn, std::string_view workspace_id, std::string_view id,
                                 const Json& change, std::optional<std::int64_t> deleted_at, std::int64_t fallback) {
  const Members m(change);
  const auto [created, updated] = m.times(fallback);
  return upsert(conn, R"(
INSERT INTO workspace_booking_availability_slots(id, workspace_id, booking_link_id, created_by_user_id, status,
                                                 recurrence_kind, timezone, starts_at, ends_at, weekday,
                                                 local_start_time, local_end_time, recurrence_starts_on,
                                                 recurrence_ends_on, deleted_at, created_at, updated_at,
                                                 server_version, show_in_shared_calendar)
VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, ?19)
ON CONFLICT(id) DO UPDATE SET workspace_id = excluded.workspace_id, booking_link_id = excluded.booking_link_id,
  created_by_user_id = excluded.created_by_user_id, status = excluded.status,
  recurrence_kind = excluded.recurrence_kind, timezone = excluded.timezone, starts_at = excluded.starts_at,
  ends_at = excluded.ends_at, weekday = excluded.weekday, local_start_time = excluded.local_start_time,
  local_end_time = excluded.local_end_time, recurrence_starts_on = excluded.recurrence_starts_on,
  recurrence_ends_on = excluded.recurrence_ends_on, deleted_at = excluded.deleted_at,
  created_at = excluded.created_at, updated_at = excluded.updated_at, server_version = excluded.server_version,
  show_in_shared_calendar = excluded.show_in_shared_calendar)",
                kSlotUpsertFailed, id, workspace_id, m.text("bookingLinkId").value_or(""),
                m.text("createdByUserId").value_or(""), m.text("status").value_or("ACTIVE"),
                m.text("recurrenceKind").value_or("NONE"), m.text("timezone").value_or("UTC"),
                m.instant("startsAt"), m.instant("endsAt"), m.integer("weekday"), m.text("localStartTime"),
                m.text("localEndTime"), m.text("recurrenceStartsOn"), m.text("recurrenceEndsOn"), deleted_at, created,
                updated, m.integer("serverVersion").value_or(0), m.flag("showInSharedCalendar").value_or(1));
}

Status apply_confirmed_booking_change(db::Connection& conn, std::string_view workspace_id, std::string_view id,
                                      const Json& change, std::optional<std::int64_t> deleted_at,
                                      std::int64_t fallback) {
  const Members m(change);
  const Members customer = m.inner("customer");
  const auto [created, updated] = m.times(fallback);
  return upsert(conn, R"(
INSERT INTO workspace_confirmed_bookings(id, workspace_id, booking_link_id, availability_slot_id, public_id, status,
                                         starts_at, ends_at, timezone, customer_name, customer_email,
                                         customer_phone, customer_company, customer_email_normalized,
                                         booking_link_title_snapshot, booking_link_duration_minutes_snapshot,
                                         slot_created_by_user_id, link_created_by_user_id, cancelled_at, deleted_at,
                                         created_at, updated_at, server_version)
VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, ?19, ?20, ?21, ?22, ?23)
ON CONFLICT(id) DO UPDATE SET workspace_id = excluded.workspace_id, booking_link_id = excluded.booking_link_id,
  availability_slot_id = excluded.availability_slot_id, public_id = excluded.public_id, status = excluded.status,
  starts_at = excluded.starts_at, ends_at = excluded.ends_at, timezone = excluded.timezone,
  customer_name = excluded.customer_name, customer_email = excluded.customer_email,
  customer_phone = excluded.customer_phone, customer_company = excluded.customer_company,
  customer_email_normalized = excluded.customer_email_normalized,
  booking_link_title_snapshot = excluded.booking_link_title_snapshot,
  booking_link_duration_minutes_snapshot = excluded.booking_link_duration_minutes_snapshot,
  slot_created_by_user_id = excluded.slot_created_by_user_id,
  link_created_by_user_id = excluded.link_created_by_user_id, cancelled_at = excluded.cancelled_at,
  deleted_at = excluded.deleted_at, created_at = excluded.created_at, updated_at = excluded.updated_at,
  server_version = excluded.server_version)",
                kConfirmedBookingUpsertFailed, id, workspace_id, m.text("bookingLinkId").value_or(""),
                m.text("availabilitySlotId").value_or(""), m.text("publicId").value_or(""),
                m.text("status").value_or("CONFIRMED"), m.instant("startsAt").value_or(fallback),
                m.instant("endsAt").value_or(fallback), m.text("timezone").value_or("UTC"),
                customer.text("name").value_or(""), customer.text("email").value_or(""),
                customer.text("phone").value_or(""), customer.text("company").value_or(""),
                m.text("customerEmailNormalized").value_or(""), m.text("bookingLinkTitleSnapshot").value_or(""),
                m.integer("bookingLinkDurationMinutesSnapshot").value_or(30), m.text("slotCreatedByUserId"),
                m.text("linkCreatedByUserId").value_or(""), m.instant("cancelledAt"), deleted_at, created, updated,
                m.integer("serverVersion").value_or(0));
}

Status apply_booking_answer_change(db::Connection& conn, std::string_view workspace_id, std::string_view id,
                                   const Json& change, std::int64_t fallback) {
  const Members m(change);
  return upsert(conn, R"(
INSERT INTO workspace_booking_answers(id, workspace_id, booking_id, question_id, question_label_snapshot,
                                      question_type_snapshot, required_snapshot, answer_text, order_index_snapshot,
                                      created_at, server_version)
VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)
ON CONFLICT(id) DO UPDATE SET workspace_id = excluded.workspace_id, booking_id = excluded.booking_id,
  question_id = excluded.question_id, question_label_snapshot = excluded.question_label_snapshot,
  question_type_snapshot = excluded.question_type_snapshot, required_snapshot = excluded.required_snapshot,
  answer_text = excluded.answer_text, order_index_snapshot = excluded.order_index_snapshot,
  created_at = excluded.created_at, server_version = excluded.server_version)",
                kAnswerUpsertFailed, id, workspace_id, m.text("bookingId").value_or(""), m.text("questionId"),
                m.text("questionLabelSnapshot").value_or(""), m.text("questionTypeSnapshot").value_or("SHORT_TEXT"),
                m.flag("requiredSnapshot").value_or(0), m.text("answerText").value_or(""),
                m.integer("orderIndexSnapshot").value_or(0), m.instant("createdAt").value_or(fallback),
                m.integer("serverVersion").value_or(0));
}

}  // namespace tovemar::booking
