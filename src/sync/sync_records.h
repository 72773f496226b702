// The records of the backend's sync answers: one acknowledgement, one pulled
// change, the pull section, the whole answer and the reset answer. They are
// read from the body text in one pass (object or array form, repeated keys
// refused, unknown keys skipped, every error with its line and column).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/traits.h"
#include "json/value.h"
#include "util/result.h"

namespace tovemar::sync {

template <class T>
std::optional<T> absent() {
  return std::nullopt;
}
template <class T>
std::vector<T> empty_list() {
  return {};
}
inline json::Value json_null() { return json::Value(); }

struct SyncAckResponseV1 {
  std::string mutation_id;
  std::string status;
  std::optional<std::string> entity_type;
  std::optional<std::string> entity_id;
  std::optional<std::int64_t> server_version;
  std::optional<std::string> reason;
  std::optional<std::string> message;
};
TOVEMAR_RECORD(SyncAckResponseV1, field("mutationId", &SyncAckResponseV1::mutation_id),
               field("status", &SyncAckResponseV1::status),
               field("entityType", &SyncAckResponseV1::entity_type).or_else(absent<std::string>),
               field("entityId", &SyncAckResponseV1::entity_id).or_else(absent<std::string>),
               field("serverVersion", &SyncAckResponseV1::server_version).or_else(absent<std::int64_t>),
               field("reason", &SyncAckResponseV1::reason).or_else(absent<std::string>),
               field("message", &SyncAckResponseV1::message).or_else(absent<std::string>))
TOVEMAR_RECORD_DECLARE(SyncAckResponseV1)

struct SyncChangeResponseV1 {
  std::int64_t change_id = 0;
  std::string entity_type;
  std::string entity_id;
  std::string op;
  json::Value data;
};
TOVEMAR_RECORD(SyncChangeResponseV1, field("changeId", &SyncChangeResponseV1::change_id),
               field("entityType", &SyncChangeResponseV1::entity_type),
               field("entityId", &SyncChangeResponseV1::entity_id), field("op", &SyncChangeResponseV1::op),
               field("data", &SyncChangeResponseV1::data).or_else(json_null))
TOVEMAR_RECORD_DECLARE(SyncChangeResponseV1)

struct SyncPullResponseV1 {
  std::vector<SyncChangeResponseV1> changes;
  json::Value next_cursor;  // required, any value (null included)
  bool has_more = false;
};
TOVEMAR_RECORD(SyncPullResponseV1,
               field("changes", &SyncPullResponseV1::changes).or_else(empty_list<SyncChangeResponseV1>),
               field("nextCursor", &SyncPullResponseV1::next_cursor),
               field("hasMore", &SyncPullResponseV1::has_more))
TOVEMAR_RECORD_DECLARE(SyncPullResponseV1)

struct SyncResponseV1 {
  std::string server_time;
  std::vector<SyncAckResponseV1> ack;
  SyncPullResponseV1 pull;
};
TOVEMAR_RECORD(SyncResponseV1, field("serverTime", &SyncResponseV1::server_time),
               field("ack", &SyncResponseV1::ack).or_else(empty_list<SyncAckResponseV1>),
               field("pull", &SyncResponseV1::pull))
TOVEMAR_RECORD_DECLARE(SyncResponseV1)

struct SyncResetResponseV1 {
  std::vector<SyncAckResponseV1> ack;
};
TOVEMAR_RECORD(SyncResetResponseV1,
               field("ack", &SyncResetResponseV1::ack).or_else(empty_list<SyncAckResponseV1>))
TOVEMAR_RECORD_DECLARE(SyncResetResponseV1)

// The readers of whole bodies; the error is the reader's text with its
// position.
Result<SyncResponseV1> read_sync_response(std::string_view body);
Result<SyncResetResponseV1> read_sync_reset_response(std::string_view body);

// The stored form of a cursor value: a string unchanged, a number as its JSON
// text (shortest round trip for fractions), anything else "0".
std::string cursor_text_from_json(const json::Value& value);

}  // namespace tovemar::sync
