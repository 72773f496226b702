// The scope check of scope-checked writes, the commit that holds only while
// the caller's scope still names the live state, and the outcome envelope
// {"outcome":"applied","value":...} / {"outcome":"staleScope"} these commands
// answer with.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "app/runtime_state.h"
#include "db/database_state.h"
#include "db/sqlite.h"
#include "json/traits.h"
#include "util/result.h"
#include "workspace_access/scope_tokens.h"

namespace tovemar::workspace_access {

// What a scope-checked step compares against: the caller's scope and the live
// state. The lifecycle state is the one behind the lock the caller holds.
struct ScopeContext {
  app::AppRuntimeState& runtime;
  db::DatabaseState& state;
  DatabaseFileLifecycle& lifecycle;
  const NativeWorkspaceScopeToken& scope;
};

// scope_token_matches and the live auth session generation equal to the
// token's.
bool scope_is_current(const ScopeContext& ctx);

// Under the auth commit guard: when the scope is current, COMMIT and true;
// otherwise ROLLBACK and false (the caller answers staleScope). A poisoned
// guard or a failed COMMIT rolls back and fails with the caller's code alone.
Result<bool> commit_if_scope_current(const ScopeContext& ctx, db::Connection& conn, std::string_view failure_code);

// A copy of the active database path; none when its mutex is poisoned (each
// caller words that failure itself).
std::optional<std::filesystem::path> active_path_copy(db::DatabaseState& state);

// Rolls back a transaction still open on the connection when dropped; the
// rollback's own failure is ignored.
class RollbackIfOpen {
 public:
  explicit RollbackIfOpen(db::Connection& conn) : conn_(conn) {}
  ~RollbackIfOpen();
  RollbackIfOpen(const RollbackIfOpen&) = delete;
  RollbackIfOpen& operator=(const RollbackIfOpen&) = delete;

 private:
  db::Connection& conn_;
};

// Whether a scope-checked step ran or found the scope changed.
enum class Outcome { Applied, Stale };

// The envelope: a value when applied, none when the scope was stale.
template <class T>
struct ScopedOutcome {
  std::optional<T> value;
  static ScopedOutcome applied(T v) { return ScopedOutcome{std::move(v)}; }
  static ScopedOutcome stale() { return ScopedOutcome{}; }
  bool is_stale() const { return !value.has_value(); }
};

}  // namespace tovemar::workspace_access

namespace tovemar::json {

template <class T>
struct JsonTraits<workspace_access::ScopedOutcome<T>> {
  static constexpr std::string_view expected() { return "struct ScopedOutcome"; }
  static void write(Writer& w, const workspace_access::ScopedOutcome<T>& v) {
    w.begin_object();
    w.key("outcome");
    if (v.value) {
      w.string("applied");
      w.key("value");
      JsonTraits<T>::write(w, *v.value);
    } else {
      w.string("staleScope");
    }
    w.end_object();
  }
};

}  // namespace tovemar::json
