/*
 * Stores and answers a workspace's chat messages and read state in two SQLite tables, with rows
 * kept apart by user scope key and workspace id. Loading and storing start the same way: a "local"
 * user leaves early, the two keys are trimmed and checked, and the workspace connection is opened
 * through a guard that stays in scope while the connection is used. Storing then checks access and
 * the operation token inside its transaction before it writes. It merges by key and deletes
 * nothing, so messages missing from the input stay cached.
 */
#include "features/communications/chat_cache.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "db/statements.h"
#include "json/json.h"
#include "session/token_commands.h"
#include "util/text.h"
#include "util/time.h"
#include "workspace_access/error_codes.h"
#include "workspace_access/guards.h"
#include "workspace_access/operation_token.h"
#include "workspace_access/workspace_guard.h"

namespace tovemar::communications {

TOVEMAR_RECORD_DEFINE(WorkspaceChatCacheLoadInput)
TOVEMAR_RECORD_DEFINE(WorkspaceChatCacheReplaceInput)
TOVEMAR_RECORD_DEFINE(WorkspaceChatCacheLoadResult)

namespace {

// Sorting newest first makes the limit keep the latest messages, and message_id settles the order
// of equal times. Rows with a deleted_at_ms are not filtered out.
constexpr std::string_view kSelectMessages = R"(
SELECT message_json FROM workspace_chat_messages_cache
WHERE user_scope_key = ?1 AND workspace_id = ?2
ORDER BY created_at_ms DESC, message_id DESC
LIMIT ?3)";

constexpr std::string_view kSelectReadState = R"(
SELECT read_state_json FROM workspace_chat_read_state_cache WHERE user_scope_key = ?1 AND workspace_id = ?2)";

// The conflict key is scope, workspace and message id together, so the same message id in two
// workspaces makes two rows. The incoming values overwrite the stored ones without comparing
// updated_at_ms.
constexpr std::string_view kUpsertMessage = R"(
INSERT INTO workspace_chat_messages_cache (user_scope_key, workspace_id, message_id, created_at_ms, updated_at_ms,
                                           deleted_at_ms, message_json, cached_at_ms)
VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)
ON CONFLICT (user_scope_key, workspace_id, message_id) DO UPDATE SET
  created_at_ms = excluded.created_at_ms, updated_at_ms = excluded.updated_at_ms,
  deleted_at_ms = excluded.deleted_at_ms, message_json = excluded.message_json, cached_at_ms = excluded.cached_at_ms)";

// One row is kept per scope and workspace. A null last_read_at_ms in the new values replaces an
// earlier time.
constexpr std::string_view kUpsertReadState = R"(
INSERT INTO workspace_chat_read_state_cache (user_scope_key, workspace_id, read_state_json, last_read_at_ms,
                                             cached_at_ms)
VALUES (?1, ?2, ?3, ?4, ?5)
ON CONFLICT (user_scope_key, workspace_id) DO UPDATE SET
  read_state_json = excluded.read_state_json, last_read_at_ms = excluded.last_read_at_ms,
  cached_at_ms = excluded.cached_at_ms)";

// The checked, trimmed key pair that the queries bind; the raw input strings are not used for
// rows.
struct CacheScope {
  std::string scope_key;
  std::string workspace_id;
};

Result<CacheScope> cache_scope(const std::string& user_scope_key, const std::string& workspace_id) {
  CacheScope s{text::trimmed(user_scope_key), text::trimmed(workspace_id)};
  // The comparison follows trimming, so " local " is refused like "local".
  if (s.scope_key.empty() || s.scope_key == "local" || s.workspace_id.empty() || s.workspace_id == "default") {
    return fail(std::string(kChatCacheUnavailable));
  }
  return s;
}

// The context has to bring its own separator; the prefixes used here end in ": ".
std::string with_context(std::string_view context, const db::DbError& e) { return std::string(context) + e.message; }

// A member that is an RFC 3339 string, in milliseconds.
std::optional<std::int64_t> instant_of(const nlohmann::json& object, const char* key) {
  // A missing key, another type and an unreadable time all give none, and the caller decides what
  // that means: createdAt is then refused, while the other times have a fallback or are stored as
  // null.
  if (!object.is_object()) return std::nullopt;
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return time::parse_rfc3339(it->get_ref<const std::string&>());
}

// A limit of 0 or -5 becomes 1 and 1000 becomes 200. The lower bound matters because SQLite treats
// a negative LIMIT as no limit.
std::int64_t clamp_limit(const std::optional<std::int64_t>& limit) {
  if (!limit) return kChatLoadDefaultLimit;
  return std::clamp<std::int64_t>(*limit, 1, kChatLoadMaxLimit);
}

}  // namespace

Result<WorkspaceChatCacheLoadResult> workspace_chat_cache_load(db::DatabaseState& state,
                                                               const WorkspaceChatCacheLoadInput& input) {
  WorkspaceChatCacheLoadResult out;
  // This comes before the key check, so a signed-out caller with blank keys gets an empty result
  // and no error.
  if (session::current_user_id(state) == "local") return out;
  const auto scope = TRY(cache_scope(input.user_scope_key, input.workspace_id));
  auto guard = TRY(workspace_access::open_workspace_connection(state, scope.workspace_id));
  db::Connection& conn = guard.connection();

  constexpr std::string_view kRowFailed = "Failed to read workspace chat cache row: ";
  out.messages = TRY(db::query_rows(
      conn, kSelectMessages,
      db::per_stage_prefixed{"Failed to prepare workspace chat cache load: ", "Failed to load workspace chat cache: ",
                             kRowFailed, kRowFailed},
      [&](const db::Statement& row) -> Result<json::Value> {
        auto text = row.get_text(0);
        if (!text) return fail(with_context(kRowFailed, text.error()));
        auto value = json::parse(*text);
        // One row that does not parse fails the whole load; it is not skipped.
        if (!value) return fail("Failed to parse workspace chat cache row: " + value.error());
        return std::move(*value);
      },
      scope.scope_key, scope.workspace_id, clamp_limit(input.limit)));
  // The query gave newest first. With times 10, 20 and 30 and a limit of 2 it returns 30, 20,
  // which becomes 20, 30 here.
  std::reverse(out.messages.begin(), out.messages.end());

  constexpr std::string_view kReadStateFailed = "Failed to load workspace chat read state cache: ";
  auto stmt = conn.prepare(kSelectReadState);
  if (!stmt) return fail(with_context(kReadStateFailed, stmt.error()));
  if (auto b = stmt->bind_all(scope.scope_key, scope.workspace_id); !b) return fail(with_context(kReadStateFailed, b.error()));
  auto row = stmt->step();
  if (!row) return fail(with_context(kReadStateFailed, row.error()));
  // No row is not an error: read_state simply stays unset.
  if (*row) {
    auto text = stmt->get_text(0);
    if (!text) return fail(with_context(kReadStateFailed, text.error()));
    auto value = json::parse(*text);
    if (!value) return fail("Failed to parse workspace chat read state cache: " + value.error());
    out.read_state = std::move(*value);
  }
  return out;
}

Status workspace_chat_cache_replace(db::DatabaseState& state, const WorkspaceChatCacheReplaceInput& input) {
  if (session::current_user_id(state) == "local") return {};
  const auto scope = TRY(cache_scope(input.user_scope_key, input.workspace_id));
  auto guard = TRY(workspace_access::open_workspace_connection(state, scope.workspace_id));
  db::Connection& conn = guard.connection();

  // Immediate, like every writing transaction: a deferred one that has read
  // would be refused the write lock at once under another writer.
  auto tx = db::Transaction::begin(conn);
  if (!tx) return fail(with_context("Failed to open workspace chat cache transaction: ", tx.error()));
  // One time is taken for the whole batch, and a clock set before 1970 is recorded as 0.
  const std::int64_t cached_at = std::max<std::int64_t>(time::now_millis(), 0);
  // Access and the token are checked after the write lock is taken, so another writer cannot
  // change the database between these checks and the commit.
  TRY_VOID(workspace_access::require_workspace_access(conn, guard.lifecycle(), scope.workspace_id));
  if (input.operation.workspace_id != scope.workspace_id ||
      !workspace_access::operation_token_is_current(state, conn, guard.lifecycle(), input.operation)) {
    return fail(std::string(workspace_access::kWorkspaceAccessDenied));
  }

  for (const auto& message : input.messages) {
    const nlohmann::json& m = message.get();
    if (!m.is_object()) return fail(std::string(kChatCacheInvalidPayload));
    const auto id = m.find("id");
    // A blank id is refused, but a usable one is stored as given, without trimming.
    if (id == m.end() || !id->is_string() || text::is_blank(id->get_ref<const std::string&>())) {
      return fail(std::string(kChatCacheInvalidPayload));
    }
    const auto created_at = instant_of(m, "createdAt");
    if (!created_at) return fail(std::string(kChatCacheInvalidPayload));
    // A missing or unreadable updatedAt falls back to the creation time, and an unreadable
    // deletedAt is stored as null; neither refuses the message.
    const std::int64_t updated_at = instant_of(m, "updatedAt").value_or(*created_at);
    const std::optional<std::int64_t> deleted_at = instant_of(m, "deletedAt");
    // The complete message is stored as text, so keys that have no column of their own come back
    // on load.
    auto text = json::to_text(message);
    if (!text) return fail("Failed to serialize workspace chat message cache: " + text.error());
    auto stmt = conn.prepare(kUpsertMessage);
    if (!stmt) return fail(with_context("Failed to store workspace chat message cache: ", stmt.error()));
    if (auto b = stmt->bind_all(scope.scope_key, scope.workspace_id, id->get_ref<const std::string&>(), *created_at,
                                updated_at, deleted_at, *text, cached_at);
        !b) {
      return fail(with_context("Failed to store workspace chat message cache: ", b.error()));
    }
    if (auto ran = stmt->run(); !ran) {
      return fail(with_context("Failed to store workspace chat message cache: ", ran.error()));
    }
  }

  // A JSON null counts as no read state given, so the row already stored is kept.
  if (input.read_state && !input.read_state->is_null()) {
    const std::optional<std::int64_t> last_read_at = instant_of(input.read_state->get(), "lastReadAt");
    auto text = json::to_text(*input.read_state);
    if (!text) return fail("Failed to serialize workspace chat read state cache: " + text.error());
    constexpr std::string_view kStoreFailed = "Failed to store workspace chat read state cache: ";
    auto stmt = conn.prepare(kUpsertReadState);
    if (!stmt) return fail(with_context(kStoreFailed, stmt.error()));
    if (auto b = stmt->bind_all(scope.scope_key, scope.workspace_id, *text, last_read_at, cached_at); !b) {
      return fail(with_context(kStoreFailed, b.error()));
    }
    if (auto ran = stmt->run(); !ran) return fail(with_context(kStoreFailed, ran.error()));
  }

  if (auto committed = tx->commit(); !committed) {
    return fail(with_context("Failed to commit workspace chat cache transaction: ", committed.error()));
  }
  return {};
}

}  // namespace tovemar::communications
