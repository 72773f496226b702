// Reading and writing the local AI records.
#include "local_ai/records.h"

#include "json/json.h"
#include "util/time.h"

namespace tovemar::local_ai {

// Turns the persisted state and its snapshot into JSON text and reads the state back. The state
// file is written with an indent of 2 and read again through from_text, while a snapshot goes
// through the hand-written trait at the end.
TOVEMAR_RECORD_DEFINE(PersistedLocalAiState)
TOVEMAR_RECORD_DEFINE(LocalAiModelCatalogEntry)

bool is_setup_in_progress(RuntimeStatus status) {
  return status == RuntimeStatus::Preparing || status == RuntimeStatus::ReadyForPull ||
         status == RuntimeStatus::PullingModel || status == RuntimeStatus::Verifying;
}

PersistedLocalAiState local_ai_default_state() {
  PersistedLocalAiState s;
  s.last_updated_at = time::now_millis();
  return s;
}

Result<std::string> state_file_text(const PersistedLocalAiState& state) { return json::to_pretty_text(state, 2); }

Result<PersistedLocalAiState> read_state_file(std::string_view bytes) {
  return json::from_text<PersistedLocalAiState>(bytes);
}

Result<std::string> local_ai_state_to_json(const LocalAiStateSnapshot& snapshot) { return json::to_text(snapshot); }

}  // namespace tovemar::local_ai

namespace tovemar::json {

void JsonTraits<local_ai::LocalAiStateSnapshot>::write(Writer& w, const local_ai::LocalAiStateSnapshot& v) {
  using Reader = detail::RecordReader<local_ai::PersistedLocalAiState>;
  w.begin_object();
  // The fold runs over the member indexes 0 to N-1, so the state's members land directly in the
  // snapshot's own object rather than in a nested one. A member added to that record shows up here
  // without a change.
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (Reader::write_member<I>(w, v.state), ...);
  }(std::make_index_sequence<Reader::N>{});
  w.key("storageUsageBytes");
  JsonTraits<std::optional<std::uint64_t>>::write(w, v.storage_usage_bytes);
  w.key("catalog");
  JsonTraits<std::vector<local_ai::LocalAiModelCatalogEntry>>::write(w, v.catalog);
  w.end_object();
}

}  // namespace tovemar::json
