// The workspace archive marker: a hidden tag of a server workspace, named
// "__TOVEMAR_WORKSPACE_ARCHIVE__", whose `color` holds when and by whom the
// workspace was archived. Synchronisation carries it like any tag; these
// commands never queue it themselves (the interface does).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "state/runtime_state.h"
#include "db/database_state.h"
#include "json/traits.h"
#include "util/result.h"

namespace tovemar::templates {

inline constexpr std::string_view kWorkspaceArchiveTagName = "__TOVEMAR_WORKSPACE_ARCHIVE__";
inline constexpr std::string_view kDefaultCannotBeArchived = "Default workspace cannot be archived.";
inline constexpr std::string_view kArchivedAtRequired = "archivedAt is required";

struct WorkspaceArchiveState {
  std::string tag_id;
  std::string archived_at;
  std::optional<std::string> archived_by_user_id;
  std::int64_t server_version = 0;
  friend bool operator==(const WorkspaceArchiveState&, const WorkspaceArchiveState&) = default;
};
TOVEMAR_RECORD(WorkspaceArchiveState, field("tagId", &WorkspaceArchiveState::tag_id),
               field("archivedAt", &WorkspaceArchiveState::archived_at),
               field("archivedByUserId", &WorkspaceArchiveState::archived_by_user_id),
               field("serverVersion", &WorkspaceArchiveState::server_version))
TOVEMAR_RECORD_DECLARE(WorkspaceArchiveState)

struct WorkspaceArchiveWriteResult {
  std::string tag_id;
  std::int64_t server_version = 0;
  bool created = false;
  std::optional<std::string> created_at;
  std::optional<std::string> updated_at;
};
TOVEMAR_RECORD(WorkspaceArchiveWriteResult, field("tagId", &WorkspaceArchiveWriteResult::tag_id),
               field("serverVersion", &WorkspaceArchiveWriteResult::server_version),
               field("created", &WorkspaceArchiveWriteResult::created),
               field("createdAt", &WorkspaceArchiveWriteResult::created_at),
               field("updatedAt", &WorkspaceArchiveWriteResult::updated_at))
TOVEMAR_RECORD_DECLARE(WorkspaceArchiveWriteResult)

// Null for "default", without a live marker, or with a marker the server
// has not confirmed (server version 0 or less) whose change is not waiting
// in the outbox. A payload that is blank, unreadable or has a blank
// `archivedAt` still counts: the marker's update time stands in for it.
Result<std::optional<WorkspaceArchiveState>> workspace_archive_state_get(state::AppRuntimeState& runtime,
                                                                         db::DatabaseState& db);

// Creates the marker (a cleared one is never revived) or rewrites the live
// one, renaming it to the exact reserved name.
Result<WorkspaceArchiveWriteResult> workspace_archive_state_set(state::AppRuntimeState& runtime, db::DatabaseState& db,
                                                                const std::string& archived_at,
                                                                const std::optional<std::string>& archived_by_user_id);

// Tombstones the live marker, keeping its last payload; null when there is
// none (and always in "default").
Result<std::optional<WorkspaceArchiveWriteResult>> workspace_archive_state_clear(state::AppRuntimeState& runtime,
                                                                                 db::DatabaseState& db);

}  // namespace tovemar::templates
