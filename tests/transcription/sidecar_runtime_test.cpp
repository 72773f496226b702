// Choosing the speech-to-text runtime: packaged folder, development folder,
// environment overrides, and the lists of what is missing.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>

#include "features/transcription/commands/sidecar_process.h"
#include "features/transcription/commands/sidecar_runtime.h"
#include "json/json.h"
#include "support/temp_dir.h"

namespace tovemar::transcription {
namespace {

namespace fs = std::filesystem;
using Names = std::vector<std::string>;

// The tests compare whole vectors, so the order here is part of what is checked. Entry by entry it
// pairs with kAllKeys: the third file, "ggml-base.bin", has the key "model", and the last four are
// the support libraries.
const Names kAllFiles{"whisper-cli", "ffmpeg", "ggml-base.bin", "libwhisper.so", "libggml-base.so", "libggml-cpu.so",
                      "libggml.so"};
const Names kAllKeys{"whisper", "ffmpeg", "model", "support-whisper", "support-ggml-base", "support-ggml-cpu",
                     "support-ggml"};

// Each test gets its own temporary tree with three places to look: "res" for resources, "bin" for
// the executable and "src" for development. None holds a runtime until the test puts one there.
class TranscriptionSidecarRuntime : public ::testing::Test {
 protected:
  // The environment belongs to the whole process, so values from the shell running the tests would
  // otherwise turn a plain lookup into an overridden one.
  void SetUp() override {
    for (const char* name : {"TOVEMAR_WHISPER_CPP_PATH", "TOVEMAR_FFMPEG_PATH", "TOVEMAR_WHISPER_MODEL_PATH"}) {
      ::unsetenv(name);
    }
  }
  // Clearing again keeps variables set by the override test from reaching later tests in the same
  // process.
  void TearDown() override { SetUp(); }
  // Adds files to a folder and leaves those already there, so a second call can complete a partial
  // runtime. The files hold one byte and get no execute bit, and the tests still expect them to
  // count.
  fs::path runtime(const fs::path& dir, const Names& files) {
    fs::create_directories(dir);
    for (const auto& f : files) std::ofstream(dir / f) << "x";
    return dir;
  }
  // The state and both roots are the same on each call, so two results differ only through files,
  // variables or stored failures changed in between.
  TranscriptionRuntimeStatus resolve() {
    return resolve_transcription_runtime(state_, {.executable_dir = exe_, .dev_source_root = dev_root_});
  }

  // Must stay the first member: the paths and the state below are initialised from it in
  // declaration order.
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
  // With no packaged folder on disk there is none to report, while the development folder is named
  // even though it does not exist.
  EXPECT_FALSE(status.resolved_paths.packaged_runtime_dir);
  EXPECT_EQ(status.resolved_paths.dev_fallback_dir, dev_.string());
  // No source root: the fallback is incomplete even when the working
  // directory holds a runtime.
  const auto released = resolve_transcription_runtime(state_, {.executable_dir = exe_});
  EXPECT_EQ(released.missing_dev_fallback_file_names, kAllFiles);
}

// The steps build on each other's files: a complete folder beside the executable, a partial
// resource folder, a complete development folder, then the resource folder completed. Moving a
// step changes what the later ones should see.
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
  // Six of the seven files were written, and "main" is accepted in place of "whisper-cli", so only
  // the library left out is named.
  EXPECT_EQ(status.missing_packaged_file_names, Names{"libggml.so"});
  // The folder beside the executable is still complete but is not tried again once the resource
  // folder exists, so nothing is available and no program path is given.
  EXPECT_EQ(status.runtime_source, SidecarRuntimeSource::Unavailable);
  EXPECT_FALSE(status.resolved_paths.whisper_path);

  runtime(dev_, kAllFiles);
  status = resolve();
  EXPECT_EQ(status.runtime_source, SidecarRuntimeSource::DevFallback);
  EXPECT_TRUE(status.available);
  EXPECT_EQ(status.resolved_paths.ffmpeg_path, (dev_ / "ffmpeg").string());
  EXPECT_EQ(status.resolved_paths.packaged_runtime_dir, first.string()) << "reported though incomplete";

  // Supplies the seventh file. The development folder is complete too, so this also shows that a
  // complete packaged runtime goes first.
  runtime(first, {"libggml.so"});
  status = resolve();
  EXPECT_EQ(status.runtime_source, SidecarRuntimeSource::Packaged);
  EXPECT_EQ(status.resolved_paths.whisper_path, (first / "main").string());
  // Availability of the development folder is reported on its own, whichever source was chosen.
  EXPECT_TRUE(status.dev_fallback_available);

  // A link is not a regular file.
  fs::remove(first / "ffmpeg");
  // The target exists and is a regular file, but it lies in the folder beside the executable,
  // outside the folder that holds the link.
  fs::create_symlink(in_exe / "ffmpeg", first / "ffmpeg");
  EXPECT_EQ(resolve().missing_packaged_file_names, Names{"ffmpeg"});
}

// A runtime folder laid out as a whisper.cpp build installs it: its
// libraries (and possibly more) are links. A link that ends at a regular file
// inside the folder counts; one that leads out of it, to a folder, or
// nowhere is refused, and only the refused pieces are named.
TEST_F(TranscriptionSidecarRuntime, LinkedLayoutsAndTheLinksRefused) {
  struct Link {
    const char* name;
    const char* target;  // as written into the link; "@" stands for the folder's absolute path
  };
  // An empty missing list means the layout must be accepted as packaged. Otherwise missing and
  // keys name the same pieces in the order of kAllFiles, not in the order the links are made.
  struct Case {
    const char* what;
    Names regular;            // plain files made first (relative paths, folders created)
    std::vector<Link> links;  // made in order
    Names missing;            // file names expected missing
    Names keys;               // their component keys
  };
  const Names kPrograms{"whisper-cli", "ffmpeg", "ggml-base.bin"};
  const auto with = [](Names a, const Names& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  // None of these names is one the resolver asks for, so they count only through links:
  // libwhisper.so leads to libwhisper.so.1, which leads to libwhisper.so.1.7.6.
  const Names kVersioned{"libwhisper.so.1.7.6", "libggml-base.so.0.9", "libggml-cpu.so.0.9", "libggml.so.0.9"};
  const std::vector<Link> kBuildLinks{{"libwhisper.so.1", "libwhisper.so.1.7.6"},
                                      {"libwhisper.so", "libwhisper.so.1"},
                                      {"libggml-base.so.0", "libggml-base.so.0.9"},
                                      {"libggml-base.so", "libggml-base.so.0"},
                                      {"libggml-cpu.so.0", "libggml-cpu.so.0.9"},
                                      {"libggml-cpu.so", "libggml-cpu.so.0"},
                                      {"libggml.so.0", "libggml.so.0.9"},
                                      {"libggml.so", "libggml.so.0"}};
  // Leaves one name free so that a case can link it elsewhere, since creating a link under a name
  // already taken fails. Names are compared as std::string because comparing the char pointers
  // would compare addresses.
  const auto build_links_but = [&](const char* left_out) {
    std::vector<Link> out;
    for (const auto& link : kBuildLinks) {
      if (std::string(link.name) != left_out) out.push_back(link);
    }
    return out;
  };
  const auto plus = [](std::vector<Link> a, const std::vector<Link>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  // Where a chain ends decides, not how the target is written:
  // "../transcription/lib/libggml-base.so.0" steps out and back in and is accepted. In the last
  // case libggml-base.so leads to hop inside the folder, then to ../outside/hop, and ends at
  // outside/libggml.so, so it is refused.
  const std::vector<Case> cases{
      {"chains of versioned links, as built", with(kPrograms, kVersioned), kBuildLinks, {}, {}},
      {"links into sub-folders, programs and model linked too",
       {"bin/whisper-cli-1.7", "bin/ffmpeg", "models/ggml-base.bin", "lib/libwhisper.so.1", "lib/libggml-base.so.0",
        "lib/libggml-cpu.so.0", "lib/libggml.so.0"},
       {{"whisper-cli", "bin/whisper-cli-1.7"},
        {"ffmpeg", "@/bin/ffmpeg"},
        {"ggml-base.bin", "models/ggml-base.bin"},
        {"libwhisper.so", "lib/libwhisper.so.1"},
        {"libggml-base.so", "../transcription/lib/libggml-base.so.0"},
        {"libggml-cpu.so", "@/lib/libggml-cpu.so.0"},
        {"libggml.so", "./lib/libggml.so.0"}},
       {},
       {}},
      {"one library linked out of the folder", with(kPrograms, kVersioned),
       plus(build_links_but("libggml.so"), {{"libggml.so", "../outside/libggml.so"}}), {"libggml.so"},
       {"support-ggml"}},
      {"the program linked out, a library dangling", with({"ffmpeg", "ggml-base.bin"}, kVersioned),
       plus(build_links_but("libwhisper.so"),
            {{"whisper-cli", "../outside/whisper-cli"}, {"libwhisper.so", "libwhisper.so.2"}}),
       {"whisper-cli", "libwhisper.so"}, {"whisper", "support-whisper"}},
      {"a library linked to a folder inside", with(with(kPrograms, kVersioned), {"sub/x"}),
       plus(build_links_but("libggml-cpu.so"), {{"libggml-cpu.so", "sub"}}), {"libggml-cpu.so"},
       {"support-ggml-cpu"}},
      {"a link whose chain leaves the folder and ends outside", with(kPrograms, kVersioned),
       plus(build_links_but("libggml-base.so"), {{"hop", "../outside/hop"}, {"libggml-base.so", "hop"}}),
       {"libggml-base.so"}, {"support-ggml-base"}},
  };
  // Sits next to the runtime folder, so "../outside/..." in a link leads here. The targets really
  // exist, so those links are refused for their place and not for being broken.
  const fs::path outside = dir_.path() / "res" / "outside";
  runtime(outside, {"libggml.so", "whisper-cli"});
  fs::create_symlink(outside / "libggml.so", outside / "hop");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path folder = dir_.path() / "res" / "transcription";
    // Links left by the previous case would make create_symlink throw. The removal deletes links
    // themselves and does not follow them, so the outside folder survives for the next case.
    fs::remove_all(folder);
    for (const auto& file : c.regular) {
      fs::create_directories((folder / file).parent_path());
      std::ofstream(folder / file) << "x";
    }
    for (const auto& link : c.links) {
      std::string target = link.target;
      // Keeps the slash after "@", so "@/bin/ffmpeg" becomes the folder's path followed by
      // "/bin/ffmpeg".
      if (target.starts_with("@")) target = folder.string() + target.substr(1);
      // The target is stored as written and need not exist yet, which allows the dangling case. A
      // relative one is read from the folder holding the link.
      fs::create_symlink(target, folder / link.name);
    }
    const auto status = resolve();
    EXPECT_EQ(status.missing_packaged_file_names, c.missing);
    // The development folder does not exist here and lacks all seven files, yet the general list
    // must follow the packaged folder.
    EXPECT_EQ(status.missing_file_names, c.missing);
    EXPECT_EQ(status.missing_components, c.keys);
    EXPECT_EQ(status.available, c.missing.empty());
    EXPECT_EQ(status.runtime_source,
              c.missing.empty() ? SidecarRuntimeSource::Packaged : SidecarRuntimeSource::Unavailable);
    if (c.missing.empty()) {
      EXPECT_EQ(status.resolved_paths.whisper_path, (folder / "whisper-cli").string()) << "the link, as installed";
    }
  }

  // The runtime folder itself reached through a link: its inner links count
  // against the folder they are in.
  const fs::path real = dir_.path() / "real-runtime";
  // The last case left a real folder under this name, and the link made below needs the name free.
  fs::remove_all(dir_.path() / "res" / "transcription");
  runtime(real, with(kPrograms, kVersioned));
  for (const auto& link : kBuildLinks) fs::create_symlink(link.target, real / link.name);
  fs::create_symlink(real, dir_.path() / "res" / "transcription");
  // The library links end under real-runtime, so checking them against the unresolved path
  // res/transcription would wrongly place them outside.
  EXPECT_TRUE(resolve().available);
}

TEST_F(TranscriptionSidecarRuntime, OverridesReplaceSinglePathsOfACompleteBase) {
  // Holds no libraries and no ffmpeg, which decides what is missing once whisper-cli is taken from
  // here.
  const fs::path other = runtime(dir_.path() / "other", {"whisper-cli", "ggml-base.bin"});
  ::setenv("TOVEMAR_WHISPER_CPP_PATH", (other / "whisper-cli").c_str(), 1);
  ::setenv("TOVEMAR_WHISPER_MODEL_PATH", other.c_str(), 1);
  ::setenv("TOVEMAR_FFMPEG_PATH", (other / "absent").c_str(), 1);
  auto status = resolve();
  EXPECT_EQ(status.runtime_source, SidecarRuntimeSource::Unavailable) << "no base: overrides ignored";
  EXPECT_EQ(status.missing_components, kAllKeys);
  EXPECT_FALSE(status.resolved_paths.whisper_path);

  // Gives the overrides a complete base to work on; the variables set above are unchanged.
  runtime(exe_ / "transcription", kAllFiles);
  status = resolve();
  EXPECT_EQ(status.runtime_source, SidecarRuntimeSource::EnvOverride);
  EXPECT_FALSE(status.available);
  // The model override names an existing folder, so it is taken but is not a usable file. The
  // libraries are expected beside the overriding whisper-cli, where there are none. The ffmpeg
  // override does not exist, so the base's ffmpeg stays and is not listed.
  EXPECT_EQ(status.missing_components,
            (Names{"model", "support-whisper", "support-ggml-base", "support-ggml-cpu", "support-ggml"}));
  EXPECT_EQ(status.missing_file_names.front(), "ggml-base.bin");
  EXPECT_EQ(status.resolved_paths.whisper_path, (other / "whisper-cli").string());
  EXPECT_EQ(status.resolved_paths.ffmpeg_path, (exe_ / "transcription" / "ffmpeg").string()) << "absent: ignored";
  // The rejected model path is still reported, so the status shows which value was at fault.
  EXPECT_EQ(status.resolved_paths.model_path, other.string());
}

TEST_F(TranscriptionSidecarRuntime, StatusCarriesTheLastFailure) {
  EXPECT_FALSE(resolve().last_process_failure);
  // The failure is kept in the state, not in the files, so it shows up although no runtime is
  // installed.
  store_last_process_failure(state_, {.stage = "transcribe", .exit_code = 1});
  EXPECT_EQ(resolve().last_process_failure->exit_code, 1);
  // The command never fails and reads this process's own folders.
  EXPECT_TRUE(transcription_runtime_status(state_));
}

}  // namespace
}  // namespace tovemar::transcription
