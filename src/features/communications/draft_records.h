// The records a compose window's draft travels in: its content (Snapshot),
// the send it asked for (SendRequest), the provider's answer (DraftReceipt),
// the outcome (CommunicationsPendingResult), the frozen state while a send is
// under way (Frozen) and the entries of the pending-send list.
//
// Stored texts are compact JSON with the keys in declared order; values sent
// to the window have their keys in byte order. Each record also reads from an
// array of its field values in declared order.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/traits.h"
#include "json/value.h"
#include "util/result.h"

namespace tovemar::communications {

inline constexpr std::string_view kMailDraftInvalid = "mail_draft_invalid";
// Settings keys of the pending-send lists begin with this text.
inline constexpr std::string_view kPendingSendKeyPrefix = "communications.pendingSend.v1:";

enum class CommunicationsPendingState { Accepted, Partial, Rejected, Uncertain };
TOVEMAR_ENUM(CommunicationsPendingState, {CommunicationsPendingState::Accepted, "ACCEPTED"},
             {CommunicationsPendingState::Partial, "PARTIAL"}, {CommunicationsPendingState::Rejected, "REJECTED"},
             {CommunicationsPendingState::Uncertain, "UNCERTAIN"})

enum class CommunicationsPendingCopy { Appended, ProviderSaves, Failed, None };
TOVEMAR_ENUM(CommunicationsPendingCopy, {CommunicationsPendingCopy::Appended, "APPENDED"},
             {CommunicationsPendingCopy::ProviderSaves, "PROVIDER_SAVES"},
             {CommunicationsPendingCopy::Failed, "FAILED"}, {CommunicationsPendingCopy::None, "NONE"})

namespace draft_records_detail {
template <class T>
constexpr std::optional<T> none() {
  return std::nullopt;
}
constexpr bool no() { return false; }
}  // namespace draft_records_detail

// The editable content of a draft.
struct Snapshot {
  std::string mode;
  std::string to;
  std::string subject;
  std::string body;
  std::optional<std::string> reply_source_id;
  bool requires_review = false;
  std::optional<std::vector<std::string>> normalized_to;
  friend bool operator==(const Snapshot&, const Snapshot&) = default;
};
TOVEMAR_RECORD_STRICT(Snapshot, field("mode", &Snapshot::mode), field("to", &Snapshot::to),
                      field("subject", &Snapshot::subject), field("body", &Snapshot::body),
                      field("replySourceId", &Snapshot::reply_source_id),
                      field("requiresReview", &Snapshot::requires_review),
                      field("normalizedTo", &Snapshot::normalized_to)
                          .or_else(draft_records_detail::none<std::vector<std::string>>))
TOVEMAR_RECORD_DECLARE(Snapshot)

// One send of a draft as the compose window asked for it.
struct SendRequest {
  std::string account_id;
  std::string client_request_id;
  std::optional<std::uint32_t> expected_account_revision;
  std::vector<std::string> to;
  std::vector<std::string> cc;
  std::string subject;
  std::string body_text;
  friend bool operator==(const SendRequest&, const SendRequest&) = default;
};
TOVEMAR_RECORD_STRICT(SendRequest, field("accountId", &SendRequest::account_id),
                      field("clientRequestId", &SendRequest::client_request_id),
                      field("expectedAccountRevision", &SendRequest::expected_account_revision).omit_empty(),
                      field("to", &SendRequest::to), field("cc", &SendRequest::cc),
                      field("subject", &SendRequest::subject), field("bodyText", &SendRequest::body_text))
TOVEMAR_RECORD_DECLARE(SendRequest)

// The provider's answer to a send, as the window reports it; members it does
// not know are ignored.
struct DraftReceipt {
  std::string account_id;
  std::string client_request_id;
  CommunicationsPendingState state = CommunicationsPendingState::Uncertain;
  CommunicationsPendingCopy sent_copy = CommunicationsPendingCopy::None;
  std::uint64_t accepted_count = 0;
  std::uint64_t rejected_count = 0;
  std::vector<std::uint64_t> rejected_recipient_indexes;
  std::string created_at;
  std::string updated_at;
  friend bool operator==(const DraftReceipt&, const DraftReceipt&) = default;
};
TOVEMAR_RECORD(DraftReceipt, field("accountId", &DraftReceipt::account_id),
               field("clientRequestId", &DraftReceipt::client_request_id), field("state", &DraftReceipt::state),
               field("sentCopy", &DraftReceipt::sent_copy), field("acceptedCount", &DraftReceipt::accepted_count),
               field("rejectedCount", &DraftReceipt::rejected_count),
               field("rejectedRecipientIndexes", &DraftReceipt::rejected_recipient_indexes),
               field("createdAt", &DraftReceipt::created_at), field("updatedAt", &DraftReceipt::updated_at))
TOVEMAR_RECORD_DECLARE(DraftReceipt)

struct CommunicationsPendingResult {
  CommunicationsPendingState state = CommunicationsPendingState::Uncertain;
  CommunicationsPendingCopy sent_copy = CommunicationsPendingCopy::None;
  friend bool operator==(const CommunicationsPendingResult&, const CommunicationsPendingResult&) = default;
};
TOVEMAR_RECORD_STRICT(CommunicationsPendingResult, field("state", &CommunicationsPendingResult::state),
                      field("sentCopy", &CommunicationsPendingResult::sent_copy))
TOVEMAR_RECORD_DECLARE(CommunicationsPendingResult)

// A draft while its send is under way or unresolved.
struct Frozen {
  SendRequest request;
  std::optional<std::string> reply_source_id;
  std::int64_t created_at = 0;
  bool retry_used = false;
  bool retry_blocked = false;
  bool requires_review = false;
  std::optional<std::int64_t> last_observed_at;
  std::optional<CommunicationsPendingResult> result;
  std::optional<DraftReceipt> receipt;
  bool receipt_acknowledged = false;
  friend bool operator==(const Frozen&, const Frozen&) = default;
};
TOVEMAR_RECORD_STRICT(Frozen, field("request", &Frozen::request), field("replySourceId", &Frozen::reply_source_id),
                      field("createdAt", &Frozen::created_at), field("retryUsed", &Frozen::retry_used),
                      field("retryBlocked", &Frozen::retry_blocked).or_else(draft_records_detail::no),
                      field("requiresReview", &Frozen::requires_review).or_else(draft_records_detail::no),
                      field("lastObservedAt", &Frozen::last_observed_at), field("result", &Frozen::result),
                      field("receipt", &Frozen::receipt).or_else(draft_records_detail::none<DraftReceipt>),
                      field("receiptAcknowledged", &Frozen::receipt_acknowledged).or_else(draft_records_detail::no))
TOVEMAR_RECORD_DECLARE(Frozen)

// A send outcome the window has seen.
struct CommunicationsPendingAcknowledgment {
  std::string client_request_id;
  CommunicationsPendingResult result;
  friend bool operator==(const CommunicationsPendingAcknowledgment&,
                         const CommunicationsPendingAcknowledgment&) = default;
};
TOVEMAR_RECORD_STRICT(CommunicationsPendingAcknowledgment,
                      field("clientRequestId", &CommunicationsPendingAcknowledgment::client_request_id),
                      field("result", &CommunicationsPendingAcknowledgment::result))
TOVEMAR_RECORD_DECLARE(CommunicationsPendingAcknowledgment)

// One entry of the pending-send list.
struct CommunicationsPendingSend {
  std::string client_request_id;
  std::string account_id;
  std::int64_t created_at = 0;
  std::optional<CommunicationsPendingResult> result;
  friend bool operator==(const CommunicationsPendingSend&, const CommunicationsPendingSend&) = default;
};
TOVEMAR_RECORD_STRICT(CommunicationsPendingSend,
                      field("clientRequestId", &CommunicationsPendingSend::client_request_id),
                      field("accountId", &CommunicationsPendingSend::account_id),
                      field("createdAt", &CommunicationsPendingSend::created_at),
                      field("result", &CommunicationsPendingSend::result)
                          .omit_empty()
                          .or_else(draft_records_detail::none<CommunicationsPendingResult>))
TOVEMAR_RECORD_DECLARE(CommunicationsPendingSend)

// Values sent to the window (keys in byte order).
json::Value snapshot_to_value(const Snapshot& snapshot);
json::Value frozen_to_value(const std::optional<Frozen>& frozen);
json::Value draft_receipt_to_value(const std::optional<DraftReceipt>& receipt);
json::Value pending_result_to_value(const CommunicationsPendingResult& result);
json::Value pending_send_to_value(const CommunicationsPendingSend& entry);

// Stored texts; failure "mail_draft_storage_failed".
Result<std::string> serialize_snapshot(const Snapshot& snapshot);
Result<std::string> serialize_frozen(const Frozen& frozen);
// Reading the stored column texts back; failure "mail_draft_storage_failed".
Result<Snapshot> snapshot_from_column(std::string_view text);
Result<Frozen> frozen_from_pending_column(std::string_view text);

// Records carried by an operation; any failure is "mail_draft_invalid".
Result<Snapshot> snapshot_from_draft_value(const json::Value& value);
Result<SendRequest> send_request_from_draft_value(const json::Value& value);
Result<DraftReceipt> draft_receipt_from_draft_value(const json::Value& value);
Result<CommunicationsPendingResult> pending_result_from_draft_value(const json::Value& value);

}  // namespace tovemar::communications
