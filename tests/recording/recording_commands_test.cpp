// The recording commands on a prepared database with a scripted microphone:
// start, pause, resume, stop with its hand-off to transcription, cancel and
// status, their refusals, the start's failures and the release of a handle.
#include "features/recording/commands/recording_commands.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <mutex>
#include <system_error>
#include <thread>

#include "state/runtime_state.h"
#include "db/database_state.h"
#include "json/json.h"
#include "platform/audio_synthetic.h"
#include "platform/keep_awake.h"
#include "features/recording/capture/startup_repair.h"
#include "features/transcription/store/cleanup_journal.h"
#include "features/transcription/store/interrupted_jobs.h"
#include "support/bind_mount.h"
#include "support/sqlite_helpers.h"

namespace tovemar::recording {
namespace {

using namespace std::chrono_literals;
namespace audio = platform::audio;
namespace fs = std::filesystem;
using testing::exec_sql;
using testing::query_int;
using testing::query_rows;
using testing::query_value;

// Moves only when something sleeps on it: the start's 10 s wait passes at
// once, the capture thread's 100 ms looks still yield for real. But it does
// not move while a capture thread it started is on its way to its first look
// at the stop flag (by then it has sent its report) or to its end: a wait
// never runs out before the thread it waits on could run, however long the
// machine takes to run it.
struct FakeClock {
  std::atomic<std::int64_t> ms{0};
  std::mutex mutex;
  std::condition_variable arrived;
  int starting = 0;
  // True in a capture thread the clock waits for, until its first sleep.
  static thread_local bool starting_here;

  void arrive() {
    {
      std::lock_guard lock(mutex);
      --starting;
    }
    arrived.notify_all();
  }
  transcription::RecordingClock clock() {
    return {[this] { return std::chrono::steady_clock::time_point(std::chrono::milliseconds(ms.load())); },
            [this](std::chrono::milliseconds d) {
              if (starting_here) {
                starting_here = false;
                arrive();
              } else {
                // Bounded in real time: a capture thread that never gets
                // there fails its start instead of hanging the test.
                std::unique_lock lock(mutex);
                arrived.wait_for(lock, 60s, [this] { return starting == 0; });
              }
              ms.fetch_add(d.count());
              if (d >= 100ms) std::this_thread::sleep_for(1ms);
            }};
  }
  // Starts the capture threads the clock waits for.
  std::function<std::thread(std::function<void()>)> thread_starter() {
    return [this](std::function<void()> body) {
      {
        std::lock_guard lock(mutex);
        ++starting;
      }
      try {
        return std::thread([this, body = std::move(body)] {
          starting_here = true;
          body();
          if (starting_here) {
            starting_here = false;
            arrive();
          }
        });
      } catch (...) {
        arrive();
        throw;
      }
    };
  }
};
thread_local bool FakeClock::starting_here = false;

// SQLite's busy time-out waits through the sleep of the default VFS. While
// this object lives, the default is a copy of that VFS whose sleep runs
// `on_wait` instead of sleeping, so a test acts while a command waits on a
// lock another connection holds, and the time-out passes in no real time.
// Connections opened meanwhile must be closed before it goes.
class DatabaseWaitHook {
 public:
  explicit DatabaseWaitHook(std::function<void()> on_wait) : on_wait_(std::move(on_wait)) {
    base_ = sqlite3_vfs_find(nullptr);
    vfs_ = *base_;
    vfs_.zName = "tovemar-test-wait-hook";
    vfs_.xSleep = &DatabaseWaitHook::sleep;
    current_ = this;
    sqlite3_vfs_register(&vfs_, 1);
  }
  ~DatabaseWaitHook() {
    sqlite3_vfs_register(base_, 1);
    sqlite3_vfs_unregister(&vfs_);
    current_ = nullptr;
  }
  DatabaseWaitHook(const DatabaseWaitHook&) = delete;
  DatabaseWaitHook& operator=(const DatabaseWaitHook&) = delete;

 private:
  static int sleep(sqlite3_vfs*, int microseconds) {
    if (DatabaseWaitHook* hook = current_.load()) hook->on_wait_();
    return microseconds;
  }
  static inline std::atomic<DatabaseWaitHook*> current_{nullptr};
  std::function<void()> on_wait_;
  sqlite3_vfs* base_ = nullptr;
  sqlite3_vfs vfs_{};
};

struct HookCall {
  std::string workspace_id;
  std::string session_id;
  bool allow_aborted = true;
};

std::vector<std::int16_t> tone(std::size_t count) { return std::vector<std::int16_t>(count, 1000); }

std::uint32_t le32(const std::string& bytes, std::size_t at) {
  std::uint32_t v = 0;
  std::memcpy(&v, bytes.data() + at, 4);
  return v;
}

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

class RecordingCommands : public testing::PreparedDatabaseTest {
 protected:
  void SetUp() override {
    PreparedDatabaseTest::SetUp();
    state_.recordings_root = dir_.path() / "transcription" / "recordings";
    state_.keep_awake = keep_awake_;
    state_.clock = clock_.clock();
    state_.start_thread = clock_.thread_starter();
    use_devices({{.name = "Desk mic", .config = {1, 8000, audio::SampleFormat::I16}, .samples = tone(16000)},
                 {.name = "USB", .config = {2, 16000, audio::SampleFormat::F32}, .samples = tone(32000)}});
    install_transcription_start_from_recording(
        [this](db::DatabaseState&, transcription::TranscriptionState&, const std::string& ws, const std::string& sid,
               state::NativeWorkspaceOperationToken, bool allow_aborted)
            -> Result<transcription::TranscriptionJobRecord> {
          calls_.push_back({ws, sid, allow_aborted});
          if (hook_error_) return fail(*hook_error_);
          return transcription::TranscriptionJobRecord{.job_id = "job-1", .session_id = sid, .workspace_id = ws,
                                                       .status = "queued"};
        });
  }
  void TearDown() override {
    install_transcription_start_from_recording({});
    **state_.slot.lock() = std::nullopt;
  }
  void use_devices(std::vector<audio::SyntheticDevice> devices, std::optional<std::size_t> default_device = 0) {
    state_.audio_host = audio::make_synthetic_host({std::move(devices), default_device, std::nullopt});
  }
  Result<RecordingStatusRecord> start(const std::string& ws = "default",
                                      std::optional<std::string> language = std::nullopt,
                                      std::optional<std::string> device = std::nullopt) {
    return recording_start(db_, rt_, state_, ws, language, device);
  }
  // Waits until the scripted samples are all written.
  void wait_bytes(const std::string& sid, std::int64_t bytes) {
    for (int i = 0; i < 1000; ++i) {
      auto s = recording_status(db_, rt_, state_, "default", sid);
      if (s && s->bytes_written >= bytes) return;
      std::this_thread::sleep_for(5ms);
    }
    FAIL() << "never wrote " << bytes << " bytes";
  }
  std::string row(const std::string& sid) {
    const auto rows = query_rows(conn_, "SELECT r.status || '|' || coalesce(r.last_error, '-') || '|' || s.status || '|' "
                                        "|| coalesce(s.error_message, '-') FROM transcription_recordings r JOIN "
                                        "transcription_sessions s ON s.id = r.session_id WHERE r.session_id = '" +
                                            sid + "'");
    return rows.empty() ? "<none>" : rows[0];
  }
  fs::path dir_of(const std::string& sid) { return state_.recordings_root / sid; }

  db::DatabaseState db_{dir_.path(), path_};
  state::AppRuntimeState rt_;
  transcription::RecordingState state_;
  transcription::TranscriptionState jobs_;
  std::shared_ptr<platform::CountingKeepAwake> keep_awake_ = std::make_shared<platform::CountingKeepAwake>();
  FakeClock clock_;
  std::vector<HookCall> calls_;
  std::optional<std::string> hook_error_;
};

TEST_F(RecordingCommands, StartPauseResumeStopHandsTheRecordingToTranscription) {
  const auto started = start(" ", "EN");
  ASSERT_TRUE(started) << started.error();
  const std::string sid = started->session_id;
  EXPECT_EQ(started->status, "recording");
  EXPECT_TRUE(started->active);
  EXPECT_FALSE(started->paused);
  EXPECT_EQ(started->workspace_id, "default");
  EXPECT_EQ(started->sample_rate, 8000);
  EXPECT_EQ(started->capture_source, "mic");
  EXPECT_FALSE(started->stopped_at);
  EXPECT_EQ(query_value(conn_, "SELECT selected_language || source_kind || source_filename || status FROM "
                               "transcription_sessions WHERE id = '" + sid + "'"),
            "enlive_recordingRecording " + sid + "running");
  EXPECT_TRUE(fs::exists(dir_of(sid) / "capture.lock"));
  EXPECT_EQ(keep_awake_->requests(), 1);
  EXPECT_FALSE(state_.start_in_progress.load());

  EXPECT_EQ(start().error(), "ai.transcription.recording.error.alreadyActive");
  wait_bytes(sid, 32000);
  const auto live = recording_status(db_, rt_, state_, "default", sid);
  ASSERT_TRUE(live) << live.error();
  EXPECT_TRUE(live->active);
  EXPECT_EQ(live->duration_ms, 2000);
  EXPECT_EQ(live->non_zero_samples, 16000);
  EXPECT_EQ(live->peak_sample_level, 1000);
  EXPECT_TRUE(live->input_detected);
  EXPECT_EQ(query_int(conn_, "SELECT bytes_written FROM transcription_recordings"), 32000) << "status writes the row";

  EXPECT_EQ(recording_resume(db_, rt_, state_, "default", sid).error(), "ai.transcription.recording.error.notPaused");
  const auto paused = recording_pause(db_, rt_, state_, "default", sid);
  ASSERT_TRUE(paused) << paused.error();
  EXPECT_TRUE(paused->paused);
  EXPECT_EQ(paused->status, "paused");
  EXPECT_EQ(recording_pause(db_, rt_, state_, "default", sid).error(), "ai.transcription.recording.error.notRecording");
  EXPECT_EQ(recording_pause(db_, rt_, state_, "default", "other").error(),
            "ai.transcription.recording.error.activeMismatch");
  const auto resumed = recording_resume(db_, rt_, state_, "default", sid);
  ASSERT_TRUE(resumed) << resumed.error();
  EXPECT_EQ(resumed->status, "recording");
  EXPECT_FALSE(resumed->paused);
  ASSERT_TRUE(recording_pause(db_, rt_, state_, "default", sid));

  const auto stopped = recording_stop(db_, rt_, jobs_, state_, "default", sid);
  ASSERT_TRUE(stopped) << stopped.error();
  EXPECT_EQ(stopped->status, "stopped");
  EXPECT_FALSE(stopped->active);
  EXPECT_FALSE(stopped->paused);
  EXPECT_EQ(stopped->non_zero_samples, 16000);
  ASSERT_TRUE(stopped->transcription_job);
  EXPECT_EQ(stopped->transcription_job->job_id, "job-1");
  ASSERT_EQ(calls_.size(), 1u);
  EXPECT_EQ(calls_[0].session_id, sid);
  EXPECT_FALSE(calls_[0].allow_aborted);
  EXPECT_EQ(row(sid), "stopped|-|running|-");
  EXPECT_FALSE(fs::exists(dir_of(sid) / "capture.lock"));
  const auto wav = read_all(dir_of(sid) / "capture.wav");
  ASSERT_EQ(wav.size(), 44u + 32000u);
  EXPECT_EQ(le32(wav, 4), 32036u);
  EXPECT_EQ(le32(wav, 40), 32000u);
  const auto meta = nlohmann::json::parse(read_all(dir_of(sid) / "capture.meta.json"));
  EXPECT_EQ(meta["status"], "stopped");
  ASSERT_EQ(meta["pauseSpans"].size(), 2u);
  EXPECT_EQ(meta["pauseSpans"][1]["endedAt"], meta["stoppedAt"]) << "the open pause ends at the stop";
  EXPECT_EQ(keep_awake_->withdrawals(), 1);
  EXPECT_FALSE(**state_.slot.lock());
  EXPECT_EQ(recording_stop(db_, rt_, jobs_, state_, "default", sid).error(), "ai.transcription.recording.error.notActive");

  const auto json_text = json::to_text(*stopped);
  ASSERT_TRUE(json_text);
  const auto parsed = nlohmann::json::parse(*json_text);
  std::vector<std::string> keys;
  for (const auto& [k, v] : parsed.items()) keys.push_back(k);
  EXPECT_EQ(keys.size(), 19u);
  EXPECT_TRUE(json_text->starts_with("{\"sessionId\":")) << *json_text;
}

TEST_F(RecordingCommands, SilenceOfASecondOrMoreIsAbortedWithoutTranscription) {
  struct Case {
    std::size_t frames;
    const char* outcome;
    std::size_t hook_calls;
  };
  for (const Case c : {Case{8000, "aborted|ai.transcription.recording.error.noAudioDetected|failed|"
                                  "ai.transcription.recording.error.noAudioDetected",
                            0},
                       Case{7200, "stopped|-|running|-", 1}}) {
    calls_.clear();
    use_devices({{.name = "m", .config = {1, 8000, audio::SampleFormat::I16}, .silence_frames = c.frames}});
    const auto started = start();
    ASSERT_TRUE(started) << started.error();
    wait_bytes(started->session_id, static_cast<std::int64_t>(c.frames * 2));
    const auto stopped = recording_stop(db_, rt_, jobs_, state_, "default", started->session_id);
    ASSERT_TRUE(stopped) << stopped.error();
    EXPECT_EQ(row(started->session_id), c.outcome) << c.frames;
    EXPECT_EQ(calls_.size(), c.hook_calls);
    EXPECT_FALSE(stopped->input_detected);
  }
}

TEST_F(RecordingCommands, RefusedTranscriptionAbortsTheStoppedRecording) {
  for (const bool installed : {true, false}) {
    hook_error_ = "ai.transcription.error.runtimeMissing";
    if (!installed) install_transcription_start_from_recording({});
    const auto started = start();
    ASSERT_TRUE(started) << started.error();
    const std::string expected = installed ? *hook_error_ : std::string(kTranscriptionStartMissing);
    EXPECT_EQ(recording_stop(db_, rt_, jobs_, state_, "default", started->session_id).error(), expected);
    EXPECT_EQ(row(started->session_id), "aborted|" + expected + "|failed|" + expected);
    EXPECT_FALSE(**state_.slot.lock());
  }
}

// A silent recording whose session cannot be marked failed is answered with
// why (the row would otherwise claim a session still running); the stop
// releases the recording all the same.
TEST_F(RecordingCommands, ASilentStopWhoseSessionCannotBeMarkedAnswersWhy) {
  use_devices({{.name = "m", .config = {1, 8000, audio::SampleFormat::I16}, .silence_frames = 8000}});
  const auto started = start();
  ASSERT_TRUE(started) << started.error();
  wait_bytes(started->session_id, 16000);
  exec_sql(conn_, "CREATE TRIGGER refuse BEFORE UPDATE ON transcription_sessions BEGIN "
                  "SELECT RAISE(ABORT, 'refused'); END");
  EXPECT_EQ(recording_stop(db_, rt_, jobs_, state_, "default", started->session_id).error(),
            "DB recording session status update failed: refused");
  EXPECT_EQ(row(started->session_id), "aborted|ai.transcription.recording.error.noAudioDetected|running|-");
  EXPECT_TRUE(calls_.empty());
  EXPECT_FALSE(**state_.slot.lock());
  EXPECT_FALSE(fs::exists(dir_of(started->session_id) / "capture.lock"));
}

// A start that fails after its rows answers its own error. Rows that cannot
// be marked aborted keep the capture lock, so that the next start's repair
// ends the recording; rows that can are aborted and the lock goes.
TEST_F(RecordingCommands, AFailedStartWhoseRowsCannotBeAbortedKeepsItsLock) {
  struct Case {
    const char* refused_table;  // null: nothing refused
    std::string row;
    bool lock_kept;
  };
  const std::string error = "ai.transcription.recording.error.unsupportedSampleFormat: I64";
  const Case cases[] = {
      {"transcription_recordings", "recording|-|failed|" + error, true},
      {"transcription_sessions", "aborted|" + error + "|running|-", true},
      {nullptr, "aborted|" + error + "|failed|" + error, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.refused_table ? c.refused_table : "nothing refused");
    use_devices({{.name = "wide", .config = {1, 8000, audio::SampleFormat::I64}}});
    if (c.refused_table) {
      exec_sql(conn_, std::string("CREATE TRIGGER refuse BEFORE UPDATE ON ") + c.refused_table +
                          " BEGIN SELECT RAISE(ABORT, 'refused'); END");
    }
    EXPECT_EQ(start().error(), error);
    const auto sid = query_value(conn_, "SELECT session_id FROM transcription_recordings").value_or("");
    EXPECT_EQ(row(sid), c.row);
    EXPECT_EQ(fs::exists(dir_of(sid) / "capture.lock"), c.lock_kept);
    EXPECT_FALSE(**state_.slot.lock());
    exec_sql(conn_, "DROP TRIGGER IF EXISTS refuse");
    exec_sql(conn_, "DELETE FROM transcription_sessions");
  }
}

TEST_F(RecordingCommands, StartRefusalsTouchNothing) {
  struct Case {
    std::optional<std::string> language;
    std::optional<std::string> device;
    std::string error;
  };
  const std::string missing = "ai.transcription.recording.error.inputDeviceMissing";
  for (const auto& c : std::vector<Case>{{"es", std::nullopt, "ai.transcription.error.unsupportedLanguage"},
                                         {std::nullopt, "input-", missing},
                                         {std::nullopt, "input--1", missing},
                                         {std::nullopt, "mic-0", missing},
                                         {std::nullopt, "input-2", missing},
                                         {std::nullopt, "input-99999999999999999999999", missing}}) {
    EXPECT_EQ(start("default", c.language, c.device).error(), c.error) << c.device.value_or("-");
  }
  state_.start_in_progress.store(true);
  EXPECT_EQ(start().error(), "ai.transcription.recording.error.alreadyActive");
  state_.start_in_progress.store(false);
  use_devices({}, std::nullopt);
  EXPECT_EQ(start().error(), "ai.transcription.recording.error.noInputDevice");
  EXPECT_EQ(query_int(conn_, "SELECT count(*) FROM transcription_sessions"), 0);
  EXPECT_FALSE(fs::exists(state_.recordings_root));
  EXPECT_FALSE(state_.start_in_progress.load());

  use_devices({{.name = "a", .config = {1, 8000, audio::SampleFormat::I16}},
               {.name = "b", .config = {2, 16000, audio::SampleFormat::F32}}});
  const auto second = start("default", " ", " input-+1 ");
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(second->sample_rate, 16000);
  EXPECT_EQ(second->channels, 2);
  EXPECT_EQ(query_value(conn_, "SELECT selected_language FROM transcription_sessions"), "auto");
}

TEST_F(RecordingCommands, StreamThatFailsToStartLeavesAnAbortedRecording) {
  struct Case {
    audio::SyntheticDevice device;
    std::function<std::thread(std::function<void()>)> start_thread;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{.name = "wide", .config = {1, 8000, audio::SampleFormat::I64}}, {},
       "ai.transcription.recording.error.unsupportedSampleFormat: I64"},
      // A capture thread that reports only once the start's wait has run out.
      {{.name = "slow", .config = {1, 8000, audio::SampleFormat::I16}},
       [this](std::function<void()> body) {
         return std::thread([this, body = std::move(body)] {
           const auto sleep = clock_.clock().sleep;
           while (clock_.ms.load() < 11000) sleep(100ms);
           body();
         });
       },
       "ai.transcription.recording.error.streamStartup: timed out waiting on channel"},
      {{.name = "m", .config = {1, 8000, audio::SampleFormat::I16}},
       [](std::function<void()>) -> std::thread {
         throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
       },
       "ai.transcription.recording.error.streamStartup: Resource temporarily unavailable (os error 11)"},
  };
  for (const auto& c : cases) {
    use_devices({c.device});
    state_.start_thread = c.start_thread ? c.start_thread : clock_.thread_starter();
    EXPECT_EQ(start().error(), c.error);
    const auto sid = query_value(conn_, "SELECT session_id FROM transcription_recordings"
)
                         .value_or("");
    EXPECT_EQ(row(sid), "aborted|" + c.error + "|failed|" + c.error);
    EXPECT_TRUE(fs::exists(dir_of(sid) / "capture.wav"));
    EXPECT_FALSE(fs::exists(dir_of(sid) / "capture.lock"));
    EXPECT_FALSE(**state_.slot.lock());
    EXPECT_FALSE(state_.start_in_progress.load());
    exec_sql(conn_, "DELETE FROM transcription_sessions");
  }
  EXPECT_EQ(keep_awake_->requests(), 0);
}

TEST_F(RecordingCommands, CancelRemovesDirectoryAndRowsOfRunningAndStoppedSessions) {
  const auto running = start();
  ASSERT_TRUE(running) << running.error();
  ASSERT_TRUE(recording_cancel(db_, rt_, state_, " ", running->session_id));
  EXPECT_FALSE(fs::exists(dir_of(running->session_id)));
  EXPECT_EQ(row(running->session_id), "<none>");
  EXPECT_FALSE(**state_.slot.lock());
  EXPECT_EQ(keep_awake_->withdrawals(), 1);

  const auto stopped = start();
  ASSERT_TRUE(stopped) << stopped.error();
  ASSERT_TRUE(recording_stop(db_, rt_, jobs_, state_, "default", stopped->session_id));
  exec_sql(conn_, "INSERT INTO transcription_speakers(session_id, speaker_id, position, label_mode, display_name) "
                  "VALUES ('" + stopped->session_id + "', 'speaker-1', 0, 'anonymous', 'A')");
  ASSERT_TRUE(recording_cancel(db_, rt_, state_, "default", stopped->session_id));
  EXPECT_FALSE(fs::exists(dir_of(stopped->session_id)));
  EXPECT_EQ(query_int(conn_, "SELECT count(*) FROM transcription_speakers"), 0);
  EXPECT_EQ(query_int(conn_, "SELECT count(*) FROM transcription_sessions"), 0);
  EXPECT_EQ(recording_cancel(db_, rt_, state_, "default", "nobody").error(),
            "ai.transcription.recording.error.notFound");
}

// A stop hands its session to the transcription with the capture lock
// still held at its name, so another process's start-up pass run in that
// moment (here from inside the hand-off) leaves the stopped recording and
// its running session alone; the lock goes once the hand-off is done.
TEST_F(RecordingCommands, AStopHoldsItsLockUntilTheSessionIsHandedOn) {
  const auto started = start();
  ASSERT_TRUE(started) << started.error();
  const std::string sid = started->session_id;
  wait_bytes(sid, 32000);
  std::optional<CaptureLockProbe::State> seen;
  std::optional<std::size_t> ended;
  install_transcription_start_from_recording(
      [&](db::DatabaseState&, transcription::TranscriptionState&, const std::string& ws, const std::string&,
          state::NativeWorkspaceOperationToken, bool) -> Result<transcription::TranscriptionJobRecord> {
        if (const files::UniqueFd dir(::open(dir_of(sid).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); dir.valid()) {
          seen = try_capture_lock(dir.get()).state;
        }
        auto other = testing::open_test_db(path_);
        const auto pass = transcription::end_interrupted_recording_jobs(other, dir_.path(), 7);
        if (pass) ended = pass->sessions_ended;
        return transcription::TranscriptionJobRecord{.job_id = "job-1", .session_id = sid, .workspace_id = ws,
                                                     .status = "running"};
      });
  const auto stopped = recording_stop(db_, rt_, jobs_, state_, "default", sid);
  ASSERT_TRUE(stopped) << stopped.error();
  EXPECT_EQ(seen, CaptureLockProbe::State::Held);
  EXPECT_EQ(ended, 0u);
  EXPECT_EQ(row(sid), "stopped|-|running|-");
  EXPECT_FALSE(fs::exists(dir_of(sid) / "capture.lock"));
}

// A stop whose lock file cannot be removed still hands its recording on; the
// lock it leaves behind is no crash's. The next start-up leaves the finished
// transcription as it is, names the folder it could not clean and repairs a
// killed host's recording beside it; the lock goes once it can.
TEST_F(RecordingCommands, AStopsLeftoverLockSparesItsFinishedTranscription) {
  const auto started = start();
  ASSERT_TRUE(started) << started.error();
  const std::string sid = started->session_id;
  wait_bytes(sid, 32000);
  const fs::path lock = dir_of(sid) / "capture.lock";
  testing::BindMountOver stuck(lock);
  if (!stuck.mounted()) GTEST_SKIP() << "no lock file can be made unremovable here: " << stuck.why;
  const auto stopped = recording_stop(db_, rt_, jobs_, state_, "default", sid);
  ASSERT_TRUE(stopped) << stopped.error();
  ASSERT_TRUE(stopped->transcription_job);
  EXPECT_TRUE(fs::exists(lock));
  exec_sql(conn_, "UPDATE transcription_sessions SET status = 'completed' WHERE id = '" + sid + "'");
  ASSERT_TRUE(insert_recording_session_rows(conn_, "default", "killed", "killed", 8000, 1, "auto", 5));
  fs::create_directories(dir_of("killed"));
  std::ofstream(dir_of("killed") / "capture.lock") << "{}";

  // The start-up passes, as the application runs them.
  transcription::clean_replacements_of_active_database(db_);
  const auto repaired = repair_recordings_on_startup(db_, state_.recordings_root);
  ASSERT_FALSE(repaired);
  EXPECT_EQ(repaired.error(),
            "recording " + sid + ": Failed to remove recording lock: Device or resource busy (os error 16)");
  EXPECT_EQ(row(sid), "stopped|-|completed|-");
  EXPECT_EQ(row("killed"), "aborted|ai.transcription.recording.error.abortedOnStartup|failed|"
                           "ai.transcription.recording.error.abortedOnStartup");
  EXPECT_FALSE(fs::exists(dir_of("killed") / "capture.lock"));

  stuck.release();
  const auto again = repair_recordings_on_startup(db_, state_.recordings_root);
  ASSERT_TRUE(again) << again.error();
  EXPECT_FALSE(fs::exists(lock));
  EXPECT_EQ(row(sid), "stopped|-|completed|-");
}

// The folder goes only once the rows' change has committed: a cancel whose
// rows stay keeps its recording's files.
TEST_F(RecordingCommands, ACancelWhoseRowsStayKeepsItsFolder) {
  const auto started = start();
  ASSERT_TRUE(started) << started.error();
  const std::string sid = started->session_id;
  ASSERT_TRUE(recording_stop(db_, rt_, jobs_, state_, "default", sid));
  exec_sql(conn_, "CREATE TRIGGER refuse BEFORE DELETE ON transcription_sessions BEGIN "
                  "SELECT RAISE(ABORT, 'refused'); END");
  EXPECT_EQ(recording_cancel(db_, rt_, state_, "default", sid).error(),
            "DB recording cancel session delete failed: refused");
  EXPECT_EQ(row(sid), "stopped|-|running|-");
  EXPECT_TRUE(fs::exists(dir_of(sid) / "capture.wav"));
  exec_sql(conn_, "DROP TRIGGER refuse");
  ASSERT_TRUE(recording_cancel(db_, rt_, state_, "default", sid));
  EXPECT_FALSE(fs::exists(dir_of(sid)));
}

// A cancel of the running recording whose transaction cannot begin (another
// connection holds the write lock past the busy time-out) answers why and
// leaves the recording as it was: still in its slot and capturing, its
// status "recording", its files in place. A later cancel works.
TEST_F(RecordingCommands, ALiveCancelThatCannotBeginLeavesTheRecordingRunning) {
  use_devices({{.name = "m", .config = {1, 8000, audio::SampleFormat::I16}, .silence_frames = 8000 * 600,
                .frames_per_buffer = 80, .paced = true}});
  const auto started = start();
  ASSERT_TRUE(started) << started.error();
  const std::string sid = started->session_id;
  wait_bytes(sid, 1600);
  exec_sql(conn_, "BEGIN IMMEDIATE");
  EXPECT_EQ(recording_cancel(db_, rt_, state_, "default", sid).error(),
            "DB recording cancel transaction failed: database is locked");
  exec_sql(conn_, "ROLLBACK");
  {
    auto slot = state_.slot.lock();
    ASSERT_TRUE(**slot);
    EXPECT_FALSE((***slot).stop_requested->load());
  }
  const auto status = recording_status(db_, rt_, state_, "default", sid);
  ASSERT_TRUE(status) << status.error();
  EXPECT_TRUE(status->active);
  EXPECT_EQ(status->status, "recording");
  // Still capturing: the byte count goes on growing.
  wait_bytes(sid, status->bytes_written + 1600);
  for (const char* file : {"capture.wav", "capture.meta.json", "capture.lock"}) {
    EXPECT_TRUE(fs::exists(dir_of(sid) / file)) << file;
  }
  ASSERT_TRUE(recording_cancel(db_, rt_, state_, "default", sid));
  EXPECT_FALSE(**state_.slot.lock());
  EXPECT_EQ(row(sid), "<none>");
  EXPECT_FALSE(fs::exists(dir_of(sid)));
  EXPECT_EQ(keep_awake_->withdrawals(), 1);
}

// A recording capturing from a paced microphone while the commands wait on
// the database: another connection holds the write lock past the busy
// time-out around each command sent through while_held.
class RecordingCommandsUnderHold : public RecordingCommands {
 protected:
  void SetUp() override {
    RecordingCommands::SetUp();
    use_devices({{.name = "m", .config = {1, 8000, audio::SampleFormat::I16}, .silence_frames = 8000 * 600,
                  .frames_per_buffer = 80, .paced = true}});
    const auto started = start();
    ASSERT_TRUE(started) << started.error();
    sid_ = started->session_id;
    wait_bytes(sid_, 1600);
    // Made after the fixture's own connection, which outlives it.
    hook_.emplace([this] { on_wait(); });
  }
  void TearDown() override {
    hook_.reset();
    RecordingCommands::TearDown();
  }

  off_t wav_size() {
    struct stat st {};
    return ::stat((dir_of(sid_) / "capture.wav").c_str(), &st) == 0 ? st.st_size : off_t{-1};
  }
  // Watched (`capturing`), each wait of the command waits in turn (bounded,
  // far past any scheduling delay) for capture.wav to grow; one that sees no
  // growth ends the watch, so a stalled capture costs one bound, not one per
  // wait.
  void on_wait() {
    ++watch_.waits;
    if (!watch_.capturing || watch_.stalled) return;
    if (watch_.waits == 1) watch_.last = wav_size();
    for (const auto until = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < until;) {
      if (const off_t now = wav_size(); now > watch_.last) {
        watch_.last = now;
        ++watch_.grown;
        return;
      }
      std::this_thread::sleep_for(1ms);
    }
    watch_.stalled = true;
  }
  template <class Command>
  auto while_held(bool capturing, Command command) {
    exec_sql(conn_, "BEGIN IMMEDIATE");
    exec_sql(conn_, "UPDATE transcription_sessions SET updated_at = updated_at + 1");
    watch_ = Watch{.capturing = capturing};
    auto answer = command();
    exec_sql(conn_, "ROLLBACK");
    EXPECT_GT(watch_.waits, 0) << "the command waited on the database";
    if (capturing) {
      EXPECT_FALSE(watch_.stalled) << "capture.wav stood still after " << watch_.grown << " of " << watch_.waits
                                   << " waits";
      EXPECT_EQ(watch_.grown, watch_.waits);
    }
    return answer;
  }
  // What the status answers: its status and whether it captures.
  std::string live() {
    auto s = recording_status(db_, rt_, state_, "default", sid_);
    EXPECT_TRUE(s) << s.error();
    return s ? s->status + (s->paused ? "|paused" : "|capturing") : "?";
  }
  // The row's status and capture.meta.json's. The capture rewrites the file
  // in place as it goes, so a read can meet it cut short: read again.
  std::string stored() {
    nlohmann::json meta;
    for (int i = 0; i < 1000; ++i) {
      meta = nlohmann::json::parse(read_all(dir_of(sid_) / "capture.meta.json"), nullptr, false);
      if (meta.is_object()) break;
    }
    return query_value(conn_, "SELECT status FROM transcription_recordings").value_or("?") + "|" +
           meta.value("status", std::string("?"));
  }
  void wait_growth() { wait_bytes(sid_, static_cast<std::int64_t>(wav_size()) - 44 + 1600); }

  const std::string locked_ = "DB recording update failed: database is locked";
  std::string sid_;
  struct Watch {
    bool capturing = false;
    int waits = 0;
    int grown = 0;
    bool stalled = false;
    off_t last = 0;
  } watch_;
  std::optional<DatabaseWaitHook> hook_;
};

// A status waiting on the database never stalls the capture: capture.wav
// grows through every one of its waits, and it answers the database's
// error. A pause that cannot write its row leaves the recording capturing,
// as its row, capture.meta.json and its status say; a later pause works.
TEST_F(RecordingCommandsUnderHold, AStatusOrAFailedPauseLeavesTheCaptureRunning) {
  EXPECT_EQ(while_held(true, [&] { return recording_status(db_, rt_, state_, "default", sid_); }).error(), locked_);

  EXPECT_EQ(while_held(false, [&] { return recording_pause(db_, rt_, state_, "default", sid_); }).error(), locked_);
  EXPECT_EQ(stored(), "recording|recording");
  EXPECT_EQ(live(), "recording|capturing");
  wait_growth();
  const auto paused = recording_pause(db_, rt_, state_, "default", sid_);
  ASSERT_TRUE(paused) << paused.error();
  EXPECT_EQ(stored(), "paused|paused");
}

// A resume waiting on the database captures all through its waits; when its
// row cannot be written it answers the database's error and the recording
// stays paused, as its row, capture.meta.json and its status say. A later
// resume works.
TEST_F(RecordingCommandsUnderHold, AResumeCapturesWhileItWaitsAndStaysPausedWhenItFails) {
  ASSERT_TRUE(recording_pause(db_, rt_, state_, "default", sid_));
  EXPECT_EQ(while_held(true, [&] { return recording_resume(db_, rt_, state_, "default", sid_); }).error(), locked_);
  EXPECT_EQ(live(), "paused|paused");
  EXPECT_EQ(stored(), "paused|paused");

  const auto resumed = recording_resume(db_, rt_, state_, "default", sid_);
  ASSERT_TRUE(resumed) << resumed.error();
  EXPECT_EQ(resumed->status, "recording");
  EXPECT_FALSE(resumed->paused);
  EXPECT_EQ(stored(), "recording|recording");
  wait_growth();
}

// The running recording's folder swapped for a link (to another recording's
// folder, or to a folder outside the data folder): pause, resume and stop
// write nothing through it and remove no lock file there; what they write
// goes to the recording's own folder, wherever it was moved.
TEST_F(RecordingCommands, PauseResumeAndStopWriteNothingThroughALink) {
  struct Case {
    const char* name;
    bool to_other_recording;
  };
  for (const Case c : {Case{"link to another recording's folder", true}, Case{"link out of the data folder", false}}) {
    SCOPED_TRACE(c.name);
    const fs::path target = c.to_other_recording ? state_.recordings_root / "other" : dir_.path() / "outside";
    fs::create_directories(target);
    for (const char* file : {"capture.wav", "capture.meta.json", "capture.lock"}) {
      std::ofstream(target / file) << "someone else's " << file;
    }
    const auto started = start();
    ASSERT_TRUE(started) << started.error();
    const std::string sid = started->session_id;
    const fs::path moved = dir_.path() / ("moved-" + sid);
    fs::rename(dir_of(sid), moved);
    fs::create_directory_symlink(target, dir_of(sid));
    ASSERT_TRUE(recording_pause(db_, rt_, state_, "default", sid));
    ASSERT_TRUE(recording_resume(db_, rt_, state_, "default", sid));
    const auto stopped = recording_stop(db_, rt_, jobs_, state_, "default", sid);
    ASSERT_TRUE(stopped) << stopped.error();
    for (const char* file : {"capture.wav", "capture.meta.json", "capture.lock"}) {
      EXPECT_EQ(read_all(target / file), std::string("someone else's ") + file);
    }
    EXPECT_NE(read_all(moved / "capture.meta.json").find("\"status\": \"stopped\""), std::string::npos);
    EXPECT_FALSE(fs::exists(moved / "capture.lock"));
    fs::remove(dir_of(sid));
    fs::remove_all(target);
  }
}

TEST_F(RecordingCommands, StatusOfRecordingsNotRunning) {
  const auto a = start();
  ASSERT_TRUE(a) << a.error();
  wait_bytes(a->session_id, 32000);
  ASSERT_TRUE(recording_stop(db_, rt_, jobs_, state_, "default", a->session_id));
  const auto b = start();
  ASSERT_TRUE(b) << b.error();
  const auto other = recording_status(db_, rt_, state_, "default", a->session_id);
  ASSERT_TRUE(other) << other.error();
  EXPECT_FALSE(other->active);
  EXPECT_EQ(other->non_zero_samples, 0);
  EXPECT_FALSE(other->input_detected);
  EXPECT_TRUE(other->audio_available);
  EXPECT_FALSE(other->transcription_job);
  EXPECT_EQ(recording_stop(db_, rt_, jobs_, state_, "default", a->session_id).error(),
            "ai.transcription.recording.error.activeMismatch");
  exec_sql(conn_, "UPDATE transcription_recordings SET audio_deleted_at = 5 WHERE session_id = '" + a->session_id + "'");
  EXPECT_FALSE(recording_status(db_, rt_, state_, "default", a->session_id)->audio_available);
  exec_sql(conn_, "PRAGMA foreign_keys = OFF");
  exec_sql(conn_, "DELETE FROM transcription_sessions WHERE id = '" + a->session_id + "'");
  EXPECT_EQ(recording_status(db_, rt_, state_, "default", a->session_id).error(),
            "ai.transcription.recording.error.notFound");
}

TEST_F(RecordingCommands, DeviceListMarksOneDefault) {
  use_devices({{.name = "Same"}, {.name = "Same"}, {.name = "  "}, {.name = "x", .name_fails = true}}, 1);
  const auto list = recording_list_input_devices(state_);
  ASSERT_TRUE(list) << list.error();
  ASSERT_EQ(list->size(), 4u);
  EXPECT_EQ((*list)[2].label, "Microphone 3");
  EXPECT_EQ((*list)[3].label, "Microphone 4");
  EXPECT_TRUE((*list)[0].is_default);
  EXPECT_FALSE((*list)[1].is_default);
  use_devices({}, std::nullopt);
  EXPECT_TRUE(recording_list_input_devices(state_)->empty());
  state_.audio_host.reset();
  state_.audio_unavailable = "no sound";
  EXPECT_EQ(recording_list_input_devices(state_).error(), "ai.transcription.recording.error.deviceListFailed: no sound");
}

TEST_F(RecordingCommands, RowWritesAndAStartWhoseRowsFailLeavesNothing) {
  exec_sql(conn_, "CREATE TRIGGER refuse BEFORE INSERT ON transcription_recordings BEGIN "
                  "SELECT RAISE(ABORT, 'refused'); END");
  EXPECT_EQ(start().error(), "DB recording row insert failed: refused");
  EXPECT_EQ(query_int(conn_, "SELECT count(*) FROM transcription_sessions"), 0) << "rolled back";
  EXPECT_TRUE(fs::is_empty(state_.recordings_root)) << "the directory with its lock is removed";
  exec_sql(conn_, "DROP TRIGGER refuse");

  ASSERT_TRUE(insert_recording_session_rows(conn_, "default", "s1", "s1", 16000, 1, "auto", 5));
  ASSERT_TRUE(update_recording_row(conn_, "default", "s1", "paused", 7, std::numeric_limits<std::uint64_t>::max(),
                                   std::nullopt, std::nullopt));
  EXPECT_EQ(query_rows(conn_, "SELECT status, duration_ms, bytes_written, stopped_at, last_error FROM "
                              "transcription_recordings"),
            std::vector<std::string>{"paused|7|9223372036854775807|<null>|<null>"});
  ASSERT_TRUE(recording_mark_session_failed(conn_, "default", "s1", std::nullopt, 9));
  EXPECT_EQ(query_rows(conn_, "SELECT status, error_message, updated_at FROM transcription_sessions"),
            std::vector<std::string>{"failed|<null>|9"});
  EXPECT_TRUE(update_recording_row(conn_, "default", "nobody", "stopped", 0, 0, 1, "x"));
  EXPECT_TRUE(recording_set_last_error(conn_, "other", "s1", "x"));
  EXPECT_EQ(query_value(conn_, "SELECT last_error FROM transcription_recordings"), std::nullopt);
}

TEST(RecordingRelease, EveryDropReleasesOnceAndMovedFromHandlesNothing) {
  auto keep_awake = std::make_shared<platform::CountingKeepAwake>();
  auto stop = std::make_shared<std::atomic<bool>>(false);
  {
    transcription::RecordingState state;
    transcription::ActiveRecording handle;
    handle.stop_requested = stop;
    handle.keep_awake = keep_awake;
    handle.keep_awake_active = true;
    // A capture thread still running when its handle goes: joined, not left.
    handle.capture_thread = std::thread([stop] {
      while (!stop->load()) std::this_thread::sleep_for(1ms);
    });
    transcription::ActiveRecording moved = std::move(handle);
    handle.release();
    EXPECT_EQ(keep_awake->withdrawals(), 0);
    **state.slot.lock() = std::move(moved);
  }
  EXPECT_TRUE(stop->load());
  EXPECT_EQ(keep_awake->withdrawals(), 1);
  transcription::ActiveRecording quiet;
  quiet.keep_awake = keep_awake;
  quiet.release();
  EXPECT_EQ(keep_awake->withdrawals(), 1) << "a handle that never asked withdraws nothing";
}

TEST(RecordingRelease, NewStateIsEmptyAndCreatesNothing) {
  const fs::path data = fs::temp_directory_path() / "tovemar-recording-state-never-made";
  const auto state = transcription::recording_state_new(data);
  EXPECT_EQ(state->recordings_root, data / "transcription" / "recordings");
  EXPECT_FALSE(fs::exists(data));
  EXPECT_FALSE(**state->slot.lock());
  EXPECT_FALSE(state->start_in_progress.load());
}

}  // namespace
}  // namespace tovemar::recording
