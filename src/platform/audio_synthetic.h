// A scripted audio host for tests and the headless host: devices with given
// names and configurations, samples taken from a 16-bit PCM WAV file or
// silence, and failures injected at each step (listing, configuration,
// build, play, errors while running, a play that hangs).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/audio_capture.h"
#include "util/result.h"

namespace tovemar::platform::audio {

struct SyntheticDevice {
  std::string name;
  bool name_fails = false;
  InputConfig config{1, 48000, SampleFormat::I16};
  std::optional<std::string> config_error;
  std::optional<std::string> build_error;
  std::optional<std::string> play_error;
  // play() returns only after this long (a stream that is slow to report).
  std::chrono::milliseconds play_delay{0};
  // Interleaved 16-bit samples delivered once, converted to the stream's
  // format, followed by `silence_frames` frames of zeros.
  std::vector<std::int16_t> samples;
  std::uint64_t silence_frames = 0;
  std::uint32_t frames_per_buffer = 480;
  // Sleep a buffer's duration between buffers instead of delivering at once.
  bool paced = false;
  // Passed to the error callback after the first buffer.
  std::vector<std::string> stream_errors;
};

struct SyntheticScript {
  std::vector<SyntheticDevice> devices;
  // Index of the default device; none when there is none.
  std::optional<std::size_t> default_device;
  std::optional<std::string> list_error;
};

std::unique_ptr<AudioHost> make_synthetic_host(SyntheticScript script);

// The interleaved samples of a 16-bit PCM WAV file with its channel count and
// sample rate.
struct PcmClip {
  std::uint16_t channels = 0;
  std::uint32_t sample_rate = 0;
  std::vector<std::int16_t> samples;
};
Result<PcmClip> read_pcm16_wav(const std::filesystem::path& path);

// Reads a fixture file (JSON): {"devices": [{"name", "nameFails", "channels",
// "sampleRate", "format" ("I8".."F64"), "configError", "buildError",
// "playError", "playDelayMs", "wav" (a 16-bit PCM file), "silenceMs",
// "framesPerBuffer", "paced", "streamErrors"}], "defaultDevice", "listError"}.
Result<SyntheticScript> load_synthetic_fixture(const std::filesystem::path& path);

}  // namespace tovemar::platform::audio
