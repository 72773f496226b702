// The document a workspace archive marker keeps in its tag's `color`: when
// and by whom the workspace was archived.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "json/traits.h"
#include "util/result.h"

namespace tovemar::workspace_access {

struct WorkspaceArchivePayload {
  std::string archived_at;
  std::optional<std::string> archived_by_user_id;
  friend bool operator==(const WorkspaceArchivePayload&, const WorkspaceArchivePayload&) = default;
};
TOVEMAR_RECORD(WorkspaceArchivePayload, field("archivedAt", &WorkspaceArchivePayload::archived_at),
               field("archivedByUserId", &WorkspaceArchivePayload::archived_by_user_id))
TOVEMAR_RECORD_DECLARE(WorkspaceArchivePayload)

// Compact, `archivedAt` first, `archivedByUserId` always present (null when
// absent). The strings are written as given; trimming is the writer's job.
// Failure: the JSON writer's text.
Result<std::string> encode_workspace_archive_payload(const WorkspaceArchivePayload& payload);

// One JSON value, white space around it allowed: an object by key (other
// keys skipped, a repeated key refused, `archivedAt` a required string,
// `archivedByUserId` missing, null or a string) or an array of exactly the
// two values. Anything else, trailing characters, or nesting deeper than 128
// levels anywhere (skipped members included) fails in the JSON reader's
// words. Strings are kept as written.
Result<WorkspaceArchivePayload> decode_workspace_archive_payload(std::string_view text);

}  // namespace tovemar::workspace_access
