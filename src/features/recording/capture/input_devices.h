// The microphones a recording can use: the list the interface offers, with
// the ids ("input-" and a position) that the start accepts.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/traits.h"
#include "platform/audio_capture.h"
#include "util/result.h"

namespace tovemar::recording {

inline constexpr std::string_view kDeviceListFailed = "ai.transcription.recording.error.deviceListFailed: ";
inline constexpr std::string_view kNoInputDevice = "ai.transcription.recording.error.noInputDevice";
inline constexpr std::string_view kInputDeviceMissing = "ai.transcription.recording.error.inputDeviceMissing";

struct RecordingInputDevice {
  std::string id;
  std::string label;
  bool is_default = false;
  bool operator==(const RecordingInputDevice&) const = default;
};
TOVEMAR_RECORD(RecordingInputDevice, field("id", &RecordingInputDevice::id),
               field("label", &RecordingInputDevice::label),
               field("isDefault", &RecordingInputDevice::is_default))

// The device's trimmed name; "Microphone <position + 1>" when it has none.
std::string input_device_label(const platform::audio::InputDevice& device, std::size_t position);

Result<std::vector<RecordingInputDevice>> list_recording_input_devices(platform::audio::AudioHost& host);

// The position named by "input-" and unsigned decimal digits (one leading '+'
// allowed); none for anything else or a number that does not fit.
std::optional<std::size_t> parse_input_device_id(std::string_view id);

// The default device when no id is given, otherwise the device the id names.
Result<std::shared_ptr<platform::audio::InputDevice>> choose_input_device(platform::audio::AudioHost& host,
                                                                          std::optional<std::string> id);

}  // namespace tovemar::recording
