// The user id that scope records and per-user database selection use.
#pragma once

#include <string>
#include <string_view>

#include "util/result.h"
#include "util/text.h"

namespace tovemar::workspace_access {

inline constexpr std::string_view kWorkspaceAccessScopeUnavailable = "workspace_access_scope_unavailable";

// The trimmed id. Blank, or "local" in any ASCII case, names nobody and is
// refused: the device-local database has no account.
inline Result<std::string> normalize_scope_user_id(std::string_view user_id) {
  const std::string_view trimmed = text::trim(user_id);
  if (trimmed.empty() || text::ascii_iequals(trimmed, "local")) {
    return fail(std::string(kWorkspaceAccessScopeUnavailable));
  }
  return std::string(trimmed);
}

}  // namespace tovemar::workspace_access
