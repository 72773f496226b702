// The bootstrap row records and the assignee reading.
#include "sync/bootstrap_records.h"

#include <nlohmann/json.hpp>

#include "util/text.h"

namespace tovemar::sync {

// Supplies the definitions behind the row records declared in the header, and turns a loosely
// typed assignee value into one trimmed id or none. Each candidate passes through scalar_text and
// then non_blank, so a blank, a null or an object never becomes an id.
TOVEMAR_RECORD_DEFINE(SyncBootstrapTaskDto)
TOVEMAR_RECORD_DEFINE(SyncBootstrapPersonalWorkItemFocusRankDto)
TOVEMAR_RECORD_DEFINE(SyncBootstrapNoteDto)
TOVEMAR_RECORD_DEFINE(SyncBootstrapTaskNoteLinkDto)
TOVEMAR_RECORD_DEFINE(SyncBootstrapNoteSectionDto)
TOVEMAR_RECORD_DEFINE(SyncBootstrapTagDto)
TOVEMAR_RECORD_DEFINE(SyncBootstrapTemplateDto)
TOVEMAR_RECORD_DEFINE(SyncBootstrapInvoiceDto)

namespace {

// A number becomes its JSON dump, so 42 gives "42".
std::optional<std::string> scalar_text(const nlohmann::json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
  if (v.is_number()) return v.dump();
  return std::nullopt;
}

std::optional<std::string> non_blank(const std::optional<std::string>& t) {
  if (!t) return std::nullopt;
  std::string trimmed = text::trimmed(*t);
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

}  // namespace

Result<std::optional<std::string>> read_optional_assignee_id(json::Source& src) {
  const json::Value value = TRY(src.take_value());
  const auto& v = value.get();
  if (v.is_array()) {
    // The first usable element wins: [null, " ", 7, "u2"] gives "7", and "u2" is dropped.
    for (const auto& element : v) {
      if (auto id = non_blank(scalar_text(element))) return id;
    }
    return std::optional<std::string>();
  }
  return non_blank(scalar_text(v));
}

}  // namespace tovemar::sync
