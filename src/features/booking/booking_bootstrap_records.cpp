// Reading and writing of the bootstrap booking records, and the adapters
// that hand them to the appliers as change objects.
#include "features/booking/booking_bootstrap_records.h"

#include <nlohmann/json.hpp>

#include "json/json.h"

namespace tovemar::booking {

TOVEMAR_RECORD_DEFINE(SyncBootstrapBookingCancellationPolicyDto)
TOVEMAR_RECORD_DEFINE(SyncBootstrapBookingCustomerDto)
TOVEMAR_RECORD_DEFINE(SyncBootstrapBookingSettingsDto)
TOVEMAR_RECORD_DEFINE(SyncBootstrapBookingQuestionDto)
TOVEMAR_RECORD_DEFINE(SyncBootstrapBookingLinkDto)
TOVEMAR_RECORD_DEFINE(SyncBootstrapBookingAvailabilitySlotDto)
TOVEMAR_RECORD_DEFINE(SyncBootstrapConfirmedBookingDto)
TOVEMAR_RECORD_DEFINE(SyncBootstrapBookingAnswerDto)

namespace {

// The record's own writer, read back as a free value.
template <class Dto>
Result<json::Value> to_object(const Dto& dto) {
  auto text = json::to_text(dto);
  if (!text) return fail(std::string(kBookingDtoEncodeFailed) + text.error());
  auto value = json::parse(*text);
  if (!value) return fail(std::string(kBookingDtoEncodeFailed) + value.error());
  if (!value->is_object()) return fail(std::string(kBookingDtoNotAnObject));
  return std::move(*value);
}

}  // namespace

Result<json::Value> booking_settings_dto_to_object(const SyncBootstrapBookingSettingsDto& dto) {
  return to_object(dto);
}
Result<json::Value> booking_question_dto_to_object(const SyncBootstrapBookingQuestionDto& dto) {
  return to_object(dto);
}
Result<json::Value> booking_link_dto_to_object(const SyncBootstrapBookingLinkDto& dto) { return to_object(dto); }
Result<json::Value> booking_slot_dto_to_object(const SyncBootstrapBookingAvailabilitySlotDto& dto) {
  return to_object(dto);
}
Result<json::Value> confirmed_booking_dto_to_object(const SyncBootstrapConfirmedBookingDto& dto) {
  return to_object(dto);
}
Result<json::Value> booking_answer_dto_to_object(const SyncBootstrapBookingAnswerDto& dto) { return to_object(dto); }

}  // namespace tovemar::booking
