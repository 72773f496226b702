#include "features/recording/commands/recording_commands.h"

#include <fcntl.h>

#include <algorithm>
#include <atomic>
#include <limits>
#include <memory>
#include <system_error>
#include <thread>
#include <utility>

#include "db/active_database.h"
#include "db/statements.h"
#include "features/recording/capture/capture_files.h"
#include "features/recording/capture/capture_stream.h"
#include "features/transcription/store/cleanup_journal.h"
#include "features/transcription/store/text_rules.h"
#include "util/ids.h"
#include "util/os_error.h"
#include "util/text.h"
#include "util/time.h"
#include "workspace_access/operation_token.h"

namespace tovemar::recording {

namespace audio = platform::audio;
using transcription::ActiveRecording;
using transcription::RecordingState;

namespace {

constexpr std::string_view kAccessDenied = "workspace_access_denied";
constexpr std::chrono::seconds kStartReportWait{10};
constexpr std::uint64_t kMaxI64 = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

std::atomic<std::shared_ptr<const TranscriptionStartFromRecording>> g_start_from_recording;
std::atomic<std::shared_ptr<const CancelStepHook>> g_cancel_step;

// A recording folder that could not be looked at, followed by the system's
// text.
constexpr std::string_view kDirVerifyFailed = "Failed to verify recording directory: ";

void cancel_step(std::string_view step) {
  if (const auto hook = g_cancel_step.load()) (*hook)(step);
}

std::string normalized_workspace(const std::string& workspace_id) {
  return text::normalize_optional_text(workspace_id).value_or("default");
}

// Gives `start_in_progress` back on every way out of a start.
class StartInProgress {
 public:
  explicit StartInProgress(std::atomic<bool>& flag) : flag_(flag) {}
  StartInProgress(const StartInProgress&) = delete;
  StartInProgress& operator=(const StartInProgress&) = delete;
  ~StartInProgress() { flag_.store(false); }

 private:
  std::atomic<bool>& flag_;
};

bool is_recording(const ActiveRecording& recording, std::string_view workspace_id, std::string_view session_id) {
  return recording.workspace_id == workspace_id && recording.session_id == session_id;
}

void fill_live_counters(RecordingStatusRecord& record, PoisonableMutex<RecordingCaptureWriter>& writer) {
  auto w = writer.lock();
  if (!w) return;
  record.non_zero_samples = static_cast<std::int64_t>(std::min((*w)->non_zero_samples, kMaxI64));
  record.peak_sample_level = (*w)->peak_sample_level;
  record.input_detected = record.non_zero_samples != 0 && record.peak_sample_level != 0;
}

// What a recording's row is written from. It is copied under the writer's
// lock and the row is written once the lock is let go: the sample callback
// takes that lock for every buffer, and a row write can wait the whole busy
// time-out behind another connection's write, which would stall the capture
// and lose the samples the device cannot hold meanwhile.
struct RowProgress {
  std::string status;
  std::int64_t duration_ms = 0;
  std::uint64_t bytes_written = 0;
  std::optional<std::int64_t> stopped_at;
  std::optional<std::string> last_error;
};

// Called with the writer locked.
RowProgress progress_of(const RecordingCaptureWriter& w) {
  return RowProgress{w.status, capture_duration_ms(w), w.bytes_written, w.stopped_at, w.last_error};
}

Status write_progress(db::Connection& conn, std::string_view workspace_id, std::string_view session_id,
                      const RowProgress& p) {
  return update_recording_row(conn, workspace_id, session_id, p.status, p.duration_ms, p.bytes_written, p.stopped_at,
                              p.last_error);
}

// The open pause, searched from the last span backwards, ends at `at`.
void close_open_pause(RecordingCaptureWriter& w, std::int64_t at) {
  for (auto it = w.pause_spans.rbegin(); it != w.pause_spans.rend(); ++it) {
    if (!it->ended_at) {
      it->ended_at = at;
      return;
    }
  }
}

// A start that got as far as its rows ends as an aborted recording: row
// aborted, session failed, lock removed; directory, WAV and metadata stay.
// The start answers its own error whatever happens here. The lock goes only
// once both rows say how the recording ended: rows left as the start wrote
// them keep it, so the next start-up's repair ends them as a crash's are
// ended, where a recording row without its lock would stay "recording".
void abort_start(db::Connection& conn, const std::string& workspace_id, const std::string& session_id,
                 int dir_fd, const std::string& error) {
  const auto row = update_recording_row(conn, workspace_id, session_id, "aborted", 0, 0, time::now_millis(), error);
  const auto session = recording_mark_session_failed(conn, workspace_id, session_id, error, time::now_millis());
  if (!row || !session) return;
  // A lock file that stays is repaired at the next start-up all the same.
  (void)remove_recording_lock_in(dir_fd);
}

// The capture thread's report, waited for at most 10 seconds on the state's
// clock.
Result<Status> wait_for_start_report(StartReportChannel& channel, const transcription::RecordingClock& clock) {
  if (!clock.now) return channel.receive(std::chrono::duration_cast<std::chrono::milliseconds>(kStartReportWait));
  const auto deadline = clock.now() + kStartReportWait;
  for (;;) {
    auto report = channel.receive(std::chrono::milliseconds(0));
    if (report || report.error() != kReportTimedOut || clock.now() >= deadline) return report;
    if (clock.sleep) {
      clock.sleep(std::chrono::milliseconds(10));
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
}

std::thread start_capture_thread(RecordingState& state, std::function<void()> body) {
  if (state.start_thread) return state.start_thread(std::move(body));
  return std::thread(std::move(body));
}

// The active recording matched by workspace and session, taken out of the
// slot; the slot's lock is released before the caller joins its thread.
Result<ActiveRecording> take_matching(RecordingState& state, std::string_view workspace_id,
                                      std::string_view session_id) {
  auto slot = state.slot.lock();
  if (!slot) return fail(std::string(kActiveLock));
  auto& held = **slot;
  if (!held) return fail(std::string(kNotActive));
  if (!is_recording(*held, workspace_id, session_id)) return fail(std::string(kActiveMismatch));
  ActiveRecording taken = std::move(*held);
  held.reset();
  return taken;
}

}  // namespace

void install_transcription_start_from_recording(TranscriptionStartFromRecording start) {
  if (!start) {
    g_start_from_recording.store(nullptr);
    return;
  }
  g_start_from_recording.store(std::make_shared<const TranscriptionStartFromRecording>(std::move(start)));
}

void install_cancel_step_hook_for_testing(CancelStepHook hook) {
  g_cancel_step.store(hook ? std::make_shared<const CancelStepHook>(std::move(hook)) : nullptr);
}

Result<std::vector<RecordingInputDevice>> recording_list_input_devices(RecordingState& state) {
  if (!state.audio_host) return fail(std::string(kDeviceListFailed) + state.audio_unavailable);
  return list_recording_input_devices(*state.audio_host);
}

Status check_active_recording_access(db::DatabaseState& database, workspace_access::NativeWorkspaceGuard& guard,
                                     RecordingState& state, const std::string& workspace_id,
                                     const std::string& session_id) {
  std::shared_ptr<const state::NativeWorkspaceOperationToken> token;
  {
    auto slot = state.slot.lock();
    if (!slot) return fail(std::string(kActiveLock));
    if (**slot && is_recording(***slot, workspace_id, session_id)) token = (***slot).operation_token;
  }
  // Asked after the slot is let go: the check takes the active-path lock.
  if (token && !workspace_access::operation_token_is_current(database, guard.connection(), guard.lifecycle(), *token)) {
    return fail(std::string(kAccessDenied));
  }
  return {};
}

Result<RecordingStatusRecord> refresh_active_recording_status(db::Connection& conn, const ActiveRecording& recording) {
  RowProgress progress;
  {
    auto w = recording.writer->lock();
    if (!w) return fail(std::string(kWriterUnavailable));
    progress = progress_of(**w);
    auto stream_error = recording.control->stream_error.lock();
    if (stream_error && **stream_error) progress.last_error = **stream_error;
  }
  TRY_VOID(write_progress(conn, recording.workspace_id, recording.session_id, progress));
  auto record = TRY(
      load_recording_status(conn, recording.workspace_id, recording.session_id, true, recording.control->paused.load()));
  fill_live_counters(record, *recording.writer);
  return record;
}

Result<RecordingStatusRecord> load_active_recording_status(db::Connection& conn, const ActiveRecording& recording,
                                                           bool paused) {
  auto record = TRY(load_recording_status(conn, recording.workspace_id, recording.session_id, true, paused));
  fill_live_counters(record, *recording.writer);
  return record;
}

Result<RecordingStatusRecord> recording_start(db::DatabaseState& database, state::AppRuntimeState&,
                                              RecordingState& state, const std::string& workspace_id,
                                              const std::optional<std::string>& selected_language,
                                              const std::optional<std::string>& input_device_id) {
  auto guard = TRY(workspace_access::open_workspace_connection(database, workspace_id));
  auto token = TRY(workspace_access::capture_operation_token(database, guard.connection(), guard.lifecycle(),
                                                             guard.workspace_id()));
  bool idle = false;
  if (!state.start_in_progress.compare_exchange_strong(idle, true)) return fail(std::string(kAlreadyActive));
  const StartInProgress in_progress(state.start_in_progress);
  {
    auto slot = state.slot.lock();
    if (!slot) return fail(std::string(kActiveLock));
    if (**slot) return fail(std::string(kAlreadyActive));
  }
  const std::string ws = normalized_workspace(workspace_id);
  const std::string language = TRY(transcription::normalize_transcription_language(selected_language));
  if (!state.audio_host) {
    if (text::normalize_optional_text(input_device_id)) {
      return fail(std::string(kDeviceListFailed) + state.audio_unavailable);
    }
    return fail(std::string(kNoInputDevice));
  }
  const auto device = TRY(choose_input_device(*state.audio_host, input_device_id));
  const auto config = device->default_input_config();
  if (!config) return fail(std::string(kDeviceConfig) + config.error());
  if (config->sample_rate == 0 || config->channels == 0) return fail(std::string(kInvalidFormat));

  const std::string session_id = ids::new_uuid_v4();
  const std::string dir_name = TRY(validate_capture_dir_name(session_id));
  const std::int64_t started_at = time::now_millis();
  // Its lock is held until this start returns, or, once the recording is
  // stored, until its handle is released; the lock file is only ever removed
  // while the lock is still held.
  // Made only where the start-up repair can end it: a recordings folder
  // reached through a link is refused, as the repair refuses it.
  auto locked = TRY(create_capture_dir_and_lock(database.app_data_dir, state.recordings_root, dir_name, ws,
                                                session_id, started_at));
  const RecordingPaths& paths = locked.paths;
  auto conn = TRY(db::open_active_database(database));
  if (auto inserted = insert_recording_session_rows(conn, ws, session_id, dir_name, config->sample_rate,
                                                    config->channels, language, started_at);
      !inserted) {
    // The insert's error is the answer. A folder left behind holds only its
    // lock and no row names it: the next start-up's passes clear it.
    if (auto root = open_recordings_root(database.app_data_dir, state.recordings_root)) {
      (void)remove_recording_dir_in(root->get(), dir_name);
    }
    return fail(inserted.error());
  }
  auto created = create_capture_wav_writer_in(locked.dir.get(), session_id, ws, paths.meta, config->sample_rate,
                                              config->channels, started_at, state.clock.now);
  if (!created) {
    abort_start(conn, ws, session_id, locked.dir.get(), created.error());
    return fail(created.error());
  }

  CaptureShared shared{
      std::make_shared<PoisonableMutex<RecordingCaptureWriter>>(lock_ranks::kRecordingWriter, std::move(*created)),
      std::make_shared<RecordingCaptureControl>(), std::make_shared<std::atomic<bool>>(false)};
  auto channel = std::make_shared<StartReportChannel>();
  const audio::StreamConfig stream_config{config->channels, config->sample_rate};
  std::thread capture;
  try {
    capture = start_capture_thread(
        state, [channel, stream_config, device, format = config->format, shared, sleep = state.clock.sleep] {
          run_capture_thread(channel, stream_config, device, format, shared, sleep);
        });
  } catch (const std::system_error& e) {
    const std::string error = std::string(kStreamStartup) + os_error_text(e.code());
    abort_start(conn, ws, session_id, locked.dir.get(), error);
    return fail(error);
  } catch (const std::exception& e) {
    const std::string error = std::string(kStreamStartup) + e.what();
    abort_start(conn, ws, session_id, locked.dir.get(), error);
    return fail(error);
  }
  const auto report = wait_for_start_report(*channel, state.clock);
  if (!report || !*report) {
    if (!report) shared.stop_requested->store(true);
    capture.join();
    const std::string error = report ? report->error() : std::string(kStreamStartup) + report.error();
    abort_start(conn, ws, session_id, locked.dir.get(), error);
    return fail(error);
  }

  state.keep_awake->keep_system_awake();
  ActiveRecording recording;
  recording.operation_token = std::make_shared<const state::NativeWorkspaceOperationToken>(token);
  recording.session_id = session_id;
  recording.workspace_id = ws;
  recording.recording_dir_name = dir_name;
  recording.stop_requested = shared.stop_requested;
  recording.writer = shared.writer;
  recording.control = shared.control;
  recording.capture_thread = std::move(capture);
  recording.keep_awake_active = true;
  recording.keep_awake = state.keep_awake;
  recording.capture_lock = std::move(locked.lock);
  recording.recording_dir = std::move(locked.dir);
  enum class Stored { Yes, Poisoned, Occupied } stored = Stored::Yes;
  {
    auto slot = state.slot.lock();
    if (!slot) {
      stored = Stored::Poisoned;
    } else if (**slot) {
      stored = Stored::Occupied;
    } else {
      **slot = std::move(recording);
    }
  }
  if (stored == Stored::Poisoned) {
    recording.release();
    return fail(std::string(kActiveLock));
  }
  if (stored == Stored::Occupied) {
    recording.stop_requested->store(true);
    recording.capture_thread.join();
    abort_start(conn, ws, session_id, recording.recording_dir.get(), std::string(kAlreadyActive));
    recording.release();
    return fail(std::string(kAlreadyActive));
  }
  auto slot = state.slot.lock();
  if (!slot) return fail(std::string(kActiveLock));
  if (!**slot) return fail(std::string(kNotActive));
  return refresh_active_recording_status(conn, ***slot);
}

namespace {

// The shared first steps of pause and resume: guard, access check, second
// connection; `step` runs on the matching recording with the slot locked.
template <class Step>
Result<RecordingStatusRecord> with_active_recording(db::DatabaseState& database, RecordingState& state,
                                                    const std::string& workspace_id, const std::string& session_id,
                                                    Step&& step) {
  auto guard = TRY(workspace_access::open_workspace_connection(database, workspace_id));
  TRY_VOID(check_active_recording_access(database, guard, state, workspace_id, session_id));
  const std::string ws = normalized_workspace(workspace_id);
  auto conn = TRY(db::open_active_database(database));
  auto slot = state.slot.lock();
  if (!slot) return fail(std::string(kActiveLock));
  if (!**slot) return fail(std::string(kNotActive));
  ActiveRecording& recording = ***slot;
  if (!is_recording(recording, ws, session_id)) return fail(std::string(kActiveMismatch));
  return step(conn, recording);
}

}  // namespace

// Pause and resume flip the paused flag first, so the capture follows the
// command at once, and write the row before they change the writer: a row
// that cannot be written (another connection holding the database past the
// busy time-out) then only needs the flag put back, and the recording stays
// what its status says. The writer's status and its pause spans change only
// once the row says the same.
Result<RecordingStatusRecord> recording_pause(db::DatabaseState& database, state::AppRuntimeState&,
                                              RecordingState& state, const std::string& workspace_id,
                                              const std::string& session_id) {
  return with_active_recording(
      database, state, workspace_id, session_id,
      [](db::Connection& conn, ActiveRecording& recording) -> Result<RecordingStatusRecord> {
        auto& paused = recording.control->paused;
        if (paused.exchange(true)) return fail(std::string(kNotRecording));
        const std::int64_t now = time::now_millis();
        RowProgress progress;
        {
          auto w = recording.writer->lock();
          if (!w) return fail(std::string(kWriterUnavailable));
          if ((*w)->status == "paused") return fail(std::string(kNotRecording));
          progress = progress_of(**w);
        }
        progress.status = "paused";
        progress.stopped_at = std::nullopt;
        if (auto row = write_progress(conn, recording.workspace_id, recording.session_id, progress); !row) {
          // Nothing else has changed: the capture goes on as before.
          paused.store(false);
          return fail(row.error());
        }
        {
          auto w = recording.writer->lock();
          if (!w) return fail(std::string(kWriterUnavailable));
          TRY_VOID(begin_capture_pause(**w, now));
        }
        return load_active_recording_status(conn, recording, true);
      });
}

Result<RecordingStatusRecord> recording_resume(db::DatabaseState& database, state::AppRuntimeState&,
                                               RecordingState& state, const std::string& workspace_id,
                                               const std::string& session_id) {
  return with_active_recording(
      database, state, workspace_id, session_id,
      [](db::Connection& conn, ActiveRecording& recording) -> Result<RecordingStatusRecord> {
        auto& paused = recording.control->paused;
        if (!paused.exchange(false)) return fail(std::string(kNotPaused));
        const std::int64_t now = time::now_millis();
        RowProgress progress;
        {
          auto w = recording.writer->lock();
          if (!w) return fail(std::string(kWriterUnavailable));
          if ((*w)->status != "paused") return fail(std::string(kNotPaused));
          progress = progress_of(**w);
        }
        progress.status = "recording";
        progress.stopped_at = std::nullopt;
        if (auto row = write_progress(conn, recording.workspace_id, recording.session_id, progress); !row) {
          // Still paused, as the row, the writer and capture.meta.json say;
          // what was captured while the row waited stays in the file.
          paused.store(true);
          return fail(row.error());
        }
        {
          auto w = recording.writer->lock();
          if (!w) return fail(std::string(kWriterUnavailable));
          auto& writer = **w;
          writer.status = "recording";
          close_open_pause(writer, now);
          TRY_VOID(write_capture_meta(writer));
        }
        return load_active_recording_status(conn, recording, false);
      });
}

Result<RecordingStatusRecord> recording_stop(db::DatabaseState& database, state::AppRuntimeState&,
                                             transcription::TranscriptionState& jobs, RecordingState& state,
                                             const std::string& workspace_id, const std::string& session_id) {
  auto guard = TRY(workspace_access::open_workspace_connection(database, workspace_id));
  auto token = TRY(workspace_access::capture_operation_token(database, guard.connection(), guard.lifecycle(),
                                                             guard.workspace_id()));
  TRY_VOID(check_active_recording_access(database, guard, state, workspace_id, session_id));
  const std::string ws = normalized_workspace(workspace_id);
  auto conn = TRY(db::open_active_database(database));
  // From here on the recording is no longer active, whatever fails: every
  // way out releases it (thread joined, keep-awake withdrawn).
  auto recording = TRY(take_matching(state, ws, session_id));
  if (recording.stop_requested) recording.stop_requested->store(true);
  if (recording.capture_thread.joinable()) recording.capture_thread.join();
  const std::int64_t stopped_at = time::now_millis();

  bool no_audio = false;
  std::uint64_t non_zero_samples = 0;
  std::uint16_t peak = 0;
  RowProgress progress;
  {
    auto w = recording.writer->lock();
    if (!w) return fail(std::string(kWriterUnavailable));
    auto& writer = **w;
    no_audio = capture_duration_ms(writer) >= 1000 && (writer.bytes_written == 0 || writer.non_zero_samples == 0);
    writer.status = no_audio ? "aborted" : "stopped";
    writer.stopped_at = stopped_at;
    writer.last_error = no_audio ? std::optional<std::string>(kNoAudioDetected) : std::nullopt;
    close_open_pause(writer, stopped_at);
    TRY_VOID(patch_wav_header(writer.wav_file.get(), writer.bytes_written));
    TRY_VOID(write_capture_meta(writer));
    progress = progress_of(writer);
    non_zero_samples = writer.non_zero_samples;
    peak = writer.peak_sample_level;
  }
  TRY_VOID(write_progress(conn, ws, session_id, progress));
  // The row says "stopped" while the session stays running until its job
  // holds the job's lease; meanwhile the capture lock, held and at its name,
  // tells another process's start-up that this recording is no crash's. It
  // goes once the session is handed on or has ended; a stop that fails
  // before leaves it to the next start-up's repair.
  files::UniqueFd held_lock = std::move(recording.capture_lock);
  const files::UniqueFd dir = std::move(recording.recording_dir);
  const auto let_lock_go = [&]() -> Status {
    auto removed = remove_recording_lock_in(dir.get());
    held_lock.close();
    return removed;
  };
  auto record = TRY(load_recording_status(conn, ws, session_id, false, false));
  record.non_zero_samples = static_cast<std::int64_t>(std::min(non_zero_samples, kMaxI64));
  record.peak_sample_level = peak;
  record.input_detected = non_zero_samples != 0 && peak != 0;
  recording.release();

  if (no_audio) {
    const auto marked =
        recording_mark_session_failed(conn, ws, session_id, std::string(kNoAudioDetected), time::now_millis());
    // Let go either way: a session the mark left running behind the aborted
    // row is ended by the next start-up's pass, which a held lock would stop.
    const auto let_go = let_lock_go();
    TRY_VOID(marked);
    TRY_VOID(let_go);
    return record;
  }
  const auto start = g_start_from_recording.load();
  auto job = start ? (*start)(database, jobs, ws, session_id, token, false)
                   : Result<transcription::TranscriptionJobRecord>(fail(std::string(kTranscriptionStartMissing)));
  if (job) {
    // The job holds its lease now. A lock file that cannot be removed does
    // not undo a transcription already running: the answer is the job.
    (void)let_lock_go();
    // The row update above already cleared it; this only says so again.
    (void)recording_set_last_error(conn, ws, session_id, std::nullopt);
    record.transcription_job = std::move(*job);
    return record;
  }
  // The start's error is the answer either way. Writes that fail leave the
  // session running behind a stopped recording with no job, which the
  // interrupted-job pass ends the same way (recording aborted, offered for a
  // retry) at the next start or switch to the file.
  const std::string error = job.error();
  (void)recording_set_last_error(conn, ws, session_id, error);
  (void)update_recording_row(conn, ws, session_id, "aborted", record.duration_ms,
                             static_cast<std::uint64_t>(std::max<std::int64_t>(record.bytes_written, 0)),
                             record.stopped_at, error);
  (void)recording_mark_session_failed(conn, ws, session_id, error, time::now_millis());
  // A lock that stays is repaired at the next start-up all the same.
  (void)let_lock_go();
  return fail(error);
}

Status recording_cancel(db::DatabaseState& database, state::AppRuntimeState&, RecordingState& state,
                        const std::string& workspace_id, const std::string& session_id) {
  auto guard = TRY(workspace_access::open_workspace_connection(database, workspace_id));
  TRY_VOID(check_active_recording_access(database, guard, state, workspace_id, session_id));
  const std::string ws = normalized_workspace(workspace_id);
  auto conn = TRY(db::open_active_database(database));
  // Opened as a start opens it, beneath the data folder without following a
  // link: a root reached through one is someone else's folder, refused with
  // the start's error before anything changes.
  auto root = open_recordings_root(database.app_data_dir, state.recordings_root);
  if (!root) return fail(std::string(kRecordingDirCreateFailed) + os_error_text(root.error()));
  // Our own recording stays in its slot, capturing, until its rows are gone:
  // a cancel that cannot change them leaves it running as it was.
  bool ours = false;
  std::string dir_name;
  // What a stop of that session would answer here when it is not ours.
  std::string_view not_ours = kNotActive;
  {
    auto slot = state.slot.lock();
    if (!slot) return fail(std::string(kActiveLock));
    if (**slot && is_recording(***slot, ws, session_id)) {
      ours = true;
      dir_name = (***slot).recording_dir_name;
    } else if (**slot) {
      not_ours = kActiveMismatch;
    }
  }
  if (!ours) {
    static constexpr std::string_view kContext = "DB recording dir lookup failed: ";
    auto stmt = conn.prepare(
        "SELECT recording_dir_name FROM transcription_recordings WHERE workspace_id = ?1 AND session_id = ?2");
    if (!stmt) return fail(std::string(kContext) + stmt.error().message);
    if (auto b = stmt->bind_all(ws, session_id); !b) return fail(std::string(kContext) + b.error().message);
    const auto row = stmt->step();
    if (!row) return fail(std::string(kContext) + row.error().message);
    if (!*row) return fail(std::string(kRecordingNotFound));
    auto name = stmt->get_optional_text(0);
    if (!name) return fail(std::string(kContext) + name.error().message);
    if (!*name) return fail(std::string(kInvalidRecordingDir));
    dir_name = std::move(**name);
  }
  dir_name = TRY(validate_capture_dir_name(dir_name));
  // The lock stays held until the folder is gone, so no start-up of another
  // process takes the cancelled recording for a crash's in the meantime.
  files::UniqueFd held_lock;
  if (!ours) {
    // A recording another process captures holds its capture.lock: it is
    // that process's to end, and nothing of it is removed here. Whatever
    // took the folder's name (a link to another recording's folder, or to
    // one outside the data folder) is not looked into, and the cancel is
    // refused; only a folder that is not there at all counts as removed.
    auto dir = files::open_subfolder(root->get(), dir_name);
    if (dir) {
      auto probe = try_capture_lock(dir->get());
      if (probe.state == CaptureLockProbe::State::Held) return fail(std::string(not_ours));
      held_lock = std::move(probe.fd);
    } else if (dir.error() == std::errc::too_many_symbolic_link_levels ||
               dir.error() == std::errc::not_a_directory) {
      return fail(std::string(kInvalidRecordingDir));
    } else if (dir.error() != std::errc::no_such_file_or_directory) {
      return fail(std::string(kDirVerifyFailed) + os_error_text(dir.error()));
    }
  }

  if (auto b = conn.exec("BEGIN IMMEDIATE"); !b) {
    return fail("DB recording cancel transaction failed: " + b.error().message);
  }
  cancel_step("begun");
  auto run = [&]() -> Status {
    const std::pair<std::string_view, std::string_view> steps[] = {
        {"DELETE FROM transcription_segments WHERE session_id IN "
         "(SELECT id FROM transcription_sessions WHERE id = ?1 AND workspace_id = ?2)",
         "DB recording cancel segment delete failed: "},
        {"DELETE FROM transcription_speakers WHERE session_id IN "
         "(SELECT id FROM transcription_sessions WHERE id = ?1 AND workspace_id = ?2)",
         "DB recording cancel speaker delete failed: "},
        {"DELETE FROM transcription_recordings WHERE workspace_id = ?2 AND session_id = ?1",
         "DB recording cancel metadata delete failed: "},
        {"DELETE FROM transcription_sessions WHERE workspace_id = ?2 AND id = ?1",
         "DB recording cancel session delete failed: "},
    };
    for (const auto& [sql, context] : steps) {
      auto stmt = conn.prepare(sql);
      if (!stmt) return fail(std::string(context) + stmt.error().message);
      if (auto b = stmt->bind_all(session_id, ws); !b) return fail(std::string(context) + b.error().message);
      if (auto r = stmt->run(); !r) return fail(std::string(context) + r.error().message);
    }
    // The folder is queued for the clean-up pass in the same commit that
    // takes its rows: once no row names it, the journal does until it is
    // gone, so a removal cut short here (a kill, a file that cannot go yet)
    // is finished by the pass of the next start-up. A folder no row names is
    // never removed for that alone: it may be another database file's.
    TRY_VOID(transcription::queue_recording_folder_removal(conn, dir_name, ws,
                                                           "DB recording cancel cleanup queue failed: "));
    cancel_step("rows-deleted");
    if (auto c = conn.exec("COMMIT"); !c) return fail("DB recording cancel commit failed: " + c.error().message);
    return {};
  };
  if (auto outcome = run(); !outcome) {
    db::rollback_if_open(conn);
    return outcome;
  }
  cancel_step("committed");
  if (ours) {
    auto taken = TRY(take_matching(state, ws, session_id));
    held_lock = std::move(taken.capture_lock);
    taken.release();
    cancel_step("released");
  }
  TRY_VOID(remove_recording_dir_in(root->get(), dir_name));
  cancel_step("removed");
  // The folder is gone; a journal row that stays is forgotten by the next
  // pass, which finds nothing under its name.
  (void)transcription::forget_recording_folder_removal(conn, dir_name, "");
  return {};
}

Result<RecordingStatusRecord> recording_status(db::DatabaseState& database, state::AppRuntimeState&,
                                               RecordingState& state, const std::string& workspace_id,
                                               const std::string& session_id) {
  auto guard = TRY(workspace_access::open_workspace_connection(database, workspace_id));
  TRY_VOID(check_active_recording_access(database, guard, state, workspace_id, session_id));
  const std::string ws = normalized_workspace(workspace_id);
  auto conn = TRY(db::open_active_database(database));
  auto slot = state.slot.lock();
  if (!slot) return fail(std::string(kActiveLock));
  if (**slot && is_recording(***slot, ws, session_id)) return refresh_active_recording_status(conn, ***slot);
  return load_recording_status(conn, ws, session_id, false, false);
}

}  // namespace tovemar::recording
