// The recording commands through tovemar-headless with a scripted microphone
// set (TOVEMAR_AUDIO_FIXTURE): the device list, a recording paused, resumed
// and cancelled, a silent recording stopped, a spoken one transcribed after
// its stop, and a host killed while it records, whose recording the next
// start repairs.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <thread>

#include "db/db_test_support.h"
#include "support/answers.h"
#include "support/headless.h"
#include "support/signed_in_host.h"
#include "support/temp_dir.h"
#include "support/whisper_standin.h"

namespace tovemar::recording {
namespace {

using nlohmann::json;
using testing::HeadlessProcess;
using testing::ok;
using testing::error;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string le(std::uint32_t v, int bytes) {
  std::string out;
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  return out;
}

// A mono 16-bit PCM file of a steady non-zero level.
void write_tone_wav(const fs::path& path, std::uint32_t frames, std::uint32_t rate) {
  const std::uint32_t data = frames * 2;
  std::string bytes = "RIFF" + le(data + 36, 4) + "WAVEfmt " + le(16, 4) + le(1, 2) + le(1, 2) + le(rate, 4) +
                      le(rate * 2, 4) + le(2, 2) + le(16, 2) + "data" + le(data, 4);
  for (std::uint32_t i = 0; i < frames; ++i) bytes += le(1200, 2);
  testing::write_file(path, bytes);
}

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

std::uint32_t le32(const std::string& bytes, std::size_t at) {
  std::uint32_t v = 0;
  std::memcpy(&v, bytes.data() + at, 4);
  return v;
}

class RecordingHeadless : public ::testing::Test, protected testing::SignedInHome {
 protected:
  // Starts a host on the fixture; with `user`, "abc" becomes the active
  // database, otherwise the local one stays.
  std::unique_ptr<HeadlessProcess> launch(const json& fixture, bool user = true) {
    db_file_ = user ? user_db() : data_dir() / "tovemar.sqlite3";
    testing::write_file(home.path() / "audio.json", fixture.dump());
    const testing::HostEnv env{{"TOVEMAR_AUDIO_FIXTURE", (home.path() / "audio.json").string()},
                               {"TOVEMAR_RESOURCE_DIR", (home.path() / "res").string()}};
    return user ? start(env) : SignedInHome::launch(env);
  }
  fs::path recordings() const { return data_dir() / "transcription" / "recordings"; }
  std::string text(const std::string& query) {
    return testing::query_text(db_file_, query).value_or("<null>");
  }
  fs::path db_file_;
};

TEST_F(RecordingHeadless, DevicesPauseResumeCancelAndASilentStop) {
  write_tone_wav(home.path() / "tone.wav", 8000, 8000);
  auto host = launch({{"devices",
                       {{{"name", "Desk"}, {"sampleRate", 8000}, {"wav", (home.path() / "tone.wav").string()}},
                        {{"name", "Desk"}},
                        {{"name", " "}, {"sampleRate", 8000}, {"silenceMs", 1500}},
                        {{"name", "Wide"}, {"format", "I64"}}}},
                      {"defaultDevice", 1}});
  const auto devices = ok(*host, "recording_list_input_devices", json::object());
  EXPECT_EQ(devices, json::parse(R"([{"id":"input-0","label":"Desk","isDefault":true},
    {"id":"input-1","label":"Desk","isDefault":false},{"id":"input-2","label":"Microphone 3","isDefault":false},
    {"id":"input-3","label":"Wide","isDefault":false}])"));

  EXPECT_NE(error(*host, "recording_start", json::object()).find("command recording_start missing required key workspaceId"),
            std::string::npos);
  EXPECT_EQ(error(*host, "recording_start", {{"workspaceId", " "}, {"inputDeviceId", "input-3"}}),
            "ai.transcription.recording.error.unsupportedSampleFormat: I64");

  const auto started =
      ok(*host, "recording_start", {{"workspaceId", " "}, {"selectedLanguage", nullptr}, {"inputDeviceId", "input-0"}});
  const std::string sid = started.value("sessionId", "");
  ASSERT_FALSE(sid.empty());
  EXPECT_EQ(started["status"], "recording");
  EXPECT_EQ(started["stoppedAt"], nullptr);
  EXPECT_EQ(started["transcriptionJob"], nullptr);
  EXPECT_EQ(error(*host, "recording_start", {{"workspaceId", "default"}}),
            "ai.transcription.recording.error.alreadyActive");
  const json ids = {{"workspaceId", "default"}, {"sessionId", sid}};
  json status;
  for (int i = 0; i < 200; ++i) {
    status = ok(*host, "recording_status", ids);
    if (status["bytesWritten"] == 16000) break;
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(status["durationMs"], 1000);
  EXPECT_EQ(status["inputDetected"], true);
  EXPECT_EQ(status["active"], true);
  EXPECT_EQ(ok(*host, "recording_pause", ids)["paused"], true);
  EXPECT_EQ(error(*host, "recording_pause", ids), "ai.transcription.recording.error.notRecording");
  EXPECT_EQ(ok(*host, "recording_resume", ids)["status"], "recording");
  const auto cancelled = host->call("recording_cancel", ids);
  EXPECT_EQ(cancelled["ok"], true);
  EXPECT_TRUE(cancelled["result"].is_null());
  EXPECT_FALSE(fs::exists(recordings() / sid));
  EXPECT_EQ(text("SELECT count(*) FROM transcription_sessions WHERE id = '" + sid + "'"), "0");
  EXPECT_EQ(error(*host, "recording_status", ids), "ai.transcription.recording.error.notFound");

  const auto silent = ok(*host, "recording_start", {{"workspaceId", "default"}, {"inputDeviceId", "input-2"}});
  const json silent_ids = {{"workspaceId", "default"}, {"sessionId", silent["sessionId"]}};
  for (int i = 0; i < 200 && ok(*host, "recording_status", silent_ids)["bytesWritten"] != 24000; ++i) {
    std::this_thread::sleep_for(20ms);
  }
  const auto stopped = ok(*host, "recording_stop", silent_ids);
  EXPECT_EQ(stopped["status"], "aborted");
  EXPECT_EQ(stopped["lastError"], "ai.transcription.recording.error.noAudioDetected");
  EXPECT_EQ(stopped["durationMs"], 1500);
  EXPECT_EQ(stopped["transcriptionJob"], nullptr);
  EXPECT_EQ(stopped["active"], false);
  EXPECT_FALSE(fs::exists(recordings() / silent["sessionId"].get<std::string>() / "capture.lock"));
  EXPECT_EQ(error(*host, "recording_stop", silent_ids), "ai.transcription.recording.error.notActive");
}

// The stop hands the recording to the transcription jobs: the real audio
// converter and the stand-in speech-to-text program turn it into segments.
TEST_F(RecordingHeadless, AStoppedRecordingIsTranscribed) {
  testing::write_transcription_runtime(home.path() / "res" / "transcription");
  const fs::path spoken = home.path() / "spoken.wav";
  auto speaker = platform::ChildProcess::spawn(
      {.program = "espeak-ng", .args = {"-w", spoken.string(), "The budget meeting starts on Monday."}});
  ASSERT_TRUE(speaker);
  ASSERT_TRUE(speaker->wait().value().success());
  const auto wav_bytes = fs::file_size(spoken) - 44;
  auto host = launch(
      {{"devices", {{{"name", "Mic"}, {"sampleRate", 22050}, {"wav", spoken.string()}}}}, {"defaultDevice", 0}});

  const auto started = ok(*host, "recording_start", {{"workspaceId", "default"}, {"selectedLanguage", "en"}});
  const json ids = {{"workspaceId", "default"}, {"sessionId", started["sessionId"]}};
  for (int i = 0; i < 500 && ok(*host, "recording_status", ids)["bytesWritten"] < wav_bytes; ++i) {
    std::this_thread::sleep_for(20ms);
  }
  const auto stopped = ok(*host, "recording_stop", ids);
  ASSERT_EQ(stopped["status"], "stopped") << stopped.dump();
  ASSERT_TRUE(stopped["transcriptionJob"].is_object()) << stopped.dump();
  EXPECT_EQ(stopped["transcriptionJob"]["sessionId"], started["sessionId"]);

  json job;
  for (int i = 0; i < 3000; ++i) {
    job = ok(*host, "transcription_get_job",
             {{"workspaceId", "default"}, {"jobId", stopped["transcriptionJob"]["jobId"]}});
    if (job.is_null() || job["status"] != "running") break;
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_EQ(job["status"], "completed") << job.dump();
  const auto session = ok(*host, "transcription_get_session", ids);
  EXPECT_EQ(session["status"], "completed");
  EXPECT_FALSE(session["segments"].empty());
  EXPECT_EQ(session["recording"]["status"], "stopped");
  EXPECT_TRUE(fs::exists(recordings() / started["sessionId"].get<std::string>() / "capture.wav"));
}

TEST_F(RecordingHeadless, KilledWhileRecordingIsRepairedAtTheNextStart) {
  const json fixture = {{"devices", {{{"name", "Mic"}, {"sampleRate", 16000}, {"silenceMs", 600000},
                                      {"framesPerBuffer", 160}, {"paced", true}}}},
                        {"defaultDevice", 0}};
  std::mt19937 random(std::random_device{}());
  std::string sid;
  {
    // The repair works on the database that is active at start-up.
    auto host = launch(fixture, false);
    sid = ok(*host, "recording_start", {{"workspaceId", "default"}}).value("sessionId", "");
    ASSERT_FALSE(sid.empty());
    std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(50, 700)(random)));
    host->kill_hard();
  }
  const auto dir = recordings() / sid;
  ASSERT_TRUE(fs::exists(dir / "capture.lock"));
  auto host = launch(fixture, false);
  EXPECT_FALSE(fs::exists(dir / "capture.lock"));
  const auto wav = read_all(dir / "capture.wav");
  ASSERT_GE(wav.size(), 44u);
  EXPECT_EQ(le32(wav, 40), wav.size() - 44) << "the header describes the samples on disk";
  EXPECT_EQ(le32(wav, 4), wav.size() - 8);
  EXPECT_EQ(text("SELECT r.status || '|' || r.bytes_written || '|' || r.last_error || '|' || s.status || '|' || "
                 "s.error_message FROM transcription_recordings r JOIN transcription_sessions s ON s.id = r.session_id"),
            "aborted|" + std::to_string(wav.size() - 44) +
                "|ai.transcription.recording.error.abortedOnStartup|failed|"
                "ai.transcription.recording.error.abortedOnStartup");
  const auto recoverable = ok(*host, "transcription_list_recoverable_recordings", {{"workspaceId", "default"}});
  EXPECT_NE(recoverable.dump().find(sid), std::string::npos) << recoverable.dump();
  const auto status = ok(*host, "recording_status", {{"workspaceId", "default"}, {"sessionId", sid}});
  EXPECT_EQ(status["status"], "aborted");
  EXPECT_EQ(status["active"], false);
}

TEST_F(RecordingHeadless, ServerWorkspaceRecordingFollowsItsOwnToken) {
  auto host = launch({{"devices", {{{"name", "Mic"}, {"silenceMs", 600000}, {"paced", true}}}}, {"defaultDevice", 0}});
  const std::string ws = testing::kServerWorkspace;
  testing::exec_sql(db_file_, "INSERT INTO workspace_server_catalog(account_user_id, workspace_id, access_state, "
                              "first_seen_at, transition_generation) VALUES ('abc', '" + ws + "', 'accessible', 1, 1)");
  const auto started = ok(*host, "recording_start", {{"workspaceId", " " + ws + " "}, {"selectedLanguage", "sv"}});
  EXPECT_EQ(started["workspaceId"], ws);
  const json ids = {{"workspaceId", ws}, {"sessionId", started["sessionId"]}};
  EXPECT_EQ(ok(*host, "recording_status", ids)["active"], true);
  EXPECT_EQ(error(*host, "recording_pause", {{"workspaceId", "default"}, {"sessionId", started["sessionId"]}}),
            "ai.transcription.recording.error.activeMismatch");
  // The workspace moved on: the recording's own token is no longer current.
  testing::exec_sql(db_file_, "UPDATE workspace_server_catalog SET transition_generation = 2");
  for (const char* cmd : {"recording_status", "recording_pause", "recording_resume", "recording_stop",
                          "recording_cancel"}) {
    EXPECT_EQ(error(*host, cmd, ids), "workspace_access_denied") << cmd;
  }
  // A recording still running when the host ends is released, not left to
  // end the process; its lock stays for the next start's repair.
  host->close_input();
  EXPECT_EQ(host->wait_exit(), 0);
  EXPECT_TRUE(fs::exists(recordings() / started["sessionId"].get<std::string>() / "capture.lock"));
}

}  // namespace
}  // namespace tovemar::recording
