// Audio capture: the host's input devices, their default input configuration
// and typed input streams that deliver interleaved sample buffers to a
// callback on a thread of the back-end's own. A stream ends when it is
// dropped; after its destructor returns, neither callback runs again.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "util/result.h"

namespace tovemar::platform::audio {

enum class SampleFormat : std::uint8_t { I8, I16, I32, I64, U8, U16, U32, U64, F32, F64 };

// "I8", "I16", ... "F64".
std::string_view sample_format_name(SampleFormat format);

struct InputConfig {
  std::uint16_t channels = 0;
  std::uint32_t sample_rate = 0;
  SampleFormat format = SampleFormat::I16;
};

// What a stream is built with; the buffer size is always the back-end's
// default.
struct StreamConfig {
  std::uint16_t channels = 0;
  std::uint32_t sample_rate = 0;
};

template <class T>
using SamplesFn = std::function<void(std::span<const T>)>;

// The alternative held names the stream's sample format.
using SampleCallback = std::variant<SamplesFn<std::int8_t>, SamplesFn<std::int16_t>, SamplesFn<std::int32_t>,
                                    SamplesFn<std::uint8_t>, SamplesFn<std::uint16_t>, SamplesFn<std::uint32_t>,
                                    SamplesFn<float>, SamplesFn<double>>;

// The sample format a callback of that alternative takes.
SampleFormat callback_format(const SampleCallback& callback);

using ErrorCallback = std::function<void(std::string)>;

class InputStream {
 public:
  virtual ~InputStream() = default;
  // Starts delivering buffers.
  virtual Status play() = 0;
};

class InputDevice {
 public:
  virtual ~InputDevice() = default;
  virtual Result<std::string> name() const = 0;
  virtual Result<InputConfig> default_input_config() const = 0;
  // Fails when the device cannot capture in the callback's format at that
  // configuration.
  virtual Result<std::unique_ptr<InputStream>> build_input_stream(const StreamConfig& config, SampleCallback on_samples,
                                                                  ErrorCallback on_error) = 0;
};

class AudioHost {
 public:
  virtual ~AudioHost() = default;
  // nullptr when the host has no default input device.
  virtual Result<std::shared_ptr<InputDevice>> default_input_device() = 0;
  // Devices that offer an input configuration, in the back-end's order.
  virtual Result<std::vector<std::shared_ptr<InputDevice>>> input_devices() = 0;
};

}  // namespace tovemar::platform::audio
