// Choosing the speech-to-text runtime: packaged folder, development folder,
// environment overrides, and the lists of what is missing.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>

#include "features/transcription/sidecar_process.h"
#include "features/transcription/sidecar_runtime.h"
#include "json/json.h"
#include "support/temp_dir.h"

namespace tovemar::transcription {
namespace {

namespace fs = std::filesystem;
using Names = std::vector<std::string>;

const Names kAllFiles{"whisper-cli", "ffmpeg", "ggml-base.bin", "libwhisper.so", "libggml-base.so", "libggml-cpu.so",
                      "libggml.so"};
const Names kAllKeys{"whisper", "ffmpeg", "model", "support-whisper", "support-ggml-base", "support-ggml-cpu",
                     "support-ggml"};

class TranscriptionSidecarRuntime : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"TOVEMAR_WHISPER_CPP_PATH", "TOVEMAR_FFMPEG_PATH", "TOVEMAR_WHISPER_MODEL_PATH"}) {
      ::unsetenv(name);
    }
  }
  void TearDown() override { SetUp(); }
  fs::path runtime(const fs::path& dir, const Names& files) {
    fs::create_directories(dir);
    for (const auto& f : files) std::ofstream(dir / f) << "x";
    return dir;
  }
  TranscriptionRuntimeStatus resolve() {
    return resolve_transcription_runtime(state_, {.executable_dir = exe_, .dev_source_root = dev_root_});
  }

  tovemar::testing::TempDir dir_;
  fs::path exe_ = dir_.path() / "bin";
  fs::path dev_root_ = dir_.path() / "src";
  fs::path dev_ = dev_root_ / "resources" / "transcription";
  TranscriptionState state_ = transcription_state_new(dir_.path(), dir_.path() / "res");
};

TEST_F(TranscriptionSidecarRuntime, NothingInstalled) {
  const auto status = resolve();
  EXPECT_FALSE(status.available);
  EXPECT_EQ(status.runtime_source, SidecarRuntimeSource::Unavailable);
  EXPECT_EQ(status.missing_components, kAllKeys);
  EXPECT_EQ(status.missing_file_names, kAllFiles);
  EXPECT_EQ(status.missing_packaged_file_names, kAllFiles);
  EXPECT_EQ(status.missing_dev_fallback_file_names, kAllFiles);
  EXPECT_FALSE(status.resolved_paths.packaged_runtime_dir);
  EXPECT_EQ(status.resolved_paths.dev_fallback_dir, dev_.string());
  // No source root: the fallback is incomplete even when the working
  // directory holds a runtime.
  const auto released = resolve_transcription_runtime(state_, {.executable_dir = exe_});
  EXPECT_EQ(released.missing_dev_fallback_file_names, kAllFiles);
}

TEST_F(TranscriptionSidecarRuntime, PackagedDevelopmentAndTheirOrder) {
  const fs::path first = dir_.path() / "res" / "transcription";
  const fs::path in_exe = exe_ / "transcription";
  runtime(in_exe, kAllFiles);
  auto status = resolve();
  EXPECT_EQ(status.runtime_source, SidecarRuntimeSource::Packaged);
  EXPECT_TRUE(status.available);
  EXPECT_TRUE(status.missing_file_names.empty());
  EXPECT_EQ(status.resolved_paths.packaged_runtime_dir, in_exe.string());
  EXPECT_EQ(status.resolved_paths.whisper_path, (in_exe / "whisper-cli").string());
  EXPECT_FALSE(status.dev_fallback_available);

  // The resource folder wins while it exists, complete or not.
  runtime(first, {"main", "ffmpeg", "ggml-base.bin", "libwhisper.so", "libggml-base.so", "libggml-cpu.so"});
  status = resolve();
  EXPECT_EQ(status.resolved_paths.packaged_runtime_dir, first.string());
  EXPECT_FALSE(status.packaged_runtime_available);
  EXPECT_EQ(status.missing_packaged_file_names, Names{"libggml.so"});
  EXPECT_EQ(status.runtime_source, SidecarRuntimeSource::Unavailable);
  EXPECT_FALSE(status.resolved_paths.whisper_path);

  runtime(dev_, kAllFiles);
  status = resolve();
  EXPECT_EQ(status.runtime_source, SidecarRuntimeSource::DevFallback);
  EXPECT_TRUE(status.available);
  EXPECT_EQ(status.resolved_paths.ffmpeg_path, (dev_ / "ffmpeg").string());
  EXPECT_EQ(status.resolved_paths.packaged_runtime_dir, first.string()) << "reported though incomplete";

  runtime(first, {"libggml.so"});
  status = resolve();
  EXPECT_EQ(status.runtime_source, SidecarRuntimeSource::Packaged);
  EXPECT_EQ(status.resolved_paths.whisper_path, (first / "main").string());
  EXPECT_TRUE(status.dev_fallback_available);

  // A link is not a regular file.
  fs::remove(first / "ffmpeg");
  fs::create_symlink(in_exe / "ffmpeg", first / "ffmpeg");
  EXPECT_EQ(resolve().missing_packaged_file_names, Names{"ffmpeg"});
}

TEST_F(TranscriptionSidecarRuntime, OverridesReplaceSinglePathsOfACompleteBase) {
  const fs::path other = runtime(dir_.path() / "other", {"whisper-cli", "ggml-base.bin"});
  ::setenv("TOVEMAR_WHISPER_CPP_PATH", (other / "whisper-cli").c_str(), 1);
  ::setenv("TOVEMAR_WHISPER_MODEL_PATH", other.c_str(), 1);
  ::setenv("TOVEMAR_FFMPEG_PATH", (other / "absent").c_str(), 1);
  auto status = resolve();
  EXPECT_EQ(status.runtime_source, SidecarRuntimeSource::Unavailable) << "no base: overrides ignored";
  EXPECT_EQ(status.missing_components, kAllKeys);
  EXPECT_FALSE(status.resolved_paths.whisper_path);

  runtime(exe_ / "transcription", kAllFiles);
  status = resolve();
  EXPECT_EQ(status.runtime_source, SidecarRuntimeSource::EnvOverride);
  EXPECT_FALSE(status.available);
  EXPECT_EQ(status.missing_components,
            (Names{"model", "support-whisper", "support-ggml-base", "support-ggml-cpu", "support-ggml"}));
  EXPECT_EQ(status.missing_file_names.front(), "ggml-base.bin");
  EXPECT_EQ(status.resolved_paths.whisper_path, (other / "whisper-cli").string());
  EXPECT_EQ(status.resolved_paths.ffmpeg_path, (exe_ / "transcription" / "ffmpeg").string()) << "absent: ignored";
  EXPECT_EQ(status.resolved_paths.model_path, other.string());
}

TEST_F(TranscriptionSidecarRuntime, StatusCarriesTheLastFailure) {
  EXPECT_FALSE(resolve().last_process_failure);
  store_last_process_failure(state_, {.stage = "transcribe", .exit_code = 1});
  EXPECT_EQ(resolve().last_process_failure->exit_code, 1);
  // The command never fails and reads this process's own folders.
  EXPECT_TRUE(transcription_runtime_status(state_));
}

}  // namespace
}  // namespace tovemar::transcription
