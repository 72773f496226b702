// Scope tokens against the live state: the fingerprint of a database file,
// capturing a token for the signed-in account, comparing a token with the
// lifecycle state, and the auth session generation that a sign-in or
// sign-out raises.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "state/runtime_state.h"
#include "db/database_state.h"
#include "state/scope_tokens.h"
#include "util/result.h"

namespace tovemar::workspace_access {

using db::DatabaseFileLifecycle;

// 64 lower-case hexadecimal characters naming one existing file for the life
// of the process: SHA-256 of the canonical path as UTF-16 code units (count
// as 8 bytes little-endian, then each unit as 2 bytes little-endian). A byte
// that is not part of valid UTF-8 becomes the unit 0xDC00 + byte, so two
// different paths never share a fingerprint. A path that cannot be resolved:
// "workspace_access_scope_unavailable".
Result<std::string> database_path_fingerprint(const std::filesystem::path& path);

// A token for the bound account (which must be the trimmed expected user)
// and the active file, with the auth session generation read before any
// lock. Every failure: "workspace_access_scope_unavailable".
Result<state::NativeWorkspaceScopeToken> workspace_access_capture_scope(state::AppRuntimeState& runtime,
                                                                 db::DatabaseState& state,
                                                                 std::string_view expected_user_id);

// Whether the token still names the bound account, the selection and the
// active file with its generation. The caller holds the lifecycle lock and
// compares the auth session generation itself. Never fails: any failure is a
// mismatch.
bool scope_token_matches(db::DatabaseState& state, const DatabaseFileLifecycle& lifecycle,
                         const state::NativeWorkspaceScopeToken& token);

// The database binding of the active file: its fingerprint, its file
// generation and the selection epoch, read while the active-path mutex is
// held. The caller holds the lifecycle lock. Poisoned mutex or a path that
// cannot be resolved: "workspace_access_scope_unavailable".
Result<state::NativeToolDatabaseBinding> current_database_binding(db::DatabaseState& state,
                                                           const DatabaseFileLifecycle& lifecycle);

// A token without a binding is current; one with a binding is current when
// the live binding can be computed and equals it member for member.
bool database_binding_is_current(db::DatabaseState& state, const DatabaseFileLifecycle& lifecycle,
                                 const state::NativeWorkspaceOperationToken& token);

// Raises the auth session generation under the auth commit guard (a
// poisoned guard stops the process) and returns the new value. A caller that
// already holds the guard increments the atomic itself.
std::uint64_t bump_auth_session_generation(state::AppRuntimeState& runtime);

}  // namespace tovemar::workspace_access
