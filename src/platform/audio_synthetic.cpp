/*
 * Plays scripted audio through the capture interfaces and builds such scripts from JSON fixtures
 * and WAV files. A fixture is parsed into a script, the host turns its entries into devices, and a
 * device checks its scripted failures before handing a stream its shared, constant spec. Once
 * play() succeeds, the stream's own thread converts the 16-bit samples to the callback's type,
 * cuts them into buffers and calls back. The stream's mutex guards only the stop flag, which cuts
 * short both the scripted play delay and the pauses between buffers.
 */
#include "platform/audio_synthetic.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

namespace tovemar::platform::audio {
namespace {

// One 16-bit sample in each stream format, the inverse of the capture
// conversion where that is exact.
template <class T>
T from_i16(std::int16_t x) {
  // Widening to 32 bits first leaves room for the offsets below: as U16, -32768 becomes 0 and 0
  // becomes 32768. Narrowing to 8 bits drops the low byte, so 4660 becomes 18 as I8 and 146 as U8.
  const auto v = static_cast<std::int32_t>(x);
  if constexpr (std::is_same_v<T, std::int8_t>) return static_cast<std::int8_t>(v >> 8);
  if constexpr (std::is_same_v<T, std::int16_t>) return x;
  // The shift is done on the unsigned value and cast back, so a negative sample keeps its bit
  // pattern: -1 becomes -65536.
  if constexpr (std::is_same_v<T, std::int32_t>) return static_cast<std::int32_t>(static_cast<std::uint32_t>(v) << 16);
  if constexpr (std::is_same_v<T, std::uint8_t>) return static_cast<std::uint8_t>((v >> 8) + 128);
  if constexpr (std::is_same_v<T, std::uint16_t>) return static_cast<std::uint16_t>(v + 32768);
  if constexpr (std::is_same_v<T, std::uint32_t>) return (static_cast<std::uint32_t>(v + 32768)) << 16;
  // Dividing by 32767 puts the largest sample at exactly 1.0; -32768 then lands just below -1.0.
  if constexpr (std::is_same_v<T, float>) return static_cast<float>(v) / 32767.0f;
  if constexpr (std::is_same_v<T, double>) return static_cast<double>(v) / 32767.0;
}

// One run through a device's samples on a thread that play() starts. The destructor joins that
// thread, so the stream must not be destroyed from inside one of its own callbacks.
class SyntheticStream final : public InputStream {
 public:
  SyntheticStream(std::shared_ptr<const SyntheticDevice> spec, StreamConfig config, SampleCallback on_samples,
                  ErrorCallback on_error)
      : spec_(std::move(spec)), device_(*spec_), config_(config), on_samples_(std::move(on_samples)), on_error_(std::move(on_error)) {}

  ~SyntheticStream() override {
    {
      // The flag is set under the mutex so a waiter cannot check it, miss the notification and
      // then sleep out its full wait.
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

  // The delay comes before the error, so a device scripted with both reports its failure late. The
  // thread stays joinable after delivery ends, so a second call neither starts another thread nor
  // replays the samples.
  Status play() override {
    if (device_.play_delay.count() > 0) {
      std::unique_lock lock(mutex_);
      wake_.wait_for(lock, device_.play_delay, [&] { return stopping_; });
    }
    if (device_.play_error) return fail(*device_.play_error);
    if (!thread_.joinable()) thread_ = std::thread([this] { deliver(); });
    return {};
  }

 private:
  // An exception leaving a thread's function would end the process, so it is caught here.
  void deliver() noexcept {
    try {
      std::visit([this](auto& fn) { deliver_typed(fn); }, on_samples_);
    } catch (...) {
      // A callback that throws ends delivery; nothing leaves this thread.
    }
  }

  template <class T>
  void deliver_typed(SamplesFn<T>& fn) {
    // Both minimums of 1 keep per_buffer above zero; otherwise the loop below would never advance.
    const std::size_t channels = std::max<std::size_t>(config_.channels, 1);
    const std::size_t per_buffer = std::max<std::size_t>(device_.frames_per_buffer, 1) * channels;
    // Counted in samples, not frames: 960 stereo samples plus 480 silent frames make 960 + 480 * 2
    // = 1920, or two buffers of 480 frames.
    const std::size_t total = device_.samples.size() + device_.silence_frames * channels;
    // 480 frames at 48000 Hz last 10000 microseconds. The product is taken in 64 bits because 5000
    // frames would already overflow 32, and a zero rate means no pause instead of a division by
    // zero.
    const auto buffer_time = std::chrono::microseconds(
        config_.sample_rate == 0 ? 0 : std::uint64_t{device_.frames_per_buffer} * 1000000 / config_.sample_rate);
    std::vector<T> buffer;
    bool first = true;
    for (std::size_t at = 0; at < total; at += per_buffer) {
      // The wait comes before each buffer, the first included. Without pacing it is zero, but the
      // stop flag is still checked.
      if (stopped_for(device_.paced ? buffer_time : std::chrono::microseconds(0))) return;
      // The last buffer may be short: 1000 mono samples in buffers of 480 arrive as 480, 480 and
      // 40.
      const std::size_t n = std::min(per_buffer, total - at);
      buffer.clear();
      for (std::size_t i = at; i < at + n; ++i) {
        // Silence goes through the same conversion because zero is not silent in unsigned formats;
        // U8 needs 128.
        buffer.push_back(i < device_.samples.size() ? from_i16<T>(device_.samples[i]) : from_i16<T>(0));
      }
      fn(std::span<const T>(buffer));
      // The errors are reported on the delivery thread, between the first and second buffers. A
      // stream with no samples and no silence reports none.
      if (first) {
        first = false;
        for (const auto& e : device_.stream_errors) on_error_(e);
      }
    }
  }

  bool stopped_for(std::chrono::microseconds wait) {
    std::unique_lock lock(mutex_);
    if (wait.count() > 0) wake_.wait_for(lock, wait, [&] { return stopping_; });
    return stopping_;
  }

  // Shared with the device, which the stream may outlive.
  std::shared_ptr<const SyntheticDevice> spec_;
  // Bound to *spec_, so spec_ must stay declared before it: members are initialised in declaration
  // order.
  const SyntheticDevice& device_;
  StreamConfig config_;
  SampleCallback on_samples_;
  ErrorCallback on_error_;
  std::mutex mutex_;  // Plain: private to the stream, never held across a callback.
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread thread_;
};

class SyntheticInputDevice final : public InputDevice {
 public:
  explicit SyntheticInputDevice(SyntheticDevice spec)
      : shared_spec_(std::make_shared<const SyntheticDevice>(std::move(spec))), spec_(*shared_spec_) {}

  Result<std::string> name() const override {
    if (spec_.name_fails) return fail("device name unavailable");
    return spec_.name;
  }

  Result<InputConfig> default_input_config() const override {
    if (spec_.config_error) return fail(*spec_.config_error);
    return spec_.config;
  }

  Result<std::unique_ptr<InputStream>> build_input_stream(const StreamConfig& config, SampleCallback on_samples,
                                                          ErrorCallback on_error) override {
    if (spec_.build_error) return fail(*spec_.build_error);
    // Only the format is compared; the requested channel count and rate are accepted as given and
    // set the stream's buffer size and pacing.
    if (callback_format(on_samples) != spec_.config.format) {
      return fail("The requested stream configuration is not supported by the device.");
    }
    return std::make_unique<SyntheticStream>(shared_spec_, config, std::move(on_samples), std::move(on_error));
  }

 private:
  std::shared_ptr<const SyntheticDevice> shared_spec_;
  const SyntheticDevice& spec_;
};

class SyntheticHost final : public AudioHost {
 public:
  explicit SyntheticHost(SyntheticScript script) : list_error_(std::move(script.list_error)) {
    for (auto& d : script.devices) devices_.push_back(std::make_shared<SyntheticInputDevice>(std::move(d)));
    // An index past the end leaves no default device. A valid one shares the object that
    // input_devices() lists.
    if (script.default_device && *script.default_device < devices_.size()) default_ = devices_[*script.default_device];
  }

  // A scripted listing error does not affect this call, only input_devices().
  Result<std::shared_ptr<InputDevice>> default_input_device() override { return default_; }

  Result<std::vector<std::shared_ptr<InputDevice>>> input_devices() override {
    if (list_error_) return fail(*list_error_);
    return std::vector<std::shared_ptr<InputDevice>>(devices_.begin(), devices_.end());
  }

 private:
  std::vector<std::shared_ptr<SyntheticInputDevice>> devices_;
  std::shared_ptr<InputDevice> default_;
  std::optional<std::string> list_error_;
};

// Built byte by byte, so neither the host's byte order nor alignment matters; the unsigned char
// casts stop bytes of 0x80 and above from sign-extending. The bytes 80 BB 00 00 give 48000.
std::uint32_t le32(const char* p) {
  return static_cast<std::uint32_t>(static_cast<unsigned char>(p[0])) |
         static_cast<std::uint32_t>(static_cast<unsigned char>(p[1])) << 8 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(p[2])) << 16 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(p[3])) << 24;
}
std::uint16_t le16(const char* p) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(p[0]) | static_cast<unsigned char>(p[1]) << 8);
}

// Matches against sample_format_name() so the spellings live in one place; the comparison is
// exact, including case.
Result<SampleFormat> format_from_name(const std::string& name) {
  for (auto f : {SampleFormat::I8, SampleFormat::I16, SampleFormat::I32, SampleFormat::I64, SampleFormat::U8,
                 SampleFormat::U16, SampleFormat::U32, SampleFormat::U64, SampleFormat::F32, SampleFormat::F64}) {
    if (sample_format_name(f) == name) return f;
  }
  return fail("unknown sample format " + name);
}

}  // namespace

std::unique_ptr<AudioHost> make_synthetic_host(SyntheticScript script) {
  return std::make_unique<SyntheticHost>(std::move(script));
}

// Loads the whole file and walks its chunks from offset 12, skipping unknown ones, until the first
// data chunk that follows a format chunk.
Result<PcmClip> read_pcm16_wav(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail("cannot open " + path.string());
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (bytes.size() < 12 || bytes.compare(0, 4, "RIFF") != 0 || bytes.compare(8, 4, "WAVE") != 0) {
    return fail("not a WAV file: " + path.string());
  }
  PcmClip clip;
  bool have_format = false;
  std::size_t at = 12;
  while (at + 8 <= bytes.size()) {
    const std::string id = bytes.substr(at, 4);
    std::size_t size = le32(bytes.data() + at + 4);
    const std::size_t body = at + 8;
    if (id == "fmt " && size >= 16 && body + 16 <= bytes.size()) {
      // The format tag must be 1 (plain PCM) and the sample width 16 bits. Files with another tag,
      // such as the extensible one, are refused even when their samples are 16-bit.
      if (le16(bytes.data() + body) != 1 || le16(bytes.data() + body + 14) != 16) {
        return fail("not 16-bit PCM: " + path.string());
      }
      clip.channels = le16(bytes.data() + body + 2);
      clip.sample_rate = le32(bytes.data() + body + 4);
      have_format = true;
    } else if (id == "data") {
      // Data ahead of its format chunk cannot be interpreted, so the walk ends and the file is
      // reported as having no PCM data.
      if (!have_format) break;
      // A header still holding its placeholder size runs to the file's end.
      size = std::min(size, bytes.size() - body);
      // An odd last byte is dropped: 5 bytes give two samples.
      for (std::size_t i = 0; i + 1 < size; i += 2) {
        clip.samples.push_back(static_cast<std::int16_t>(le16(bytes.data() + body + i)));
      }
      return clip;
    }
    // Chunks are padded to an even length that the size field leaves out: a 5-byte chunk whose
    // body starts at 20 puts the next header at 26.
    at = body + size + (size & 1);
  }
  return fail("no PCM data in " + path.string());
}

// Missing keys take the defaults given here, while a key of the wrong type makes the JSON library
// throw, which the handler below turns into a failed result.
Result<SyntheticScript> load_synthetic_fixture(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail("cannot open audio fixture " + path.string());
  try {
    const auto doc = nlohmann::json::parse(in);
    SyntheticScript script;
    for (const auto& d : doc.value("devices", nlohmann::json::array())) {
      SyntheticDevice dev;
      dev.name = d.value("name", std::string());
      dev.name_fails = d.value("nameFails", false);
      dev.config.channels = d.value("channels", std::uint16_t{1});
      dev.config.sample_rate = d.value("sampleRate", std::uint32_t{48000});
      auto format = format_from_name(d.value("format", std::string("I16")));
      if (!format) return fail(format.error());
      dev.config.format = *format;
      if (d.contains("configError")) dev.config_error = d["configError"].get<std::string>();
      if (d.contains("buildError")) dev.build_error = d["buildError"].get<std::string>();
      if (d.contains("playError")) dev.play_error = d["playError"].get<std::string>();
      dev.play_delay = std::chrono::milliseconds(d.value("playDelayMs", std::int64_t{0}));
      if (d.contains("wav")) {
        std::filesystem::path wav = d["wav"].get<std::string>();
        // A relative path is taken from the fixture's own folder, not the working directory.
        if (wav.is_relative()) wav = path.parent_path() / wav;
        auto clip = TRY(read_pcm16_wav(wav));
        // Only the samples are kept. The channel count and rate come from the fixture, so they
        // need to agree with the file for it to play as recorded.
        dev.samples = std::move(clip.samples);
      }
      const auto silence_ms = d.value("silenceMs", std::uint64_t{0});
      // Multiplying first keeps short times exact: 10 ms at 44100 Hz is 441 frames, where dividing
      // first would give 0.
      dev.silence_frames = silence_ms * dev.config.sample_rate / 1000;
      dev.frames_per_buffer = d.value("framesPerBuffer", std::uint32_t{480});
      dev.paced = d.value("paced", false);
      dev.stream_errors = d.value("streamErrors", std::vector<std::string>{});
      script.devices.push_back(std::move(dev));
    }
    // A missing or null entry means no default device. The index is not checked against the list
    // here; the host's constructor does that.
    if (doc.contains("defaultDevice") && !doc["defaultDevice"].is_null()) {
      script.default_device = doc["defaultDevice"].get<std::size_t>();
    }
    if (doc.contains("listError")) script.list_error = doc["listError"].get<std::string>();
    return script;
  } catch (const std::exception& e) {
    return fail("invalid audio fixture " + path.string() + ": " + e.what());
  }
}

}  // namespace tovemar::platform::audio
