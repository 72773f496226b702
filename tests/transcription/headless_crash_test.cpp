// Upload replacements through tovemar-headless killed with SIGKILL at random
// points (while the upload is staged, converted, transcribed or committed):
// after each restart the workspace holds exactly its former sessions or
// exactly the new one, the clean-up at start-up (local file) or when the
// user's file is chosen again empties the replacement journal, no recording
// row names a missing directory and the file is sound. A recording's
// transcription killed, or cut short by a quit, ends recoverably.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "db/db_test_support.h"
#include "platform/child_process.h"
#include "support/answers.h"
#include "support/headless.h"
#include "support/signed_in_host.h"
#include "support/temp_dir.h"
#include "support/whisper_standin.h"

namespace tovemar::transcription {
namespace {

using nlohmann::json;
using testing::HeadlessProcess;
using testing::ok;
namespace fs = std::filesystem;


std::string read_text(const fs::path& p) {
  std::ifstream in(p);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

bool speak(const fs::path& wav, const std::string& words) {
  auto child = platform::ChildProcess::spawn({.program = "espeak-ng", .args = {"-w", wav.string(), words}});
  if (!child) return false;
  auto ended = child->wait();
  return ended && ended->success();
}

std::set<std::string> split(const std::string& text) {
  std::set<std::string> out;
  std::stringstream in(text);
  for (std::string item; std::getline(in, item, ',');) {
    if (!item.empty()) out.insert(item);
  }
  return out;
}

class TranscriptionHeadlessCrash : public ::testing::Test, protected testing::SignedInHome {
 protected:
  fs::path runtime_dir() const { return home.path() / "res" / "transcription"; }
  fs::path recordings_dir() const { return data_dir() / "transcription" / "recordings"; }
  // The local file, which the start-up opens and cleans up; or the signed-in
  // user's file, chosen after start-up as the interface does, whose switch
  // runs the clean-up.
  fs::path user_db() const {
    if (!user_file) return data_dir() / "tovemar.sqlite3";
    return SignedInHome::user_db();
  }

  std::unique_ptr<HeadlessProcess> start() {
    testing::HostEnv env{{"TOVEMAR_RESOURCE_DIR", (home.path() / "res").string()}};
    env.insert(extra_env.begin(), extra_env.end());
    return user_file ? SignedInHome::start(env) : launch(env);
  }
  // The host may hold the write lock for a moment (its own clean-up pass).
  std::string text(const std::string& query) {
    for (int attempt = 0;; ++attempt) {
      try {
        return testing::query_text(user_db(), query).value_or("");
      } catch (const std::exception&) {
        if (attempt == 100) throw;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    }
  }
  void sql(const std::string& statement) {
    for (int attempt = 0;; ++attempt) {
      try {
        testing::exec_sql(user_db(), statement);
        return;
      } catch (const std::exception&) {
        if (attempt == 100) throw;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    }
  }
  template <class F>
  bool eventually(F condition, std::chrono::seconds limit = std::chrono::seconds(20)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
  }

  void replace_and_kill_at_random_points();
  void recording_job_killed_at_random_points();
  // A spoken recording of the audio fixture made and stopped: its session
  // id, its transcription job started.
  std::string record_and_stop(HeadlessProcess& host, const fs::path& wav);
  // A scripted microphone that plays a spoken sentence (written to `wav`)
  // for the hosts this test starts; false when the sentence cannot be made.
  bool use_spoken_microphone(const fs::path& wav) {
    if (!speak(wav, "The budget meeting starts on Monday.")) return false;
    const json fixture = {{"devices", {{{"name", "Mic"}, {"sampleRate", 22050}, {"wav", wav.string()}}}},
                          {"defaultDevice", 0}};
    std::ofstream(home.path() / "audio.json") << fixture.dump();
    extra_env["TOVEMAR_AUDIO_FIXTURE"] = (home.path() / "audio.json").string();
    return true;
  }
  // The retried recording's session completed with its segments, nothing is
  // left to recover, and the host quits cleanly.
  void expect_retried_and_quit(HeadlessProcess& host, const json& ids) {
    const json done = ok(host, "transcription_get_session", ids);
    EXPECT_EQ(done["status"], "completed") << done.dump();
    EXPECT_FALSE(done["segments"].empty());
    EXPECT_TRUE(ok(host, "transcription_list_recoverable_recordings", {{"workspaceId", "default"}}).empty());
    host.close_input();
    EXPECT_EQ(host.wait_exit(), 0);
  }
  // The retried job once it has ended (up to 90 s: a loaded sanitizer build).
  json ended_job(HeadlessProcess& host, const json& job_id) {
    json job;
    EXPECT_TRUE(eventually(
        [&] {
          job = ok(host, "transcription_get_job", {{"workspaceId", "default"}, {"jobId", job_id}});
          return job["status"] != "running";
        },
        std::chrono::seconds(90)));
    return job;
  }
  // Speech-to-text runs so far in the stand-in's log (its "--help" probes
  // aside).
  int whisper_runs() const {
    std::ifstream in(runtime_dir() / "whisper-args.log");
    int n = 0;
    for (std::string line; std::getline(in, line);) n += line.find(" -of ") != std::string::npos ? 1 : 0;
    return n;
  }

  bool user_file = false;
  std::map<std::string, std::string> extra_env;
};

TEST_F(TranscriptionHeadlessCrash, ReplacementKilledAtRandomPointsLeavesOldOrNew) {
  replace_and_kill_at_random_points();
}

TEST_F(TranscriptionHeadlessCrash, ReplacementInAUserFileKilledAtRandomPointsLeavesOldOrNew) {
  user_file = true;
  replace_and_kill_at_random_points();
}

void TranscriptionHeadlessCrash::replace_and_kill_at_random_points() {
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);

  testing::write_transcription_runtime(runtime_dir());
  // Two seconds in the speech-to-text program widen the window between the
  // upload's start and its commit.
  std::ofstream(runtime_dir() / "whisper-mode") << "slow";
  const fs::path wav = home.path() / "spoken.wav";
  ASSERT_TRUE(speak(wav, "Hello, this is a short meeting about the budget."));
  const std::string wav_text = read_text(wav);
  json wav_bytes = json::array();
  for (unsigned char c : wav_text) wav_bytes.push_back(c);

  {
    auto host = start();
    // Two former sessions, one with its recording on disk.
    fs::create_directories(recordings_dir() / "rec-old");
    fs::copy_file(wav, recordings_dir() / "rec-old" / "capture.wav");
    sql("INSERT INTO transcription_sessions(id, workspace_id, source_kind, source_filename, status, created_at, "
        "updated_at) VALUES ('old-1', 'default', 'live_recording', 'Old', 'completed', 1, 1), "
        "('old-2', 'default', 'uploaded_file', 'o.wav', 'completed', 1, 1)");
    sql("INSERT INTO transcription_recordings(session_id, workspace_id, recording_dir_name, sample_rate, channels, "
        "bit_depth, duration_ms, bytes_written, capture_source, status, started_at) VALUES ('old-1', 'default', "
        "'rec-old', 22050, 1, 16, 0, 1000, 'microphone', 'completed', 1)");
    host->kill_hard();
  }

  std::set<std::string> current = {"old-1", "old-2"};
  constexpr int kRounds = 7;
  int replaced = 0;
  for (int r = 0; r <= kRounds; ++r) {
    SCOPED_TRACE("round " + std::to_string(r));
    auto host = start();
    // The clean-up at start-up, or at the switch to the file, has run: the
    // journal empties.
    EXPECT_TRUE(eventually([&] { return text("SELECT count(*) FROM transcription_replacement_cleanup") == "0"; }))
        << text("SELECT group_concat(kind || ':' || locator, ' ') FROM transcription_replacement_cleanup");
    const auto sessions = split(text("SELECT group_concat(id) FROM transcription_sessions"));
    if (sessions != current) {
      // Exactly the new session, whole.
      ASSERT_EQ(sessions.size(), 1u) << text("SELECT group_concat(id) FROM transcription_sessions");
      const std::string id = *sessions.begin();
      EXPECT_FALSE(current.contains(id));
      EXPECT_EQ(text("SELECT status FROM transcription_sessions WHERE id = '" + id + "'"), "completed");
      EXPECT_EQ(text("SELECT count(*) FROM transcription_segments WHERE session_id = '" + id + "'"), "2");
      current = sessions;
      ++replaced;
    }
    for (const auto& dir : split(text("SELECT group_concat(recording_dir_name) FROM transcription_recordings"))) {
      EXPECT_TRUE(fs::is_directory(recordings_dir() / dir)) << "recording row names missing " << dir;
    }
    EXPECT_EQ(text("PRAGMA quick_check"), "ok");
    if (r == kRounds) break;

    json input = {{"workspaceId", "default"}, {"fileName", "round.wav"}, {"mimeType", "audio/wav"},
                  {"sizeBytes", wav_text.size()}};
    if (r % 2 == 0) {
      input["fileBytes"] = wav_bytes;
    } else {
      input["sourcePath"] = wav.string();
    }
    host->send_line(json{{"id", "up"}, {"cmd", "transcription_replace_with_uploaded_file"}, {"args", {{"input", input}}}}
                        .dump());
    // Anywhere from staging to well after the commit; the odd rounds once
    // the job has been accepted, one of them after its commit for certain.
    if (r % 2 == 1) {
      const json answer = host->wait_answer("up", std::chrono::seconds(30));
      ASSERT_EQ(answer["ok"], true) << answer.dump();
      ASSERT_EQ(answer["result"]["status"], "running") << answer.dump();
    }
    const int delay = r == 3 ? 9000 : std::uniform_int_distribution<int>(0, 4000)(rng);
    std::this_thread::sleep_for(std::chrono::milliseconds(delay));
    host->kill_hard();
  }
  EXPECT_GE(replaced, 1);
  std::fprintf(stderr, "rounds whose replacement was committed before the kill: %d of %d\n", replaced, kRounds);
}

// A recording's transcription killed with its host while the speech-to-text
// program runs: after every restart (the start-up's clean-up of the local
// file, or the switch to the user's file) the session no longer claims to be
// running, its recording is offered for a retry, the job's folder is gone,
// and the retry, killed again at another point, finally completes.
TEST_F(TranscriptionHeadlessCrash, RecordingJobKilledAtRandomPointsEndsRecoverably) {
  recording_job_killed_at_random_points();
}

TEST_F(TranscriptionHeadlessCrash, RecordingJobInAUserFileKilledAtRandomPointsEndsRecoverably) {
  user_file = true;
  recording_job_killed_at_random_points();
}

void TranscriptionHeadlessCrash::recording_job_killed_at_random_points() {
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);

  testing::write_transcription_runtime(runtime_dir());
  // Two seconds in the speech-to-text program: the window for the kills.
  std::ofstream(runtime_dir() / "whisper-mode") << "slow";
  const fs::path wav = home.path() / "spoken.wav";
  ASSERT_TRUE(use_spoken_microphone(wav));
  const fs::path jobs = data_dir() / "transcription" / "jobs";
  const fs::path whisper_log = runtime_dir() / "whisper-args.log";
  // The speech-to-text runs so far (its "--help" probes aside).
  const auto runs = [&] {
    std::ifstream in(whisper_log);
    int n = 0;
    for (std::string line; std::getline(in, line);) n += line.find(" -of ") != std::string::npos ? 1 : 0;
    return n;
  };

  auto host = start();
  const std::string sid = ok(*host, "recording_start", {{"workspaceId", "default"}, {"selectedLanguage", "en"}})
                              .value("sessionId", "");
  ASSERT_FALSE(sid.empty());
  const json ids = {{"workspaceId", "default"}, {"sessionId", sid}};
  const auto wav_bytes = fs::file_size(wav) - 44;
  for (int i = 0; i < 500 && ok(*host, "recording_status", ids)["bytesWritten"] < wav_bytes; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  int before = runs();
  const json stopped = ok(*host, "recording_stop", ids);
  ASSERT_TRUE(stopped["transcriptionJob"].is_object()) << stopped.dump();

  constexpr int kKills = 4;
  for (int kill = 1; kill <= kKills; ++kill) {
    SCOPED_TRACE("kill " + std::to_string(kill));
    ASSERT_TRUE(eventually([&] { return runs() > before; }, std::chrono::seconds(90)))
        << "the speech-to-text program never ran";
    std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 1500)(rng)));
    host->kill_hard();

    host = start();
    EXPECT_EQ(text("SELECT count(*) FROM transcription_sessions WHERE status = 'running'"), "0");
    const json session = ok(*host, "transcription_get_session", ids);
    EXPECT_EQ(session["status"], "failed") << session.dump();
    EXPECT_EQ(session["errorMessage"], "ai.transcription.recording.error.abortedOnStartup");
    EXPECT_EQ(session["recording"]["status"], "aborted");
    EXPECT_EQ(session["recording"]["lastError"], "ai.transcription.recording.error.abortedOnStartup");
    const json recoverable = ok(*host, "transcription_list_recoverable_recordings", {{"workspaceId", "default"}});
    ASSERT_EQ(recoverable.size(), 1u) << recoverable.dump();
    EXPECT_EQ(recoverable[0]["id"], sid);
    EXPECT_TRUE(!fs::exists(jobs) || fs::is_empty(jobs)) << "the dead job's folder is gone";
    EXPECT_EQ(text("PRAGMA quick_check"), "ok");

    if (kill == kKills) std::ofstream(runtime_dir() / "whisper-mode") << "";
    before = runs();
    const json retried = ok(*host, "transcription_start_from_aborted_recording", ids);
    ASSERT_EQ(retried["status"], "running") << retried.dump();
    if (kill == kKills) {
      const json job = ended_job(*host, retried["jobId"]);
      EXPECT_EQ(job["status"], "completed") << job.dump();
    }
  }
  expect_retried_and_quit(*host, ids);
}

std::string TranscriptionHeadlessCrash::record_and_stop(HeadlessProcess& host, const fs::path& wav) {
  const std::string sid = ok(host, "recording_start", {{"workspaceId", "default"}, {"selectedLanguage", "en"}})
                              .value("sessionId", "");
  EXPECT_FALSE(sid.empty());
  const json ids = {{"workspaceId", "default"}, {"sessionId", sid}};
  const auto wav_bytes = fs::file_size(wav) - 44;
  for (int i = 0; i < 500 && ok(host, "recording_status", ids)["bytesWritten"] < wav_bytes; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const json stopped = ok(host, "recording_stop", ids);
  EXPECT_TRUE(stopped["transcriptionJob"].is_object()) << stopped.dump();
  return sid;
}

// A quit while a stopped recording's speech-to-text program runs (by
// app_quit, or by the end of the host's input) cancels nothing the user
// asked for: the rows stay as a crash leaves them, the next start ends the
// job as an interrupted one, the recording is offered for a retry and the
// retry completes.
TEST_F(TranscriptionHeadlessCrash, RecordingJobCutShortByAQuitIsOfferedForARetry) {
  testing::write_transcription_runtime(runtime_dir());
  const fs::path wav = home.path() / "spoken.wav";
  ASSERT_TRUE(use_spoken_microphone(wav));
  const fs::path jobs = data_dir() / "transcription" / "jobs";

  for (const std::string quit : {"app_quit", "end of input"}) {
    SCOPED_TRACE(quit);
    // A speech-to-text run of a minute: the quit comes in the middle of it.
    std::ofstream(runtime_dir() / "whisper-mode") << "sleep";
    auto host = start();
    const int before = whisper_runs();
    const std::string sid = record_and_stop(*host, wav);
    ASSERT_FALSE(sid.empty());
    const json ids = {{"workspaceId", "default"}, {"sessionId", sid}};
    ASSERT_TRUE(eventually([&] { return whisper_runs() > before; }, std::chrono::seconds(90)))
        << "the speech-to-text program never ran";
    if (quit == "app_quit") {
      EXPECT_EQ(host->call("app_quit")["ok"], true);
    } else {
      host->close_input();
    }
    ASSERT_EQ(host->wait_exit(), 0);
    EXPECT_EQ(text("SELECT s.status || '|' || r.status || '|' || coalesce(r.last_error, '-') FROM "
                   "transcription_sessions s JOIN transcription_recordings r ON r.session_id = s.id WHERE s.id = '" +
                   sid + "'"),
              "running|stopped|-")
        << "left as a crash leaves it";

    host = start();
    const json session = ok(*host, "transcription_get_session", ids);
    EXPECT_EQ(session["status"], "failed") << session.dump();
    EXPECT_EQ(session["errorMessage"], "ai.transcription.recording.error.abortedOnStartup");
    EXPECT_EQ(session["recording"]["status"], "aborted");
    const json recoverable = ok(*host, "transcription_list_recoverable_recordings", {{"workspaceId", "default"}});
    ASSERT_EQ(recoverable.size(), 1u) << recoverable.dump();
    EXPECT_EQ(recoverable[0]["id"], sid);
    EXPECT_TRUE(!fs::exists(jobs) || fs::is_empty(jobs)) << "the job's folder is gone";

    std::ofstream(runtime_dir() / "whisper-mode") << "";
    const json retried = ok(*host, "transcription_start_from_aborted_recording", ids);
    ASSERT_EQ(retried["status"], "running") << retried.dump();
    const json job = ended_job(*host, retried["jobId"]);
    ASSERT_EQ(job["status"], "completed") << job.dump();
    expect_retried_and_quit(*host, ids);
  }
}

}  // namespace
}  // namespace tovemar::transcription
