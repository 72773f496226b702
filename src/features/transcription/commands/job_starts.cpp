// Starting transcription jobs: from a stopped or aborted live recording, and
// from an uploaded file (its checks, its job directory and stored source,
// the one upload job per workspace), and the pending upload the interface
// picks up again after a reload.
#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <fstream>
#include <limits>
#include <system_error>
#include <utility>

#include "db/active_database.h"
#include "db/source_file_path.h"
#include "features/transcription/commands/command_frame.h"
#include "features/transcription/commands/sidecar_process.h"
#include "features/transcription/commands/transcription_commands.h"
#include "features/transcription/commands/transcription_jobs.h"
#include "features/transcription/store/cleanup_journal.h"
#include "features/transcription/store/interrupted_jobs.h"
#include "features/transcription/store/recording_files.h"
#include "features/transcription/store/text_rules.h"
#include "util/bounded_copy.h"
#include "util/ids.h"
#include "util/text.h"
#include "util/time.h"
#include "workspace_access/operation_token.h"

namespace tovemar::transcription {

namespace fs = std::filesystem;
namespace wa = workspace_access;

namespace {

constexpr std::string_view kMissingFile = "ai.transcription.error.missingFile";
constexpr std::string_view kUnreadableFile = "ai.transcription.error.unreadableFile";
constexpr std::string_view kEmptyFile = "ai.transcription.error.emptyFile";
constexpr std::string_view kFileTooLarge = "ai.transcription.error.fileTooLarge";

// A clock set before 1970 gives 0 instead of a negative start time.
std::int64_t now_or_zero() { return std::max<std::int64_t>(time::now_millis(), 0); }

// A file with no readable duration counts as 0 ms, which lets the caller fall back on the duration
// in the recording row by taking the larger of the two.
std::int64_t wav_duration_ms(std::optional<double> seconds) {
  if (!seconds) return 0;
  const double ms = std::round(*seconds * 1000.0);
  if (std::isnan(ms)) return 0;
  if (ms >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
  if (ms <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(ms);
}

// True means only that the body was handed to the runner, not that it has finished. On false the
// body was never run, and the caller has to take back what it set up for the job.
bool launch(TranscriptionState& state, std::function<void()> body) {
  if (!state.launch || !*state.launch) return false;
  (*state.launch)(std::move(body));
  return true;
}

void remove_entry(TranscriptionState& state, const std::string& job_id) {
  // Declared before the lock so that it is destroyed after it: if this was the last reference, the
  // entry is torn down with the job map already unlocked. An unknown id changes nothing.
  SharedJobEntry dropped;
  auto jobs = lock_jobs(state);
  if (auto found = jobs->find(job_id); found != jobs->end()) {
    dropped = std::move(found->second);
    jobs->erase(found);
  }
}

// The name's last component after either kind of separator; none for an
// empty name, one ending in "..", "." or a separator, or a bare drive.
std::optional<std::string> last_name_component(std::string_view name) {
  // A zero byte would end the path early in the system calls that take C strings, so the file
  // created would have another name than the one checked.
  if (name.find('\0') != std::string_view::npos) return std::nullopt;
  // Both separators count on every platform: "C:\audio\talk.mp3" and "audio/talk.mp3" both give
  // "talk.mp3", and "audio/" gives none because nothing follows the cut.
  const auto cut = name.find_last_of("/\\");
  const std::string_view last = cut == std::string_view::npos ? name : name.substr(cut + 1);
  if (last.empty() || last == "." || last == "..") return std::nullopt;
  if (cut == std::string_view::npos && last.size() == 2 && last[1] == ':') return std::nullopt;
  return std::string(last);
}

// Judges by the ending alone, after trimming and lowering the case, so " Talk.MP3 " passes. The
// content isn't looked at here.
bool accepted_format(std::string_view file_name) {
  const std::string lower = text::ascii_lower(text::trim(file_name));
  if (lower.size() < 4) return false;
  for (std::string_view ending : {".mp3", ".wav", ".m4a", ".aac", ".ogg", ".mp4", ".flac", ".webm", ".mpeg", ".mpga"}) {
    if (lower.ends_with(ending)) return true;
  }
  return false;
}

}  // namespace

// Checks the recording, reserves the job folder, marks the session running, registers the entry
// and launches the job, in that order. Failures up to the language check go through refuse and
// leave the session's status alone; those after the session is marked go through undo, which sets
// it to failed.
Result<TranscriptionJobRecord> transcription_start_from_recording(DatabaseState& db, TranscriptionState& state,
                                                                  const std::string& workspace_id,
                                                                  const std::string& session_id,
                                                                  NativeWorkspaceOperationToken token,
                                                                  bool allow_aborted) {
  const std::string ws = resolved_workspace_id(workspace_id);
  auto conn = TRY(db::open_active_database(db));
  // The refusal is the answer; its copy on the recording row repeats it for
  // later views, and a row that cannot take it keeps the error it had.
  const auto refuse = [&](std::string error) -> Result<TranscriptionJobRecord> {
    (void)transcription_recording_set_last_error(conn, ws, session_id, error);
    return fail(std::move(error));
  };
  auto session = transcription_session_load(conn, ws, session_id);
  if (!session) return refuse(session.error());
  if (session->source_kind != "live_recording") return refuse("ai.transcription.error.invalidRecordingSource");
  auto recording = transcription_recording_load(conn, ws, session_id);
  if (!recording) return refuse(recording.error());
  if (!*recording) return refuse(std::string(kRecordingMissing));
  const auto& row = **recording;
  // An aborted recording is accepted only when the caller asks for it, and any other status than
  // stopped is refused.
  if (row.status != "stopped" && !(allow_aborted && row.status == "aborted")) {
    return refuse("ai.transcription.error.recordingNotStopped");
  }
  if (!row.recording_dir_name) return refuse(std::string(kRecordingMissing));
  auto capture = transcription_capture_wav_path(recordings_root(state.app_data_dir), *row.recording_dir_name);
  if (!capture) return refuse(capture.error());
  struct stat info {};
  if (::stat(capture->c_str(), &info) != 0) return refuse(std::string(kRecordingMissing));
  // Both the file and the row must show audio: a large enough file with a row that counts no bytes
  // is still refused as empty.
  if (info.st_size < 45 || row.bytes_written <= 0) return refuse(std::string(kEmptyFile));
  // The longer of the two durations decides. A file that gives none beside a row of 1500 ms goes
  // on, while 999 ms in the file beside 400 ms in the row is too short.
  if (std::max(wav_duration_ms(is_valid_wav_file(*capture)), row.duration_ms) < 1000) {
    return refuse("ai.transcription.error.recordingTooShort");
  }
  auto language = normalize_transcription_language(session->selected_language);
  if (!language) return refuse(language.error());

  const std::string job_id = ids::new_uuid_v4();
  // The job's folder, naming the session, and its lease come before the
  // session is marked running: from then on every process sees a live job
  // behind the running session, and once the lease goes (the job's end, or
  // a crash) the clean-up of the file can tell the session was left behind.
  const fs::path work_dir = transcription_jobs_root(state.app_data_dir) / job_id;
  // The lease is shared because the job's spec, this call and its failure paths all need it. A
  // failed reservation returns here, before the session has been changed.
  const auto lease = std::make_shared<ReplacementLease>(TRY(reserve_recording_job_dir(work_dir, ws, session_id)));
  const auto drop_work_dir = [&] {
    lease->close();
    std::error_code ignored;
    fs::remove_all(work_dir, ignored);
  };
  const std::int64_t now = time::now_millis();
  {
    auto stmt = conn.prepare(
        "UPDATE transcription_sessions SET status = 'running', error_message = NULL, updated_at = ?3, "
        "selected_language = ?4 WHERE workspace_id = ?1 AND id = ?2");
    // A failed prepare, bind or run ends up in the same status, so a single branch below removes
    // the folder and reports the error.
    db::DbStatus run = stmt ? stmt->bind_all(ws, session_id, now, *language) : db::DbStatus(std::unexpected(stmt.error()));
    if (run) run = stmt->run();
    if (!run) {
      drop_work_dir();
      return fail("DB recording transcription session start failed: " + run.error().message);
    }
  }
  // From here on a failure must not leave the session running with no job
  // behind it: the session fails with the error and the entry goes again.
  const auto undo = [&](std::string error) -> Result<TranscriptionJobRecord> {
    // When the failure comes before the entry was registered, this finds nothing and does nothing,
    // so undo can be used from either side of the registration.
    remove_entry(state, job_id);
    drop_work_dir();
    TranscriptionSessionPatchInput patch;
    patch.status = "failed";
    patch.error_message = error;
    // The error is the answer either way. A session this cannot fail stays
    // running with no lease behind it, which the interrupted-job pass ends
    // as an interrupted recording (at the next start or switch to the file).
    (void)transcription_session_update(conn, ws, session_id, std::move(patch));
    return fail(std::move(error));
  };
  // Clears what an earlier refused start left on the recording row, so an old error isn't shown
  // beside a running job.
  if (auto cleared = transcription_recording_set_last_error(conn, ws, session_id, std::nullopt); !cleared) {
    return undo(cleared.error());
  }
  TranscriptionJobRecord record{.job_id = job_id, .session_id = session_id, .workspace_id = ws, .status = "running",
                                .progress_label = std::string(kProgressQueued), .error_message = std::nullopt,
                                .started_at = now, .finished_at = std::nullopt};
  const SharedJobEntry entry = new_job_entry(record);
  // The token goes in before the entry is put in the map, so no other thread can find this job
  // there without it.
  lock_entry(*entry)->operation_token = std::make_shared<const NativeWorkspaceOperationToken>(std::move(token));
  {
    // Declared ahead of the map lock, so an entry pushed out of the slot is destroyed only after
    // the lock is released.
    SharedJobEntry replaced;
    auto jobs = lock_jobs(state);
    auto& slot = (*jobs)[job_id];
    replaced = std::exchange(slot, entry);
  }
  TranscriptionJobSpec spec{.entry = entry, .job_id = job_id, .workspace_id = ws, .session_id = session_id,
                            .work_dir = work_dir, .source_audio = *capture, .language = *language,
                            .work_dir_lease = lease};
  // The task gets its own copies of the database and state handles, because the references passed
  // to this call may be gone by the time it runs.
  const bool launched = launch(state, [db_copy = db, state_copy = state, spec]() mutable {
    transcription_job_task(std::move(db_copy), std::move(state_copy), std::move(spec));
  });
  if (!launched) return undo("Failed to start transcription job: no job runner");
  // This is the record as it was before the launch. The job may already have moved on, and its
  // current state is in the shared entry.
  return record;
}

// Takes the operation token itself, under the store guard, and keeps the guard until the start has
// returned. The final true is what lets an aborted recording through.
Result<TranscriptionJobRecord> transcription_start_from_aborted_recording(DatabaseState& db, AppRuntimeState&,
                                                                          TranscriptionState& state,
                                                                          const std::string& workspace_id,
                                                                          const std::string& session_id) {
  auto guard = TRY(open_store_guard(db, workspace_id));
  auto token = TRY(wa::capture_operation_token(db, guard.connection(), guard.lifecycle(), guard.workspace_id()));
  return transcription_start_from_recording(db, state, workspace_id, session_id, std::move(token), true);
}

// Writes the upload into source_dir, which must already exist, under the last component of the
// given name, so separators in the name can't lead out of the folder. A failure can leave a
// partial file behind; the caller cleans up the job folder.
Result<fs::path> store_uploaded_transcription_source(const TranscriptionStartUploadedFileInput& input,
                                                     const fs::path& source_dir) {
  const auto name = last_name_component(input.file_name);
  if (!name) return fail(std::string(kMissingFile));
  const fs::path destination = source_dir / *name;
  std::error_code ec;
  // A path wins over bytes when both are given, and a path of blanks counts as no path.
  if (input.source_path && !text::trim(*input.source_path).empty()) {
    auto checked = db::validate_source_file_path(*input.source_path);
    if (!checked) {
      // Only "not found" is turned into the missing-file key; the other path errors reach the
      // caller unchanged.
      if (checked.error() == "error.invalidSourcePath.notFound") return fail(std::string(kMissingFile));
      return std::unexpected(checked.error());
    }
    // The size of the file opened, before a byte is written.
    auto copied = files::copy_file_bounded(*checked, destination, kMaxUploadBytes);
    if (!copied) {
      return fail(std::string(copied.error() == files::CopyRefusal::TooLarge ? kFileTooLarge : kUnreadableFile));
    }
  } else {
    if (!input.file_bytes) return fail(std::string(kUnreadableFile));
    if (input.file_bytes->size() > kMaxUploadBytes) return fail(std::string(kFileTooLarge));
    std::ofstream out(destination, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(input.file_bytes->data()),
              static_cast<std::streamsize>(input.file_bytes->size()));
    // Closing flushes the last buffered bytes, so a full disk may show only now. The stream has to
    // be tested after the close, not before it.
    out.close();
    if (!out) return fail(std::string(kUnreadableFile));
  }
  // Measured on the stored file, so the limits hold for both ways of delivery whatever size the
  // caller announced. Exactly kMaxUploadBytes is still accepted.
  const auto size = fs::file_size(destination, ec);
  if (ec) return fail(std::string(kUnreadableFile));
  if (size == 0) return fail(std::string(kEmptyFile));
  if (size > kMaxUploadBytes) return fail(std::string(kFileTooLarge));
  return destination;
}

// Checks the input, stores the source, makes this the workspace's one upload job and launches it.
// No session row is written here: the session is only prepared in memory, so the old transcription
// stays until the replacement is committed.
Result<TranscriptionJobRecord> transcription_start_uploaded_file(DatabaseState& db, TranscriptionState& state,
                                                                 TranscriptionStartUploadedFileInput input,
                                                                 std::optional<NativeWorkspaceOperationToken> token) {
  const std::string ws = resolved_workspace_id(input.workspace_id);
  const std::string session_id = ids::new_uuid_v4();
  const std::string job_id = ids::new_uuid_v4();
  const std::int64_t started = now_or_zero();
  // The ids and the start time are fixed before the checks, so a refused upload is answered with
  // the same record identity a started one would have had.
  const auto refuse = [&](std::string_view error) {
    return failed_job_record(job_id, session_id, ws, std::string(error), started);
  };
  if (text::trim(input.file_name).empty()) return refuse(kMissingFile);
  if (!accepted_format(input.file_name)) return refuse("ai.transcription.error.unsupportedFormat");
  // This is the size the caller announced, checked early to spare a useless copy. The stored file
  // is measured again later.
  if (input.size_bytes == 0) return refuse(kEmptyFile);
  if (input.size_bytes > kMaxUploadBytes) return refuse(kFileTooLarge);
  const bool has_path = input.source_path && !text::trim(*input.source_path).empty();
  // An empty byte list counts as no bytes, so without a path it is refused as unreadable, not as
  // empty.
  const bool has_bytes = input.file_bytes && !input.file_bytes->empty();
  if (!has_path && !has_bytes) return refuse(kUnreadableFile);
  auto language = normalize_transcription_language(input.selected_language);
  if (!language) return refuse(language.error());

  auto conn = TRY(db::open_active_database(db));
  // Listed before the source is copied and kept as the expected set. Sessions that appear while
  // the job works are outside it, and transcription_commit_replacement refuses to replace ids it
  // wasn't told to expect.
  const auto listed = TRY(list_workspace_session_ids(conn, ws));
  const fs::path job_dir = transcription_jobs_root(state.app_data_dir) / job_id;
  auto lease = TRY(reserve_transcription_replacement_dir(conn, "job", job_id, ws, job_dir));
  const fs::path source_dir = job_dir / "source";
  // mkdir also fails when the folder already exists, so the source is stored only in a folder
  // created by this call, open to the owner alone.
  Result<fs::path> stored = ::mkdir(source_dir.c_str(), 0700) == 0
                                ? store_uploaded_transcription_source(input, source_dir)
                                : Result<fs::path>(fail(std::string(kUnreadableFile)));
  if (!stored) {
    // The lease is given up first, so this call no longer holds the job folder when the clean-up
    // runs.
    lease.close();
    // What the clean-up leaves is tried again before the next session list.
    (void)run_transcription_replacement_cleanup(conn, state.app_data_dir);
    return refuse(stored.error());
  }
  // The bytes are on disk: the job need not carry them.
  input.file_bytes.reset();

  TranscriptionJobRecord record{.job_id = job_id, .session_id = session_id, .workspace_id = ws, .status = "running",
                                .progress_label = std::string(kProgressQueued), .error_message = std::nullopt,
                                .started_at = started, .finished_at = std::nullopt};
  const SharedJobEntry entry = new_job_entry(record);
  {
    // This lock is released at the end of the block, before the job map is locked. Where both are
    // held, the map is locked first and the entry second; taking them the other way round could
    // deadlock.
    auto held = lock_entry(*entry);
    if (token) held->operation_token = std::make_shared<const NativeWorkspaceOperationToken>(std::move(*token));
    held->deferred_session = true;
  }
  // Both lists outlive the block with the map lock, so child processes and superseded entries
  // aren't destroyed while other threads wait for the map.
  std::vector<platform::ChildProcess> killed;
  std::vector<SharedJobEntry> superseded;
  {
    // Superseding and registering happen under one hold of the map lock, so no other thread sees
    // two upload jobs for the workspace, or a gap between the old one and the new one.
    auto jobs = lock_jobs(state);
    for (auto it = jobs->begin(); it != jobs->end();) {
      auto held = lock_entry(*it->second);
      // Jobs without the deferred_session mark and uploads of other workspaces keep running.
      if (!held->deferred_session || held->job.workspace_id != ws) {
        ++it;
        continue;
      }
      // The flag is set and the child taken under the same entry lock, so whoever locks the entry
      // next finds the cancellation already there and no child left to handle.
      held->cancel_requested = true;
      if (held->child) {
        held->child->terminate();
        killed.push_back(std::move(*held->child));
        held->child.reset();
      }
      // Unlocked before the map gives up its reference. The copy in superseded then keeps the
      // entry, and the mutex inside it, alive past the erase.
      held.unlock();
      superseded.push_back(it->second);
      it = jobs->erase(it);
    }
    (*jobs)[job_id] = entry;
  }
  // The terminated children are let go here, after the map lock is released, so whatever their
  // destruction costs doesn't hold up other jobs.
  killed.clear();

  TranscriptionReplacementContext replacement;
  auto& session = replacement.session;
  session.id = session_id;
  session.workspace_id = ws;
  session.source_kind = "uploaded_file";
  // The name is kept as the caller gave it, while the stored file uses only its last component.
  // The two can differ.
  session.source_filename = input.file_name;
  session.status = "running";
  session.created_at = started;
  session.updated_at = started;
  session.selected_language = *language;
  replacement.expected_session_ids.insert(listed.begin(), listed.end());
  TranscriptionJobSpec spec{.entry = entry, .job_id = job_id, .workspace_id = ws, .session_id = session_id,
                            .work_dir = job_dir, .source_audio = *stored, .language = *language};
  // std::function accepts only copyable callables, and a shared pointer can be copied whatever the
  // lease itself allows. It also leaves this call a handle to close the lease when the launch
  // fails.
  auto shared_lease = std::make_shared<ReplacementLease>(std::move(lease));
  const bool launched =
      launch(state, [db_copy = db, state_copy = state, spec, replacement = std::move(replacement),
                     shared_lease]() mutable {
        run_uploaded_file_job(std::move(db_copy), std::move(state_copy), std::move(spec), std::move(replacement),
                              std::move(*shared_lease));
      });
  // Takes back the entry, the lease and the folder in turn. There is no session to mark as failed,
  // since none was stored.
  if (!launched) {
    remove_entry(state, job_id);
    shared_lease->close();
    std::error_code ec;
    fs::remove_all(job_dir, ec);
    // What the clean-up leaves is tried again before the next session list.
    (void)run_transcription_replacement_cleanup(conn, state.app_data_dir);
    return fail(std::string("Failed to start transcription job: no job runner"));
  }
  return record;
}

namespace {
// Holds the store guard over both the check of the expected token and the capture of the new one,
// up to the end of the start.
Result<TranscriptionJobRecord> start_under_guard(DatabaseState& db, TranscriptionState& state,
                                                 TranscriptionStartUploadedFileInput input,
                                                 const std::optional<NativeWorkspaceOperationToken>& expected) {
  auto guard = TRY(open_store_guard(db, input.workspace_id));
  // The workspace ids are compared first, so a token of another workspace is refused without
  // asking whether it is current. With no expected token the whole check is skipped.
  if (expected && (expected->workspace_id != guard.workspace_id() ||
                   !wa::operation_token_is_current(db, guard.connection(), guard.lifecycle(), *expected))) {
    return fail(std::string(kJobCanceled));
  }
  // The job gets a token captured now, not the expected one, which served only to admit the call.
  auto token =
      TRY(wa::capture_bound_operation_token(db, guard.connection(), guard.lifecycle(), guard.workspace_id()));
  return transcription_start_uploaded_file(db, state, std::move(input), std::move(token));
}
}  // namespace

Result<TranscriptionJobRecord> transcription_start_uploaded_file_command(DatabaseState& db, AppRuntimeState&,
                                                                         TranscriptionState& state,
                                                                         TranscriptionStartUploadedFileInput input) {
  return start_under_guard(db, state, std::move(input), std::nullopt);
}

// Without an expected operation this behaves just like the plain start command; with one, a token
// that has gone stale ends as a canceled job before any file is stored.
Result<TranscriptionJobRecord> transcription_replace_with_uploaded_file_command(
    DatabaseState& db, AppRuntimeState&, TranscriptionState& state, TranscriptionStartUploadedFileInput input,
    std::optional<NativeWorkspaceOperationToken> expected_operation) {
  return start_under_guard(db, state, std::move(input), expected_operation);
}

// Finding no upload is an empty answer, not an error. An error comes only from opening the store
// guard.
Result<std::optional<TranscriptionJobRecord>> transcription_get_pending_upload(DatabaseState& db, AppRuntimeState&,
                                                                               TranscriptionState& state,
                                                                               const std::string& workspace_id) {
  auto guard = TRY(open_store_guard(db, workspace_id));
  const std::string& ws = guard.workspace_id();
  auto jobs = lock_jobs(state);
  for (const auto& [id, shared] : *jobs) {
    auto entry = lock_entry(*shared);
    if (!entry->deferred_session || entry->job.workspace_id != ws || entry->job.status != "running") continue;
    // An upload started without a token can't be matched to the current state of the workspace, so
    // it is never offered.
    if (!entry->operation_token) continue;
    if (!wa::operation_token_is_current(db, guard.connection(), guard.lifecycle(), *entry->operation_token)) continue;
    // The record is copied while the map and the entry are both locked, so the caller gets one
    // consistent state, though the job may go on right after.
    return std::optional<TranscriptionJobRecord>(entry->job);
  }
  return std::optional<TranscriptionJobRecord>();
}

}  // namespace tovemar::transcription
