// The speech-to-text program's own libraries, through tovemar-headless: a
// program linked against "libwhisper.so.1" in the runtime folder and built
// without a run path (as a whisper.cpp build can be) starts and transcribes,
// with the runtime folder first on its library search path and the
// application's value after it.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/child_process.h"
#include "support/answers.h"
#include "support/headless.h"
#include "support/signed_in_host.h"
#include "support/temp_dir.h"
#include "support/whisper_standin.h"

namespace tovemar::transcription {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

std::string read_text(const fs::path& p) {
  std::ifstream in(p);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class TranscriptionHeadlessRuntimeLibraries : public ::testing::Test, protected testing::SignedInHome {
 protected:
  fs::path runtime_dir() const { return home.path() / "res" / "transcription"; }

  // The runtime with the linked program as "whisper-cli" and its library
  // beside it, the unversioned name a link to the versioned file as a build
  // installs it.
  void write_linked_runtime() {
    testing::write_transcription_runtime(runtime_dir());
    const auto overwrite = fs::copy_options::overwrite_existing;
    fs::copy_file(TOVEMAR_LINKED_WHISPER_CLI, runtime_dir() / "whisper-cli", overwrite);
    fs::copy_file(TOVEMAR_LINKED_WHISPER_LIB, runtime_dir() / "libwhisper.so.1", overwrite);
    fs::remove(runtime_dir() / "libwhisper.so");
    fs::create_symlink("libwhisper.so.1", runtime_dir() / "libwhisper.so");
  }

  json wait_job(testing::HeadlessProcess& host, const json& job_id) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    json job;
    while (std::chrono::steady_clock::now() < until) {
      job = testing::ok(host, "transcription_get_job", {{"workspaceId", "default"}, {"jobId", job_id}});
      if (job.is_null() || job["status"] != "running") return job;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ADD_FAILURE() << "job did not end: " << job.dump();
    return job;
  }
};

TEST_F(TranscriptionHeadlessRuntimeLibraries, ALinkedProgramWithoutARunPathFindsItsLibraryAndTranscribes) {
  write_linked_runtime();
  // On its own the program does not start: nothing but the library search
  // path leads the loader to its library.
  {
    platform::ChildCommand alone{.program = runtime_dir() / "whisper-cli", .args = {"--help"}};
    alone.env_unset = {"LD_LIBRARY_PATH"};
    alone.stderr_mode = platform::ChildStream::Pipe;
    auto child = platform::ChildProcess::spawn(alone);
    ASSERT_TRUE(child);
    const auto ended = child->wait();
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->code, 127);
    EXPECT_NE(child->stderr_text().find("libwhisper.so.1"), std::string::npos) << child->stderr_text();
  }
  fs::remove(runtime_dir() / "whisper-env.log");

  // The application's own value is kept after the runtime folder. (It holds
  // no empty entry: one would name the program's working folder, which is
  // the runtime folder, and hide what is tested.)
  const std::string inherited = home.path().string() + "/elsewhere";
  auto host = start({{"TOVEMAR_RESOURCE_DIR", (home.path() / "res").string()}, {"LD_LIBRARY_PATH", inherited}});
  const json status = testing::ok(*host, "transcription_runtime_status", json::object());
  ASSERT_EQ(status["available"], true) << status.dump();

  const fs::path wav = home.path() / "tone.wav";
  ASSERT_TRUE(testing::make_tone_wav(wav, 2.0));
  const json started = testing::ok(
      *host, "transcription_start_uploaded_file",
      {{"input", {{"workspaceId", "default"}, {"fileName", "tone.wav"}, {"mimeType", "audio/wav"},
                  {"sizeBytes", fs::file_size(wav)}, {"sourcePath", wav.string()}}}});
  ASSERT_EQ(started["status"], "running") << started.dump();
  const json job = wait_job(*host, started["jobId"]);
  ASSERT_EQ(job["status"], "completed") << job.dump();

  const json sessions = testing::ok(*host, "transcription_list_sessions", {{"workspaceId", "default"}});
  ASSERT_EQ(sessions.size(), 1u) << sessions.dump();
  EXPECT_NE(sessions[0]["transcriptText"].get<std::string>().find("Hej från biblioteket"), std::string::npos)
      << sessions[0].dump();
  // The help probe and the run, both with the runtime folder first.
  const std::string expected = runtime_dir().string() + ":" + inherited + "\n";
  EXPECT_EQ(read_text(runtime_dir() / "whisper-env.log"), expected + expected);

  host->close_input();
  EXPECT_EQ(host->wait_exit(), 0);
}

}  // namespace
}  // namespace tovemar::transcription
