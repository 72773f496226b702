/*
 * Checks the ALSA host end to end without hardware. A synthesised sentence is written as a raw
 * file, a user ALSA configuration presents that file as the default microphone, and the host must
 * list it, describe it and stream back exactly the same samples. The configuration is on disk
 * before the host is created. The second test selects a scripted host through an environment
 * variable instead.
 */
#include "platform/alsa/alsa_audio.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <mutex>
#include <thread>

#include "platform/child_process.h"
#include "support/temp_dir.h"

namespace tovemar::platform::audio {
namespace {

using namespace std::chrono_literals;

// A spoken sentence as raw 16-bit samples, from the speech synthesiser's
// WAV output (its 44-byte header left out).
std::vector<std::int16_t> spoken_samples(const std::filesystem::path& dir) {
  const auto wav = dir / "speech.wav";
  ChildCommand command{.program = "espeak-ng", .args = {"-w", wav.string(), "Hello from the meeting room"}};
  auto child = ChildProcess::spawn(command);
  EXPECT_TRUE(child) << child.error().text;
  // A failed EXPECT does not leave the function, so every failure returns an empty vector, which
  // the caller's size check then turns into a fatal one.
  if (!child) return {};
  const auto exit = child->wait();
  EXPECT_TRUE(exit && exit->success());
  const std::string bytes = tovemar::testing::read_file(wav);
  if (bytes.size() <= 44) return {};
  // The size check above keeps this unsigned subtraction from wrapping. Halving drops an odd last
  // byte: 49 bytes give 2 samples.
  std::vector<std::int16_t> out((bytes.size() - 44) / 2);
  std::memcpy(out.data(), bytes.data() + 44, out.size() * 2);
  return out;
}

// A microphone made of ALSA's file plugin over its null device: it captures
// the samples of a raw file (a spoken sentence) and is the user's default PCM.
TEST(PlatformAlsaAudio, FilePluginMicrophoneIsListedAndDeliversItsSamples) {
  tovemar::testing::TempHome home;
  const std::vector<std::int16_t> samples = spoken_samples(home.path());
  ASSERT_GT(samples.size(), 4800u);
  // An all-zero recording would look the same as silence, and the final comparison would then
  // prove little.
  ASSERT_TRUE(std::any_of(samples.begin(), samples.end(), [](std::int16_t s) { return s != 0; }));
  std::string raw(reinterpret_cast<const char*>(samples.data()), samples.size() * 2);
  tovemar::testing::write_file(home.path() / "mic.raw", raw);
  tovemar::testing::write_file(home.path() / ".asoundrc",
                               "pcm.!default {\n"
                               "  type file\n"
                               "  slave.pcm \"null\"\n"
                               "  file \"/dev/null\"\n"
                               "  infile \"" + (home.path() / "mic.raw").string() + "\"\n"
                               "  format \"raw\"\n"
                               "  hint {\n"
                               "    show on\n"
                               "    description \"Test Microphone\nFile plugin\"\n"
                               "  }\n"
                               "}\n");
  auto host = make_alsa_host();
  auto devices = host->input_devices();
  ASSERT_TRUE(devices) << devices.error();
  std::vector<std::string> names;
  for (const auto& d : *devices) names.push_back(*d->name());
  // The hint's description spans two lines, and only the first is expected as the device name.
  EXPECT_NE(std::find(names.begin(), names.end(), "Test Microphone"), names.end());
  EXPECT_EQ(std::find(names.begin(), names.end(), "null"), names.end());

  auto def = host->default_input_device();
  ASSERT_TRUE(def && *def);
  EXPECT_EQ(*(*def)->name(), "Test Microphone");
  auto config = (*def)->default_input_config();
  ASSERT_TRUE(config) << config.error();
  EXPECT_EQ(config->channels, 1);
  EXPECT_EQ(config->sample_rate, 48000u);
  EXPECT_EQ(config->format, SampleFormat::I16);

  std::mutex m;
  std::vector<std::int16_t> got;
  auto stream = (*def)->build_input_stream({config->channels, config->sample_rate},
                                           SamplesFn<std::int16_t>([&](std::span<const std::int16_t> s) {
                                             std::lock_guard lock(m);
                                             // Whole buffers are appended, so the vector may run
                                             // past the recording by part of one buffer; after
                                             // that, further buffers are ignored and it stops
                                             // growing.
                                             if (got.size() < samples.size()) got.insert(got.end(), s.begin(), s.end());
                                           }),
                                           [](std::string) {});
  ASSERT_TRUE(stream) << stream.error();
  ASSERT_TRUE((*stream)->play());
  // Polls for at most 500 × 10 ms, about 5 seconds. The inner block releases the mutex before
  // sleeping so that the callback can append.
  for (int i = 0; i < 500; ++i) {
    {
      std::lock_guard lock(m);
      if (got.size() >= samples.size()) break;
    }
    std::this_thread::sleep_for(10ms);
  }
  // The stream goes while the mutex is free, so a callback still under way can finish. The
  // callback refers to locals declared before the stream, which therefore outlive it on early
  // returns too.
  stream->reset();
  std::lock_guard lock(m);
  ASSERT_GE(got.size(), samples.size());
  got.resize(samples.size());
  EXPECT_EQ(got, samples);
}

TEST(PlatformAlsaAudio, AFixtureFileReplacesAlsa) {
  tovemar::testing::TempDir dir;
  tovemar::testing::write_file(dir.path() / "audio.json", R"({"devices": [{"name": "Scripted"}], "defaultDevice": 0})");
  {
    tovemar::testing::ScopedEnv env("TOVEMAR_AUDIO_FIXTURE", (dir.path() / "audio.json").string());
    auto host = make_audio_host_from_environment();
    ASSERT_TRUE(host) << host.error();
    EXPECT_EQ(*(*(*host)->default_input_device())->name(), "Scripted");
  }
  // Naming a file that does not exist must be an error, not a quiet return to the real devices.
  tovemar::testing::ScopedEnv missing("TOVEMAR_AUDIO_FIXTURE", (dir.path() / "none.json").string());
  EXPECT_FALSE(make_audio_host_from_environment());
}

}  // namespace
}  // namespace tovemar::platform::audio
