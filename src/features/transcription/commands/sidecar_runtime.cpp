#include "features/transcription/commands/sidecar_runtime.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <string_view>
#include <system_error>

#include "features/transcription/commands/sidecar_process.h"
#include "features/transcription/store/text_rules.h"
#include "util/text.h"

#ifndef TOVEMAR_TRANSCRIPTION_DEV_ROOT
#define TOVEMAR_TRANSCRIPTION_DEV_ROOT ""
#endif

namespace tovemar::transcription {

namespace fs = std::filesystem;

namespace {

struct Piece {
  std::string_view file;
  std::string_view key;
};
constexpr std::array<Piece, 7> kPieces{{{"whisper-cli", "whisper"},
                                        {"ffmpeg", "ffmpeg"},
                                        {"ggml-base.bin", "model"},
                                        {"libwhisper.so", "support-whisper"},
                                        {"libggml-base.so", "support-ggml-base"},
                                        {"libggml-cpu.so", "support-ggml-cpu"},
                                        {"libggml.so", "support-ggml"}}};

bool is_dir(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(fs::status(p, ec));
}

// Whether `inner` lies beneath `folder`, both canonical.
bool beneath(const fs::path& inner, const fs::path& folder) {
  const auto [f, i] = std::mismatch(folder.begin(), folder.end(), inner.begin(), inner.end());
  return f == folder.end() && i != inner.end();
}

// A regular file, or a link that ends at a regular file inside the folder
// that holds the link. A whisper.cpp build installs its libraries as links
// ("libwhisper.so" -> "libwhisper.so.1" -> the file), so a runtime laid out
// as it is built must be found; a link that leads out of the folder is
// refused, so nothing outside the runtime is run or loaded through it.
bool is_usable_file(const fs::path& p) {
  std::error_code ec;
  const auto own = fs::symlink_status(p, ec);
  if (ec) return false;
  if (fs::is_regular_file(own)) return true;
  if (!fs::is_symlink(own)) return false;
  const fs::path folder = fs::canonical(p.has_parent_path() ? p.parent_path() : fs::path("."), ec);
  if (ec) return false;
  const fs::path target = fs::canonical(p, ec);
  if (ec || !fs::is_regular_file(fs::symlink_status(target, ec))) return false;
  return beneath(target, folder);
}

// The pieces (indexes into kPieces) missing in a runtime folder, all of
// them without one.
std::vector<std::size_t> missing_pieces(const std::optional<fs::path>& dir) {
  std::vector<std::size_t> missing;
  for (std::size_t i = 0; i < kPieces.size(); ++i) {
    const bool present =
        dir && (i == 0 ? find_whisper_executable(*dir).has_value() : is_usable_file(*dir / kPieces[i].file));
    if (!present) missing.push_back(i);
  }
  return missing;
}

fs::path stripped(const fs::path& p) { return fs::path(canonicalize_without_verbatim_prefix(p)); }

std::string display(const fs::path& p) { return text::lossy_utf8(p.native()); }

std::optional<fs::path> env_override(const char* name) {
  const char* value = std::getenv(name);
  if (!value || !text::is_valid_utf8(value)) return std::nullopt;
  const fs::path path = stripped(fs::path(value));
  std::error_code ec;
  if (path.empty() || !fs::exists(fs::status(path, ec))) return std::nullopt;
  // A relative setting names a file from the working folder, but a run
  // starts in its program's folder: made whole here, the status and the
  // runs see the same file.
  const fs::path whole = fs::absolute(path, ec);
  return ec ? path : whole;
}

}  // namespace

std::optional<fs::path> packaged_executable_dir() {
  std::error_code ec;
  const auto program = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  const auto clean = stripped(program);
  if (!clean.has_parent_path()) return std::nullopt;
  return clean.parent_path();
}

RuntimeLocations current_runtime_locations() {
  return {.executable_dir = packaged_executable_dir(), .dev_source_root = TOVEMAR_TRANSCRIPTION_DEV_ROOT};
}

std::optional<fs::path> find_whisper_executable(const fs::path& dir) {
  for (const char* name : {"whisper-cli", "main"}) {
    if (is_usable_file(dir / name)) return dir / name;
  }
  return std::nullopt;
}

std::vector<std::string> missing_transcription_runtime_files(const std::optional<fs::path>& dir) {
  std::vector<std::string> missing;
  for (const std::size_t i : missing_pieces(dir)) missing.emplace_back(kPieces[i].file);
  return missing;
}

TranscriptionRuntimeStatus resolve_transcription_runtime(TranscriptionState& state, const RuntimeLocations& where) {
  TranscriptionRuntimeStatus status;
  std::vector<fs::path> candidates;
  if (state.resource_dir) {
    candidates.push_back(*state.resource_dir / "transcription");
    candidates.push_back(*state.resource_dir / "resources" / "transcription");
  }
  if (where.executable_dir) {
    candidates.push_back(*where.executable_dir / "resources" / "transcription");
    candidates.push_back(*where.executable_dir / "transcription");
  }
  std::optional<fs::path> packaged;
  for (const auto& candidate : candidates) {
    if (is_dir(stripped(candidate))) {
      packaged = stripped(candidate);
      break;
    }
  }
  const fs::path dev_dir = where.dev_source_root / "resources" / "transcription";
  // Without a source root there is no development folder: a relative path
  // would be looked up in whatever the working directory is.
  const std::optional<fs::path> dev_lookup =
      where.dev_source_root.empty() ? std::nullopt : std::optional<fs::path>(dev_dir);
  const auto whisper_override = env_override("TOVEMAR_WHISPER_CPP_PATH");
  const auto ffmpeg_override = env_override("TOVEMAR_FFMPEG_PATH");
  const auto model_override = env_override("TOVEMAR_WHISPER_MODEL_PATH");

  status.missing_packaged_file_names = missing_transcription_runtime_files(packaged);
  status.missing_dev_fallback_file_names = missing_transcription_runtime_files(dev_lookup);
  std::optional<fs::path> base;
  SidecarRuntimeSource base_source = SidecarRuntimeSource::Unavailable;
  if (packaged && status.missing_packaged_file_names.empty()) {
    base = packaged;
    base_source = SidecarRuntimeSource::Packaged;
    status.packaged_runtime_available = true;
    status.dev_fallback_available = status.missing_dev_fallback_file_names.empty();
  } else if (status.missing_dev_fallback_file_names.empty()) {
    base = dev_lookup;
    base_source = SidecarRuntimeSource::DevFallback;
    status.dev_fallback_available = true;
  }

  if (base) {
    const fs::path whisper = whisper_override ? *whisper_override
                                              : find_whisper_executable(*base).value_or(*base / "whisper-cli");
    const fs::path ffmpeg = ffmpeg_override.value_or(*base / "ffmpeg");
    const fs::path model = model_override.value_or(*base / "ggml-base.bin");
    status.runtime_source =
        whisper_override || ffmpeg_override || model_override ? SidecarRuntimeSource::EnvOverride : base_source;
    const std::array<fs::path, 3> programs{whisper, ffmpeg, model};
    for (std::size_t i = 0; i < kPieces.size(); ++i) {
      const bool present = i < 3 ? is_usable_file(programs[i])
                                 : whisper.has_parent_path() && is_usable_file(whisper.parent_path() / kPieces[i].file);
      if (!present) {
        status.missing_components.emplace_back(kPieces[i].key);
        status.missing_file_names.emplace_back(kPieces[i].file);
      }
    }
    status.available = status.missing_components.empty();
    status.resolved_paths.whisper_path = display(whisper);
    status.resolved_paths.ffmpeg_path = display(ffmpeg);
    status.resolved_paths.model_path = display(model);
  } else {
    // Nothing complete: what is missing is what the folder the user would
    // complete lacks (the packaged one when it exists, else the development
    // one when it exists), so a runtime short of one file, or holding one
    // refused link, names that file and not all seven.
    status.runtime_source = SidecarRuntimeSource::Unavailable;
    std::optional<fs::path> nearest;
    if (packaged) {
      nearest = packaged;
    } else if (dev_lookup && is_dir(*dev_lookup)) {
      nearest = dev_lookup;
    }
    for (const std::size_t i : missing_pieces(nearest)) {
      status.missing_components.emplace_back(kPieces[i].key);
      status.missing_file_names.emplace_back(kPieces[i].file);
    }
  }
  if (packaged) status.resolved_paths.packaged_runtime_dir = display(*packaged);
  status.resolved_paths.dev_fallback_dir = display(dev_dir);
  status.last_process_failure = last_process_failure(state);
  return status;
}

Result<TranscriptionRuntimeStatus> transcription_runtime_status(TranscriptionState& state) {
  return resolve_transcription_runtime(state, current_runtime_locations());
}

}  // namespace tovemar::transcription
