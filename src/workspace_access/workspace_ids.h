// Server workspace ids and locators in their one canonical spelling.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tovemar::workspace_access {

// Whether the text is already the canonical form of a server workspace id
// (canonical_server_workspace_id of guards.h), byte for byte.
bool is_canonical_server_workspace_id(std::string_view id);

// The lower-case hyphenated form of a UUID in any usual spelling (no trimming,
// the nil UUID included); none when the text is not a UUID.
std::optional<std::string> lower_hyphenated_uuid(std::string_view text);

}  // namespace tovemar::workspace_access
