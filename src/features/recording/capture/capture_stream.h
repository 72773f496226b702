// The capture thread of a recording: it builds and starts the input stream,
// reports the start once, and keeps the stream alive until it is told to
// stop. The stream's callbacks convert samples and hand them to the writer.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/audio_capture.h"
#include "features/recording/capture/capture_files.h"
#include "util/result.h"

namespace tovemar::recording {

inline constexpr std::string_view kUnsupportedSampleFormat = "ai.transcription.recording.error.unsupportedSampleFormat: ";
inline constexpr std::string_view kStreamBuild = "ai.transcription.recording.error.streamBuild: ";
inline constexpr std::string_view kStreamPlay = "ai.transcription.recording.error.streamPlay: ";
inline constexpr std::string_view kStreamError = "ai.transcription.recording.error.stream: ";
inline constexpr std::string_view kReportTimedOut = "timed out waiting on channel";
inline constexpr std::string_view kReportSenderClosed = "channel is empty and sending half is closed";

// A one-message channel from the capture thread to the start: success or an
// error text. The receiver learns whether the sender went away without one.
class StartReportChannel {
 public:
  void send(Status report);
  // Called when the sending side ends (after or without a send).
  void close_sender();
  // The report; on none within `timeout`, kReportTimedOut, and once the sender
  // has closed without a report, kReportSenderClosed (both as the error of the
  // outer result).
  Result<Status> receive(std::chrono::milliseconds timeout);

 private:
  // Plain: private to the channel and never held across a call out.
  std::mutex mutex_;
  std::condition_variable ready_;
  std::optional<Status> report_;
  bool sender_closed_ = false;
};

struct CaptureShared {
  std::shared_ptr<PoisonableMutex<RecordingCaptureWriter>> writer;
  std::shared_ptr<RecordingCaptureControl> control;
  std::shared_ptr<std::atomic<bool>> stop_requested;
};

Result<std::unique_ptr<platform::audio::InputStream>> build_capture_stream(platform::audio::InputDevice& device,
                                                                         const platform::audio::StreamConfig& config,
                                                                         platform::audio::SampleFormat format,
                                                                         const CaptureShared& shared);

// The body of the capture thread. `sleep` waits between looks at the stop
// flag (100 ms); tests pass a clock of their own.
void run_capture_thread(std::shared_ptr<StartReportChannel> report, platform::audio::StreamConfig config,
                        std::shared_ptr<platform::audio::InputDevice> device, platform::audio::SampleFormat format,
                        CaptureShared shared,
                        std::function<void(std::chrono::milliseconds)> sleep = {}) noexcept;

}  // namespace tovemar::recording
