// Transcription jobs through tovemar-headless: spoken audio uploaded by bytes
// and by path, normalised by the real audio converter, transcribed by the
// stand-in program and committed in place of the workspace's sessions; a
// recording retried from its aborted state; a quit during a job; and the
// clean-up of a file that becomes the active one after start-up.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <nlohmann/json.hpp>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "db/db_test_support.h"
#include "platform/child_process.h"
#include "features/transcription/commands/transcription_jobs.h"
#include "support/answers.h"
#include "support/headless.h"
#include "support/signed_in_host.h"
#include "support/process_io.h"
#include "support/temp_dir.h"
#include "support/whisper_standin.h"

namespace tovemar::transcription {
namespace {

using nlohmann::json;
using testing::HeadlessProcess;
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

class TranscriptionHeadlessJobs : public ::testing::Test, protected testing::SignedInHome {
 protected:
  void SetUp() override {
    testing::write_transcription_runtime(runtime_dir());
    ASSERT_NO_FATAL_FAILURE(testing::sign_in_abc(host));
  }
  fs::path runtime_dir() const { return home.path() / "res" / "transcription"; }
  // The host may hold the write lock for a moment (its own clean-up pass).
  void sql(const std::string& text) {
    for (int attempt = 0;; ++attempt) {
      try {
        testing::exec_sql(user_db(), text);
        return;
      } catch (const std::exception&) {
        if (attempt == 100) throw;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    }
  }
  // Until the condition holds (the clean-up after a job runs after its
  // record has ended).
  template <class F>
  bool eventually(F condition) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!condition()) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
  }
  std::string text(const std::string& query) {
    for (int attempt = 0;; ++attempt) {
      try {
        return testing::query_text(user_db(), query).value_or("<null>");
      } catch (const std::exception&) {
        if (attempt == 100) throw;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    }
  }

  json ok(const std::string& cmd, const json& args) { return tovemar::testing::ok(host, cmd, args); }
  json wait_job(const std::string& job_id) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < until) {
      const auto job = ok("transcription_get_job", {{"workspaceId", "default"}, {"jobId", job_id}});
      if (job.is_null() || job["status"] != "running") return job;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ADD_FAILURE() << "job did not end";
    return {};
  }
  json upload(const json& input, const std::optional<json>& expected = std::nullopt) {
    json args = {{"input", input}};
    if (expected) args["expectedOperation"] = *expected;
    return host.call("transcription_replace_with_uploaded_file", args);
  }

  HeadlessProcess host{home.path().string(),
                       {{"TZ", "UTC"}, {"TOVEMAR_RESOURCE_DIR", (home.path() / "res").string()}}};
};

TEST_F(TranscriptionHeadlessJobs, UploadsReplaceTheWorkspacesTranscription) {
  sql("INSERT INTO transcription_sessions(id, workspace_id, source_kind, source_filename, status, created_at, "
      "updated_at) VALUES ('old', 'default', 'live_recording', 'Old', 'completed', 1, 1)");
  const fs::path wav = home.path() / "spoken.wav";
  ASSERT_TRUE(speak(wav, "Hello, this is a short meeting about the budget."));
  const std::string bytes_text = read_text(wav);
  json bytes = json::array();
  for (unsigned char c : bytes_text) bytes.push_back(c);

  const auto scope = ok("transcription_capture_upload_scope", {{"workspaceId", "default"}});
  const auto by_bytes = upload({{"workspaceId", "default"}, {"fileName", "spoken.wav"}, {"mimeType", "audio/wav"},
                                {"sizeBytes", bytes.size()}, {"fileBytes", bytes}},
                               scope);
  ASSERT_EQ(by_bytes["ok"], true) << by_bytes.dump();
  ASSERT_EQ(by_bytes["result"]["status"], "running");
  // While the job runs the pending upload names it; a job that already
  // finished has nothing pending, which the wait below then shows.
  const auto pending = ok("transcription_get_pending_upload", {{"workspaceId", " "}});
  if (!pending.is_null()) {
    EXPECT_EQ(pending["jobId"], by_bytes["result"]["jobId"]);
  }
  auto job = wait_job(by_bytes["result"]["jobId"]);
  ASSERT_EQ(job["status"], "completed") << job.dump();
  EXPECT_TRUE(ok("transcription_get_pending_upload", {{"workspaceId", "default"}}).is_null());

  auto sessions = ok("transcription_list_sessions", {{"workspaceId", "default"}});
  ASSERT_EQ(sessions.size(), 1u);
  const auto& session = sessions[0];
  EXPECT_EQ(session["id"], by_bytes["result"]["sessionId"]);
  EXPECT_EQ(session["status"], "completed");
  EXPECT_EQ(session["sourceKind"], "uploaded_file");
  EXPECT_EQ(session["segments"].size(), 2u);
  EXPECT_EQ(session["speakers"][0]["displayName"], "Speaker 1");
  const auto& recording = session["recording"];
  EXPECT_EQ(recording["sampleRate"], 16000);
  EXPECT_EQ(recording["channels"], 1);
  EXPECT_EQ(recording["bitDepth"], 16);
  EXPECT_EQ(recording["audioAvailable"], true);
  const fs::path capture = data_dir() / "transcription" / "recordings" / session["id"].get<std::string>() / "capture.wav";
  EXPECT_EQ(recording["bytesWritten"], fs::file_size(capture));
  EXPECT_EQ(text("SELECT count(*) FROM transcription_sessions"), "1");

  // By path: the stored session is replaced again.
  const auto by_path = upload({{"workspaceId", "default"}, {"fileName", "again.wav"}, {"mimeType", "audio/wav"},
                               {"sizeBytes", bytes.size()}, {"sourcePath", wav.string()}});
  ASSERT_EQ(by_path["ok"], true) << by_path.dump();
  job = wait_job(by_path["result"]["jobId"]);
  ASSERT_EQ(job["status"], "completed") << job.dump();
  EXPECT_EQ(text("SELECT group_concat(source_filename) FROM transcription_sessions"), "again.wav");
  EXPECT_TRUE(eventually([&] { return !fs::exists(capture.parent_path()); }))
      << "the replaced recording's directory is cleaned up";
  EXPECT_TRUE(eventually([&] { return text("SELECT count(*) FROM transcription_replacement_cleanup") == "0"; }));

  // Refusals resolve as failed records.
  for (const auto& [name, size, error] : std::vector<std::tuple<std::string, int, std::string>>{
           {"notes.txt", 3, "ai.transcription.error.unsupportedFormat"}, {"a.wav", 0, "ai.transcription.error.emptyFile"}}) {
    const auto refused = host.call("transcription_start_uploaded_file",
                                   {{"input", {{"workspaceId", "default"}, {"fileName", name}, {"mimeType", "x"},
                                               {"sizeBytes", size}, {"fileBytes", {1, 2, 3}}}}});
    ASSERT_EQ(refused["ok"], true) << refused.dump();
    EXPECT_EQ(refused["result"]["status"], "failed");
    EXPECT_EQ(refused["result"]["errorMessage"], error);
  }
  // A scope captured before the database was switched is stale.
  ASSERT_EQ(host.call("db_use_user", {{"userId", "xyz"}})["ok"], true);
  const auto stale = upload({{"workspaceId", "default"}, {"fileName", "x.wav"}, {"mimeType", "audio/wav"},
                             {"sizeBytes", bytes.size()}, {"fileBytes", bytes}},
                            scope);
  EXPECT_EQ(stale["error"], "ai.transcription.error.canceled") << stale.dump();
}

// A file larger than the limit on the disk but small in what the interface
// says is refused with the limit's text before a byte of it is copied.
TEST_F(TranscriptionHeadlessJobs, AFileAboveTheLimitIsRefusedBeforeAByteIsCopied) {
  const fs::path big = home.path() / "big.wav";
  {
    const int fd = ::open(big.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(kMaxUploadBytes + 1)), 0) << "a hole, no room taken";
    ::close(fd);
  }
  const auto pid = testing::only_child_named("tovemar-headless");
  ASSERT_TRUE(pid);
  const json input = {{"workspaceId", "default"}, {"fileName", "big.wav"}, {"mimeType", "audio/wav"},
                      {"sizeBytes", 1000}, {"sourcePath", big.string()}};
  for (const char* cmd : {"transcription_start_uploaded_file", "transcription_replace_with_uploaded_file"}) {
    const auto before = testing::bytes_written_by(*pid);
    ASSERT_TRUE(before);
    const auto refused = host.call(cmd, {{"input", input}});
    ASSERT_EQ(refused["ok"], true) << refused.dump();
    EXPECT_EQ(refused["result"]["status"], "failed") << cmd;
    EXPECT_EQ(refused["result"]["errorMessage"], "ai.transcription.error.fileTooLarge") << cmd;
    // Answers and the database's few pages, never the file's 768 MB.
    EXPECT_LT(*testing::bytes_written_by(*pid) - *before, 1u << 20) << cmd;
    const fs::path jobs = data_dir() / "transcription" / "jobs";
    EXPECT_TRUE(!fs::exists(jobs) || fs::is_empty(jobs)) << cmd;
  }
}

// Directories a crash left behind in a user's file are worked off when that
// file is chosen, not only at the next start-up or the next job's end.
TEST_F(TranscriptionHeadlessJobs, ASwitchCleansTheChosenFilesJournal) {
  ok("db_use_local", json::object());
  const fs::path jobs = data_dir() / "transcription" / "jobs";
  for (const char* id : {"left", "held"}) {
    fs::create_directories(jobs / id);
    std::ofstream(jobs / id / "upload.wav") << "RIFF";
    std::ofstream(jobs / id / ".replacement-lease");
    sql(std::string("INSERT INTO transcription_replacement_cleanup(kind, locator, workspace_id) VALUES ('job', '") +
        id + "', 'default')");
  }
  // A live job of another process still holds its directory.
  const int lease = ::open((jobs / "held" / ".replacement-lease").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(lease, 0);
  ASSERT_EQ(::flock(lease, LOCK_EX | LOCK_NB), 0);

  ok("db_use_local", json::object());
  EXPECT_EQ(text("SELECT count(*) FROM transcription_replacement_cleanup"), "2") << "another file was active";
  ok("db_use_user", {{"userId", "abc"}});
  EXPECT_FALSE(fs::exists(jobs / "left"));
  EXPECT_TRUE(fs::exists(jobs / "held" / "upload.wav"));
  EXPECT_EQ(text("SELECT group_concat(locator) FROM transcription_replacement_cleanup"), "held");

  // Choosing the same file again changes nothing; the next switch to it,
  // after the lease was let go, takes the rest.
  ::close(lease);
  ok("db_use_user", {{"userId", "abc"}});
  EXPECT_TRUE(fs::exists(jobs / "held"));
  ok("db_use_local", json::object());
  ok("db_use_user", {{"userId", "abc"}});
  EXPECT_FALSE(fs::exists(jobs / "held"));
  EXPECT_EQ(text("SELECT count(*) FROM transcription_replacement_cleanup"), "0");
}

TEST_F(TranscriptionHeadlessJobs, AbortedRecordingIsRetriedAndAQuitLeavesItsJobToTheNextStart) {
  const fs::path dir = data_dir() / "transcription" / "recordings" / "rec-1";
  fs::create_directories(dir);
  ASSERT_TRUE(speak(dir / "capture.wav", "We agreed to send the report on Friday."));
  sql("INSERT INTO transcription_sessions(id, workspace_id, source_kind, source_filename, status, created_at, "
      "updated_at, selected_language) VALUES ('s1', 'default', 'live_recording', 'Meeting', 'failed', 1, 1, 'en')");
  sql("INSERT INTO transcription_recordings(session_id, workspace_id, recording_dir_name, sample_rate, channels, "
      "bit_depth, duration_ms, bytes_written, capture_source, status, started_at) VALUES ('s1', 'default', 'rec-1', "
      "22050, 1, 16, 0, 1000, 'microphone', 'aborted', 1)");
  EXPECT_EQ(ok("transcription_list_recoverable_recordings", {{"workspaceId", "default"}}).size(), 1u);
  auto started = ok("transcription_start_from_aborted_recording", {{"workspaceId", "default"}, {"sessionId", "s1"}});
  ASSERT_EQ(started["status"], "running");
  auto job = wait_job(started["jobId"]);
  ASSERT_EQ(job["status"], "completed") << job.dump();
  EXPECT_EQ(text("SELECT status || '|' || source_language FROM transcription_sessions WHERE id = 's1'"),
            "completed|sv");

  // Again, with a program that would run for a minute, then quit.
  std::ofstream(runtime_dir() / "whisper-mode") << "sleep";
  started = ok("transcription_start_from_aborted_recording", {{"workspaceId", "default"}, {"sessionId", "s1"}});
  ASSERT_EQ(started["status"], "running");
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // The probe and the first run are logged already; wait for the second run.
  while (true) {
    const std::string log = read_text(runtime_dir() / "whisper-args.log");
    if (std::count(log.begin(), log.end(), '\n') >= 3) break;
    ASSERT_LT(std::chrono::steady_clock::now(), until);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const auto t0 = std::chrono::steady_clock::now();
  host.close_input();
  EXPECT_EQ(host.wait_exit(), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
  // The user canceled nothing: the rows stay as a crash leaves them, for
  // the next start to end as an interrupted job.
  EXPECT_EQ(text("SELECT status || '|' || coalesce(error_message, '-') FROM transcription_sessions WHERE id = 's1'"),
            "running|-");
  EXPECT_EQ(text("SELECT status || '|' || coalesce(last_error, '-') FROM transcription_recordings "
                 "WHERE session_id = 's1'"),
            "aborted|-");
}

// A program held up between fork and exec (as one caught inside a
// sanitizer's runtime is) never reports that it started: the audio
// converter's run, and the speech program's help probe (whose own limit is
// eight seconds). The job's cancel stops it at once, and the job gives back
// its folder and lease.
TEST_F(TranscriptionHeadlessJobs, ACancelReachesAProgramThatNeverStarted) {
  host.close_input();
  ASSERT_EQ(host.wait_exit(), 0);
  const fs::path wav = home.path() / "spoken.wav";
  ASSERT_TRUE(speak(wav, "Short."));
  struct Case {
    const char* stalls;
    const char* what;
  };
  for (const Case c : {Case{"ffmpeg", "the converter's run"}, Case{"whisper-cli", "the speech program's probe"}}) {
    SCOPED_TRACE(c.what);
    HeadlessProcess stalling{home.path().string(),
                             {{"TZ", "UTC"},
                              {"TOVEMAR_RESOURCE_DIR", (home.path() / "res").string()},
                              {"TOVEMAR_HEADLESS_STALL_BEFORE_EXEC", c.stalls}}};
    ASSERT_NO_FATAL_FAILURE(testing::sign_in_abc(stalling));
    const auto started = stalling.call("transcription_replace_with_uploaded_file",
                                       {{"input", {{"workspaceId", "default"}, {"fileName", "s.wav"},
                                                   {"mimeType", "audio/wav"}, {"sizeBytes", fs::file_size(wav)},
                                                   {"sourcePath", wav.string()}}}});
    ASSERT_EQ(started["ok"], true) << started.dump();
    const std::string job_id = started["result"]["jobId"];
    ASSERT_TRUE(eventually([&] { return !testing::unstarted_children(stalling.pid()).empty(); })) << "it stalls";
    const fs::path job_dir = data_dir() / "transcription" / "jobs" / job_id;
    EXPECT_TRUE(fs::exists(job_dir));

    const auto cancel_sent = std::chrono::steady_clock::now();
    const auto canceled = tovemar::testing::ok(stalling, "transcription_cancel_job",
                                               {{"workspaceId", "default"}, {"jobId", job_id}});
    EXPECT_EQ(canceled["status"], "canceled") << canceled.dump();
    const bool stopped = eventually([&] { return testing::unstarted_children(stalling.pid()).empty(); });
    EXPECT_TRUE(stopped) << "the stalled child is killed and reaped";
    EXPECT_TRUE(eventually([&] { return !fs::exists(job_dir); })) << "the job's folder and lease are let go";
    EXPECT_LT(std::chrono::steady_clock::now() - cancel_sent, std::chrono::seconds(2));
    const auto job =
        tovemar::testing::ok(stalling, "transcription_get_job", {{"workspaceId", "default"}, {"jobId", job_id}});
    EXPECT_EQ(job["status"], "canceled") << job.dump();
    if (!stopped) {
      for (pid_t pid : testing::unstarted_children(stalling.pid())) ::kill(pid, SIGKILL);
    }
    stalling.close_input();
    EXPECT_EQ(stalling.wait_exit(), 0);
  }
}

// A runtime setting given relative to the host's working folder names the
// same files for the status and for the runs, though each program starts in
// its own folder: the job completes, and the model the speech program is
// given is the one the status found.
TEST_F(TranscriptionHeadlessJobs, RuntimeSettingsRelativeToTheWorkingFolderAreFollowed) {
  host.close_input();
  ASSERT_EQ(host.wait_exit(), 0);
  const fs::path res = home.path() / "res";
  const fs::path alt = home.path() / "alt";
  testing::write_transcription_runtime(alt);
  const fs::path wav = home.path() / "spoken.wav";
  ASSERT_TRUE(speak(wav, "Short."));
  struct Case {
    const char* name;
    testing::HostEnv env;
    fs::path speech_program_dir;
  };
  const Case cases[] = {
      {"resource folder", {{"TOVEMAR_RESOURCE_DIR", "res"}}, runtime_dir()},
      {"resource folder with ./", {{"TOVEMAR_RESOURCE_DIR", "./res"}}, runtime_dir()},
      {"speech program",
       {{"TOVEMAR_RESOURCE_DIR", res.string()}, {"TOVEMAR_WHISPER_CPP_PATH", "alt/whisper-cli"}},
       alt},
      {"audio converter", {{"TOVEMAR_RESOURCE_DIR", res.string()}, {"TOVEMAR_FFMPEG_PATH", "alt/ffmpeg"}},
       runtime_dir()},
      {"model", {{"TOVEMAR_RESOURCE_DIR", res.string()}, {"TOVEMAR_WHISPER_MODEL_PATH", "./alt/ggml-base.bin"}},
       runtime_dir()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(c.speech_program_dir / "whisper-args.log");
    auto env = c.env;
    env["TZ"] = "UTC";
    HeadlessProcess relative{home.path().string(), env, {}, {}, home.path().string()};
    ASSERT_NO_FATAL_FAILURE(testing::sign_in_abc(relative));
    const auto status = tovemar::testing::ok(relative, "transcription_runtime_status");
    EXPECT_EQ(status["available"], true) << status.dump();
    const auto started = relative.call("transcription_replace_with_uploaded_file",
                                       {{"input", {{"workspaceId", "default"}, {"fileName", "s.wav"},
                                                   {"mimeType", "audio/wav"}, {"sizeBytes", fs::file_size(wav)},
                                                   {"sourcePath", wav.string()}}}});
    ASSERT_EQ(started["ok"], true) << started.dump();
    json job;
    ASSERT_TRUE(eventually([&] {
      job = tovemar::testing::ok(relative, "transcription_get_job",
                                 {{"workspaceId", "default"}, {"jobId", started["result"]["jobId"]}});
      return job.is_null() || job["status"] != "running";
    }));
    EXPECT_EQ(job["status"], "completed") << job.dump();
    // The last line is the transcription run's ("--help" comes first).
    std::istringstream lines(read_text(c.speech_program_dir / "whisper-args.log"));
    std::string line, last;
    while (std::getline(lines, line)) last = line;
    std::istringstream words(last);
    std::string word, model;
    while (words >> word) {
      if (word == "-m") words >> model;
    }
    EXPECT_TRUE(fs::path(model).is_absolute()) << last;
    EXPECT_TRUE(fs::is_regular_file(model)) << last;
    relative.close_input();
    EXPECT_EQ(relative.wait_exit(), 0);
  }
}

// A server workspace's upload runs under a token bound to the database file
// and the workspace's access: once the access changes, the job is no longer
// pending and its commit is refused.
TEST_F(TranscriptionHeadlessJobs, ServerWorkspaceUploadFollowsItsScope) {
  const std::string ws = testing::kServerWorkspace;
  sql("INSERT INTO workspace_server_catalog(account_user_id, workspace_id, access_state, first_seen_at, "
      "transition_generation) VALUES ('abc', '" + ws + "', 'accessible', 1, 1)");
  const fs::path wav = home.path() / "spoken.wav";
  ASSERT_TRUE(speak(wav, "Short."));
  std::ofstream(runtime_dir() / "whisper-mode") << "slow";
  const auto started = host.call("transcription_start_uploaded_file",
                                 {{"input", {{"workspaceId", ws}, {"fileName", "s.wav"}, {"mimeType", "audio/wav"},
                                             {"sizeBytes", fs::file_size(wav)}, {"sourcePath", wav.string()}}}});
  ASSERT_EQ(started["ok"], true) << started.dump();
  ASSERT_EQ(started["result"]["status"], "running");
  const std::string job_id = started["result"]["jobId"];
  EXPECT_EQ(ok("transcription_get_pending_upload", {{"workspaceId", ws}})["jobId"], job_id);
  EXPECT_TRUE(ok("transcription_get_pending_upload", {{"workspaceId", "default"}}).is_null());
  sql("UPDATE workspace_server_catalog SET transition_generation = 2");
  EXPECT_TRUE(ok("transcription_get_pending_upload", {{"workspaceId", ws}}).is_null());
  json job;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < until) {
    job = ok("transcription_get_job", {{"workspaceId", ws}, {"jobId", job_id}});
    if (job["status"] != "running") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(job["status"], "canceled") << job.dump();
  EXPECT_EQ(job["errorMessage"], "ai.transcription.error.canceled");
  EXPECT_EQ(text("SELECT count(*) FROM transcription_sessions"), "0");
  EXPECT_TRUE(eventually([&] { return text("SELECT count(*) FROM transcription_replacement_cleanup") == "0"; }));
}

}  // namespace
}  // namespace tovemar::transcription
