// Canonical server workspace ids.
#include "workspace_access/workspace_ids.h"

#include "util/ids.h"
#include "workspace_access/guards.h"

namespace tovemar::workspace_access {

// Brings the spellings of a UUID down to one text of lower-case hex digits in 8-4-4-4-12 groups,
// and tells whether an id already equals its canonical form.
std::optional<std::string> lower_hyphenated_uuid(std::string_view text) {
  if (!ids::parses_as_uuid(text)) return std::nullopt;
  std::string digits;
  // substr(9) drops the nine characters of "urn:uuid:", whose letters would otherwise be collected
  // as digits.
  for (char c : text.starts_with("urn:uuid:") ? text.substr(9) : text) {
    if (c == '-' || c == '{' || c == '}') continue;
    digits.push_back(static_cast<char>(c >= 'A' && c <= 'F' ? c - 'A' + 'a' : c));
  }
  if (digits.size() != 32) return std::nullopt;
  return digits.substr(0, 8) + "-" + digits.substr(8, 4) + "-" + digits.substr(12, 4) + "-" + digits.substr(16, 4) +
         "-" + digits.substr(20);
}

bool is_canonical_server_workspace_id(std::string_view id) {
  const auto canonical = canonical_server_workspace_id(id);
  return canonical && *canonical == id;
}

}  // namespace tovemar::workspace_access
