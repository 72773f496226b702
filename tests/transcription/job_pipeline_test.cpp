// Transcription jobs end to end inside the process: a stopped recording or
// an upload normalised by the real audio converter, transcribed by the
// stand-in speech-to-text program and stored; the refusals of both starts,
// failures, cancel, long audio in chunks, and the replacement journal.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <set>
#include <thread>

#include "state/runtime_state.h"
#include "db/database_state.h"
#include "features/transcription/commands/sidecar_process.h"
#include "features/transcription/commands/transcription_commands.h"
#include "features/transcription/commands/transcription_jobs.h"
#include "platform/runtime.h"
#include "support/sqlite_helpers.h"
#include "support/temp_dir.h"
#include "support/whisper_standin.h"
#include "features/transcription/store/cleanup_journal.h"
#include "features/transcription/store/interrupted_jobs.h"
#include "features/transcription/store/recording_files.h"
#include "util/files.h"
#include "util/time.h"
#include "workspace_access/operation_token.h"
#include "workspace_access/workspace_guard.h"

namespace tovemar::transcription {
namespace {

namespace fs = std::filesystem;
using testing::exec_sql;
using testing::query_value;

std::string read_text(const fs::path& p) {
  std::ifstream in(p);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class TranscriptionPipeline : public testing::PreparedDatabaseTest {
 protected:
  void SetUp() override {
    PreparedDatabaseTest::SetUp();
    testing::write_transcription_runtime(runtime_dir_, log_ffmpeg_);
    state_.resource_dir = dir_.path() / "res";
    // The job code starts its background work through this hook, which lets the fixture know when
    // a body has really finished and not just when its record says so.
    state_.launch = std::make_shared<const std::function<void(std::function<void()>)>>(
        [this](std::function<void()> job) {
          // Counted before the job is queued. Counted inside the worker, a job still waiting for
          // its turn would look finished to wait_for_end.
          ++in_flight_;
          (void)pool_.spawn_blocking([this, job = std::move(job)] {
            job();
            --in_flight_;
          });
        });
  }
  void TearDown() override { pool_.shutdown(); }

  void mode(const std::string& m) { std::ofstream(runtime_dir_ / "whisper-mode") << m; }

  // A stopped live recording of `seconds` of tone in "rec-<id>".
  void add_recording(const std::string& id, double seconds = 2, const std::string& status = "stopped",
                     const std::string& language = "NULL", const std::string& kind = "live_recording") {
    // The language is pasted in as SQL, so callers pass NULL or a value with its own quotes. The
    // session starts as "failed", and a refused start must leave it that way.
    exec_sql(conn_, "INSERT INTO transcription_sessions(id, workspace_id, source_kind, source_filename, status, "
                    "created_at, updated_at, selected_language) VALUES ('" + id + "', 'default', '" + kind +
                    "', 'Meeting', 'failed', 1, 1, " + language + ")");
    const fs::path dir = recordings_root(dir_.path()) / ("rec-" + id);
    fs::create_directories(dir);
    // The recording's length comes from this file and not from the row: the row says duration 0
    // and 100 bytes for recordings of 2 s and of 0.5 s alike, yet just the short one is refused as
    // too short.
    ASSERT_TRUE(testing::make_tone_wav(dir / "capture.wav", seconds, 16000, 1));
    exec_sql(conn_, "INSERT INTO transcription_recordings(session_id, workspace_id, recording_dir_name, sample_rate, "
                    "channels, bit_depth, duration_ms, bytes_written, capture_source, status, started_at) VALUES ('" +
                    id + "', 'default', 'rec-" + id + "', 16000, 1, 16, 0, 100, 'microphone', '" + status + "', 1)");
  }

  // Takes the token right before the start and from the same guarded connection, so it is current
  // when the start checks it. The guard lives until the function returns.
  Result<TranscriptionJobRecord> start(const std::string& session, bool allow_aborted = false) {
    auto guard = workspace_access::open_workspace_connection(db_, "default");
    if (!guard) return fail(guard.error());
    auto token = workspace_access::capture_operation_token(db_, guard->connection(), guard->lifecycle(), "default");
    if (!token) return fail(token.error());
    return transcription_start_from_recording(db_, state_, "default", session, *token, allow_aborted);
  }

  TranscriptionJobRecord wait_for_end(const std::string& job_id) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < until) {
      auto record = lookup_transcription_job(state_, job_id);
      // A record that is gone while nothing is in flight will not come back, so "missing" is
      // answered at once instead of after 60 seconds. The count covers all jobs of the fixture, so
      // with two jobs this waits for both bodies.
      if (!record && in_flight_ == 0) return {.job_id = job_id, .status = "missing"};
      if (!record) continue;
      // The job's body writes the recording's last error after the record.
      if (record->status != "running" && in_flight_ == 0) return *record;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // The ASSERT macros return without a value and cannot be used in a function that returns a
    // record, so the timeout is reported this way and an empty record fails the caller's
    // comparison.
    ADD_FAILURE() << "job did not end";
    return {};
  }

  std::string row(const std::string& sql) { return query_value(conn_, sql).value_or("<none>"); }

  bool log_ffmpeg_ = false;
  fs::path runtime_dir_ = dir_.path() / "res" / "transcription";
  db::DatabaseState db_{dir_.path(), path_};
  state::AppRuntimeState rt_;
  TranscriptionState state_ = transcription_state_new(dir_.path(), std::nullopt);
  std::atomic<int> in_flight_{0};
  // Declared last and so destroyed first, before the state, the database and the counter that its
  // jobs refer to.
  platform::AsyncRuntime pool_{1, 2};
};

TEST_F(TranscriptionPipeline, RecordingJobStoresSegmentsAndSpeaker) {
  // The language has outer spaces and capitals on purpose: it is stored as "en" and reaches the
  // program as "-l en".
  add_recording("s1", 2, "stopped", "' EN '");
  // A speaker someone has already named, at position 3. The finished job must replace this row
  // with its own anonymous one.
  exec_sql(conn_, "INSERT INTO transcription_speakers(session_id, speaker_id, position, label_mode, display_name, "
                  "member_user_id, color) VALUES ('s1', 'speaker-1', 3, 'member', 'Anna', 'u1', '#fff')");
  // An error left from an earlier attempt, which a successful job has to clear.
  exec_sql(conn_, "UPDATE transcription_recordings SET last_error = 'old' WHERE session_id = 's1'");
  const auto started = start("s1");
  ASSERT_TRUE(started) << started.error();
  EXPECT_EQ(started->status, "running");
  EXPECT_EQ(started->progress_label, "ai.transcription.progress.queued");
  const auto ended = wait_for_end(started->job_id);
  EXPECT_EQ(ended.status, "completed") << ended.error_message.value_or("");
  EXPECT_EQ(ended.progress_label, "ai.transcription.progress.completed");

  // 2 s at 16000 Hz mono 16-bit reached the program as 64000 bytes of audio.
  EXPECT_EQ(row("SELECT status || '|' || selected_language || '|' || source_language || '|' || has_segments "
                "FROM transcription_sessions WHERE id = 's1'"),
            "completed|en|sv|1");
  // 64078 is the 64000 bytes of audio plus 78 bytes that the converter's file has in front of
  // them.
  EXPECT_EQ(row("SELECT transcript_text FROM transcription_sessions WHERE id = 's1'"),
            "[00:00] Hej och välkommen [size 64078]\n[00:01] Nu börjar vi");
  EXPECT_EQ(row("SELECT count(*) FROM transcription_segments WHERE session_id = 's1' AND speaker_id = 'speaker-1'"),
            "2");
  // The columns are joined without separators: position 0, "anonymous", "Speaker 1", then a dash
  // each for the member and the colour that are now null.
  EXPECT_EQ(row("SELECT position || label_mode || display_name || coalesce(member_user_id, '-') || "
                "coalesce(color, '-') FROM transcription_speakers WHERE session_id = 's1'"),
            "0anonymousSpeaker 1--");
  EXPECT_EQ(row("SELECT coalesce(last_error, 'null') FROM transcription_recordings WHERE session_id = 's1'"), "null");
  EXPECT_FALSE(fs::exists(transcription_jobs_root(dir_.path()) / started->job_id)) << "working directory removed";
  const std::string args = read_text(runtime_dir_ / "whisper-args.log");
  // The log shows two calls of the program, a probe with --help and then the run itself.
  EXPECT_NE(args.find("--help\n"), std::string::npos);
  // The output path lies in the job's own folder, which is why the transcript has to be read
  // before that folder is removed.
  EXPECT_NE(args.find(" -otxt -oj -l en -of " + (transcription_jobs_root(dir_.path()) / started->job_id / "transcript").string() +
                      " -ng -nfa\n"),
            std::string::npos)
      << args;
}

TEST_F(TranscriptionPipeline, RefusedStartsKeepTheReasonOnTheRecording) {
  struct Case {
    const char* id;
    double seconds;
    const char* status;
    const char* language;
    const char* kind;
    bool allow_aborted;
    const char* error;
  };
  const std::vector<Case> cases{
      {"upload", 2, "stopped", "NULL", "uploaded_file", false, "ai.transcription.error.invalidRecordingSource"},
      {"aborted", 2, "aborted", "NULL", "live_recording", false, "ai.transcription.error.recordingNotStopped"},
      {"short", 0.5, "stopped", "NULL", "live_recording", false, "ai.transcription.error.recordingTooShort"},
      {"spanish", 2, "stopped", "'es'", "live_recording", false, "ai.transcription.error.unsupportedLanguage"},
  };
  for (const auto& c : cases) {
    add_recording(c.id, c.seconds, c.status, c.language, c.kind);
    // The reason is answered to the caller and also kept on the recording, so it can still be
    // shown after the call.
    EXPECT_EQ(start(c.id, c.allow_aborted).error(), c.error) << c.id;
    EXPECT_EQ(row(std::string("SELECT last_error FROM transcription_recordings WHERE session_id = '") + c.id + "'"),
              c.error);
    EXPECT_EQ(row(std::string("SELECT status FROM transcription_sessions WHERE id = '") + c.id + "'"), "failed");
  }
  EXPECT_EQ(start("nobody").error(), "ai.transcription.error.sessionMissing");
  // Aborted recordings are allowed in this call, so the start gets past the status check and
  // reaches the folder name, which would lead out of the recordings folder.
  exec_sql(conn_, "UPDATE transcription_recordings SET recording_dir_name = '../x' WHERE session_id = 'aborted'");
  EXPECT_EQ(start("aborted", true).error(), "ai.transcription.error.invalidRecordingDirName");
  EXPECT_TRUE(live_transcription_job_ids(state_).empty()) << "no refused start registers a job";
}

TEST_F(TranscriptionPipeline, FailuresEndTheJobAndMarkTheSession) {
  struct Case {
    const char* mode;
    const char* remove;  // a runtime file taken away first
    const char* status;
    const char* error;
  };
  const std::vector<Case> cases{
      {"", "ggml-base.bin", "failed", "ai.transcription.error.modelMissing"},
      // Nothing complete: only the converter is named missing, not the model.
      {"", "ffmpeg", "failed", "ai.transcription.error.runtimeMissing"},
      // A complete runtime whose converter override is no program.
      {"", "override", "failed", "ai.transcription.error.runtimeMissing"},
      {"fail", nullptr, "failed", "ai.transcription.error.safeRuntimeFailed"},
      {"blank", nullptr, "failed", "ai.transcription.error.emptyTranscript"},
  };
  int n = 0;
  for (const auto& c : cases) {
    // The runtime is written anew in each round, which puts back a file that the round before
    // removed.
    testing::write_transcription_runtime(runtime_dir_);
    mode(c.mode);
    // Lives for one round, so the converter override is gone before the next case starts.
    std::optional<testing::ScopedEnv> env;
    if (c.remove && std::string(c.remove) == "override") {
      // The override points to an existing folder. The path is there but cannot be run, which is
      // reported like a missing runtime.
      env.emplace("TOVEMAR_FFMPEG_PATH", dir_.path().string());
    } else if (c.remove) {
      fs::remove(runtime_dir_ / c.remove);
    }
    const std::string id = "f" + std::to_string(n++);
    add_recording(id);
    const auto started = start(id);
    // A missing model or converter does not refuse the start: the job is registered and running
    // first and fails afterwards, unlike the refusals above.
    ASSERT_TRUE(started) << started.error();
    const auto ended = wait_for_end(started->job_id);
    EXPECT_EQ(ended.status, c.status) << c.error;
    EXPECT_EQ(ended.error_message, c.error);
    EXPECT_EQ(row("SELECT status || '|' || error_message FROM transcription_sessions WHERE id = '" + id + "'"),
              std::string("failed|") + c.error);
    EXPECT_EQ(row("SELECT last_error FROM transcription_recordings WHERE session_id = '" + id + "'"), c.error);
    EXPECT_FALSE(fs::exists(transcription_jobs_root(dir_.path()) / started->job_id));
  }
  // The "fail" round did run a failing program. The "blank" round after it ended with a normal
  // exit and no text, so nothing of the earlier failure may remain.
  const auto failure = last_process_failure(state_);
  EXPECT_FALSE(failure) << "reset at the start of the last job, which ran no failing program";
}

TEST_F(TranscriptionPipeline, CancelStopsTheRunningProgram) {
  add_recording("s1");
  mode("sleep");
  const auto started = start("s1");
  ASSERT_TRUE(started);
  // Wait until the speech-to-text program runs.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // "-of" appears in the arguments of the run but not in those of the --help probe. Without this
  // wait the cancel could arrive before the program and would test something else.
  while (read_text(runtime_dir_ / "whisper-args.log").find("-of") == std::string::npos &&
         std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // The clock starts after the wait above, so the five seconds cover the cancel alone.
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(transcription_cancel_job(db_, rt_, state_, "default", started->job_id));
  const auto ended = wait_for_end(started->job_id);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
  EXPECT_EQ(ended.status, "canceled");
  EXPECT_EQ(row("SELECT status FROM transcription_sessions WHERE id = 's1'"), "canceled");
  EXPECT_EQ(row("SELECT last_error FROM transcription_recordings WHERE session_id = 's1'"),
            "ai.transcription.error.canceled");
}

// The clean-up of the active file (at start-up and at every switch) ends a
// recording's transcription whose job is gone the way an interrupted
// recording ends, keeps it offered for a retry and removes its folder; a job
// alive in this process, a recording still being captured and folders that
// are not a recording job's stay as they are.
TEST_F(TranscriptionPipeline, InterruptedRecordingJobsEndRecoverablyAndLiveOnesStay) {
  const fs::path jobs = transcription_jobs_root(dir_.path());
  add_recording("live");
  // The sleeping program keeps this job alive for the whole clean-up below, until it is cancelled
  // near the end.
  mode("sleep");
  const auto live = start("live");
  ASSERT_TRUE(live) << live.error();
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (read_text(runtime_dir_ / "whisper-args.log").find("-of") == std::string::npos &&
         std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(fs::exists(jobs / live->job_id / ".job-session.json"));

  // A job whose process died: its folder names the session, its lease is free.
  add_recording("dead");
  const fs::path dead_dir = jobs / "3c1d0f3e-5b7a-4e21-9d4c-2f6b8a9e0c11";
  ASSERT_TRUE(reserve_recording_job_dir(dead_dir, "default", "dead"));  // the lease closes at once
  // A leftover file in the folder, so its removal has to take the contents as well.
  testing::write_file(dead_dir / "normalized.wav", "half");
  // Stopped, and the process died before the job was started.
  add_recording("stopped");
  // Recordings still being captured (another process's, or the crash the
  // recording repair sees to).
  add_recording("capturing", 2, "recording");
  add_recording("paused", 2, "paused");
  // An upload's folder, its job alive; one from before jobs named their session.
  const fs::path upload_dir = jobs / "upload-1";
  fs::create_directories(upload_dir);
  // The lease stays held as long as this descriptor is open. flock locks belong to the opened file
  // and not to the process, so the clean-up meets the lock even though both run in this one
  // process.
  files::UniqueFd upload_lease(::open((upload_dir / ".replacement-lease").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  ASSERT_EQ(::flock(upload_lease.get(), LOCK_EX), 0);
  fs::create_directories(jobs / "older" / "x");
  // Puts the sessions into one known state: running, without an error and changed at 5. A value of
  // 5 afterwards shows that the clean-up did not touch the row.
  exec_sql(conn_, "UPDATE transcription_sessions SET status = 'running', updated_at = 5, error_message = NULL");

  const auto before = time::now_millis();
  clean_replacements_of_active_database(db_);
  struct Expect {
    const char* id;
    const char* session;    // status|error_message
    const char* recording;  // status|last_error
  };
  // The table below keeps pointers into this string, so it has to outlive the loop.
  const std::string ended = "failed|ai.transcription.recording.error.abortedOnStartup";
  // A dash stands for a null error. "dead" has a folder with a free lease and "stopped" has no
  // folder at all; both must end the same way. "capturing" and "paused" have no job folder either,
  // but their recording status keeps them as they are.
  const std::vector<Expect> expected{
      {"live", "running|-", "stopped|-"},
      {"dead", ended.c_str(), "aborted|ai.transcription.recording.error.abortedOnStartup"},
      {"stopped", ended.c_str(), "aborted|ai.transcription.recording.error.abortedOnStartup"},
      {"capturing", "running|-", "recording|-"},
      {"paused", "running|-", "paused|-"},
  };
  for (const auto& e : expected) {
    EXPECT_EQ(row(std::string("SELECT status || '|' || coalesce(error_message, '-') FROM transcription_sessions "
                              "WHERE id = '") + e.id + "'"),
              e.session)
        << e.id;
    EXPECT_EQ(row(std::string("SELECT status || '|' || coalesce(last_error, '-') FROM transcription_recordings "
                              "WHERE session_id = '") + e.id + "'"),
              e.recording)
        << e.id;
  }
  // Ending an interrupted session counts as a change and sets updated_at to the present; the live
  // one on the next line keeps its 5.
  EXPECT_GE(std::stoll(row("SELECT updated_at FROM transcription_sessions WHERE id = 'dead'")), before);
  EXPECT_EQ(row("SELECT updated_at FROM transcription_sessions WHERE id = 'live'"), "5");
  EXPECT_FALSE(fs::exists(dead_dir));
  EXPECT_TRUE(fs::exists(jobs / live->job_id / ".job-session.json"));
  EXPECT_TRUE(fs::exists(upload_dir));
  EXPECT_TRUE(fs::exists(jobs / "older" / "x"));
  // Offered for a retry, the most recently changed first.
  const auto recoverable = transcription_list_recoverable_recordings(db_, rt_, "default");
  ASSERT_TRUE(recoverable) << recoverable.error();
  // Collected in a set, so the comparison does not depend on the order in which the two sessions
  // are listed.
  std::set<std::string> ids;
  for (const auto& session : *recoverable) ids.insert(session.id);
  EXPECT_EQ(ids, (std::set<std::string>{"dead", "stopped"}));
  // A second pass finds nothing more to do.
  const auto again = end_interrupted_recording_jobs(conn_, dir_.path(), time::now_millis());
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->sessions_ended, 0u);
  EXPECT_EQ(again->folders_removed, 0u);

  // The live job ends; the retry of an interrupted one runs to completion.
  ASSERT_TRUE(transcription_cancel_job(db_, rt_, state_, "default", live->job_id));
  EXPECT_EQ(wait_for_end(live->job_id).status, "canceled");
  EXPECT_FALSE(fs::exists(jobs / live->job_id));
  mode("");
  // The clean-up set this recording to "aborted", so the retry has to allow aborted recordings;
  // the default start would refuse it.
  const auto retried = start("dead", true);
  ASSERT_TRUE(retried) << retried.error();
  EXPECT_EQ(wait_for_end(retried->job_id).status, "completed");
  EXPECT_EQ(row("SELECT status FROM transcription_sessions WHERE id = 'dead'"), "completed");
  EXPECT_FALSE(fs::exists(jobs / retried->job_id));
}

// A recording job's folder is made, names its session and holds its lease
// before the session is marked running; the lease goes when the job ends.
TEST_F(TranscriptionPipeline, ARecordingJobHoldsItsFolderUntilItEnds) {
  add_recording("s1");
  // "slow" keeps the job running long enough for its folder and lease to be looked at, and still
  // lets it finish by itself.
  mode("slow");
  const auto started = start("s1");
  ASSERT_TRUE(started) << started.error();
  const fs::path dir = transcription_jobs_root(dir_.path()) / started->job_id;
  EXPECT_EQ(read_text(dir / ".job-session.json"), R"({"workspaceId":"default","sessionId":"s1"})");
  // Opening the file again gives a lock holder of its own, so the probe conflicts with the job's
  // lease as another process would.
  files::UniqueFd probe(::open((dir / ".replacement-lease").c_str(), O_RDWR | O_CLOEXEC));
  ASSERT_TRUE(probe.valid());
  EXPECT_NE(::flock(probe.get(), LOCK_EX | LOCK_NB), 0) << "held while the job runs";
  EXPECT_EQ(wait_for_end(started->job_id).status, "completed");
  // The descriptor stays usable after the file's name is gone, so the lock can still be tried once
  // the folder has been removed.
  EXPECT_EQ(::flock(probe.get(), LOCK_EX | LOCK_NB), 0) << "released at the end";
  EXPECT_FALSE(fs::exists(dir));

  // A folder that cannot be made refuses the start before the session runs.
  exec_sql(conn_, "UPDATE transcription_sessions SET status = 'failed' WHERE id = 's1'");
  fs::remove_all(transcription_jobs_root(dir_.path()));
  // A plain file now stands where the jobs folder belongs, so no folder can be made under it.
  testing::write_file(transcription_jobs_root(dir_.path()), "not a folder");
  const auto refused = start("s1");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("Failed to prepare transcription working directory: ")) << refused.error();
  EXPECT_EQ(row("SELECT status FROM transcription_sessions WHERE id = 's1'"), "failed");
  // The finished job is still in this set: it lists the jobs whose records are kept, not just
  // those that are running.
  EXPECT_EQ(live_transcription_job_ids(state_), std::set<std::string>{started->job_id}) << "no job registered";
}

class TranscriptionLongAudio : public TranscriptionPipeline {
 protected:
  // SetUp passes this flag on when it writes the runtime, so it has to be set in the constructor;
  // later would be too late for the converter's log.
  TranscriptionLongAudio() { log_ffmpeg_ = true; }
};

TEST_F(TranscriptionLongAudio, LongAudioRunsInOverlappingChunks) {
  // 1000 s is cut into pieces that start 600 s apart and run for up to 630 s. The first covers 0
  // to 630 and the second 600 to 1000, so they share 30 s and no word is lost at the cut.
  add_recording("s1", 1000, "stopped", "'sv'");
  const auto started = start("s1");
  ASSERT_TRUE(started) << started.error();
  auto ended = wait_for_end(started->job_id);
  ASSERT_EQ(ended.status, "completed") << ended.error_message.value_or("");
  const std::string cuts = read_text(runtime_dir_ / "ffmpeg-args.log");
  EXPECT_NE(cuts.find("-y -ss 0.000 -t 630.000 -i "), std::string::npos) << cuts;
  EXPECT_NE(cuts.find("-y -ss 600.000 -t 400.000 -i "), std::string::npos) << cuts;
  // 630 s and 400 s of 16-bit mono at 16000 Hz (plus the converter's header).
  const std::string transcript = row("SELECT transcript_text FROM transcription_sessions WHERE id = 's1'");
  // 630 s at 32000 bytes a second is 20160000, and with the 78 bytes of header 20160078. In the
  // same way 400 s gives 12800078.
  EXPECT_NE(transcript.find("[size 20160078]"), std::string::npos) << transcript;
  // The second piece counts its times from zero again, so its first line at 0 s is moved by its
  // start of 600 s and reads 10:00.
  EXPECT_NE(transcript.find("[10:00] Hej och välkommen [size 12800078]"), std::string::npos) << transcript;
  EXPECT_EQ(row("SELECT count(*) FROM transcription_segments WHERE session_id = 's1'"), "4");

  // The second chunk's JSON does not parse: the chunks' texts, no segments.
  mode("badjson2");
  const auto again = start("s1");
  ASSERT_TRUE(again) << again.error();
  ended = wait_for_end(again->job_id);
  ASSERT_EQ(ended.status, "completed") << ended.error_message.value_or("");
  // Without usable JSON the times are unknown, so the plain texts are joined by a line break and
  // carry no time marks.
  EXPECT_EQ(row("SELECT transcript_text || '|' || source_language FROM transcription_sessions WHERE id = 's1'"),
            "Hej och välkommen [size 20160078]\nHej och välkommen [size 12800078]|sv");
  EXPECT_EQ(row("SELECT count(*) FROM transcription_segments WHERE session_id = 's1'"), "4") << "segments untouched";
}

TranscriptionStartUploadedFileInput upload_of(std::string name, std::vector<std::uint8_t> bytes) {
  TranscriptionStartUploadedFileInput input;
  input.workspace_id = " ";
  input.file_name = std::move(name);
  input.mime_type = "audio/wav";
  // The size is taken before the bytes are moved out on the next line; afterwards the vector would
  // no longer tell it.
  input.size_bytes = bytes.size();
  input.file_bytes = std::move(bytes);
  return input;
}

std::vector<std::uint8_t> file_bytes(const fs::path& p) {
  const std::string text = read_text(p);
  return {text.begin(), text.end()};
}

TEST_F(TranscriptionPipeline, UploadReplacesTheWorkspacesTranscription) {
  // An earlier transcription with its recording folder, which the upload has to replace
  // completely.
  add_recording("old");
  const fs::path wav = dir_.path() / "speech.wav";
  ASSERT_TRUE(testing::make_tone_wav(wav, 1.5));
  // A name with a path, a capital extension and a space at its end. The format is still
  // recognised, and the name is stored exactly as sent.
  auto input = upload_of("C:\\Users\\me\\Möte 1.WAV ", file_bytes(wav));
  input.selected_language = "EN";
  const auto started = transcription_start_uploaded_file_command(db_, rt_, state_, input);
  ASSERT_TRUE(started) << started.error();
  ASSERT_EQ(started->status, "running") << started->error_message.value_or("");
  const auto pending = transcription_get_pending_upload(db_, rt_, state_, "default");
  ASSERT_TRUE(pending && *pending);
  EXPECT_EQ((*pending)->job_id, started->job_id);
  const auto ended = wait_for_end(started->job_id);
  ASSERT_EQ(ended.status, "completed") << ended.error_message.value_or("");
  // Once the job has ended there is no pending upload any more, although its record can still be
  // looked up.
  EXPECT_EQ(*transcription_get_pending_upload(db_, rt_, state_, "default"), std::nullopt);

  // group_concat would list several ids with commas, so equality also shows that the old session
  // is gone.
  EXPECT_EQ(row("SELECT group_concat(id) FROM transcription_sessions"), started->session_id);
  EXPECT_EQ(row("SELECT source_kind || '|' || source_filename || '|' || status || '|' || selected_language || '|' "
                "|| has_segments FROM transcription_sessions"),
            "uploaded_file|C:\\Users\\me\\Möte 1.WAV |completed|en|1");
  // An upload's recording folder carries the session id, without the "rec-" that this fixture puts
  // before its own.
  const fs::path capture = recordings_root(dir_.path()) / started->session_id / "capture.wav";
  ASSERT_TRUE(fs::exists(capture));
  // 1.5 s gives 1500 ms, while bytes_written is the size of the whole file, header included.
  EXPECT_EQ(row("SELECT sample_rate || '|' || channels || '|' || bit_depth || '|' || duration_ms || '|' || "
                "bytes_written || '|' || capture_source || '|' || status FROM transcription_recordings"),
            "16000|1|16|1500|" + std::to_string(fs::file_size(capture)) + "|file_upload|stopped");
  EXPECT_EQ(row("SELECT count(*) FROM transcription_segments"), "2");
  EXPECT_FALSE(fs::exists(transcription_jobs_root(dir_.path()) / started->job_id));
  EXPECT_FALSE(fs::exists(recordings_root(dir_.path()) / "rec-old")) << "the replaced recording is cleaned up";
  EXPECT_EQ(row("SELECT count(*) FROM transcription_replacement_cleanup"), "0");
  const auto listed = transcription_list_sessions(db_, rt_, "default");
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  // 1.5 s at 32000 bytes a second is 48000, plus the 78 bytes of header.
  EXPECT_EQ(listed->front().transcript_text, "[00:00] Hej och välkommen [size 48078]\n[00:01] Nu börjar vi");
}

TEST_F(TranscriptionPipeline, RefusedUploadsAnswerFailedRecords) {
  const std::vector<std::uint8_t> some{1, 2, 3};
  auto too_big = upload_of("a.mp3", some);
  // One byte over the limit in the stated size alone; three bytes are really sent, so the refusal
  // goes by the stated number.
  too_big.size_bytes = kMaxUploadBytes + 1;
  // Three bytes are announced and none arrive, which is an unreadable file. With a stated size of
  // 0 the same upload counts as empty.
  auto empty_bytes = upload_of("a.mp3", {});
  empty_bytes.size_bytes = 3;
  // A name with a NUL byte would be cut short by the system's calls.
  auto no_name = upload_of(std::string("a\0b.mp3", 7), some);
  auto missing_path = upload_of("a.mp3", {});
  missing_path.source_path = (dir_.path() / "absent.mp3").string();
  missing_path.size_bytes = 3;
  auto spanish = upload_of("a.mp3", some);
  spanish.selected_language = "es";
  struct Case {
    TranscriptionStartUploadedFileInput input;
    const char* error;
  };
  const std::vector<Case> cases{
      {upload_of("notes.txt", some), "ai.transcription.error.unsupportedFormat"},
      {upload_of(".mp", some), "ai.transcription.error.unsupportedFormat"},
      {upload_of("  ", some), "ai.transcription.error.missingFile"},
      {upload_of("a.mp3", {}), "ai.transcription.error.emptyFile"},
      {too_big, "ai.transcription.error.fileTooLarge"},
      {empty_bytes, "ai.transcription.error.unreadableFile"},
      {spanish, "ai.transcription.error.unsupportedLanguage"},
      {no_name, "ai.transcription.error.missingFile"},
      {missing_path, "ai.transcription.error.missingFile"},
  };
  for (const auto& c : cases) {
    const auto record = transcription_start_uploaded_file_command(db_, rt_, state_, c.input);
    // A refused upload is a successful call with a failed record, in contrast to a refused
    // recording start, which answers an error.
    ASSERT_TRUE(record) << record.error();
    EXPECT_EQ(record->status, "failed") << c.error;
    EXPECT_EQ(record->error_message, c.error) << c.input.file_name;
    EXPECT_EQ(record->progress_label, "ai.transcription.progress.failed");
    EXPECT_EQ(record->started_at, record->finished_at);
    // The record is answered but not registered, so its id leads nowhere afterwards.
    EXPECT_EQ(transcription_get_job(db_, rt_, state_, "default", record->job_id).error(),
              "ai.transcription.error.jobMissing");
  }
  EXPECT_TRUE(live_transcription_job_ids(state_).empty());
  EXPECT_EQ(row("SELECT count(*) FROM transcription_replacement_cleanup"), "0");
  std::error_code ec;
  // Either the jobs folder was not made at all or nothing stayed behind in it.
  EXPECT_TRUE(!fs::exists(transcription_jobs_root(dir_.path())) || fs::is_empty(transcription_jobs_root(dir_.path())));
}

TEST_F(TranscriptionPipeline, ASecondUploadSupersedesTheFirstAndStaleScopesAreCanceled) {
  mode("sleep");
  const fs::path wav = dir_.path() / "speech.wav";
  ASSERT_TRUE(testing::make_tone_wav(wav, 1.5));
  const auto first = transcription_start_uploaded_file_command(db_, rt_, state_, upload_of("a.wav", file_bytes(wav)));
  ASSERT_TRUE(first && first->status == "running");
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // The first upload must have reached the program, so that the second one replaces a job that is
  // really running.
  while (read_text(runtime_dir_ / "whisper-args.log").find("-of") == std::string::npos &&
         std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Switched after the first run has shown up in the log, so the second job is the one that runs
  // normally.
  mode("");
  const auto second = transcription_start_uploaded_file_command(db_, rt_, state_, upload_of("b.wav", file_bytes(wav)));
  ASSERT_TRUE(second && second->status == "running");
  // The replaced job is not shown as cancelled; its record is gone for the caller.
  EXPECT_EQ(transcription_get_job(db_, rt_, state_, "default", first->job_id).error(),
            "ai.transcription.error.jobMissing");
  const auto ended = wait_for_end(second->job_id);
  EXPECT_EQ(ended.status, "completed") << ended.error_message.value_or("");
  EXPECT_EQ(row("SELECT group_concat(source_filename) FROM transcription_sessions"), "b.wav");

  // An expected operation from another workspace name is refused.
  state::NativeWorkspaceOperationToken other;
  // It differs from "default" in one capital letter, so workspace names are compared exactly. The
  // upload's own blank id stands for "default".
  other.workspace_id = "Default";
  EXPECT_EQ(transcription_replace_with_uploaded_file_command(db_, rt_, state_, upload_of("c.wav", file_bytes(wav)),
                                                             other)
                .error(),
            "ai.transcription.error.canceled");
}

// A job's folder and an upload's replacement folder are made under a shared
// hold of the jobs folder. While another host's start-up clean-up holds it
// (held here as it holds it), each maker tries again for about a second,
// then answers why and makes nothing.
TEST_F(TranscriptionPipeline, FolderMakersGiveUpOnARootAnotherHostHolds) {
  const fs::path jobs = transcription_jobs_root(dir_.path());
  // The folder has to exist before it can be opened and locked below.
  fs::create_directories(jobs);
  struct Case {
    const char* name;
    std::function<Status()> make;
    std::string error;
  };
  // Brings both makers to one result type. A lease made by mistake would be closed here, but its
  // folder would remain and be noticed below.
  const auto outcome_of = [](const Result<ReplacementLease>& made) -> Status {
    if (!made) return fail(made.error());
    return {};
  };
  const Case cases[] = {
      {"a recording's job", [&] { return outcome_of(reserve_recording_job_dir(jobs / "job-a", "default", "s1")); },
       std::string(kPrepareJobDirFailed) + std::string(kRootHeldByCleanup)},
      {"an upload's replacement",
       [&] {
         return outcome_of(reserve_transcription_replacement_dir(conn_, "job", "job-b", "default", jobs / "job-b"));
       },
       "Failed to create transcription replacement directory: " + std::string(kRootHeldByCleanup)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    files::UniqueFd held(::open(jobs.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // An exclusive lock shuts out the shared hold that both makers need.
    ASSERT_EQ(::flock(held.get(), LOCK_EX), 0);
    const auto began = std::chrono::steady_clock::now();
    // Runs on a thread of its own, so a maker that does not give up is noticed after 5 seconds
    // instead of hanging the test.
    auto made = std::async(std::launch::async, c.make);
    const bool answered = made.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    const auto took = std::chrono::steady_clock::now() - began;
    // The lock is released before get, which waits for the thread. A maker still waiting can then
    // finish, and the test fails instead of blocking.
    held.close();
    const Status outcome = made.get();
    ASSERT_TRUE(answered) << "still waiting on the held folder";
    // The lower bound shows that the maker kept trying and did not give up at the first refusal.
    EXPECT_GE(took, std::chrono::milliseconds(900));
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), c.error);
    EXPECT_TRUE(fs::is_empty(jobs));
    // The replacement maker also leaves no journal row behind for a folder it did not make.
    EXPECT_EQ(row("SELECT count(*) FROM transcription_replacement_cleanup"), "0");
  }
}

TEST_F(TranscriptionPipeline, CleanupPassHonoursLeasesAndRecordingRows) {
  const fs::path jobs = transcription_jobs_root(dir_.path());
  auto lease = reserve_transcription_replacement_dir(conn_, "job", "j1", "default", jobs / "j1");
  ASSERT_TRUE(lease) << lease.error();
  std::ofstream(jobs / "j1" / "partial.wav") << "x";
  // The folder is already there, so this fails when creating it and must not clear away the
  // partial file of the job that owns it.
  EXPECT_EQ(reserve_transcription_replacement_dir(conn_, "job", "j1", "default", jobs / "j1").error().rfind(
                "Failed to create transcription replacement directory: ", 0),
            0u);
  EXPECT_TRUE(fs::exists(jobs / "j1" / "partial.wav")) << "an existing directory keeps its content";
  // The locator j1 is already in the journal, so registering it a second time fails, and the new
  // folder j2x may not stay behind without an entry.
  EXPECT_EQ(reserve_transcription_replacement_dir(conn_, "job", "j1", "default", jobs / "j2x").error().rfind(
                "DB transcription register cleanup failed: ", 0),
            0u);
  EXPECT_FALSE(fs::exists(jobs / "j2x"));

  add_recording("kept");
  // Three different entries: a recording that a row still names, a job folder that no longer
  // exists, and a locator that would lead out of the jobs folder.
  exec_sql(conn_, "INSERT INTO transcription_replacement_cleanup VALUES ('recording', 'rec-kept', 'default'), "
                  "('job', 'gone', 'default'), ('job', '../etc', 'default')");
  ASSERT_TRUE(run_transcription_replacement_cleanup(conn_, dir_.path()));
  EXPECT_TRUE(fs::exists(jobs / "j1")) << "a held lease keeps the directory";
  EXPECT_TRUE(fs::exists(recordings_root(dir_.path()) / "rec-kept"));
  // Just "gone" has been struck from the journal. The held j1, the recording in use and the
  // unusable name all keep their entries.
  EXPECT_EQ(row("SELECT group_concat(locator, ',') FROM (SELECT locator FROM transcription_replacement_cleanup "
                "ORDER BY locator)"),
            "../etc,j1,rec-kept");
  // With the lease closed, the same pass now removes j1 and its entry, while the other two stay a
  // second time.
  lease->close();
  ASSERT_TRUE(run_transcription_replacement_cleanup(conn_, dir_.path()));
  EXPECT_FALSE(fs::exists(jobs / "j1"));
  EXPECT_EQ(row("SELECT group_concat(locator, ',') FROM (SELECT locator FROM transcription_replacement_cleanup "
                "ORDER BY locator)"),
            "../etc,rec-kept");
}

}  // namespace
}  // namespace tovemar::transcription
