/*
 * Runs a capture on its own thread: it builds and plays the input stream, reports how that went,
 * then waits for a stop request. The report crosses to the starting side through
 * StartReportChannel. Samples take another path, from the stream's callback through a converter
 * into write_captured_samples, and a failure there raises the same stop flag that the thread's
 * loop polls.
 */
#include "features/recording/capture/capture_stream.h"

#include <thread>
#include <vector>

namespace tovemar::recording {
namespace audio = platform::audio;

// The first report stands; later ones, or any after closing, are dropped. Waiters are notified
// after the mutex is released so they can take it at once.
void StartReportChannel::send(Status report) {
  {
    std::lock_guard lock(mutex_);
    if (report_ || sender_closed_) return;
    report_ = std::move(report);
  }
  ready_.notify_all();
}

void StartReportChannel::close_sender() {
  {
    std::lock_guard lock(mutex_);
    sender_closed_ = true;
  }
  ready_.notify_all();
}

Result<Status> StartReportChannel::receive(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  ready_.wait_for(lock, timeout, [&] { return report_.has_value() || sender_closed_; });
  // Tested before the closed flag, because the sender closes right after reporting and both may be
  // true by now. The outer result fails when no report came; a start that reported failure is a
  // success holding a failed Status.
  if (report_) return *report_;
  if (sender_closed_) return fail(std::string(kReportSenderClosed));
  return fail(std::string(kReportTimedOut));
}

namespace {

template <class T>
audio::SamplesFn<T> converting_callback(const CaptureShared& shared, std::int16_t (*convert)(T)) {
  // Captures copies of the members, not a reference to shared, because the callback outlives this
  // call. Buffers that arrive while paused are dropped before conversion, so they add neither
  // bytes nor duration.
  return [writer = shared.writer, control = shared.control, stop = shared.stop_requested,
          convert](std::span<const T> buffer) {
    if (control->paused.load()) return;
    std::vector<std::int16_t> samples;
    samples.reserve(buffer.size());
    for (const T x : buffer) samples.push_back(convert(x));
    write_captured_samples(*writer, *control, *stop, samples);
  };
}

Result<audio::SampleCallback> callback_for(audio::SampleFormat format, const CaptureShared& shared) {
  switch (format) {
    case audio::SampleFormat::I8: return audio::SampleCallback(converting_callback(shared, &sample_from_i8));
    case audio::SampleFormat::I16: return audio::SampleCallback(converting_callback(shared, &sample_from_i16));
    case audio::SampleFormat::I32: return audio::SampleCallback(converting_callback(shared, &sample_from_i32));
    case audio::SampleFormat::U8: return audio::SampleCallback(converting_callback(shared, &sample_from_u8));
    case audio::SampleFormat::U16: return audio::SampleCallback(converting_callback(shared, &sample_from_u16));
    case audio::SampleFormat::U32: return audio::SampleCallback(converting_callback(shared, &sample_from_u32));
    case audio::SampleFormat::F32: return audio::SampleCallback(converting_callback(shared, &sample_from_f32));
    case audio::SampleFormat::F64: return audio::SampleCallback(converting_callback(shared, &sample_from_f64));
    // 64-bit integer samples have no converter, so they leave the switch and fail with the
    // format's name.
    case audio::SampleFormat::I64:
    case audio::SampleFormat::U64: break;
  }
  return fail(std::string(kUnsupportedSampleFormat) + std::string(audio::sample_format_name(format)));
}

}  // namespace

Result<std::unique_ptr<audio::InputStream>> build_capture_stream(audio::InputDevice& device,
                                                                const audio::StreamConfig& config,
                                                                audio::SampleFormat format,
                                                                const CaptureShared& shared) {
  auto on_samples = TRY(callback_for(format, shared));
  // Only records the text; unlike a failed sample write, it does not raise stop_requested.
  auto on_error = [control = shared.control](std::string text) {
    record_stream_error(*control, std::string(kStreamError) + text);
  };
  auto stream = device.build_input_stream(config, std::move(on_samples), std::move(on_error));
  if (!stream) return fail(std::string(kStreamBuild) + stream.error());
  return stream;
}

void run_capture_thread(std::shared_ptr<StartReportChannel> report, audio::StreamConfig config,
                        std::shared_ptr<audio::InputDevice> device, audio::SampleFormat format,
                        CaptureShared shared, std::function<void(std::chrono::milliseconds)> sleep) noexcept {
  try {
    auto stream = build_capture_stream(*device, config, format, shared);
    if (stream) {
      if (auto played = (*stream)->play(); !played) {
        // The stream that would not play is destroyed before its place is taken by the error.
        stream->reset();
        stream = fail(std::string(kStreamPlay) + played.error());
      }
    }
    if (!stream) {
      // Stored before the report is sent, so whoever the report wakes already finds the stream
      // error in place.
      record_stream_error(*shared.control, stream.error());
      report->send(fail(stream.error()));
      report->close_sender();
      return;
    }
    report->send({});
    report->close_sender();
    // The flag is polled, so a stop can take about 100 ms to be noticed. A given sleep function
    // replaces the real wait.
    while (!shared.stop_requested->load()) {
      if (sleep) {
        sleep(std::chrono::milliseconds(100));
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    }
    stream->reset();
  } catch (...) {
    // Nothing leaves the capture thread; the start sees the closed channel.
    report->close_sender();
  }
}

}  // namespace tovemar::recording
