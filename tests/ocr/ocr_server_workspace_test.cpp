// An OCR job in a server workspace of a signed-in account: its bound token is
// checked under the job table and entry, and a retired workspace hides it.
#include <gtest/gtest.h>

#include <thread>

#include "features/ocr/jobs/ocr_jobs.h"
#include "features/ocr/jobs/ocr_sessions.h"
#include "ocr/ocr_fixture.h"
#include "workspace_access/workspace_fixture.h"

namespace tovemar::ocr {
namespace {

namespace fs = std::filesystem;

class OcrServerWorkspace : public tovemar::testing::BoundWorkspaceTest {
 protected:
  void TearDown() override {
    for (auto& t : threads) t.join();
  }
  std::vector<std::thread> threads;
};

TEST_F(OcrServerWorkspace, JobStoresInItsWorkspaceAndGoesStaleWithIt) {
  catalog(tovemar::testing::kWsA, "accessible", 4);
  testing::make_runtime(dir / "rt", TOVEMAR_FAKE_PDFIUM);
  tovemar::testing::ScopedEnv mode("FAKE_TESSERACT_MODE", std::nullopt);
  tovemar::testing::ScopedEnv text("FAKE_TESSERACT_TEXT", std::nullopt);
  OcrState ocr{.app_data_dir = dir.path(), .resource_dir = dir / "rt/resources", .executable_dir = dir / "rt/exe"};
  auto db = std::shared_ptr<db::DatabaseState>(&state, [](db::DatabaseState*) {});
  OcrStartUploadedFileInput input{tovemar::testing::kWsA, "r.png", "image/png", 1, std::nullopt,
                                  std::vector<std::uint8_t>{1}, std::nullopt};
  auto started = ocr_start_uploaded_file(db, ocr, input, [this](std::function<void()> job) {
    threads.emplace_back(std::move(job));
  });
  ASSERT_TRUE(started) << started.error();
  for (auto& t : threads) t.join();
  threads.clear();
  auto job = ocr_get_job(state, runtime, ocr, tovemar::testing::kWsA, started->job_id);
  ASSERT_TRUE(job) << job.error();
  EXPECT_EQ(job->status, "completed") << job->error_message.value_or("");
  auto list = ocr_list_sessions(state, runtime, tovemar::testing::kWsA);
  ASSERT_TRUE(list) << list.error();
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ(list->front().workspace_id, tovemar::testing::kWsA);
  EXPECT_TRUE(ocr_list_sessions(state, runtime, "default")->empty());
  EXPECT_EQ(ocr_get_job(state, runtime, ocr, "default", started->job_id).error(), "ai.ocr.error.jobMissing");

  // The workspace moves on to a new generation: the job's token is stale.
  catalog(tovemar::testing::kWsA, "accessible", 5);
  EXPECT_EQ(ocr_get_job(state, runtime, ocr, tovemar::testing::kWsA, started->job_id).error(),
            "ai.ocr.error.jobMissing");
}

}  // namespace
}  // namespace tovemar::ocr
