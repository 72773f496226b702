// Scope capture and comparison.
#include "workspace_access/scope.h"

#include <system_error>

#include "util/text.h"
#include "workspace_access/scope_user_id.h"

namespace tovemar::workspace_access {

namespace {

// Ties a scope token to one account, one database file and one auth session, and later tells
// whether the live state still agrees. Capturing a token trims the user id, checks it against the
// bound account, and combines the file's fingerprint and generation with the selection epoch.
// Comparison reads the same values again under the caller's lifecycle lock. The fingerprint hashes
// the resolved path as counted UTF-16 units, for which the helpers here build the bytes.
void append_unit(std::string& out, std::uint16_t unit) {
  out.push_back(static_cast<char>(unit & 0xFF));
  out.push_back(static_cast<char>(unit >> 8));
}

// The path's UTF-16 code units, each as two bytes little-endian.
std::string utf16_units(std::string_view bytes, std::uint64_t& count) {
  std::string out;
  count = 0;
  for (std::size_t i = 0; i < bytes.size();) {
    const auto d = text::decode_utf8(bytes, i);
    // An invalid byte advances by one, so decoding resumes at the very next byte. Byte 0xFF
    // becomes unit 0xDCFF, a low surrogate with no high one before it, which valid text never
    // yields.
    if (!d.valid) {
      append_unit(out, static_cast<std::uint16_t>(0xDC00 | static_cast<unsigned char>(bytes[i])));
      ++count;
      ++i;
      continue;
    }
    // Code points above the 16-bit range take two units. For U+1F600, v is 0xF600, giving 0xD83D
    // and 0xDE00, stored as 3D D8 00 DE.
    if (d.cp >= 0x10000) {
      const char32_t v = d.cp - 0x10000;
      append_unit(out, static_cast<std::uint16_t>(0xD800 | (v >> 10)));
      append_unit(out, static_cast<std::uint16_t>(0xDC00 | (v & 0x3FF)));
      count += 2;
    } else {
      append_unit(out, static_cast<std::uint16_t>(d.cp));
      ++count;
    }
    i += d.len;
  }
  return out;
}

// Hands out a copy, so the mutex is free again before the caller resolves the path on disk.
Result<std::filesystem::path> copy_active_path(db::DatabaseState& state) {
  auto guard = state.active_path->lock();
  if (!guard) return fail(std::string(kWorkspaceAccessScopeUnavailable));
  return **guard;
}

}  // namespace

Result<std::string> database_path_fingerprint(const std::filesystem::path& path) {
  std::error_code ec;
  // Resolving links and dot segments gives two spellings of one path the same fingerprint. The
  // file must exist, otherwise this sets the error.
  const std::filesystem::path canonical = std::filesystem::canonical(path, ec);
  if (ec) return fail(std::string(kWorkspaceAccessScopeUnavailable));
  std::uint64_t count = 0;
  const std::string units = utf16_units(canonical.native(), count);
  std::string fed;
  // The unit count goes in first, lowest byte first. The path "/a" feeds 02 and seven zero bytes,
  // then 2F 00 61 00.
  for (int i = 0; i < 8; ++i) fed.push_back(static_cast<char>((count >> (8 * i)) & 0xFF));
  fed += units;
  return text::sha256_hex(fed);
}

Result<state::NativeWorkspaceScopeToken> workspace_access_capture_scope(state::AppRuntimeState& runtime,
                                                                 db::DatabaseState& state,
                                                                 std::string_view expected_user_id) {
  // Read before anything else, so a sign-in or sign-out during the capture leaves the token with
  // the older number and not with one newer than its other parts.
  const std::uint64_t generation = runtime.auth_session_generation.load();
  std::string user = TRY(normalize_scope_user_id(expected_user_id));
  auto lifecycle = state.lifecycle->lock();
  if (!lifecycle) return fail(std::string(kWorkspaceAccessScopeUnavailable));
  if ((*lifecycle)->bound_account_user_id != user) return fail(std::string(kWorkspaceAccessScopeUnavailable));
  const std::filesystem::path path = TRY(copy_active_path(state));
  std::string fingerprint = TRY(database_path_fingerprint(path));
  return state::NativeWorkspaceScopeToken{std::move(user), std::move(fingerprint), (*lifecycle)->file_generation(path),
                                   (*lifecycle)->selection_epoch, generation};
}

// The stored values are compared first and the fingerprint last, since that one has to resolve the
// path on disk. The auth session generation is not looked at here.
bool scope_token_matches(db::DatabaseState& state, const DatabaseFileLifecycle& lifecycle,
                         const state::NativeWorkspaceScopeToken& token) {
  if (lifecycle.bound_account_user_id != token.expected_account_user_id) return false;
  if (lifecycle.selection_epoch != token.expected_db_selection_epoch) return false;
  const auto path = copy_active_path(state);
  if (!path) return false;
  if (lifecycle.file_generation(*path) != token.expected_file_generation) return false;
  const auto fingerprint = database_path_fingerprint(*path);
  return fingerprint && *fingerprint == token.expected_db_path_fingerprint;
}

Result<state::NativeToolDatabaseBinding> current_database_binding(db::DatabaseState& state,
                                                           const DatabaseFileLifecycle& lifecycle) {
  auto guard = state.active_path->lock();
  if (!guard) return fail(std::string(kWorkspaceAccessScopeUnavailable));
  // A reference is enough because the guard lives to the end of the function, so the fingerprint
  // and the generation describe the same path.
  const std::filesystem::path& path = **guard;
  std::string fingerprint = TRY(database_path_fingerprint(path));
  return state::NativeToolDatabaseBinding{std::move(fingerprint), lifecycle.file_generation(path), lifecycle.selection_epoch};
}

bool database_binding_is_current(db::DatabaseState& state, const DatabaseFileLifecycle& lifecycle,
                                 const state::NativeWorkspaceOperationToken& token) {
  if (!token.database_binding) return true;
  const auto live = current_database_binding(state, lifecycle);
  return live && *live == *token.database_binding;
}

std::uint64_t bump_auth_session_generation(state::AppRuntimeState& runtime) {
  auto guard = runtime.lock_auth_commit_guard();
  // The pre-increment returns the value this very call produced, with no second read that could
  // see a later one.
  return ++runtime.auth_session_generation;
}

}  // namespace tovemar::workspace_access
