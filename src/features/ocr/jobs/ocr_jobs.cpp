// OCR jobs and their commands.
#include "features/ocr/jobs/ocr_jobs.h"

#include <future>
#include <vector>

#include "db/active_database.h"
#include "features/ocr/jobs/ocr_image.h"
#include "features/ocr/jobs/ocr_pdf.h"
#include "features/ocr/jobs/ocr_runtime.h"
#include "features/ocr/jobs/ocr_sessions.h"
#include "features/ocr/jobs/pdf_turns.h"
#include "features/ocr/store/ocr_text.h"
#include "util/ids.h"
#include "util/text.h"
#include "util/time.h"
#include "workspace_access/operation_token.h"
#include "workspace_access/scope.h"
#include "workspace_access/workspace_guard.h"

namespace tovemar::ocr {

namespace fs = std::filesystem;
using state::NativeWorkspaceOperationToken;

namespace {

// Takes an uploaded file through text extraction, either as a job whose text ends up in a stored
// session or as a one-time extraction that only answers its caller. Starting a job reserves a
// folder, registers a pending row, places a slot in the shared job map and hands the run to a
// launcher. Pictures are read within that run, while PDFs move on to a queue; both ways end in the
// same cleanup. The slot holds status, cancel flag and child process, and is how commands and the
// running job meet. Locks are nested as lifecycle, job map, slot.
constexpr std::string_view kJobMissing = "ai.ocr.error.jobMissing";
// finish_ocr_job tells a cancellation from a failure by comparing the error with this text, so a
// path that ends a job as canceled must return exactly this.
constexpr std::string_view kCanceled = "ai.ocr.error.canceled";

// The pointer leads into the slot, so it may be used only while the slot stays locked; copy the
// token to keep it longer.
const NativeWorkspaceOperationToken* token_of(const OcrJobSlot& slot) {
  return slot.token ? &*slot.token : nullptr;
}

// The job belongs to the resolved workspace and its token is still current.
bool visible(db::DatabaseState& db_state, workspace_access::NativeWorkspaceGuard& guard, const OcrJobSlot& slot) {
  // A slot without a token is visible to no workspace.
  const auto* token = token_of(slot);
  return slot.job.workspace_id == guard.workspace_id() && token &&
         workspace_access::operation_token_is_current(db_state, guard.connection(), guard.lifecycle(), *token);
}

// A job in one of these states is over, and ocr_cancel_job leaves it as it is.
bool is_final(std::string_view status) { return status == "failed" || status == "canceled" || status == "completed"; }

// Stores the session: lifecycle, table, entry, then the token's checks and
// the replacement transaction.
Status store_session(db::DatabaseState& db_state, OcrJobMap& jobs, const std::string& job_id,
                     const OcrSessionRecord& session) {
  // Taken before the map and the slot and held to the end, so the token's checks and the write see
  // the same lifecycle state.
  auto life = db_state.lifecycle->lock();
  if (!life) return fail("ai.ocr.error.extractFailed");
  auto& lifecycle = **life;
  auto map = lock_anyway(jobs);
  const auto it = map->find(job_id);
  // A job that is no longer in the map has been retired, for instance by a newer upload in its
  // workspace, so its text must not be stored.
  if (it == map->end()) return fail(std::string(kCanceled));
  // Stays locked through the transaction. A cancel therefore either comes first and is seen on the
  // next line, or waits and finds the job completed.
  auto slot = lock_anyway(*it->second);
  if (slot->canceled) return fail(std::string(kCanceled));
  const auto* token = token_of(*slot);
  // Checked before the active database is opened, so that a job started on one database does not
  // go on to write into another.
  if (token && !workspace_access::database_binding_is_current(db_state, lifecycle, *token)) {
    return fail(std::string(kCanceled));
  }
  auto conn = TRY(db::open_active_database(db_state));
  if (token && !workspace_access::operation_token_is_current(db_state, conn, lifecycle, *token)) {
    return fail(std::string(kCanceled));
  }
  // The job is marked completed only after this has succeeded. If it fails, the status stays as it
  // was until finish_ocr_job records the failure.
  TRY_VOID(replace_ocr_session(conn, session));
  slot->job.status = "completed";
  slot->job.progress_label = "ai.ocr.progress.completed";
  slot->job.finished_at = session.updated_at;
  return {};
}

// Gives up without an error at each obstacle, be it a missing token, a changed database or a
// failed statement, because a leftover row does no lasting harm.
void delete_pending_row(db::DatabaseState& db_state, OcrJobEntry& entry, const std::string& job_id) {
  std::optional<NativeWorkspaceOperationToken> token;
  {
    // The token is copied and the slot released before the lifecycle lock is taken. Holding the
    // slot meanwhile would reverse the order used by store_session, and the two could wait for
    // each other forever.
    auto slot = lock_anyway(entry);
    if (const auto* t = token_of(*slot)) token = *t;
  }
  auto life = db_state.lifecycle->lock();
  if (!life || !token) return;
  auto& lifecycle = **life;
  if (!workspace_access::database_binding_is_current(db_state, lifecycle, *token)) return;
  auto conn = db::open_active_database(db_state);
  if (!conn || !workspace_access::operation_token_is_current(db_state, *conn, lifecycle, *token)) return;
  auto del = conn->prepare("DELETE FROM ocr_pending_extractions WHERE job_id = ?1");
  // A row that stays names a job with no folder: the next session listing
  // finds it stale and removes it.
  if (del && del->bind(1, job_id)) (void)del->run();
}

// What a job or an extraction needs before its kind decides the way on.
struct PreparedUpload {
  fs::path source;
  ResolvedOcrRuntime runtime;
};

// Stores the extraction's text as the job's session.
Status store_extraction(db::DatabaseState& db_state, OcrJobMap& jobs, const std::string& job_id,
                        OcrSessionRecord session, OcrExtraction extraction) {
  // A blank text counts as a failure, so it never replaces a stored session.
  if (text::is_blank(extraction.text)) return fail("ai.ocr.error.emptyResult");
  const std::int64_t completed = time::now_millis();
  session.status = "completed";
  // Copied before the next line moves the text away; swapping the two would leave the raw text
  // without its content. Raw and edited text start out equal.
  session.raw_extracted_text = extraction.text;
  session.edited_text = std::move(extraction.text);
  session.extraction_strategy = extraction.strategy;
  session.page_count = extraction.page_count;
  // One timestamp serves as update time, extraction time and, through store_session, the job's
  // finish time.
  session.updated_at = completed;
  session.last_extracted_at = completed;
  return store_session(db_state, jobs, job_id, session);
}

// The end of a job's run: its working directory goes, then (once it is
// gone) its pending row, and a failure ends its record.
void finish_ocr_job(db::DatabaseState& db_state, OcrJobMap& jobs, OcrJobEntry& entry, const std::string& job_id,
                    OcrWorkingDirectory& working_dir, const Status& outcome) {
  // Copied before the release, because the path is still needed to see whether the directory is
  // really gone.
  const fs::path dir = working_dir.dir();
  working_dir.release();
  std::error_code ec;
  const auto st = fs::symlink_status(dir, ec);
  // symlink_status does not follow links, so even a dangling link counts as still there. "Not
  // found" is accepted whether or not it comes as an error; another error, such as denied access,
  // keeps the pending row, as the folder may still exist.
  if ((!ec || ec == std::errc::no_such_file_or_directory) && !fs::exists(st)) {
    delete_pending_row(db_state, entry, job_id);
  }
  // Success needs no update here, since store_session has already marked the job completed.
  if (!outcome) {
    const bool canceled = outcome.error() == kCanceled;
    update_ocr_job(jobs, job_id, canceled ? "canceled" : "failed",
                   canceled ? "ai.ocr.progress.canceled" : "ai.ocr.progress.failed", outcome.error(), time::now_millis());
  }
}

}  // namespace

// The order matters: the folder is reserved and the pending row written before the job becomes
// visible in the map, and only then is it launched. A failure in an earlier step returns without
// retiring the workspace's running job.
Result<OcrJobRecord> ocr_start_job(std::shared_ptr<db::DatabaseState> db_state, const OcrState& state,
                                   OcrStartUploadedFileInput input, NativeWorkspaceOperationToken token,
                                   const OcrJobLauncher& launch) {
  TRY_VOID(validate_ocr_upload(input));
  // A missing or blank workspace id becomes "default".
  const std::string workspace_id = text::normalize_optional_text(input.workspace_id).value_or("default");
  const std::string session_id = ids::new_uuid_v4();
  const std::string job_id = ids::new_uuid_v4();
  const std::int64_t now = time::now_millis();
  // Kept in memory only and handed along with the job; store_extraction fills in the text, and
  // nothing of it is stored before that.
  OcrSessionRecord session;
  session.id = session_id;
  session.workspace_id = workspace_id;
  session.source_kind = "uploaded_file";
  session.source_filename = input.file_name;
  session.source_mime_type = input.mime_type;
  session.input_kind = ocr_input_kind_for_file_name(input.file_name);
  session.status = "running";
  session.created_at = now;
  session.updated_at = now;
  OcrJobRecord job{job_id, session_id, workspace_id, "running", "ai.ocr.progress.queued", std::nullopt, now,
                   std::nullopt};
  auto conn = TRY(db::open_active_database(*db_state));
  auto working_dir = TRY(reserve_ocr_working_directory(state.app_data_dir, job_id));
  {
    // Written before the work starts, so a run that breaks off leaves a trace by which its remains
    // can be found. finish_ocr_job removes it once the folder is gone.
    auto ins = conn.prepare("INSERT INTO ocr_pending_extractions (job_id, workspace_id) VALUES (?1, ?2)");
    db::DbStatus ok = ins ? ins->bind_all(job_id, workspace_id) : std::unexpected(ins.error());
    if (ok) ok = ins->run();
    if (!ok) return fail("DB OCR register pending extraction failed: " + ok.error().message);
  }
  auto entry = make_ocr_job_entry(OcrJobSlot{job, std::move(token), std::nullopt, false});
  {
    // Retiring the old jobs and adding the new one happen under one lock, so two uploads started
    // together cannot both stay in the map for the same workspace.
    auto map = lock_anyway(*state.jobs);
    // The ids are collected first, because erasing an entry inside the loop would invalidate the
    // iterator it stands on.
    std::vector<std::string> retired;
    for (auto& [id, other] : *map) {
      auto slot = lock_anyway(*other);
      if (slot->job.workspace_id != workspace_id) continue;
      // The flag is set while the slot is locked and before the child is stopped, so the old run
      // finds itself canceled when its program ends. Its entry lives on through the shared pointer
      // that run holds, even after it leaves the map.
      slot->canceled = true;
      if (slot->child) slot->child->terminate();
      retired.push_back(id);
    }
    for (const auto& id : retired) map->erase(id);
    (*map)[job_id] = entry;
  }
  // The job opens connections of its own, so this one is closed before the launcher gets to start
  // it.
  conn.close();
  // Shared ownership keeps the directory alive inside the closure until the job runs and takes it
  // over.
  auto work = std::make_shared<OcrWorkingDirectory>(std::move(working_dir));
  // The closure moves its captures out when it runs, so the launcher may call it only once.
  launch([db_state, state, entry, job_id, session, input = std::move(input), work]() mutable {
    run_ocr_job(db_state, state, entry, job_id, std::move(session), std::move(input), std::move(*work));
  });
  // A snapshot from before the launch, still labelled as queued; later states come from
  // ocr_get_job.
  return job;
}

// Without an expected token, the upload goes to whatever scope is current at this moment.
Result<OcrJobRecord> ocr_start_uploaded_file(std::shared_ptr<db::DatabaseState> db_state, const OcrState& state,
                                             OcrStartUploadedFileInput input, const OcrJobLauncher& launch) {
  return ocr_replace_with_uploaded_file(std::move(db_state), state, std::move(input), std::nullopt, launch);
}

// The expected token lets a caller tie the upload to a scope captured earlier, as
// ocr_capture_upload_scope does. If the workspace differs or the token is no longer current, the
// upload ends as canceled and the running job is left alone.
Result<OcrJobRecord> ocr_replace_with_uploaded_file(std::shared_ptr<db::DatabaseState> db_state,
                                                    const OcrState& state, OcrStartUploadedFileInput input,
                                                    std::optional<NativeWorkspaceOperationToken> expected,
                                                    const OcrJobLauncher& launch) {
  auto guard = TRY(workspace_access::open_workspace_connection(*db_state, input.workspace_id));
  if (expected && (expected->workspace_id != guard.workspace_id() ||
                   !workspace_access::operation_token_is_current(*db_state, guard.connection(), guard.lifecycle(),
                                                                 *expected))) {
    return fail(std::string(kCanceled));
  }
  // The job gets a token captured now, not the expected one, which has served its purpose with the
  // check above.
  auto token = TRY(workspace_access::capture_bound_operation_token(*db_state, guard.connection(), guard.lifecycle(),
                                                                   guard.workspace_id()));
  // The guard lives until this returns, so it is still in place while the launcher is called.
  return ocr_start_job(std::move(db_state), state, std::move(input), std::move(token), launch);
}

// An unknown id and a job of another workspace give the same answer, so a caller cannot learn that
// a foreign job exists.
Result<OcrJobRecord> ocr_get_job(db::DatabaseState& db_state, state::AppRuntimeState&, OcrState& state,
                                 const std::string& workspace_id, const std::string& job_id) {
  auto guard = TRY(workspace_access::open_workspace_connection(db_state, workspace_id));
  auto map = lock_anyway(*state.jobs);
  const auto it = map->find(job_id);
  if (it == map->end()) return fail(std::string(kJobMissing));
  auto slot = lock_anyway(*it->second);
  if (!visible(db_state, guard, *slot)) return fail(std::string(kJobMissing));
  return slot->job;
}

// Having no running job is a normal answer here, an empty optional and not an error. One result is
// enough, since starting a job retires the others of its workspace.
Result<std::optional<OcrJobRecord>> ocr_get_pending_job(db::DatabaseState& db_state, state::AppRuntimeState&,
                                                        OcrState& state, const std::string& workspace_id) {
  auto guard = TRY(workspace_access::open_workspace_connection(db_state, workspace_id));
  auto map = lock_anyway(*state.jobs);
  for (auto& [id, entry] : *map) {
    auto slot = lock_anyway(*entry);
    if (slot->job.status == "running" && visible(db_state, guard, *slot)) return std::optional(slot->job);
  }
  return std::optional<OcrJobRecord>();
}

// Sets the final state at once, without waiting for the run to stop. The run notices the flag
// later, and store_session refuses its text.
Result<OcrJobRecord> ocr_cancel_job(db::DatabaseState& db_state, state::AppRuntimeState&, OcrState& state,
                                    const std::string& workspace_id, const std::string& job_id) {
  auto guard = TRY(workspace_access::open_workspace_connection(db_state, workspace_id));
  std::shared_ptr<OcrJobEntry> entry;
  {
    auto map = lock_anyway(*state.jobs);
    const auto it = map->find(job_id);
    if (it == map->end()) return fail(std::string(kJobMissing));
    // The shared pointer keeps the entry alive after the map is unlocked, even if a new upload
    // erases it meanwhile. Waiting for the slot then does not block the map for others.
    entry = it->second;
  }
  auto slot = lock_anyway(*entry);
  if (!visible(db_state, guard, *slot)) return fail(std::string(kJobMissing));
  // Cancelling a finished job changes nothing: a completed one stays completed and keeps its
  // session.
  if (is_final(slot->job.status)) return slot->job;
  slot->canceled = true;
  slot->job.status = "canceled";
  slot->job.progress_label = "ai.ocr.progress.canceled";
  slot->job.error_message = std::string(kCanceled);
  slot->job.finished_at = time::now_millis();
  // There is a child only while an outside program is running for the job; between programs the
  // flag alone has to stop it.
  if (slot->child) slot->child->terminate();
  return slot->job;
}

// Meant to be called before the upload is gathered; passing the token to
// ocr_replace_with_uploaded_file later shows whether the scope has changed in between.
Result<NativeWorkspaceOperationToken> ocr_capture_upload_scope(db::DatabaseState& db_state, state::AppRuntimeState&,
                                                               const std::string& workspace_id) {
  auto guard = TRY(workspace_access::open_workspace_connection(db_state, workspace_id));
  return workspace_access::capture_bound_operation_token(db_state, guard.connection(), guard.lifecycle(),
                                                         guard.workspace_id());
}

// Each way through ends in one call of finish_ocr_job, which needs the working directory; that is
// why the directory is passed along and not released here.
void run_ocr_job(std::shared_ptr<db::DatabaseState> db_state, OcrState state, std::shared_ptr<OcrJobEntry> entry,
                 std::string job_id, OcrSessionRecord session, OcrStartUploadedFileInput input,
                 OcrWorkingDirectory working_dir) {
  const fs::path dir = working_dir.dir();
  // Wrapped in a lambda so that a failing TRY leaves only the preparation, and the error still
  // reaches finish_ocr_job below.
  auto prepared = [&]() -> Result<PreparedUpload> {
    const auto started = state.clock->now();
    // Comes first, so a job canceled before its turn does not even write its source file.
    TRY_VOID(check_ocr_job_interrupt(*entry, *state.clock, started));
    fs::path source = TRY(materialize_ocr_source_file(input, dir));
    auto runtime = TRY(resolve_ocr_runtime(state));
    return PreparedUpload{std::move(source), std::move(runtime)};
  }();
  if (!prepared) {
    finish_ocr_job(*db_state, *state.jobs, *entry, job_id, working_dir, fail(std::move(prepared.error())));
    return;
  }
  if (session.input_kind == "pdf") {
    update_ocr_job(*state.jobs, job_id, "running", "ai.ocr.progress.pdfText", std::nullopt, std::nullopt);
    // The job waits for the PDF library in the queue, holding no thread.
    const auto started = state.clock->now();
    // This function returns while the PDF still waits, so the directory moves into the closure.
    // Left in the parameter, it would go out of scope before the PDF is read.
    auto held_dir = std::make_shared<OcrWorkingDirectory>(std::move(working_dir));
    run_in_pdf_turn([db_state, state, entry, job_id, session = std::move(session), prepared = std::move(*prepared),
                     held_dir, started]() mutable {
      // The start time was taken before queueing, so it includes the wait for the turn.
      auto pdf = extract_pdf_text(prepared.runtime, *state.jobs, job_id, *entry, *state.clock, prepared.source,
                                  held_dir->dir(), started);
      const Status outcome = pdf ? store_extraction(*db_state, *state.jobs, job_id, std::move(session), std::move(*pdf))
                                 : Status(fail(std::move(pdf.error())));
      finish_ocr_job(*db_state, *state.jobs, *entry, job_id, *held_dir, outcome);
    });
    // The cleanup belongs to the queued closure from here on; the directory has already been moved
    // away.
    return;
  }
  const Status outcome = [&]() -> Status {
    update_ocr_job(*state.jobs, job_id, "running", "ai.ocr.progress.extracting", std::nullopt, std::nullopt);
    // May return the prepared source itself or a new picture in the working directory; either way
    // the file goes with the directory.
    const fs::path picture =
        TRY(apply_ocr_image_transform(session.input_kind, prepared->source, dir, input.image_transform));
    auto image = TRY(run_image_ocr(prepared->runtime, *entry, *state.clock, picture, dir / "image-ocr", dir));
    // A picture has no page count, and its score is not kept in the session.
    return store_extraction(*db_state, *state.jobs, job_id, std::move(session),
                            OcrExtraction{std::move(image.text), "image_ocr", std::nullopt});
  }();
  finish_ocr_job(*db_state, *state.jobs, *entry, job_id, working_dir, outcome);
}

// Leaves no session, pending row or job map entry behind. Each way out goes through the answer,
// and wherever a directory was reserved it is released first.
void ocr_extract_uploaded_file_ephemeral_then(OcrState state, OcrStartUploadedFileInput input,
                                              OcrEphemeralAnswer answer) {
  using R = Result<OcrEphemeralExtractResult>;
  if (auto valid = validate_ocr_upload(input); !valid) return answer(fail(std::move(valid.error())));
  const std::string kind = ocr_input_kind_for_file_name(input.file_name);
  const std::string id = ids::new_uuid_v4();
  auto reserved = reserve_ocr_working_directory(state.app_data_dir, id);
  if (!reserved) return answer(fail(std::move(reserved.error())));
  auto working_dir = std::make_shared<OcrWorkingDirectory>(std::move(*reserved));
  auto prepared = [&]() -> Result<PreparedUpload> {
    fs::path source = TRY(materialize_ocr_source_file(input, working_dir->dir()));
    auto runtime = TRY(resolve_ocr_runtime(state));
    return PreparedUpload{std::move(source), std::move(runtime)};
  }();
  if (!prepared) {
    working_dir->release();
    return answer(fail(std::move(prepared.error())));
  }
  // The record exists because the extraction steps work on a job slot. It never enters the job
  // map, so ocr_get_job and ocr_cancel_job cannot find it.
  OcrJobRecord job{id,
                   "ephemeral",
                   text::normalize_optional_text(input.workspace_id).value_or("default"),
                   "running",
                   "ai.ocr.progress.extracting",
                   std::nullopt,
                   time::now_millis(),
                   std::nullopt};
  auto entry = make_ocr_job_entry(OcrJobSlot{std::move(job), {}, std::nullopt, false});
  if (kind == "pdf") {
    // Waits for the PDF library in the queue, holding no thread; the
    // working directory goes before the answer, as it always has.
    const auto started = state.clock->now();
    run_in_pdf_turn([state, id, entry, prepared = std::move(*prepared), working_dir, answer = std::move(answer),
                     started]() mutable {
      R outcome = [&]() -> R {
        // An exception that escaped here would skip both the release and the answer below, and the
        // caller would get no result.
        try {
          auto pdf = TRY(extract_pdf_text(prepared.runtime, *state.jobs, id, *entry, *state.clock, prepared.source,
                                          working_dir->dir(), started));
          return OcrEphemeralExtractResult{std::move(pdf.text), "pdf", std::move(pdf.strategy), pdf.page_count,
                                           false};
        } catch (...) {
          // As the blocking pool answers a job that ended abnormally.
          return fail("ai.ocr.error.extractFailed");
        }
      }();
      working_dir->release();
      answer(std::move(outcome));
    });
    return;
  }
  // Pictures are read on the calling thread, so the answer comes before this function returns,
  // unlike for a PDF.
  R outcome = [&]() -> R {
    const fs::path picture =
        TRY(apply_ocr_image_transform(kind, prepared->source, working_dir->dir(), input.image_transform));
    auto image = TRY(run_image_ocr(prepared->runtime, *entry, *state.clock, picture, working_dir->dir() / "image-ocr",
                                   working_dir->dir()));
    if (text::is_blank(image.text)) return fail("ai.ocr.error.emptyResult");
    // Judged before the next line moves the text away. Only pictures get this verdict, as it
    // builds on their score; the PDF way reports false.
    const bool low = ocr_text_is_low_quality(image.text, image.score);
    return OcrEphemeralExtractResult{std::move(image.text), "image", "image_ocr", std::nullopt, low};
  }();
  working_dir->release();
  answer(std::move(outcome));
}

// The blocking form of the call above: it waits until the answer has arrived, which for a PDF
// includes the time spent in the queue.
Result<OcrEphemeralExtractResult> ocr_extract_uploaded_file_ephemeral(OcrState state, OcrStartUploadedFileInput input) {
  using R = Result<OcrEphemeralExtractResult>;
  // Shared: the answer may come on another thread, after this one has
  // stopped waiting for it no sooner than the value is in.
  auto promise = std::make_shared<std::promise<R>>();
  auto future = promise->get_future();
  ocr_extract_uploaded_file_ephemeral_then(std::move(state), std::move(input),
                                           [promise](R outcome) { promise->set_value(std::move(outcome)); });
  return future.get();
}

}  // namespace tovemar::ocr
