/*
 * Checks the scripted audio host that stands in for real devices. Most tests fill a script by
 * hand, turn it into a host and compare what its devices and streams report with what was
 * scripted, including injected failures. The last test gets its script from a JSON fixture that
 * refers to a WAV file. Sample and error callbacks share a mutex with the test body, which waits
 * for delivery with a bounded poll.
 */
#include "platform/audio_synthetic.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <thread>

#include "support/temp_dir.h"

namespace tovemar::platform::audio {
namespace {

using namespace std::chrono_literals;

// Waits (bounded) until `done` holds.
template <class F>
bool eventually(F done) {
  // Gives up after about 5 seconds (500 × 10 ms). The condition is evaluated once more on return,
  // so it must be harmless to call again after it has held.
  for (int i = 0; i < 500 && !done(); ++i) std::this_thread::sleep_for(10ms);
  return done();
}

TEST(PlatformAudio, DevicesNamesAndDefaultFollowTheScript) {
  SyntheticScript script;
  script.devices.push_back({.name = "Desk mic"});
  // A name that cannot be read is an error result, distinct from a name that is merely empty.
  script.devices.push_back({.name = "", .name_fails = true});
  script.devices.push_back({.name = "Wide", .config = {2, 44100, SampleFormat::I64}, .config_error = std::nullopt});
  script.default_device = 2;
  auto host = make_synthetic_host(std::move(script));
  auto devices = host->input_devices();
  ASSERT_TRUE(devices);
  ASSERT_EQ(devices->size(), 3u);
  EXPECT_EQ(*(*devices)[0]->name(), "Desk mic");
  EXPECT_FALSE((*devices)[1]->name());
  auto def = host->default_input_device();
  ASSERT_TRUE(def && *def);
  // Compares pointers, not names: the default must be the very object found at index 2 of the
  // list.
  EXPECT_EQ(def->get(), (*devices)[2].get());
  auto config = (*def)->default_input_config();
  ASSERT_TRUE(config);
  EXPECT_EQ(config->format, SampleFormat::I64);
  EXPECT_EQ(sample_format_name(config->format), "I64");

  auto none = make_synthetic_host({});
  // Having no default device is a successful result holding a null pointer, so callers must check
  // both levels.
  EXPECT_EQ(*none->default_input_device(), nullptr);
  EXPECT_TRUE(none->input_devices()->empty());
  auto broken = make_synthetic_host({.list_error = "no sound server"});
  EXPECT_EQ(broken->input_devices().error(), "no sound server");
}

TEST(PlatformAudio, StreamDeliversTheScriptedSamplesInItsFormatThenErrors) {
  SyntheticScript script;
  // Three mono samples plus two silent frames make five frames; in buffers of two they arrive as
  // 2, 2 and 1, so the last buffer is short rather than padded.
  script.devices.push_back({.name = "m",
                            .config = {1, 8000, SampleFormat::F32},
                            .samples = {32767, -32767, 0},
                            .silence_frames = 2,
                            .frames_per_buffer = 2,
                            .stream_errors = {"overrun"}});
  auto host = make_synthetic_host(std::move(script));
  auto device = (*host->input_devices())[0];
  std::mutex m;
  std::vector<float> got;
  std::vector<std::size_t> sizes;
  std::vector<std::string> errors;
  auto stream = device->build_input_stream(
      {1, 8000},
      SamplesFn<float>([&](std::span<const float> s) {
        std::lock_guard lock(m);
        got.insert(got.end(), s.begin(), s.end());
        sizes.push_back(s.size());
      }),
      [&](std::string e) {
        std::lock_guard lock(m);
        errors.push_back(std::move(e));
      });
  ASSERT_TRUE(stream) << stream.error();
  ASSERT_TRUE((*stream)->play());
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(m);
    return got.size() == 5;
  }));
  stream->reset();
  std::lock_guard lock(m);
  // Full scale is 32767 here: both extremes must map to exactly 1.0 and -1.0, and the silence
  // follows as zeros.
  EXPECT_EQ(got, (std::vector<float>{1.0f, -1.0f, 0.0f, 0.0f, 0.0f}));
  EXPECT_EQ(sizes, (std::vector<std::size_t>{2, 2, 1}));
  EXPECT_EQ(errors, std::vector<std::string>{"overrun"});
}

TEST(PlatformAudio, InjectedFailuresAndAFormatMismatch) {
  SyntheticScript script;
  script.devices.push_back({.name = "a", .build_error = "busy"});
  script.devices.push_back({.name = "b", .play_error = "cannot start"});
  script.devices.push_back({.name = "c", .config = {1, 48000, SampleFormat::I16}});
  auto host = make_synthetic_host(std::move(script));
  auto devices = *host->input_devices();
  auto ignore = [](std::string) {};
  // A build error surfaces when the stream is requested, whereas a play error leaves building
  // successful and appears only when play is called.
  EXPECT_EQ(devices[0]->build_input_stream({1, 48000}, SamplesFn<std::int16_t>([](auto) {}), ignore).error(), "busy");
  auto b = devices[1]->build_input_stream({1, 48000}, SamplesFn<std::int16_t>([](auto) {}), ignore);
  ASSERT_TRUE(b);
  EXPECT_EQ((*b)->play().error(), "cannot start");
  // The callback's sample type has to match the device's configured format; floats asked of an I16
  // device are refused, not converted.
  EXPECT_FALSE(devices[2]->build_input_stream({1, 48000}, SamplesFn<float>([](auto) {}), ignore));
}

TEST(PlatformAudio, FixtureFileWithAWavSource) {
  tovemar::testing::TempDir dir;
  {
    // 2 channels, 8000 Hz, samples 1, -2, 3, -4, placeholder sizes.
    std::string wav = "RIFF\xFF\xFF\xFF\xFFWAVEfmt ";
    // The explicit length is needed because the literal contains zero bytes, at the first of which
    // a plain C string would end. It must be changed along with the bytes.
    wav += std::string("\x10\0\0\0\x01\0\x02\0\x40\x1F\0\0\0\x7D\0\0\x04\0\x10\0", 20);
    wav += std::string("data\xFF\xFF\xFF\xFF", 8);
    wav += std::string("\x01\0\xFE\xFF\x03\0\xFC\xFF", 8);
    // The temporary stream closes at the end of the statement, so the clip is complete on disk
    // before it is read.
    std::ofstream(dir.path() / "clip.wav", std::ios::binary) << wav;
    std::ofstream(dir.path() / "fixture.json")
        << R"({"devices": [{"name": "File mic", "channels": 2, "sampleRate": 8000, "format": "I32",
                "wav": "clip.wav", "silenceMs": 1, "playDelayMs": 5}], "defaultDevice": 0})";
  }
  auto clip = read_pcm16_wav(dir.path() / "clip.wav");
  ASSERT_TRUE(clip) << clip.error();
  EXPECT_EQ(clip->channels, 2);
  EXPECT_EQ(clip->sample_rate, 8000u);
  // The sizes in the header are placeholders, so the reader has to take the samples that are
  // really there: four, interleaved over two channels.
  EXPECT_EQ(clip->samples, (std::vector<std::int16_t>{1, -2, 3, -4}));

  auto script = load_synthetic_fixture(dir.path() / "fixture.json");
  ASSERT_TRUE(script) << script.error();
  ASSERT_EQ(script->devices.size(), 1u);
  const auto& d = script->devices[0];
  EXPECT_EQ(d.config.format, SampleFormat::I32);
  // The script keeps the 16-bit samples as read even though the device's format is I32.
  EXPECT_EQ(d.samples, clip->samples);
  // Silence is given in milliseconds but stored in frames: 1 ms at 8000 Hz is 8 frames, whatever
  // the number of channels.
  EXPECT_EQ(d.silence_frames, 8u);
  EXPECT_EQ(d.play_delay, 5ms);
  EXPECT_EQ(script->default_device, std::optional<std::size_t>(0));

  std::ofstream(dir.path() / "bad.json") << R"({"devices": [{"format": "I24"}]})";
  // An unsupported format name fails the whole load instead of falling back to a default.
  EXPECT_FALSE(load_synthetic_fixture(dir.path() / "bad.json"));
}

}  // namespace
}  // namespace tovemar::platform::audio
