/*
 * Finds ALSA capture devices and streams their samples to callbacks. The host probes PCMs by
 * opening them and hands out devices that hold only a name and a label, so each configuration
 * query or stream opens the PCM anew. A stream takes over its open PCM, and play() starts the
 * thread that waits, reads and calls back. The sample type of the callback decides the format set
 * on the hardware, so the read buffer and the PCM agree. ALSA's negative codes become error text
 * on the way out.
 */
#include "platform/alsa/alsa_audio.h"

#include <alsa/asoundlib.h>

#include <atomic>
#include <cstdlib>
#include <thread>
#include <vector>

#include "platform/audio_synthetic.h"

namespace tovemar::platform::audio {
namespace {

std::string alsa_text(int err) { return snd_strerror(err); }

struct PcmCloser {
  void operator()(snd_pcm_t* pcm) const {
    if (pcm != nullptr) snd_pcm_close(pcm);
  }
};
using PcmHandle = std::unique_ptr<snd_pcm_t, PcmCloser>;

// With SND_PCM_NONBLOCK, which the callers here pass, a device in use fails at once instead of
// making the open wait. The mode stays on the handle, so reads may answer -EAGAIN.
Result<PcmHandle> open_capture(const std::string& name, int mode) {
  snd_pcm_t* pcm = nullptr;
  if (int err = snd_pcm_open(&pcm, name.c_str(), SND_PCM_STREAM_CAPTURE, mode); err < 0) return fail(alsa_text(err));
  return PcmHandle(pcm);
}

struct HwParamsFree {
  void operator()(snd_pcm_hw_params_t* p) const { snd_pcm_hw_params_free(p); }
};
using HwParams = std::unique_ptr<snd_pcm_hw_params_t, HwParamsFree>;

// Answers the full range of configurations the PCM can do; the set calls of the device methods
// then narrow it step by step.
Result<HwParams> any_params(snd_pcm_t* pcm) {
  snd_pcm_hw_params_t* raw = nullptr;
  if (int err = snd_pcm_hw_params_malloc(&raw); err < 0) return fail(alsa_text(err));
  // Takes ownership before the next call can fail, so the early return frees the structure too.
  HwParams params(raw);
  if (int err = snd_pcm_hw_params_any(pcm, raw); err < 0) return fail(alsa_text(err));
  return params;
}

snd_pcm_format_t alsa_format(SampleFormat f) {
  switch (f) {
    case SampleFormat::I8: return SND_PCM_FORMAT_S8;
    case SampleFormat::I16: return SND_PCM_FORMAT_S16;
    case SampleFormat::I32: return SND_PCM_FORMAT_S32;
    case SampleFormat::U8: return SND_PCM_FORMAT_U8;
    case SampleFormat::U16: return SND_PCM_FORMAT_U16;
    case SampleFormat::U32: return SND_PCM_FORMAT_U32;
    case SampleFormat::F32: return SND_PCM_FORMAT_FLOAT;
    case SampleFormat::F64: return SND_PCM_FORMAT_FLOAT64;
    // ALSA has no 64-bit integer sample format, so these two end as UNKNOWN.
    case SampleFormat::I64:
    case SampleFormat::U64: break;
  }
  return SND_PCM_FORMAT_UNKNOWN;
}

class AlsaStream final : public InputStream {
 public:
  AlsaStream(PcmHandle pcm, std::uint16_t channels, snd_pcm_uframes_t period, SampleCallback on_samples,
             ErrorCallback on_error)
      : pcm_(std::move(pcm)), channels_(channels), period_(period), on_samples_(std::move(on_samples)),
        on_error_(std::move(on_error)) {}

  // The reader uses the PCM and the callbacks, so it must have ended before the members go. The
  // join can last one wait of 100 ms or as long as a running callback. The stream must not be
  // destroyed from its own callbacks: the thread would be joining itself.
  ~AlsaStream() override {
    stop_.store(true);
    if (reader_.joinable()) reader_.join();
  }

  Status play() override {
    if (int err = snd_pcm_prepare(pcm_.get()); err < 0) return fail(alsa_text(err));
    // The start is explicit because the reader waits for data before its first read, and a PCM
    // that is only prepared delivers none.
    if (int err = snd_pcm_start(pcm_.get()); err < 0) return fail(alsa_text(err));
    // Keeps a repeated call from making a second reader; assigning over a joinable std::thread
    // would end the process.
    if (!reader_.joinable()) reader_ = std::thread([this] { read_loop(); });
    return {};
  }

 private:
  // Picks the element type once, for the whole life of the loop. An exception thrown by a callback
  // ends the capture here; without the catch it would terminate the process, as the function is
  // noexcept.
  void read_loop() noexcept {
    try {
      std::visit([this](auto& fn) { read_typed(fn); }, on_samples_);
    } catch (...) {
      // Nothing leaves the reader thread.
    }
  }

  template <class T>
  void read_typed(SamplesFn<T>& fn) {
    // ALSA counts in frames, the buffer in samples: a period of 1024 frames with 2 channels needs
    // 2048 elements.
    std::vector<T> buffer(period_ * channels_);
    while (!stop_.load()) {
      // The timeout lets the loop look at stop_ again even when the device delivers nothing.
      const int ready = snd_pcm_wait(pcm_.get(), 100);
      if (ready == 0) continue;
      // An error from the wait takes the same path as one from the read, since either can report
      // an overrun.
      const snd_pcm_sframes_t got = ready < 0 ? ready : snd_pcm_readi(pcm_.get(), buffer.data(), period_);
      if (got == -EAGAIN) continue;
      if (got == -EPIPE) {
        // An overrun loses samples; say so and go on capturing.
        on_error_("overrun: " + alsa_text(static_cast<int>(got)));
        // Prepare leaves the overrun state but does not resume capture, hence the start. If either
        // fails, the reader ends.
        if (snd_pcm_prepare(pcm_.get()) < 0 || snd_pcm_start(pcm_.get()) < 0) return;
        continue;
      }
      if (got < 0) {
        on_error_(alsa_text(static_cast<int>(got)));
        // Recover deals with interrupted, overrun and suspended streams and hands other errors
        // back unchanged, which ends the loop. The 1 keeps it from printing messages of its own.
        if (snd_pcm_recover(pcm_.get(), static_cast<int>(got), 1) < 0) return;
        continue;
      }
      // Passes on only what was read: 512 frames of 2 channels make 1024 samples. The buffer is
      // reused by the next read, so the callback must copy what it wants to keep.
      if (got > 0) fn(std::span<const T>(buffer.data(), static_cast<std::size_t>(got) * channels_));
    }
  }

  PcmHandle pcm_;
  std::uint16_t channels_;
  snd_pcm_uframes_t period_;
  SampleCallback on_samples_;
  ErrorCallback on_error_;
  // Set by the destroying thread and read by the reader, hence atomic.
  std::atomic<bool> stop_{false};
  std::thread reader_;
};

class AlsaDevice final : public InputDevice {
 public:
  AlsaDevice(std::string pcm_name, std::string label) : pcm_name_(std::move(pcm_name)), label_(std::move(label)) {}

  Result<std::string> name() const override { return label_; }

  // Opens the PCM only to ask: the configuration is narrowed in memory, never installed, and the
  // handle closes on return.
  Result<InputConfig> default_input_config() const override {
    auto pcm = TRY(open_capture(pcm_name_, SND_PCM_NONBLOCK));
    auto params = TRY(any_params(pcm.get()));
    InputConfig config;
    unsigned channels = 0;
    // Takes the smallest channel count the device offers, so one that can do 1 to 8 channels is
    // reported as mono.
    if (int err = snd_pcm_hw_params_get_channels_min(params.get(), &channels); err < 0) return fail(alsa_text(err));
    config.channels = static_cast<std::uint16_t>(channels);
    // Fixing the channels first means that the rate and formats found below are available together
    // with that count.
    if (int err = snd_pcm_hw_params_set_channels(pcm.get(), params.get(), channels); err < 0) {
      return fail(alsa_text(err));
    }
    unsigned rate = 48000;
    int dir = 0;
    // Writes the nearest possible rate back into rate: a device fixed at 44100 Hz turns 48000 into
    // 44100.
    if (int err = snd_pcm_hw_params_set_rate_near(pcm.get(), params.get(), &rate, &dir); err < 0) {
      return fail(alsa_text(err));
    }
    config.sample_rate = rate;
    // The order is the preference, and the first format that fits wins. The test does not narrow
    // params, so a miss leaves the next one unaffected.
    for (auto f : {SampleFormat::I16, SampleFormat::I32, SampleFormat::F32, SampleFormat::F64, SampleFormat::I8,
                   SampleFormat::U8, SampleFormat::U16, SampleFormat::U32}) {
      if (snd_pcm_hw_params_test_format(pcm.get(), params.get(), alsa_format(f)) == 0) {
        config.format = f;
        return config;
      }
    }
    return fail("no supported sample format");
  }

  Result<std::unique_ptr<InputStream>> build_input_stream(const StreamConfig& config, SampleCallback on_samples,
                                                          ErrorCallback on_error) override {
    auto pcm = TRY(open_capture(pcm_name_, SND_PCM_NONBLOCK));
    auto params = TRY(any_params(pcm.get()));
    const auto check = [](int err) -> Status {
      if (err < 0) return fail(alsa_text(err));
      return {};
    };
    TRY_VOID(check(snd_pcm_hw_params_set_access(pcm.get(), params.get(), SND_PCM_ACCESS_RW_INTERLEAVED)));
    // The format follows the callback's element type, not the config, and must be read before
    // on_samples is moved into the stream.
    TRY_VOID(check(snd_pcm_hw_params_set_format(pcm.get(), params.get(), alsa_format(callback_format(on_samples)))));
    TRY_VOID(check(snd_pcm_hw_params_set_channels(pcm.get(), params.get(), config.channels)));
    // Asks for exactly this rate and fails otherwise, unlike the nearest match in
    // default_input_config.
    TRY_VOID(check(snd_pcm_hw_params_set_rate(pcm.get(), params.get(), config.sample_rate, 0)));
    TRY_VOID(check(snd_pcm_hw_params(pcm.get(), params.get())));
    snd_pcm_uframes_t period = 0;
    int dir = 0;
    // A period of 0 would give the reader an empty buffer, so an unknown size falls back to 1024
    // frames.
    if (snd_pcm_hw_params_get_period_size(params.get(), &period, &dir) < 0 || period == 0) period = 1024;
    return std::make_unique<AlsaStream>(std::move(pcm), config.channels, period, std::move(on_samples),
                                        std::move(on_error));
  }

 private:
  std::string pcm_name_;
  std::string label_;
};

struct Hint {
  std::string name;
  std::string description;
};

std::string take_hint(void* hint, const char* id) {
  // The string is allocated for the caller, so it is copied and then freed; a missing hint becomes
  // an empty string.
  char* value = snd_device_name_get_hint(hint, id);
  if (value == nullptr) return {};
  std::string out(value);
  std::free(value);
  return out;
}

Result<std::vector<Hint>> capture_hints() {
  void** hints = nullptr;
  if (int err = snd_device_name_hint(-1, "pcm", &hints); err < 0) return fail(alsa_text(err));
  std::vector<Hint> out;
  for (void** h = hints; *h != nullptr; ++h) {
    const std::string io = take_hint(*h, "IOID");
    // An absent IOID means that the PCM works in both directions, so an empty value passes.
    if (!io.empty() && io != "Input") continue;
    Hint hint{take_hint(*h, "NAME"), take_hint(*h, "DESC")};
    if (hint.name.empty() || hint.name == "null") continue;
    out.push_back(std::move(hint));
  }
  snd_device_name_free_hint(hints);
  return out;
}

// Without a line break find gives npos, and substr then keeps the whole text.
std::string first_line(const std::string& text) { return text.substr(0, text.find('\n')); }

class AlsaHost final : public AudioHost {
 public:
  Result<std::shared_ptr<InputDevice>> default_input_device() override {
    // The probe's handle closes at the end of this statement. A failed open is answered as success
    // with a null device, not as an error.
    if (!open_capture("default", SND_PCM_NONBLOCK)) return std::shared_ptr<InputDevice>();
    std::string label = "default";
    // The hints only improve the label; if they cannot be listed, the device is still returned as
    // "default".
    if (auto hints = capture_hints()) {
      for (const auto& h : *hints) {
        if (h.name == "default") label = first_line(h.description);
      }
    }
    return std::shared_ptr<InputDevice>(std::make_shared<AlsaDevice>("default", label));
  }

  Result<std::vector<std::shared_ptr<InputDevice>>> input_devices() override {
    auto hints = TRY(capture_hints());
    std::vector<std::shared_ptr<InputDevice>> out;
    for (const auto& h : hints) {
      // A PCM that does not open, for instance because it is in use, is skipped without failing
      // the list.
      if (!open_capture(h.name, SND_PCM_NONBLOCK)) continue;
      out.push_back(std::make_shared<AlsaDevice>(h.name, first_line(h.description)));
    }
    return out;
  }
};

}  // namespace

std::unique_ptr<AudioHost> make_alsa_host() { return std::make_unique<AlsaHost>(); }

Result<std::unique_ptr<AudioHost>> make_audio_host_from_environment() {
  const char* fixture = std::getenv("TOVEMAR_AUDIO_FIXTURE");
  if (fixture == nullptr || *fixture == '\0') return make_alsa_host();
  auto script = TRY(load_synthetic_fixture(fixture));
  return make_synthetic_host(std::move(script));
}

}  // namespace tovemar::platform::audio
