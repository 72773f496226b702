// Entries of the OCR commands: sessions, runtime status, jobs, upload scope,
// and the three upload bodies.
#include "features/ocr/jobs/ocr_jobs.h"
#include "features/ocr/jobs/ocr_runtime.h"
#include "features/ocr/jobs/ocr_sessions.h"
#include "ipc/entries.h"

namespace tovemar::ipc {

namespace {

using ocr::OcrStartUploadedFileInput;
using ocr::OcrState;

// Nobody joins a job: it reports through its own entry in the job table.
ocr::OcrJobLauncher launcher_of(const platform::AppHandle& app) {
  // The lambda captures its own copy of the handle rather than the reference parameter, so the
  // launcher stays usable after the call that made it has returned. Each job is moved on to the
  // blocking pool.
  return [app](std::function<void()> job) { (void)app->runtime().spawn_blocking(std::move(job)); };
}

// Adapts the bound values to the operation's own parameter order. The database state arrives as a
// shared pointer and is moved on, so ownership travels with the work instead of a reference into
// this call. The runtime state is bound but left unnamed because nothing here reads it.
auto start_uploaded_file_body(const platform::AppHandle& app, std::shared_ptr<db::DatabaseState> db_state,
                              state::AppRuntimeState&, OcrState& state, OcrStartUploadedFileInput input) {
  return ocr::ocr_start_uploaded_file(std::move(db_state), state, std::move(input), launcher_of(app));
}

// Works like the start body above, with one more value: the optional operation token, moved
// through unchanged so that the operation sees whether the caller sent one.
auto replace_with_uploaded_file_body(const platform::AppHandle& app, std::shared_ptr<db::DatabaseState> db_state,
                                     state::AppRuntimeState&, OcrState& state, OcrStartUploadedFileInput input,
                                     std::optional<state::NativeWorkspaceOperationToken> expected) {
  return ocr::ocr_replace_with_uploaded_file(std::move(db_state), state, std::move(input), std::move(expected),
                                             launcher_of(app));
}

// Takes neither the database nor the application handle, only the OCR state and the upload. The
// state is copied into the closure because the job may run after this function returns. If the job
// fails to join, the second function turns that into the extractFailed error.
auto extract_ephemeral_body(OcrState& state, OcrStartUploadedFileInput input) {
  using R = Result<ocr::OcrEphemeralExtractResult>;
  // Deferred: a PDF waits for the PDF library without holding a thread.
  return platform::DeferredBlockingJob<R>{
      [copy = state, input = std::move(input)](std::function<void(R)> answer) mutable {
        // The captures are moved out here, which is why the lambda is mutable and why it is good
        // for one run: a second call would pass on moved-from values.
        ocr::ocr_extract_uploaded_file_ephemeral_then(std::move(copy), std::move(input), std::move(answer));
      },
      [](const platform::JoinError&) -> R { return fail("ai.ocr.error.extractFailed"); }};
}

}  // namespace

// Registers the quick reads and updates with sync and the three upload bodies with async. Database
// comes before runtime in these binder lists, so they cannot be copied from the note entries,
// which use the reverse order.
void register_ocr_entries(Dispatcher& d) {
  using Db = State<db::DatabaseState>;
  using Rt = State<state::AppRuntimeState>;
  using Ocr = State<OcrState>;
  const Db db("dbState");
  const Rt rt("runtimeState");
  const Ocr ocr_state("ocrState");
  d.sync("ocr_list_sessions", ocr::ocr_list_sessions, db, rt, Arg<std::string>("workspaceId"));
  d.sync("ocr_get_session", ocr::ocr_get_session, db, rt, Arg<std::string>("workspaceId"),
         Arg<std::string>("sessionId"));
  d.sync("ocr_update_session", ocr::ocr_update_session, db, rt, Arg<std::string>("workspaceId"),
         Arg<std::string>("sessionId"), Arg<ocr::OcrSessionPatchInput>("patch"),
         Arg<std::optional<std::vector<std::string>>>("appendCreatedTaskIds"));
  d.sync("ocr_runtime_status", ocr::ocr_runtime_status, ocr_state);
  d.sync("ocr_get_job", ocr::ocr_get_job, db, rt, ocr_state, Arg<std::string>("workspaceId"),
         Arg<std::string>("jobId"));
  d.sync("ocr_get_pending_job", ocr::ocr_get_pending_job, db, rt, ocr_state, Arg<std::string>("workspaceId"));
  d.sync("ocr_capture_upload_scope", ocr::ocr_capture_upload_scope, db, rt, Arg<std::string>("workspaceId"));
  d.sync("ocr_cancel_job", ocr::ocr_cancel_job, db, rt, ocr_state, Arg<std::string>("workspaceId"),
         Arg<std::string>("jobId"));
  // The body takes a shared pointer to the database state, hence SharedState in place of the plain
  // binder used above. The runtime binder has to stay although the body ignores it, since each
  // binder fills one parameter.
  d.async("ocr_start_uploaded_file", start_uploaded_file_body, AppArg("app"),
          SharedState<db::DatabaseState>("dbState"), rt, ocr_state, Arg<OcrStartUploadedFileInput>("input"));
  d.async("ocr_replace_with_uploaded_file", replace_with_uploaded_file_body, AppArg("app"),
          SharedState<db::DatabaseState>("dbState"), rt, ocr_state, Arg<OcrStartUploadedFileInput>("input"),
          Arg<std::optional<state::NativeWorkspaceOperationToken>>("expectedOperation"));
  d.async("ocr_extract_uploaded_file_ephemeral", extract_ephemeral_body, ocr_state,
          Arg<OcrStartUploadedFileInput>("input"));
}

}  // namespace tovemar::ipc
