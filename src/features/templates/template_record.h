// The template as every template command answers it, the inputs of creation
// and editing, and the reader that turns a result row of `templates` into
// the record.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/sqlite.h"
#include "json/traits.h"

namespace tovemar::templates {

// Every template row carries this owner value; accounts are told apart by file.
inline constexpr std::string_view kLocalOwner = "local";

struct TemplateRecord {
  std::string id;
  std::string workspace_id;
  std::optional<std::string> created_by_user_id;
  std::optional<std::string> archived_by_user_id;
  std::string name;
  bool is_system = false;
  std::string title_format;
  std::string body_md;
  std::vector<std::string> auto_tags;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
  // The server's version; the local `version` column is not reported.
  std::int64_t version = 0;
  std::optional<std::int64_t> archived_at;
  std::optional<std::int64_t> deleted_at;
  friend bool operator==(const TemplateRecord&, const TemplateRecord&) = default;
};
TOVEMAR_RECORD(TemplateRecord, field("id", &TemplateRecord::id), field("workspaceId", &TemplateRecord::workspace_id),
               field("createdByUserId", &TemplateRecord::created_by_user_id),
               field("archivedByUserId", &TemplateRecord::archived_by_user_id),
               field("name", &TemplateRecord::name), field("isSystem", &TemplateRecord::is_system),
               field("titleFormat", &TemplateRecord::title_format), field("bodyMd", &TemplateRecord::body_md),
               field("autoTags", &TemplateRecord::auto_tags), field("createdAt", &TemplateRecord::created_at),
               field("updatedAt", &TemplateRecord::updated_at), field("version", &TemplateRecord::version),
               field("archivedAt", &TemplateRecord::archived_at), field("deletedAt", &TemplateRecord::deleted_at))
TOVEMAR_RECORD_DECLARE(TemplateRecord)

struct TemplateCreateInput {
  std::string name;
  std::string title_format;
  std::string body_md;
  std::optional<std::vector<std::string>> auto_tags;
};
TOVEMAR_RECORD(TemplateCreateInput, field("name", &TemplateCreateInput::name),
               field("titleFormat", &TemplateCreateInput::title_format),
               field("bodyMd", &TemplateCreateInput::body_md), field("autoTags", &TemplateCreateInput::auto_tags))
TOVEMAR_RECORD_DECLARE(TemplateCreateInput)

// An empty member leaves that part of the template as it is.
struct TemplateUpdateInput {
  std::optional<std::string> name;
  std::optional<std::string> title_format;
  std::optional<std::string> body_md;
  std::optional<std::vector<std::string>> auto_tags;
};
TOVEMAR_RECORD(TemplateUpdateInput, field("name", &TemplateUpdateInput::name),
               field("titleFormat", &TemplateUpdateInput::title_format),
               field("bodyMd", &TemplateUpdateInput::body_md), field("autoTags", &TemplateUpdateInput::auto_tags))
TOVEMAR_RECORD_DECLARE(TemplateUpdateInput)

// The columns, in the order read_template_row reads them by position.
inline constexpr std::string_view kTemplateColumns =
    "id, workspace_id, created_by_user_id, archived_by_user_id, name, is_system, title_format, body_md, auto_tags, "
    "created_at, updated_at, server_version, archived_at, deleted_at";

// The id, name, flag, texts, tag list and both times must read as their
// storage class (else the row fails with the wrapper's error); the other
// columns fall back when unreadable: workspace "", version 0, the rest
// null. A tag list that is not a JSON array of strings reads as empty.
db::DbResult<TemplateRecord> read_template_row(const db::Statement& row);

}  // namespace tovemar::templates
