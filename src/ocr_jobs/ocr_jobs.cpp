// OCR jobs and their commands.
#include "ocr_jobs/ocr_jobs.h"

#include <vector>

#include "db/active_database.h"
#include "ocr/ocr_text.h"
#include "ocr_jobs/ocr_image.h"
#include "ocr_jobs/ocr_pdf.h"
#include "ocr_jobs/ocr_runtime.h"
#include "ocr_jobs/ocr_sessions.h"
#include "util/ids.h"
#include "util/text.h"
#include "util/time.h"
#include "workspace_access/operation_token.h"
#include "workspace_access/scope.h"
#include "workspace_access/workspace_guard.h"

namespace tovemar::ocr {

namespace fs = std::filesystem;
using workspace_access::NativeWorkspaceOperationToken;

namespace {

// Both keys are answers to the caller, but kCanceled also steers control: run_ocr_job compares the
// error text with it to choose between "canceled" and "failed", so a cancellation has to be
// reported with exactly this text.
constexpr std::string_view kJobMissing = "ai.ocr.error.jobMissing";
constexpr std::string_view kCanceled = "ai.ocr.error.canceled";

// Borrows from the slot, so the pointer is good only while the entry's lock is held. Null for a
// slot made without a token, as ocr_extract_uploaded_file_ephemeral does.
const NativeWorkspaceOperationToken* token_of(const OcrJobSlot& slot) {
  return slot.token ? &*slot.token : nullptr;
}

// The job belongs to the resolved workspace and its token is still current.
bool visible(db::DatabaseState& db_state, workspace_access::NativeWorkspaceGuard& guard, const OcrJobSlot& slot) {
  const auto* token = token_of(slot);
  // A slot without a token is never visible, whatever its workspace.
  return slot.job.workspace_id == guard.workspace_id() && token &&
         workspace_access::operation_token_is_current(db_state, guard.connection(), guard.lifecycle(), *token);
}

// These texts must match the ones store_session, ocr_cancel_job and run_ocr_job write; with any
// other status, such as "running", a job can still be canceled.
bool is_final(std::string_view status) { return status == "failed" || status == "canceled" || status == "completed"; }

// Stores the session: lifecycle, table, entry, then the token's checks and
// the replacement transaction.
Status store_session(db::DatabaseState& db_state, OcrJobMap& jobs, const std::string& job_id,
                     const OcrSessionRecord& session) {
  // The lifecycle, table and entry locks are all held until the return. A cancel needs the entry's
  // lock, so it lands either before the check of the flag, and nothing is stored, or after the job
  // is "completed", and ocr_cancel_job leaves it so.
  auto life = db_state.lifecycle->lock();
  if (!life) return fail("ai.ocr.error.extractFailed");
  auto& lifecycle = **life;
  auto map = lock_anyway(jobs);
  const auto it = map->find(job_id);
  // ocr_start_job erases the jobs it replaces, so a missing id means that a newer upload took over
  // and this result must not be stored.
  if (it == map->end()) return fail(std::string(kCanceled));
  auto slot = lock_anyway(*it->second);
  if (slot->canceled) return fail(std::string(kCanceled));
  const auto* token = token_of(*slot);
  // The binding is checked before the active database is opened, and the token again through the
  // new connection, so text read for one workspace state is not written into another.
  if (token && !workspace_access::database_binding_is_current(db_state, lifecycle, *token)) {
    return fail(std::string(kCanceled));
  }
  auto conn = TRY(db::open_active_database(db_state));
  if (token && !workspace_access::operation_token_is_current(db_state, conn, lifecycle, *token)) {
    return fail(std::string(kCanceled));
  }
  // The status changes only after the session is stored. If the replacement fails, the job is not
  // shown as completed and run_ocr_job records the failure.
  TRY_VOID(replace_ocr_session(conn, session));
  slot->job.status = "completed";
  slot->job.progress_label = "ai.ocr.progress.completed";
  slot->job.finished_at = session.updated_at;
  return {};
}

// Best effort: with no token, a token no longer current or a database error, the row simply stays.
// The caller must first have made sure that the working directory is gone.
void delete_pending_row(db::DatabaseState& db_state, OcrJobEntry& entry, const std::string& job_id) {
  std::optional<NativeWorkspaceOperationToken> token;
  {
    // The token is copied and the entry unlocked before the lifecycle lock is taken. store_session
    // locks the lifecycle first and the entry last, so holding the entry here while waiting for
    // the lifecycle could deadlock.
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
  if (del && del->bind(1, job_id)) (void)del->run();
}

struct ImageOrPdf {
  OcrExtraction extraction;
  std::int64_t score = 0;
};

// The text of the materialised upload by its kind.
Result<ImageOrPdf> extract(const ResolvedOcrRuntime& runtime, OcrState& state, OcrJobEntry& entry,
                           const std::string& job_id, std::string_view input_kind, const fs::path& source,
                           const fs::path& working_dir, const std::optional<OcrImageTransformInput>& transform) {
  // Every kind but "pdf" is handled as an image. A PDF ignores the transform and carries a score
  // of 0.
  if (input_kind == "pdf") {
    update_ocr_job(*state.jobs, job_id, "running", "ai.ocr.progress.pdfText", std::nullopt, std::nullopt);
    auto pdf = TRY(extract_pdf_text(runtime, *state.jobs, job_id, entry, *state.clock, source, working_dir));
    return ImageOrPdf{std::move(pdf), 0};
  }
  update_ocr_job(*state.jobs, job_id, "running", "ai.ocr.progress.extracting", std::nullopt, std::nullopt);
  const fs::path picture = TRY(apply_ocr_image_transform(input_kind, source, working_dir, transform));
  auto image = TRY(run_image_ocr(runtime, entry, *state.clock, picture, working_dir / "image-ocr", working_dir));
  return ImageOrPdf{OcrExtraction{std::move(image.text), "image_ocr", std::nullopt}, image.score};
}

}  // namespace

Result<OcrJobRecord> ocr_start_job(std::shared_ptr<db::DatabaseState> db_state, const OcrState& state,
                                   OcrStartUploadedFileInput input, NativeWorkspaceOperationToken token,
                                   const OcrJobLauncher& launch) {
  TRY_VOID(validate_ocr_upload(input));
  // Without a usable workspace id the job falls to "default". This must equal the id the guard
  // resolves, because visible() compares the two and would otherwise hide the job from every
  // lookup.
  const std::string workspace_id = text::normalize_optional_text(input.workspace_id).value_or("default");
  const std::string session_id = ids::new_uuid_v4();
  const std::string job_id = ids::new_uuid_v4();
  const std::int64_t now = time::now_millis();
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
  // Reserved after the database has opened, so a failed open leaves no directory behind.
  auto working_dir = TRY(reserve_ocr_working_directory(state.app_data_dir, job_id));
  {
    // The row is written before the job can run and stands for a directory that may still be on
    // disk; run_ocr_job deletes it only once that directory is gone.
    auto ins = conn.prepare("INSERT INTO ocr_pending_extractions (job_id, workspace_id) VALUES (?1, ?2)");
    db::DbStatus ok = ins ? ins->bind_all(job_id, workspace_id) : std::unexpected(ins.error());
    if (ok) ok = ins->run();
    if (!ok) return fail("DB OCR register pending extraction failed: " + ok.error().message);
  }
  // The slot gets a copy of the record. The one returned at the end therefore still says "running"
  // and queued, however far the worker has come by then.
  auto entry = make_ocr_job_entry(OcrJobSlot{job, std::move(token), std::nullopt, false});
  {
    // Retiring the old jobs and adding the new one happen under one table lock, so no other start
    // can slip in between and the workspace ends with a single entry. With A and B in "w1" and C
    // in "w2", starting D in "w1" leaves C and D. Finished jobs are retired too, and asking for
    // them afterwards gives kJobMissing.
    auto map = lock_anyway(*state.jobs);
    std::vector<std::string> retired;
    for (auto& [id, other] : *map) {
      auto slot = lock_anyway(*other);
      if (slot->job.workspace_id != workspace_id) continue;
      // The worker may still hold this entry after it leaves the table, so it is flagged as well
      // as erased.
      slot->canceled = true;
      if (slot->child) slot->child->terminate();
      retired.push_back(id);
    }
    for (const auto& id : retired) map->erase(id);
    (*map)[job_id] = entry;
  }
  conn.close();
  // The shared pointer keeps the closure copyable even if the directory object can only be moved.
  auto work = std::make_shared<OcrWorkingDirectory>(std::move(working_dir));
  // The closure owns copies or shared pointers of all it uses, as it may outlive this call. It
  // moves its captures out, so a launcher must run it no more than once.
  launch([db_state, state, entry, job_id, session, input = std::move(input), work]() mutable {
    run_ocr_job(db_state, state, entry, job_id, std::move(session), std::move(input), std::move(*work));
  });
  return job;
}

Result<OcrJobRecord> ocr_start_uploaded_file(std::shared_ptr<db::DatabaseState> db_state, const OcrState& state,
                                             OcrStartUploadedFileInput input, const OcrJobLauncher& launch) {
  // No earlier scope has to match here; the job is bound to the workspace as it is now.
  return ocr_replace_with_uploaded_file(std::move(db_state), state, std::move(input), std::nullopt, launch);
}

// `expected` is a token captured earlier, for instance by ocr_capture_upload_scope. If the
// workspace differs or the token is no longer current, the upload is refused as canceled before
// any running job is touched.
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
  // The job gets a token captured now, even when `expected` was given and matched.
  auto token = TRY(workspace_access::capture_bound_operation_token(*db_state, guard.connection(), guard.lifecycle(),
                                                                   guard.workspace_id()));
  return ocr_start_job(std::move(db_state), state, std::move(input), std::move(token), launch);
}

Result<OcrJobRecord> ocr_get_job(db::DatabaseState& db_state, app::AppRuntimeState&, OcrState& state,
                                 const std::string& workspace_id, const std::string& job_id) {
  auto guard = TRY(workspace_access::open_workspace_connection(db_state, workspace_id));
  auto map = lock_anyway(*state.jobs);
  const auto it = map->find(job_id);
  if (it == map->end()) return fail(std::string(kJobMissing));
  auto slot = lock_anyway(*it->second);
  // A job of another workspace gives the same error as an unknown id, so the answer does not
  // reveal that it exists.
  if (!visible(db_state, guard, *slot)) return fail(std::string(kJobMissing));
  return slot->job;
}

Result<std::optional<OcrJobRecord>> ocr_get_pending_job(db::DatabaseState& db_state, app::AppRuntimeState&,
                                                        OcrState& state, const std::string& workspace_id) {
  auto guard = TRY(workspace_access::open_workspace_connection(db_state, workspace_id));
  auto map = lock_anyway(*state.jobs);
  // ocr_start_job keeps one entry per workspace, so the first match is enough. Finding none is an
  // empty answer, not an error.
  for (auto& [id, entry] : *map) {
    auto slot = lock_anyway(*entry);
    if (slot->job.status == "running" && visible(db_state, guard, *slot)) return std::optional(slot->job);
  }
  return std::optional<OcrJobRecord>();
}

Result<OcrJobRecord> ocr_cancel_job(db::DatabaseState& db_state, app::AppRuntimeState&, OcrState& state,
                                    const std::string& workspace_id, const std::string& job_id) {
  auto guard = TRY(workspace_access::open_workspace_connection(db_state, workspace_id));
  // The shared pointer keeps the entry alive once the table is unlocked, even if a new upload
  // erases it from the table meanwhile.
  std::shared_ptr<OcrJobEntry> entry;
  {
    auto map = lock_anyway(*state.jobs);
    const auto it = map->find(job_id);
    if (it == map->end()) return fail(std::string(kJobMissing));
    entry = it->second;
  }
  auto slot = lock_anyway(*entry);
  if (!visible(db_state, guard, *slot)) return fail(std::string(kJobMissing));
  // Canceling a finished job changes nothing and returns its record as it stands, so a repeated
  // cancel is harmless and a completed job stays completed.
  if (is_final(slot->job.status)) return slot->job;
  // The record turns final at once, though the worker may still be winding down. The flag is what
  // stops it later: store_session reads it under this same lock and refuses the result.
  slot->canceled = true;
  slot->job.status = "canceled";
  slot->job.progress_label = "ai.ocr.progress.canceled";
  slot->job.error_message = std::string(kCanceled);
  slot->job.finished_at = time::now_millis();
  if (slot->child) slot->child->terminate();
  return slot->job;
}

Result<NativeWorkspaceOperationToken> ocr_capture_upload_scope(db::DatabaseState& db_state, app::AppRuntimeState&,
                                                               const std::string& workspace_id) {
  auto guard = TRY(workspace_access::open_workspace_connection(db_state, workspace_id));
  // Taken when an upload begins and given back to ocr_replace_with_uploaded_file as `expected`,
  // the token ties the two steps to the same workspace state.
  return workspace_access::capture_bound_operation_token(db_state, guard.connection(), guard.lifecycle(),
                                                         guard.workspace_id());
}

void run_ocr_job(std::shared_ptr<db::DatabaseState> db_state, OcrState state, std::shared_ptr<OcrJobEntry> entry,
                 std::string job_id, OcrSessionRecord session, OcrStartUploadedFileInput input,
                 OcrWorkingDirectory working_dir) {
  // Copied because the path is looked at again after the directory object has been released.
  const fs::path dir = working_dir.dir();
  // The work sits in a lambda so that a failing TRY leaves only the lambda; the clean-up and the
  // final status below still run.
  auto outcome = [&]() -> Status {
    const auto started = state.clock->now();
    // A job canceled while it was waiting to start ends here, before the upload is written to
    // disk.
    TRY_VOID(check_ocr_job_interrupt(*entry, *state.clock, started));
    const fs::path source = TRY(materialize_ocr_source_file(input, dir));
    // Resolved inside the job, so a runtime that cannot be found shows up as a failed job and not
    // as an error from the start command.
    const auto runtime = TRY(resolve_ocr_runtime(state));
    auto result =
        TRY(extract(runtime, state, *entry, job_id, session.input_kind, source, dir, input.image_transform));
    if (text::is_blank(result.extraction.text)) return fail("ai.ocr.error.emptyResult");
    const std::int64_t completed = time::now_millis();
    session.status = "completed";
    // The raw text is copied before the next line moves it out; swapping the two would lose it.
    // Both fields start out equal.
    session.raw_extracted_text = result.extraction.text;
    session.edited_text = std::move(result.extraction.text);
    session.extraction_strategy = result.extraction.strategy;
    session.page_count = result.extraction.page_count;
    session.updated_at = completed;
    session.last_extracted_at = completed;
    return store_session(*db_state, *state.jobs, job_id, session);
  }();
  working_dir.release();
  std::error_code ec;
  // symlink_status does not follow links, so a dangling link at this path still counts as present.
  // The error is checked too, because a failed lookup, say for lack of permission, yields a status
  // that exists() reports as absent; only "no such file" is accepted as proof that the directory
  // is gone.
  const auto st = fs::symlink_status(dir, ec);
  if ((!ec || ec == std::errc::no_such_file_or_directory) && !fs::exists(st)) {
    delete_pending_row(*db_state, *entry, job_id);
  }
  // Only failures are recorded here; on success store_session has already marked the entry
  // completed.
  if (!outcome) {
    const bool canceled = outcome.error() == kCanceled;
    update_ocr_job(*state.jobs, job_id, canceled ? "canceled" : "failed",
                   canceled ? "ai.ocr.progress.canceled" : "ai.ocr.progress.failed", outcome.error(), time::now_millis());
  }
}

// Runs the same steps on the caller's thread and hands the text straight back. It writes no
// session and no pending row and puts nothing in the job table, so the job commands cannot find or
// cancel it.
Result<OcrEphemeralExtractResult> ocr_extract_uploaded_file_ephemeral(OcrState state, OcrStartUploadedFileInput input) {
  TRY_VOID(validate_ocr_upload(input));
  const std::string kind = ocr_input_kind_for_file_name(input.file_name);
  const std::string id = ids::new_uuid_v4();
  auto working_dir = TRY(reserve_ocr_working_directory(state.app_data_dir, id));
  const fs::path source = TRY(materialize_ocr_source_file(input, working_dir.dir()));
  const auto runtime = TRY(resolve_ocr_runtime(state));
  OcrJobRecord job{id,
                   "ephemeral",
                   text::normalize_optional_text(input.workspace_id).value_or("default"),
                   "running",
                   "ai.ocr.progress.extracting",
                   std::nullopt,
                   time::now_millis(),
                   std::nullopt};
  // The extraction helpers need an entry to work with; this one has no token and is known only to
  // this call.
  auto entry = make_ocr_job_entry(OcrJobSlot{std::move(job), {}, std::nullopt, false});
  if (kind == "pdf") {
    auto pdf = TRY(
        extract_pdf_text(runtime, *state.jobs, id, *entry, *state.clock, source, working_dir.dir()));
    return OcrEphemeralExtractResult{std::move(pdf.text), "pdf", std::move(pdf.strategy), pdf.page_count, false};
  }
  const fs::path picture = TRY(apply_ocr_image_transform(kind, source, working_dir.dir(), input.image_transform));
  auto image =
      TRY(run_image_ocr(runtime, *entry, *state.clock, picture, working_dir.dir() / "image-ocr", working_dir.dir()));
  if (text::is_blank(image.text)) return fail("ai.ocr.error.emptyResult");
  // Rated before the return moves the text out. Only images are rated; a PDF reports false.
  const bool low = ocr_text_is_low_quality(image.text, image.score);
  return OcrEphemeralExtractResult{std::move(image.text), "image", "image_ocr", std::nullopt, low};
}

}  // namespace tovemar::ocr
