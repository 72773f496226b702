// Encoding and decoding of the workspace archive payload.
#include "workspace_access/archive_payload.h"

#include "json/json.h"

namespace tovemar::workspace_access {

TOVEMAR_RECORD_DEFINE(WorkspaceArchivePayload)

Result<std::string> encode_workspace_archive_payload(const WorkspaceArchivePayload& payload) {
  return json::to_text(payload);
}

Result<WorkspaceArchivePayload> decode_workspace_archive_payload(std::string_view text) {
  return json::from_text<WorkspaceArchivePayload>(text);
}

}  // namespace tovemar::workspace_access
