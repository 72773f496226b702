// The template row reader.
#include "features/templates/template_record.h"

#include "json/coerce.h"

namespace tovemar::templates {

// Turns one result row of `templates` into a TemplateRecord, reading by position. Required columns
// pass their error on through TRY, while the others go through lenient and end in a default.
TOVEMAR_RECORD_DEFINE(TemplateRecord)

TOVEMAR_RECORD_DEFINE(TemplateCreateInput)
TOVEMAR_RECORD_DEFINE(TemplateUpdateInput)

namespace {

// The order must match kTemplateColumns name for name: kArchivedAt is 12 because archived_at is
// the thirteenth column there. A column added in one place only shifts every later read.
enum Column : int {
  kId,
  kWorkspaceId,
  kCreatedBy,
  kArchivedBy,
  kName,
  kIsSystem,
  kTitleFormat,
  kBodyMd,
  kAutoTags,
  kCreatedAt,
  kUpdatedAt,
  kServerVersion,
  kArchivedAt,
  kDeletedAt,
};

// Folds a read error and an SQL null into the same empty optional, so callers cannot tell them
// apart.
template <class T>
std::optional<T> lenient(db::DbResult<std::optional<T>> v) {
  return v ? std::move(*v) : std::nullopt;
}

}  // namespace

db::DbResult<TemplateRecord> read_template_row(const db::Statement& row) {
  TemplateRecord r;
  r.id = TRY(row.get_text(kId));
  r.workspace_id = lenient(row.get_optional_text(kWorkspaceId)).value_or("");
  r.created_by_user_id = lenient(row.get_optional_text(kCreatedBy));
  r.archived_by_user_id = lenient(row.get_optional_text(kArchivedBy));
  r.name = TRY(row.get_text(kName));
  // Only exactly 1 marks a system template; any other integer reads as a custom one.
  r.is_system = TRY(row.get_i64(kIsSystem)) == 1;
  r.title_format = TRY(row.get_text(kTitleFormat));
  r.body_md = TRY(row.get_text(kBodyMd));
  r.auto_tags = json::parse_json_string_list(TRY(row.get_text(kAutoTags)));
  r.created_at = TRY(row.get_i64(kCreatedAt));
  r.updated_at = TRY(row.get_i64(kUpdatedAt));
  r.version = lenient(row.get_optional_i64(kServerVersion)).value_or(0);
  r.archived_at = lenient(row.get_optional_i64(kArchivedAt));
  r.deleted_at = lenient(row.get_optional_i64(kDeletedAt));
  return r;
}

}  // namespace tovemar::templates
