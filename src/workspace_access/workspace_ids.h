// Server workspace ids in their one canonical spelling.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tovemar::workspace_access {

// The lower-case hyphenated 36-character form of a server workspace id given
// in any usual UUID spelling (surrounding white space trimmed). None for
// blank text, "default" or "local" in any ASCII case, text that is not a UUID
// and the nil UUID: none of these ever names a server workspace.
std::optional<std::string> canonical_server_workspace_id(std::string_view id);

// Whether the text is already that canonical form, byte for byte.
bool is_canonical_server_workspace_id(std::string_view id);

// The lower-case hyphenated form of a UUID in any usual spelling (no trimming,
// the nil UUID included); none when the text is not a UUID.
std::optional<std::string> lower_hyphenated_uuid(std::string_view text);

}  // namespace tovemar::workspace_access
