// OCR tables.
#include "features/ocr/store/ocr_schema.h"

#include <string>
#include <string_view>

namespace tovemar::ocr {

namespace {

// Creates the OCR tables from two fixed SQL scripts, sessions first and pending extractions
// second. IF NOT EXISTS makes a repeated run harmless, but it also leaves an existing table as it
// is: a column added to the text here does not reach a database that already has the table. The
// column defaults repeat the starting values in OcrSessionRecord.
constexpr std::string_view kSessionsSql = R"sql(
CREATE TABLE IF NOT EXISTS ocr_sessions (
  id TEXT PRIMARY KEY,
  workspace_id TEXT NOT NULL,
  source_kind TEXT NOT NULL,
  source_filename TEXT NOT NULL,
  source_mime_type TEXT NOT NULL,
  input_kind TEXT NOT NULL,
  extraction_strategy TEXT NOT NULL DEFAULT 'pending',
  status TEXT NOT NULL,
  raw_extracted_text TEXT NOT NULL DEFAULT '',
  edited_text TEXT NOT NULL DEFAULT '',
  error_message TEXT NULL,
  summary_state TEXT NOT NULL DEFAULT 'idle',
  summary_text TEXT NOT NULL DEFAULT '',
  question_state TEXT NOT NULL DEFAULT 'idle',
  last_question TEXT NOT NULL DEFAULT '',
  last_answer TEXT NOT NULL DEFAULT '',
  email_draft_state TEXT NOT NULL DEFAULT 'idle',
  email_draft_subject TEXT NOT NULL DEFAULT '',
  email_draft_body TEXT NOT NULL DEFAULT '',
  created_note_id TEXT NULL,
  created_task_ids_json TEXT NOT NULL DEFAULT '[]',
  page_count INTEGER NULL,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  last_extracted_at INTEGER NULL
);
CREATE INDEX IF NOT EXISTS idx_ocr_sessions_workspace_updated ON ocr_sessions(workspace_id, updated_at DESC);
)sql";

// The primary key allows one row for each job, so a plain second insert of the same job fails.
constexpr std::string_view kPendingSql = R"sql(
CREATE TABLE IF NOT EXISTS ocr_pending_extractions (
  job_id TEXT PRIMARY KEY,
  workspace_id TEXT NOT NULL
);
)sql";

}  // namespace

Status migrate_ocr_tables(db::Connection& conn) {
  // The first failure ends the migration. No transaction is opened here, so the sessions table may
  // already exist when the second script fails, and the next run passes over it.
  if (auto r = conn.exec(kSessionsSql); !r) return fail("DB OCR migration failed: " + r.error().message);
  if (auto r = conn.exec(kPendingSql); !r) return fail("DB OCR pending extraction migration failed: " + r.error().message);
  return {};
}

}  // namespace tovemar::ocr
