/*
 * Runs the migration of the OCR tables on fresh temporary databases, and checks the resulting
 * schema, the column defaults and the error texts. One test migrates the same connection twice;
 * the other first plants a conflicting table or index, so that the migration must fail.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "features/ocr/store/ocr_schema.h"
#include "support/sqlite_helpers.h"
#include "support/temp_dir.h"

namespace tovemar {
namespace {

TEST(OcrSchema, CreatesTablesRepeatably) {
  testing::TempDir dir;
  auto conn = testing::open_test_db(dir / "db.sqlite3");
  ASSERT_TRUE(ocr::migrate_ocr_tables(conn));
  ASSERT_TRUE(ocr::migrate_ocr_tables(conn));
  // Indexes that SQLite makes by itself for keys have no sql text, so the condition leaves them
  // out of the list.
  EXPECT_EQ(testing::query_rows(conn, "SELECT name FROM sqlite_master WHERE sql IS NOT NULL ORDER BY name"),
            (std::vector<std::string>{"idx_ocr_sessions_workspace_updated", "ocr_pending_extractions", "ocr_sessions"}));
  EXPECT_EQ(testing::table_columns(conn, "ocr_sessions").size(), 25u);
  testing::exec_sql(conn, R"sql(
INSERT INTO ocr_sessions (id, workspace_id, source_kind, source_filename, source_mime_type, input_kind, status,
  created_at, updated_at) VALUES ('s', 'default', 'uploaded_file', 'r.png', 'image/png', 'image', 'completed', 1, 2);
)sql");
  // With || one NULL would make the whole result NULL, so this also shows that each default is
  // set. The last column adds nothing, as its default is empty text.
  EXPECT_EQ(testing::query_value(conn, "SELECT extraction_strategy || summary_state || question_state || "
                                       "email_draft_state || created_task_ids_json || raw_extracted_text "
                                       "FROM ocr_sessions"),
            "pendingidleidleidle[]");
}

TEST(OcrSchema, FailureTexts) {
  struct Case {
    std::string fixture, expected;
  };
  // The first table exists but lacks workspace_id; the second conflict is an index that already
  // uses the table's name.
  const Case cases[] = {
      {"CREATE TABLE ocr_sessions (id TEXT)", "DB OCR migration failed: no such column: workspace_id"},
      {"CREATE TABLE x (a TEXT); CREATE INDEX ocr_pending_extractions ON x(a);",
       "DB OCR pending extraction migration failed: there is already an index named ocr_pending_extractions"},
  };
  for (const auto& c : cases) {
    testing::TempDir dir;
    auto conn = testing::open_test_db(dir / "db.sqlite3");
    testing::exec_sql(conn, c.fixture);
    auto r = ocr::migrate_ocr_tables(conn);
    ASSERT_FALSE(r) << c.fixture;
    EXPECT_EQ(r.error(), c.expected);
  }
}

}  // namespace
}  // namespace tovemar
