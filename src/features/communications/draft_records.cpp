// Reading and writing the draft and pending-send records.
#include "features/communications/draft_records.h"

#include <nlohmann/json.hpp>

#include "features/communications/drafts_store.h"
#include "json/json.h"

namespace tovemar::communications {

TOVEMAR_RECORD_DEFINE(Snapshot)
TOVEMAR_RECORD_DEFINE(SendRequest)
TOVEMAR_RECORD_DEFINE(DraftReceipt)
TOVEMAR_RECORD_DEFINE(CommunicationsPendingResult)
TOVEMAR_RECORD_DEFINE(Frozen)
TOVEMAR_RECORD_DEFINE(CommunicationsPendingAcknowledgment)
TOVEMAR_RECORD_DEFINE(CommunicationsPendingSend)

namespace {

// A frozen draft's array form holds at least the eight fields up to `result`;
// the record's defaults would otherwise let a shorter array through.
constexpr std::size_t kFrozenMinimumElements = 8;

template <class T>
json::Value as_value(const T& record) {
  // The writer fails only on invalid UTF-8, which no record read through the
  // JSON reader can hold; a null stands in rather than a half value.
  auto text = json::to_text(record);
  if (!text) return json::Value();
  return json::Value(nlohmann::json::parse(*text));
}

std::unexpected<std::string> storage_failed() { return fail(std::string(kMailDraftStorageFailed)); }

template <class T>
Result<T> from_draft_value(const json::Value& value) {
  auto out = json::from_value<T>(value);
  if (!out) return fail(std::string(kMailDraftInvalid));
  return out;
}

}  // namespace

json::Value snapshot_to_value(const Snapshot& snapshot) { return as_value(snapshot); }

json::Value frozen_to_value(const std::optional<Frozen>& frozen) {
  return frozen ? as_value(*frozen) : json::Value();
}

json::Value draft_receipt_to_value(const std::optional<DraftReceipt>& receipt) {
  return receipt ? as_value(*receipt) : json::Value();
}

json::Value pending_result_to_value(const CommunicationsPendingResult& result) { return as_value(result); }

json::Value pending_send_to_value(const CommunicationsPendingSend& entry) { return as_value(entry); }

Result<std::string> serialize_snapshot(const Snapshot& snapshot) {
  auto text = json::to_text(snapshot);
  if (!text) return storage_failed();
  return text;
}

Result<std::string> serialize_frozen(const Frozen& frozen) {
  auto text = json::to_text(frozen);
  if (!text) return storage_failed();
  return text;
}

Result<Snapshot> snapshot_from_column(std::string_view text) {
  auto out = json::from_text<Snapshot>(text);
  if (!out) return storage_failed();
  return out;
}

Result<Frozen> frozen_from_pending_column(std::string_view text) {
  auto out = json::from_text<Frozen>(text);
  if (!out) return storage_failed();
  const auto parsed = json::parse(text);
  if (!parsed || (parsed->get().is_array() && parsed->get().size() < kFrozenMinimumElements)) {
    return storage_failed();
  }
  return out;
}

Result<Snapshot> snapshot_from_draft_value(const json::Value& value) { return from_draft_value<Snapshot>(value); }

Result<SendRequest> send_request_from_draft_value(const json::Value& value) {
  return from_draft_value<SendRequest>(value);
}

Result<DraftReceipt> draft_receipt_from_draft_value(const json::Value& value) {
  return from_draft_value<DraftReceipt>(value);
}

Result<CommunicationsPendingResult> pending_result_from_draft_value(const json::Value& value) {
  return from_draft_value<CommunicationsPendingResult>(value);
}

}  // namespace tovemar::communications
