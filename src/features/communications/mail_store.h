// The mail store: the one command through which the interface hands the
// native side what it fetched for the mirrored mailbox (folder pages, single
// messages, read and trash marks, links, the mailbox itself, pending sends),
// every operation checked against a mail fence. A fence ties work to one
// workspace scope and one mail epoch; whatever makes earlier work obsolete
// moves the epoch on, so a late answer never lands in another account's,
// user's or workspace's store.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "state/runtime_state.h"
#include "features/communications/broker_mirror.h"
#include "features/communications/provider_accounts.h"
#include "db/database_state.h"
#include "db/lifecycle_state.h"
#include "json/traits.h"
#include "json/value.h"
#include "state/scope_tokens.h"
#include "util/result.h"

namespace tovemar::communications {

struct CommunicationsMailFence {
  state::NativeWorkspaceScopeToken scope;
  std::uint64_t epoch = 0;
  friend bool operator==(const CommunicationsMailFence&, const CommunicationsMailFence&) = default;
};
TOVEMAR_RECORD(CommunicationsMailFence, field("scope", &CommunicationsMailFence::scope),
               field("epoch", &CommunicationsMailFence::epoch))
TOVEMAR_RECORD_DECLARE(CommunicationsMailFence)

// A value page answers at most this many items of the folder.
inline constexpr std::int64_t kMailStorePageItems = 200;

// A new fence for a scope that still holds; the epoch moves on, so every
// earlier fence and folder chain is stale.
Result<CommunicationsMailFence> communications_mail_select(state::AppRuntimeState& runtime, db::DatabaseState& state,
                                                           const state::NativeWorkspaceScopeToken& scope);

// {"fence": the fence with the epoch after the kind ran, "value": ...}.
Result<json::Value> communications_mail_store(state::AppRuntimeState& runtime, db::DatabaseState& state,
                                              const CommunicationsMailFence& fence, const json::Value& operation);

// The store after its owner check, with the lifecycle lock and the auth
// commit guard held by the caller.
Result<json::Value> apply_mail_store_operation(state::AppRuntimeState& runtime, db::DatabaseState& state,
                                               db::DatabaseFileLifecycle& lifecycle,
                                               const CommunicationsMailFence& fence, const json::Value& operation);

// Removes the account (the newest Google account when none is named) with
// all its data; signed out or nothing to remove: null, nothing changed.
Status communications_account_disconnect(db::DatabaseState& state, const std::optional<std::string>& account_id);

// Mirrors the mailbox through the store's "ensure" kind.
Result<ConnectedProviderAccountRecord> communications_account_ensure_mail_mirror(
    db::DatabaseState& state, const CommunicationsMailAccountMirrorInput& input, const CommunicationsMailFence& fence,
    state::AppRuntimeState& runtime);

// Whether the signed-in owner has stored drafts, under the scope check;
// refused while a draft retirement of the owner is pending.
Result<bool> communications_email_drafts_exist(state::AppRuntimeState& runtime, db::DatabaseState& state,
                                               const state::NativeWorkspaceScopeToken& scope);

}  // namespace tovemar::communications
