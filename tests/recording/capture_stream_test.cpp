/*
 * Runs the capture thread against a scripted audio device and checks what reaches the WAV file.
 * The thread builds and starts the stream, then reports the outcome through a channel on which the
 * starter waits. Device buffers pass through sample conversion into the shared writer until the
 * stop flag is set. Failures go to the channel and are also kept as the stream error in the shared
 * control.
 */
#include "features/recording/capture/capture_stream.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <thread>

#include "platform/audio_synthetic.h"
#include "support/temp_dir.h"

namespace tovemar::recording {
namespace {

using namespace std::chrono_literals;
namespace audio = platform::audio;

// Holds the writer, control and stop flag that the test shares with the capture thread. The folder
// descriptor closes when the constructor ends; the writer keeps its own open file.
struct CaptureFixture {
  tovemar::testing::TempDir dir;
  CaptureShared shared;
  explicit CaptureFixture(std::uint32_t rate = 8000, std::uint16_t channels = 1) {
    const files::UniqueFd folder(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    auto w = create_capture_wav_writer_in(folder.get(), "s1", "default", dir.path() / "capture.meta.json", rate,
                                          channels, 1);
    EXPECT_TRUE(w) << w.error();
    shared.writer = std::make_shared<PoisonableMutex<RecordingCaptureWriter>>(lock_ranks::kRecordingWriter,
                                                                             std::move(*w));
    shared.control = std::make_shared<RecordingCaptureControl>();
    shared.stop_requested = std::make_shared<std::atomic<bool>>(false);
  }
  // Takes the writer's lock, so it can be polled while the capture thread is writing. A lock that
  // cannot be had counts as 0 bytes.
  std::uint64_t bytes() {
    auto w = shared.writer->lock();
    return w ? (*w)->bytes_written : 0;
  }
  std::optional<std::string> stream_error() {
    auto e = shared.control->stream_error.lock();
    return e ? **e : std::nullopt;
  }
};

std::shared_ptr<audio::InputDevice> only_device(audio::SyntheticDevice spec) {
  audio::SyntheticScript script;
  script.devices.push_back(std::move(spec));
  auto host = audio::make_synthetic_host(std::move(script));
  // The shared pointer keeps the device alive after its host has gone.
  return (*host->input_devices())[0];
}

TEST(RecordingCapture, StartedStreamWritesConvertedSamplesUntilStopped) {
  CaptureFixture f;
  // Two frames per buffer split the three samples over two buffers. The scripted stream error is
  // recorded, yet the start succeeds and all samples are kept.
  auto device = only_device({.name = "m",
                             .config = {1, 8000, audio::SampleFormat::U8},
                             .samples = {256, -32768, 0},
                             .frames_per_buffer = 2,
                             .stream_errors = {"overrun"}});
  auto report = std::make_shared<StartReportChannel>();
  std::thread thread(run_capture_thread, report, audio::StreamConfig{1, 8000}, device, audio::SampleFormat::U8,
                     f.shared, nullptr);
  auto started = report->receive(10s);
  // The outer result says whether a report came in time, the inner one whether the stream started.
  ASSERT_TRUE(started && *started);
  // Samples arrive on another thread, so this polls for up to 5 s until 3 samples of 2 bytes are
  // counted.
  for (int i = 0; i < 500 && f.bytes() < 6; ++i) std::this_thread::sleep_for(10ms);
  f.shared.stop_requested->store(true);
  // The file is read after the join, when the thread can write no more.
  thread.join();
  EXPECT_EQ(f.bytes(), 6u);
  std::ifstream in(f.dir.path() / "capture.wav", std::ios::binary);
  const std::string wav((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // U8 256>>8 = 129 → 256; -32768 → 0 → -32768; 0 → 128 → 0.
  EXPECT_EQ(wav.substr(44), std::string("\x00\x01\x00\x80\x00\x00", 6));
  EXPECT_EQ(f.stream_error(), std::optional<std::string>("ai.transcription.recording.error.stream: overrun"));
}

TEST(RecordingCapture, PausedBuffersAreDropped) {
  CaptureFixture f;
  // Set before the thread starts, so that not even the first buffer can slip through.
  f.shared.control->paused.store(true);
  auto device = only_device({.name = "m", .config = {1, 8000, audio::SampleFormat::I16}, .samples = {1, 2, 3}});
  auto report = std::make_shared<StartReportChannel>();
  std::thread thread(run_capture_thread, report, audio::StreamConfig{1, 8000}, device, audio::SampleFormat::I16,
                     f.shared, nullptr);
  ASSERT_TRUE(report->receive(10s).has_value());
  // Gives the device time to deliver its buffers; otherwise the zero below would prove nothing.
  std::this_thread::sleep_for(100ms);
  f.shared.stop_requested->store(true);
  thread.join();
  EXPECT_EQ(f.bytes(), 0u);
}

TEST(RecordingCapture, FailuresAreReportedAndKeptAsTheStreamError) {
  struct Case {
    audio::SyntheticDevice device;
    audio::SampleFormat format;
    std::string text;
  };
  // Each case fails at a later step: choosing the conversion, building the stream, starting it.
  const std::vector<Case> cases = {
      {{.name = "a", .config = {1, 8000, audio::SampleFormat::I64}}, audio::SampleFormat::I64,
       "ai.transcription.recording.error.unsupportedSampleFormat: I64"},
      {{.name = "b", .build_error = "device busy"}, audio::SampleFormat::I16,
       "ai.transcription.recording.error.streamBuild: device busy"},
      {{.name = "c", .play_error = "cannot start"}, audio::SampleFormat::I16,
       "ai.transcription.recording.error.streamPlay: cannot start"},
  };
  for (const auto& c : cases) {
    CaptureFixture f;
    auto report = std::make_shared<StartReportChannel>();
    // Runs on the test's own thread, because a failed start returns without waiting for the stop
    // flag. The report is then already there, so waiting 0 ms is enough.
    run_capture_thread(report, audio::StreamConfig{1, 8000}, only_device(c.device), c.format, f.shared, nullptr);
    auto got = report->receive(0ms);
    ASSERT_TRUE(got.has_value());
    ASSERT_FALSE(got->has_value());
    EXPECT_EQ(got->error(), c.text);
    EXPECT_EQ(f.stream_error(), std::optional<std::string>(c.text));
  }
}

TEST(RecordingCapture, ChannelTellsATimeoutFromASenderThatLeftWithoutReport) {
  StartReportChannel waiting;
  EXPECT_EQ(waiting.receive(1ms).error(), kReportTimedOut);
  StartReportChannel closed;
  // A sender that leaves without a report ends the wait with its own error, distinct from the
  // time-out.
  closed.close_sender();
  EXPECT_EQ(closed.receive(1s).error(), kReportSenderClosed);
}

}  // namespace
}  // namespace tovemar::recording
