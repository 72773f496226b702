// The booking rows of a bootstrap page: one record per element of the six
// booking arrays, and the cancellation policy and customer nested in them.
// A record checks keys and JSON kinds only (object or array form, unknown
// keys skipped, repeated keys refused); texts stay as sent and instants stay
// the JSON values that arrived until an applier converts them. The adapters
// write a record back as the change object its applier reads, so bootstrap
// rows and pulled changes are stored by the same code.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "json/traits.h"
#include "json/value.h"
#include "util/result.h"

namespace tovemar::booking {

// A callable to hand to or_else, which needs a function giving the member's default. T is the type
// inside the optional, so an optional<json::Value> member takes none<json::Value>, not
// none<std::string>.
template <class T>
std::optional<T> none() {
  return std::nullopt;
}
// Used as the fallback of showInSharedCalendar when a record is read. The member's own initializer
// covers a record built in code, so the two must stay equal or the same slot would differ by how
// it was made.
inline bool shown_by_default() { return true; }

struct SyncBootstrapBookingCancellationPolicyDto {
  // Kept as sent and not checked against a list of modes, so a mode this build does not know still
  // reaches the applier.
  std::string mode;
};
// The table ties each JSON key to its member and drives the adapters too, since
// record_as_read_back walks these fields. A member left out here would never reach the change
// object, and the applier would then store the column's default in its place.
TOVEMAR_RECORD(SyncBootstrapBookingCancellationPolicyDto,
               field("mode", &SyncBootstrapBookingCancellationPolicyDto::mode))
TOVEMAR_RECORD_DECLARE(SyncBootstrapBookingCancellationPolicyDto)

struct SyncBootstrapBookingCustomerDto {
  // The four customer texts are plain strings, not optionals, so an empty one is written as "" and
  // never as null.
  std::string name;
  std::string email;
  std::string phone;
  std::string company;
};
TOVEMAR_RECORD(SyncBootstrapBookingCustomerDto, field("name", &SyncBootstrapBookingCustomerDto::name),
               field("email", &SyncBootstrapBookingCustomerDto::email),
               field("phone", &SyncBootstrapBookingCustomerDto::phone),
               field("company", &SyncBootstrapBookingCustomerDto::company))
TOVEMAR_RECORD_DECLARE(SyncBootstrapBookingCustomerDto)

struct SyncBootstrapBookingSettingsDto {
  // Copied into the change object with the other members, but the applier takes the workspace from
  // its own argument.
  std::string workspace_id;
  std::string display_name;
  // Written by recursion as a nested object, for example {"mode": "x"} under cancellationPolicy.
  // Text in it that is not UTF-8 sends the whole settings record through the JSON text, not just
  // this part.
  SyncBootstrapBookingCancellationPolicyDto cancellation_policy;
  // Held as a free JSON value, so a number and a text are both accepted here and told apart later.
  // A floating-point number makes the direct conversion give up, and the whole record is then
  // written to text and parsed again.
  json::Value created_at;
  json::Value updated_at;
  // A signed member, but the adapter writes a value of zero or more as unsigned, as parsing its
  // text would: 7 becomes unsigned 7, while -1 stays signed.
  std::int64_t server_version = 0;
};
// There is no id or deletedAt key, which matches apply_booking_settings_change: it takes neither,
// as settings are identified by the workspace alone.
TOVEMAR_RECORD(SyncBootstrapBookingSettingsDto, field("workspaceId", &SyncBootstrapBookingSettingsDto::workspace_id),
               field("displayName", &SyncBootstrapBookingSettingsDto::display_name),
               field("cancellationPolicy", &SyncBootstrapBookingSettingsDto::cancellation_policy),
               field("createdAt", &SyncBootstrapBookingSettingsDto::created_at),
               field("updatedAt", &SyncBootstrapBookingSettingsDto::updated_at),
               field("serverVersion", &SyncBootstrapBookingSettingsDto::server_version))
TOVEMAR_RECORD_DECLARE(SyncBootstrapBookingSettingsDto)

struct SyncBootstrapBookingQuestionDto {
  // The applier does not read this from the change object, so the caller must pass it separately,
  // along with the workspace and the deletion time.
  std::string id;
  std::string workspace_id;
  std::string label;
  // When empty it is written as a null under its key instead of being dropped from the change
  // object.
  std::optional<std::string> description;
  std::string type;
  // The initializer only gives a record built in code a definite value. The field table declares
  // no fallback for this key, unlike showInSharedCalendar on a slot.
  bool required = false;
  bool active = false;
  std::int64_t order_index = 0;
  std::string created_by_user_id;
  std::optional<std::string> updated_by_user_id;
  json::Value created_at;
  json::Value updated_at;
  // Nothing can be expressed in two ways: an empty optional, or a value that itself holds JSON
  // null. Both come out as null in the change object, but code testing this member directly must
  // handle both.
  std::optional<json::Value> deleted_at;
  std::int64_t server_version = 0;
};
// The three keys with or_else are the ones whose members are optional: description,
// updatedByUserId and deletedAt. A new optional member needs its own or_else if its key may be
// absent.
TOVEMAR_RECORD(SyncBootstrapBookingQuestionDto, field("id", &SyncBootstrapBookingQuestionDto::id),
               field("workspaceId", &SyncBootstrapBookingQuestionDto::workspace_id),
               field("label", &SyncBootstrapBookingQuestionDto::label),
               field("description", &SyncBootstrapBookingQuestionDto::description).or_else(none<std::string>),
               field("type", &SyncBootstrapBookingQuestionDto::type),
               field("required", &SyncBootstrapBookingQuestionDto::required),
               field("active", &SyncBootstrapBookingQuestionDto::active),
               field("orderIndex", &SyncBootstrapBookingQuestionDto::order_index),
               field("createdByUserId", &SyncBootstrapBookingQuestionDto::created_by_user_id),
               field("updatedByUserId", &SyncBootstrapBookingQuestionDto::updated_by_user_id)
                   .or_else(none<std::string>),
               field("createdAt", &SyncBootstrapBookingQuestionDto::created_at),
               field("updatedAt", &SyncBootstrapBookingQuestionDto::updated_at),
               field("deletedAt", &SyncBootstrapBookingQuestionDto::deleted_at).or_else(none<json::Value>),
               field("serverVersion", &SyncBootstrapBookingQuestionDto::server_version))
TOVEMAR_RECORD_DECLARE(SyncBootstrapBookingQuestionDto)

struct SyncBootstrapBookingLinkDto {
  std::string id;
  std::string workspace_id;
  // Separate from id, which the applier receives as an argument. This one reaches it only inside
  // the change object.
  std::string public_id;
  std::string title;
  std::optional<std::string> description;
  // No range is applied here, so zero or a negative length is carried on to the applier unchanged.
  std::int64_t duration_minutes = 0;
  std::string status;
  std::string timezone;
  std::string created_by_user_id;
  json::Value created_at;
  json::Value updated_at;
  // Publishing and disabling times are independent of each other and of status; the record does
  // not check that the three agree.
  std::optional<json::Value> published_at;
  std::optional<json::Value> disabled_at;
  std::optional<json::Value> deleted_at;
  std::int64_t server_version = 0;
};
// The order of the entries sets which field is converted first, and conversion stops at the first
// one that cannot be built directly. It does not affect the change object, because nlohmann::json
// keeps its keys sorted.
TOVEMAR_RECORD(SyncBootstrapBookingLinkDto, field("id", &SyncBootstrapBookingLinkDto::id),
               field("workspaceId", &SyncBootstrapBookingLinkDto::workspace_id),
               field("publicId", &SyncBootstrapBookingLinkDto::public_id),
               field("title", &SyncBootstrapBookingLinkDto::title),
               field("description", &SyncBootstrapBookingLinkDto::description).or_else(none<std::string>),
               field("durationMinutes", &SyncBootstrapBookingLinkDto::duration_minutes),
               field("status", &SyncBootstrapBookingLinkDto::status),
               field("timezone", &SyncBootstrapBookingLinkDto::timezone),
               field("createdByUserId", &SyncBootstrapBookingLinkDto::created_by_user_id),
               field("createdAt", &SyncBootstrapBookingLinkDto::created_at),
               field("updatedAt", &SyncBootstrapBookingLinkDto::updated_at),
               field("publishedAt", &SyncBootstrapBookingLinkDto::published_at).or_else(none<json::Value>),
               field("disabledAt", &SyncBootstrapBookingLinkDto::disabled_at).or_else(none<json::Value>),
               field("deletedAt", &SyncBootstrapBookingLinkDto::deleted_at).or_else(none<json::Value>),
               field("serverVersion", &SyncBootstrapBookingLinkDto::server_version))
TOVEMAR_RECORD_DECLARE(SyncBootstrapBookingLinkDto)

struct SyncBootstrapBookingAvailabilitySlotDto {
  std::string id;
  std::string workspace_id;
  // Ties the slot to its link by id only. Nothing here checks that the link is present.
  std::string booking_link_id;
  std::string created_by_user_id;
  std::string status;
  std::string recurrence_kind;
  std::string timezone;
  // Optional, unlike the times of a confirmed booking, because a recurring window has no single
  // start. The slot list then orders such a row by created_at.
  std::optional<json::Value> starts_at;
  std::optional<json::Value> ends_at;
  // Passed on as a plain number. Neither its range nor the day it counts from is checked here.
  std::optional<std::int64_t> weekday;
  // The local times and the recurrence dates below are texts, not JSON instants, so they are
  // carried as written and no format is checked.
  std::optional<std::string> local_start_time;
  std::optional<std::string> local_end_time;
  std::optional<std::string> recurrence_starts_on;
  std::optional<std::string> recurrence_ends_on;
  json::Value created_at;
  json::Value updated_at;
  std::optional<json::Value> deleted_at;
  std::int64_t server_version = 0;
  // An absent key means shown, as the column's default does for old rows.
  bool show_in_shared_calendar = true;
};
// The last entry differs from the other fallbacks: it supplies a real value, true, instead of an
// empty optional. A missing key and an explicit true are therefore the same once read, while false
// must be sent.
TOVEMAR_RECORD(SyncBootstrapBookingAvailabilitySlotDto,
               field("id", &SyncBootstrapBookingAvailabilitySlotDto::id),
               field("workspaceId", &SyncBootstrapBookingAvailabilitySlotDto::workspace_id),
               field("bookingLinkId", &SyncBootstrapBookingAvailabilitySlotDto::booking_link_id),
               field("createdByUserId", &SyncBootstrapBookingAvailabilitySlotDto::created_by_user_id),
               field("status", &SyncBootstrapBookingAvailabilitySlotDto::status),
               field("recurrenceKind", &SyncBootstrapBookingAvailabilitySlotDto::recurrence_kind),
               field("timezone", &SyncBootstrapBookingAvailabilitySlotDto::timezone),
               field("startsAt", &SyncBootstrapBookingAvailabilitySlotDto::starts_at).or_else(none<json::Value>),
               field("endsAt", &SyncBootstrapBookingAvailabilitySlotDto::ends_at).or_else(none<json::Value>),
               field("weekday", &SyncBootstrapBookingAvailabilitySlotDto::weekday).or_else(none<std::int64_t>),
               field("localStartTime", &SyncBootstrapBookingAvailabilitySlotDto::local_start_time)
                   .or_else(none<std::string>),
               field("localEndTime", &SyncBootstrapBookingAvailabilitySlotDto::local_end_time)
                   .or_else(none<std::string>),
               field("recurrenceStartsOn", &SyncBootstrapBookingAvailabilitySlotDto::recurrence_starts_on)
                   .or_else(none<std::string>),
               field("recurrenceEndsOn", &SyncBootstrapBookingAvailabilitySlotDto::recurrence_ends_on)
                   .or_else(none<std::string>),
               field("createdAt", &SyncBootstrapBookingAvailabilitySlotDto::created_at),
               field("updatedAt", &SyncBootstrapBookingAvailabilitySlotDto::updated_at),
               field("deletedAt", &SyncBootstrapBookingAvailabilitySlotDto::deleted_at).or_else(none<json::Value>),
               field("serverVersion", &SyncBootstrapBookingAvailabilitySlotDto::server_version),
               field("showInSharedCalendar", &SyncBootstrapBookingAvailabilitySlotDto::show_in_shared_calendar)
                   .or_else(shown_by_default))
TOVEMAR_RECORD_DECLARE(SyncBootstrapBookingAvailabilitySlotDto)

struct SyncBootstrapConfirmedBookingDto {
  std::string id;
  std::string workspace_id;
  std::string booking_link_id;
  std::string availability_slot_id;
  std::string public_id;
  std::string status;
  // Both ends are required values here, not optionals as on a slot. The applier still has a
  // fallback for a change object that lacks them.
  json::Value starts_at;
  json::Value ends_at;
  std::string timezone;
  // Becomes a nested object, so the applier finds the address under customer and then email, not
  // at the top level.
  SyncBootstrapBookingCustomerDto customer;
  // Carried as sent beside customer.email. Nothing here derives one from the other or compares
  // them.
  std::string customer_email_normalized;
  // The title and duration snapshots travel with the booking itself, so reading them needs no
  // lookup of the link, whose own title and duration may differ.
  std::string booking_link_title_snapshot;
  std::int64_t booking_link_duration_minutes_snapshot = 0;
  // May be absent, while the link's creator next to it may not, so only this one can be written as
  // null.
  std::optional<std::string> slot_created_by_user_id;
  std::string link_created_by_user_id;
  json::Value created_at;
  json::Value updated_at;
  // Separate from deleted_at: a cancelled booking with no deletion time still passes the
  // deleted_at filter of the booking list.
  std::optional<json::Value> cancelled_at;
  std::optional<json::Value> deleted_at;
  std::int64_t server_version = 0;
};
// The nested customer needs its own record description declared above this one, since its fields
// are reached through that description.
TOVEMAR_RECORD(SyncBootstrapConfirmedBookingDto, field("id", &SyncBootstrapConfirmedBookingDto::id),
               field("workspaceId", &SyncBootstrapConfirmedBookingDto::workspace_id),
               field("bookingLinkId", &SyncBootstrapConfirmedBookingDto::booking_link_id),
               field("availabilitySlotId", &SyncBootstrapConfirmedBookingDto::availability_slot_id),
               field("publicId", &SyncBootstrapConfirmedBookingDto::public_id),
               field("status", &SyncBootstrapConfirmedBookingDto::status),
               field("startsAt", &SyncBootstrapConfirmedBookingDto::starts_at),
               field("endsAt", &SyncBootstrapConfirmedBookingDto::ends_at),
               field("timezone", &SyncBootstrapConfirmedBookingDto::timezone),
               field("customer", &SyncBootstrapConfirmedBookingDto::customer),
               field("customerEmailNormalized", &SyncBootstrapConfirmedBookingDto::customer_email_normalized),
               field("bookingLinkTitleSnapshot", &SyncBootstrapConfirmedBookingDto::booking_link_title_snapshot),
               field("bookingLinkDurationMinutesSnapshot",
                     &SyncBootstrapConfirmedBookingDto::booking_link_duration_minutes_snapshot),
               field("slotCreatedByUserId", &SyncBootstrapConfirmedBookingDto::slot_created_by_user_id)
                   .or_else(none<std::string>),
               field("linkCreatedByUserId", &SyncBootstrapConfirmedBookingDto::link_created_by_user_id),
               field("createdAt", &SyncBootstrapConfirmedBookingDto::created_at),
               field("updatedAt", &SyncBootstrapConfirmedBookingDto::updated_at),
               field("cancelledAt", &SyncBootstrapConfirmedBookingDto::cancelled_at).or_else(none<json::Value>),
               field("deletedAt", &SyncBootstrapConfirmedBookingDto::deleted_at).or_else(none<json::Value>),
               field("serverVersion", &SyncBootstrapConfirmedBookingDto::server_version))
TOVEMAR_RECORD_DECLARE(SyncBootstrapConfirmedBookingDto)

struct SyncBootstrapBookingAnswerDto {
  std::string id;
  std::string workspace_id;
  // The key by which the booking detail collects its answers.
  std::string booking_id;
  // May be none. The label, type and required flag are held as snapshots, so an answer can be
  // shown without its question.
  std::optional<std::string> question_id;
  std::string question_label_snapshot;
  std::string question_type_snapshot;
  bool required_snapshot = false;
  std::string answer_text;
  // The detail command sorts answers by this position and breaks ties by id.
  std::int64_t order_index_snapshot = 0;
  json::Value created_at;
  std::int64_t server_version = 0;
};
// There is no updatedAt or deletedAt key, and apply_booking_answer_change accordingly takes no
// deletion time.
TOVEMAR_RECORD(SyncBootstrapBookingAnswerDto, field("id", &SyncBootstrapBookingAnswerDto::id),
               field("workspaceId", &SyncBootstrapBookingAnswerDto::workspace_id),
               field("bookingId", &SyncBootstrapBookingAnswerDto::booking_id),
               field("questionId", &SyncBootstrapBookingAnswerDto::question_id).or_else(none<std::string>),
               field("questionLabelSnapshot", &SyncBootstrapBookingAnswerDto::question_label_snapshot),
               field("questionTypeSnapshot", &SyncBootstrapBookingAnswerDto::question_type_snapshot),
               field("requiredSnapshot", &SyncBootstrapBookingAnswerDto::required_snapshot),
               field("answerText", &SyncBootstrapBookingAnswerDto::answer_text),
               field("orderIndexSnapshot", &SyncBootstrapBookingAnswerDto::order_index_snapshot),
               field("createdAt", &SyncBootstrapBookingAnswerDto::created_at),
               field("serverVersion", &SyncBootstrapBookingAnswerDto::server_version))
TOVEMAR_RECORD_DECLARE(SyncBootstrapBookingAnswerDto)

inline constexpr std::string_view kBookingDtoEncodeFailed = "Booking sync DTO encode failed: ";
// Can arise only after the detour through JSON text, because the direct conversion starts from an
// object.
inline constexpr std::string_view kBookingDtoNotAnObject = "Booking sync DTO did not encode as an object.";

// Each record written as the change object of its applier: every key of the
// record present, null for a value that is none. Errors: "Booking sync DTO
// encode failed: <writer's text>", "Booking sync DTO did not encode as an
// object.".
Result<json::Value> booking_settings_dto_to_object(const SyncBootstrapBookingSettingsDto& dto);
// The object still holds id and deletedAt, but they have no effect there; the caller passes both
// to the applier itself.
Result<json::Value> booking_question_dto_to_object(const SyncBootstrapBookingQuestionDto& dto);
Result<json::Value> booking_link_dto_to_object(const SyncBootstrapBookingLinkDto& dto);
// showInSharedCalendar is written as true or false even when the page lacked the key, so the
// applier sees an explicit value.
Result<json::Value> booking_slot_dto_to_object(const SyncBootstrapBookingAvailabilitySlotDto& dto);
// One value that cannot be copied directly, such as a fractional startsAt, moves the whole booking
// to the slower text route, customer included.
Result<json::Value> confirmed_booking_dto_to_object(const SyncBootstrapConfirmedBookingDto& dto);
Result<json::Value> booking_answer_dto_to_object(const SyncBootstrapBookingAnswerDto& dto);

}  // namespace tovemar::booking
