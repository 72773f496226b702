// Encoding and decoding of the workspace archive payload.
#include "workspace_access/archive_payload.h"

#include "json/json.h"

namespace tovemar::workspace_access {

TOVEMAR_RECORD_DEFINE(WorkspaceArchivePayload)

namespace {

constexpr int kMaxNesting = 128;

// The record reader limits only the levels it reads; a skipped member may
// nest without end. Count every level outside strings first.
bool nested_too_deep(std::string_view text) {
  int depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxNesting) return true;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return false;
}

}  // namespace

Result<std::string> encode_workspace_archive_payload(const WorkspaceArchivePayload& payload) {
  return json::to_text(payload);
}

Result<WorkspaceArchivePayload> decode_workspace_archive_payload(std::string_view text) {
  if (nested_too_deep(text)) return fail("recursion limit exceeded");
  return json::from_text<WorkspaceArchivePayload>(text);
}

}  // namespace tovemar::workspace_access
