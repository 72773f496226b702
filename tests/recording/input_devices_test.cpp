/*
 * Checks how the devices of an audio host become the list offered to the user and how a chosen id
 * leads back to a device. Ids carry the position in the host's list, so listing, parsing and
 * choosing must agree on that order. Scripted hosts supply the names, the default device and a
 * failing enumeration.
 */
#include "features/recording/capture/input_devices.h"

#include <gtest/gtest.h>

#include "json/json.h"
#include "platform/audio_synthetic.h"

namespace tovemar::recording {
namespace {

namespace audio = platform::audio;

// Builds a host whose devices differ in name alone; `def` is the position of the default, or none.
std::unique_ptr<audio::AudioHost> host_with(std::vector<std::string> names, std::optional<std::size_t> def) {
  audio::SyntheticScript script;
  for (auto& n : names) script.devices.push_back({.name = std::move(n)});
  script.default_device = def;
  return audio::make_synthetic_host(std::move(script));
}

TEST(RecordingInputDevices, LabelsIdsAndTheOneDefault) {
  // The default is the second "Desk"; only the first equal label is marked.
  auto host = host_with({"Desk", "  ", "Desk", " USB mic "}, 2);
  auto list = list_recording_input_devices(*host);
  ASSERT_TRUE(list) << list.error();
  EXPECT_EQ(*list, (std::vector<RecordingInputDevice>{{"input-0", "Desk", true},
                                                      {"input-1", "Microphone 2", false},
                                                      {"input-2", "Desk", false},
                                                      {"input-3", "USB mic", false}}));
  EXPECT_EQ(*json::to_text(list->front()), R"({"id":"input-0","label":"Desk","isDefault":true})");

  // No label matches the default (or there is none): the first is marked.
  auto none = host_with({"A", "B", ""}, std::nullopt);
  auto marked = list_recording_input_devices(*none);
  ASSERT_TRUE(marked);
  EXPECT_TRUE((*marked)[0].is_default);
  // A blank name is replaced by a label with the position counted from 1, so the third device is
  // number 3.
  EXPECT_EQ((*marked)[2].label, "Microphone 3");
  EXPECT_TRUE(list_recording_input_devices(*host_with({}, std::nullopt))->empty());

  // A failed enumeration is an error, unlike the empty list above, which is a valid answer.
  auto broken = audio::make_synthetic_host({.list_error = "no server"});
  EXPECT_EQ(list_recording_input_devices(*broken).error(),
            "ai.transcription.recording.error.deviceListFailed: no server");
}

TEST(RecordingInputDevices, DeviceIds) {
  struct Case {
    const char* id;
    std::optional<std::size_t> position;
  };
  // After the prefix come an optional single plus and digits, with leading zeros allowed. The
  // largest 64-bit value still parses and one more does not. Blanks are refused here, and whether
  // a device exists at the position is not asked.
  for (const auto& c : {Case{"input-0", 0}, Case{"input-+1", 1}, Case{"input-007", 7},
                        Case{"input-18446744073709551615", 18446744073709551615ULL}, Case{"input-", std::nullopt},
                        Case{"input-+", std::nullopt}, Case{"input--1", std::nullopt}, Case{"input- 1", std::nullopt},
                        Case{"input-1 ", std::nullopt}, Case{"input-1x", std::nullopt}, Case{"mic-0", std::nullopt},
                        Case{"input-18446744073709551616", std::nullopt}, Case{"input-++1", std::nullopt}}) {
    EXPECT_EQ(parse_input_device_id(c.id), c.position) << c.id;
  }
}

TEST(RecordingInputDevices, ChoosingADevice) {
  auto host = host_with({"A", "B"}, 1);
  EXPECT_EQ(*(*choose_input_device(*host, std::nullopt))->name(), "B");
  // A blank id means the same as no id: the default device.
  EXPECT_EQ(*(*choose_input_device(*host, std::string("   ")))->name(), "B");
  // Choosing trims the id before parsing it, so the blanks that the parser refuses are accepted
  // here.
  EXPECT_EQ(*(*choose_input_device(*host, std::string(" input-+0 ")))->name(), "A");
  // The first id is well formed but points past the two devices; the others do not parse. All get
  // the same error.
  for (const char* missing : {"input-2", "input-", "input--1", "mic-0"}) {
    EXPECT_EQ(choose_input_device(*host, std::string(missing)).error(), kInputDeviceMissing) << missing;
  }
  auto no_default = host_with({"A"}, std::nullopt);
  // Without a default the choice fails even though a device is present; the first one is not taken
  // instead.
  EXPECT_EQ(choose_input_device(*no_default, std::nullopt).error(), kNoInputDevice);
}

}  // namespace
}  // namespace tovemar::recording
