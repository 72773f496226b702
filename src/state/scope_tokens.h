// The scope and operation tokens, the database binding and the rejoin grant:
// plain records the interface holds and hands back.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "json/traits.h"

namespace tovemar::state {

struct NativeWorkspaceScopeToken {
  std::string expected_account_user_id;
  std::string expected_db_path_fingerprint;
  std::uint64_t expected_file_generation = 0;
  std::uint64_t expected_db_selection_epoch = 0;
  std::uint64_t expected_auth_session_generation = 0;
  friend bool operator==(const NativeWorkspaceScopeToken&, const NativeWorkspaceScopeToken&) = default;
};
TOVEMAR_RECORD(NativeWorkspaceScopeToken,
               field("expectedAccountUserId", &NativeWorkspaceScopeToken::expected_account_user_id),
               field("expectedDbPathFingerprint", &NativeWorkspaceScopeToken::expected_db_path_fingerprint),
               field("expectedFileGeneration", &NativeWorkspaceScopeToken::expected_file_generation),
               field("expectedDbSelectionEpoch", &NativeWorkspaceScopeToken::expected_db_selection_epoch),
               field("expectedAuthSessionGeneration",
                     &NativeWorkspaceScopeToken::expected_auth_session_generation))
TOVEMAR_RECORD_DECLARE(NativeWorkspaceScopeToken)

struct WorkspaceRejoinGrant {
  NativeWorkspaceScopeToken scope;
  std::string workspace_id;
  std::int64_t retirement_cycle = 0;
  std::int64_t transition_generation = 0;
  friend bool operator==(const WorkspaceRejoinGrant&, const WorkspaceRejoinGrant&) = default;
};
TOVEMAR_RECORD(WorkspaceRejoinGrant, field("scope", &WorkspaceRejoinGrant::scope),
               field("workspaceId", &WorkspaceRejoinGrant::workspace_id),
               field("retirementCycle", &WorkspaceRejoinGrant::retirement_cycle),
               field("transitionGeneration", &WorkspaceRejoinGrant::transition_generation))

// The latest committed observation of the server's workspace list for one
// account, kept in memory only: the scope it was made under, its signature
// and generation. Rejoin preparation and the rejoin bootstrap accept only
// this observation as proof that the server lists a workspace again.
struct WorkspaceObservationEvidence {
  NativeWorkspaceScopeToken scope;
  std::string observed_signature;
  std::int64_t observed_generation = 0;
};

struct SyncSettingsWorkspaceGuard {
  NativeWorkspaceScopeToken scope;
  std::string workspace_id;
};
TOVEMAR_RECORD(SyncSettingsWorkspaceGuard, field("scope", &SyncSettingsWorkspaceGuard::scope),
               field("workspaceId", &SyncSettingsWorkspaceGuard::workspace_id))

struct NativeToolDatabaseBinding {
  std::string path_fingerprint;
  std::uint64_t file_generation = 0;
  std::uint64_t selection_epoch = 0;
  friend bool operator==(const NativeToolDatabaseBinding&, const NativeToolDatabaseBinding&) = default;
};
TOVEMAR_RECORD(NativeToolDatabaseBinding, field("pathFingerprint", &NativeToolDatabaseBinding::path_fingerprint),
               field("fileGeneration", &NativeToolDatabaseBinding::file_generation),
               field("selectionEpoch", &NativeToolDatabaseBinding::selection_epoch))

// `scope` is written as null when absent; the two trailing members are left
// out when absent.
struct NativeWorkspaceOperationToken {
  std::optional<NativeWorkspaceScopeToken> scope;
  std::string workspace_id;
  std::int64_t transition_generation = 0;
  std::optional<std::uint64_t> auth_session_generation;
  std::optional<NativeToolDatabaseBinding> database_binding;
  friend bool operator==(const NativeWorkspaceOperationToken&, const NativeWorkspaceOperationToken&) = default;
};
TOVEMAR_RECORD(NativeWorkspaceOperationToken, field("scope", &NativeWorkspaceOperationToken::scope),
               field("workspaceId", &NativeWorkspaceOperationToken::workspace_id),
               field("transitionGeneration", &NativeWorkspaceOperationToken::transition_generation),
               field("authSessionGeneration", &NativeWorkspaceOperationToken::auth_session_generation).omit_empty(),
               field("databaseBinding", &NativeWorkspaceOperationToken::database_binding).omit_empty())

}  // namespace tovemar::state
