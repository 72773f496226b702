// A job's pipeline: the runtime check, the conversion to 16 kHz mono PCM,
// one speech-to-text run or one per overlapping chunk, the transcript
// assembled from the JSON output (or the text output when that fails), and
// the result stored. Every step is reported in the job's record.
#include <cstdio>
#include <fstream>
#include <iterator>
#include <utility>

#include <fmt/format.h>

#include "db/active_database.h"
#include "features/transcription/commands/command_frame.h"
#include "features/transcription/commands/sidecar_process.h"
#include "features/transcription/commands/sidecar_runtime.h"
#include "features/transcription/commands/transcription_commands.h"
#include "features/transcription/commands/transcription_jobs.h"
#include "features/transcription/commands/whisper_output.h"
#include "features/transcription/store/chunks.h"
#include "features/transcription/store/cleanup_journal.h"
#include "features/transcription/store/recording_files.h"
#include "features/transcription/store/text_rules.h"
#include "util/text.h"
#include "util/time.h"
#include "workspace_access/operation_token.h"
#include "workspace_access/scope.h"

namespace tovemar::transcription {

namespace fs = std::filesystem;
namespace wa = workspace_access;

namespace {

// Answered when the lifecycle lock reports an error, before the database is opened.
constexpr std::string_view kScopeUnavailable = "ai.transcription.error.workspaceScopeUnavailable";

std::int64_t now_or_zero() { return std::max<std::int64_t>(time::now_millis(), 0); }

// Locks even a poisoned mutex: the lock error carries the guard, and into_inner hands it over. The
// value may then be half-changed by whoever failed, which does no harm where it is overwritten
// whole, as with last_process_failure.
template <class T>
PoisonGuard<T> take(PoisonableMutex<T>& mutex) {
  auto guard = mutex.lock();
  if (!guard) return std::move(guard).error().into_inner();
  return std::move(*guard);
}

void say(const std::string& line) {
  std::fprintf(stderr, "%s\n", line.c_str());
  std::fflush(stderr);
}

// Takes the entry's lock for this one read, so call it without holding that lock. The answer can
// be outdated at once; commit_upload therefore checks again under a lock it keeps.
bool cancel_requested(const SharedJobEntry& entry) { return lock_entry(*entry)->cancel_requested; }

bool ended_by_quit(const SharedJobEntry& entry) { return lock_entry(*entry)->ended_by_quit; }

// Meant for a job still under way: it passes "running" with neither an error nor a finish time.
void report(TranscriptionState& state, const std::string& job_id, std::string_view label) {
  update_transcription_job(state, job_id, "running", std::string(label), std::nullopt, std::nullopt);
}

// The outcome is chosen by comparing the whole error text. Each step has to pass kJobCanceled on
// unchanged; with a prefix added, a canceled job would end as failed.
std::pair<std::string, std::string> end_state(const std::string& error) {
  if (error == kJobCanceled) return {"canceled", std::string(kProgressCanceled)};
  return {"failed", "ai.transcription.progress.failed"};
}

// A bare program name such as "ffmpeg" has no parent and gives no directory, while
// "/opt/tools/ffmpeg" gives "/opt/tools". The result becomes the program's working directory.
std::optional<fs::path> parent_of(const fs::path& program) {
  if (!program.has_parent_path()) return std::nullopt;
  return program.parent_path();
}

// Segments with the language they were spoken in, or one text.
struct Outcome {
  // When set, even to an empty list, the segments are used and `text` is ignored. `text` is filled
  // only when the JSON output could not be used.
  std::optional<std::vector<TranscriptionSegmentRecord>> segments;
  std::optional<std::string> language;
  std::string text;
};

struct Runtime {
  fs::path ffmpeg;
  std::optional<fs::path> ffmpeg_dir;
  WhisperRuntime whisper;
  std::optional<fs::path> whisper_dir;
};

// Three decimals, so milliseconds survive: 12.5 becomes "12.500".
std::string seconds_text(double seconds) { return fmt::format("{:.3f}", seconds); }

Result<Outcome> transcribe_single(TranscriptionState& state, const TranscriptionJobSpec& job, const Runtime& rt,
                                  const fs::path& normalized) {
  // A path without extension: both output readers take this same base, and the text reader adds
  // "txt" itself.
  const fs::path base = job.work_dir / "transcript";
  TRY_VOID(run_whisper_cli(state, job.entry, rt.whisper, normalized, base, job.language, rt.whisper_dir));
  Outcome outcome;
  // Unusable JSON does not fail the job. If the text output is missing too, the text stays empty
  // and run_transcription_job ends the job with its empty-transcript error.
  if (auto read = read_whisper_json_transcript(base, job.session_id)) {
    outcome.segments = std::move(read->segments);
    outcome.language = std::move(read->language);
  } else {
    say("[tovemar] Whisper JSON unavailable or invalid for upload transcription; using text fallback: " +
        read.error());
    outcome.text = read_transcript_text_output(base);
  }
  return outcome;
}

Result<Outcome> transcribe_chunks(TranscriptionState& state, const TranscriptionJobSpec& job, const Runtime& rt,
                                  const fs::path& normalized, double duration) {
  const auto plan = plan_transcription_chunks(duration);
  std::vector<std::string> texts;
  std::vector<TranscriptionChunkOutput> outputs;
  for (std::size_t i = 0; i < plan.size(); ++i) {
    const auto& chunk = plan[i];
    // File numbers start at 1 and are padded to three digits, so plan[0] is cut to chunk-001.wav.
    const std::size_t n = i + 1;
    // Checked before the cut and again before the speech-to-text run, so a job canceled between
    // two programs does not start the next one.
    if (cancel_requested(job.entry)) return fail(std::string(kJobCanceled));
    const fs::path audio = job.work_dir / fmt::format("chunk-{:03}.wav", n);
    const fs::path base = job.work_dir / fmt::format("chunk-{:03}", n);
    SidecarRun cut;
    cut.runtime_source = rt.whisper.source;
    cut.stage = "normalize";
    cut.program = rt.ffmpeg;
    cut.working_dir = rt.ffmpeg_dir;
    // -ss and -t stand before -i, so they apply to reading the input: ffmpeg seeks to the chunk's
    // start and reads only its length. The source is the already converted file, and the output
    // keeps its 16 kHz mono format.
    cut.args = {"-y", "-ss", seconds_text(chunk.start_seconds), "-t", seconds_text(chunk.duration_seconds), "-i",
                normalized.string(), "-ar", "16000", "-ac", "1", "-c:a", "pcm_s16le", audio.string()};
    // The limit follows from the chunk's length, unlike the fixed one for converting the whole
    // source.
    cut.timeout_seconds = whisper_timeout_seconds(chunk.duration_seconds);
    TRY_VOID(run_sidecar_process(state, job.entry, cut));
    if (cancel_requested(job.entry)) return fail(std::string(kJobCanceled));
    report(state, job.job_id, "ai.transcription.progress.transcribing");
    TRY_VOID(run_whisper_cli(state, job.entry, rt.whisper, audio, base, job.language, rt.whisper_dir));
    // Read even when the JSON is good: one later chunk without usable JSON switches the whole
    // result to text, and then the text of every chunk is needed.
    texts.push_back(read_transcript_text_output(base));
    if (auto read = read_whisper_json_transcript(base, job.session_id)) {
      outputs.push_back({std::move(read->segments), std::move(read->language)});
    } else {
      say(fmt::format("[tovemar] Whisper JSON unavailable or invalid for chunk {}; using text fallback: {}", n,
                      read.error()));
    }
  }
  Outcome outcome;
  // All or nothing. merge_chunk_segments receives outputs and plan side by side, and a skipped
  // chunk would shift the outputs after it against their plan entries. With three chunks planned
  // and two outputs read, the texts are joined instead.
  if (outputs.size() == plan.size()) {
    for (const auto& output : outputs) {
      if (output.language) {
        // The first chunk that names a language decides for the whole recording: none, "de", "en"
        // gives "de". This has to happen before the outputs are moved into the merge.
        outcome.language = output.language;
        break;
      }
    }
    outcome.segments = merge_chunk_segments(std::move(outputs), plan, job.session_id);
  } else {
    outcome.text = join_chunk_texts(texts);
  }
  return outcome;
}

// A recording job's segments: written only while its token (if any) is
// current. A stale token stores nothing and the job ends canceled.
Status store_recording_segments(db::DatabaseState& db, TranscriptionState& state, const TranscriptionJobSpec& job,
                                const TranscriptionJobResult& result, bool& stale) {
  const SharedJobEntry shared = find_job_entry(state, job.job_id);
  if (!shared) return {};
  const auto token = lock_entry(*shared)->operation_token;
  // A job without a token stores its result with no check that the workspace is still current.
  if (!token) {
    auto conn = TRY(db::open_active_database(db));
    TRY(transcription_persist_job_result(conn, result));
    return {};
  }
  // Held until the return, so that the token check and the write happen under one lock.
  auto lifecycle = db.lifecycle->lock();
  if (!lifecycle) return fail(std::string(kScopeUnavailable));
  auto conn = TRY(db::open_active_database(db));
  if (!wa::operation_token_is_current(db, conn, **lifecycle, *token)) {
    // Reported through the flag and not as an error, because the caller would end an error as
    // failed, while a stale job has to end as canceled.
    stale = true;
    return {};
  }
  TRY(transcription_persist_job_result(conn, result));
  return {};
}

// An uploaded-file job's commit, under the lifecycle lock, the registry and
// its entry. Answers the replaced session ids.
Result<std::vector<std::string>> commit_upload(db::DatabaseState& db, TranscriptionState& state,
                                               const TranscriptionJobSpec& job,
                                               TranscriptionReplacementContext& replacement,
                                               const std::vector<TranscriptionSegmentRecord>& segments,
                                               const fs::path& normalized, std::int64_t completed_at) {
  // The locks are taken in the order lifecycle, registry, entry, and all three are held during the
  // install. A cancel arriving meanwhile waits for the entry and then finds the job completed, so
  // no recording is installed for a job already answered as canceled.
  auto lifecycle = db.lifecycle->lock();
  if (!lifecycle) return fail(std::string(kScopeUnavailable));
  auto jobs = lock_jobs(state);
  const auto found = jobs->find(job.job_id);
  // A job no longer in the registry is treated as canceled, and nothing is installed.
  if (found == jobs->end()) return fail(std::string(kJobCanceled));
  auto entry = lock_entry(*found->second);
  if (entry->cancel_requested) return fail(std::string(kJobCanceled));
  const auto token = entry->operation_token;
  // The binding check needs no connection, so it runs before the database is opened; the full
  // token check follows once there is one. Both end the job as canceled.
  if (token && !wa::database_binding_is_current(db, **lifecycle, *token)) return fail(std::string(kJobCanceled));
  auto conn = TRY(db::open_active_database(db));
  if (token && !wa::operation_token_is_current(db, conn, **lifecycle, *token)) return fail(std::string(kJobCanceled));
  const fs::path root = recordings_root(state.app_data_dir);
  // The session id becomes a directory name, so it is validated before being joined to the root.
  // Joining an absolute path would replace the root altogether.
  const std::string name = TRY(validate_recording_dir_name(replacement.session.id));
  const fs::path dir = root / name;
  // The directory is reserved before the install touches it, and the lease is closed afterwards
  // whether the install succeeded or not.
  auto lease = TRY(reserve_transcription_replacement_dir(conn, "recording", replacement.session.id,
                                                         replacement.session.workspace_id, dir));
  auto replaced = transcription_install_uploaded_recording(dir, normalized, root, replacement.session, completed_at,
                                                           conn, segments, replacement.expected_session_ids);
  lease.close();
  // On failure the entry is still unchanged; the caller's late_failure ends the job with this
  // error.
  if (!replaced) return replaced;
  // Written straight into the entry while its lock is still held, so no other thread sees the
  // recording installed and the job still running through this entry. After a successful commit
  // the caller makes no further update.
  entry->job.status = "completed";
  entry->job.progress_label = "ai.transcription.progress.completed";
  entry->job.finished_at = completed_at;
  // Entry and registry are released before the replaced sessions' jobs are canceled, since that
  // call works on the same job state. The lifecycle lock stays held until the return.
  entry.unlock();
  jobs.unlock();
  cancel_jobs_for_replaced_sessions(state, replacement.session.workspace_id, *replaced);
  return replaced;
}

}  // namespace

std::string read_transcript_text_output(const fs::path& output_base) {
  fs::path path = output_base;
  // Replaces whatever follows the last dot of the name, so the base must not contain one:
  // "chunk-001" becomes "chunk-001.txt".
  path.replace_extension("txt");
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Invalid UTF-8 discards the whole file. Like a missing file it gives an empty string, so
  // callers see no error, only an absent text.
  if (in.bad() || !text::is_valid_utf8(bytes)) return {};
  return text::trimmed(bytes);
}

void run_transcription_job(db::DatabaseState db, TranscriptionState state, const TranscriptionJobSpec& job,
                           std::optional<TranscriptionReplacementContext> replacement) {
  // An upload brings a replacement and a recording job does not. The flag decides how failures are
  // recorded, who removes the working directory and how the result is stored.
  const bool upload = replacement.has_value();
  *take(*state.last_process_failure) = std::nullopt;
  report(state, job.job_id, "ai.transcription.progress.preparing");

  // A recording job the quit cut short writes nothing: its session stays
  // running and its recording as it was, the rows a crash leaves, and the
  // next start (or switch to the file) ends it as an interrupted job, which
  // keeps the recording offered for a retry. Only the record in memory ends.
  const auto finish = [&](const std::string& error) {
    // Derives status and label from the error text alone, so a cancel seen by any step ends as
    // canceled here.
    auto [status, label] = end_state(error);
    if (!upload && ended_by_quit(job.entry)) {
      update_transcription_job(state, job.job_id, status, label, error, now_or_zero());
      return;
    }
    finish_transcription_job(db, state, job.workspace_id, job.session_id, job.job_id, status, label, error,
                             std::nullopt, std::nullopt, std::nullopt);
  };
  // Before the speech-to-text step nothing is stored: both kinds of job end
  // through the registry's finish (which writes a recording job's session).
  const auto early_failure = [&](const std::string& error) {
    finish(error);
    remove_transcription_temp_dir(job.work_dir);
  };
  const auto late_failure = [&](const std::string& error) {
    if (upload) {
      // The working directory is the job body's to remove.
      auto [status, label] = end_state(error);
      update_transcription_job(state, job.job_id, status, label, error, now_or_zero());
      return;
    }
    finish(error);
    remove_transcription_temp_dir(job.work_dir);
  };

  const auto status = *transcription_runtime_status(state);
  if (!status.available) {
    // A missing model has its own message and wins over the rest: with both "ffmpeg" and "model"
    // missing, the model is reported.
    const bool model = std::find(status.missing_components.begin(), status.missing_components.end(), "model") !=
                       status.missing_components.end();
    return early_failure(model ? "ai.transcription.error.modelMissing" : std::string(kRuntimeMissing));
  }
  const auto& paths = status.resolved_paths;
  // Checked even though the runtime is reported available, because all three paths are
  // dereferenced below.
  if (!paths.whisper_path || !paths.ffmpeg_path || !paths.model_path) return early_failure(std::string(kRuntimeMissing));
  Runtime rt;
  rt.ffmpeg = fs::path(*paths.ffmpeg_path);
  rt.ffmpeg_dir = parent_of(rt.ffmpeg);
  rt.whisper = {.program = fs::path(*paths.whisper_path), .model = fs::path(*paths.model_path),
                .source = status.runtime_source};
  rt.whisper_dir = parent_of(rt.whisper.program);

  // Lives in the working directory. An upload installs its recording from this very file, so the
  // directory must not be removed before the commit.
  const fs::path normalized = job.work_dir / "normalized.wav";
  SidecarRun convert;
  convert.runtime_source = status.runtime_source;
  convert.stage = "normalize";
  convert.program = rt.ffmpeg;
  convert.working_dir = rt.ffmpeg_dir;
  // Whatever the source format, the later steps see 16-bit PCM at 16 kHz in one channel. The
  // duration is read from this file and the chunks are cut from it.
  convert.args = {"-y", "-i", job.source_audio.string(), "-ar", "16000", "-ac", "1", "-c:a", "pcm_s16le",
                  normalized.string()};
  // Fifteen minutes for the whole source, however long it is.
  convert.timeout_seconds = 900;
  report(state, job.job_id, "ai.transcription.progress.normalizing");
  if (auto converted = run_sidecar_process(state, job.entry, convert); !converted) {
    return early_failure(converted.error());
  }
  report(state, job.job_id, "ai.transcription.progress.transcribing");

  const auto duration = is_valid_wav_file(normalized);
  // Only a duration above 600 seconds is split: exactly 600.0 runs in one piece, 600.1 in chunks.
  // A file whose duration could not be read also runs in one piece.
  auto outcome = duration && *duration > 600.0 ? transcribe_chunks(state, job, rt, normalized, *duration)
                                               : transcribe_single(state, job, rt, normalized);
  if (!outcome) return late_failure(outcome.error());

  // Runs before the transcript is built from the same segments, and for recording jobs only.
  if (outcome->segments && !upload) detect_transcript_repetition(*outcome->segments, job.session_id);
  // Segments give lines with timestamps, while the text fallback is used as it was read.
  const std::string transcript =
      outcome->segments ? transcript_lines_with_timestamps(*outcome->segments) : outcome->text;
  // Blank output is a failure, so an empty transcript is not stored as a completed result. An
  // empty segment list that gives no lines ends here too.
  if (text::trim(transcript).empty()) return late_failure("ai.transcription.error.emptyTranscript");
  // An upload uses the language chosen in its replacement session, and no choice counts as "auto".
  const std::string configured =
      upload ? replacement->session.selected_language.value_or("auto") : job.language;
  // The detected language wins over the configured one: "de" configured and "en" detected gives
  // "en". With "auto" and nothing detected the language stays unset.
  std::optional<std::string> source_language = outcome->language;
  if (!source_language && configured != "auto") source_language = configured;
  // Read once, so the session and the job record carry the same time.
  const std::int64_t completed_at = now_or_zero();

  if (upload) {
    auto& session = replacement->session;
    // The session is filled in before the commit, because commit_upload passes this very object to
    // the install.
    session.status = "completed";
    session.transcript_text = transcript;
    session.source_language = source_language;
    session.last_transcribed_at = completed_at;
    session.updated_at = completed_at;
    // False for the text fallback and for an empty segment list alike.
    session.has_segments = outcome->segments && !outcome->segments->empty();
    const std::vector<TranscriptionSegmentRecord> none;
    auto committed = commit_upload(db, state, job, *replacement, outcome->segments ? *outcome->segments : none,
                                   normalized, completed_at);
    // Only the failure is handled here: commit_upload has already marked a successful job
    // completed, and run_uploaded_file_job removes the working directory.
    if (!committed) late_failure(committed.error());
    return;
  }

  // Without segments there is only the session row to patch. finish_transcription_job does that
  // with its own token check, and may turn the completion into canceled or failed.
  if (!outcome->segments) {
    finish_transcription_job(db, state, job.workspace_id, job.session_id, job.job_id, "completed",
                             "ai.transcription.progress.completed", std::nullopt, transcript, source_language,
                             completed_at);
    remove_transcription_temp_dir(job.work_dir);
    return;
  }
  // The segments are moved out here, which is possible only because the transcript was built from
  // them above.
  TranscriptionJobResult result{.session_id = job.session_id, .workspace_id = job.workspace_id,
                                .transcript_text = transcript, .source_language = source_language,
                                .selected_language = job.language, .segments = std::move(*outcome->segments),
                                .now_ms = completed_at};
  bool stale = false;
  // An error and a stale token are separate outcomes: an error goes through late_failure, which
  // also tries to write the session row, while a stale token changes only the record in memory.
  if (auto stored = store_recording_segments(db, state, job, result, stale); !stored) {
    return late_failure(stored.error());
  }
  if (stale) {
    // The workspace or the database changed while the job ran: nothing was
    // stored, so the job did not complete.
    update_transcription_job(state, job.job_id, "canceled", std::string(kProgressCanceled), std::string(kJobCanceled),
                             completed_at);
  } else {
    update_transcription_job(state, job.job_id, "completed", "ai.transcription.progress.completed", std::nullopt,
                             completed_at);
  }
  // Reached by recording jobs only, after the result has been stored or dropped as stale.
  remove_transcription_temp_dir(job.work_dir);
}

void transcription_job_task(db::DatabaseState db, TranscriptionState state, TranscriptionJobSpec job) {
  // The lease goes last, on every way out: while the session may still be
  // written, the job counts as alive.
  struct ReleaseLease {
    std::shared_ptr<ReplacementLease> lease;
    ~ReleaseLease() {
      if (lease) lease->close();
    }
  } release{job.work_dir_lease};
  // `release` is declared before everything else in this function, so its destructor runs after
  // the connection and the lifecycle guard opened below are gone.
  run_transcription_job(db, state, job, std::nullopt);
  // Cut short by the quit: the recording keeps the error it had, as after a
  // crash (the next start writes the interruption's).
  if (ended_by_quit(job.entry)) return;
  std::optional<std::string> message;
  // For a completed job the message stays empty, and that absence is what gets passed on to the
  // recording.
  if (auto record = lookup_transcription_job(state, job.job_id);
      record && (record->status == "canceled" || record->status == "failed")) {
    message = record->error_message;
  }
  const SharedJobEntry shared = find_job_entry(state, job.job_id);
  if (!shared) return;
  const auto token = lock_entry(*shared)->operation_token;
  // The job has ended and has nobody to answer: its session row carries the
  // outcome, which the recording's copy of the error only repeats.
  if (!token) {
    if (auto conn = db::open_active_database(db)) {
      (void)transcription_recording_set_last_error(*conn, job.workspace_id, job.session_id, message);
    }
    return;
  }
  // Held across the token check and the write below, as in store_recording_segments. If the lock
  // reports an error or the token is no longer current, the recording is left untouched.
  auto lifecycle = db.lifecycle->lock();
  if (!lifecycle) return;
  auto conn = db::open_active_database(db);
  if (!conn || !wa::operation_token_is_current(db, *conn, **lifecycle, *token)) return;
  (void)transcription_recording_set_last_error(*conn, job.workspace_id, job.session_id, message);  // as above
}

void run_uploaded_file_job(db::DatabaseState db, TranscriptionState state, TranscriptionJobSpec job,
                           TranscriptionReplacementContext replacement, ReplacementLease lease) {
  run_transcription_job(db, state, job, std::move(replacement));
  // The lease covers the whole job and is closed before the working directory and the replacement
  // leftovers are cleaned up.
  lease.close();
  std::error_code ec;
  // An early failure has already removed the directory, hence the check. symlink_status does not
  // follow links, so a link standing at this path counts as existing even if its target is gone.
  if (fs::exists(fs::symlink_status(job.work_dir, ec))) remove_transcription_temp_dir(job.work_dir);
  // Read through the job's own entry pointer, not the registry, so it works even if the registry
  // has dropped the job.
  const auto token = lock_entry(*job.entry)->operation_token;
  auto lifecycle = db.lifecycle->lock();
  // Unlike the commit, the cleanup takes over a poisoned lock and goes on, because the leftovers
  // should be removed even then.
  auto guard = lifecycle ? std::move(*lifecycle) : std::move(lifecycle).error().into_inner();
  // Only the database binding matters here: if the job's database is no longer the bound one, the
  // cleanup must not run against another.
  if (token && !wa::database_binding_is_current(db, *guard, *token)) return;
  auto conn = db::open_active_database(db);
  if (!conn) return;
  if (auto cleaned = run_transcription_replacement_cleanup(*conn, db.app_data_dir); !cleaned) {
    say("[tovemar] Transcription cleanup will be retried: " + cleaned.error());
  }
}

}  // namespace tovemar::transcription
