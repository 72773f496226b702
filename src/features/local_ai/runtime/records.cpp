// Reading and writing the local AI records.
#include "features/local_ai/runtime/records.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "json/json.h"
#include "util/time.h"

namespace tovemar::local_ai {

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

namespace {

// Every transition sends the catalogue along, and it is nearly always the
// one the last snapshot carried: its text is kept (per thread, so nothing is
// shared) and written again only when the catalogue differs. None when the
// catalogue cannot be written.
const std::string* catalog_text(const std::vector<LocalAiModelCatalogEntry>& catalog) {
  struct Kept {
    std::vector<LocalAiModelCatalogEntry> catalog;
    std::string text;
  };
  thread_local std::optional<Kept> kept;
  if (!kept || kept->catalog != catalog) {
    auto text = json::to_text(catalog);
    if (!text) return nullptr;
    kept = Kept{catalog, std::move(*text)};
  }
  return &kept->text;
}

// The compact text of a value from the writer's indented text of it: the
// indented text adds only line breaks and spaces, and only outside strings
// (a string's own line break is always escaped, a quote inside one too).
// Strings, most of the text, go over whole: a quote ends one unless an odd
// number of backslashes stands before it.
void append_without_layout(std::string& out, std::string_view indented) {
  const char* p = indented.data();
  const char* const end = p + indented.size();
  while (p < end) {
    const char c = *p;
    if (c != '"') {
      if (c != ' ' && c != '\n') out += c;
      ++p;
      continue;
    }
    const char* q = p + 1;
    for (;;) {
      q = static_cast<const char*>(std::memchr(q, '"', static_cast<std::size_t>(end - q)));
      if (!q) {
        q = end;
        break;
      }
      std::size_t backslashes = 0;
      while (q - backslashes > p + 1 && q[-1 - static_cast<std::ptrdiff_t>(backslashes)] == '\\') ++backslashes;
      ++q;
      if (backslashes % 2 == 0) break;
    }
    out.append(p, static_cast<std::size_t>(q - p));
    p = q;
  }
}

// The snapshot's text from its record's part, the storage figure and the
// catalogue's kept text.
std::string snapshot_text(std::string record_head, const LocalAiStateSnapshot& snapshot, const std::string& catalog) {
  std::string out = std::move(record_head);
  out.reserve(out.size() + catalog.size() + 64);
  out += ",\"storageUsageBytes\":";
  if (snapshot.storage_usage_bytes) {
    out += std::to_string(*snapshot.storage_usage_bytes);
  } else {
    out += "null";
  }
  out += ",\"catalog\":";
  out += catalog;
  out += '}';
  return out;
}

}  // namespace

Result<std::string> local_ai_state_to_json(const LocalAiStateSnapshot& snapshot) {
  const std::string* catalog = catalog_text(snapshot.catalog);
  // A catalogue that cannot be written goes the whole way, for its error.
  if (!catalog) return json::to_text(snapshot);
  std::string head;
  json::Writer w(head);
  using Reader = json::detail::RecordReader<PersistedLocalAiState>;
  w.begin_object();
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (Reader::write_member<I>(w, snapshot.state), ...);
  }(std::make_index_sequence<Reader::N>{});
  if (!w.ok()) return fail(w.error());
  return snapshot_text(std::move(head), snapshot, *catalog);
}

Result<std::string> local_ai_state_to_json(const LocalAiStateSnapshot& snapshot, std::string_view state_text) {
  const std::string* catalog = catalog_text(snapshot.catalog);
  if (!catalog || state_text.size() < 2 || state_text.back() != '}') return local_ai_state_to_json(snapshot);
  std::string head;
  head.reserve(state_text.size());
  // The record's members without the closing brace.
  append_without_layout(head, state_text.substr(0, state_text.size() - 1));
  return snapshot_text(std::move(head), snapshot, *catalog);
}

}  // namespace tovemar::local_ai

namespace tovemar::json {

void JsonTraits<local_ai::LocalAiStateSnapshot>::write(Writer& w, const local_ai::LocalAiStateSnapshot& v) {
  using Reader = detail::RecordReader<local_ai::PersistedLocalAiState>;
  w.begin_object();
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
