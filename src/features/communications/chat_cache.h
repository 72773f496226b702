// The workspace chat cache: the interface's local copy of each workspace's
// chat messages and its reader's read state, kept apart per user scope key.
// The values are opaque JSON except for the few keys that are indexed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "db/database_state.h"
#include "json/traits.h"
#include "json/value.h"
#include "state/scope_tokens.h"
#include "util/result.h"

namespace tovemar::communications {

inline constexpr std::string_view kChatCacheUnavailable = "communications.chat.cacheUnavailable";
inline constexpr std::string_view kChatCacheInvalidPayload = "communications.chat.cacheInvalidPayload";
inline constexpr std::int64_t kChatLoadDefaultLimit = 50;
inline constexpr std::int64_t kChatLoadMaxLimit = 200;

struct WorkspaceChatCacheLoadInput {
  std::string user_scope_key;
  std::string workspace_id;
  std::optional<std::int64_t> limit;
};
TOVEMAR_RECORD(WorkspaceChatCacheLoadInput, field("userScopeKey", &WorkspaceChatCacheLoadInput::user_scope_key),
               field("workspaceId", &WorkspaceChatCacheLoadInput::workspace_id),
               field("limit", &WorkspaceChatCacheLoadInput::limit))
TOVEMAR_RECORD_DECLARE(WorkspaceChatCacheLoadInput)

struct WorkspaceChatCacheReplaceInput {
  std::string user_scope_key;
  std::string workspace_id;
  state::NativeWorkspaceOperationToken operation;
  std::vector<json::Value> messages;
  std::optional<json::Value> read_state;
};
TOVEMAR_RECORD(WorkspaceChatCacheReplaceInput,
               field("userScopeKey", &WorkspaceChatCacheReplaceInput::user_scope_key),
               field("workspaceId", &WorkspaceChatCacheReplaceInput::workspace_id),
               field("operation", &WorkspaceChatCacheReplaceInput::operation),
               field("messages", &WorkspaceChatCacheReplaceInput::messages),
               field("readState", &WorkspaceChatCacheReplaceInput::read_state))
TOVEMAR_RECORD_DECLARE(WorkspaceChatCacheReplaceInput)

struct WorkspaceChatCacheLoadResult {
  std::vector<json::Value> messages;
  std::optional<json::Value> read_state;
};
TOVEMAR_RECORD(WorkspaceChatCacheLoadResult, field("messages", &WorkspaceChatCacheLoadResult::messages),
               field("readState", &WorkspaceChatCacheLoadResult::read_state))
TOVEMAR_RECORD_DECLARE(WorkspaceChatCacheLoadResult)

// Signed out: no messages and no read state. Otherwise the newest `limit`
// messages (50 when absent, clamped to 1..200), oldest first, and the read
// state. A blank or "local" scope key, or a blank or "default" workspace:
// "communications.chat.cacheUnavailable".
Result<WorkspaceChatCacheLoadResult> workspace_chat_cache_load(db::DatabaseState& state,
                                                               const WorkspaceChatCacheLoadInput& input);

// Signed out: nothing written. Otherwise stores every message (a later one
// with the same id wins) and the read state when given, all or nothing, if
// the operation token names exactly this workspace and is still current
// ("workspace_access_denied" otherwise). A message without a usable `id`
// or `createdAt`: "communications.chat.cacheInvalidPayload".
Status workspace_chat_cache_replace(db::DatabaseState& state, const WorkspaceChatCacheReplaceInput& input);

}  // namespace tovemar::communications
