// The tables of the OCR sessions store: the sessions of a workspace and the
// extraction jobs started but not stored yet.
#pragma once

#include "db/sqlite.h"
#include "util/result.h"

namespace tovemar::ocr {

// Creates ocr_sessions with its index, then ocr_pending_extractions.
// Repeatable. Failures: "DB OCR migration failed: " or "DB OCR pending
// extraction migration failed: ", followed by the database's text.
Status migrate_ocr_tables(db::Connection& conn);

}  // namespace tovemar::ocr
