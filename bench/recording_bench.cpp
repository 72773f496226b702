// The recording's sample path: buffers of a 48 kHz stereo float stream
// converted to 16-bit and appended through the WAV writer (counters, peak,
// the 5-second metadata refresh), against writing the same bytes straight to
// a file, in the same run. Both write 20,000 buffers of 10 ms.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench_guard.h"
#include "features/recording/capture/capture_files.h"
#include "util/files.h"

namespace {

using namespace tovemar;
constexpr std::size_t kFrames = 480;
constexpr std::size_t kChannels = 2;
constexpr int kBuffers = 20'000;

std::filesystem::path bench_dir() {
  char pattern[] = "/tmp/tovemar-recording-bench-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp failed");
  return pattern;
}

std::vector<float> input_buffer() {
  std::vector<float> out(kFrames * kChannels);
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = 0.5F * std::sin(static_cast<float>(i) * 0.01F);
  return out;
}

void BM_RecordingSamplePath(benchmark::State& state) {
  const auto dir = bench_dir();
  auto created = recording::create_capture_wav_writer("s", "default", dir / "capture.wav", dir / "capture.meta.json",
                                                      48000, kChannels, 1);
  if (!created) throw std::runtime_error(created.error());
  PoisonableMutex<recording::RecordingCaptureWriter> writer(lock_ranks::kRecordingWriter, std::move(*created));
  recording::RecordingCaptureControl control;
  std::atomic<bool> stop{false};
  const auto input = input_buffer();
  std::vector<std::int16_t> samples(input.size());
  for (auto _ : state) {
    for (std::size_t i = 0; i < input.size(); ++i) samples[i] = recording::sample_from_f32(input[i]);
    recording::write_captured_samples(writer, control, stop, samples);
  }
  if (stop.load()) throw std::runtime_error("the writer failed");
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(samples.size() * 2));
  std::filesystem::remove_all(dir);
}
TOVEMAR_BENCHMARK(BM_RecordingSamplePath)->Iterations(kBuffers);

void BM_RawAppendSameBytes(benchmark::State& state) {
  const auto dir = bench_dir();
  files::UniqueFd fd(::open((dir / "raw.pcm").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!fd.valid()) throw std::runtime_error("open failed");
  const auto input = input_buffer();
  std::string bytes(input.size() * 2, '\0');
  for (std::size_t i = 0; i < input.size(); ++i) {
    const auto v = static_cast<std::int16_t>(std::lround(input[i] * 32767.0F));
    bytes[2 * i] = static_cast<char>(v & 0xFF);
    bytes[2 * i + 1] = static_cast<char>((v >> 8) & 0xFF);
  }
  for (auto _ : state) {
    if (files::write_all(fd.get(), bytes)) throw std::runtime_error("write failed");
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes.size()));
  std::filesystem::remove_all(dir);
}
TOVEMAR_BENCHMARK(BM_RawAppendSameBytes)->Iterations(kBuffers);

}  // namespace
