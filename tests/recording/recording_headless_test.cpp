// The recording commands through tovemar-headless with a scripted microphone
// set (TOVEMAR_AUDIO_FIXTURE): the device list, a recording paused, resumed
// and cancelled, a silent recording stopped, a spoken one transcribed after
// its stop, a host killed while it records, whose recording the next start
// repairs, and the repair of a start beside links and beside another host's
// live recording; on a home two hosts share, a stop handing its recording
// on while the other host starts, and a start while the other host's
// clean-up holds the recordings folder; a cancel through a linked folder;
// a cancel killed at each of its steps or kept from removing its folder;
// every recording command beside a recording folder that became a link.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/file.h>
#include <sys/ioctl.h>

#include <nlohmann/json.hpp>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iterator>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "db/db_test_support.h"
#include "support/answers.h"
#include "support/headless.h"
#include "support/signed_in_host.h"
#include "support/temp_dir.h"
#include "support/whisper_standin.h"
#include "util/files.h"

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


// What a start beside a planted state must leave as it was, and what it must
// still repair.
struct PlantedState {
  // Files and folders of the user's, or of a live recording, compared byte
  // for byte (and entry for entry) before and after the start.
  std::vector<fs::path> kept;
  // Sessions whose rows the start must not touch.
  std::vector<std::string> untouched;
  // A crash's leftover in our own recordings folder, which it must repair.
  std::optional<std::string> leftover;
  // Host A, capturing the recording `live_sid` while the other host starts.
  std::unique_ptr<HeadlessProcess> live;
  std::string live_sid;
};

// A home of its own for each planted state, with a microphone that plays a
// second of tone and the speech-to-text stand-in.
class RepairHome : public testing::SignedInHome {
 public:
  RepairHome() {
    write_tone_wav(home.path() / "tone.wav", 8000, 8000);
    testing::write_file(home.path() / "audio.json",
                        json{{"devices", {{{"name", "Mic"}, {"sampleRate", 8000},
                                           {"wav", (home.path() / "tone.wav").string()}}}},
                             {"defaultDevice", 0}}
                            .dump());
    testing::write_transcription_runtime(home.path() / "res" / "transcription");
    fs::create_directories(user());
  }
  testing::HostEnv env() const {
    return {{"TZ", "UTC"},
            {"TOVEMAR_AUDIO_FIXTURE", (home.path() / "audio.json").string()},
            {"TOVEMAR_RESOURCE_DIR", (home.path() / "res").string()}};
  }
  // The environment of a second host on the same home, its single-instance
  // lock in a runtime folder of its own, as on a second machine that shares
  // the home.
  testing::HostEnv second_host_env() const {
    const fs::path runtime = home.path() / "runtime-b";
    fs::create_directories(runtime);
    fs::permissions(runtime, fs::perms::owner_all, fs::perm_options::replace);
    auto with = env();
    with["XDG_RUNTIME_DIR"] = runtime.string();
    return with;
  }
  // A host started and ended once, so the data folder, the database and its
  // folders exist.
  void first_run() const {
    auto first = launch(env());
    first->close_input();
    ASSERT_EQ(first->wait_exit(), 0);
  }
  fs::path user() const { return home.path() / "user"; }
  fs::path transcription() const { return data_dir() / "transcription"; }
  fs::path db_file() const { return data_dir() / "tovemar.sqlite3"; }
  std::string rows(const std::string& sid) const {
    return testing::query_text(db_file(), "SELECT r.status || '|' || r.bytes_written || '|' || "
                                          "coalesce(r.last_error, '-') || '|' || s.status || '|' || "
                                          "coalesce(s.error_message, '-') FROM transcription_recordings r JOIN "
                                          "transcription_sessions s ON s.id = r.session_id WHERE r.session_id = '" +
                                              sid + "'")
        .value_or("<none>");
  }
  // A recording folder as a killed host leaves it, with its rows: the lock,
  // the metadata and a WAV whose two size fields still read ff ff ff ff.
  void plant_killed_recording(const fs::path& dir, const std::string& sid) const {
    fs::create_directories(dir);
    testing::write_file(dir / "capture.lock",
                        R"({"sessionId":")" + sid + R"(","startedAt":1,"workspaceId":"default"})");
    testing::write_file(dir / "capture.meta.json", R"({"status":"recording"})");
    const std::string unknown(4, '\xff');
    testing::write_file(dir / "capture.wav", "RIFF" + unknown + "WAVEfmt " + le(16, 4) + le(1, 2) + le(1, 2) +
                                                 le(16000, 4) + le(32000, 4) + le(2, 2) + le(16, 2) + "data" +
                                                 unknown + std::string(3200, '\x01'));
    testing::exec_sql(db_file(),
                      "INSERT INTO transcription_sessions(id, workspace_id, source_kind, source_filename, status, "
                      "created_at, updated_at) VALUES ('" + sid + "', 'default', 'live_recording', 'R', 'running', 1, "
                      "1); INSERT INTO transcription_recordings(session_id, workspace_id, recording_dir_name, "
                      "sample_rate, channels, bit_depth, duration_ms, bytes_written, capture_source, status, "
                      "started_at) VALUES ('" + sid + "', 'default', '" + sid + "', 16000, 1, 16, 0, 0, 'mic', "
                      "'recording', 1)");
  }
  // A recording folder as a host's stop leaves it while it hands the session
  // to its transcription: the row stopped, the session still running, the
  // capture lock at its name and held (by the returned descriptor), no job's
  // lease yet.
  files::UniqueFd plant_stop_in_hand_off(const std::string& sid) const {
    const fs::path dir = transcription() / "recordings" / sid;
    plant_killed_recording(dir, sid);
    testing::exec_sql(db_file(), "UPDATE transcription_recordings SET status = 'stopped', bytes_written = 3200, "
                                 "duration_ms = 100, stopped_at = 2 WHERE session_id = '" + sid + "'");
    files::UniqueFd lock(::open((dir / "capture.lock").c_str(), O_RDWR | O_CLOEXEC));
    EXPECT_TRUE(lock.valid());
    EXPECT_EQ(::flock(lock.get(), LOCK_EX), 0);
    return lock;
  }
  // Starts host B on the same home and waits until every start-up pass has
  // run; answers what B offers for recovery.
  json start_other_host() const {
    HeadlessProcess b(home.path().string(), second_host_env());
    b.send_line(R"({"id":"up","cmd":"db_check_recovery","args":{}})");
    EXPECT_EQ(b.wait_answer("up", std::chrono::minutes(3))["ok"], true);
    const auto recoverable = ok(b, "transcription_list_recoverable_recordings", {{"workspaceId", "default"}});
    b.close_input();
    EXPECT_EQ(b.wait_exit(), 0);
    return recoverable;
  }
};

// Every entry under `root` (the root itself when it is a file), links not
// followed: its kind and its target, or its size and a digest of its bytes.
std::map<std::string, std::string> snapshot(const fs::path& root) {
  std::map<std::string, std::string> out;
  const auto describe = [](const fs::path& p) -> std::string {
    const auto kind = fs::symlink_status(p).type();
    if (kind == fs::file_type::not_found) return "missing";
    if (kind == fs::file_type::symlink) return "link " + fs::read_symlink(p).string();
    if (kind == fs::file_type::directory) return "folder";
    const std::string bytes = read_all(p);
    return "file of " + std::to_string(bytes.size()) + " bytes, digest " +
           std::to_string(std::hash<std::string>{}(bytes));
  };
  out[root.string()] = describe(root);
  if (fs::is_directory(fs::symlink_status(root))) {
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
      out[entry.path().string()] = describe(entry.path());
    }
  }
  return out;
}

// The start-up repair follows no link and keeps another host's live
// recording: the user's files reached through a linked folder or a linked
// capture.wav stay as they were (nothing is made in a linked folder either),
// a live recording keeps its lock and rows, is not offered for recovery, and
// is stopped and transcribed on its own host; a crash's leftover beside them
// is still repaired.
TEST(RecordingStartupRepair, FollowsNoLinkAndLeavesALiveRecording) {
  const std::string killed = "0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9";
  const std::string users = "7a6b5c4d-3e2f-4a1b-9c8d-7e6f5a4b3c2d";
  struct Case {
    const char* name;
    std::function<PlantedState(RepairHome&)> plant;
    // Whether the start refuses the recordings folder, with one line.
    bool refused;
  };
  const std::vector<Case> cases = {
      {"linked transcription folder without recordings",
       [](RepairHome& t) {
         fs::remove_all(t.transcription());
         fs::create_directory_symlink(t.user(), t.transcription());
         return PlantedState{.kept = {t.user()}};
       },
       true},
      {"linked transcription folder",
       [&](RepairHome& t) {
         fs::remove_all(t.transcription());
         fs::create_directory_symlink(t.user(), t.transcription());
         t.plant_killed_recording(t.user() / "recordings" / users, users);
         return PlantedState{.kept = {t.user()}, .untouched = {users}};
       },
       true},
      {"linked recordings folder",
       [&](RepairHome& t) {
         fs::remove_all(t.transcription() / "recordings");
         fs::create_directory_symlink(t.user(), t.transcription() / "recordings");
         t.plant_killed_recording(t.user() / users, users);
         return PlantedState{.kept = {t.user()}, .untouched = {users}};
       },
       true},
      {"linked capture.wav",
       [&](RepairHome& t) {
         const fs::path dir = t.transcription() / "recordings" / users;
         fs::create_directories(dir);
         testing::write_file(dir / "capture.lock", "{}");
         testing::write_file(t.user() / "notes.txt", "The user's own notes: longer than a WAV header, and no WAV.");
         fs::create_symlink(t.user() / "notes.txt", dir / "capture.wav");
         t.plant_killed_recording(t.transcription() / "recordings" / killed, killed);
         return PlantedState{.kept = {t.user()}, .leftover = killed};
       },
       false},
      {"another host's live recording",
       [&](RepairHome& t) {
         PlantedState planted;
         planted.live = t.launch(t.env());
         planted.live_sid = ok(*planted.live, "recording_start", {{"workspaceId", "default"}}).value("sessionId", "");
         // Left after host A's own start-up, which would repair it first.
         t.plant_killed_recording(t.transcription() / "recordings" / killed, killed);
         planted.leftover = killed;
         planted.kept = {t.transcription() / "recordings" / planted.live_sid / "capture.lock"};
         planted.untouched = {planted.live_sid};
         return planted;
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RepairHome t;
    ASSERT_NO_FATAL_FAILURE(t.first_run());
    PlantedState planted = c.plant(t);
    std::map<std::string, std::map<std::string, std::string>> before;
    for (const auto& kept : planted.kept) before[kept.string()] = snapshot(kept);
    std::map<std::string, std::string> rows_before;
    for (const auto& sid : planted.untouched) rows_before[sid] = t.rows(sid);

    // Host B: the same home, as on a second machine that shares it.
    const fs::path err = t.home.path() / "b.err";
    HeadlessProcess b(t.home.path().string(), t.second_host_env(), {}, err.string());
    // The first answer comes once every start-up pass has run.
    b.send_line(json{{"id", "start"}, {"cmd", "db_check_recovery"}, {"args", json::object()}}.dump());
    const json answer = b.wait_answer("start", std::chrono::minutes(3));
    ASSERT_EQ(answer["ok"], true) << answer.dump();
    const auto recoverable = ok(b, "transcription_list_recoverable_recordings", {{"workspaceId", "default"}});
    b.close_input();
    EXPECT_EQ(b.wait_exit(), 0);

    for (const auto& kept : planted.kept) EXPECT_EQ(snapshot(kept), before[kept.string()]) << kept;
    for (const auto& sid : planted.untouched) {
      EXPECT_EQ(t.rows(sid), rows_before[sid]) << sid;
      EXPECT_EQ(recoverable.dump().find(sid), std::string::npos) << recoverable.dump();
    }
    const std::string said = read_all(err);
    const std::string refusal = "Recording startup repair failed: Failed to prepare recording root: ";
    const auto first_refusal = said.find(refusal);
    EXPECT_EQ(first_refusal != std::string::npos, c.refused) << said;
    if (first_refusal != std::string::npos) {
      EXPECT_EQ(said.find(refusal, first_refusal + 1), std::string::npos) << "one line: " << said;
    }
    if (planted.leftover) {
      const fs::path dir = t.transcription() / "recordings" / *planted.leftover;
      const auto wav = read_all(dir / "capture.wav");
      EXPECT_EQ(le32(wav, 4), 3236u);
      EXPECT_EQ(le32(wav, 40), 3200u);
      EXPECT_FALSE(fs::exists(dir / "capture.lock"));
      EXPECT_EQ(t.rows(*planted.leftover), "aborted|3200|ai.transcription.recording.error.abortedOnStartup|failed|"
                                           "ai.transcription.recording.error.abortedOnStartup");
      EXPECT_NE(recoverable.dump().find(*planted.leftover), std::string::npos) << recoverable.dump();
    }
    if (planted.live) {
      // The live recording ends on its own host as if nothing had happened.
      HeadlessProcess& a = *planted.live;
      const json ids = {{"workspaceId", "default"}, {"sessionId", planted.live_sid}};
      for (int i = 0; i < 500 && ok(a, "recording_status", ids)["bytesWritten"] < 16000; ++i) {
        std::this_thread::sleep_for(20ms);
      }
      const auto stopped = ok(a, "recording_stop", ids);
      ASSERT_EQ(stopped["status"], "stopped") << stopped.dump();
      ASSERT_TRUE(stopped["transcriptionJob"].is_object()) << stopped.dump();
      EXPECT_FALSE(fs::exists(t.transcription() / "recordings" / planted.live_sid / "capture.lock"));
      json job;
      for (int i = 0; i < 3000; ++i) {
        job = ok(a, "transcription_get_job",
                 {{"workspaceId", "default"}, {"jobId", stopped["transcriptionJob"]["jobId"]}});
        if (job.is_null() || job["status"] != "running") break;
        std::this_thread::sleep_for(20ms);
      }
      EXPECT_EQ(job["status"], "completed") << job.dump();
      EXPECT_EQ(ok(a, "transcription_get_session", ids)["status"], "completed");
      a.close_input();
      EXPECT_EQ(a.wait_exit(), 0);
    }
  }
}

// Host A and its recording in capture, seen by host B on the same home.
void wait_for_bytes(HeadlessProcess& host, const json& ids, std::int64_t bytes) {
  for (int i = 0; i < 500 && ok(host, "recording_status", ids)["bytesWritten"] < bytes; ++i) {
    std::this_thread::sleep_for(20ms);
  }
}

// A cancel on another host of a recording host A captures is refused with
// what that host's stop answers, whether it records something of its own or
// not; A's folder and rows stay, and A stops and transcribes it as usual.
TEST(RecordingSharedHome, ACancelOnAnotherHostLeavesALiveRecording) {
  struct Case {
    const char* name;
    bool b_records;
    const char* refusal;
  };
  const Case cases[] = {
      {"host B records nothing", false, "ai.transcription.recording.error.notActive"},
      {"host B records its own", true, "ai.transcription.recording.error.activeMismatch"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RepairHome t;
    ASSERT_NO_FATAL_FAILURE(t.first_run());
    auto a = t.launch(t.env());
    const std::string sid = ok(*a, "recording_start", {{"workspaceId", "default"}}).value("sessionId", "");
    ASSERT_FALSE(sid.empty());
    const json ids = {{"workspaceId", "default"}, {"sessionId", sid}};
    const fs::path dir = t.transcription() / "recordings" / sid;
    const std::string rows = t.rows(sid);

    HeadlessProcess b(t.home.path().string(), t.second_host_env());
    std::string own;
    if (c.b_records) own = ok(b, "recording_start", {{"workspaceId", "default"}}).value("sessionId", "");
    EXPECT_EQ(error(b, "recording_stop", ids), c.refusal);
    EXPECT_EQ(error(b, "recording_cancel", ids), c.refusal);
    for (const char* file : {"capture.lock", "capture.wav", "capture.meta.json"}) {
      EXPECT_TRUE(fs::exists(dir / file)) << file;
    }
    EXPECT_EQ(t.rows(sid), rows);
    if (!own.empty()) {
      EXPECT_EQ(b.call("recording_cancel", {{"workspaceId", "default"}, {"sessionId", own}})["ok"], true);
      EXPECT_FALSE(fs::exists(t.transcription() / "recordings" / own));
    }
    b.close_input();
    EXPECT_EQ(b.wait_exit(), 0);

    wait_for_bytes(*a, ids, 16000);
    const auto stopped = ok(*a, "recording_stop", ids);
    EXPECT_EQ(stopped["status"], "stopped") << stopped.dump();
    EXPECT_TRUE(stopped["transcriptionJob"].is_object()) << stopped.dump();
    EXPECT_FALSE(fs::exists(dir / "capture.lock"));
    a->close_input();
    EXPECT_EQ(a->wait_exit(), 0);
  }
}

// A host's stop marks its recording stopped while the session runs on
// until the transcription's job holds its lease. Another host starting in
// that moment leaves the recording and its session as they are, and does
// not offer the recording for recovery; once the stop's lock is let go
// with no job behind it (its host died there), the next start-up ends the
// recording as interrupted.
TEST(RecordingSharedHome, AStopHandingOnItsRecordingIsNotEndedByAnotherHost) {
  const std::string sid = "5d4c3b2a-1f0e-4d9c-8b7a-6f5e4d3c2b1a";
  RepairHome t;
  ASSERT_NO_FATAL_FAILURE(t.first_run());
  auto stopping = t.plant_stop_in_hand_off(sid);
  const std::string rows = t.rows(sid);
  ASSERT_EQ(rows, "stopped|3200|-|running|-");
  const auto offered = t.start_other_host();
  EXPECT_EQ(t.rows(sid), rows);
  EXPECT_EQ(offered.dump().find(sid), std::string::npos) << offered.dump();
  EXPECT_TRUE(fs::exists(t.transcription() / "recordings" / sid / "capture.lock"));

  stopping.close();
  const auto after = t.start_other_host();
  EXPECT_EQ(t.rows(sid).substr(0, t.rows(sid).find('|')), "aborted") << t.rows(sid);
  EXPECT_NE(after.dump().find(sid), std::string::npos) << after.dump();
}

// Another host's start-up clean-up holds the recordings folder (held here
// as it holds it). A start tries again for about a second, then answers
// why and makes nothing; the command sent after it is answered right after
// it; once the folder is let go a start works.
TEST(RecordingSharedHome, AStartGivesUpOnAFolderAnotherHostHolds) {
  RepairHome t;
  ASSERT_NO_FATAL_FAILURE(t.first_run());
  const fs::path recordings = t.transcription() / "recordings";
  fs::create_directories(recordings);
  const auto before = snapshot(recordings);
  auto a = t.launch(t.env());
  files::UniqueFd held(::open(recordings.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_EQ(::flock(held.get(), LOCK_EX), 0);
  const auto sent = std::chrono::steady_clock::now();
  a->send_line(json{{"id", "start"}, {"cmd", "recording_start"}, {"args", {{"workspaceId", "default"}}}}.dump());
  a->send_line(json{{"id", "check"}, {"cmd", "db_check_recovery"}, {"args", json::object()}}.dump());
  json started;
  json checked;
  try {
    started = a->wait_answer("start", 10s);
    checked = a->wait_answer("check", 10s);
  } catch (const std::exception& e) {
    held.close();
    a->kill_hard();
    FAIL() << e.what();
  }
  const auto took = std::chrono::steady_clock::now() - sent;
  EXPECT_EQ(started.value("error", started.dump()),
            "Failed to create recording directory: another instance's start-up is cleaning up the folder; try again "
            "in a moment");
  EXPECT_EQ(checked["ok"], true) << checked.dump();
  EXPECT_GE(took, 900ms);
  EXPECT_LT(took, 5s);
  EXPECT_EQ(snapshot(recordings), before);
  EXPECT_EQ(testing::query_text(t.db_file(), "SELECT count(*) FROM transcription_sessions"), "0");

  held.close();
  const auto sid = ok(*a, "recording_start", {{"workspaceId", "default"}}).value("sessionId", "");
  EXPECT_EQ(a->call("recording_cancel", {{"workspaceId", "default"}, {"sessionId", sid}})["ok"], true);
  a->close_input();
  EXPECT_EQ(a->wait_exit(), 0);
}

// The number of starts of the race below: a hundred in the suite, the
// full count through scripts/concurrency-check (TOVEMAR_CONCURRENCY_FULL=1).
int race_starts() {
  const char* full = std::getenv("TOVEMAR_CONCURRENCY_FULL");
  return full != nullptr && std::string(full) == "1" ? 2000 : 100;
}

// Host A starts and cancels recordings while host B starts again and again
// on the same home: B's start-up clean-up of unclaimed folders never takes
// A's new recording folder, empty for a moment, for a crash's leftover, and
// its repair never takes A's new lock; every start and cancel succeeds.
TEST(RecordingSharedHome, AStartIsNeverTakenForAnUnclaimedFolder) {
  RepairHome t;
  // A microphone that never runs out, so every start finds it capturing.
  testing::write_file(t.home.path() / "audio.json",
                      json{{"devices", {{{"name", "Mic"}, {"sampleRate", 8000}, {"silenceMs", 600000},
                                         {"framesPerBuffer", 80}, {"paced", true}}}},
                           {"defaultDevice", 0}}
                          .dump());
  ASSERT_NO_FATAL_FAILURE(t.first_run());
  auto a = t.launch(t.env());
  std::atomic<bool> done{false};
  std::atomic<int> restarts{0};
  std::thread restarter([&] {
    const auto env = t.second_host_env();
    while (!done.load()) {
      HeadlessProcess b(t.home.path().string(), env);
      // Answered once every start-up pass has run.
      b.send_line(R"({"id":"up","cmd":"db_check_recovery","args":{}})");
      try {
        (void)b.wait_answer("up", std::chrono::minutes(3));
      } catch (const std::exception&) {
        // The count below shows a host that never answered.
        b.kill_hard();
        continue;
      }
      b.close_input();
      if (b.wait_exit() == 0) restarts.fetch_add(1);
    }
  });
  const int starts = race_starts();
  std::vector<std::string> refusals;
  for (int i = 0; i < starts && refusals.size() < 5; ++i) {
    const auto started = a->call("recording_start", {{"workspaceId", "default"}});
    if (started["ok"] != true) {
      refusals.push_back("start: " + started.dump());
      continue;
    }
    const auto cancelled = a->call("recording_cancel", {{"workspaceId", "default"},
                                                        {"sessionId", started["result"]["sessionId"]}});
    if (cancelled["ok"] != true) refusals.push_back("cancel: " + cancelled.dump());
  }
  done.store(true);
  restarter.join();
  EXPECT_TRUE(refusals.empty()) << refusals.size() << " refused, the first: " << refusals.front();
  EXPECT_GT(restarts.load(), 0);
  std::printf("[ race ] %d starts against %d restarts of the other host\n", starts, restarts.load());
  a->close_input();
  EXPECT_EQ(a->wait_exit(), 0);
}

// A start is made only where the start-up repair can end it: with the
// recordings folder, or the transcription folder, a link to a user's
// folder, the start is refused with the directory error. A kill and two
// starts later no row says it is recording and the user's folder is as it
// was.
TEST(RecordingHeadlessLinks, AStartThroughALinkLeavesNothingUnended) {
  for (const char* linked : {"transcription/recordings", "transcription"}) {
    SCOPED_TRACE(linked);
    RepairHome t;
    {
      // A first start makes the recordings folder.
      auto first = t.launch(t.env());
      const auto sid = ok(*first, "recording_start", {{"workspaceId", "default"}})["sessionId"];
      EXPECT_EQ(first->call("recording_cancel", {{"workspaceId", "default"}, {"sessionId", sid}})["ok"], true);
      first->close_input();
      ASSERT_EQ(first->wait_exit(), 0);
    }
    const fs::path recs = t.home.path() / "Music" / "recs";
    fs::create_directories(recs);
    testing::write_file(recs / "song.txt", "the user's own");
    const fs::path at = t.data_dir() / linked;
    fs::remove_all(at);
    fs::create_directory_symlink(recs, at);
    const auto before = snapshot(recs);
    {
      auto host = t.launch(t.env());
      const auto refused = error(*host, "recording_start", {{"workspaceId", "default"}});
      EXPECT_EQ(refused, "Failed to create recording directory: Not a directory (os error 20)");
      std::this_thread::sleep_for(1500ms);
      host->kill_hard();
    }
    for (int i = 0; i < 2; ++i) {
      auto host = t.launch(t.env());
      host->close_input();
      EXPECT_EQ(host->wait_exit(), 0);
    }
    EXPECT_EQ(testing::query_text(t.db_file(), "SELECT count(*) FROM transcription_recordings WHERE status IN "
                                               "('recording', 'paused')"),
              "0");
    EXPECT_EQ(testing::query_text(t.db_file(), "SELECT count(*) FROM transcription_sessions WHERE status = 'running'"),
              "0");
    EXPECT_EQ(snapshot(recs), before);
  }
}

// A host killed while it records, whose recordings folder (or transcription
// folder) became a link to a user's folder meanwhile: the recording stays
// "recording", as the start-up refuses the link, and its cancel is refused
// with the start's error; the files at the link's target stay as they are.
TEST(RecordingHeadlessLinks, ACancelThroughALinkTouchesNothing) {
  for (const char* linked : {"transcription/recordings", "transcription"}) {
    SCOPED_TRACE(linked);
    RepairHome t;
    std::string sid;
    {
      auto host = t.launch(t.env());
      sid = ok(*host, "recording_start", {{"workspaceId", "default"}}).value("sessionId", "");
      host->kill_hard();
    }
    ASSERT_FALSE(sid.empty());
    const fs::path at = t.data_dir() / linked;
    const fs::path moved = t.home.path() / "Music" / "recs";
    fs::create_directories(moved.parent_path());
    fs::rename(at, moved);
    fs::create_directory_symlink(moved, at);
    const auto before = snapshot(moved);
    const std::string rows = t.rows(sid);
    auto host = t.launch(t.env());
    EXPECT_EQ(error(*host, "recording_cancel", {{"workspaceId", "default"}, {"sessionId", sid}}),
              "Failed to create recording directory: Not a directory (os error 20)");
    host->close_input();
    EXPECT_EQ(host->wait_exit(), 0);
    EXPECT_EQ(snapshot(moved), before);
    EXPECT_EQ(t.rows(sid), rows);
  }
}

// Each recording folder left under the root is named by a recording row,
// each row's folder is there, and the clean-up journal is empty.
void expect_files_and_rows_agree(const RepairHome& t) {
  std::set<std::string> folders;
  for (const auto& entry : fs::directory_iterator(t.transcription() / "recordings")) {
    folders.insert(entry.path().filename().string());
  }
  std::set<std::string> named;
  const auto names = testing::query_text(t.db_file(), "SELECT group_concat(recording_dir_name, ',') FROM "
                                                       "transcription_recordings WHERE recording_dir_name IS NOT NULL");
  std::stringstream in(names.value_or(""));
  for (std::string name; std::getline(in, name, ',');) named.insert(name);
  EXPECT_EQ(folders, named);
  EXPECT_EQ(testing::query_text(t.db_file(), "SELECT count(*) FROM transcription_replacement_cleanup"), "0");
}

// A host whose start-up passes have all run.
std::unique_ptr<HeadlessProcess> launch_and_settle(const RepairHome& t) {
  auto host = t.launch(t.env());
  host->send_line(R"({"id":"up","cmd":"db_check_recovery","args":{}})");
  EXPECT_EQ(host->wait_answer("up", std::chrono::minutes(3))["ok"], true);
  return host;
}

// A recording captured and its host killed; the next start-up ends it as
// aborted.
std::string killed_recording(const RepairHome& t) {
  auto host = t.launch(t.env());
  const std::string sid = ok(*host, "recording_start", {{"workspaceId", "default"}}).value("sessionId", "");
  wait_for_bytes(*host, {{"workspaceId", "default"}, {"sessionId", sid}}, 1600);
  host->kill_hard();
  return sid;
}

// A cancel killed at each of its steps, of the recording its host captures
// or of one that ended before. Killed before its commit it leaves rows and
// folder, and a cancel after the restart works; killed after, the next
// start-up removes the folder. Either way no folder is left that no row
// names, and no row names a folder that has gone.
TEST(RecordingCancelKilled, AtEachStepLeavesNoAudioThatNoRowNames) {
  struct Case {
    const char* step;
    bool live;
    bool rows_stay;
  };
  const Case cases[] = {
      {"begun", true, true},       {"rows-deleted", true, true}, {"committed", true, false},
      {"released", true, false},   {"removed", true, false},     {"begun", false, true},
      {"rows-deleted", false, true}, {"committed", false, false}, {"removed", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.step) + (c.live ? ", live" : ", ended before"));
    RepairHome t;
    ASSERT_NO_FATAL_FAILURE(t.first_run());
    std::string sid = c.live ? "" : killed_recording(t);
    {
      auto env = t.env();
      env["TOVEMAR_HEADLESS_KILL_AT_CANCEL_STEP"] = c.step;
      HeadlessProcess host(t.home.path().string(), env);
      if (c.live) {
        sid = ok(host, "recording_start", {{"workspaceId", "default"}}).value("sessionId", "");
        wait_for_bytes(host, {{"workspaceId", "default"}, {"sessionId", sid}}, 1600);
      }
      ASSERT_FALSE(sid.empty());
      host.send_line(json{{"id", "cancel"}, {"cmd", "recording_cancel"},
                          {"args", {{"workspaceId", "default"}, {"sessionId", sid}}}}
                         .dump());
      EXPECT_EQ(host.wait_exit(), 128 + SIGKILL);
    }
    const fs::path dir = t.transcription() / "recordings" / sid;
    auto host = launch_and_settle(t);
    if (c.rows_stay) {
      EXPECT_EQ(t.rows(sid).substr(0, 8), "aborted|") << t.rows(sid);
      EXPECT_TRUE(fs::exists(dir / "capture.wav"));
      EXPECT_EQ(host->call("recording_cancel", {{"workspaceId", "default"}, {"sessionId", sid}})["ok"], true);
    } else {
      EXPECT_EQ(t.rows(sid), "<none>");
    }
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir)));
    host->close_input();
    EXPECT_EQ(host->wait_exit(), 0);
    expect_files_and_rows_agree(t);
  }
}

// A file the system will not let go (immutable) in a cancelled recording's
// folder: the cancel answers why, its rows are gone, and every start-up
// tries again; the first one after the file can go removes the folder.
TEST(RecordingCancelKilled, AFolderThatCannotGoYetIsRemovedByALaterStartUp) {
  RepairHome t;
  ASSERT_NO_FATAL_FAILURE(t.first_run());
  const std::string sid = killed_recording(t);
  const fs::path wav = t.transcription() / "recordings" / sid / "capture.wav";
  // Made immutable once the repair has patched it.
  auto host = launch_and_settle(t);
  const auto set_immutable = [&](bool on) {
    files::UniqueFd fd(::open(wav.c_str(), O_RDONLY | O_CLOEXEC));
    int flags = 0;
    if (!fd.valid() || ::ioctl(fd.get(), FS_IOC_GETFLAGS, &flags) != 0) return false;
    flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    return ::ioctl(fd.get(), FS_IOC_SETFLAGS, &flags) == 0;
  };
  if (!set_immutable(true)) {
    host->close_input();
    GTEST_SKIP() << "this machine cannot make a file immutable (needs CAP_LINUX_IMMUTABLE and ext4 or the like)";
  }
  struct Mutable {
    std::function<bool(bool)> set;
    ~Mutable() { set(false); }
  } made_mutable_at_the_end{set_immutable};
  EXPECT_EQ(error(*host, "recording_cancel", {{"workspaceId", "default"}, {"sessionId", sid}}),
            "Failed to remove recording directory: Operation not permitted (os error 1)");
  EXPECT_EQ(t.rows(sid), "<none>");
  host->close_input();
  EXPECT_EQ(host->wait_exit(), 0);
  for (int i = 0; i < 2; ++i) {
    auto again = launch_and_settle(t);
    again->close_input();
    EXPECT_EQ(again->wait_exit(), 0);
    EXPECT_TRUE(fs::exists(wav));
  }
  ASSERT_TRUE(set_immutable(false));
  auto last = launch_and_settle(t);
  last->close_input();
  EXPECT_EQ(last->wait_exit(), 0);
  EXPECT_FALSE(fs::exists(wav.parent_path()));
  expect_files_and_rows_agree(t);
}

// A recording's folder swapped for a link while its host records: to
// another recording's folder, or to a user's folder outside the data
// folder. Another host's cancel is refused and keeps the rows; the
// recording's own pause, resume and stop write nothing through the link;
// the deletion of its audio is refused. The link's target stays entry for
// entry, byte for byte, and so do the other recording's rows.
TEST(RecordingHeadlessLinks, NoRecordingCommandGoesThroughAFolderThatBecameALink) {
  struct Case {
    const char* name;
    bool to_other_recording;
    // The transcription's refusal of the linked folder, with which the stop
    // ends the recording as aborted.
    const char* stop_answer;
  };
  const Case cases[] = {
      {"link to another recording's folder", true, "ai.transcription.error.invalidRecordingDirName"},
      {"link out of the data folder", false, "ai.transcription.error.recordingMissing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RepairHome t;
    ASSERT_NO_FATAL_FAILURE(t.first_run());
    const std::string other = killed_recording(t);
    fs::path target = t.home.path() / "Music" / "recs";
    fs::create_directories(target);
    testing::write_file(target / "song.txt", "the user's own");
    auto a = t.launch(t.env());
    if (c.to_other_recording) target = t.transcription() / "recordings" / other;
    const std::string other_rows = t.rows(other);
    const std::string sid = ok(*a, "recording_start", {{"workspaceId", "default"}}).value("sessionId", "");
    const json ids = {{"workspaceId", "default"}, {"sessionId", sid}};
    wait_for_bytes(*a, ids, 1600);
    const fs::path dir = t.transcription() / "recordings" / sid;
    fs::rename(dir, t.home.path() / ("moved-" + sid));
    fs::create_directory_symlink(target, dir);
    const auto before = snapshot(target);
    const std::string rows = t.rows(sid);

    HeadlessProcess b(t.home.path().string(), t.second_host_env());
    EXPECT_EQ(error(b, "recording_cancel", ids), "ai.transcription.recording.error.invalidRecordingDir");
    b.close_input();
    EXPECT_EQ(b.wait_exit(), 0);
    EXPECT_EQ(t.rows(sid), rows);

    EXPECT_EQ(ok(*a, "recording_pause", ids)["status"], "paused");
    EXPECT_EQ(ok(*a, "recording_resume", ids)["status"], "recording");
    EXPECT_EQ(error(*a, "recording_stop", ids), c.stop_answer);
    EXPECT_EQ(t.rows(sid).substr(0, 8), "aborted|") << t.rows(sid);
    EXPECT_EQ(error(*a, "recording_delete_audio", ids), "ai.transcription.error.invalidRecordingDirName");
    EXPECT_EQ(snapshot(target), before);
    EXPECT_EQ(t.rows(other), other_rows);
    a->close_input();
    EXPECT_EQ(a->wait_exit(), 0);
  }
}

}  // namespace
}  // namespace tovemar::recording
