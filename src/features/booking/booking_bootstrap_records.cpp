// Reading and writing of the bootstrap booking records, and the adapters
// that hand them to the appliers as change objects.
#include "features/booking/booking_bootstrap_records.h"

#include <tuple>
#include <type_traits>

#include <nlohmann/json.hpp>

#include "json/json.h"
#include "util/text.h"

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

using Json = nlohmann::json;

// The value a member's compact text reads back as, built without the text:
// a number that is not negative reads back unsigned. False for a value the
// text would not carry as it is (text that is not UTF-8, a binary value or
// a floating-point number, whose text the writer chooses), so that the
// caller takes the text instead and gets its exact value or error.
bool as_read_back(const Json& v, Json& out) {
  switch (v.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded: out = nullptr; return true;
    case Json::value_t::boolean: out = v.get<bool>(); return true;
    case Json::value_t::number_unsigned: out = v.get<std::uint64_t>(); return true;
    case Json::value_t::number_integer: {
      const auto i = v.get<std::int64_t>();
      out = i >= 0 ? Json(static_cast<std::uint64_t>(i)) : Json(i);
      return true;
    }
    case Json::value_t::string: {
      const auto& text = v.get_ref<const std::string&>();
      if (!text::is_valid_utf8(text)) return false;
      out = text;
      return true;
    }
    case Json::value_t::array: {
      out = Json::array();
      for (const auto& e : v) {
        Json element;
        if (!as_read_back(e, element)) return false;
        out.push_back(std::move(element));
      }
      return true;
    }
    case Json::value_t::object: {
      out = Json::object();
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!text::is_valid_utf8(it.key())) return false;
        if (!as_read_back(it.value(), out[it.key()])) return false;
      }
      return true;
    }
    case Json::value_t::number_float:
    case Json::value_t::binary: return false;
  }
  return false;
}

template <class M>
bool member_as_read_back(const M& m, Json& out);

template <class T>
bool record_as_read_back(const T& record, Json& out) {
  constexpr auto desc = json::record_desc<T>();
  out = Json::object();
  return std::apply(
      [&](const auto&... f) {
        return ([&] {
          using M = typename std::decay_t<decltype(f)>::Member;
          if (f.has_writer) return false;
          if constexpr (json::IsOptional<M>::value) {
            if (f.omit_when_empty && !(record.*(f.member))) return true;
          }
          return member_as_read_back(record.*(f.member), out[std::string(f.name)]);
        }() && ...);
      },
      desc.fields);
}

template <class M>
bool member_as_read_back(const M& m, Json& out) {
  if constexpr (std::is_same_v<M, std::string>) {
    if (!text::is_valid_utf8(m)) return false;
    out = m;
    return true;
  } else if constexpr (std::is_same_v<M, bool>) {
    out = m;
    return true;
  } else if constexpr (std::is_integral_v<M> && std::is_signed_v<M>) {
    out = m >= 0 ? Json(static_cast<std::uint64_t>(m)) : Json(static_cast<std::int64_t>(m));
    return true;
  } else if constexpr (std::is_integral_v<M>) {
    out = static_cast<std::uint64_t>(m);
    return true;
  } else if constexpr (std::is_same_v<M, json::Value>) {
    return as_read_back(m.get(), out);
  } else if constexpr (json::IsOptional<M>::value) {
    if (!m) {
      out = nullptr;
      return true;
    }
    return member_as_read_back(*m, out);
  } else if constexpr (json::Record<M>) {
    return record_as_read_back(m, out);
  } else {
    return false;  // any other kind goes through its text
  }
}

// The record's own writer, read back as a free value. A page holds tens of
// thousands of records, so the value is built directly whenever it is sure
// to be the one the text reads back as; only the others go through the text.
template <class Dto>
Result<json::Value> to_object(const Dto& dto) {
  if (Json direct; record_as_read_back(dto, direct)) return json::Value(std::move(direct));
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
