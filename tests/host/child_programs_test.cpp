// tovemar-headless killed with SIGKILL while each kind of outside program
// runs (the OCR program, the audio converter, the speech program, the model
// runtime): a second later no process the host started is left. Every
// process of one host carries a mark in its environment, so the search finds
// what the host started and whatever those started in turn, wherever the
// system has moved them since.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "local_ai/local_ai_fixture.h"
#include "support/headless.h"
#include "support/temp_dir.h"
#include "support/whisper_standin.h"

namespace tovemar::host {
namespace {

using nlohmann::json;
using testing::HeadlessProcess;
using testing::TempDir;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kMarkName = "TOVEMAR_TEST_HOST_MARK";

// The live processes whose environment holds the mark.
std::vector<pid_t> marked_processes(const std::string& mark) {
  const std::string wanted = std::string(kMarkName) + "=" + mark;
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "environ", std::ios::binary);
    std::string variable;
    while (std::getline(in, variable, '\0')) {
      if (variable == wanted) {
        out.push_back(static_cast<pid_t>(std::stol(name)));
        break;
      }
    }
  }
  return out;
}

std::string command_line(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  for (char& c : text) {
    if (c == '\0') c = ' ';
  }
  return text;
}

// What one kind of child needs: its programs in place, the host's
// environment, the requests that start it, and the words of its command line
// that show it runs.
struct Scene {
  TempDir home;
  TempDir files;
  testing::local_ai_support::ProgramDir programs;
  fs::path resources() const { return home.path() / "res"; }
};

struct Kind {
  const char* name;
  std::function<std::map<std::string, std::string>(Scene&)> prepare;
  std::function<void(HeadlessProcess&, Scene&)> start;
  std::string running;  // in the child's command line while it runs
};

json upload(const fs::path& path, const std::string& name, const std::string& mime) {
  return {{"workspaceId", "default"},
          {"fileName", name},
          {"mimeType", mime},
          {"sizeBytes", fs::file_size(path)},
          {"sourcePath", path.string()}};
}

void open_database(HeadlessProcess& host) {
  host.send_line(json{{"id", "start"}, {"cmd", "db_check_recovery"}, {"args", json::object()}}.dump());
  ASSERT_EQ(host.wait_answer("start", 3min)["ok"], true);
}

void start_transcription(HeadlessProcess& host, Scene& scene) {
  open_database(host);
  const auto started =
      host.call("transcription_start_uploaded_file", {{"input", upload(scene.files / "tone.wav", "tone.wav", "audio/wav")}});
  ASSERT_EQ(started["ok"], true) << started.dump();
}

// Stand-ins sleep in their own process (a sleep they started would be a
// grandchild of the host), under a name the search recognises.
constexpr const char* kSleepingWhisper = R"sh(#!/bin/bash
if [ "$1" = "--help" ]; then
  echo "  -ng,       --no-gpu        [false  ] disable GPU"
  exit 0
fi
exec -a whisper-running sleep 60
)sh";

const Kind kKinds[] = {
    {"tesseract",
     [](Scene& scene) {
       testing::write_executable(scene.files / "tesseract", "#!/bin/bash\nexec -a tesseract-running sleep 60\n");
       testing::write_file(scene.files / "r.png", "x");
       return std::map<std::string, std::string>{{"TOVEMAR_RESOURCE_DIR", TOVEMAR_HOST_DIR},
                                                 {"TOVEMAR_TESSERACT_PATH", (scene.files / "tesseract").string()}};
     },
     [](HeadlessProcess& host, Scene& scene) {
       const auto started = host.call("ocr_start_uploaded_file",
                                      {{"input", upload(scene.files / "r.png", "r.png", "application/octet-stream")}});
       ASSERT_EQ(started["ok"], true) << started.dump();
     },
     "tesseract-running"},
    {"ffmpeg",
     [](Scene& scene) {
       const fs::path runtime = scene.resources() / "transcription";
       testing::write_transcription_runtime(runtime);
       // The real converter, reading its input at the audio's own pace: half
       // a minute of sound keeps it busy for half a minute. Silent, so no
       // write to a pipe the dead host no longer reads ends it by chance.
       testing::write_executable(runtime / "ffmpeg",
                                 "#!/bin/sh\nexec /usr/bin/ffmpeg -nostdin -loglevel error -nostats -re \"$@\"\n");
       EXPECT_TRUE(testing::make_tone_wav(scene.files / "tone.wav", 30));
       return std::map<std::string, std::string>{{"TOVEMAR_RESOURCE_DIR", scene.resources().string()}};
     },
     start_transcription, "/usr/bin/ffmpeg -nostdin -loglevel error -nostats -re"},
    {"whisper",
     [](Scene& scene) {
       const fs::path runtime = scene.resources() / "transcription";
       testing::write_transcription_runtime(runtime);
       testing::write_executable(runtime / "whisper-cli", kSleepingWhisper);
       EXPECT_TRUE(testing::make_tone_wav(scene.files / "tone.wav", 2));
       return std::map<std::string, std::string>{{"TOVEMAR_RESOURCE_DIR", scene.resources().string()}};
     },
     start_transcription, "whisper-running"},
    {"model runtime",
     [](Scene& scene) {
       testing::local_ai_support::install_fake_runtime(scene.programs.path());
       const fs::path config = scene.home / "fake.json";
       // A pull that never ends keeps the runtime busy.
       testing::write_file(config, json{{"pullLines", json::array({{{"line", R"({"status":"pulling manifest"})"}}})},
                                        {"pullHang", true}}
                                       .dump());
       return std::map<std::string, std::string>{
           {"TOVEMAR_RESOURCE_DIR", scene.programs.path().string()},
           {"TOVEMAR_LOCAL_AI_PORT", std::to_string(testing::local_ai_support::free_port())},
           {"TOVEMAR_FAKE_RUNTIME_CONFIG", config.string()}};
     },
     [](HeadlessProcess& host, Scene&) {
       ASSERT_EQ(host.call("local_ai_preferences_set", {{"patch", {{"providerMode", "local"}}}})["ok"], true);
       const auto started = host.call("local_ai_setup_start", {{"input", nullptr}});
       ASSERT_EQ(started["ok"], true) << started.dump();
     },
     "tovemar-local-ai-runtime serve"},
};

TEST(HostChildPrograms, AKilledHostLeavesNoChildRunning) {
  std::mt19937_64 random(std::random_device{}());
  for (const auto& kind : kKinds) {
    SCOPED_TRACE(kind.name);
    Scene scene;
    auto env = kind.prepare(scene);
    const std::string mark = std::to_string(random());
    env[kMarkName] = mark;
    HeadlessProcess host(scene.home.path().string(), env);
    kind.start(host, scene);
    // Until the child of this kind runs.
    bool running = false;
    for (int i = 0; i < 600 && !running; ++i) {
      for (pid_t pid : marked_processes(mark)) {
        if (command_line(pid).find(kind.running) != std::string::npos) running = true;
      }
      if (!running) std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(running) << "the child never ran";

    host.kill_hard();
    std::this_thread::sleep_for(1s);
    const auto left = marked_processes(mark);
    for (pid_t pid : left) {
      ADD_FAILURE() << "still running: " << pid << " " << command_line(pid);
      ::kill(pid, SIGKILL);
    }
  }
}

}  // namespace
}  // namespace tovemar::host
