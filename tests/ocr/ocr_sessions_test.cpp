// The sessions store: listing the latest session, reading, patching, and
// forgetting pending registrations whose working directory is gone.
#include <gtest/gtest.h>

#include "features/ocr/jobs/ocr_sessions.h"
#include "json/json.h"
#include "ocr/ocr_fixture.h"

namespace tovemar::ocr {
namespace {

using V = std::vector<std::string>;

// Seeds two sessions in the default workspace and one in w2. The later updated_at of s2 (9 against
// 5 for s1) makes it the latest, and its task id column holds text that is not JSON, so the same
// rows serve the listing and the unreadable-ids check.
class OcrSessions : public ::testing::Test, public testing::OcrFixture {
 protected:
  void SetUp() override {
    exec(R"sql(
INSERT INTO ocr_sessions (id, workspace_id, source_kind, source_filename, source_mime_type, input_kind, status,
  created_task_ids_json, error_message, created_at, updated_at)
VALUES ('s1', 'default', 'uploaded_file', 'a.png', 'image/png', 'image', 'completed', '["a","b"]', 'old', 1, 5),
       ('s2', 'default', 'uploaded_file', 'b.png', 'image/png', 'image', 'completed', 'plain words', NULL, 1, 9),
       ('s3', 'w2', 'uploaded_file', 'c.pdf', 'application/pdf', 'pdf', 'completed', '[]', NULL, 1, 1);
)sql");
  }
  // Opens its own connection on db_path for each call, so a test compares what reached the
  // database file and not just the record a store function returned.
  V rows(const std::string& sql) {
    auto conn = tovemar::testing::open_test_db(db_path);
    return tovemar::testing::query_rows(conn, sql);
  }
  void exec(const std::string& sql) {
    auto conn = tovemar::testing::open_test_db(db_path);
    tovemar::testing::exec_sql(conn, sql);
  }
};

TEST_F(OcrSessions, ListsTheLatestAndReadsByWorkspace) {
  // An empty or blank workspace id is taken as the default workspace, so all three spellings must
  // find the same session.
  for (const std::string ws : {"", " ", "default"}) {
    auto list = ocr_list_sessions(*db, runtime, ws);
    ASSERT_TRUE(list) << list.error();
    // The default workspace holds s1 and s2, yet the list has a single entry: the one with the
    // highest updated_at.
    ASSERT_EQ(list->size(), 1u) << ws;
    EXPECT_EQ(list->front().id, "s2");
    EXPECT_TRUE(list->front().created_task_ids.empty()) << "unreadable task ids read as none";
  }
  exec("DELETE FROM ocr_sessions WHERE workspace_id = 'default'");
  EXPECT_TRUE(ocr_list_sessions(*db, runtime, "default")->empty());

  // The DELETE above removed s1, and the empty workspace id again stands for the default one.
  auto got = ocr_get_session(*db, runtime, "", "s1");
  EXPECT_EQ(got.error(), "ai.ocr.error.sessionMissing") << "deleted";
  // s3 still exists, but in w2. A session of another workspace gives the same error as one that
  // does not exist.
  auto other = ocr_get_session(*db, runtime, "default", "s3");
  EXPECT_EQ(other.error(), "ai.ocr.error.sessionMissing") << "another workspace's session";
}

TEST_F(OcrSessions, DefaultsRecordIsWrittenWithNulls) {
  exec(R"sql(INSERT INTO ocr_sessions (id, workspace_id, source_kind, source_filename, source_mime_type, input_kind,
  status, created_at, updated_at) VALUES ('d', 'default', 'uploaded_file', 'x.png', 'image/png', 'image', 's', 2, 3))sql");
  auto got = ocr_get_session(*db, runtime, "default", "d");
  ASSERT_TRUE(got) << got.error();
  // The whole text is compared, so member order counts, and so does null against an empty string:
  // errorMessage, createdNoteId, pageCount and lastExtractedAt are null, while the unset text
  // members are "".
  EXPECT_EQ(*json::to_text(*got),
            R"({"id":"d","workspaceId":"default","sourceKind":"uploaded_file","sourceFilename":"x.png",)"
            R"("sourceMimeType":"image/png","inputKind":"image","extractionStrategy":"pending","status":"s",)"
            R"("rawExtractedText":"","editedText":"","errorMessage":null,"summaryState":"idle","summaryText":"",)"
            R"("questionState":"idle","lastQuestion":"","lastAnswer":"","emailDraftState":"idle",)"
            R"("emailDraftSubject":"","emailDraftBody":"","createdNoteId":null,"createdTaskIds":[],)"
            R"("pageCount":null,"createdAt":2,"updatedAt":3,"lastExtractedAt":null})");
}

TEST_F(OcrSessions, PatchesOnlyGivenMembersAndAppendsTaskIds) {
  OcrSessionPatchInput patch;
  patch.edited_text = "edited";
  auto r = ocr_update_session(*db, runtime, "default", "s1", patch, std::nullopt);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->edited_text, "edited");
  EXPECT_EQ(r->error_message, "old") << "null leaves it";
  // The seeded updated_at is 5 and must move forward; created_at stays 1, as the next query shows.
  EXPECT_GT(r->updated_at, 5);
  EXPECT_EQ(rows("SELECT edited_text, error_message, status, created_task_ids_json, created_at FROM ocr_sessions "
                 "WHERE id = 's1'"),
            V{R"(edited|old|completed|["a","b"]|1)"});

  // The last argument appends. The stored a, b plus b, c, c gives a, b, c: an id already stored or
  // repeated in the input is dropped, and the order of first appearance is kept.
  r = ocr_update_session(*db, runtime, "default", "s1", {}, std::vector<std::string>{"b", "c", "c"});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->created_task_ids, (V{"a", "b", "c"}));
  OcrSessionPatchInput replace;
  // With both a replacement list and ids to append, the replacement comes first: x replaces a, b,
  // c, then y is added and the second x is dropped. Appending first would lose y.
  replace.created_task_ids = V{"x"};
  replace.page_count = 4;
  r = ocr_update_session(*db, runtime, "default", "s1", replace, std::vector<std::string>{"y", "x"});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->created_task_ids, (V{"x", "y"}));
  EXPECT_EQ(rows("SELECT created_task_ids_json, page_count FROM ocr_sessions WHERE id = 's1'"), V{R"(["x","y"]|4)"});

  // A snapshot of all columns of all rows. Neither an unknown id nor a session of another
  // workspace may change anything, updated_at included.
  const auto before = rows("SELECT * FROM ocr_sessions ORDER BY id");
  EXPECT_EQ(ocr_update_session(*db, runtime, "default", "nope", {}, V{"z"}).error(), "ai.ocr.error.sessionMissing");
  EXPECT_EQ(ocr_update_session(*db, runtime, "default", "s3", patch, std::nullopt).error(),
            "ai.ocr.error.sessionMissing");
  EXPECT_EQ(rows("SELECT * FROM ocr_sessions ORDER BY id"), before);
}

TEST_F(OcrSessions, ForgetsPendingRowsWhoseDirectoryIsGone) {
  const std::string gone = "0b8f3c6e-1111-4aaa-8bbb-123456789abc";
  const std::string present = "1b8f3c6e-1111-4aaa-8bbb-123456789abc";
  // The braced upper-case form also counts as a job id, so this row is forgotten when its
  // directory is missing.
  const std::string braced_gone = "{2B8F3C6E-1111-4AAA-8BBB-123456789ABC}";
  std::filesystem::create_directories(dir / "ocr/jobs" / present);
  exec("INSERT INTO ocr_pending_extractions VALUES ('" + gone + "', 'default'), ('" + present +
       "', 'default'), ('not-a-uuid', 'default'), ('" + braced_gone + "', 'default'), ('" +
       "3b8f3c6e-1111-4aaa-8bbb-123456789abc', 'w2')");
  // The listing call itself does the forgetting, and just for the workspace it is asked about. The
  // w2 row has no directory either and stays, and so does a job id that is not a UUID, since no
  // directory can be judged missing for it.
  ASSERT_TRUE(ocr_list_sessions(*db, runtime, "default"));
  EXPECT_EQ(rows("SELECT job_id FROM ocr_pending_extractions ORDER BY job_id"),
            (V{"1b8f3c6e-1111-4aaa-8bbb-123456789abc", "3b8f3c6e-1111-4aaa-8bbb-123456789abc", "not-a-uuid"}));
}

}  // namespace
}  // namespace tovemar::ocr
