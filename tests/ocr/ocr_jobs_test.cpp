// OCR jobs with a fake OCR program: start, poll, cancel, retirement of an
// older job, visibility across workspaces, stale tokens, time limits, the
// session replacement and what a job leaves behind.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "features/ocr/jobs/ocr_jobs.h"
#include "features/ocr/jobs/ocr_runtime.h"
#include "features/ocr/jobs/ocr_sessions.h"
#include "features/ocr/jobs/tesseract_run.h"
#include "ocr/ocr_fixture.h"
#include "workspace_access/external_cleanup.h"

namespace tovemar::ocr {
namespace {

namespace fs = std::filesystem;
using V = std::vector<std::string>;

// Each launched job runs on a real thread kept in threads, while the test polls from its own. A
// final status doesn't prove that the thread has ended, so the tests join before they look at the
// rows and directories a job leaves.
class OcrJobs : public ::testing::Test, public testing::OcrFixture {
 protected:
  void SetUp() override { testing::make_runtime(dir / "rt", TOVEMAR_FAKE_PDFIUM); }
  // Joins what a test left running, for example after a failed ASSERT returned early: destroying a
  // joinable std::thread ends the whole process. After join_all the vector is empty, so nothing is
  // joined twice.
  void TearDown() override {
    for (auto& t : threads) t.join();
  }
  // The launcher holds this fixture by pointer and adds to threads without a lock, so it must be
  // called by one thread at a time and while the fixture lives.
  OcrJobLauncher launcher() {
    return [this](std::function<void()> job) { threads.emplace_back(std::move(job)); };
  }
  // The 4 agrees with the four bytes. They are no real PNG, which is enough because the fake
  // program stands in for the recognition. The file name comes back in the logged command line of
  // the first test.
  OcrStartUploadedFileInput image(std::string ws = "default") {
    return {std::move(ws), "receipt.png", "image/png", 4, std::nullopt, std::vector<std::uint8_t>{1, 2, 3, 4},
            std::nullopt};
  }
  // Waits until the job's status is no longer "running".
  OcrJobRecord wait_final(const std::string& ws, const std::string& job_id) {
    // 500 looks 20 ms apart give a job about 10 s. Past that, or when the lookup fails, an empty
    // record comes back, so the caller's status check fails as well instead of reading a missing
    // value.
    for (int i = 0; i < 500; ++i) {
      auto job = ocr_get_job(*db, runtime, state, ws, job_id);
      if (!job) ADD_FAILURE() << job.error();
      if (!job || job->status != "running") return job.value_or(OcrJobRecord{});
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // ASSERT macros return void and can't be used in a function with a result, hence ADD_FAILURE
    // and an explicit return.
    ADD_FAILURE() << "job still running";
    return {};
  }
  // Clearing matters: joining a thread a second time throws, and TearDown goes through the same
  // vector. It also makes the fixture ready for another job in the same test.
  void join_all() {
    for (auto& t : threads) t.join();
    threads.clear();
  }
  // Reads over a connection of its own, so it sees what was committed to the file. Columns of a
  // row come back joined by "|".
  V rows(const std::string& sql) {
    auto conn = tovemar::testing::open_test_db(db_path);
    return tovemar::testing::query_rows(conn, sql);
  }
  std::vector<std::thread> threads;
};

TEST_F(OcrJobs, ImageJobStoresTheOnlySessionAndCleansUp) {
  // The environment is set before the start and must stay so until the job is joined, since the
  // program is started from the job's thread at a time the test doesn't control.
  tovemar::testing::ScopedEnv mode("FAKE_TESSERACT_MODE", std::nullopt);
  tovemar::testing::ScopedEnv log("FAKE_TESSERACT_LOG", (dir / "args.log").string());
  tovemar::testing::ScopedEnv text("FAKE_TESSERACT_TEXT", std::nullopt);
  auto conn = tovemar::testing::open_test_db(db_path);
  tovemar::testing::exec_sql(conn, R"sql(INSERT INTO ocr_sessions (id, workspace_id, source_kind, source_filename,
    source_mime_type, input_kind, status, created_at, updated_at) VALUES
    ('old', 'default', 'uploaded_file', 'o.png', 'image/png', 'image', 'completed', 1, 1))sql");
  auto started = ocr_start_uploaded_file(db, state, image(" "), launcher());
  ASSERT_TRUE(started) << started.error();
  EXPECT_EQ(started->workspace_id, "default") << "blank means the local workspace";
  EXPECT_EQ(started->progress_label, "ai.ocr.progress.queued");
  const auto done = wait_final("default", started->job_id);
  join_all();
  EXPECT_EQ(done.status, "completed") << done.error_message.value_or("");
  EXPECT_EQ(done.progress_label, "ai.ocr.progress.completed");
  EXPECT_EQ(done.error_message, std::nullopt);
  // There is no WHERE, so the single expected row also proves that 'old' is gone. The flags say:
  // the new id, raw and edited text equal, no page count for an image, and one time shared by
  // update, extraction and the job's finish. A missing finish time becomes -1 and shows as 0 in
  // the last column.
  EXPECT_EQ(rows("SELECT id = '" + started->session_id +
                 "', extraction_strategy, raw_extracted_text = edited_text, page_count IS NULL, "
                 "updated_at = last_extracted_at, updated_at = " +
                 std::to_string(done.finished_at.value_or(-1)) + " FROM ocr_sessions"),
            V{"1|image_ocr|1|1|1|1"});
  EXPECT_EQ(rows("SELECT COUNT(*) FROM ocr_pending_extractions"), V{"0"});
  // is_empty throws for a path that doesn't exist, so this expects the parent folder to remain and
  // only the job's own folder inside it to be gone.
  EXPECT_TRUE(fs::is_empty(dir / "ocr/jobs"));
  std::ifstream args(dir / "args.log");
  std::string line;
  std::getline(args, line);
  // The folder has been removed by now; its path is rebuilt from the job id only to compare it
  // with the logged text.
  const fs::path work = dir / "ocr/jobs" / started->job_id;
  // The second argument is an output name without an extension, because Tesseract adds ".txt"
  // itself. The language data is handed over in the environment, which the fake program logs after
  // the arguments.
  EXPECT_EQ(line, (work / "receipt.png").string() + " " + (work / "image-ocr-orig-default").string() +
                      " -l swe+eng quiet --dpi 300 TESSDATA_PREFIX=" + (dir / "rt/resources/ocr/tessdata").string());
}

// Each unsuccessful run must end as "failed" with its own error key and a finish time, and must
// add no session: the count is still 0 after all three jobs.
TEST_F(OcrJobs, FailuresKeepTheEarlierSession) {
  struct Case {
    std::optional<std::string> mode;
    std::optional<std::string> text;
    std::string error;
  };
  // Writing no text and writing only blanks end the same way, as an empty result. run_tesseract
  // itself returns an empty string as a success (see ProgramRunEdges), so it is the job that turns
  // it into an error.
  const Case cases[] = {
      {"fail", std::nullopt, "ai.ocr.error.extractFailed"},
      {"nothing", std::nullopt, "ai.ocr.error.emptyResult"},
      {std::nullopt, " \n \n", "ai.ocr.error.emptyResult"},
  };
  for (const auto& c : cases) {
    tovemar::testing::ScopedEnv mode("FAKE_TESSERACT_MODE", c.mode);
    tovemar::testing::ScopedEnv text("FAKE_TESSERACT_TEXT", c.text);
    auto started = ocr_start_uploaded_file(db, state, image(), launcher());
    ASSERT_TRUE(started) << started.error();
    const auto done = wait_final("default", started->job_id);
    // Joined inside the loop, so that this case's environment is not restored while its job still
    // runs.
    join_all();
    EXPECT_EQ(done.status, "failed") << c.error;
    EXPECT_EQ(done.progress_label, "ai.ocr.progress.failed");
    EXPECT_EQ(done.error_message, c.error);
    EXPECT_TRUE(done.finished_at);
  }
  EXPECT_EQ(rows("SELECT COUNT(*) FROM ocr_sessions"), V{"0"});
  EXPECT_TRUE(fs::is_empty(dir / "ocr/jobs"));
}

TEST_F(OcrJobs, MissingRuntimeFailsAndLeavesNothing) {
  // The start below still succeeds: a missing program comes out as the job's own error, not as a
  // refusal of the upload.
  fs::remove(dir / "rt/exe/tesseract");
  auto started = ocr_start_uploaded_file(db, state, image(), launcher());
  ASSERT_TRUE(started);
  const auto done = wait_final("default", started->job_id);
  join_all();
  EXPECT_EQ(done.error_message, "ai.ocr.error.runtimeMissing");
  EXPECT_EQ(rows("SELECT COUNT(*) FROM ocr_pending_extractions"), V{"0"});
  EXPECT_TRUE(fs::is_empty(dir / "ocr/jobs"));
}

TEST_F(OcrJobs, RefusedUploadStartsNothing) {
  auto input = image();
  // Only the name changes; the MIME type still says image/png. The extension alone is enough for a
  // refusal.
  input.file_name = "report.docx";
  auto started = ocr_start_uploaded_file(db, state, input, launcher());
  EXPECT_EQ(started.error(), "ai.ocr.error.unsupportedFormat");
  EXPECT_TRUE((**state.jobs->lock()).empty());
  // A refusal comes before the jobs folder is even created, whereas a job that failed leaves that
  // folder behind, empty.
  EXPECT_FALSE(fs::exists(dir / "ocr/jobs"));
  EXPECT_EQ(rows("SELECT COUNT(*) FROM ocr_pending_extractions"), V{"0"});
}

TEST_F(OcrJobs, CancelStopsTheProgramWithinAPoll) {
  tovemar::testing::ScopedEnv mode("FAKE_TESSERACT_MODE", "sleep");
  auto started = ocr_start_uploaded_file(db, state, image(), launcher());
  ASSERT_TRUE(started);
  // Wait for the program to be running.
  for (int i = 0; i < 200 && platform::live_child_count() == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Up to 2 s were spent waiting for this. The count covers the whole process, so a child left
  // over from another test would show here too.
  ASSERT_EQ(platform::live_child_count(), 1u);
  const auto pending = ocr_get_pending_job(*db, runtime, state, "default");
  ASSERT_TRUE(pending && *pending);
  EXPECT_EQ((*pending)->job_id, started->job_id);
  // Taken before the cancel and read after the join, so the 3 s cover both the call and the end of
  // the job's thread.
  const auto t0 = std::chrono::steady_clock::now();
  auto canceled = ocr_cancel_job(*db, runtime, state, "default", started->job_id);
  ASSERT_TRUE(canceled) << canceled.error();
  EXPECT_EQ(canceled->status, "canceled");
  EXPECT_EQ(canceled->error_message, "ai.ocr.error.canceled");
  join_all();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3));
  EXPECT_EQ(platform::live_child_count(), 0u);
  // Read after the join, when the runner has had its last chance to write. The whole record is
  // compared, so a changed finish time would show as well as a changed status.
  const auto after = ocr_get_job(*db, runtime, state, "default", started->job_id);
  ASSERT_TRUE(after);
  EXPECT_EQ(*after, *canceled) << "the runner leaves the cancel's state";
  EXPECT_EQ(*ocr_cancel_job(*db, runtime, state, "default", started->job_id), *canceled) << "final: unchanged";
  // The star takes the value out of a successful lookup; what must be false is the optional inside
  // it. No pending job is an ordinary answer, not an error.
  EXPECT_FALSE(*ocr_get_pending_job(*db, runtime, state, "default"));
  EXPECT_EQ(rows("SELECT COUNT(*) FROM ocr_sessions"), V{"0"});
  EXPECT_EQ(rows("SELECT COUNT(*) FROM ocr_pending_extractions"), V{"0"});
  EXPECT_TRUE(fs::is_empty(dir / "ocr/jobs"));
}

TEST_F(OcrJobs, SecondStartRetiresTheFirstAndOtherWorkspacesStay) {
  tovemar::testing::ScopedEnv mode("FAKE_TESSERACT_MODE", "sleep");
  auto first = ocr_start_uploaded_file(db, state, image(), launcher());
  ASSERT_TRUE(first);
  for (int i = 0; i < 200 && platform::live_child_count() == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The entry is held by shared_ptr before the second start, because that start takes it out of
  // the table and at() would then throw.
  std::shared_ptr<OcrJobEntry> first_entry = (**state.jobs->lock()).at(first->job_id);
  auto second = ocr_start_uploaded_file(db, state, image(), launcher());
  ASSERT_TRUE(second);
  EXPECT_EQ(ocr_get_job(*db, runtime, state, "default", first->job_id).error(), "ai.ocr.error.jobMissing");
  // A new start marks the job it replaces as canceled. cancel_workspace_ocr_jobs leaves this flag
  // alone, as RetirementStopsTheRunWithoutTheCanceledFlag checks.
  EXPECT_TRUE((**first_entry->lock()).canceled);
  EXPECT_FALSE(ocr_get_job(*db, runtime, state, "w2", second->job_id)) << "another workspace's job";
  // The second job has to be stopped before the join, which would otherwise wait for its sleeping
  // program.
  ASSERT_TRUE(ocr_cancel_job(*db, runtime, state, "default", second->job_id));
  join_all();
  EXPECT_EQ(platform::live_child_count(), 0u);
  EXPECT_EQ(rows("SELECT COUNT(*) FROM ocr_sessions"), V{"0"});
}

TEST_F(OcrJobs, StaleTokensHideJobsAndRefuseReplacements) {
  tovemar::testing::ScopedEnv mode("FAKE_TESSERACT_MODE", "sleep");
  // The scope records the workspace and the database binding at this moment. A replacement is
  // accepted only while both still hold, which the first call shows and the later ones contradict.
  auto scope = ocr_capture_upload_scope(*db, runtime, "default");
  ASSERT_TRUE(scope) << scope.error();
  ASSERT_TRUE(scope->database_binding) << "bound to the file";
  auto started = ocr_replace_with_uploaded_file(db, state, image(), *scope, launcher());
  ASSERT_TRUE(started) << started.error();
  // The database changes under the job.
  (**db->lifecycle->lock()).selection_epoch += 1;
  EXPECT_EQ(ocr_get_job(*db, runtime, state, "default", started->job_id).error(), "ai.ocr.error.jobMissing");
  // The very scope that was accepted above is now refused, since its binding belongs to the
  // earlier epoch.
  EXPECT_EQ(ocr_replace_with_uploaded_file(db, state, image(), *scope, launcher()).error(), "ai.ocr.error.canceled");
  // This scope names w2 while the input names default, on top of the outdated binding; it is
  // refused with the same error.
  auto other_ws = *scope;
  other_ws.workspace_id = "w2";
  EXPECT_EQ(ocr_replace_with_uploaded_file(db, state, image(), other_ws, launcher()).error(),
            "ai.ocr.error.canceled");
  // Stop the first job's program through its entry.
  {
    // ocr_get_job no longer shows the job, but its entry still stands in the table, so the flag is
    // set there directly. Without it join_all would wait for the program to end by itself.
    auto entry = (**state.jobs->lock()).at(started->job_id);
    // The lock lasts to the end of this block and must be released before join_all: the job's
    // thread needs the same lock to see the flag, and the two would wait for each other.
    auto slot = entry->lock();
    (*slot)->canceled = true;
  }
  join_all();
}

TEST_F(OcrJobs, StoringWithAStaleTokenEndsCanceledAndKeepsThePendingRow) {
  tovemar::testing::ScopedEnv mode("FAKE_TESSERACT_MODE", std::nullopt);
  // The job runs only when the test lets it, after the switch.
  std::function<void()> job;
  // This launcher only stores the closure. The job is queued with a good token and runs later on
  // the test's own thread, so there is nothing to poll or join.
  auto started = ocr_start_uploaded_file(db, state, image(), [&](std::function<void()> j) { job = std::move(j); });
  ASSERT_TRUE(started);
  (**db->lifecycle->lock()).selection_epoch += 1;
  job();
  // Read from the table, because ocr_get_job would answer jobMissing for a token that is out of
  // date.
  auto entry = (**state.jobs->lock()).at(started->job_id);
  EXPECT_EQ((**entry->lock()).job.status, "canceled");
  EXPECT_EQ((**entry->lock()).job.error_message, "ai.ocr.error.canceled");
  EXPECT_EQ(rows("SELECT COUNT(*) FROM ocr_sessions"), V{"0"});
  // The database row and the working directory part ways here: the row stays behind, the directory
  // is removed all the same.
  EXPECT_EQ(rows("SELECT COUNT(*) FROM ocr_pending_extractions"), V{"1"}) << "left for the list to remove";
  EXPECT_TRUE(fs::is_empty(dir / "ocr/jobs"));
}

TEST_F(OcrJobs, RetirementStopsTheRunWithoutTheCanceledFlag) {
  tovemar::testing::ScopedEnv mode("FAKE_TESSERACT_MODE", "sleep");
  // The log doubles as a sign that the program itself has begun. A live child alone would not do,
  // as it may be stopped before it writes the log that the last check of the running case expects.
  tovemar::testing::ScopedEnv log("FAKE_TESSERACT_LOG", (dir / "args.log").string());
  // Retired while the program runs, and before the run has started it (the
  // program would otherwise start after retirement looked for it and run on
  // to its own end).
  for (const bool program_running : {true, false}) {
    SCOPED_TRACE(program_running ? "program running" : "before the run");
    // Stays empty in the running case, where launcher() starts a thread at once; the test for it
    // below decides whether the job still has to be run here.
    std::function<void()> held;
    auto started = program_running
                       ? ocr_start_uploaded_file(db, state, image(), launcher())
                       : ocr_start_uploaded_file(db, state, image(), [&](std::function<void()> j) { held = std::move(j); });
    ASSERT_TRUE(started);
    for (int i = 0; program_running && i < 500 && !fs::exists(dir / "args.log"); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Taken before the retirement, which empties the table; the shared pointer keeps the slot
    // readable afterwards.
    auto entry = (**state.jobs->lock()).at(started->job_id);
    const auto t0 = std::chrono::steady_clock::now();
    cancel_workspace_ocr_jobs(state, "default", started->job_id);
    EXPECT_TRUE((**state.jobs->lock()).empty());
    // Runs the stored job on this thread after its retirement, so it must notice by itself that it
    // may not start the program.
    if (held) held();
    join_all();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10)) << "stopped, not waited for";
    const auto slot = entry->lock();
    // The run was stopped through a separate mark, the slot's retired flag, so canceled stays
    // false although the work ended early.
    EXPECT_FALSE((*slot)->canceled);
    EXPECT_FALSE((*slot)->child);
    EXPECT_EQ(platform::live_child_count(), 0u);
    EXPECT_TRUE(fs::is_empty(dir / "ocr/jobs")) << "the run removed its working directory";
    EXPECT_EQ(fs::exists(dir / "args.log"), program_running) << "a retired job starts no program";
    // The second pass waits for nothing and expects no log at all, so the one from the first pass
    // has to go.
    fs::remove(dir / "args.log");
  }
}

TEST_F(OcrJobs, QuittingEndsARunningJobAsCanceled) {
  tovemar::testing::ScopedEnv mode("FAKE_TESSERACT_MODE", "sleep");
  auto started = ocr_start_uploaded_file(db, state, image(), launcher());
  ASSERT_TRUE(started);
  for (int i = 0; i < 200 && platform::live_child_count() == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const auto t0 = std::chrono::steady_clock::now();
  // Ends the children of the whole process, as quitting does. The job must report this as canceled
  // and not as a failed extraction, although its program did not finish.
  platform::terminate_all_children();
  join_all();
  // The ban on new children is process-wide and would hit later tests. It is lifted only after the
  // join, so the stopped job can't start another program in between.
  platform::allow_children_again();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3));
  auto entry = (**state.jobs->lock()).at(started->job_id);
  EXPECT_EQ((**entry->lock()).job.status, "canceled");
  EXPECT_EQ((**entry->lock()).job.error_message, "ai.ocr.error.canceled");
  EXPECT_TRUE(fs::is_empty(dir / "ocr/jobs"));
}

TEST_F(OcrJobs, ProgramAndJobTimeLimitsOnAnInjectedClock) {
  tovemar::testing::ScopedEnv mode("FAKE_TESSERACT_MODE", "sleep");
  // Shared with both clock functions, so the test can move time by hand and no real waiting takes
  // place.
  auto now = std::make_shared<std::chrono::steady_clock::time_point>(std::chrono::steady_clock::time_point{});
  OcrClock clock;
  clock.now = [now] { return *now; };
  // Each poll moves time on by 100 s: 0, 100, 200, 300 pass; 400 is over.
  int polls = 0;
  clock.sleep = [now, &polls](std::chrono::milliseconds) {
    ++polls;
    *now += std::chrono::seconds(100);
  };
  auto entry = make_ocr_job_entry({});
  const auto runtime_paths = resolve_ocr_runtime(state);
  ASSERT_TRUE(runtime_paths) << runtime_paths.error();
  testing::write_text(dir / "p.png", "x");
  auto r = run_tesseract(*runtime_paths, *entry, clock, dir / "p.png", dir / "out", {});
  EXPECT_EQ(r.error(), "ai.ocr.error.timeout");
  // The fourth poll brings the clock to 400 s. As 300 s still passed, this pins the program's
  // limit to at least 300 s and less than 400 s, not to an exact figure.
  EXPECT_EQ(polls, 4);
  EXPECT_FALSE((**entry->lock()).child);

  // The job's limit is measured from a start of its own, here 400 s on the clock. Exactly 900 s
  // later is still allowed; one millisecond more is a timeout.
  const auto start = *now;
  *now = start + std::chrono::seconds(900);
  EXPECT_TRUE(check_ocr_job_interrupt(*entry, clock, start));
  *now = start + std::chrono::seconds(900) + std::chrono::milliseconds(1);
  EXPECT_EQ(check_ocr_job_interrupt(*entry, clock, start).error(), "ai.ocr.error.timeout");
  (**entry->lock()).canceled = true;
  // Both reasons hold at this point, the flag and the 900.001 s, so the answer shows which one
  // wins.
  EXPECT_EQ(check_ocr_job_interrupt(*entry, clock, start).error(), "ai.ocr.error.canceled") << "looked at first";
}

// The program held up before it starts (between fork and exec): the limit,
// a cancel and a retirement reach it as they reach a running one, and a
// canceled job still gives back its working directory.
TEST_F(OcrJobs, AProgramThatNeverStartsIsStillStopped) {
  const auto paths = resolve_ocr_runtime(state);
  ASSERT_TRUE(paths) << paths.error();
  // The hook applies to the whole process and picks children by program path. It stays in force
  // for the direct runs and the full job below and is taken off at the end.
  platform::stall_children_before_exec_for_testing(
      [program = paths->tesseract_path](const platform::ChildCommand& c) { return c.program == program; });
  testing::write_text(dir / "p.png", "x");
  struct Case {
    const char* name;
    void (*stop)(OcrJobSlot&);  // done 200 ms into the start; none: the limit ends it
    const char* expected;
  } const cases[] = {
      {"limit", nullptr, "ai.ocr.error.timeout"},
      {"cancel", [](OcrJobSlot& s) { s.canceled = true; }, "ai.ocr.error.canceled"},
      {"retirement", [](OcrJobSlot& s) { s.retired = true; }, "ai.ocr.error.canceled"},
  };
  for (const auto& c : cases) {
    OcrClock clock;
    // A minute per look when the limit is to end the start; standing still otherwise.
    auto reads = std::make_shared<std::atomic<int>>(0);
    const bool jumping = c.stop == nullptr;
    // The looks read 0, 1, 2 minutes and so on; the eighth reads 7 minutes, or 420 s, beyond the
    // program's limit. In the other cases time stays at 0, so only the stopper can end the run.
    clock.now = [reads, jumping] {
      const int n = jumping ? reads->fetch_add(1) : 0;
      return std::chrono::steady_clock::time_point{} + std::chrono::minutes(n);
    };
    auto entry = make_ocr_job_entry({});
    // Started in each case, so it can be joined without a condition; for the limit it returns at
    // once. It must be joined before the entry and the case it refers to go out of scope.
    std::thread stopper([&] {
      if (!c.stop) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      c.stop(**entry->lock());
    });
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(run_tesseract(*paths, *entry, clock, dir / "p.png", dir / "o", {}).error(), c.expected) << c.name;
    stopper.join();
    // Measured with the real clock, not the injected one: the stop must be quick in actual time.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3)) << c.name;
    EXPECT_FALSE((**entry->lock()).child) << c.name;
    EXPECT_EQ(platform::live_child_count(), 0u) << c.name;
  }

  auto started = ocr_start_uploaded_file(db, state, image(), launcher());
  ASSERT_TRUE(started);
  // The log can't serve as a signal here, as the program never gets to write it, so the job's
  // thread is simply given time to reach the stalled start.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ASSERT_TRUE(ocr_cancel_job(*db, runtime, state, "default", started->job_id));
  join_all();
  // Lifted after the join, when no job of this test can still be starting a program.
  platform::stall_children_before_exec_for_testing({});
  EXPECT_EQ(platform::live_child_count(), 0u);
  EXPECT_TRUE(fs::is_empty(dir / "ocr/jobs")) << "the working directory is given back";
  EXPECT_EQ(rows("SELECT COUNT(*) FROM ocr_pending_extractions"), V{"0"});
}

TEST_F(OcrJobs, ProgramRunEdges) {
  // One entry serves all the runs, so each must clear its child before the next begins.
  auto entry = make_ocr_job_entry({});
  OcrClock clock;
  testing::write_text(dir / "p.png", "x");
  auto paths = *resolve_ocr_runtime(state);
  struct Case {
    std::optional<std::string> mode;
    std::optional<std::string> text;
    Result<std::string> expected;
  };
  // No output is a success with an empty string at this level. In the last case "\r\n" becomes
  // "\n" and the outer blanks and line ends are cut, which leaves "line one\nline two".
  const Case cases[] = {
      {"fail", std::nullopt, fail("ai.ocr.error.extractFailed")},
      {"nothing", std::nullopt, std::string()},
      {std::nullopt, "\r\n  line one\r\nline two\r\n\r\n", std::string("line one\nline two")},
  };
  for (const auto& c : cases) {
    tovemar::testing::ScopedEnv mode("FAKE_TESSERACT_MODE", c.mode);
    tovemar::testing::ScopedEnv text("FAKE_TESSERACT_TEXT", c.text);
    EXPECT_EQ(run_tesseract(paths, *entry, clock, dir / "p.png", dir / "o", {}), c.expected);
    std::error_code ec;
    // All cases write to the same output name, so a text left by one could be taken for the result
    // of the next.
    fs::remove(dir / "o.txt", ec);
  }
  // A program that can't be started gives the same error as a runtime that was not found.
  paths.tesseract_path = dir / "no-such-program";
  EXPECT_EQ(run_tesseract(paths, *entry, clock, dir / "p.png", dir / "o", {}).error(), "ai.ocr.error.runtimeMissing");
  EXPECT_FALSE((**entry->lock()).child);
}

TEST_F(OcrJobs, EphemeralExtractionLeavesNoTrace) {
  tovemar::testing::ScopedEnv mode("FAKE_TESSERACT_MODE", std::nullopt);
  tovemar::testing::ScopedEnv text("FAKE_TESSERACT_TEXT", "kvitto\nab\ncd");
  // Takes neither a database nor a launcher: the result is returned by the call itself, with no
  // job to poll.
  auto r = ocr_extract_uploaded_file_ephemeral(state, image());
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->text, "kvitto\nab\ncd");
  EXPECT_EQ(r->input_kind, "image");
  EXPECT_EQ(r->extraction_strategy, "image_ocr");
  // So short a text is only flagged as low quality; it is still returned as a success.
  EXPECT_TRUE(r->low_quality);
  EXPECT_TRUE((**state.jobs->lock()).empty());
  EXPECT_TRUE(fs::is_empty(dir / "ocr/jobs"));
  // Counts can't be negative, so a sum of 0 means that both tables are empty.
  EXPECT_EQ(rows("SELECT (SELECT COUNT(*) FROM ocr_sessions) + (SELECT COUNT(*) FROM ocr_pending_extractions)"),
            V{"0"});
}

}  // namespace
}  // namespace tovemar::ocr
