// Readers of the sync answers and the cursor text rule.
#include "sync/sync_records.h"

#include <nlohmann/json.hpp>

#include "json/json.h"

namespace tovemar::sync {

// Both body readers hand the whole text to one typed JSON parse and pass its value or error on
// untouched, while a cursor, which may arrive as any JSON value, is reduced to text.
TOVEMAR_RECORD_DEFINE(SyncAckResponseV1)
TOVEMAR_RECORD_DEFINE(SyncChangeResponseV1)
TOVEMAR_RECORD_DEFINE(SyncPullResponseV1)
TOVEMAR_RECORD_DEFINE(SyncResponseV1)
TOVEMAR_RECORD_DEFINE(SyncResetResponseV1)

Result<SyncResponseV1> read_sync_response(std::string_view body) { return json::from_text<SyncResponseV1>(body); }

Result<SyncResetResponseV1> read_sync_reset_response(std::string_view body) {
  return json::from_text<SyncResetResponseV1>(body);
}

std::string cursor_text_from_json(const json::Value& value) {
  const auto& v = value.get();
  if (v.is_string()) return v.get<std::string>();
  if (v.is_number()) return v.dump();
  // Null, booleans, arrays and objects land here and read like the cursor of a workspace that has
  // never pulled.
  return "0";
}

}  // namespace tovemar::sync
